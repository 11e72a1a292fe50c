// The summary of an e-Factura message for the inbox's table: the other
// party, the number, the date and the payable amount of the UBL 2.1 Invoice
// or CreditNote in the ZIP that SPV hands out. It is made from the same
// reading as the invoice view (document.hpp), so the two never disagree,
// and is as bounded: a damaged or hostile archive only ever gives "no
// summary".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "invoice/document.hpp"

namespace kelvarin::invoice {

// Which party is the user's own firm, from the message's type: a received
// invoice was sent by the other party, a sent one goes to it. Any other
// type does not say.
enum class Direction { Received, Sent, Unknown };
Direction DirectionOf(std::string_view messageType);

struct Summary {
  std::string type;        // "CreditNote" for a credit note (Document::creditNote), else "Invoice"
  std::string number;      // cbc:ID
  std::string issueDate;   // cbc:IssueDate, as written (YYYY-MM-DD)
  std::string partyName;   // the other party: the supplier of a received
  std::string partyTaxId;  //   invoice, the customer of a sent one
  std::string amount;      // LegalMonetaryTotal/PayableAmount, as written
  std::string currency;    // its currencyID, else DocumentCurrencyCode
  std::string dueDate = {};  // Document::dueDate, as written (YYYY-MM-DD)
  // The user's side of it: from the message's type where it says, else
  // from the parties (the inbox's CIF as the supplier: sent; as the
  // customer: received); Unknown when the CIF is neither.
  Direction direction = Direction::Unknown;

  bool operator==(const Summary&) const = default;
};

// The version of the rules that make a summary out of a document. A summary
// kept under another version (by the inbox's cache) is made again once.
// 2: the direction from the message's type first, a party known by all its
// identifiers, the VAT id before other tax numbers, whole texts.
// 3: a credit note known by its type code too (381 in an Invoice); invisible
// format characters out of numbers, identifiers and amounts, shown in names.
// 4: the due date, and the user's side of the invoice where the type does
// not say it ("FACTURA").
inline constexpr std::uint32_t kSummaryVersion = 4;

// The SPV message a document came in: the CIF whose inbox holds it (its
// "cif" field) and its type ("FACTURA PRIMITA", "FACTURA TRIMISA"...).
struct Envelope {
  std::string_view cif;
  std::string_view type;
};


// The summary of a document. The other party is the supplier of a received
// invoice and the customer of a sent one; where the message's type does
// not say, the inbox's CIF is looked for among all the identifiers of each
// party: the customer when the CIF is the supplier's alone, else the
// supplier.
Summary Summarize(const Document& d, const Envelope& envelope);

// The summary of a UBL Invoice or CreditNote text; nothing when the text is
// not one (or not well-formed, or past the limits of document.hpp).
std::optional<Summary> SummarizeXml(std::string_view xml, const Envelope& envelope);

// The summary of the invoice inside a ZIP file; nothing when the file is not
// a readable ZIP, holds no invoice, or goes past the limits of document.hpp.
// A link in place of the file is not followed.
std::optional<Summary> SummarizeZip(const std::filesystem::path& zip, const Envelope& envelope);

// A tax identifier reduced for comparison: upper case, no blanks, no "RO".
std::string normalTaxId(std::string_view id);

}  // namespace kelvarin::invoice
