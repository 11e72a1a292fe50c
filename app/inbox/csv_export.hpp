// The inbox's table as a CSV file: the engine's CSV (report/csv.hpp), which
// the journals write too, under the names the window calls it by.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "report/csv.hpp"

namespace kelvarin::app {

inline std::string csvText(const std::vector<std::vector<std::string>>& rows) {
  return report::CsvText(rows);
}

inline util::Result<void> writeCsv(const std::filesystem::path& path,
                                   const std::vector<std::vector<std::string>>& rows) {
  return report::WriteCsv(path, rows);
}

}  // namespace kelvarin::app
