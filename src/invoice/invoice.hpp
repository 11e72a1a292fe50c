// The summary of an e-Factura message: the ZIP that SPV hands out holds the
// UBL 2.1 Invoice or CreditNote XML and its signature. Reading is bounded
// (file size, entry count, bytes inflated), so a damaged or hostile archive
// costs little and only ever gives "no summary".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::invoice {

struct Summary {
  std::string type;        // "Invoice" or "CreditNote"
  std::string number;      // cbc:ID
  std::string issueDate;   // cbc:IssueDate, as written (YYYY-MM-DD)
  std::string partyName;   // the other party: the supplier, or the customer
  std::string partyTaxId;  //   when the message's own CIF is the supplier's
  std::string amount;      // LegalMonetaryTotal/PayableAmount, as written
  std::string currency;    // its currencyID, else DocumentCurrencyCode

  bool operator==(const Summary&) const = default;
};

// The version of the rules that make a summary out of a document. A summary
// kept under another version (by the inbox's cache) is made again once.
inline constexpr std::uint32_t kSummaryVersion = 1;

// What is read at most from one archive.
inline constexpr std::uint64_t kMaxZipBytes = 64ull << 20;  // the ZIP file itself
inline constexpr std::uint64_t kMaxXmlBytes = 16ull << 20;  // one inflated XML entry
inline constexpr std::uint64_t kMaxZipEntries = 64;
inline constexpr int kMaxXmlCandidates = 4;

// The summary of a UBL Invoice or CreditNote document; nothing when the text
// is not one (or not well-formed). ownCif is the CIF whose inbox the message
// is in, so the other party can be told apart.
std::optional<Summary> SummarizeXml(std::string_view xml, std::string_view ownCif);

// The summary of the invoice inside a ZIP file; nothing when the file is not
// a readable ZIP, holds no invoice, or goes past the limits above. A link in
// place of the file is not followed.
std::optional<Summary> SummarizeZip(const std::filesystem::path& zip, std::string_view ownCif);

// A tax identifier reduced for comparison: upper case, no blanks, no "RO".
std::string normalTaxId(std::string_view id);

}  // namespace kelvarin::invoice
