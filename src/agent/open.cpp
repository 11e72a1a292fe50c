#include <fmt/format.h>

#include <algorithm>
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

  // The trial list proves the certificate with one real call, for the first
  // CIF. Where SPV itself answered about that CIF (its JSON "eroare": the
  // certificate passed the gateway) and no certificate listed it, the CIF is
  // what SPV refused, not the certificates: the trial goes on with the next
  // CIF, the certificates in the same order, until one lists. Without that a
  // CIF the certificate has no rights for, placed first, failed the run for
  // every other CIF.
  std::unique_ptr<anaf::Client> accepted;
  // The opening is final only when SPV really refused every certificate. A
  // trial that got no answer (no connection, a time-out, an answer cut
  // short, a 5xx) says nothing about its certificate's enrolment: the
  // opening then failed for a transient reason, told by the first such
  // trial's error. What ends the opening is what the first CIF's trials met.
  std::optional<util::Error> firstFailure;
  std::optional<util::Error> firstUnanswered;
  bool allUnanswered = true;
  const std::size_t trialCifs = std::max<std::size_t>(cfg->CIFs.size(), 1);
  for (std::size_t c = 0; c < trialCifs && !accepted; ++c) {
    const std::string trialCif = cfg->CIFs.empty() ? std::string() : cfg->CIFs[c];
    if (c > 0) {
      log(fmt::format("ANAF a refuzat CIF-ul {} pentru fiecare certificat; reîncerc cu CIF-ul {}...",
                      cfg->CIFs[c - 1], trialCif));
    }
    bool spvAnsweredForCif = false;
    for (std::size_t i = 0; i < entries.size() && !accepted; ++i) {
      auto client = anaf::New(entries[i].TLS, options.spv);
      client->http().watch(options.stop);
      if (options.stop.stop_requested()) {
        runCloser(closer);
        return util::Error("the run was stopped before a certificate was accepted")
            .withFault(util::Fault::Stopped);
      }
      log(fmt::format("Încerc autentificarea cu cert #{} (CN={})...", i + 1,
                      util::quote(entries[i].Subject)));
      auto listed = client->ListMessages(cfg->Zile, trialCif);
      // Stopped under way: nothing was learnt of this certificate.
      if (!listed && listed.error().fault() == util::Fault::Stopped) {
        runCloser(closer);
        return listed.error();
      }
      if (listed) {
        log(fmt::format("  ✓ acceptat de ANAF — folosesc cert #{}", i + 1));
        accepted = std::move(client);
        continue;
      }
      log(fmt::format("  ✗ respins: {}", listed.error()));
      // A token that stopped answering cannot sign for the next certificate
      // either: the opening ends here with its error.
      if (listed.error().fault() == util::Fault::TokenHung) {
        runCloser(closer);
        return listed.error();
      }
      const util::Fault fault = listed.error().fault();
      spvAnsweredForCif = spvAnsweredForCif || fault == util::Fault::AnafError ||
                          fault == util::Fault::AnafNoRights;
      if (c > 0) continue;
      // The gateway's page here is a refusal, not a lost request; so is the
      // gateway's TLS alert at the renegotiation that asked for it.
      const bool unanswered = isUnanswered(listed.error());
      allUnanswered = allUnanswered && unanswered;
      if (!firstUnanswered && unanswered) firstUnanswered = listed.error();
      if (!firstFailure) firstFailure = listed.error();
    }
    if (!spvAnsweredForCif) break;
  }
  if (!accepted) {
    runCloser(closer);
    const std::string_view kind =
        !firstUnanswered ? kNoneAccepted : (allUnanswered ? kNoneAnswered : kSomeUnanswered);
    util::Error none{std::string(kNoneAcceptedText), std::string(kind)};
    none = std::move(none).withFault(!firstUnanswered ? util::Fault::NotEnrolled
                                     : allUnanswered  ? util::Fault::NoneAnswered
                                                      : util::Fault::ServiceUnanswered);
    if (firstUnanswered) return std::move(none).withCause(*firstUnanswered);
    if (firstFailure) return std::move(none).withCause(*firstFailure);
    return none;
  }

  auto push = ingest::New(cfg->Ingest.URL, cfg->Ingest.APIKey, options.ingest);
  return std::make_unique<Session>(cfg, std::move(accepted), std::move(*st), std::move(push),
                                   closer, std::move(*lock));
}

bool ModuleAbandoned() { return token::AnyAbandoned(); }

util::Result<std::vector<token::TokenInfo>> ListTokens(const std::string& modulePath,
                                                       std::chrono::milliseconds bound) {
  return token::List(modulePath, bound);
}

}  // namespace kelvarin::agent
