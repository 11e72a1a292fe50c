// Secrets stay secret: a whole run with a canary PIN and a canary API key —
// settings saved and loaded as the window does, under a temporary HOME with
// the real credential store, a session opened on a SoftHSM token against the SPV gateway
// stand-in and the ingest stand-in, one pass, the session closed — and then
// every file under that HOME (settings, message store) and every line the run
// showed (log, standard output and error) is searched for the PIN, the API
// key and the stand-in's session cookies. A refused PIN and an upload the
// endpoint answers by echoing the request's key are part of the run, so the
// error paths are searched too.
//
// Its own main: the credential store's jobs run in a QCoreApplication's
// event loop. Run under scripts/with-keyring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_env.hpp"
#include "app/credentials.hpp"
#include "fixtures/credentials_wait.hpp"
#include "config/config.hpp"
#include "fixtures/env_guard.hpp"
#include "fixtures/softhsm.hpp"

namespace kelvarin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CertOptions;
using testing::EnvGuard;
using testing::IngestAnswer;
using testing::IngestRequest;
using testing::IngestStandin;
using testing::LogSink;
using testing::msg;
using testing::SoftHsm;
using testing::SpvStandin;
using testing::TempDir;
using testing::TestCert;
using testing::TestPki;

constexpr const char* kPin = "canary-PIN-7d41c09e";
constexpr const char* kWrongPin = "canary-WRONG-PIN-2b96f1";
constexpr const char* kApiKey = "canary-KEY-5f3a9c1e0b";
constexpr const char* kTokenLabel = "SECRETS";

// One SoftHSM configuration for the process, made before the module loads.
SoftHsm& hsm() {
  static SoftHsm* h = new SoftHsm();
  return *h;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Everything the process writes to its standard output and error while the
// object lives goes to a file instead, and is read back by text().
class CapturedOutput {
 public:
  explicit CapturedOutput(fs::path file) : file_(std::move(file)) {
    std::fflush(stdout);
    std::fflush(stderr);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open the capture file");
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedOutput() { restore(); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::string text() {
    restore();
    return slurp(file_);
  }

 private:
  void restore() {
    if (savedOut_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut_, 1);
    ::dup2(savedErr_, 2);
    ::close(savedOut_);
    ::close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }

  fs::path file_;
  int savedOut_ = -1;
  int savedErr_ = -1;
};

struct Hit {
  std::string secret;
  std::string where;
};

// Every place a secret shows up among the named texts.
std::vector<Hit> search(const std::vector<std::pair<std::string, std::string>>& texts,
                        const std::vector<std::string>& secrets) {
  std::vector<Hit> hits;
  for (const auto& [where, text] : texts) {
    for (const auto& s : secrets) {
      if (text.find(s) != std::string::npos) hits.push_back({s, where});
    }
  }
  return hits;
}

std::string describe(const std::vector<Hit>& hits) {
  std::string out;
  for (const auto& h : hits) out += "\n  " + h.secret + " in " + h.where;
  return out;
}

TEST(Secrets, AWholeRunLeavesThePinTheKeyAndTheSessionCookiesNowhere) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under scripts/with-keyring";

  TempDir home;
  TempDir outside;  // the capture file, apart from what is searched
  EnvGuard homeEnv("HOME", home.path());
  EnvGuard xdgEnv("XDG_CONFIG_HOME", std::nullopt);

  hsm().addToken(kTokenLabel, kPin);
  CertOptions o;
  o.cn = "Canar Contabil SRL";
  o.clientAuth = true;
  o.digitalSignature = true;
  const TestCert cert = hsm().addClient(kTokenLabel, kPin, o, &TestPki::shared().ca, "01");

  SpvStandin spv;  // the gateway, with its session cookies
  spv.acceptCert(cert);
  spv.addMessage(msg("40123456", "FACTURA PRIMITA", "3001"), "PK\x03\x04 factura");
  spv.addMessage(msg("40123456", "FACTURA TRIMISA", "3002"), "%PDF-1.7 factura");
  spv.addMessage(msg("40123456", "ERORI FACTURA", "3003"), "eroare");
  auto ingest = IngestStandin::plain();
  // The endpoint refuses one upload and echoes what it was sent, key and all.
  ingest->setHandler([](const IngestRequest& r) -> std::optional<IngestAnswer> {
    const auto* id = r.part("anaf_message_id");
    if (id == nullptr || id->value != "3003") return std::nullopt;
    return IngestAnswer::make(
        401, "refuzat: Authorization: " + r.headers.get("Authorization").value_or(""));
  });

  // The settings as the window saves them, then loaded back as at start-up.
  config::Config form = config::defaults();
  form.PKCS11Module = hsm().module();
  form.TokenLabel = kTokenLabel;
  form.PIN = kPin;
  form.CIFs = {"40123456"};
  form.OutputDir = (fs::path(home.path()) / "spv").string();
  form.Ingest.URL = ingest->url();
  form.Ingest.APIKey = kApiKey;
  const fs::path settings = config::StatePath();
  ASSERT_EQ(settings.string().rfind(home.path(), 0), 0u) << settings;
  auto saved = testing::saveSettingsNow(form, settings);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  auto loaded = testing::loadSettingsNow(settings);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  // The key came back from the credential store, not from the file.
  EXPECT_EQ(loaded->Ingest.APIKey, kApiKey);
  EXPECT_EQ(loaded->PIN, "");

  agent::OpenOptions options;
  options.spv = anaf::Endpoint{spv.baseUrl(), TestPki::shared().caFile, 10s};
  options.ingest = ingest::Endpoint{"", 10s};

  LogSink log;
  std::vector<std::string> errors;
  std::string output;
  {
    CapturedOutput capture(fs::path(outside.path()) / "output.txt");

    // A PIN the token refuses: the error names the step, never the PIN.
    config::Config wrong = *loaded;
    wrong.PIN = kWrongPin;
    auto refused = agent::Open(std::make_shared<const config::Config>(wrong), log.fn(), options);
    EXPECT_FALSE(refused.ok());
    if (!refused.ok()) errors.push_back(refused.error().text());

    config::Config run = *loaded;
    run.PIN = kPin;  // typed in the form, never stored
    auto session = agent::Open(std::make_shared<const config::Config>(run), log.fn(), options);
    if (session.ok()) {
      (*session)->Loop(std::stop_source().get_token(), 0ns, log.fn());
      (*session)->Close();
    } else {
      errors.push_back(session.error().text());
    }
    output = capture.text();
    ASSERT_TRUE(session.ok()) << session.error().text() << "\n"
                              << fmt::format("{}", fmt::join(log.lines(), "\n"));
  }

  // The run really used the secrets: the token opened, every message was
  // stored, the key went out on every upload, the gateway gave cookies.
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Gata. total=3 descarcate=3 sarite=0 erori=0");
  bool refusalLogged = false;
  for (const auto& l : lines)
    refusalLogged |= l.rfind("⚠ ingest id=3003: ingest POST: HTTP 401", 0) == 0;
  EXPECT_TRUE(refusalLogged) << "the echoing endpoint's refusal was not logged";
  const auto uploads = ingest->requests();
  ASSERT_EQ(uploads.size(), 3u);
  for (const auto& r : uploads) {
    EXPECT_EQ(r.headers.get("Authorization").value_or(""), std::string("Bearer ") + kApiKey);
  }
  std::set<std::string> cookies;
  for (const auto& r : spv.requests()) {
    for (const char* name : {"MRHSession", "LastMRH_Session", "F5_ST"}) {
      if (auto v = r.cookieValue(name); v && v->size() >= 8) cookies.insert(*v);
    }
  }
  ASSERT_FALSE(cookies.empty()) << "the gateway handed out no session cookie";

  // Searched: every file under HOME, every log line, the process's output and
  // the errors returned.
  std::vector<std::pair<std::string, std::string>> texts;
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(home.path())) {
    if (!e.is_regular_file()) continue;
    ++files;
    texts.emplace_back(e.path().string(), slurp(e.path()));
  }
  EXPECT_GE(files, 1u + 3u * 2u) << "settings, and three messages with their meta.txt";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    texts.emplace_back("log line " + std::to_string(i + 1) + ": " + lines[i], lines[i]);
  }
  texts.emplace_back("standard output and error", output);
  for (const auto& e : errors) texts.emplace_back("error: " + e, e);

  std::vector<std::string> secrets{kPin, kWrongPin, kApiKey};
  secrets.insert(secrets.end(), cookies.begin(), cookies.end());
  const auto hits = search(texts, secrets);
  EXPECT_TRUE(hits.empty()) << hits.size() << " hit(s):" << describe(hits);

  // Leave the credential store as it was.
  config::Config clean = config::defaults();
  EXPECT_TRUE(testing::saveSettingsNow(clean, settings).ok());
}

}  // namespace
}  // namespace kelvarin

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
