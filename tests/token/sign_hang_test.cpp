// A module that never returns from a signature, as middleware does when the
// token is pulled out mid-operation: the signature fails within the bound,
// the module is never called again (not for the next signature, not to
// close, finalise or list), and its path is refused until the program
// restarts. Its own process: the hung module stays loaded, with a thread
// inside, until the end.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "fixtures/softhsm.hpp"
#include "helpers.hpp"
#include "token/token.hpp"
#include "util/text.hpp"

namespace kelvarin::token {
namespace {

using Clock = std::chrono::steady_clock;

// The shim's counters, from its own handle on the library.
struct Shim {
  Shim() {
    handle = dlopen(path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    signs = reinterpret_cast<int (*)()>(dlsym(handle, "kelvarin_shim_signs"));
    finalizes = reinterpret_cast<int (*)()>(dlsym(handle, "kelvarin_shim_finalizes"));
    if (signs == nullptr || finalizes == nullptr) throw std::runtime_error("shim symbols");
  }
  static std::string path() { return KELVARIN_SIGN_HANG_PATH; }
  void* handle = nullptr;
  int (*signs)() = nullptr;
  int (*finalizes)() = nullptr;
};

TEST(TokenSignHang, ASignatureTheModuleNeverAnswersFailsWithinTheBoundAndTheModuleIsLeftAlone) {
  testing::SoftHsm hsm;
  hsm.addToken("Semnare", "135790");
  testing::CertOptions o;
  o.cn = "Token RSA";
  o.clientAuth = true;
  o.keyKind = testing::KeyKind::Rsa2048;
  const testing::TestCert cert =
      hsm.addClient("Semnare", "135790", o, &testing::TestPki::shared().ca, "01");
  const std::string gate = hsm.dir() + "/sign-gate";
  setenv("KELVARIN_SHIM_SIGN_HANGS", gate.c_str(), 1);
  Shim shim;

  config::Config cfg;
  cfg.PKCS11Module = Shim::path();
  cfg.PIN = "135790";
  LoginPolicy policy;
  policy.loginTimeout = std::chrono::milliseconds(300);
  ::testing::internal::CaptureStdout();
  auto certs = ClientCertificates(cfg, policy);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(certs.ok()) << certs.error().text();
  ASSERT_EQ(certs->entries.size(), 1u);
  EVP_PKEY* key = certs->entries[0].TLS.key.get();
  X509* leaf = cert.cert.get();
  EXPECT_TRUE(testing::signsAndVerifies(key, leaf, "before"));

  std::ofstream(gate) << "wait";
  const int signsBefore = shim.signs();
  // The listing and the reading of the certificates finalise as usual.
  const int finalizesBefore = shim.finalizes();
  auto started = Clock::now();
  EXPECT_FALSE(testing::signsAndVerifies(key, leaf, "hangs"));
  auto took = Clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(10));  // bounded, with room for a loaded machine
  EXPECT_EQ(shim.signs(), signsBefore + 1);

  // The next signature fails at once, without a call into the module.
  started = Clock::now();
  EXPECT_FALSE(testing::signsAndVerifies(key, leaf, "again"));
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(250));
  EXPECT_EQ(shim.signs(), signsBefore + 1);

  // Closing neither waits for the stuck thread nor finalises under it.
  started = Clock::now();
  EXPECT_TRUE(certs->closer().ok());
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(shim.finalizes(), finalizesBefore);

  // The path is refused for the rest of the process, even to list it.
  ::testing::internal::CaptureStdout();
  auto again = ClientCertificates(cfg, policy);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(),
            "opening PKCS#11 module " + util::quote(Shim::path()) +
                ": the module did not answer a signature earlier; restart the program to use "
                "it again");
  EXPECT_EQ(again.error().fault(), util::Fault::TokenHung);
  auto listed = List(Shim::path());
  ASSERT_FALSE(listed.ok());
  EXPECT_TRUE(listed.error().is(kTokenHung));
  EXPECT_EQ(shim.finalizes(), finalizesBefore);

  // Let the stuck signature go before SoftHSM's files are removed.
  std::filesystem::remove(gate);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  unsetenv("KELVARIN_SHIM_SIGN_HANGS");
}

}  // namespace
}  // namespace kelvarin::token
