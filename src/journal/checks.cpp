/*
 * Judges one invoice against the tax register's answer about its supplier and against its own
 * figures. Both forms of FactsOf reduce an invoice to the same Facts, so CheckInvoice works alike
 * on an indexed entry and on a parsed document. CheckInvoice puts at most one question to the
 * caller's register function and turns the answer, or the lack of one, into three findings, then
 * adds one on the sums and one on the buyer. Summary condenses that list into a single cell.
 * Nothing is kept between calls.
 */
#include "journal/checks.hpp"

#include <fmt/format.h>

#include <ctime>

#include "archive/text.hpp"
#include "invoice/decimal.hpp"
#include "invoice/format.hpp"
#include "invoice/totals_check.hpp"

namespace kelvarin::journal {

namespace {

constexpr std::string_view kInvoiceSource = "Factura";
constexpr std::string_view kSumsSource = "Factura, după regulile EN 16931";
constexpr std::string_view kBuyerSource = "Factura și mesajul SPV";

// The empty text is refused first, since the loop alone would let it pass. CheckInvoice uses this
// to tell a Romanian CIF from a foreign one: a text such as "DE123" fails at its first letter.
bool digitsOnly(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "15.12.2026" of "2026-12-15"; the text as it is when it is not such a date.
std::string romanianDay(std::string_view iso) {
  if (!archive::text::IsIsoDay(iso)) return std::string(iso);
  return fmt::format("{}.{}.{}", iso.substr(8, 2), iso.substr(5, 2), iso.substr(0, 4));
}

// Whether the invoice charges any VAT: its total or a row of its breakdown
// is a decimal other than zero.
bool chargesVat(const Facts& f) {
  if (auto v = invoice::Decimal::Parse(f.vatTotal); v && !v->isZero()) return true;
  // The rows are read too because the total may be missing, unreadable or zero: with an empty
  // total and rows "0.00" and "19.00", the second row settles it. Text that does not parse counts
  // as no VAT; a negative amount counts as VAT.
  for (const std::string& t : f.vatTaxes) {
    if (auto v = invoice::Decimal::Parse(t); v && !v->isZero()) return true;
  }
  return false;
}

// The result starts with a space so that it can follow the word "TVA" directly in the finding's
// sentence. When the total does not parse it is empty, and the sentence still reads whole.
std::string amountText(const Facts& f) {
  auto v = invoice::Decimal::Parse(f.vatTotal);
  if (!v) return {};
  return fmt::format(" ({} {})", v->romanian(2), f.currency);
}

}  // namespace

Facts FactsOf(const archive::InvoiceEntry& e) {
  Facts f;
  // Any direction other than Sent is taken as received, so such an invoice has its buyer compared
  // with the firm.
  f.received = e.row.direction != archive::Direction::Sent;
  f.firmCif = e.row.cif;
  f.issueDate = e.row.issueDate;
  f.sellerCif = e.sellerCif;
  f.buyerCif = e.buyerCif;
  f.vatTotal = e.row.vatTotal;
  f.currency = e.row.currency;
  for (const archive::VatRow& v : e.vat) f.vatTaxes.push_back(v.tax);
  // The index already holds the failed rules, so the sums are not worked out again here.
  f.sumsOff = e.sumsOff;
  return f;
}

Facts FactsOf(const invoice::Document& d, std::string_view firmCif, bool received) {
  Facts f;
  f.received = received;
  f.firmCif = firmCif;
  f.issueDate = d.issueDate;
  f.sellerCif = d.seller.taxId;
  f.buyerCif = d.buyer.taxId;
  f.vatTotal = d.vatTotal.value;
  f.currency = d.currency;
  for (const invoice::VatSubtotal& v : d.vat) f.vatTaxes.push_back(v.tax.value);
  // One rule can fail in several places of a document. Each is kept once, in the order first met:
  // failures of rules A, B, A give A, B.
  for (const invoice::Mismatch& m : invoice::CheckTotals(d)) {
    const std::string rule(m.rule);
    bool seen = false;
    for (const std::string& r : f.sumsOff) seen = seen || r == rule;
    if (!seen) f.sumsOff.push_back(rule);
  }
  return f;
}

std::string RegisterSource(std::int64_t fetchedAt) {
  const std::time_t t = static_cast<std::time_t>(fetchedAt);
  std::tm tm{};
  // A time that is zero, negative or not convertible leaves only the register's name, so the
  // source never shows a made-up moment. localtime_r fills the local tm, so calls on several
  // threads share no buffer.
  if (fetchedAt <= 0 || ::localtime_r(&t, &tm) == nullptr) return "Registrul ANAF";
  // tm counts months from 0 and years from 1900: tm_mon 11 and tm_year 126 print as 12.2026.
  return fmt::format("Registrul ANAF, verificat la {:02}.{:02}.{:04} {:02}:{:02}", tm.tm_mday,
                     tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
}

// Every path adds exactly one finding per check, so the result has five entries in the order of
// kChecks. A new branch must keep this: the three register findings come first, whatever the
// register says.
std::vector<Finding> CheckInvoice(const Facts& f, const Register& reg) {
  std::vector<Finding> out;
  out.reserve(5);

  // The register's three checks, on the supplier at the invoice's date.
  const std::string cif = archive::text::NormalCif(f.sellerCif);
  const std::string day = romanianDay(f.issueDate);
  std::optional<registry::Firm> firm;
  std::string whyUnknown;
  bool registerSilent = false;  // asked, and the register's copy had no answer
  // The register is asked only with a CIF of digits and a valid ISO day. The earlier branches keep
  // the reason and leave registerSilent false, because asking again could not help an invoice that
  // lacks these.
  if (cif.empty()) {
    whyUnknown = "factura nu dă CIF-ul furnizorului";
  } else if (!digitsOnly(cif)) {
    whyUnknown = fmt::format("CIF-ul furnizorului ({}) nu este unul românesc", f.sellerCif);
  } else if (!archive::text::IsIsoDay(f.issueDate)) {
    whyUnknown = "factura nu are o dată a emiterii";
  } else {
    // Calling an empty std::function would throw, so it is tested first. Having no function then
    // ends the same way as a function with no answer.
    if (reg) firm = reg(cif, f.issueDate);
    if (!firm) {
      registerSilent = true;
      whyUnknown = fmt::format("Registrul ANAF nu are răspunsul pentru {} la {}", cif, day);
    }
  }
  if (!firm) {
    // The source separates the two kinds of ignorance. Unanswered in the journal compares it with
    // kRegisterSilent to decide what to ask the register, so this exact text is part of the
    // contract between them.
    const std::string source =
        registerSilent ? std::string(kRegisterSilent) : std::string(kInvoiceSource);
    out.push_back(
        {Check::SupplierInactive, Verdict::Unknown,
         fmt::format("Starea furnizorului la data facturii: necunoscută ({})", whyUnknown),
         source});
    out.push_back({Check::SupplierNotVatPayer, Verdict::Unknown,
                   "Înregistrarea furnizorului în scopuri de TVA la data facturii: necunoscută",
                   source});
    out.push_back({Check::VatOnPayment, Verdict::Unknown,
                   "TVA la încasare al furnizorului la data facturii: necunoscut", source});
  } else {
    const std::string source = RegisterSource(firm->fetchedAt);
    // The order of the tests decides which problem is named: a firm missing from the register,
    // then one struck off, then one inactive. A firm both struck off and inactive is reported as
    // struck off. The date is added only when the register gives one.
    if (!firm->found) {
      out.push_back(
          {Check::SupplierInactive, Verdict::Problem,
           fmt::format("CIF-ul furnizorului ({}) nu este în Registrul ANAF la {}", cif, day),
           source});
    } else if (firm->deregistered()) {
      out.push_back(
          {Check::SupplierInactive, Verdict::Problem,
           firm->deregisteredOn.empty()
               ? std::string("Furnizor radiat la data facturii: TVA nu se poate deduce")
               : fmt::format("Furnizor radiat la data facturii (radiat la {}): TVA nu se poate "
                             "deduce",
                             romanianDay(firm->deregisteredOn)),
           source});
    } else if (firm->inactive) {
      out.push_back({Check::SupplierInactive, Verdict::Problem,
                     firm->inactiveSince.empty()
                         ? std::string("Furnizor inactiv la data facturii: TVA nu se poate deduce")
                         : fmt::format("Furnizor inactiv la data facturii (inactiv din {}): TVA "
                                       "nu se poate deduce",
                                       romanianDay(firm->inactiveSince)),
                     source});
    } else {
      out.push_back(
          {Check::SupplierInactive, Verdict::Ok, "Furnizor activ la data facturii", source});
    }
    // A CIF the register does not hold has no VAT status to report, so both remaining checks are
    // Unknown. Their source is still the register's dated line, since it did answer, and the
    // question does not count as open.
    if (!firm->found) {
      out.push_back({Check::SupplierNotVatPayer, Verdict::Unknown,
                     "Înregistrarea furnizorului în scopuri de TVA la data facturii: necunoscută "
                     "(CIF negăsit)",
                     source});
      out.push_back({Check::VatOnPayment, Verdict::Unknown,
                     "TVA la încasare al furnizorului la data facturii: necunoscut (CIF negăsit)",
                     source});
    } else {
      // Not being registered is a problem only together with charged VAT. A small supplier that
      // invoices without VAT gets Ok.
      if (firm->vatPayer) {
        out.push_back({Check::SupplierNotVatPayer, Verdict::Ok,
                       "Furnizor înregistrat în scopuri de TVA la data facturii", source});
      } else if (chargesVat(f)) {
        out.push_back({Check::SupplierNotVatPayer, Verdict::Problem,
                       fmt::format("Furnizorul nu era înregistrat în scopuri de TVA la data "
                                   "facturii, dar factura are TVA{}",
                                   amountText(f)),
                       source});
      } else {
        out.push_back({Check::SupplierNotVatPayer, Verdict::Ok,
                       "Furnizor neînregistrat în scopuri de TVA, fără TVA pe factură", source});
      }
      // VAT on payment changes when the VAT is deducted, not whether the invoice is right, hence
      // Note. Summary still shows it.
      if (firm->vatOnPayment) {
        out.push_back({Check::VatOnPayment, Verdict::Note,
                       "Furnizor cu TVA la încasare la data facturii: TVA se deduce la plată",
                       source});
      } else {
        out.push_back({Check::VatOnPayment, Verdict::Ok,
                       "Furnizorul nu aplica TVA la încasare la data facturii", source});
      }
    }
  }

  // The invoice's own sums.
  if (f.sumsOff.empty()) {
    out.push_back({Check::Sums, Verdict::Ok, "Sumele facturii se adună", std::string(kSumsSource)});
  } else {
    std::string rules;
    for (const std::string& r : f.sumsOff) {
      if (!rules.empty()) rules += ", ";
      rules += r;
    }
    out.push_back({Check::Sums, Verdict::Problem,
                   fmt::format("Sumele facturii nu se adună ({})", rules),
                   std::string(kSumsSource)});
  }

  // The buyer of a received invoice.
  if (!f.received) {
    // A sent invoice has the firm as its supplier, so its buyer is not compared; the Ok entry
    // keeps the list complete.
    out.push_back(
        {Check::BuyerNotFirm, Verdict::Ok, "Factură emisă de firmă", std::string(kBuyerSource)});
  } else if (archive::text::NormalCif(f.buyerCif).empty()) {
    out.push_back({Check::BuyerNotFirm, Verdict::Unknown,
                   "Cumpărătorul: necunoscut (factura nu dă CIF-ul cumpărătorului)",
                   std::string(kBuyerSource)});
  } else if (archive::text::NormalCif(f.buyerCif) != archive::text::NormalCif(f.firmCif)) {
    // The comparison uses the normal form of both CIFs, while the sentence quotes them as written,
    // so the user can find them on the invoice.
    out.push_back(
        {Check::BuyerNotFirm, Verdict::Problem,
         fmt::format("CIF-ul cumpărătorului ({}) nu este al firmei ({})", f.buyerCif, f.firmCif),
         std::string(kBuyerSource)});
  } else {
    out.push_back(
        {Check::BuyerNotFirm, Verdict::Ok, "Cumpărătorul este firma", std::string(kBuyerSource)});
  }
  return out;
}

// The register's unknowns are gathered under one closing phrase, so three Unknown findings plus a
// failed sum give the sum's text, "; " and "Registrul ANAF: necunoscut". An unknown buyer is not
// of the register and appears with its own sentence.
std::string Summary(const std::vector<Finding>& findings) {
  std::string out;
  bool registerUnknown = false;
  for (const Finding& f : findings) {
    if (f.verdict == Verdict::Unknown) {
      const bool ofRegister = f.check == Check::SupplierInactive ||
                              f.check == Check::SupplierNotVatPayer ||
                              f.check == Check::VatOnPayment;
      if (ofRegister) {
        registerUnknown = true;
        continue;
      }
    }
    if (f.verdict == Verdict::Ok) continue;
    if (!out.empty()) out += "; ";
    out += f.text;
  }
  if (registerUnknown) {
    if (!out.empty()) out += "; ";
    out += "Registrul ANAF: necunoscut";
  }
  return out;
}

}  // namespace kelvarin::journal
