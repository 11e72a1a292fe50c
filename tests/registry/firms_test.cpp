// The program's register service against the local stand-in: what it asks
// after a pass and for an invoice, that it holds off while a pass talks to
// SPV, that off means nothing sent, and that a failure costs one line and
// no knowledge.
#include "agent/firms.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "fixtures/pki.hpp"
#include "fixtures/registry_standin.hpp"
#include "invoice/ubl.hpp"
#include "registry/cif.hpp"
#include "registry/local.hpp"

namespace kelvarin::agent {
namespace {

using namespace std::chrono_literals;
using testing::RegistryStandin;
using Pairs = std::set<std::pair<std::string, std::string>>;

struct Fixture {
  RegistryStandin standin;
  testing::TempDir cache;
  std::atomic<int> heard{0};
  std::unique_ptr<Firms> firms;

  Fixture() {
    for (const auto& f : RegistryStandin::sampleFirms()) standin.add(f);
    firms = make();
  }

  std::unique_ptr<Firms> make(std::string url = {}) {
    Firms::Options o;
    o.endpoint.url = url.empty() ? standin.url() : url;
    o.endpoint.extraCaFile = testing::TestPki::shared().caFile;
    o.endpoint.timeout = 5s;
    o.folder = cache.path();
    o.pacer = std::make_shared<registry::Pacer>(1ms);
    auto f = std::make_unique<Firms>(o);
    f->setListener([this] { ++heard; });
    return f;
  }

  Pairs sent() const {
    Pairs out;
    for (const auto& r : standin.requests())
      for (const auto& q : r.queries) out.insert(q);
    return out;
  }
};

std::string today() { return registry::LocalDate(registry::SystemNow()); }

TEST(Firms, AfterAPassOwnFirmsTodayInvoicePartiesOnTheirDate) {
  Fixture fx;
  const std::string zip = fx.cache.file("mesaj.zip");
  invoice::test::Ubl u;
  u.issueDate = "2025-01-02";
  u.supplier = {"ACME DISTRIBUTIE SRL", "RO12345674", "J12/1/2011"};
  u.customer = {"FANTOMA COM SRL", "RO22222229", "J12/2/2011"};
  invoice::test::writeEfactura(zip, invoice::test::ublXml(u));

  fx.firms->afterPass({"RO11111110", "12345675", ""},
                      {{"87654329", zip, "FACTURA PRIMITA"}, {"87654329", "/nowhere.pdf", "X"}},
                      [](std::string_view) {});
  ASSERT_TRUE(fx.firms->waitIdle(10s));
  EXPECT_EQ(fx.sent(), (Pairs{{"12345674", "2025-01-02"},
                              {"22222229", "2025-01-02"},
                              {"87654329", today()},
                              {"11111110", today()}}));
  EXPECT_EQ(fx.standin.requestCount(), 1u);  // one batch
  EXPECT_GT(fx.heard.load(), 0);
  EXPECT_EQ(fx.firms->nameOf("RO12345674"), "ACME DISTRIBUȚIE SRL");
  const auto inactive = fx.firms->stateOn("22222229", "2025-01-02");
  ASSERT_TRUE(inactive);
  EXPECT_TRUE(inactive->inactive);
  EXPECT_FALSE(fx.firms->stateOn("22222229", "2025-01-03"));

  // Known now: the same again sends nothing.
  fx.firms->afterPass({"RO11111110"}, {{"87654329", zip, "FACTURA PRIMITA"}}, {});
  ASSERT_TRUE(fx.firms->waitIdle(10s));
  EXPECT_EQ(fx.standin.requestCount(), 1u);

  // Another start of the program, with no network: everything from the
  // local register, at once.
  fx.firms.reset();
  auto offline = fx.make("https://127.0.0.1:1/tva");
  ASSERT_TRUE(offline->waitIdle(5s));
  EXPECT_EQ(offline->nameOf("12345674"), "ACME DISTRIBUȚIE SRL");
  EXPECT_EQ(offline->names().size(), 4u);
}

TEST(Firms, HeldWhileAPassTalksToSpv) {
  Fixture fx;
  fx.firms->passStarting();
  std::promise<Firms::Asked> asked;
  fx.firms->ask({{"12345674", "2025-01-02"}}, [&](Firms::Asked a) { asked.set_value(a); });
  EXPECT_FALSE(fx.standin.http().waitForRequests(1, 300ms));
  fx.firms->passEnded();
  EXPECT_EQ(asked.get_future().get(), Firms::Asked::Answered);
  EXPECT_EQ(fx.standin.requestCount(), 1u);

  // A pass that begins while a request hangs starts at once: the request is
  // given up, and asked again once the pass ended.
  fx.standin.fail(RegistryStandin::Fault::slow);
  std::promise<Firms::Asked> second;
  fx.firms->ask({{"87654329", "2025-01-02"}}, [&](Firms::Asked a) { second.set_value(a); });
  ASSERT_TRUE(fx.standin.http().waitForRequests(2));
  const auto t0 = std::chrono::steady_clock::now();
  fx.firms->passStarting();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
  // Nothing more is sent while the pass runs.
  EXPECT_FALSE(fx.standin.http().waitForRequests(3, 1500ms));
  fx.firms->passEnded();
  auto answered = second.get_future();
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answered.get(), Firms::Asked::Answered);
  EXPECT_EQ(fx.standin.requestCount(), 3u);
  EXPECT_EQ(fx.firms->nameOf("87654329").has_value(),
            fx.firms->stateOn("87654329", "2025-01-02").has_value());
  EXPECT_TRUE(fx.firms->stateOn("87654329", "2025-01-02"));
  fx.standin.release();
}

// A CIF the register does not know is an answer kept like any other: the
// next look-ups find it known and send nothing.
TEST(Firms, NotFoundIsKeptNotAskedAgain) {
  Fixture fx;
  for (int i = 0; i < 3; ++i) {
    std::promise<Firms::Asked> asked;
    fx.firms->ask({{"44444447", "2025-01-02"}}, [&](Firms::Asked a) { asked.set_value(a); });
    EXPECT_EQ(asked.get_future().get(), Firms::Asked::Answered);
  }
  EXPECT_EQ(fx.standin.requestCount(), 1u);
  const auto state = fx.firms->stateOn("44444447", "2025-01-02");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->found);
  EXPECT_FALSE(fx.firms->nameOf("44444447"));
}

// A damaged local register is rebuilt, and the run's log hears of it once.
TEST(Firms, ADamagedLocalRegisterIsSaidInTheRunsLog) {
  Fixture fx;
  fx.firms.reset();
  testing::writeFile(fx.cache.file(std::string(registry::kLocalFile)), "kelvarin registru-anaf 1 x");
  fx.firms = fx.make();
  std::vector<std::string> lines;
  std::mutex mu;
  const LogFn log = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  for (int i = 0; i < 2; ++i) {
    fx.firms->afterPass({"12345674"}, {}, log);
    ASSERT_TRUE(fx.firms->waitIdle(5s));
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("era deteriorat: l-am refăcut"), std::string::npos) << lines[0];
  EXPECT_TRUE(fx.firms->nameOf("12345674"));
}

TEST(Firms, OffSendsNothing) {
  Fixture fx;
  fx.firms->setEnabled(false);
  std::promise<Firms::Asked> asked;
  fx.firms->ask({{"12345674", "2025-01-02"}}, [&](Firms::Asked a) { asked.set_value(a); });
  fx.firms->afterPass({"12345674"}, {}, {});
  EXPECT_EQ(asked.get_future().get(), Firms::Asked::Off);
  ASSERT_TRUE(fx.firms->waitIdle(5s));
  EXPECT_EQ(fx.standin.requestCount(), 0u);
  // On again: asked.
  fx.firms->setEnabled(true);
  fx.firms->afterPass({"12345674"}, {}, {});
  ASSERT_TRUE(fx.firms->waitIdle(5s));
  EXPECT_EQ(fx.standin.requestCount(), 1u);
}

TEST(Firms, AFailureIsOneLineAndKnownDataStay) {
  Fixture fx;
  fx.firms->afterPass({"12345674"}, {}, {});
  ASSERT_TRUE(fx.firms->waitIdle(5s));
  ASSERT_TRUE(fx.firms->nameOf("12345674"));

  const RegistryStandin::Fault faults[] = {RegistryStandin::Fault::server,
                                           RegistryStandin::Fault::malformed,
                                           RegistryStandin::Fault::anafError};
  for (auto fault : faults) {
    fx.standin.fail(fault);
    std::mutex mu;
    std::vector<std::string> lines;
    // More than one batch: still one line for the whole.
    std::vector<std::string> own;
    for (int i = 0; own.size() < 250; ++i) {
      for (char d = '0'; d <= '9'; ++d) {
        const std::string c = std::to_string(3000000 + i) + d;
        if (registry::NormalCif(c) == c) own.push_back(c);
      }
    }
    own.push_back("87654329");
    fx.firms->afterPass(own, {}, [&](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
    ASSERT_TRUE(fx.firms->waitIdle(5s));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("⚠ registrul ANAF", 0), 0u) << lines[0];
    EXPECT_EQ(fx.firms->nameOf("12345674"), "ACME DISTRIBUȚIE SRL");
  }
}

}  // namespace
}  // namespace kelvarin::agent
