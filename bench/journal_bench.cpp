// The journals at the size of an accountant's year: 40,000 invoices of
// eight firms in one index (made once under the temp folder and kept), of
// which one firm's December holds 5,000 invoices with 50,000 lines.
// Measured:
// - a month's purchase journal of that firm, from the index (goal ≤ 200 ms);
// - a year's journal of all firms, 40,000 invoices (goal ≤ 2 s);
// - that year's journal written as XLSX (goal ≤ 3 s);
// - reading the invoices with and without the lines' sums that the index
//   now keeps the totals check of (what that costs the index's build).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "archive/archive.hpp"
#include "fixtures/stored_messages.hpp"
#include "invoice/invoice.hpp"
#include "journal/invoice_xml.hpp"
#include "journal/journal.hpp"
#include "report/xlsx.hpp"
#include "store/reader.hpp"

namespace fs = std::filesystem;
using namespace kelvarin;

namespace {

constexpr int kInvoices = 40000;
constexpr int kMonthInvoices = 5000;  // the first firm's December
constexpr int kMonthLines = 10;
const char* const kFirms[] = {"36710483", "18435725", "24680135", "11223344",
                              "44556677", "15151515", "26262626", "37373737"};
const char* const kRates[] = {"21", "19", "11", "9", "5"};

journal::test::Doc doc(int i, std::mt19937& rng, std::string& firm) {
  journal::test::Doc d;
  const bool month = i < kMonthInvoices;
  firm = month ? kFirms[0] : kFirms[i % 8];
  d.number = fmt::format("F-{}", i);
  d.issueDate = month ? fmt::format("2026-12-{:02}", i % 31 + 1)
                      : fmt::format("2026-{:02}-{:02}", i % 12 + 1, i % 28 + 1);
  d.creditNote = i % 20 == 0;
  d.currency = i % 50 == 0 ? "EUR" : "RON";
  if (d.currency == "EUR") {
    d.taxCurrency = "RON";
    d.vatInTax = fmt::format("{}.{:02}", rng() % 10000, rng() % 100);
  }
  d.supplier = {fmt::format("FURNIZOR {} SRL", i % 997), fmt::format("RO{}", 20000000 + i % 997)};
  d.customer = {"FIRMA PROPRIE SRL", std::string("RO") + firm};
  const int lines = month ? kMonthLines : 2;
  for (int l = 0; l < lines; ++l) {
    const bool exempt = (i + l) % 13 == 0;
    d.lines.push_back({exempt ? "E" : "S", exempt ? "0" : kRates[(i + l) % 5],
                       fmt::format("{}.{:02}", rng() % 5000, rng() % 100)});
  }
  return d;
}

const fs::path& store() {
  static const fs::path root = [] {
    const fs::path r = fs::temp_directory_path() / "kelvarin-journal-bench-40k";
    if (!fs::exists(r / ".complete")) {
      fs::remove_all(r);
      std::mt19937 rng(7);
      for (int i = 0; i < kInvoices; ++i) {
        std::string firm;
        const journal::test::Doc d = doc(i, rng, firm);
        const anaf::Message m{fmt::format("{}.{}.{} 10:00:00", d.issueDate.substr(8, 2),
                                          d.issueDate.substr(5, 2), d.issueDate.substr(0, 4)),
                              firm,
                              std::to_string(5000000000LL + i),
                              "Factura " + d.number,
                              "FACTURA PRIMITA",
                              std::to_string(4000000000LL + i)};
        kelvarin::testing::storeRaw(r, m, "xml", journal::test::Xml(d));
      }
      std::ofstream(r / ".complete") << "ok\n";
    }
    return r;
  }();
  return root;
}

archive::Index& index() {
  static std::unique_ptr<archive::Index> i = [] {
    archive::IndexOptions o;
    o.root = store();
    o.cacheFolder = fs::temp_directory_path() / "kelvarin-journal-bench-cache";
    auto opened = archive::Index::Open(std::move(o));
    if (!opened) std::abort();
    std::promise<util::Result<archive::SyncReport>> p;
    (*opened)->sync([&](util::Result<archive::SyncReport> r) { p.set_value(std::move(r)); });
    if (!p.get_future().get()) std::abort();
    return std::move(opened).value();
  }();
  return *i;
}

journal::Journal build(const journal::Request& r) {
  auto reader = archive::Reader::Open(index());
  if (!reader) std::abort();
  auto j = journal::Build(**reader, r);
  if (!j) std::abort();
  return std::move(j).value();
}

void BM_MonthOfOneFirm(benchmark::State& state) {
  index();
  std::size_t rows = 0;
  for (auto _ : state)
    rows = build({journal::Kind::Purchases, kFirms[0], {"2026-12-01", "2026-12-31"}}).rows.size();
  state.counters["invoices"] = static_cast<double>(rows);
}
BENCHMARK(BM_MonthOfOneFirm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_YearOfAllFirms(benchmark::State& state) {
  index();
  std::size_t rows = 0;
  for (auto _ : state)
    rows = build({journal::Kind::Purchases, "", {"2026-01-01", "2026-12-31"}}).rows.size();
  state.counters["invoices"] = static_cast<double>(rows);
}
BENCHMARK(BM_YearOfAllFirms)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same invoices only read from the index.
void BM_YearReadOnly(benchmark::State& state) {
  index();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto reader = archive::Reader::Open(index());
    if (!reader) std::abort();
    archive::InvoiceQuery q;
    q.period = {"2026-01-01", "2026-12-31"};
    std::vector<archive::InvoiceEntry> all;
    auto n = (*reader)->invoices(q, [&](archive::InvoiceEntry&& e) {
      all.push_back(std::move(e));
      return true;
    });
    if (!n) std::abort();
    rows = *n;
  }
  state.counters["invoices"] = static_cast<double>(rows);
}
BENCHMARK(BM_YearReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The year's journal written as XLSX: arg 0 the writing alone, arg 1 from
// the index to the file (what the user waits for).
void BM_YearAsXlsx(benchmark::State& state) {
  const journal::Request year{journal::Kind::Purchases, "", {"2026-01-01", "2026-12-31"}};
  const journal::Journal built = build(year);
  const fs::path file = fs::temp_directory_path() / "kelvarin-journal-bench.xlsx";
  for (auto _ : state) {
    const journal::Journal j = state.range(0) != 0 ? build(year) : journal::Journal{};
    auto w = report::WriteXlsx(file, journal::ToSheets(state.range(0) != 0 ? j : built));
    if (!w) std::abort();
    state.counters["cells"] = static_cast<double>(w->cells);
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_YearAsXlsx)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Reading the month's 5,000 invoices of 10 lines, with the lines' sums
// (arg 1) or without (0): what the totals check kept in the index costs.
void BM_ParseMonth(benchmark::State& state) {
  std::vector<fs::path> files;
  auto walk = store::Walk(store(), [&](store::StoredMessage&& m) {
    if (m.message.CIF == kFirms[0] && files.size() < kMonthInvoices) files.push_back(m.file());
  });
  for (auto _ : state) {
    for (const fs::path& f : files) {
      invoice::ReadOptions o;
      o.lineSums = state.range(0) != 0;
      benchmark::DoNotOptimize(invoice::ReadFile(f, o));
    }
  }
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_ParseMonth)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
