// A table written as an XLSX workbook that a spreadsheet reads as numbers
// and dates, not as text: for the journals and the inbox's rows.
//
// Cells are given as texts, as the program keeps them: amounts as the exact
// decimal texts the invoice writes ("207042.35", "-19.5"), dates as
// "YYYY-MM-DD". An amount becomes a number cell shown with two decimals
// ("#,##0.00"), the number being the one nearest to the decimal text (so
// the spreadsheet shows exactly the text's digits; a text too precise for
// a spreadsheet's number stays text rather than lose a digit). A date
// becomes a date cell shown as "dd.mm.yyyy". The header row is bold and
// frozen, with a filter; columns are as wide as their content (or as
// given).
//
// The file appears whole or not at all: it is written beside the target
// under a temporary name, flushed, and renamed over it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace kelvarin::report {

enum class ColumnType {
  Text,
  Amount,  // an exact decimal text: a number with two decimals (more when it has them)
  Number,  // an exact decimal text: a number as written (a rate, a quantity)
  Date,    // "YYYY-MM-DD": a date
};

struct Column {
  std::string title;
  ColumnType type = ColumnType::Text;
  // In characters; 0: fitted to the header and the cells (between 6 and 60).
  double width = 0;
};

struct Sheet {
  std::string name;  // up to 31 characters; characters a sheet's name may not hold become "_"
  std::vector<Column> columns;
  // The cells, row by row, as texts; an empty text is a blank cell. A row
  // shorter than the columns leaves the rest blank; a longer one is an error.
  std::vector<std::vector<std::string>> rows;
  // A last row in bold (the totals), same cells as the rows; none when empty.
  std::vector<std::string> totals;
};

// What was written, and the cells that could not be what their column
// says (kept as text, so that nothing is lost).
struct XlsxReport {
  std::size_t cells = 0;
  std::size_t keptAsText = 0;  // amounts, numbers or dates that did not read as such
};

// Writes the sheets to file. Errors: a row with more cells than columns
// ("sheet <name>, row <n>: ..."), the workbook or the file not written (the
// folder missing or read-only, a full disk): the target is then untouched
// and no temporary file remains.
util::Result<XlsxReport> WriteXlsx(const std::filesystem::path& file,
                                   const std::vector<Sheet>& sheets);

// The number nearest to an exact decimal text, when a spreadsheet's number
// (a double) shows its digits exactly (at most 15 significant digits);
// nothing otherwise or for a text that is not a decimal. Reads "." as the
// point whatever the process's locale.
std::optional<double> SpreadsheetNumber(std::string_view decimal);

}  // namespace kelvarin::report
