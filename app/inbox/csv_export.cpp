/*
 * Builds the whole table as CSV text in memory, then hands it to an atomic file write with access
 * for the owner only. Cells are separated by semicolons and always quoted.
 */
#include "app/inbox/csv_export.hpp"

#include <string_view>

#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace kelvarin::app {

namespace {

// Loose on purpose of telling "-12,50" from "-A1": separators may stand anywhere, but a lone "-"
// is no number.
bool isNumber(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if ((c < '0' || c > '9') && c != ',' && c != '.') return false;
  }
  return true;
}

bool looksLikeFormula(std::string_view s) {
  if (s.empty()) return false;
  switch (s[0]) {
    case '=':
    case '+':
    case '@':
    case '\t':
    case '\r':
      return true;
    case '-':
      return !isNumber(s);
    default:
      return false;
  }
}

}  // namespace

std::string csvText(const std::vector<std::vector<std::string>>& rows) {
  std::string out = "\xEF\xBB\xBF";
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ';';
      const std::string cell = util::toValidUtf8(row[i]);
      out += '"';
      // The apostrophe makes a spreadsheet take the cell as text: =1+1 is written as "'=1+1",
      // while -12,50 stays as it is.
      if (looksLikeFormula(cell)) out += '\'';
      for (char c : cell) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    out += "\r\n";
  }
  return out;
}

util::Result<void> writeCsv(const std::filesystem::path& path,
                            const std::vector<std::vector<std::string>>& rows) {
  return util::writeFileAtomic(path, csvText(rows), std::filesystem::perms(0600));
}

}  // namespace kelvarin::app
