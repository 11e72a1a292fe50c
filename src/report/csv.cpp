#include "report/csv.hpp"

#include <string_view>

#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace kelvarin::report {

namespace {

bool isNumber(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if ((c < '0' || c > '9') && c != ',' && c != '.') return false;
  }
  return true;
}

// Whether a line of a cell, as a spreadsheet meets it at the start of a
// cell, would be taken for a formula. `line` runs to the cell's end; only
// its first line is judged.
bool looksLikeFormula(std::string_view line) {
  if (line.empty()) return false;
  switch (line[0]) {
    case '=':
    case '+':
    case '@':
    case '\t':
    case '\r':
      return true;
    case '-':
      return !isNumber(line.substr(0, line.find_first_of("\r\n")));
    default:
      return false;
  }
}

// The cell's text with an apostrophe before each line that would be taken
// for a formula: the first, and every line after a line break, because a
// spreadsheet that reads the file with another separator than ";" does not
// see the quotes as the cell's own and starts a new row at the break.
std::string defused(std::string_view cell) {
  std::string out;
  out.reserve(cell.size() + 1);
  if (looksLikeFormula(cell)) out += '\'';
  for (std::size_t i = 0; i < cell.size(); ++i) {
    const char c = cell[i];
    out += c;
    const bool lineBreak = c == '\n' || (c == '\r' && (i + 1 == cell.size() || cell[i + 1] != '\n'));
    if (lineBreak && looksLikeFormula(cell.substr(i + 1))) out += '\'';
  }
  return out;
}

}  // namespace

std::string CsvText(const std::vector<std::vector<std::string>>& rows) {
  std::string out = "\xEF\xBB\xBF";
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ';';
      const std::string cell = defused(util::toValidUtf8(row[i]));
      out += '"';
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

util::Result<void> WriteCsv(const std::filesystem::path& path,
                            const std::vector<std::vector<std::string>>& rows) {
  return util::writeFileAtomic(path, CsvText(rows), std::filesystem::perms(0600));
}

}  // namespace kelvarin::report
