// A module that never returns from a login: the run gets a clear error
// within the login's time-out, the PIN is not tried again, the module is
// never called again, and other modules keep working. Its own process: the
// hung fake module stays loaded, with a thread inside, until the end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures/softhsm.hpp"
#include "helpers.hpp"
#include "token/context.hpp"
#include "token/token.hpp"
#include "util/text.hpp"

namespace kelvarin::token {
namespace {

TEST(TokenLoginHang, AModuleThatNeverAnswersTheLoginFailsWithinTheBoundAndOthersStillWork) {
  testing::SoftHsm hsm;
  const unsigned long normalSlot = hsm.addToken("Normal", "135790");

  // The fake module's login waits while this file exists.
  const std::string gate = hsm.dir() + "/login-gate";
  std::ofstream(gate) << "wait";
  setenv("KELVARIN_FAKE_P11_LOGIN_HANGS", gate.c_str(), 1);
  testing::FakeModule fake("certs");
  const std::string path = testing::FakeModule::path();

  config::Config cfg;
  cfg.PKCS11Module = path;
  cfg.PIN = "1234";
  LoginPolicy policy;
  policy.loginTimeout = std::chrono::milliseconds(300);

  ::testing::internal::CaptureStdout();
  const auto started = std::chrono::steady_clock::now();
  auto r = ClientCertificates(cfg, policy);
  const auto took = std::chrono::steady_clock::now() - started;
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "logging in on token (slot 4): the module did not answer the login within 300ms");
  EXPECT_TRUE(r.error().is(kLoginHung));
  // Neither a PIN refused (no "is the PIN correct?") nor a token to wait for.
  EXPECT_EQ(troubleOf(r.error()), Trouble::Other);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(10));  // bounded, with room for a loaded machine
  EXPECT_EQ(fake.logins(), 1);

  // The same module again: refused at once, never called, the PIN not tried.
  ::testing::internal::CaptureStdout();
  auto again = ClientCertificates(cfg, policy);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(),
            "opening PKCS#11 module " + util::quote(path) +
                ": the module did not answer a login earlier; restart the program to use it "
                "again");
  EXPECT_TRUE(again.error().is(kLoginHung));
  auto direct = Context::open(path, 4, "1234", policy);
  ASSERT_FALSE(direct.ok());
  EXPECT_TRUE(direct.error().is(kLoginHung));
  EXPECT_EQ(fake.logins(), 1);
  EXPECT_TRUE(fake.initialized());  // left loaded, never finalised under the stuck login

  // Another module is untouched by it.
  auto listed = List(hsm.module());
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_FALSE(listed->empty());
  auto normal = Context::open(hsm.module(), normalSlot, "135790", policy);
  ASSERT_TRUE(normal.ok()) << normal.error().text();
  EXPECT_TRUE((*normal)->close().ok());

  // Let the stuck login go before the module's counters are finalised.
  std::filesystem::remove(gate);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  unsetenv("KELVARIN_FAKE_P11_LOGIN_HANGS");
}

}  // namespace
}  // namespace kelvarin::token
