#include "agent/hints.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <set>

#include "net/client.hpp"

namespace kelvarin::agent {

namespace {

std::string hint(std::string_view text) { return fmt::format("{} {}", kHintMark, text); }

constexpr std::string_view kPinRefused =
    "PIN-ul a fost refuzat de token. Verifică-l cu atenție înainte de a încerca din nou: după "
    "câteva PIN-uri greșite token-ul se blochează.";
constexpr std::string_view kPinRefusedLow =
    "PIN-ul a fost refuzat de token, iar token-ul spune că au mai rămas puține încercări până "
    "la blocare. Verifică PIN-ul înainte de a încerca din nou.";
constexpr std::string_view kPinRefusedFinal =
    "PIN-ul a fost refuzat de token și a mai rămas o singură încercare: încă un PIN greșit "
    "blochează token-ul. Nu mai încerca până nu ești sigur de PIN.";
constexpr std::string_view kPinRefusedLocked =
    "PIN-ul a fost refuzat și token-ul s-a blocat. Se deblochează cu PUK-ul, din programul "
    "token-ului, sau la emitentul certificatului.";
constexpr std::string_view kPinLockedNotTried =
    "PIN-ul token-ului este blocat, așa că nu am încercat autentificarea. Se deblochează cu "
    "PUK-ul, din programul token-ului, sau la emitentul certificatului.";
constexpr std::string_view kFinalTryNotTried =
    "Token-ul mai permite o singură încercare de PIN și autentificarea nu a fost confirmată, "
    "așa că nu am încercat PIN-ul. Verifică PIN-ul și pornește din nou.";
constexpr std::string_view kNoTokenHint =
    "Modulul PKCS#11 nu vede niciun token: conectează token-ul USB, așteaptă câteva secunde să "
    "fie recunoscut și verifică dacă modulul ales este cel al token-ului tău.";
constexpr std::string_view kNoModuleHint =
    "Fișierul ales ca modul PKCS#11 lipsește sau nu este un modul PKCS#11: instalează "
    "middleware-ul token-ului și alege biblioteca lui (de exemplu libeToken.dylib sau "
    "opensc-pkcs11.so) cu „Auto” sau „Răsfoiește…”.";
constexpr std::string_view kNotEnrolled =
    "ANAF nu a acceptat niciun certificat de pe token. Serviciul web SPV primește doar un "
    "certificat înrolat în SPV (înregistrat în Spațiul Privat Virtual pe anaf.ro cu acest "
    "certificat) care are drept pentru CIF-ul cu care se face încercarea, adică primul din "
    "listă. Verifică în SPV că certificatul e înrolat și valabil și pune primul un CIF pentru "
    "care ai drept.";
constexpr std::string_view kNoHandshake =
    "Conexiunea securizată cu ANAF nu s-a putut face cu niciun certificat de pe token (vezi "
    "erorile de mai sus), deci nu e vorba de înrolare: de obicei token-ul nu a putut semna "
    "(a fost scos sau s-a blocat). Reconectează token-ul și încearcă din nou.";
constexpr std::string_view kUntrusted =
    "Certificatul serverului nu a fost recunoscut ca sigur, așa că nu am trimis nimic. "
    "Verifică data și ora calculatorului și dacă rețeaua (un proxy sau un antivirus care "
    "inspectează HTTPS) nu înlocuiește certificatul serverului.";
constexpr std::string_view kUnreachable =
    "Serviciul nu a putut fi contactat sau nu a răspuns la timp: verifică legătura la "
    "internet, un eventual firewall sau proxy, și încearcă din nou mai târziu.";
constexpr std::string_view kNoRights =
    "Certificatul nu are drept în SPV pentru acest CIF: cere dreptul în SPV (împuternicire "
    "pentru firmă) sau scoate CIF-ul din listă. Celelalte CIF-uri se descarcă în continuare.";
constexpr std::string_view kIngestKey =
    "Endpoint-ul orvane a refuzat cheia API (HTTP 401/403): verifică „orvane API key” din "
    "formular. Mesajele rămân salvate local și se trimit la următoarea trecere.";

// A connection-level failure: what the transport's error says underneath.
std::optional<std::string_view> transportHint(const util::Error& e) {
  if (e.is(net::kUntrusted)) return kUntrusted;
  if (e.is(net::kUnreachable) || e.is(net::kTimeout)) return kUnreachable;
  return std::nullopt;
}

bool contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

// libcurl's own texts for a server certificate it does not trust, and for a
// host it cannot reach or that does not answer in time.
constexpr std::string_view kUntrustedTexts[] = {
    "SSL certificate problem", "SSL: no alternative certificate subject name",
    "SSL: certificate subject name"};
constexpr std::string_view kUnreachableTexts[] = {
    "Could not resolve host", "Failed to connect to", "Couldn't connect to server",
    "Connection timed out",   "Operation timed out",  "Resolving timed out"};

}  // namespace

std::optional<std::string> hintFor(const util::Error& e) {
  // The most particular first: a refused PIN is also a pkcs11 error.
  struct ByKind {
    std::string_view kind;
    std::string_view text;
  };
  static constexpr ByKind kByKind[] = {
      {token::kPinIncorrectLocked, kPinRefusedLocked},
      {token::kPinIncorrectFinalTry, kPinRefusedFinal},
      {token::kPinIncorrectLow, kPinRefusedLow},
      {token::kPinIncorrect, kPinRefused},
      {token::kPinLocked, kPinLockedNotTried},
      {token::kPinFinalTry, kFinalTryNotTried},
      {token::kNoToken, kNoTokenHint},
      {token::kNoModule, kNoModuleHint},
      {kNoneAccepted, kNotEnrolled},
  };
  for (const ByKind& k : kByKind) {
    if (e.is(k.kind)) return hint(k.text);
  }
  if (e.is(kNoneAnswered)) return hint(transportHint(e).value_or(kNoHandshake));
  if (auto t = transportHint(e)) return hint(*t);
  return std::nullopt;
}

std::optional<std::string> hintForLine(std::string_view line) {
  // Only the pass's own failure lines; a trial's rejection ("  ✗ respins")
  // is explained once, after Open's error.
  const bool failure = line.starts_with("✗ ");
  const bool ingest = line.starts_with("⚠ ingest id=");
  if (!failure && !ingest) return std::nullopt;
  if (failure && contains(line, "listaMesaje: ANAF error: ") && contains(line, "drept")) {
    return hint(kNoRights);
  }
  if (ingest && (contains(line, "ingest POST: HTTP 401") || contains(line, "ingest POST: HTTP 403"))) {
    return hint(kIngestKey);
  }
  for (std::string_view t : kUntrustedTexts) {
    if (contains(line, t)) return hint(kUntrusted);
  }
  for (std::string_view t : kUnreachableTexts) {
    if (contains(line, t)) return hint(kUnreachable);
  }
  return std::nullopt;
}

LogFn withHints(LogFn inner) {
  struct Given {
    std::mutex mu;
    std::set<std::string> hints;
  };
  auto given = std::make_shared<Given>();
  return [inner = std::move(inner), given](std::string_view line) {
    inner(line);
    if (line.starts_with("Gata. ")) {
      std::lock_guard lock(given->mu);
      given->hints.clear();
      return;
    }
    auto h = hintForLine(line);
    if (!h) return;
    {
      std::lock_guard lock(given->mu);
      if (!given->hints.insert(*h).second) return;
    }
    inner(*h);
  };
}

std::vector<std::string> pinWarnings(const std::vector<token::TokenInfo>& tokens) {
  std::vector<std::string> out;
  for (const token::TokenInfo& t : tokens) {
    const token::PinState& p = t.Pin;
    std::string_view what;
    // Flags that contradict each other read at their most careful.
    if (p.locked) {
      what = "are PIN-ul blocat: nu va fi folosit până nu e deblocat (cu PUK-ul sau la emitent)";
    } else if (p.finalTry) {
      what =
          "mai permite o singură încercare de PIN: un PIN greșit îl blochează (la pornire vei fi "
          "întrebat dacă încerci)";
    } else if (p.countLow) {
      what = "a primit deja un PIN greșit: mai sunt puține încercări până la blocare";
    } else if (p.toBeChanged) {
      what =
          "cere schimbarea PIN-ului (PIN-ul inițial sau expirat): schimbă-l din programul "
          "token-ului";
    } else {
      continue;
    }
    out.push_back(fmt::format("⚠ token-ul „{}” (slot {}) {}", t.Label, t.ID, what));
  }
  return out;
}

std::string finalTryTitle() { return "Ultima încercare de PIN"; }

std::string finalTryQuestion(const token::TokenInfo& t) {
  return fmt::format(
      "Token-ul „{}” (slot {}) mai permite o singură încercare de PIN. Dacă PIN-ul introdus e "
      "greșit, token-ul se blochează și va trebui deblocat cu PUK-ul sau la emitent.\n\n"
      "Încerc autentificarea cu PIN-ul introdus?",
      t.Label, t.ID);
}

std::optional<token::TokenInfo> TokenForRun(const config::Config& cfg) {
  if (cfg.PKCS11Module.empty()) return std::nullopt;
  auto listed = token::List(cfg.PKCS11Module);
  if (!listed || listed->empty()) return std::nullopt;
  if (cfg.TokenLabel.empty()) return listed->front();
  for (const token::TokenInfo& t : *listed) {
    if (t.Label == cfg.TokenLabel) return t;
  }
  return std::nullopt;
}

}  // namespace kelvarin::agent
