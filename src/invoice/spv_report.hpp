// SPV's own documents in an e-Factura message's ZIP, where an invoice
// would be: the validation report of a rejected upload (an "ERORI
// FACTURA" message: its upload id, the seller's CIF and one line per
// error) and a buyer's message about an invoice (its text and the upload
// id of the invoice it is about). Read as boundedly as an invoice
// (document.hpp); anything of another shape is an error the caller shows
// in place of the report.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kelvarin::invoice {

// The namespaces ANAF writes the two documents in.
inline constexpr std::string_view kErrorReportNs = "mfp:anaf:dgti:efactura:mesajEroriFactuta:v1";
inline constexpr std::string_view kBuyerMessageNs = "mfp:anaf:dgti:spv:reqMesaj:v1";

// Errors kept from one report; the others are only counted.
inline constexpr std::size_t kMaxReportErrors = 1000;

struct SpvReport {
  enum class Kind { Errors, BuyerMessage };
  Kind kind = Kind::Errors;
  std::string uploadId;   // the upload (index_incarcare) the report is about
  std::string sellerCif;  // the error report's Cif_emitent
  // Each error's errorMessage, in the report's order, the first
  // kMaxReportErrors of them; errorCount is how many it has.
  std::vector<std::string> errors;
  std::size_t errorCount = 0;
  std::string message;  // the buyer's text, its line breaks kept
};

// The error kind of a file that holds neither; the text is one Romanian
// line beginning with "Raportul SPV nu poate fi afișat: ".
inline constexpr std::string_view kErrNotReport = "spv-report-unknown";

// The report in an XML text.
util::Result<SpvReport> ParseSpvReport(std::string_view xml);

// The report in a stored message's file: its ZIP (the signature skipped)
// or the XML itself.
util::Result<SpvReport> ReadSpvReport(const std::filesystem::path& file);

}  // namespace kelvarin::invoice
