// The archive's index at the size of a firm's years: 100,000 messages, of
// which 40,000 invoices with 1,000,000 lines between them (made once under
// the temp folder and kept). Measured:
// - the floor: walking the store and parsing every invoice, on as many
//   threads as the index's own build uses, and the index built from
//   nothing (its file size and the process's peak memory as counters);
// - a second start: the index opened and brought up to date, nothing changed;
// - one message added until a reader sees it;
// - 100 two-word searches over the whole archive (median and worst);
// - the table's rows: the first 200 and all of them.
// Run one at a time (--benchmark_filter) for each one's own peak memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "archive/archive.hpp"
#include "invoice/document.hpp"
#include "invoice/ubl.hpp"
#include "store/reader.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;
using namespace kelvarin;

namespace {

// The store on disk is reused as long as its .complete marker exists, so a change to this count,
// the word lists or the generators below takes effect once the kept folder is deleted.
constexpr int kMessages = 100000;
constexpr int kInvoices = 40000;  // every 5th of 2 in 5
constexpr int kLinesEach = 25;

const char* const kFirms[] = {"36710483", "18435725", "24680135"};
// 24 words and, below, 20 products: the literal moduli 24 and 20 in the code index these arrays
// and have to change with their lengths.
const char* const kWords[] = {
    "ȘTEFAN", "Construcții", "Țesături", "Alfa",   "Beta",    "Gamma",  "Delta",    "Transport",
    "Distribuție", "Logistică", "Servicii", "Panificație", "Agro", "Tehnic", "Montaj", "Instalații",
    "Medical", "Farmacia", "Birotică", "Consultanță", "Imobiliare", "Auto", "Metal", "Lemn"};
const char* const kProducts[] = {
    "Hârtie copiator A4", "Toner imprimantă", "Ciment Portland 40kg", "Cărămidă plină",
    "Motorină", "Servicii de transport marfă", "Abonament internet", "Consultanță fiscală",
    "Energie electrică", "Apă potabilă", "Gaze naturale", "Piese de schimb auto",
    "Laptop 15 inch", "Monitor 27 inch", "Scaun ergonomic", "Birou de lucru",
    "Chirie spațiu comercial", "Mentenanță lunară", "Cablu cupru 3x2,5", "Țeavă PPR 20mm"};

// The index is read as a two-digit number in base 24, which gives 576 names before they repeat: 24
// and 600 both give "ȘTEFAN Construcții SRL".
std::string partyName(int i) {
  return fmt::format("{} {} SRL", kWords[i % 24], kWords[(i / 24) % 24]);
}

// Depends on i alone, so an index of kMessages or more gives a message beyond the stored ones, as
// BM_AddedVisibleToReader needs.
anaf::Message message(int i) {
  anaf::Message m;
  const int day = i % 1000;  // some three years of days
  // Months of 30 days and years of 360; the day of the month wraps at 28 so that it exists in
  // every month. Day 725 gives 26.01.2026, and day 999 gives 20.10.2026.
  const int y = 2024 + day / 360, mo = (day / 30) % 12 + 1, d = day % 28 + 1;
  m.DataCreare = fmt::format("{:02}.{:02}.{} {:02}:{:02}:00", d, mo, y, i % 24, i % 60);
  m.CIF = kFirms[i % 3];
  m.ID = std::to_string(4000000000LL + i);
  m.IDSolicit = std::to_string(5000000000LL + i);
  // Kinds 0 and 1 are the invoices; bigStore() repeats this split as i % 5 < 2, and the two have
  // to agree.
  const int kind = i % 5;
  m.Tip = kind == 0   ? "FACTURA PRIMITA"
          : kind == 1 ? "FACTURA TRIMISA"
          : kind == 2 ? "RECIPISA"
          : kind == 3 ? "ERORI FACTURA"
                      : "MESAJ CUMPARATOR PRIMIT / MESAJ CUMPARATOR TRANSMIS";
  m.Detalii = fmt::format("Factura cu id_incarcare={} emisa de cif_emitent={} pentru "
                          "cif_beneficiar={}",
                          4000000000LL + i, 20000000 + i % 977, m.CIF);
  return m;
}

std::string invoiceXml(int i, const anaf::Message& m, std::mt19937& rng) {
  invoice::test::Ubl u;
  // 0xC8 is the first UTF-8 byte of both Ș and Ț, so words 0 and 2 give "ST" and the others "FC":
  // message 48 is numbered FST-48, message 1 FFC-1.
  u.number = fmt::format("F{}-{}", kWords[i % 24][0] == '\xC8' ? "ST" : "FC", i);
  // Cuts by fixed positions, so it relies on message() padding day and month to two digits:
  // "26.01.2026 ..." becomes 2026-01-26.
  u.issueDate = fmt::format("{}-{}-{}", m.DataCreare.substr(6, 4), m.DataCreare.substr(3, 2),
                            m.DataCreare.substr(0, 2));
  // From 0.00 to 499999.99, drawn without regard to the lines, so the lines need not add up to it.
  u.payable = fmt::format("{}.{:02}", rng() % 500000, rng() % 100);
  u.lines = kLinesEach;
  const invoice::test::Party other{partyName(i), fmt::format("RO{}", 20000000 + i % 977),
                                   "J12/1/2010"};
  const invoice::test::Party own{"FIRMA PROPRIE SRL", std::string("RO") + m.CIF, "J22/3/2016"};
  // The store's own firm is the supplier of a sent invoice and the customer of any other, so Tip
  // has to be final before this is called.
  if (m.Tip == "FACTURA TRIMISA") {
    u.supplier = own;
    u.customer = other;
  } else {
    u.supplier = other;
    u.customer = own;
  }
  std::string xml = invoice::test::ublXml(u);
  // Lines of different goods, as real invoices have.
  const std::string same = "Hartie copiator A4 80g/mp, top 500 coli";
  // Each occurrence draws its own product. The search text has to be exactly what ublXml() writes:
  // if it isn't found, the loop does nothing and reports nothing.
  for (std::size_t at = xml.find(same); at != std::string::npos; at = xml.find(same, at)) {
    const std::string p = kProducts[rng() % 20];
    xml.replace(at, same.size(), p);
    at += p.size();
  }
  return xml;
}

// The folder must exist already, as the stream doesn't create it. The stream is a temporary,
// closed at the end of the statement, so the file is written out when this returns.
void writeMeta(const fs::path& d, const anaf::Message& m) {
  std::ofstream(d / "meta.txt", std::ios::binary)
      << "id=" << m.ID << "\ntip=" << m.Tip << "\ncif=" << m.CIF << "\ndata_creare=" << m.DataCreare
      << "\nid_solicitare=" << m.IDSolicit << "\ndetalii=" << m.Detalii << "\n";
}

// Made at the first call in the process, which takes long when nothing is kept: benchmarks call it
// before their timed loop.
const fs::path& bigStore() {
  static const fs::path root = [] {
    const fs::path r = fs::temp_directory_path() / "kelvarin-archive-bench-100k";
    // The marker is written last, so a run that was interrupted leaves none and the next one
    // clears the folder and starts over.
    if (!fs::exists(r / ".complete")) {
      fs::remove_all(r);
      std::mt19937 rng(11);
      int invoices = 0;
      for (int i = 0; i < kMessages; ++i) {
        const anaf::Message m = message(i);
        const fs::path d = store::Store(r).dir(m);
        fs::create_directories(d);
        writeMeta(d, m);
        if (i % 5 < 2) {
          invoice::test::writeEfactura(d / "mesaj.zip", invoiceXml(i, m, rng));
          ++invoices;
        } else {
          // The ZIP end record alone, 4 bytes of signature and 18 zeros: a well-formed archive
          // with no entries, so there is no invoice to find in it.
          std::ofstream(d / "mesaj.zip", std::ios::binary) << "PK\x05\x06" << std::string(18, '\0');
        }
      }
      // Checked before the marker is written, so a store with the wrong mix isn't kept for later
      // runs.
      if (invoices != kInvoices) std::abort();
      std::ofstream(r / ".complete") << "ok\n";
    }
    return r;
  }();
  return root;
}

fs::path benchCache() { return fs::temp_directory_path() / "kelvarin-archive-bench-cache"; }

double peakRssMb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Linux gives ru_maxrss in KB. It is the highest value since the process started, so it includes
  // earlier benchmarks and the making of the store.
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

std::unique_ptr<archive::Index> openIndex() {
  archive::IndexOptions o;
  o.root = bigStore();
  o.cacheFolder = benchCache();
  auto i = archive::Index::Open(std::move(o));
  if (!i) {
    std::fprintf(stderr, "%s\n", i.error().text().c_str());
    std::abort();
  }
  return std::move(i).value();
}

// Turns the callback into a blocking call: get() waits until the callback has set the promise,
// which lives on this stack. A sync that didn't call back would leave the caller waiting for good.
archive::SyncReport syncNow(archive::Index& index) {
  std::promise<util::Result<archive::SyncReport>> p;
  index.sync([&](util::Result<archive::SyncReport> r) { p.set_value(std::move(r)); });
  auto r = p.get_future().get();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    std::abort();
  }
  return *r;
}

// An index kept between benchmarks.
archive::Index& builtIndex() {
  // The first caller pays for the opening and the sync; later callers get the same open index,
  // which lives until the process ends.
  static std::unique_ptr<archive::Index> index = [] {
    auto i = openIndex();
    syncNow(*i);
    return i;
  }();
  return *index;
}

void BM_FloorWalkAndParse(benchmark::State& state) {
  bigStore();
  // hardware_concurrency() may return 0 when the count is unknown; without the max no thread would
  // parse anything.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (auto _ : state) {
    std::vector<fs::path> files;
    auto walk = store::Walk(bigStore(), [&](store::StoredMessage&& m) {
      files.push_back(m.file());
    });
    std::atomic<std::size_t> next{0}, lines{0}, invoices{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        invoice::ReadOptions o;
        o.lineSums = false;
        // The shared counter hands each index to exactly one thread, so a slow file doesn't hold
        // up the others' share. Each thread stops at its first index past the end.
        for (std::size_t k; (k = next++) < files.size();) {
          if (auto d = invoice::ReadFile(files[k], o)) {
            lines += d->lines.size();
            ++invoices;
          }
        }
      });
    }
    // Joined within the iteration: the threads hold references to its locals, and the counters
    // below need the final sums.
    for (auto& t : pool) t.join();
    state.counters["messages"] = static_cast<double>(files.size());
    state.counters["invoices"] = static_cast<double>(invoices.load());
    state.counters["lines"] = static_cast<double>(lines.load());
  }
  state.counters["peak_rss_mb"] = peakRssMb();
}
// Real time, as the work is on other threads, which the main thread's CPU time would miss.
BENCHMARK(BM_FloorWalkAndParse)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_BuildFromNothing(benchmark::State& state) {
  bigStore();
  for (auto _ : state) {
    state.PauseTiming();
    // Empties the folder that builtIndex() keeps its index open in, so this benchmark should stay
    // registered before those that use it.
    fs::remove_all(benchCache());
    state.ResumeTiming();
    auto index = openIndex();
    const auto r = syncNow(*index);
    state.counters["added"] = static_cast<double>(r.added);
    state.counters["invoices"] = static_cast<double>(r.invoices);
    // The path is taken while the index is alive, and the size read after the reset, when the
    // index has been closed.
    const fs::path p = index->path();
    index.reset();
    state.counters["index_mb"] = static_cast<double>(fs::file_size(p)) / (1 << 20);
  }
  state.counters["peak_rss_mb"] = peakRssMb();
}
BENCHMARK(BM_BuildFromNothing)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_SecondStartNothingChanged(benchmark::State& state) {
  { builtIndex(); }
  for (auto _ : state) {
    auto index = openIndex();
    const auto r = syncNow(*index);
    // Folders the sync had to read although nothing changed: anything above zero means the time
    // isn't that of a pure check.
    state.counters["read_again"] = static_cast<double>(r.added + r.changed);
  }
  state.counters["peak_rss_mb"] = peakRssMb();
}
BENCHMARK(BM_SecondStartNothingChanged)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_AddedVisibleToReader(benchmark::State& state) {
  archive::Index& index = builtIndex();
  // One reader opened before the additions: what is timed includes its noticing rows added after
  // it was opened.
  auto reader = archive::Reader::Open(index);
  const fs::path extra = fs::temp_directory_path() / "kelvarin-archive-bench-extra";
  std::mt19937 rng(5);
  int n = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    anaf::Message m = message(kMessages + n);
    m.Tip = "FACTURA PRIMITA";
    // The base is above the store's own ids, and the random part moves in steps of 1000, leaving
    // the last three digits to n: a draw of 42 with n = 3 gives 9000042003. So the ids of a run
    // stay distinct.
    m.ID = std::to_string(9000000000LL + n + static_cast<long long>(rng() % 1000000) * 1000);
    const fs::path d = store::Store(bigStore()).dir(m);
    fs::create_directories(d);
    writeMeta(d, m);
    invoice::test::writeEfactura(d / "mesaj.zip", invoiceXml(kMessages + n, m, rng));
    ++n;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    index.add(store::Describe(d, "zip", m));
    // Looks again every 200 µs, so a figure can be late by about that and one lookup. A failed
    // lookup counts as not there yet, and there is no time limit.
    for (;;) {
      auto row = (*reader)->rowById(m.ID);
      if (row && row->has_value()) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                           start)
                     .count());
    state.PauseTiming();
    fs::remove_all(d);
    state.ResumeTiming();
  }
  std::sort(ms.begin(), ms.end());
  // The upper middle for an even count: of 20 samples, the 11th smallest.
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["worst_ms"] = ms.back();
  // The store as it was: the next benchmark's sync drops them.
  syncNow(index);
}
BENCHMARK(BM_AddedVisibleToReader)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_TwoWordSearches(benchmark::State& state) {
  archive::Index& index = builtIndex();
  auto reader = archive::Reader::Open(index);
  // A fixed seed, so that every run searches for the same 100 texts, 20 of each kind.
  std::mt19937 rng(3);
  std::vector<std::string> queries;
  for (int k = 0; k < 100; ++k) {
    const int i = static_cast<int>(rng() % kMessages);
    switch (k % 5) {
      case 0:  // a partner's name, two words
        // Built as partyName() builds it, so the words are those of a generated partner.
        queries.push_back(fmt::format("{} {}", kWords[i % 24], kWords[(i / 24) % 24]));
        break;
      case 1:  // a product and a month
        queries.push_back(fmt::format("{} {:02}.{}", std::string(kProducts[i % 20]).substr(0, 5),
                                      i % 12 + 1, 2024 + i % 3));
        break;
      case 2:  // a partner's word and a CIF
        queries.push_back(fmt::format("{} RO{}", kWords[i % 24], 20000000 + i % 977));
        break;
      case 3:  // a number's prefix and a word
        queries.push_back(fmt::format("F{} {}", i % 7, kWords[i % 24]));
        break;
      default:  // an amount as shown and a day
        // For i = 12345 this is "345.345 26.10.2024". Amounts in the store are random, so such a
        // search may well find nothing; its time counts all the same.
        queries.push_back(fmt::format("{}.{:03} {:02}.{:02}.{}", i % 400, i % 1000, i % 28 + 1,
                                      i % 12 + 1, 2024 + i % 3));
    }
  }
  std::vector<double> ms;
  std::size_t rows = 0;
  for (auto _ : state) {
    for (const std::string& q : queries) {
      archive::Query query;
      query.text = q;
      const auto start = std::chrono::steady_clock::now();
      auto keys = (*reader)->search(query);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                             start)
                       .count());
      // A failed search adds no rows, but its time is already in ms and it counts in the average
      // below.
      if (keys) rows += keys->size();
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["worst_ms"] = ms.back();
  state.counters["rows_per_search"] = static_cast<double>(rows) / static_cast<double>(ms.size());
}
BENCHMARK(BM_TwoWordSearches)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_TableRows(benchmark::State& state) {
  archive::Index& index = builtIndex();
  const std::size_t wanted = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // Opened anew in each iteration, so the time includes opening the reader, as well as its rows.
    auto reader = archive::Reader::Open(index);
    std::size_t n = 0;
    archive::Query all;
    auto r = (*reader)->rows(all, [&](archive::Row&& row) {
      benchmark::DoNotOptimize(row);
      // False asks for no more rows: with 200 wanted, the 200th returns it and n ends at 200. The
      // other argument, 1,000,000, is above the number of messages and so means the whole table.
      return ++n < wanted;
    });
    state.counters["rows"] = static_cast<double>(n);
  }
}
BENCHMARK(BM_TableRows)->Arg(200)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
