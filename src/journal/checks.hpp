// The checks an accountant makes on every invoice: whether the supplier was
// inactive on the invoice's date (its VAT may not be deducted), whether it
// charged VAT without being a VAT payer, whether it was on VAT at payment
// (the VAT is deducted when paid), whether the invoice's own sums add up,
// and whether a received invoice's buyer is the user's firm at all.
//
// Each finding names its source and, for the register, when it was asked.
// Where the register's answer for that CIF and date is not known, the
// finding says so ("necunoscut") and never guesses either way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.hpp"
#include "invoice/document.hpp"
#include "registry/firm.hpp"

namespace kelvarin::journal {

enum class Check : std::uint8_t {
  SupplierInactive,     // inactive (or struck off) on the invoice's date
  SupplierNotVatPayer,  // not registered for VAT on that date, yet VAT charged
  VatOnPayment,         // "TVA la încasare" on that date
  Sums,                 // the invoice's sums do not add up
  BuyerNotFirm,         // a received invoice whose buyer is not the user's firm
};
inline constexpr Check kChecks[] = {Check::SupplierInactive, Check::SupplierNotVatPayer,
                                    Check::VatOnPayment, Check::Sums, Check::BuyerNotFirm};

enum class Verdict : std::uint8_t {
  Ok,       // checked: nothing to say
  Note,     // worth knowing, not wrong (VAT deducted on payment)
  Problem,  // what the accountant must act on
  Unknown,  // could not be checked: the source does not know
};

struct Finding {
  Check check;
  Verdict verdict;
  std::string text;    // one Romanian sentence
  std::string source;  // "Registrul ANAF, verificat la 18.12.2026 14:03", "Factura"...
};

// What the checks read of one invoice.
struct Facts {
  bool received = true;   // the user's firm is the buyer (else the supplier)
  std::string firmCif;    // the user's firm: the message's CIF
  std::string issueDate;  // YYYY-MM-DD
  std::string sellerCif;  // tax ids as written
  std::string buyerCif;
  std::string vatTotal;  // the VAT total in the document's currency, as written
  std::string currency;
  std::vector<std::string> vatTaxes;  // every VAT breakdown row's amount, as written
  std::vector<std::string> sumsOff;   // rules of the sums that do not add up
};

// From the archive's index, or from a document the window has read (the
// sums checked here).
Facts FactsOf(const archive::InvoiceEntry& e);
Facts FactsOf(const invoice::Document& d, std::string_view firmCif, bool received);

// The register's answer for a CIF (digits, without "RO") on a date, when
// this machine has it (registry::LocalRegister::State, agent::Firms::State);
// nothing when it does not.
using Register =
    std::function<std::optional<registry::Firm>(std::string_view cif, std::string_view date)>;

// The source of a register's check whose answer this machine does not keep
// for that CIF and date (a question worth asking the register).
inline constexpr std::string_view kRegisterSilent =
    "Registrul ANAF, niciun răspuns păstrat pentru data facturii";

// Every check on the invoice, in the order of kChecks. A register that is
// empty (no function) answers nothing: its checks are Unknown.
std::vector<Finding> CheckInvoice(const Facts& facts, const Register& reg);

// One cell's text for a journal's column: the problems and notes, "; "
// between them, and once "Registrul ANAF: necunoscut" when the register did
// not know; empty when all is well.
std::string Summary(const std::vector<Finding>& findings);

// The register's source line: "Registrul ANAF, verificat la DD.MM.YYYY HH:MM"
// (local time of fetchedAt).
std::string RegisterSource(std::int64_t fetchedAt);

}  // namespace kelvarin::journal
