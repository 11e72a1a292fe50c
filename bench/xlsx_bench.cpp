// The spreadsheet writer at a journal's size: a year of every firm's
// invoices (40,000 rows by default, KELVARIN_BENCH_XLSX_ROWS) with a date,
// texts, and for each of three VAT rates the taxable base and the VAT, as a
// journal has them. The goal for a year's journal is ≤ 3 s.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "report/xlsx.hpp"

namespace fs = std::filesystem;
using kelvarin::report::Column;
using kelvarin::report::ColumnType;
using kelvarin::report::Sheet;

namespace {

// Builds the sheet from a generator with a fixed seed, so a given row count yields the same cells
// in every run and timings stay comparable.
Sheet yearOfInvoices(std::size_t rows) {
  Sheet s;
  s.name = "Jurnal de cumpărări";
  s.columns = {{"Nr.", ColumnType::Number},      {"Data", ColumnType::Date},
               {"Număr", ColumnType::Text},      {"Furnizor", ColumnType::Text},
               {"CIF", ColumnType::Text},        {"Total", ColumnType::Amount},
               {"Bază 21%", ColumnType::Amount}, {"TVA 21%", ColumnType::Amount},
               {"Bază 11%", ColumnType::Amount}, {"TVA 11%", ColumnType::Amount},
               {"Scutit", ColumnType::Amount},   {"Monedă", ColumnType::Text},
               {"Observații", ColumnType::Text}};
  // The seed must not be zero: shifts and xors would then return zero forever.
  std::uint64_t x = 88172645463325252ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  // Adding 100 and dropping the leading 1 keeps two decimals: 1205 cents gives "12" and "105",
  // hence "12.05".
  auto amount = [&] {
    const std::uint64_t cents = next() % 10000000;
    return std::to_string(cents / 100) + "." + std::to_string(100 + cents % 100).substr(1);
  };
  s.rows.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    // Spreads the rows evenly over the year in ascending months: of 40,000 rows, row 3333 is still
    // in month 1 and row 3334 starts month 2. Days stop at 28 so that every month has them.
    const int month = static_cast<int>(i * 12 / rows) + 1;
    const int day = static_cast<int>(next() % 28) + 1;
    char date[32];
    std::snprintf(date, sizeof date, "2026-%02d-%02d", month, day);
    // Cells follow the order of the columns above, 13 in each row. Amounts are drawn
    // independently, so Total is not the sum of the others.
    s.rows.push_back({std::to_string(i + 1), date, "SIG" + std::to_string(80000 + i),
                      "FURNIZOR " + std::to_string(next() % 700) + " SRL",
                      "RO" + std::to_string(10000000 + next() % 89999999), amount(), amount(),
                      amount(), amount(), amount(), i % 9 == 0 ? amount() : "", "RON",
                      i % 50 == 0 ? "posibilă dublură: 5004271893" : ""});
  }
  s.totals = {"", "", "", "Total", "", "0.00"};
  return s;
}

void BM_JournalXlsx(benchmark::State& state) {
  std::size_t rows = 40000;
  if (const char* n = std::getenv("KELVARIN_BENCH_XLSX_ROWS")) rows = std::strtoull(n, nullptr, 10);
  // Built before the loop, so only the writing is timed.
  const std::vector<Sheet> sheets = {yearOfInvoices(rows)};
  // mkdtemp replaces the X's in place, which needs a writable string.
  std::string tmpl = (fs::temp_directory_path() / "kelvarin-xlsx-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path file = dir / "jurnal.xlsx";
  for (auto _ : state) {
    auto r = kelvarin::report::WriteXlsx(file, sheets);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      // Leaves the loop rather than the function, so the folder is still removed below.
      break;
    }
  }
  // With an error code, a file missing after a failed write does not throw before the clean-up.
  std::error_code ec;
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(file, ec)) / 1e6;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_JournalXlsx)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
