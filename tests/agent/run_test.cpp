// A whole run in auto mode against a SoftHSM token and the SPV stand-in:
// what is transient (SPV failing, the token pulled out and back, the machine
// asleep through ticks) does not end it; a refused certificate or PIN does.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/ranges.h>

#include "agent/firms.hpp"
#include "agent/hints.hpp"
#include "agent/loop_clock.hpp"
#include "agent_env.hpp"
#include "fixtures/registry_standin.hpp"
#include "fixtures/softhsm.hpp"
#include "fixtures/stored_messages.hpp"
#include "invoice/ubl.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvarin::agent::Event;
using kelvarin::agent::RunOptions;
using kelvarin::testing::CertOptions;
using kelvarin::testing::IngestStandin;
using kelvarin::testing::msg;
using kelvarin::testing::SoftHsm;
using kelvarin::testing::SpvAnswer;
using kelvarin::testing::SpvRequest;
using kelvarin::testing::SpvStandin;
using kelvarin::testing::TempDir;
using kelvarin::testing::TestCert;
using kelvarin::testing::TestPki;

namespace {

constexpr const char* kPin = "4321";

// SoftHSM reads its configuration once per process: one for the suite, every
// token made before the module is first loaded.
SoftHsm& hsm() {
  static SoftHsm* h = new SoftHsm();
  return *h;
}

const std::map<std::string, TestCert>& tokens() {
  static const auto* all = [] {
    auto* m = new std::map<std::string, TestCert>;
    for (const char* label : {"AUTO", "PLUG", "PIN", "REFUSED"}) {
      hsm().addToken(label, kPin);
      CertOptions o;
      o.cn = std::string("Firma ") + label;
      o.clientAuth = true;
      o.digitalSignature = true;
      m->emplace(label, hsm().addClient(label, kPin, o, &TestPki::shared().ca, "01"));
    }
    // A certificate issued by an intermediate CA the token does not hold.
    {
      CertOptions i;
      i.cn = "Intermediar Test";
      i.ca = true;
      static const TestCert* intermediate = new TestCert(
          kelvarin::testing::issue(i, TestPki::shared().ca));
      hsm().addToken("CHAIN", kPin);
      CertOptions o;
      o.cn = "Firma CHAIN";
      o.clientAuth = true;
      o.digitalSignature = true;
      m->emplace("CHAIN", hsm().addClient("CHAIN", kPin, o, intermediate, "01"));
    }
    // The common token: a signing and an authentication certificate.
    hsm().addToken("TWO", kPin);
    for (const char* id : {"01", "02"}) {
      CertOptions o;
      o.cn = std::string("Firma TWO ") + id;
      o.clientAuth = true;
      o.digitalSignature = true;
      m->emplace(std::string("TWO#") + id,
                 hsm().addClient("TWO", kPin, o, &TestPki::shared().ca, id));
    }
    return m;
  }();
  return *all;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

struct RunEnv {
  TempDir dir;
  SpvStandin spv;
  kelvarin::config::Config cfg;
  RunOptions options;
  std::stop_source stop;
  std::vector<std::string> lines;
  std::vector<Event> events;

  explicit RunEnv(const std::string& label, kelvarin::testing::SpvStandinOptions so = {})
      : spv(std::move(so)) {
    // The tokens are made once per process, whichever case comes first
    // (ctest runs each case alone).
    const auto& all = tokens();
    if (label != "REFUSED" && label != "TWO" && label != "CHAIN") spv.acceptCert(all.at(label));
    cfg.PKCS11Module = hsm().module();
    cfg.TokenLabel = label;
    cfg.PIN = kPin;
    cfg.Zile = 30;
    cfg.CIFs = {"111"};
    cfg.OutputDir = dir.path() + "/out";
    options.open.spv = kelvarin::anaf::Endpoint{spv.baseUrl(), TestPki::shared().caFile, 10s};
    options.open.ingest = kelvarin::ingest::Endpoint{"", 10s};
  }

  // Runs until stop, calling onLine after each line is recorded.
  kelvarin::util::Result<void> run(std::chrono::nanoseconds interval,
                                   const std::function<void(std::string_view)>& onLine) {
    return kelvarin::agent::Run(
        std::make_shared<const kelvarin::config::Config>(cfg), stop.get_token(), interval,
        [&](std::string_view line) {
          lines.emplace_back(line);
          onLine(line);
        },
        [&](const Event& e) { events.push_back(e); }, options);
  }

  int count(std::string_view prefix) const {
    int n = 0;
    for (const auto& l : lines) n += startsWith(l, prefix);
    return n;
  }
  std::string dump() const { return fmt::format("{}", fmt::join(lines, "\n")); }
};

// The module is free again: nothing holds it initialised in this process.
void expectTokenClosed() {
  auto listed = kelvarin::token::List(hsm().module());
  EXPECT_TRUE(listed.ok()) << listed.error().text();
}

}  // namespace

TEST(Run, TransientFailuresOfTheCertificateTrialAreTriedAgainAtTheNextTick) {
  struct Case {
    const char* name;
    SpvAnswer answer;
  };
  SpvAnswer cut = SpvAnswer::json("{\"mesaje\":[]}");
  cut.contentLength = 500;
  cut.cutAfter = 3;
  cut.close = true;
  const Case cases[] = {
      {"503 from the gateway", SpvAnswer::html("<html>busy</html>", 503)},
      {"connection dropped mid-answer", cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunEnv env("AUTO");
    std::atomic<int> lists{0};
    // The first two list requests fail: the trial of the first opening and
    // that of the next tick's.
    env.spv.handle([&](const SpvRequest& r) -> std::optional<SpvAnswer> {
      if (r.path.find("/listaMesaje") != std::string::npos && lists++ < 2) return c.answer;
      return std::nullopt;
    });
    auto result = env.run(100ms, [&](std::string_view line) {
      if (startsWith(line, "Gata.")) env.stop.request_stop();
    });
    ASSERT_TRUE(result.ok()) << result.error().text() << "\n" << env.dump();
    EXPECT_EQ(env.count("✗ niciun certificat de pe token nu a fost acceptat de ANAF"), 2)
        << env.dump();
    EXPECT_EQ(env.count("Deschid certificatele de pe token..."), 3) << env.dump();
    EXPECT_EQ(env.count("Mod automat: reverific la fiecare 100ms"), 1);
    EXPECT_EQ(env.lines.back(), "Oprit.");
    int failed = 0;
    for (const Event& e : env.events) {
      if (e.type == Event::Type::OpenFailed) {
        EXPECT_TRUE(e.retrying);
        ++failed;
      }
    }
    EXPECT_EQ(failed, 2);
    expectTokenClosed();
  }
}

TEST(Run, AnOpeningIsFinalOnlyWhenEveryCertificateWasReallyRefused) {
  // SoftHSM lists the token's keys in no promised order, not even from one
  // opening to the next: which certificate is tried first varies, and the
  // counts below hold either way.
  const TestCert& enrolled = tokens().at("TWO#02");
  SpvAnswer busy = SpvAnswer::html("<html>busy</html>", 503);
  SpvAnswer reset;
  reset.reset = true;
  using kelvarin::util::Fault;

  // Auto mode: one certificate refused, the other met by a 503 and then by
  // a reset, then let through.
  {
    RunEnv env("TWO");
    env.spv.acceptCert(enrolled);
    env.spv.failCert(enrolled, {busy, reset});
    env.spv.addMessage(msg("111", "FACTURA", "7"), "%PDF-1.4 x");
    auto result = env.run(100ms, [&](std::string_view line) {
      if (startsWith(line, "Gata.")) env.stop.request_stop();
    });
    ASSERT_TRUE(result.ok()) << result.error().text() << "\n" << env.dump();
    EXPECT_EQ(env.count("Deschid certificatele de pe token..."), 3) << env.dump();
    // Both certificates tried at the first two openings: one refused each
    // time, the other unanswered (the 503, then the reset).
    EXPECT_GE(env.count("  ✗ respins: listaMesaje: răspuns ne-JSON"), 2) << env.dump();
    EXPECT_EQ(env.count("  ✗ respins: GET /listaMesaje?cif=111&zile=30: HTTP 503"), 1)
        << env.dump();
    EXPECT_EQ(env.count("  ✗ respins: GET /listaMesaje?cif=111&zile=30: "), 2) << env.dump();
    EXPECT_EQ(env.count("  ✓ acceptat de ANAF — folosesc cert #"), 1) << env.dump();
    EXPECT_EQ(env.count("✗ niciun certificat de pe token nu a fost acceptat de ANAF"), 2)
        << env.dump();
    EXPECT_EQ(env.count("✓ 7 [FACTURA] → "), 1) << env.dump();
    EXPECT_EQ(env.lines.back(), "Oprit.");
    std::vector<Fault> faults;
    for (const Event& e : env.events) {
      if (e.type != Event::Type::OpenFailed) continue;
      EXPECT_TRUE(e.retrying);
      faults.push_back(e.fault);
    }
    EXPECT_EQ(faults, (std::vector<Fault>{Fault::ServiceUnanswered, Fault::ServiceUnanswered}));
    expectTokenClosed();
  }
  // A one-off run ends at the first opening, with a hint that tells what
  // happened to the unanswered certificate, not enrolment.
  {
    RunEnv env("TWO");
    env.spv.acceptCert(enrolled);
    env.spv.failCert(enrolled, {busy});
    auto result = env.run(0s, [](std::string_view) {});
    ASSERT_FALSE(result.ok()) << env.dump();
    EXPECT_EQ(result.error().fault(), Fault::ServiceUnanswered);
    auto hint = kelvarin::agent::hintFor(result.error());
    ASSERT_TRUE(hint.has_value());
    EXPECT_NE(hint->find("ANAF nu a răspuns"), std::string::npos) << *hint;
    EXPECT_EQ(hint->find("înrolat în SPV"), std::string::npos) << *hint;
    expectTokenClosed();
  }
  // Both really refused: final, and the hint is enrolment's.
  {
    RunEnv env("TWO");
    auto result = env.run(1h, [](std::string_view) {});
    ASSERT_FALSE(result.ok()) << env.dump();
    EXPECT_EQ(result.error().fault(), Fault::NotEnrolled);
    EXPECT_FALSE(kelvarin::agent::isTransient(result.error()));
    auto hint = kelvarin::agent::hintFor(result.error());
    ASSERT_TRUE(hint.has_value());
    EXPECT_NE(hint->find("înrolat în SPV"), std::string::npos) << *hint;
    EXPECT_EQ(env.count("Mod automat"), 0) << env.dump();
  }
}

// A server that checks the certificate itself refuses it with a TLS alert
// at the renegotiation that asks for it. That is SPV's answer, as the
// gateway's refusal page is: auto mode ends at once with the enrolment hint,
// instead of logging in again at every tick.
TEST(Run, ACertificateRefusedByATlsAlertEndsAutoModeWithTheEnrolmentHint) {
  using Options = kelvarin::testing::SpvStandinOptions;
  using kelvarin::util::Fault;
  struct Case {
    const char* name;
    const char* label;  // the token
    Options options;
    const char* alert;  // in the refused trial's line
  };
  const auto refusing = [](Options::Refusal r) {
    Options o;
    o.refusal = r;
    return o;
  };
  Options chain;
  chain.verifyChain = true;
  chain.acceptAny = true;
  const Case cases[] = {
      {"unknown ca", "REFUSED", refusing(Options::Refusal::unknownCa), "alert unknown ca"},
      {"bad certificate", "REFUSED", refusing(Options::Refusal::badCertificate),
       "alert bad certificate"},
      {"handshake failure", "REFUSED", refusing(Options::Refusal::handshakeFailure),
       "alert handshake failure"},
      {"a chain without its intermediate", "CHAIN", chain, "alert unknown ca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunEnv env(c.label, c.options);
    const auto begin = std::chrono::steady_clock::now();
    auto result = env.run(100ms, [](std::string_view) {});
    ASSERT_FALSE(result.ok()) << env.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    EXPECT_EQ(result.error().fault(), Fault::NotEnrolled) << env.dump();
    EXPECT_FALSE(kelvarin::agent::isTransient(result.error()));
    ASSERT_EQ(env.count("  ✗ respins: GET /listaMesaje?cif=111&zile=30: "), 1) << env.dump();
    EXPECT_NE(env.dump().find(c.alert), std::string::npos) << env.dump();
    auto hint = kelvarin::agent::hintFor(result.error());
    ASSERT_TRUE(hint.has_value());
    EXPECT_NE(hint->find("înrolat în SPV"), std::string::npos) << *hint;
    // One login, no loop.
    EXPECT_EQ(env.count("Deschid certificatele de pe token..."), 1) << env.dump();
    EXPECT_EQ(env.count("Mod automat"), 0) << env.dump();
    for (const Event& e : env.events) {
      if (e.type == Event::Type::OpenFailed) {
        EXPECT_FALSE(e.retrying);
      }
    }
    expectTokenClosed();
  }
}

// A server that speaks only TLS 1.3 ends the handshake with "protocol
// version" before it asks for any certificate: that says nothing of the
// certificates, so neither counts as refused, auto mode tries again with its
// back-off, and the hint says the server does not speak TLS 1.2.
TEST(Run, AServerOfTls13OnlyIsATransportFailureNotARefusal) {
  using Options = kelvarin::testing::SpvStandinOptions;
  using kelvarin::util::Fault;
  Options tls13;
  tls13.tls13Only = true;
  tls13.acceptAny = true;
  {
    RunEnv env("TWO", tls13);
    auto result = env.run(100ms, [&](std::string_view line) {
      if (env.count("✗ niciun certificat de pe token nu a fost acceptat de ANAF") == 2 &&
          startsWith(line, "✗ niciun certificat")) {
        env.stop.request_stop();
      }
    });
    ASSERT_TRUE(result.ok()) << result.error().text() << "\n" << env.dump();
    // Both certificates tried at each opening, each met by the alert.
    EXPECT_EQ(env.count("  ✗ respins: GET /listaMesaje?cif=111&zile=30: "), 4) << env.dump();
    EXPECT_NE(env.dump().find("alert protocol version"), std::string::npos) << env.dump();
    EXPECT_EQ(env.count("Deschid certificatele de pe token..."), 2) << env.dump();
    int failed = 0;
    for (const Event& e : env.events) {
      if (e.type != Event::Type::OpenFailed) continue;
      ++failed;
      EXPECT_TRUE(e.retrying);
      EXPECT_EQ(e.fault, Fault::NoneAnswered);
    }
    EXPECT_EQ(failed, 2);
    expectTokenClosed();
  }
  // A one-off run ends with the same failure and the TLS hint, not the
  // enrolment one.
  {
    RunEnv env("TWO", tls13);
    auto result = env.run(0s, [](std::string_view) {});
    ASSERT_FALSE(result.ok()) << env.dump();
    EXPECT_EQ(result.error().fault(), Fault::NoneAnswered);
    EXPECT_TRUE(kelvarin::agent::isTransient(result.error()));
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_EQ(result.error().cause()->fault(), Fault::TlsUnspoken);
    auto hint = kelvarin::agent::hintFor(result.error());
    ASSERT_TRUE(hint.has_value());
    EXPECT_NE(hint->find("nu acceptă TLS 1.2"), std::string::npos) << *hint;
    EXPECT_EQ(hint->find("înrolat"), std::string::npos) << *hint;
    // The same hint after a CIF's failure line in a pass.
    auto line = kelvarin::agent::hintForLine(*result.error().cause(),
                                             kelvarin::agent::FailureLine::Cif);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, *hint);
    expectTokenClosed();
  }
}

// An answer past its cap is an answer: the same comes again at the next
// tick, so an opening that met one is final, not retried forever.
TEST(Run, AnAnswerPastItsCapIsNotALostOne) {
  RunEnv env("AUTO");
  env.spv.handle([](const SpvRequest& r) -> std::optional<SpvAnswer> {
    if (r.path.find("/listaMesaje") == std::string::npos) return std::nullopt;
    SpvAnswer a = SpvAnswer::json("{\"mesaje\":[]}");
    a.contentLength = kelvarin::net::limits::kListBody + 1;
    a.close = true;
    return a;
  });
  auto result = env.run(100ms, [](std::string_view) {});
  ASSERT_FALSE(result.ok()) << env.dump();
  EXPECT_FALSE(kelvarin::agent::isTransient(result.error())) << result.error().text();
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->fault(), kelvarin::util::Fault::TooLarge);
  EXPECT_FALSE(kelvarin::agent::isUnanswered(*result.error().cause()));
  EXPECT_EQ(env.count("  ✗ respins: GET /listaMesaje?cif=111&zile=30: reading body: "), 1)
      << env.dump();
  EXPECT_EQ(env.count("Deschid certificatele de pe token..."), 1) << env.dump();
  expectTokenClosed();
}

TEST(Run, WhatIsNotTransientEndsTheRunAtOnce) {
  struct Case {
    const char* label;
    const char* pin;
    const char* errorStart;
  };
  const Case cases[] = {
      // A wrong PIN is never tried again: tokens lock after a few tries.
      {"PIN", "0000", "opening token (slot "},
      // SPV answered, and refused the only certificate.
      {"REFUSED", kPin, "niciun certificat de pe token nu a fost acceptat de ANAF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RunEnv env(c.label);
    env.cfg.PIN = c.pin;
    const auto begin = std::chrono::steady_clock::now();
    auto result = env.run(1h, [](std::string_view) {});
    ASSERT_FALSE(result.ok()) << env.dump();
    EXPECT_TRUE(startsWith(result.error().text(), c.errorStart)) << result.error().text();
    EXPECT_FALSE(kelvarin::agent::isTransient(result.error()));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s);
    EXPECT_EQ(env.count("Deschid certificatele de pe token..."), 1) << env.dump();
    // The run's caller reports the error; the run itself wrote no "✗" line
    // for it and never went into auto mode.
    EXPECT_EQ(env.count("✗ "), 0) << env.dump();
    EXPECT_EQ(env.count("Mod automat"), 0) << env.dump();
    expectTokenClosed();
  }
}

TEST(Run, ATokenPulledOutAndPluggedBackGetsANewSessionWithTheRunsPin) {
  RunEnv env("PLUG");
  env.spv.addMessage(msg("111", "FACTURA PRIMITA", "1"), "%PDF-1");
  const fs::path tokensDir = fs::path(hsm().dir()) / "tokens";
  const fs::path away = fs::path(hsm().dir()) / "away";
  fs::create_directories(away);
  std::vector<fs::path> moved;
  // The token's own folder (SoftHSM keeps one per token); the others stay.
  std::string serialDir;
  int passes = 0;
  bool unplugged = false, replugged = false;
  auto result = env.run(150ms, [&](std::string_view line) {
    if (startsWith(line, "Gata.")) {
      ++passes;
      if (passes == 1) {
        // Out: every token folder goes, and the gateway forgets the session,
        // so the next request must sign again with the token.
        for (const auto& entry : fs::directory_iterator(tokensDir)) {
          fs::rename(entry.path(), away / entry.path().filename());
          moved.push_back(entry.path().filename());
        }
        env.spv.dropSessions();
        unplugged = true;
      } else if (replugged) {
        env.stop.request_stop();
      }
    }
    // The opening's failure (not the pass's "✗ 111: ..." line) saw the
    // token missing: back in.
    if (unplugged && !replugged && startsWith(line, "✗ ") && !startsWith(line, "✗ 111:")) {
      EXPECT_EQ(line.find("niciun certificat"), std::string_view::npos) << line;
      for (const auto& name : moved) fs::rename(away / name, tokensDir / name);
      replugged = true;
    }
  });
  ASSERT_TRUE(result.ok()) << result.error().text() << "\n" << env.dump();
  EXPECT_TRUE(replugged) << env.dump();
  EXPECT_GE(env.count("Deschid certificatele de pe token..."), 3) << env.dump();
  EXPECT_EQ(env.count("  ✓ acceptat de ANAF"), 2) << env.dump();
  EXPECT_EQ(env.lines.back(), "Oprit.");
  expectTokenClosed();
}

namespace {

// A clock the test moves: each wait ends at its tick, or later when the
// machine "sleeps" through it.
class FakeClock : public kelvarin::agent::LoopClock {
 public:
  time_point now() override { return now_; }
  void waitUntil(time_point at, std::stop_token stop) override {
    waits.push_back(at);
    if (onWait) onWait(waits.size());
    if (stop.stop_requested()) return;
    now_ = std::max(now_, at) + sleep;
    sleep = {};
  }
  void waitForStop(std::stop_token) override {}

  time_point now_{std::chrono::hours(1000)};
  std::chrono::nanoseconds sleep{};
  std::vector<time_point> waits;
  std::function<void(std::size_t)> onWait;
};

}  // namespace

TEST(Run, AfterTheMachineSleptThroughTicksExactlyOnePassRunsOnWaking) {
  RunEnv env("AUTO");
  FakeClock clock;
  env.options.clock = &clock;
  const auto start = clock.now_;
  clock.onWait = [&](std::size_t n) {
    // The first wait sleeps through three and a half ticks; the third ends
    // the run.
    if (n == 1) clock.sleep = 3min + 30s;
    if (n == 3) env.stop.request_stop();
  };
  auto result = env.run(1min, [](std::string_view) {});
  ASSERT_TRUE(result.ok()) << result.error().text();
  // The first pass, the one on waking, one at the next tick; no catching up.
  EXPECT_EQ(env.count("Gata."), 3) << env.dump();
  ASSERT_EQ(clock.waits.size(), 3u);
  EXPECT_EQ(clock.waits[0] - start, 1min);
  // Woken at 4m30s: the ticks at 2, 3 and 4 minutes gave one pass; the next
  // is the first whole minute after it.
  EXPECT_EQ(clock.waits[1] - start, 5min);
  EXPECT_EQ(clock.waits[2] - start, 6min);
  int waiting = 0;
  for (const Event& e : env.events) waiting += e.type == Event::Type::Waiting;
  EXPECT_EQ(waiting, 3);
}

TEST(LoopClock, TheMachineClockWaitsForItsTickOrTheStop) {
  auto clock = kelvarin::agent::machineClock();
  const auto begin = clock->now();
  clock->waitUntil(begin + 50ms, std::stop_source().get_token());
  EXPECT_GE(clock->now() - begin, 50ms);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  const auto before = std::chrono::steady_clock::now();
  clock->waitUntil(clock->now() + 1h, stop.get_token());
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
}

namespace {

// Voluntary and involuntary context switches of one thread of this process.
long switchesOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  long total = 0;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

}  // namespace

// Between ticks the loop's thread sleeps in the kernel: not one wake-up
// (KELVARIN_IDLE_SECONDS sets how long it is watched; 60 for the figure).
TEST(LoopClock, TheLoopsThreadNeverWakesBetweenTicks) {
#ifndef __linux__
  GTEST_SKIP() << "reads /proc";
#else
  kelvarin::testing::AgentEnv env;
  auto s = env.session();
  std::stop_source stop;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> waiting{false};
  std::thread loop([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    s->Loop(stop.get_token(), 1h, [&](std::string_view line) {
      if (startsWith(line, "Mod automat")) waiting = true;
    });
  });
  while (!waiting) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);  // into the wait
  const char* env_s = std::getenv("KELVARIN_IDLE_SECONDS");
  const int seconds = env_s != nullptr ? std::atoi(env_s) : 2;
  const long before = switchesOf(tid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long after = switchesOf(tid);
  stop.request_stop();
  loop.join();
  std::printf("loop thread: %ld context switches in %d s of waiting\n", after - before, seconds);
  EXPECT_EQ(after - before, 0);
#endif
}

TEST(Run, AfterEachPassTheRegisterHearsOfItsFirmsAndItsFailureIsOneLine) {
  using kelvarin::testing::RegistryStandin;
  const std::string today = kelvarin::registry::LocalDate(kelvarin::registry::SystemNow());
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "register failing" : "register answering");
    RunEnv env("AUTO");
    env.cfg.CIFs = {"12345674"};
    kelvarin::invoice::test::Ubl u;
    u.issueDate = "2025-01-02";
    u.supplier = {"FANTOMA COM SRL", "RO22222229", "J12/22/2011"};
    u.customer = {"ACME DISTRIBUTIE SRL", "RO12345674", "J12/1/2011"};
    env.spv.addMessage(msg("12345674", "FACTURA PRIMITA", "7001"),
                       kelvarin::testing::invoiceZip(env.dir.file("x.zip"), u));
    RegistryStandin registry;
    for (const auto& f : RegistryStandin::sampleFirms()) registry.add(f);
    if (failing) registry.fail(RegistryStandin::Fault::server);
    kelvarin::agent::Firms::Options fo;
    fo.endpoint.url = registry.url();
    fo.endpoint.extraCaFile = TestPki::shared().caFile;
    fo.endpoint.timeout = 5s;
    fo.folder = env.dir.file("cache");
    fo.pacer = std::make_shared<kelvarin::registry::Pacer>(1ms);
    auto firms = std::make_shared<kelvarin::agent::Firms>(fo);
    env.options.firms = firms;
    // While the pass talks to SPV, the register hears nothing.
    std::atomic<std::size_t> askedDuringPass{0};
    env.spv.handle([&](const SpvRequest&) -> std::optional<SpvAnswer> {
      askedDuringPass = askedDuringPass + registry.requestCount();
      return std::nullopt;
    });
    // The register's line comes from its own thread after the run returned:
    // what the log function refers to must outlive the run.
    const std::function<void(std::string_view)> onLine = [](std::string_view) {};
    auto result = env.run(0ns, onLine);
    ASSERT_TRUE(result.ok()) << result.error().text() << "\n" << env.dump();
    ASSERT_TRUE(firms->waitIdle(10s));
    EXPECT_EQ(askedDuringPass.load(), 0u);
    ASSERT_EQ(registry.requestCount(), 1u);
    const auto sent = registry.requests()[0].queries;
    const std::set<std::pair<std::string, std::string>> got(sent.begin(), sent.end());
    EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{
                       {"12345674", today}, {"22222229", "2025-01-02"}, {"12345674", "2025-01-02"}}));
    EXPECT_EQ(env.count("Gata. total=1 descarcate=1"), 1) << env.dump();
    // The warning comes from the register's own thread after the pass.
    EXPECT_EQ(env.count("⚠ registrul ANAF"), failing ? 1 : 0) << env.dump();
    EXPECT_EQ(firms->nameOf("12345674").has_value(), !failing);
    expectTokenClosed();
  }
}
