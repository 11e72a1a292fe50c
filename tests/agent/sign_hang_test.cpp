// A run whose token hangs inside a signature during a pass's TLS handshake
// (a module in front of SoftHSM whose C_Sign never returns, as middleware
// does when the token is pulled out mid-operation): the exchange fails
// within the token's bound with an error of its own, a stop asked for
// meanwhile is kept, auto mode ends as for a token that cannot be used, and
// nothing is stored half. Its own process: the hung module stays loaded.
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/hints.hpp"
#include "agent_env.hpp"
#include "fixtures/softhsm.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kelvarin::agent {
namespace {

TEST(RunSignHang, ASignatureThatNeverReturnsEndsTheExchangeWithinTheBoundAndStoresNothingHalf) {
  const char* const pin = "4321";
  testing::SoftHsm hsm;
  hsm.addToken("HANG", pin);
  testing::CertOptions o;
  o.cn = "Firma HANG";
  o.clientAuth = true;
  o.keyKind = testing::KeyKind::Rsa2048;
  const testing::TestCert cert =
      hsm.addClient("HANG", pin, o, &testing::TestPki::shared().ca, "01");

  // Every request asks for the certificate again, so every one signs.
  testing::SpvStandinOptions so;
  so.mode = testing::SpvStandinOptions::Mode::direct;
  so.renegotiateEveryRequest = true;
  testing::SpvStandin spv(so);
  spv.acceptCert(cert);
  spv.addMessage(testing::msg("111", "FACTURA", "1"), "%PDF-1.4 unu");
  spv.addMessage(testing::msg("111", "FACTURA", "2"), "%PDF-1.4 doi");

  testing::TempDir dir;
  const std::string gate = dir.path() + "/sign-gate";
  setenv("KELVARIN_SHIM_SIGN_HANGS", gate.c_str(), 1);
  config::Config cfg;
  cfg.PKCS11Module = KELVARIN_SIGN_HANG_PATH;
  cfg.TokenLabel = "HANG";
  cfg.PIN = pin;
  cfg.Zile = 30;
  cfg.CIFs = {"111"};
  cfg.OutputDir = dir.path() + "/out";
  RunOptions options;
  options.open.spv = anaf::Endpoint{spv.baseUrl(), testing::TestPki::shared().caFile, 10s};
  options.open.ingest = ingest::Endpoint{"", 10s};
  options.open.login.loginTimeout = 500ms;

  std::mutex mu;
  std::vector<std::string> lines;
  std::stop_source stop;
  std::thread stopper;
  std::chrono::steady_clock::time_point stopAskedAt{};
  const LogFn log = withHints([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    // The list went through; the download that follows hangs in its
    // handshake's signature, and the user presses "Oprește" meanwhile.
    if (line == "2 mesaje") {
      std::ofstream(gate) << "wait";
      stopper = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        stopAskedAt = std::chrono::steady_clock::now();
        stop.request_stop();
      });
    }
  });
  ::testing::internal::CaptureStdout();
  auto result = agent::Run(std::make_shared<const config::Config>(cfg), stop.get_token(), 200ms, log,
                    {}, options);
  const auto ended = std::chrono::steady_clock::now();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(stopper.joinable());
  stopper.join();
  const std::string all = fmt::format("{}", fmt::join(lines, "\n"));

  // Within the bound of the signature, from the stop.
  EXPECT_LT(ended - stopAskedAt, 5s) << all;
  // Auto mode ends as for a token that cannot be used, with the token's
  // own error and its hint.
  ASSERT_FALSE(result.ok()) << all;
  EXPECT_EQ(result.error().text(),
            "GET /descarcare?id=1: the token did not answer the signature within 500ms");
  EXPECT_EQ(result.error().fault(), util::Fault::TokenHung);
  EXPECT_FALSE(isTransient(result.error()));
  const auto hint = hintFor(result.error());
  ASSERT_TRUE(hint.has_value());
  EXPECT_NE(hint->find("Token-ul nu a răspuns"), std::string::npos) << *hint;
  // The pass's line, its hint after it, and the stop seen before the next
  // message: no summary, no auto mode.
  auto at = std::find(lines.begin(), lines.end(),
                      "✗ id=1: GET /descarcare?id=1: the token did not answer the signature "
                      "within 500ms");
  ASSERT_NE(at, lines.end()) << all;
  ASSERT_NE(at + 1, lines.end()) << all;
  EXPECT_EQ(*(at + 1), *hint);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("Gata.", 0) == 0; }),
            0)
      << all;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Mod automat: reverific la fiecare 200ms"), 0)
      << all;

  // Nothing of either message on disk, not even a temporary file.
  for (const auto& e : fs::recursive_directory_iterator(cfg.OutputDir)) {
    EXPECT_FALSE(e.path().string().find("/111") != std::string::npos) << e.path();
  }

  // Let the stuck signature go before SoftHSM's files are removed.
  fs::remove(gate);
  std::this_thread::sleep_for(100ms);
  unsetenv("KELVARIN_SHIM_SIGN_HANGS");
}

}  // namespace
}  // namespace kelvarin::agent
