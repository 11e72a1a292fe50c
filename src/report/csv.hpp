// A table as a CSV file that a spreadsheet with Romanian settings opens as
// it should: UTF-8 with a byte-order mark (so the diacritics are read as
// such), ";" between fields (the list separator where the decimal mark is a
// comma), every field quoted, CRLF line ends. The inbox's rows and the
// journals are written so.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace kelvarin::report {

// A cell that a spreadsheet would take for a formula (it begins with "=",
// "+", "@", a tab, a carriage return, or "-" without being a number) gets a
// leading apostrophe, and so does every line of a cell after a line break,
// so that an opened export never runs anything, whatever separator the
// spreadsheet reads it with.
std::string CsvText(const std::vector<std::vector<std::string>>& rows);

// Writes CsvText(rows) to path atomically (mode 0600 for a new file).
util::Result<void> WriteCsv(const std::filesystem::path& path,
                            const std::vector<std::vector<std::string>>& rows);

}  // namespace kelvarin::report
