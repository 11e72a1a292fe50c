// The register's client: what it sends (checked CIFs, batches, pace), what
// it makes of the answers, and how it fails, against a local stand-in that
// answers in the service's published shape.
#include "registry/client.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "fixtures/pki.hpp"
#include "fixtures/registry_standin.hpp"
#include "registry/cif.hpp"

namespace kelvarin::registry {
namespace {

using namespace std::chrono_literals;
using testing::RegistryStandin;

TEST(Cif, CheckDigitAndWriting) {
  struct Case {
    const char* typed;
    std::optional<std::string> cif;
  };
  const Case cases[] = {
      {"12345674", "12345674"},
      {"RO12345674", "12345674"},
      {" ro 1234 5674 ", "12345674"},
      {"18000003", "18000003"},
      {"40271939", "40271939"},
      {"012345674", "12345674"},   // a leading zero is no digit of the CIF
      {"19", "19"},                // two digits: the shortest there is
      {"12345675", std::nullopt},  // wrong check digit
      {"1234567", std::nullopt},   // the check digit left off
      {"", std::nullopt},
      {"RO", std::nullopt},
      {"1", std::nullopt},
      {"12345678901", std::nullopt},  // eleven digits
      {"12A45674", std::nullopt},
      {"-12345674", std::nullopt},
      {"RO-12345674", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalCif(c.typed), c.cif) << c.typed;
}

TEST(Cif, TaxIdKinds) {
  EXPECT_EQ(KindOfTaxId("RO12345674"), TaxIdKind::Cif);
  EXPECT_EQ(KindOfTaxId("12345674"), TaxIdKind::Cif);
  EXPECT_EQ(KindOfTaxId("DE123456789"), TaxIdKind::Foreign);
  EXPECT_EQ(KindOfTaxId("RO12345675"), TaxIdKind::Invalid);
  EXPECT_EQ(KindOfTaxId("J12/1843/2011"), TaxIdKind::Invalid);
}

TEST(Answer, RequestInPublishedShape) {
  EXPECT_EQ(EncodeRequest({{"12345674", "2025-01-02"}, {"87654329", "2025-02-03"}}),
            R"([{"cui":12345674,"data":"2025-01-02"},{"cui":87654329,"data":"2025-02-03"}])");
}

TEST(Answer, EveryStateRead) {
  const std::vector<Query> asked = {{"12345674", "2025-01-02"}, {"87654329", "2025-01-02"},
                                    {"11111110", "2025-01-02"}, {"22222229", "2025-01-02"},
                                    {"33333338", "2025-01-02"}, {"44444447", "2025-01-02"}};
  const auto firms = ParseAnswer(
      testing::RegistryAnswerFor(EncodeRequest(asked), RegistryStandin::sampleFirms()), asked, 77);
  ASSERT_TRUE(firms.ok()) << firms.error().text();
  ASSERT_EQ(firms->size(), 6u);
  const auto& f = *firms;
  EXPECT_EQ(f[0].name, "ACME DISTRIBUȚIE SRL");
  EXPECT_TRUE(f[0].found && f[0].vatPayer && f[0].eFactura && !f[0].inactive);
  EXPECT_EQ(f[0].tradeRegister, "J12/1843/2011");
  ASSERT_EQ(f[0].vatPeriods.size(), 1u);
  EXPECT_EQ(f[0].vatPeriods[0].from, "2011-02-01");
  EXPECT_EQ(f[0].fetchedAt, 77);
  EXPECT_EQ(f[0].date, "2025-01-02");
  EXPECT_FALSE(f[1].vatPayer);
  EXPECT_FALSE(f[1].eFactura);
  EXPECT_TRUE(f[2].vatOnPayment);
  EXPECT_EQ(f[2].vatOnPaymentFrom, "2023-01-01");
  EXPECT_TRUE(f[3].inactive);
  EXPECT_EQ(f[3].inactiveSince, "2024-03-15");
  EXPECT_TRUE(f[4].deregistered());
  EXPECT_FALSE(f[3].deregistered());
  // The one the register does not know.
  EXPECT_EQ(f[5].cif, "44444447");
  EXPECT_FALSE(f[5].found);
  EXPECT_EQ(f[5].date, "2025-01-02");
}

TEST(Answer, ShapesAndFailures) {
  const std::vector<Query> asked = {{"12345674", "2025-01-02"}};
  struct Case {
    const char* name;
    std::string body;
    std::string_view kind;  // empty: read
    std::size_t firms = 0;
  };
  const Case cases[] = {
      {"ANAF's own error", R"({"cod":500,"message":"Eroare interna"})", kAnafError},
      {"not JSON", "<html>Service Unavailable</html>", kMalformed},
      {"cut short", R"({"cod":200,"found":[)", kMalformed},
      {"a list, not the answer", R"([1,2])", kMalformed},
      {"neither list", R"({"cod":200,"message":"SUCCESS"})", kMalformed},
      {"empty lists", R"({"cod":200,"found":[],"notFound":[]})", "", 0},
      {"not found as text", R"({"cod":200,"found":[],"notFound":["12345674"]})", "", 1},
      {"not found as object", R"({"cod":200,"notFound":[{"cui":12345674}]})", "", 1},
      {"a firm not asked about", R"({"cod":200,"found":[{"date_generale":{"cui":87654329}}]})", "",
       0},
      {"periods as one object, flags as text",
       R"({"cod":200,"found":[{"date_generale":{"cui":"12345674","denumire":" X SRL "},
           "inregistrare_scop_Tva":{"scpTVA":"true","perioade_TVA":{"data_inceput_ScpTVA":"2020-01-01"}},
           "stare_inactiv":{"statusInactivi":true,"dataRadiere":" "}}]})",
       "", 1},
  };
  for (const Case& c : cases) {
    const auto r = ParseAnswer(c.body, asked, 1);
    if (!c.kind.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(r.error().is(c.kind)) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->size(), c.firms) << c.name;
  }
  const auto loose = ParseAnswer(cases[9].body, asked, 1);
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ((*loose)[0].name, "X SRL");
  EXPECT_TRUE((*loose)[0].vatPayer);
  ASSERT_EQ((*loose)[0].vatPeriods.size(), 1u);
  EXPECT_TRUE((*loose)[0].inactive);
  EXPECT_FALSE((*loose)[0].deregistered());  // " " is no date
}

// Valid CIFs of 8 digits, made from a running number.
std::vector<std::string> manyCifs(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; out.size() < n; ++i) {
    for (char d = '0'; d <= '9'; ++d) {
      std::string c = std::to_string(2000000 + i) + d;
      if (NormalCif(c) == c) {
        out.push_back(c);
        break;
      }
    }
  }
  return out;
}

Endpoint endpointOf(const RegistryStandin& s, std::chrono::milliseconds timeout = 10s) {
  Endpoint e;
  e.url = s.url();
  e.extraCaFile = testing::TestPki::shared().caFile;
  e.timeout = timeout;
  return e;
}

TEST(Client, BatchesOfAHundredCheckedOnceEach) {
  RegistryStandin standin;
  for (const auto& f : RegistryStandin::sampleFirms()) standin.add(f);
  Client client(endpointOf(standin), std::make_shared<Pacer>(1ms));

  std::vector<Query> queries;
  for (const std::string& c : manyCifs(248)) queries.push_back({c, "2025-01-02"});
  queries.push_back({"RO12345674", "2025-01-02"});
  queries.push_back({"12345674", "2025-01-02"});  // the same again: asked once
  queries.push_back({"12345674", "2025-03-04"});  // another date: asked too
  queries.push_back({"12345675", "2025-01-02"});  // invalid: never sent
  queries.push_back({"RO", "2025-01-02"});

  const Outcome out = client.Lookup(queries);
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.invalid, (std::vector<std::string>{"12345675", "RO"}));
  const auto seen = standin.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].queries.size(), 100u);
  EXPECT_EQ(seen[1].queries.size(), 100u);
  EXPECT_EQ(seen[2].queries.size(), 50u);
  std::set<std::pair<std::string, std::string>> sent;
  for (const auto& r : seen) {
    for (const auto& q : r.queries) {
      EXPECT_TRUE(sent.insert(q).second) << q.first << " sent twice";
      EXPECT_TRUE(NormalCif(q.first)) << q.first << " sent unchecked";
      EXPECT_EQ(q.first.find("RO"), std::string::npos);
    }
  }
  EXPECT_EQ(out.firms.size(), 250u);
  std::size_t found = 0;
  for (const Firm& f : out.firms) found += f.found ? 1 : 0;
  EXPECT_EQ(found, 2u);  // ACME on both dates; the rest are not in the register
}

TEST(Client, OneRequestAGapAcrossClientsAndThreads) {
  RegistryStandin standin;
  // One pacer for two clients on two threads, as every part of the program
  // shares the process's one.
  const auto gap = 150ms;
  auto pacer = std::make_shared<Pacer>(gap);
  Client a(endpointOf(standin), pacer), b(endpointOf(standin), pacer);
  auto ask = [](Client& c, int n) {
    for (int i = 0; i < n; ++i) (void)c.lookupBatch({{"12345674", "2025-01-02"}});
  };
  // Each client's connection made first: a handshake's time would show in
  // the arrival times below as if the pace had slipped.
  ask(a, 1);
  ask(b, 1);
  std::thread ta(ask, std::ref(a), 3), tb(ask, std::ref(b), 3);
  ta.join();
  tb.join();
  auto seen = standin.requests();
  ASSERT_EQ(seen.size(), 8u);
  seen.erase(seen.begin(), seen.begin() + 2);
  // Arrival times still carry each exchange's latency, so two starts a gap
  // apart may arrive a little closer; three starts span two gaps, which no
  // latency below a gap can hide.
  for (std::size_t i = 2; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].at - seen[i - 2].at, gap) << "request " << i;
  }
  EXPECT_GE(seen.back().at - seen.front().at, 4 * gap);
}

TEST(Client, FailuresToldApart) {
  RegistryStandin standin;
  for (const auto& f : RegistryStandin::sampleFirms()) standin.add(f);
  struct Case {
    RegistryStandin::Fault fault;
    std::string_view kind;
    util::Fault shown;
  };
  const Case cases[] = {
      {RegistryStandin::Fault::server, kServerError, util::Fault::ServerError},
      {RegistryStandin::Fault::malformed, kMalformed, util::Fault::None},
      {RegistryStandin::Fault::anafError, kAnafError, util::Fault::None},
      {RegistryStandin::Fault::slow, net::kTimeout, util::Fault::Timeout},
  };
  Client client(endpointOf(standin, 400ms), std::make_shared<Pacer>(1ms));
  for (const Case& c : cases) {
    standin.fail(c.fault);
    const auto r = client.lookupBatch({{"12345674", "2025-01-02"}});
    ASSERT_FALSE(r.ok()) << c.kind;
    EXPECT_TRUE(r.error().is(c.kind)) << c.kind << ": " << r.error().text();
    EXPECT_EQ(r.error().fault(), c.shown) << c.kind;
  }
  standin.release();
  // Not found is an answer, not an error.
  const auto r = client.lookupBatch({{"44444447", "2025-01-02"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_FALSE((*r)[0].found);
}

TEST(Client, FirstFailingBatchEndsTheLookup) {
  RegistryStandin standin;
  standin.fail(RegistryStandin::Fault::server);
  Client client(endpointOf(standin), std::make_shared<Pacer>(1ms));
  std::vector<Query> queries;
  for (const std::string& c : manyCifs(150)) queries.push_back({c, "2025-01-02"});
  const Outcome out = client.Lookup(queries);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->is(kServerError));
  EXPECT_TRUE(out.firms.empty());
  EXPECT_EQ(standin.requestCount(), 1u);  // no second request after a 5xx
}

TEST(Client, AnswerPastItsCapStops) {
  auto server = testing::IngestStandin::secure();
  server->setDefault(testing::IngestAnswer::make(200, std::string(64 * 1024, ' '),
                                                 testing::IngestAnswer::Fault::endless));
  Endpoint e;
  e.url = server->url("/tva");
  e.extraCaFile = testing::TestPki::shared().caFile;
  e.timeout = 30s;
  Client client(e, std::make_shared<Pacer>(1ms));
  const auto r = client.lookupBatch({{"12345674", "2025-01-02"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(net::kTooLarge)) << r.error().text();
}

TEST(Client, NoRedirectOffTheHost) {
  auto elsewhere = testing::IngestStandin::secure();
  auto server = testing::IngestStandin::secure();
  testing::IngestAnswer moved = testing::IngestAnswer::make(307);
  moved.headers.push_back("Location: " + elsewhere->url("/tva"));
  server->setDefault(moved);
  Endpoint e;
  e.url = server->url("/tva");
  e.extraCaFile = testing::TestPki::shared().caFile;
  Client client(e, std::make_shared<Pacer>(1ms));
  const auto r = client.lookupBatch({{"12345674", "2025-01-02"}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("refused"), std::string::npos) << r.error().text();
  EXPECT_EQ(elsewhere->requestCount(), 0u);
}

TEST(Client, StopBeforeSendingSendsNothing) {
  RegistryStandin standin;
  Client client(endpointOf(standin), std::make_shared<Pacer>(1ms));
  std::stop_source stop;
  stop.request_stop();
  const Outcome out = client.Lookup({{"12345674", "2025-01-02"}}, stop.get_token());
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.firms.empty());
  EXPECT_EQ(standin.requestCount(), 0u);
}

}  // namespace
}  // namespace kelvarin::registry

namespace kelvarin::registry {
namespace {

// When no CIF asked is known the service answers 404 with its two lists:
// that is an answer (each CIF kept as not found), not a failure; a 404 of
// another kind stays one.
TEST(Client, A404ThatListsNotFoundIsAnAnswer) {
  struct Case {
    const char* name;
    testing::IngestAnswer answer;
    bool answered;
  };
  const auto json404 = [](std::string body) {
    testing::IngestAnswer a = testing::IngestAnswer::make(404, std::move(body));
    a.contentType = "application/json";
    return a;
  };
  const Case cases[] = {
      {"the lists alone", json404(R"({"found":[],"notFound":[44444447]})"), true},
      {"with a code of 404", json404(R"({"cod":404,"message":"NOT_FOUND","found":[],"notFound":[44444447]})"), true},
      {"no found at all", json404(R"({"notFound":[44444447]})"), true},
      {"a page", testing::IngestAnswer::make(404, "<html>Not Found</html>"), false},
      {"notFound empty", json404(R"({"found":[],"notFound":[]})"), false},
      {"someone found", json404(R"({"found":[{"date_generale":{"cui":44444447}}],"notFound":[]})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = testing::IngestStandin::secure();
    server->setDefault(c.answer);
    Endpoint e;
    e.url = server->url("/tva");
    e.extraCaFile = testing::TestPki::shared().caFile;
    Client client(e, std::make_shared<Pacer>(1ms));
    const auto r = client.lookupBatch({{"44444447", "2025-01-02"}});
    ASSERT_EQ(r.ok(), c.answered) << (r.ok() ? "" : r.error().text());
    if (c.answered) {
      ASSERT_EQ(r->size(), 1u);
      EXPECT_FALSE((*r)[0].found);
      EXPECT_EQ((*r)[0].cif, "44444447");
    } else {
      EXPECT_TRUE(r.error().is(kRefused)) << r.error().text();
    }
  }
  // The stand-in answers as the service does.
  RegistryStandin standin;
  Client client(endpointOf(standin), std::make_shared<Pacer>(1ms));
  const Outcome out = client.Lookup({{"44444447", "2025-01-02"}, {"11111110", "2025-01-02"}});
  ASSERT_FALSE(out.error) << out.error->text();
  ASSERT_EQ(out.firms.size(), 2u);
}

// The gap counts from the end of one request to the start of the next:
// measured at the stand-in, whose answers each take 400 ms.
TEST(Client, PaceCountsFromEachRequestsEnd) {
  RegistryStandin standin;
  const auto gap = 300ms, slow = 400ms;
  Client client(endpointOf(standin), std::make_shared<Pacer>(gap));
  (void)client.lookupBatch({{"12345674", "2025-01-02"}});  // the handshake, out of the count
  standin.delayAnswers(slow);
  for (int i = 0; i < 3; ++i) (void)client.lookupBatch({{"12345674", "2025-01-02"}});
  const auto seen = standin.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 2; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].at - seen[i - 1].at, slow + gap) << "request " << i;
  }
}

// A redirect on the register's own host is followed as a request of its own:
// paced, and a loop ends after three.
TEST(Client, ARedirectIsARequestOfItsOwn) {
  auto server = testing::IngestStandin::secure();
  testing::IngestAnswer moved = testing::IngestAnswer::make(307);
  moved.headers.push_back("Location: /tva");
  server->setDefault(moved);
  Endpoint e;
  e.url = server->url("/tva");
  e.extraCaFile = testing::TestPki::shared().caFile;
  const auto gap = 200ms;
  Client client(e, std::make_shared<Pacer>(gap));
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = client.lookupBatch({{"12345674", "2025-01-02"}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("redirects"), std::string::npos) << r.error().text();
  EXPECT_EQ(server->requestCount(), 4u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3 * gap);
  for (const auto& req : server->requests()) EXPECT_EQ(req.method, "POST");
}

}  // namespace
}  // namespace kelvarin::registry
