// Logging in on real tokens and modules: keys that ask for their PIN at
// every signature (CKA_ALWAYS_AUTHENTICATE) signing renegotiated handshakes,
// a token reached through `p11-kit server` and p11-kit-client.so (which
// hands every caller a connection of its own), and the PIN's state: what a
// refused PIN leaves, a locked token and a token in its final try, which
// are never logged into unasked. SoftHSM for the real tokens, the fake
// module for the states SoftHSM cannot reach.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fixtures/env_guard.hpp"
#include "fixtures/pki.hpp"
#include "fixtures/softhsm.hpp"
#include "fixtures/spv_standin.hpp"
#include "helpers.hpp"
#include "net/client.hpp"
#include "token/context.hpp"
#include "token/token.hpp"

extern char** environ;

namespace kelvarin::token {
namespace {

using testing::SpvAnswer;
using testing::SpvStandin;
using testing::SpvStandinOptions;
using testing::TestCert;

const char* const kPin = "135790";
const char* const kClientModule = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so";

// `p11-kit server` in the foreground, serving one SoftHSM token on a socket
// in a folder of its own; P11_KIT_SERVER_ADDRESS points the client module
// at it while the server lives.
class P11KitServer {
 public:
  P11KitServer(const std::string& dir, const std::string& tokenLabel) {
    socket_ = dir + "/p11-kit.sock";
    std::vector<std::string> args{"p11-kit", "server", "-f", "-n", socket_, "--provider",
                                  testing::kSoftHsmModule, "pkcs11:token=" + tokenLabel};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "p11-kit", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 200 && pid_ != 0 && !std::filesystem::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    address_ = std::make_unique<testing::EnvGuard>("P11_KIT_SERVER_ADDRESS",
                                                   "unix:path=" + socket_);
  }
  ~P11KitServer() {
    if (pid_ != 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool ready() const { return pid_ != 0 && std::filesystem::exists(socket_); }

 private:
  pid_t pid_ = 0;
  std::string socket_;
  std::unique_ptr<testing::EnvGuard> address_;
};

class TokenLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hsm_ = new testing::SoftHsm();
    const TestCert& ca = testing::TestPki::shared().ca;
    // "Calificat": both keys ask for their PIN at every signature, as
    // qualified-signature keys often do. "Retea": an ordinary key, served
    // through p11-kit. "Pin": no key, for the PIN's states.
    hsm_->addToken("Calificat", kPin);
    for (const auto& [type, cn, id] : {std::tuple{"rsa:2048", "Calificat RSA", "11"},
                                       std::tuple{"EC:prime256v1", "Calificat EC", "12"}}) {
      testing::CertOptions o;
      o.cn = cn;
      o.clientAuth = true;
      o.publicKey = hsm_->generateKey("Calificat", kPin, type, id, cn, /*alwaysAuth=*/true);
      TestCert cert = testing::issue(o, ca);
      hsm_->importCert("Calificat", kPin, cert.der(), id, cn);
      certs_->push_back(cert);
    }
    hsm_->addToken("Retea", kPin);
    testing::CertOptions o;
    o.cn = "Prin p11-kit";
    o.clientAuth = true;
    certs_->push_back(hsm_->addClient("Retea", kPin, o, &ca, "21"));
    hsm_->addToken("Pin", kPin);
  }
  static void TearDownTestSuite() {
    delete hsm_;
    certs_->clear();
  }

  static const TestCert& cert(const std::string& cn) {
    for (const TestCert& c : *certs_) {
      if (c.subjectCn() == cn) return c;
    }
    throw std::runtime_error("no certificate " + cn);
  }

  static util::Result<Certificates> open(const std::string& module, const std::string& label,
                                         const std::string& pin) {
    config::Config cfg;
    cfg.PKCS11Module = module;
    cfg.TokenLabel = label;
    cfg.PIN = pin;
    ::testing::internal::CaptureStdout();
    auto r = ClientCertificates(cfg);
    ::testing::internal::GetCapturedStdout();
    return r;
  }

  static net::Options clientOptions(const net::Credential& cred) {
    net::Options o;
    o.timeout = std::chrono::seconds(20);
    o.tls12Only = true;
    o.extraCaFile = testing::TestPki::shared().caFile;
    o.credential = cred;
    return o;
  }

  // Three requests on one connection, each asking for the certificate by
  // renegotiation: every one must present `expected`.
  static void expectRenegotiatedHandshakes(const CertEntry& entry, const TestCert& expected) {
    SpvStandinOptions so;
    so.mode = SpvStandinOptions::Mode::direct;
    so.renegotiateEveryRequest = true;
    SpvStandin server(so);
    server.acceptAny(true);
    server.answer("/a", SpvAnswer::json("{\"ok\":1}"));
    net::Client client(clientOptions(entry.TLS));
    for (int i = 0; i < 3; ++i) {
      auto r = client.get(server.origin() + "/a");
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->status, 200);
    }
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& req : reqs) {
      EXPECT_TRUE(req.renegotiated);
      EXPECT_EQ(req.presentedCertDer, expected.der());
    }
  }

  static testing::SoftHsm* hsm_;
  static std::vector<TestCert>* certs_;
};
testing::SoftHsm* TokenLogin::hsm_ = nullptr;
std::vector<TestCert>* TokenLogin::certs_ = new std::vector<TestCert>;

TEST_F(TokenLogin, KeysThatAskForTheirPinAtEverySignatureGetTheRunsPin) {
  // No terminal to prompt on: OpenSSL's own PIN prompt would fail here.
  auto r = open(hsm_->module(), "Calificat", kPin);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->entries.size(), 2u);
  for (const CertEntry& e : r->entries) {
    SCOPED_TRACE(e.Subject);
    expectRenegotiatedHandshakes(e, cert(e.Subject));
    // And from several threads at once, each signature with its own login.
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          if (!testing::signsAndVerifies(e.TLS.key.get(), cert(e.Subject).cert.get(), "date")) {
            ++failures;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
  }
  ASSERT_TRUE(r->closer().ok());
  // Closed: the keys fail cleanly, and nothing asks for a PIN.
  EXPECT_FALSE(testing::signsAndVerifies(r->entries[0].TLS.key.get(),
                                         cert(r->entries[0].Subject).cert.get(), "after"));
}

TEST_F(TokenLogin, ATokenServedThroughP11KitServerGivesItsKeysThroughTheClientModule) {
  if (!std::filesystem::exists(kClientModule)) GTEST_SKIP() << "p11-kit-modules is not installed";
  P11KitServer server(hsm_->dir(), "Retea");
  ASSERT_TRUE(server.ready()) << "p11-kit server did not start";

  auto listed = List(kClientModule);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().Label, "Retea");

  for (int round = 0; round < 2; ++round) {  // the module can be opened again after the closer
    SCOPED_TRACE(round);
    auto r = open(kClientModule, "Retea", kPin);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->entries.size(), 1u);
    EXPECT_EQ(r->entries[0].Subject, "Prin p11-kit");
    expectRenegotiatedHandshakes(r->entries[0], cert("Prin p11-kit"));
    ASSERT_TRUE(r->closer().ok());
  }

  // A wrong PIN through the forwarding module is refused once, as directly.
  auto wrong = open(kClientModule, "Retea", "000000");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().is(kPinIncorrect) || wrong.error().is(kPinIncorrectLow))
      << wrong.error().text();
}

TEST_F(TokenLogin, ARefusedPinIsTriedOnceAndTheTokensCountShowsUntilTheRightOne) {
  auto before = List(hsm_->module());
  ASSERT_TRUE(before.ok());
  auto pinToken = [&](const std::vector<TokenInfo>& list) {
    for (const TokenInfo& t : list) {
      if (t.Label == "Pin") return t;
    }
    throw std::runtime_error("no token Pin");
  };
  EXPECT_FALSE(pinToken(*before).Pin.any());

  auto wrong = Context::open(hsm_->module(), pinToken(*before).ID, "999999");
  ASSERT_FALSE(wrong.ok());
  // The text stays the lower layer's; the kind tells what the token said.
  EXPECT_EQ(wrong.error().text(),
            "failed to log into long term session: pkcs11: 0xA0: CKR_PIN_INCORRECT");
  EXPECT_EQ(wrong.error().kind(), kPinIncorrectLow);  // SoftHSM marks the count low

  auto after = List(hsm_->module());
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(pinToken(*after).Pin.countLow);
  EXPECT_FALSE(pinToken(*after).Pin.locked);

  auto right = Context::open(hsm_->module(), pinToken(*before).ID, kPin);
  ASSERT_TRUE(right.ok()) << right.error().text();
  ASSERT_TRUE((*right)->close().ok());
  auto cleared = List(hsm_->module());
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(pinToken(*cleared).Pin.any());
}

// --- PIN states SoftHSM cannot reach, through the fake module ---------------

TEST(TokenPinStates, LockedAndFinalTryTokensAreNotLoggedIntoUnasked) {
  const std::string path = testing::FakeModule::path();
  constexpr unsigned long kLow = 0x10000, kFinal = 0x20000, kLocked = 0x40000, kChange = 0x80000;
  struct Case {
    const char* name;
    unsigned long before, after;
    bool confirmed;
    int logins;  // logins the module saw
    std::string_view kind;
    std::string text;
  };
  const std::string refused =
      "opening token (slot 4): failed to log into long term session: pkcs11: 0xA0: "
      "CKR_PIN_INCORRECT (is the PIN correct?)";
  const std::vector<Case> cases = {
      {"locked", kLocked, kLocked, false, 0, kPinLocked,
       "token in slot 4: the user PIN is locked (CKF_USER_PIN_LOCKED); not logging in"},
      {"locked, even when confirmed", kLocked, kLocked, true, 0, kPinLocked,
       "token in slot 4: the user PIN is locked (CKF_USER_PIN_LOCKED); not logging in"},
      {"locked and final try at once", kLocked | kFinal | kLow, kLocked, true, 0, kPinLocked,
       "token in slot 4: the user PIN is locked (CKF_USER_PIN_LOCKED); not logging in"},
      {"final try, not confirmed", kFinal, kLocked, false, 0, kPinFinalTry,
       "token in slot 4: one PIN attempt left (CKF_USER_PIN_FINAL_TRY); not logging in without "
       "confirmation"},
      {"final try and low, not confirmed", kFinal | kLow, kLocked, false, 0, kPinFinalTry,
       "token in slot 4: one PIN attempt left (CKF_USER_PIN_FINAL_TRY); not logging in without "
       "confirmation"},
      {"final try, confirmed, refused: now locked", kFinal, kLocked, true, 1,
       kPinIncorrectLocked, refused},
      {"refused: one try left", 0, kFinal | kLow, false, 1, kPinIncorrectFinalTry, refused},
      {"refused: count low", kChange, kLow | kChange, false, 1, kPinIncorrectLow, refused},
      {"refused: nothing said", 0, 0, false, 1, kPinIncorrect, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnvGuard before("KELVARIN_FAKE_P11_PIN_FLAGS", std::to_string(c.before));
    testing::EnvGuard after("KELVARIN_FAKE_P11_PIN_FLAGS_AFTER", std::to_string(c.after));
    testing::FakeModule fake("certs");
    const int loginsBefore = fake.logins();

    auto listed = List(path);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().Pin, pinStateOf(c.before));

    config::Config cfg;
    cfg.PKCS11Module = path;
    cfg.PIN = "1234";
    LoginPolicy policy;
    policy.finalTryConfirmed = c.confirmed;
    ::testing::internal::CaptureStdout();
    auto r = ClientCertificates(cfg, policy);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_TRUE(r.error().is(c.kind)) << r.error().text();
    EXPECT_EQ(fake.logins() - loginsBefore, c.logins);
    // The context is closed: the module is finalised as often as it was
    // initialised.
    EXPECT_FALSE(fake.initialized());
    EXPECT_EQ(fake.inits(), fake.finals());
  }
}

TEST(TokenPinStates, FlagsReadAsTheirStates) {
  EXPECT_EQ(pinStateOf(0), PinState{});
  EXPECT_FALSE(pinStateOf(0x8 | 0x400).any());  // PIN initialised, login required
  PinState all = pinStateOf(0xF0000);
  EXPECT_TRUE(all.countLow && all.finalTry && all.locked && all.toBeChanged);
  EXPECT_TRUE(pinStateOf(0x80000).toBeChanged);
  EXPECT_FALSE(pinStateOf(0x80000).locked);
}

}  // namespace
}  // namespace kelvarin::token
