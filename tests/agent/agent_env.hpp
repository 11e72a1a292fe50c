// A sync session against the local SPV and ingest stand-ins, with a real
// store in a temporary folder and a client certificate from the test PKI.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "fixtures/ingest_standin.hpp"
#include "fixtures/pki.hpp"
#include "fixtures/spv_standin.hpp"

namespace kelvarin::testing {

// Collects the log lines of a run; safe to call from any thread.
class LogSink {
 public:
  agent::LogFn fn() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline anaf::Message msg(std::string cif, std::string tip, std::string id,
                         std::string detalii = "detalii") {
  anaf::Message m;
  m.DataCreare = "15.12.2026 10:00:00";
  m.CIF = std::move(cif);
  m.IDSolicit = "";
  m.Detalii = std::move(detalii);
  m.Tip = std::move(tip);
  m.ID = std::move(id);
  return m;
}

struct AgentEnv {
  TempDir dir;
  TestCert cert = TestPki::shared().client("Firma Test SRL");
  std::unique_ptr<SpvStandin> spv;
  std::unique_ptr<IngestStandin> ingest = IngestStandin::plain();
  config::Config cfg;
  std::filesystem::path out;

  explicit AgentEnv(SpvStandinOptions options = {}) {
    spv = std::make_unique<SpvStandin>(options);
    spv->acceptCert(cert);
    cfg.Zile = 30;
    out = std::filesystem::path(dir.path()) / "out";
    cfg.OutputDir = out.string();
    cfg.Ingest.URL = ingest->url();
    cfg.Ingest.APIKey = "test-key";
  }

  anaf::Endpoint spvEndpoint() const {
    return anaf::Endpoint{spv->baseUrl(), TestPki::shared().caFile, std::chrono::seconds(10)};
  }

  // A session as Open would make it, without the certificate trial.
  std::unique_ptr<agent::Session> session(bool withIngest = true) {
    auto c = std::make_shared<const config::Config>(cfg);
    auto st = store::New(out);
    if (!st) throw std::runtime_error(st.error().text());
    std::unique_ptr<ingest::Client> push;
    if (withIngest) {
      push = ingest::New(cfg.Ingest.URL, cfg.Ingest.APIKey,
                         ingest::Endpoint{"", std::chrono::seconds(10)});
    }
    return std::make_unique<agent::Session>(c, anaf::New(credentialOf(cert), spvEndpoint()),
                                            *st, std::move(push), nullptr);
  }

  std::filesystem::path folderOf(const anaf::Message& m) const {
    return store::Store(out).dir(m);
  }
};

}  // namespace kelvarin::testing
