// The Romanian hints after the errors a user can act on, from the errors the
// real pieces give: a session that cannot open against the SPV stand-in
// (every certificate refused, a closed port, a server nobody trusts), and
// sync passes whose lines carry a CIF without rights and an ingest endpoint
// that refuses the key. The lines themselves stay as they were.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/agent.hpp"
#include "agent/hints.hpp"
#include "agent_env.hpp"
#include "fixtures/pki.hpp"

namespace kelvarin::agent {
namespace {

using testing::AgentEnv;
using testing::IngestAnswer;
using testing::LogSink;
using testing::TestPki;

bool isHint(const std::string& line) { return line.rfind("ℹ ", 0) == 0; }

// Opens a session from PEM files with the given SPV endpoint.
util::Result<std::unique_ptr<Session>> openWith(AgentEnv& env, anaf::Endpoint spv,
                                                const testing::TestCert& cert, LogSink& log) {
  testing::writeFile(env.dir.file("c.pem"), cert.pem());
  testing::writeFile(env.dir.file("k.pem"), cert.keyPem());
  env.cfg.CertFile = env.dir.file("c.pem");
  env.cfg.KeyFile = env.dir.file("k.pem");
  OpenOptions o;
  o.spv = std::move(spv);
  o.ingest = ingest::Endpoint{"", std::chrono::seconds(10)};
  return Open(std::make_shared<const config::Config>(env.cfg), log.fn(), o);
}

TEST(Hints, OpenFailuresSayWhetherItIsEnrolmentOrTheConnection) {
  struct Case {
    const char* name;
    std::function<anaf::Endpoint(AgentEnv&)> endpoint;
    bool enrolled;              // the certificate is one the stand-in accepts
    std::string_view hintWord;  // a word only that hint has
  };
  const std::vector<Case> cases = {
      {"every certificate refused", [](AgentEnv& env) { return env.spvEndpoint(); }, false,
       "înrolat"},
      {"a port where nothing listens",
       [](AgentEnv&) {
         return anaf::Endpoint{"https://127.0.0.1:1/SPVWS2/rest", TestPki::shared().caFile,
                               std::chrono::seconds(10)};
       },
       true, "contactat"},
      {"a server certificate nobody trusts",
       [](AgentEnv& env) {
         anaf::Endpoint e = env.spvEndpoint();
         e.extraCaFile.clear();
         return e;
       },
       true, "recunoscut ca sigur"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentEnv env;
    LogSink log;
    const testing::TestCert stranger = TestPki::shared().client("Neinrolat SRL");
    auto s = openWith(env, c.endpoint(env), c.enrolled ? env.cert : stranger, log);
    ASSERT_FALSE(s.ok());
    // The error's own text is the fixed one; the hint tells which case it is.
    EXPECT_EQ(s.error().text(),
              "niciun certificat de pe token nu a fost acceptat de ANAF (vezi erorile de mai sus "
              "— de obicei certificatul nu e înrolat în SPV pentru serviciul web)");
    auto h = hintFor(s.error());
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(isHint(*h)) << *h;
    EXPECT_NE(h->find(c.hintWord), std::string::npos) << *h;
    for (const auto& line : log.lines()) EXPECT_FALSE(isHint(line)) << line;
  }
}

TEST(Hints, PassLinesGetTheirHintOncePerPassAfterTheLineAndNothingElseChanges) {
  AgentEnv env;
  env.cfg.CIFs = {"40271939", "18435725"};
  env.spv->denyCif("40271939");
  for (const char* id : {"71", "72", "73"}) {
    env.spv->addMessage(testing::msg("18435725", "FACTURA", id), "%PDF-1.4 x", 1);
  }
  env.ingest->setDefault(IngestAnswer::make(401, "{\"error\":\"invalid api key\"}"));
  auto session = env.session();

  LogSink plain;
  session->RunOnce({}, plain.fn());
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    LogSink hinted;
    session->RunOnce({}, withHints(hinted.fn()));
    std::vector<std::string> lines = hinted.lines();
    // Less the hints, the lines are the plain pass's, in order (after the
    // first pass the messages come from the store, so compare with a
    // second plain pass for later ones).
    std::vector<std::string> without;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(without),
                 [](const std::string& l) { return !isHint(l); });
    LogSink again;
    if (pass == 0) {
      session->RunOnce({}, again.fn());
      EXPECT_EQ(without, again.lines());
    }
    // The CIF without rights: its hint right after its line.
    auto cif = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("✗ 40271939: listaMesaje: ANAF error: ", 0) == 0;
    });
    ASSERT_NE(cif, lines.end());
    ASSERT_NE(cif + 1, lines.end());
    EXPECT_TRUE(isHint(*(cif + 1)));
    EXPECT_NE((cif + 1)->find("drept"), std::string::npos);
    // Three refused uploads, one hint, after the first of them.
    auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("⚠ ingest id=", 0) == 0;
    });
    ASSERT_NE(first, lines.end());
    EXPECT_NE(first->find("ingest POST: HTTP 401"), std::string::npos) << *first;
    ASSERT_NE(first + 1, lines.end());
    EXPECT_NE((first + 1)->find("cheia API"), std::string::npos) << *(first + 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), isHint), 2);
  }
}

TEST(Hints, FailureLinesGetTheHintOfTheirFaultWhereItAppliesWhateverTheirText) {
  using util::Fault;
  struct Case {
    const char* text;  // as the lower layers word it
    Fault fault;
    FailureLine where;
    const char* hintWord;  // a word only that hint has; null: no hint
  };
  const Case cases[] = {
      // A lower layer's English wording alone never makes a hint.
      {"GET /listaMesaje?zile=5: Failed to connect to 127.0.0.1 port 1", Fault::None,
       FailureLine::Cif, nullptr},
      {"ingest POST: HTTP 500: boom", Fault::IngestRefused, FailureLine::Ingest, nullptr},
      {"descarcare 71: an HTML page instead of the message (content-type \"text/html\"): x",
       Fault::NotJson, FailureLine::Message, nullptr},
      {"GET /descarcare?id=71: Recv failure: Connection reset by peer", Fault::NoAnswer,
       FailureLine::Message, nullptr},
      // No rights is a CIF's matter; a refused key, an upload's.
      {"listaMesaje: ANAF error: Nu aveti drept", Fault::AnafNoRights, FailureLine::Cif, "drept"},
      {"descarcare 71: Nu aveti dreptul", Fault::AnafNoRights, FailureLine::Message, nullptr},
      {"ingest POST: HTTP 403: no", Fault::IngestKeyRefused, FailureLine::Ingest, "cheia API"},
      {"x", Fault::Timeout, FailureLine::Message, "contactat"},
      {"x", Fault::Unreachable, FailureLine::Ingest, "contactat"},
      {"x", Fault::Untrusted, FailureLine::Cif, "recunoscut ca sigur"},
      {"x", Fault::TokenHung, FailureLine::Message, "Token-ul nu a răspuns"},
      // An opening that auto mode tries again gets the hint of its error.
      {"x", Fault::NoToken, FailureLine::Opening, "conectează token-ul"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = hintForLine(util::Error(c.text).withFault(c.fault), c.where);
    if (c.hintWord == nullptr) {
      EXPECT_FALSE(h.has_value()) << *h;
      continue;
    }
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(isHint(*h)) << *h;
    EXPECT_NE(h->find(c.hintWord), std::string::npos) << *h;
  }
}

TEST(Hints, TokensNeedingCareGetOneWarningEach) {
  std::vector<token::TokenInfo> tokens = {
      {1, "Bun"},
      {2, "Blocat", token::pinStateOf(0x40000 | 0x20000)},  // contradicting: locked wins
      {3, "Ultima", token::pinStateOf(0x20000 | 0x10000)},
      {4, "Gresit", token::pinStateOf(0x10000)},
      {5, "Initial", token::pinStateOf(0x80000)},
  };
  const auto lines = pinWarnings(tokens);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("⚠ token-ul „Blocat” (slot 2) are PIN-ul blocat", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("⚠ token-ul „Ultima” (slot 3) mai permite o singură încercare", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2].rfind("⚠ token-ul „Gresit” (slot 4) a primit deja un PIN greșit", 0), 0u)
      << lines[2];
  EXPECT_EQ(lines[3].rfind("⚠ token-ul „Initial” (slot 5) cere schimbarea PIN-ului", 0), 0u)
      << lines[3];
}

}  // namespace
}  // namespace kelvarin::agent
