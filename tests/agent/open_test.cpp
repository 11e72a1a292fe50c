// Session opening on a SoftHSM token against the SPV stand-in playing the
// gateway: certificates listed, tried in order, the first accepted one kept,
// the token context closed on every failing path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/ranges.h>

#include "agent/cert_line.hpp"
#include "agent_env.hpp"
#include "fixtures/softhsm.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvarin::agent::Counts;
using kelvarin::agent::OpenOptions;
using kelvarin::testing::CertOptions;
using kelvarin::testing::IngestStandin;
using kelvarin::testing::LogSink;
using kelvarin::testing::msg;
using kelvarin::testing::SoftHsm;
using kelvarin::testing::SpvAnswer;
using kelvarin::testing::SpvStandin;
using kelvarin::testing::TempDir;
using kelvarin::testing::TestCert;
using kelvarin::testing::TestPki;

namespace {

constexpr const char* kPin = "4321";

// One SoftHSM configuration for the whole process. SoftHSM reads its tokens
// when the module is first loaded, so every token of the suite is made
// before that (see tokens()).
SoftHsm& hsm() {
  static SoftHsm* h = new SoftHsm();
  return *h;
}

const std::chrono::sys_seconds kNotAfter =
    std::chrono::sys_days{std::chrono::year{2031} / 3 / 9} + 23h;

// A token holding one client certificate per name, issued by the test CA, in
// that order.
struct Token {
  std::string label;
  std::vector<TestCert> certs;
};

Token buildToken(const std::string& label, const std::vector<std::string>& names) {
  Token t{label, {}};
  hsm().addToken(label, kPin);
  for (std::size_t i = 0; i < names.size(); ++i) {
    CertOptions o;
    o.cn = names[i];
    o.clientAuth = true;
    o.digitalSignature = true;
    o.nonRepudiation = true;
    o.notAfter = kNotAfter;
    t.certs.push_back(hsm().addClient(label, kPin, o, &TestPki::shared().ca,
                                      fmt::format("{:02x}", i + 1)));
  }
  return t;
}

const std::map<std::string, Token>& tokens() {
  static const auto* all = [] {
    auto* m = new std::map<std::string, Token>;
    const std::pair<std::string, std::vector<std::string>> specs[] = {
        {"ONE", {"Ion Popescu"}},          {"TWO", {"Vechi SRL", "Ștefănescu Ана"}},
        {"NONE", {"A", "B"}},              {"NOOUT", {"A"}},
        {"PIN", {"A"}},                    {"E2E", {"Respins SRL", "Acceptat SRL"}},
        {"STALL", {"A"}},
    };
    for (const auto& [label, names] : specs) m->emplace(label, buildToken(label, names));
    return m;
  }();
  return *all;
}

const Token& makeToken(const std::string& label) { return tokens().at(label); }

struct OpenEnv {
  TempDir dir;
  SpvStandin spv;
  std::unique_ptr<IngestStandin> ingest = IngestStandin::plain();
  kelvarin::config::Config cfg;
  OpenOptions options;

  explicit OpenEnv(const Token& token) {
    cfg.PKCS11Module = hsm().module();
    cfg.TokenLabel = token.label;
    cfg.PIN = kPin;
    cfg.Zile = 30;
    cfg.OutputDir = dir.path() + "/out";
    options.spv = kelvarin::anaf::Endpoint{spv.baseUrl(), TestPki::shared().caFile, 10s};
    options.ingest = kelvarin::ingest::Endpoint{"", 10s};
  }

  kelvarin::util::Result<std::unique_ptr<kelvarin::agent::Session>> open(LogSink& log) {
    return open(log.fn());
  }
  kelvarin::util::Result<std::unique_ptr<kelvarin::agent::Session>> open(
      const kelvarin::agent::LogFn& log) {
    return kelvarin::agent::Open(std::make_shared<const kelvarin::config::Config>(cfg), log,
                                 options);
  }

  // The list requests the stand-in answered with a session.
  std::vector<std::string> lists() const {
    std::vector<std::string> out;
    for (const auto& r : spv.requests()) {
      if (r.path.find("/listaMesaje") != std::string::npos && r.cookieValue("MRHSession")) {
        out.push_back(r.query);
      }
    }
    return out;
  }
};

// The token decides the order of its keys, and so the order of trial. To
// have "the second one tried is the one SPV accepts" whatever that order,
// the stand-in starts accepting a certificate when its trial is announced.
kelvarin::agent::LogFn acceptSecondTried(LogSink& log, SpvStandin& spv, const Token& t,
                                         std::string* acceptedDer) {
  return [&spv, &t, acceptedDer, sink = log.fn()](std::string_view line) {
    sink(line);
    const std::string_view prefix = "Încerc autentificarea cu cert #2 (CN=\"";
    if (line.rfind(prefix, 0) != 0) return;
    const std::string cn(line.substr(prefix.size(), line.size() - prefix.size() - 5));
    for (const auto& c : t.certs) {
      if (c.subjectCn() == cn) {
        spv.acceptCert(c);
        *acceptedDer = c.der();
      }
    }
  };
}

std::string line(std::size_t n, const std::string& cn) {
  return fmt::format(
      "cert #{}: CN=\"{}\" emitent=\"{}\" expiră=2031-03-09 "
      "utilizare=[digitalSignature,nonRepudiation,clientAuth]",
      n, cn, TestPki::shared().ca.subjectCn());
}

// The module is free again: nothing holds it initialised in this process.
void expectTokenClosed() {
  auto listed = kelvarin::token::List(hsm().module());
  EXPECT_TRUE(listed.ok()) << listed.error().text();
}

}  // namespace

TEST(Open, OneCertificateAccepted) {
  const Token t = makeToken("ONE");
  OpenEnv env(t);
  env.spv.acceptCert(t.certs[0]);
  LogSink log;
  auto s = env.open(log);
  ASSERT_TRUE(s.ok()) << s.error().text() << "\n" << fmt::format("{}", fmt::join(log.lines(), "\n"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Deschid certificatele de pe token...",
                             line(1, "Ion Popescu"),
                             "Încerc autentificarea cu cert #1 (CN=\"Ion Popescu\")...",
                             "  ✓ acceptat de ANAF — folosesc cert #1",
                         }));
  EXPECT_EQ(env.lists(), (std::vector<std::string>{"zile=30"}));
  (*s)->Close();
  expectTokenClosed();
}

// A CIF the certificate has no rights for, placed first, must not fail the
// run for the CIFs it has: where SPV itself answered about the CIF, the
// trial goes on with the next one. A refusal by the gateway is the
// certificate's, and ends the opening as before.
TEST(Open, TheTrialMovesToTheNextCifOnlyWhenSpvRefusedTheCif) {
  struct Case {
    const char* name;
    std::vector<std::string> denied;
    bool gatewayAccepts;
    bool opens;
    std::vector<std::string> lists;  // what reached the service
  };
  const Case cases[] = {
      {"no rights on the first CIF", {"111"}, true, true, {"cif=111&zile=30", "cif=222&zile=30"}},
      {"no rights on any CIF", {"111", "222"}, true, false, {"cif=111&zile=30", "cif=222&zile=30"}},
      {"certificate refused by the gateway", {}, false, false, {}},
  };
  const Token t = makeToken("ONE");
  const std::string retry =
      "ANAF a refuzat CIF-ul 111 pentru fiecare certificat; reîncerc cu CIF-ul 222...";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenEnv env(t);
    env.cfg.CIFs = {"111", "222"};
    for (const auto& cif : c.denied) env.spv.denyCif(cif);
    if (c.gatewayAccepts) env.spv.acceptCert(t.certs[0]);
    LogSink log;
    auto s = env.open(log);
    const auto lines = log.lines();
    EXPECT_EQ(env.lists(), c.lists);
    const bool retried = std::find(lines.begin(), lines.end(), retry) != lines.end();
    EXPECT_EQ(retried, c.lists.size() == 2) << fmt::format("{}", fmt::join(lines, "\n"));
    if (c.opens) {
      ASSERT_TRUE(s.ok()) << s.error().text();
      EXPECT_EQ(lines.back(), "  ✓ acceptat de ANAF — folosesc cert #1");
      (*s)->Close();
    } else {
      ASSERT_FALSE(s.ok());
      // The error is the one the first CIF's trial ended in, as without
      // the retry.
      EXPECT_EQ(s.error().fault(), kelvarin::util::Fault::NotEnrolled);
      EXPECT_EQ(s.error().text().rfind("niciun certificat de pe token nu a fost acceptat", 0), 0u);
      ASSERT_TRUE(s.error().cause());
      if (!c.denied.empty()) {
        EXPECT_NE(s.error().cause()->text().find("111"), std::string::npos)
            << s.error().cause()->text();
      }
    }
    expectTokenClosed();
  }
}

TEST(Open, SecondCertificateAcceptedAfterTheFirstIsRejected) {
  const Token t = makeToken("TWO");
  OpenEnv env(t);
  env.cfg.CIFs = {"111", "222"};
  LogSink log;
  std::string acceptedDer;
  auto s = env.open(acceptSecondTried(log, env.spv, t, &acceptedDer));
  ASSERT_TRUE(s.ok()) << s.error().text() << "\n" << fmt::format("{}", fmt::join(log.lines(), "\n"));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 7u) << fmt::format("{}", fmt::join(lines, "\n"));
  // Both are listed before the first is tried, in the order of trial.
  const std::string first = t.certs[0].subjectCn(), second = t.certs[1].subjectCn();
  const bool asMade = lines[1] == line(1, first);
  const std::string cn1 = asMade ? first : second, cn2 = asMade ? second : first;
  EXPECT_EQ(lines[1], line(1, cn1));
  EXPECT_EQ(lines[2], line(2, cn2));
  EXPECT_EQ(lines[3], "Încerc autentificarea cu cert #1 (CN=\"" + cn1 + "\")...");
  EXPECT_EQ(lines[4].rfind("  ✗ respins: listaMesaje: răspuns ne-JSON (content-type ", 0), 0u)
      << lines[4];
  EXPECT_EQ(lines[5], "Încerc autentificarea cu cert #2 (CN=\"" + cn2 + "\")...");
  EXPECT_EQ(lines[6], "  ✓ acceptat de ANAF — folosesc cert #2");
  // Only the first CIF is used for the trial.
  EXPECT_EQ(env.lists(), (std::vector<std::string>{"cif=111&zile=30"}));
  (*s)->Close();
}

TEST(Open, EveryCertificateRejectedClosesTheToken) {
  const Token t = makeToken("NONE");
  OpenEnv env(t);
  LogSink log;
  auto s = env.open(log);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "niciun certificat de pe token nu a fost acceptat de ANAF (vezi erorile de mai sus — "
            "de obicei certificatul nu e înrolat în SPV pentru serviciul web)");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4].rfind("  ✗ respins: ", 0), 0u);
  EXPECT_EQ(lines[6].rfind("  ✗ respins: ", 0), 0u);
  expectTokenClosed();
}

TEST(Open, OutputFolderThatCannotBeMadeClosesTheTokenBeforeListingCertificates) {
  const Token t = makeToken("NOOUT");
  OpenEnv env(t);
  env.spv.acceptCert(t.certs[0]);
  std::ofstream(env.dir.path() + "/blocker") << "a file, not a folder";
  env.cfg.OutputDir = env.dir.path() + "/blocker/out";
  LogSink log;
  auto s = env.open(log);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().rfind("creating output dir \"" + env.cfg.OutputDir + "\": ", 0), 0u)
      << s.error().text();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Deschid certificatele de pe token..."}));
  expectTokenClosed();
}

// One run per output folder: a second session on the folder, while the
// first lives, is refused at opening with the user's text naming the folder;
// once the first is closed the folder is free again.
TEST(Open, ASecondRunOnTheSameOutputFolderIsRefused) {
  OpenEnv env(Token{"", {}});
  const TestCert c = TestPki::shared().client("Pem Client SRL");
  env.spv.acceptCert(c);
  kelvarin::testing::writeFile(env.dir.file("c.pem"), c.pem());
  kelvarin::testing::writeFile(env.dir.file("k.pem"), c.keyPem());
  env.cfg.PKCS11Module.clear();
  env.cfg.CertFile = env.dir.file("c.pem");
  env.cfg.KeyFile = env.dir.file("k.pem");
  LogSink log;
  auto first = env.open(log);
  ASSERT_TRUE(first.ok()) << first.error().text();
  const std::size_t listsBefore = env.spv.requests().size();
  LogSink second;
  auto refused = env.open(second);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "dosarul de ieșire \"" + env.cfg.OutputDir +
                "\" este folosit deja de altă rulare (în această fereastră sau în alt proces); "
                "oprește cealaltă rulare sau alege alt dosar de ieșire");
  EXPECT_EQ(env.spv.requests().size(), listsBefore) << "nothing asked of SPV";
  (*first)->Close();
  LogSink third;
  auto again = env.open(third);
  EXPECT_TRUE(again.ok()) << again.error().text();
}

TEST(Open, PemFilesGiveOneCertificateAndNoCloser) {
  OpenEnv env(Token{"", {}});
  const TestCert c = TestPki::shared().client("Pem Client SRL");
  env.spv.acceptCert(c);
  kelvarin::testing::writeFile(env.dir.file("c.pem"), c.pem());
  kelvarin::testing::writeFile(env.dir.file("k.pem"), c.keyPem());
  env.cfg.PKCS11Module.clear();
  env.cfg.CertFile = env.dir.file("c.pem");
  env.cfg.KeyFile = env.dir.file("k.pem");
  LogSink log;
  auto s = env.open(log);
  ASSERT_TRUE(s.ok()) << s.error().text() << "\n" << fmt::format("{}", fmt::join(log.lines(), "\n"));
  EXPECT_EQ(log.lines().size(), 4u);
  (*s)->Close();
  (*s)->Close();  // nothing to close, twice
}

TEST(Open, NoCertificateSourceFailsBeforeAnythingElse) {
  OpenEnv env(Token{"", {}});
  env.cfg.PKCS11Module.clear();
  LogSink log;
  auto s = env.open(log);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "no certificate source: set pkcs11_module (token) or cert_file/key_file (PEM)");
  EXPECT_FALSE(fs::exists(env.cfg.OutputDir));
}

TEST(Open, WrongPinNamesTheSlotAndThePin) {
  const Token t = makeToken("PIN");
  OpenEnv env(t);
  env.cfg.PIN = "0000";
  LogSink log;
  auto s = env.open(log);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("failed to log into long term session: pkcs11: 0xA0: "
                                  "CKR_PIN_INCORRECT"),
            std::string::npos)
      << s.error().text();
  EXPECT_NE(s.error().text().find("(is the PIN correct?)"), std::string::npos);
  expectTokenClosed();
}

TEST(CertLine, AnEntryThatCouldNotBeDescribed) {
  EXPECT_EQ(kelvarin::agent::certLine(3, kelvarin::token::CertEntry{}),
            "cert #3: CN=\"\" emitent=\"\" expiră=0001-01-01 utilizare=[]");
}

// A whole run in one process: token → trial (the second certificate) →
// passes over the trial's session → store → ingest → Close, twice.
TEST(Run, EndToEndOnATokenTwiceInOneProcess) {
  const Token t = makeToken("E2E");
  OpenEnv env(t);
  std::string acceptedDer;
  env.cfg.CIFs = {"100", "200"};
  env.cfg.Ingest.URL = env.ingest->url();
  env.cfg.Ingest.APIKey = "cheie";
  env.spv.addMessage(msg("100", "FACTURA", "501"), "%PDF-1.7 a");
  env.spv.addMessage(msg("200", "DECLARATIE ", "502", "depunere"), std::string("PK\3\4zip", 7));
  env.spv.addMessage(msg("200", "RECIPISA", "503"), "text");

  for (int round = 0; round < 2; ++round) {
    LogSink log;
    auto s = round == 0 ? env.open(acceptSecondTried(log, env.spv, t, &acceptedDer))
                        : env.open(log);
    ASSERT_TRUE(s.ok()) << s.error().text() << "\n" << fmt::format("{}", fmt::join(log.lines(), "\n"));
    const int renegotiationsAfterTrial = env.spv.renegotiations();
    const Counts c = (*s)->RunOnce(std::stop_source().get_token(), log.fn());
    EXPECT_EQ(c, round == 0 ? (Counts{3, 3, 0, 0}) : (Counts{3, 0, 3, 0}));
    // The trial's session cookies serve the pass: no new certificate request.
    EXPECT_EQ(env.spv.renegotiations(), renegotiationsAfterTrial);
    for (const auto& r : env.spv.requests()) {
      if (!r.sessionCertDer.empty()) {
        EXPECT_EQ(r.sessionCertDer, acceptedDer);
      }
    }
    (*s)->Close();
    expectTokenClosed();
  }
  EXPECT_EQ(env.ingest->requestCount(), 3u);
  const kelvarin::store::Store st(env.cfg.OutputDir);
  const auto stored = st.Read(msg("200", "DECLARATIE ", "502"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->kind, "zip");
  EXPECT_TRUE(st.Ingested(msg("100", "FACTURA", "501")));
}

TEST(Run, AStandInThatStopsAnsweringEndsThePassAtTheTimeOut) {
  const Token t = makeToken("STALL");
  OpenEnv env(t);
  env.spv.acceptCert(t.certs[0]);
  env.options.spv.timeout = 1500ms;
  env.cfg.CIFs = {"1"};
  env.spv.addMessage(msg("1", "FACTURA", "1"), "%PDF-1");
  LogSink log;
  auto s = env.open(log);
  ASSERT_TRUE(s.ok()) << s.error().text() << "\n" << fmt::format("{}", fmt::join(log.lines(), "\n"));
  env.spv.handle([](const kelvarin::testing::SpvRequest& r) -> std::optional<SpvAnswer> {
    if (r.path.find("/descarcare") == std::string::npos) return std::nullopt;
    SpvAnswer a = SpvAnswer::json("{}");
    a.stall = 5s;
    return a;
  });
  log.clear();
  const Counts c = (*s)->RunOnce(std::stop_source().get_token(), log.fn());
  EXPECT_EQ(c, (Counts{1, 0, 0, 1}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].rfind("✗ id=1: GET /descarcare?id=1: ", 0), 0u) << lines[2];
  (*s)->Close();
}
