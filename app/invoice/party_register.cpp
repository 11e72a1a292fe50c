/*
 * Turns an invoice's two parties into short HTML paragraphs saying what the firm register holds
 * about each on the issue date. CheckParties runs the same check for seller and buyer and puts the
 * outcome in a PartyCheck; PartyRegisterHtml later reads only that struct, so rendering needs no
 * register. Text is kept plain until the small line helpers escape it, and values from the
 * register are first made fit for one line. SameFirmName compares folded names and decides whether
 * the paragraph warns of a different name.
 */
#include "app/invoice/party_register.hpp"

#include <fmt/format.h>

#include <ctime>

#include "agent/firms.hpp"
#include "app/invoice/invoice_html.hpp"
#include "app/texts.hpp"
#include "invoice/format.hpp"
#include "util/outside_text.hpp"
#include "util/text.hpp"

namespace kelvarin::app {

namespace t = texts::registry;

namespace {

// Tests the shape alone: ten characters, dashes at positions 4 and 7, digits elsewhere. Month and
// day ranges are not looked at, so "2024-13-45" passes.
bool isIsoDate(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i != 4 && i != 7 && (d[i] < '0' || d[i] > '9')) return false;
  }
  return true;
}

PartyCheck check(const invoice::Party& p, const std::string& date, const agent::Firms* firms,
                 bool failed, bool seller) {
  PartyCheck c;
  c.seller = seller;
  c.invoiceName = p.name;
  // Leaves the state at None, with the name and side already filled in. The null test also guards
  // the calls through firms further down.
  if (p.taxId.empty() || !isIsoDate(date) || firms == nullptr) return c;
  switch (agent::KindOfTaxId(p.taxId)) {
    case agent::TaxId::Foreign:
      return c;
    case agent::TaxId::Invalid:
      c.state = PartyCheck::State::Invalid;
      return c;
    case agent::TaxId::Cif:
      break;
  }
  // An answer already held wins over everything below it, so it is shown even when the register is
  // turned off or the last request failed.
  if (auto known = firms->stateOn(p.taxId, date)) {
    c.state = PartyCheck::State::Known;
    c.firm = std::move(*known);
  } else if (!firms->enabled()) {
    c.state = PartyCheck::State::Off;
  } else {
    // The failed flag is one for the whole invoice: it turns each party still without an answer
    // from Checking into Failed.
    c.state = failed ? PartyCheck::State::Failed : PartyCheck::State::Checking;
  }
  return c;
}

// "dd.MM.yyyy HH:mm" in the machine's local time.
std::string localTime(std::int64_t at) {
  const std::time_t tt = static_cast<std::time_t>(at);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // tm_mon counts from 0 and tm_year from 1900, so March 2024 arrives as 2 and 124 and prints as
  // 03 and 2024.
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min);
}

// The break comes before the text because each such line follows an earlier one in the same
// paragraph. Callers pass plain text; escaping it beforehand would show the entities.
std::string line(std::string_view text, bool alert = false) {
  if (alert)
    return fmt::format("<br><span style=\"color:#c00000\"><b>{}</b></span>", htmlEscape(text));
  return "<br>" + htmlEscape(text);
}

std::string mutedSpan(std::string_view text) {
  return fmt::format("<span class=\"muted\">{}</span>", htmlEscape(text));
}

std::string muted(std::string_view text) { return "<br>" + mutedSpan(text); }

namespace outside = util::outside;

// The register's values in the program's sentences: a name on one line,
// capped, isolated; a date isolated as a code. The sentence is escaped whole
// after.
std::string name(std::string_view s) { return outside::Plain(s, outside::Kind::Free).text; }
std::string date(std::string_view s) {
  return outside::Plain(invoice::FormatDate(s), outside::Kind::Code).text;
}

// The name for comparing: ASCII letters and digits, upper case, the
// Romanian letters as their base letter.
std::string foldName(std::string_view s) {
  // "Ștefan & Fii S.R.L." becomes "STEFANFIISRL". Letters outside ASCII that the switch does not
  // list are dropped, not mapped to a base letter.
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const util::Rune r = util::decodeRune(s, i);
    i += r.width;
    // An undecodable sequence becomes 0, which matches no range below and so adds nothing.
    char32_t c = r.valid ? r.value : 0;
    switch (c) {
      case U'ă':
      case U'Ă':
      case U'â':
      case U'Â':
        c = 'A';
        break;
      case U'î':
      case U'Î':
        c = 'I';
        break;
      case U'ș':
      case U'Ș':
      case U'ş':
      case U'Ş':
        c = 'S';
        break;
      case U'ț':
      case U'Ț':
      case U'ţ':
      case U'Ţ':
        c = 'T';
        break;
      default:
        break;
    }
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

// Equality is exact after folding: "SC Alfa SRL" and "Alfa SRL" still differ. Two names that fold
// to nothing count as the same.
bool SameFirmName(std::string_view a, std::string_view b) { return foldName(a) == foldName(b); }

PartyChecks CheckParties(const invoice::Document& d, const agent::Firms* firms, bool failed) {
  return PartyChecks{check(d.seller, d.issueDate, firms, failed, true),
                     check(d.buyer, d.issueDate, firms, failed, false)};
}

std::string PartyRegisterHtml(const PartyCheck& c) {
  using S = PartyCheck::State;
  switch (c.state) {
    case S::None:
    case S::Off:
      return {};
    case S::Invalid:
      return "<p class=\"n\">" + mutedSpan(t::kInvalid) + "</p>";
    case S::Checking:
      return "<p class=\"n\">" + mutedSpan(t::kChecking) + "</p>";
    case S::Failed:
      return "<p class=\"n\">" + mutedSpan(t::kFailed) + "</p>";
    case S::Known:
      break;
  }
  const registry::Firm& f = c.firm;
  std::string out = "<p class=\"n\">";
  // The opening line has no break before it. The text constants are formatted through
  // fmt::runtime, so a placeholder that does not fit its arguments shows up only at run time, as
  // an exception.
  out += htmlEscape(
      fmt::format(fmt::runtime(t::kFetched), invoice::FormatDate(f.date), localTime(f.fetchedAt)));
  // For a firm the register does not list, the paragraph ends here and none of the fields below
  // are read.
  if (!f.found) return out + line(t::kNotFound, true) + "</p>";
  // A missing register name raises no warning, but a missing invoice name does as soon as the
  // register gives one with letters or digits.
  if (!f.name.empty() && !SameFirmName(f.name, c.invoiceName)) {
    out += line(fmt::format(fmt::runtime(t::kOtherName), name(f.name)), true);
  }
  out += line(f.vatPayer ? t::kVatPayer : t::kNotVatPayer);
  if (f.vatOnPayment) {
    // An empty end date means the scheme is still open, so the sentence names the start alone.
    out += line(f.vatOnPaymentTo.empty() ? fmt::format(fmt::runtime(t::kVatOnPayment),
                                                       date(f.vatOnPaymentFrom))
                                         : fmt::format(fmt::runtime(t::kVatOnPaymentUntil),
                                                       date(f.vatOnPaymentFrom),
                                                       date(f.vatOnPaymentTo)));
  }
  if (f.inactive) {
    out += line(c.seller ? t::kSellerInactive : t::kBuyerInactive, true);
    if (!f.inactiveSince.empty()) {
      out +=
          muted(fmt::format(fmt::runtime(t::kInactiveSince), date(f.inactiveSince)));
    }
  }
  if (f.deregistered()) {
    out += line(f.deregisteredOn.empty() ? std::string(t::kDeregisteredNoDate)
                                         : fmt::format(fmt::runtime(t::kDeregistered),
                                                       date(f.deregisteredOn)),
                true);
  }
  if (f.splitVat) out += line(t::kSplitVat);
  // Like the VAT payer line, this is stated either way, while split VAT above appears only when it
  // applies.
  out += line(f.eFactura ? t::kEFactura : t::kNoEFactura);
  return out + "</p>";
}

}  // namespace kelvarin::app
