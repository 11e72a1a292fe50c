#include <fmt/format.h>

#include <optional>

#include "agent/agent.hpp"
#include "agent/cert_line.hpp"
#include "agent/hints.hpp"
#include "net/client.hpp"
#include "util/text.hpp"

namespace kelvarin::agent {

namespace {

constexpr std::string_view kNoneAcceptedText =
    "niciun certificat de pe token nu a fost acceptat de ANAF (vezi erorile de mai sus — de "
    "obicei certificatul nu e înrolat în SPV pentru serviciul web)";

void runCloser(const token::Closer& closer) {
  if (closer) (void)closer();
}

}  // namespace

std::string certLine(std::size_t number, const token::CertEntry& e) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(e.NotAfter)};
  return fmt::format("cert #{}: CN={} emitent={} expiră={:04}-{:02}-{:02} utilizare=[{}]", number,
                     util::quote(e.Subject), util::quote(e.Issuer), static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     e.Usage);
}

util::Result<std::unique_ptr<Session>> Open(std::shared_ptr<const config::Config> cfg,
                                            const LogFn& log, const OpenOptions& options) {
  log("Deschid certificatele de pe token...");
  auto certs = token::ClientCertificates(*cfg, options.login);
  if (!certs) return std::move(certs).takeError();
  const token::Closer closer = certs->closer;

  auto st = store::New(cfg->OutputDir);
  if (!st) {
    runCloser(closer);
    return std::move(st).takeError();
  }
  // Held for the whole run: a second run on the folder would upload the same
  // messages again.
  auto lock = store::LockRoot(st->root());
  if (!lock) {
    runCloser(closer);
    return std::move(lock).takeError();
  }

  const auto& entries = certs->entries;
  for (std::size_t i = 0; i < entries.size(); ++i) log(certLine(i + 1, entries[i]));

  // The trial list proves the certificate with one real call.
  const std::string trialCif = cfg->CIFs.empty() ? std::string() : cfg->CIFs.front();
  std::unique_ptr<anaf::Client> accepted;
  // Whether SPV answered any trial at all: when none got an answer (no
  // connection, a time-out, a 5xx), the refusals say nothing about enrolment
  // and the opening may be tried again later.
  bool allLost = true;
  std::optional<util::Error> firstFailure;
  for (std::size_t i = 0; i < entries.size() && !accepted; ++i) {
    auto client = anaf::New(entries[i].TLS, options.spv);
    log(fmt::format("Încerc autentificarea cu cert #{} (CN={})...", i + 1,
                    util::quote(entries[i].Subject)));
    auto listed = client->ListMessages(cfg->Zile, trialCif);
    if (listed) {
      log(fmt::format("  ✓ acceptat de ANAF — folosesc cert #{}", i + 1));
      accepted = std::move(client);
    } else {
      log(fmt::format("  ✗ respins: {}", listed.error()));
      // The gateway's page here is a refusal, not a lost request.
      allLost = allLost && isUnanswered(listed.error());
      if (!firstFailure) firstFailure = listed.error();
    }
  }
  if (!accepted) {
    runCloser(closer);
    util::Error none(std::string(kNoneAcceptedText),
                     std::string(firstFailure && allLost ? kNoneAnswered : kNoneAccepted));
    if (firstFailure) none = std::move(none).withCause(*firstFailure);
    return none;
  }

  auto push = ingest::New(cfg->Ingest.URL, cfg->Ingest.APIKey, options.ingest);
  return std::make_unique<Session>(cfg, std::move(accepted), std::move(*st), std::move(push),
                                   closer, std::move(*lock));
}

util::Result<std::vector<token::TokenInfo>> ListTokens(const std::string& modulePath) {
  return token::List(modulePath);
}

}  // namespace kelvarin::agent
