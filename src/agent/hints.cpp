/*
 * Turns an error's fault into at most one marked line of Romanian guidance. hintFor serves errors
 * that end an action; hintForLine first looks at which kind of line failed, and hands openings to
 * hintFor. A log made by withHints carries its memory of given hints inside the std::function,
 * where logFailure and newPassHints find it by its type; with other logs they add no hint. The
 * remaining functions read the tokens' PIN flags for warnings and choose the token for a run.
 */
#include "agent/hints.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <set>


namespace kelvarin::agent {

namespace {

// The constants below are stored without the mark, so each has to pass through here exactly once
// before it is logged.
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
// This text and the next are for a login that was not attempted; the four above follow a refusal
// by the token.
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

// Also the fallback of unansweredHint, so it must stay true when the cause is missing or of an
// unexpected kind.
constexpr std::string_view kServiceDown =
    "ANAF nu a răspuns la încercarea unui certificat (a întors o eroare a serviciului sau a "
    "întrerupt conexiunea), deci nu se știe încă dacă acel certificat e înrolat: de obicei e o "
    "problemă trecătoare a serviciului. Încearcă din nou peste câteva minute; în modul automat "
    "reîncerc singur la următoarea verificare.";
constexpr std::string_view kTokenHung =
    "Token-ul nu a răspuns la timp (de obicei a fost scos în timpul unei operații sau s-a "
    "blocat), așa că nu îl mai folosesc până la repornirea programului. Scoate token-ul, "
    "conectează-l din nou, apoi închide programul și pornește-l din nou.";

constexpr std::string_view kTlsUnspoken =
    "Serverul a închis conexiunea securizată înainte să ceară certificatul: nu acceptă TLS 1.2, "
    "singura versiune cu care vorbește serviciul web SPV, deci nu e vorba de certificat sau de "
    "înrolare. De obicei e o schimbare sau o problemă a serverului ANAF; în modul automat "
    "reîncerc singur la următoarea verificare.";

// A connection-level failure: what the transport said happened.
std::optional<std::string_view> transportHint(util::Fault f) {
  // Both network faults share one text because the user has the same things to check. Nothing is
  // returned for the other faults, which lets callers go on to their own choice.
  switch (f) {
    case util::Fault::Untrusted:
      return kUntrusted;
    case util::Fault::Unreachable:
    case util::Fault::Timeout:
      return kUnreachable;
    case util::Fault::TlsUnspoken:
      return kTlsUnspoken;
    default:
      return std::nullopt;
  }
}

// An opening where SPV did not answer for some certificate: what happened
// to that certificate (the opening error's cause).
std::string_view unansweredHint(const util::Error& e) {
  // An error without a cause counts as Fault::None and ends at kServiceDown. The outer fault
  // matters too: a NoAnswer cause under NoneAnswered gives kNoHandshake, but under
  // ServiceUnanswered gives kServiceDown, since there some certificate did get an answer.
  const util::Fault f = e.cause() != nullptr ? e.cause()->fault() : util::Fault::None;
  if (auto t = transportHint(f)) return *t;
  if (f == util::Fault::TokenHung) return kTokenHung;
  // No certificate got through the handshake at all: the token, not SPV.
  if (f == util::Fault::NoAnswer && e.fault() == util::Fault::NoneAnswered) return kNoHandshake;
  return kServiceDown;
}

// Pairs a fault with a text that depends on nothing else. Faults whose text also needs the cause
// or the kind of line are handled in code instead.
struct ByFault {
  util::Fault fault;
  std::string_view text;
};

// The hints of the errors that end a user action.
constexpr ByFault kByFault[] = {
    {util::Fault::PinRefusedLocked, kPinRefusedLocked},
    {util::Fault::PinRefusedFinalTry, kPinRefusedFinal},
    {util::Fault::PinRefusedLow, kPinRefusedLow},
    {util::Fault::PinRefused, kPinRefused},
    {util::Fault::PinLocked, kPinLockedNotTried},
    {util::Fault::PinFinalTry, kFinalTryNotTried},
    {util::Fault::NoToken, kNoTokenHint},
    {util::Fault::NoModule, kNoModuleHint},
    {util::Fault::NotEnrolled, kNotEnrolled},
    {util::Fault::TokenHung, kTokenHung},
};

// What a log made by withHints holds: the inner function, and the hints
// given since the pass began.
struct Hinted {
  // Held through a shared_ptr because copying a std::function copies its target: all copies of one
  // log then share one set, and the mutex, which cannot be copied, does not stand in the way.
  struct Given {
    std::mutex mu;
    std::set<std::string> hints;
  };
  LogFn inner;
  std::shared_ptr<Given> given;

  void operator()(std::string_view line) const { inner(line); }

  // Const, since target() on a const log gives a const pointer; the set can still change because
  // it lies behind the shared_ptr. The text from hintForLine is already marked.
  void hint(const util::Error& e, FailureLine where) const {
    auto h = hintForLine(e, where);
    if (!h) return;
    {
      std::lock_guard lock(given->mu);
      // Hints are compared by their whole text, so a Timeout after an Unreachable in the same pass
      // adds no second line. Inserting before logging lets just one of two racing threads write
      // the hint.
      if (!given->hints.insert(*h).second) return;
    }
    // Called after the lock is released, so a slow inner log does not hold up other threads, and
    // one that logs a failure itself does not deadlock.
    inner(*h);
  }
  void newPass() const {
    std::lock_guard lock(given->mu);
    given->hints.clear();
  }
};

}  // namespace

// Tries the table first, then the faults explained by their cause, then the connection faults.
// AnafNoRights and IngestKeyRefused give nothing here, as they only make sense beside a particular
// line.
std::optional<std::string> hintFor(const util::Error& e) {
  const util::Fault f = e.fault();
  for (const ByFault& k : kByFault) {
    if (f == k.fault) return hint(k.text);
  }
  if (f == util::Fault::ServiceUnanswered || f == util::Fault::NoneAnswered) {
    return hint(unansweredHint(e));
  }
  if (auto t = transportHint(f)) return hint(*t);
  return std::nullopt;
}

std::optional<std::string> hintForLine(const util::Error& e, FailureLine where) {
  const util::Fault f = e.fault();
  // Openings get the full choice. On the other lines PIN, module and enrolment faults give no
  // hint.
  if (where == FailureLine::Opening) return hintFor(e);
  // Tied to the CIF line because the text speaks of that CIF: the same fault on a message line
  // adds nothing.
  if (f == util::Fault::AnafNoRights && where == FailureLine::Cif) return hint(kNoRights);
  if (f == util::Fault::IngestKeyRefused && where == FailureLine::Ingest) return hint(kIngestKey);
  if (f == util::Fault::TokenHung) return hint(kTokenHung);
  if (auto t = transportHint(f)) return hint(*t);
  return std::nullopt;
}

LogFn withHints(LogFn inner) {
  // Each call starts its own memory, so two logs wrapped separately may both give the same hint.
  // An empty inner would throw std::bad_function_call at the first line.
  return Hinted{std::move(inner), std::make_shared<Hinted::Given>()};
}

void logFailure(const LogFn& log, std::string_view line, const util::Error& e,
                FailureLine where) {
  // The line goes first so that its hint follows it; lines from other threads may still come
  // between.
  log(line);
  // target gives null unless the log holds a Hinted directly. A log from withHints that is wrapped
  // again in a lambda loses its hints.
  if (const auto* h = log.target<Hinted>()) h->hint(e, where);
}

void newPassHints(const LogFn& log) {
  if (const auto* h = log.target<Hinted>()) h->newPass();
}

std::vector<std::string> pinWarnings(const std::vector<token::TokenInfo>& tokens) {
  std::vector<std::string> out;
  // One line per token, the gravest flag winning: with locked and countLow both set, only the lock
  // is told. toBeChanged is told only when no flag about tries is set.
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

// Lists the tokens on the caller's thread and drops any listing error.
std::optional<token::TokenInfo> TokenForRun(const config::Config& cfg) {
  if (cfg.PKCS11Module.empty()) return std::nullopt;
  auto listed = token::List(cfg.PKCS11Module);
  if (!listed) return std::nullopt;
  return TokenForRun(*listed, cfg.TokenLabel);
}

std::optional<token::TokenInfo> TokenForRun(const std::vector<token::TokenInfo>& listed,
                                            const std::string& tokenLabel) {
  if (listed.empty()) return std::nullopt;
  if (tokenLabel.empty()) return listed.front();
  // Labels must match exactly, and the first of several equal ones wins. A label that matches none
  // gives nothing rather than the first token, so the caller is not shown a token that was not
  // asked for.
  for (const token::TokenInfo& t : listed) {
    if (t.Label == tokenLabel) return t;
  }
  return std::nullopt;
}

}  // namespace kelvarin::agent
