// The inbox against large stores, on the offscreen platform:
// - reading a store of 100,000 messages into the table: the time to the
//   first rows shown and to the whole table (warm, and cold when the page
//   cache can be dropped: KELVARIN_BENCH_DROP_CACHES=1, as root), and the
//   memory each row costs beyond its texts; without the archive's index
//   (the first start, which builds it), and from the index an earlier start
//   left (every later start), drawn at once, where the walk that checks it
//   then ends later;
// - sorting 100,000 invoice rows by their payable and adding them up, in
//   exact decimals;
// - filtering those 100,000 rows as someone types: the GUI time of each
//   keystroke, the table's relayout included;
// - summarising 1,000 e-Factura ZIPs of some 50 KB each, the floor of what
//   the index's first build reads. (The index's own figures: archive_bench.)
// The stores are made once under the temporary folder and kept for later
// runs (kelvarin-inbox-bench-*).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTableView>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "agent/inbox.hpp"
#include "archive/archive.hpp"
#include "app/inbox/inbox_rows.hpp"
#include "app/inbox/inbox_view.hpp"
#include "invoice/ubl.hpp"
#include "store/reader.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;
using namespace kelvarin;

namespace {

constexpr int kMessages = 100000;
constexpr int kZips = 1000;

const char* kTips[] = {"FACTURA",     "RECIPISA",        "PLATA", "RASPUNS SOLICITARE",
                       "DECLARATIE ", "ADEVERINTA VENIT"};

anaf::Message message(int i) {
  anaf::Message m;
  const int day = 1 + i % 28, month = 1 + (i / 28) % 12, year = 2020 + (i / 336) % 6;
  m.DataCreare = fmt::format("{:02d}.{:02d}.{} {:02d}:{:02d}:{:02d}", day, month, year, i % 24,
                             i % 60, (i * 7) % 60);
  m.CIF = std::to_string(10000000 + (i % 30) * 1234567);
  m.Tip = kTips[i % 6];
  m.ID = std::to_string(5000000000LL + i);
  m.Detalii =
      fmt::format("Factura cu id_incarcare={} emisa de cif_emitent={} pentru cif_beneficiar={}",
                  4000000000LL + i, 20000000 + i % 977, m.CIF);
  return m;
}

void writeRaw(const fs::path& root, const anaf::Message& m, const std::string& kind,
              const std::string& data) {
  const fs::path d = store::Store(root).dir(m);
  fs::create_directories(d);
  std::ofstream(d / "meta.txt", std::ios::binary)
      << "id=" << m.ID << "\ntip=" << m.Tip << "\ncif=" << m.CIF << "\ndata_creare=" << m.DataCreare
      << "\nid_solicitare=" << m.IDSolicit << "\ndetalii=" << m.Detalii << "\n";
  std::ofstream(d / ("mesaj." + kind), std::ios::binary) << data;
  if (std::stoll(m.ID) % 3 != 0) std::ofstream(d / "ingested.orvane") << "ok\n";
}

// The store of 100,000 small PDF messages; made once.
const fs::path& bigStore() {
  static const fs::path root = [] {
    const fs::path r = fs::temp_directory_path() / "kelvarin-inbox-bench-100k";
    if (!fs::exists(r / ".complete")) {
      fs::remove_all(r);
      for (int i = 0; i < kMessages; ++i) writeRaw(r, message(i), "pdf", "%PDF-1.4 bench\n");
      std::ofstream(r / ".complete") << "ok\n";
    }
    return r;
  }();
  return root;
}

// An invoice of some 50 KB zipped: 40 lines and an attached PDF, as
// e-Factura invoices often carry one.
std::string invoiceXml(int i, std::mt19937& rng) {
  invoice::test::Ubl u;
  u.number = fmt::format("FCT-{}", i);
  u.lines = 40;
  std::string xml = invoice::test::ublXml(u);
  std::string pdf(46000, '\0');
  for (char& c : pdf) c = static_cast<char>(rng());
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t k = 0; k + 2 < pdf.size(); k += 3) {
    const unsigned v = (static_cast<unsigned char>(pdf[k]) << 16) |
                       (static_cast<unsigned char>(pdf[k + 1]) << 8) |
                       static_cast<unsigned char>(pdf[k + 2]);
    b64 += abc[v >> 18];
    b64 += abc[(v >> 12) & 63];
    b64 += abc[(v >> 6) & 63];
    b64 += abc[v & 63];
  }
  const std::string attachment =
      "  <cac:AdditionalDocumentReference><cbc:ID>factura.pdf</cbc:ID><cac:Attachment>"
      "<cbc:EmbeddedDocumentBinaryObject mimeCode=\"application/pdf\" filename=\"factura.pdf\">" +
      b64 +
      "</cbc:EmbeddedDocumentBinaryObject></cac:Attachment></cac:AdditionalDocumentReference>\n";
  xml.insert(xml.find("  <cac:AccountingSupplierParty>"), attachment);
  return xml;
}

const fs::path& zipStore() {
  static const fs::path root = [] {
    const fs::path r = fs::temp_directory_path() / "kelvarin-inbox-bench-zips";
    if (!fs::exists(r / ".complete")) {
      fs::remove_all(r);
      std::mt19937 rng(7);
      for (int i = 0; i < kZips; ++i) {
        anaf::Message m = message(i);
        m.Tip = "FACTURA";
        const fs::path d = store::Store(r).dir(m);
        fs::create_directories(d);
        writeRaw(r, m, "zip", "");
        invoice::test::writeEfactura(d / "mesaj.zip", invoiceXml(i, rng));
      }
      std::ofstream(r / ".complete") << "ok\n";
    }
    return r;
  }();
  return root;
}

bool dropCaches() {
  if (qEnvironmentVariable("KELVARIN_BENCH_DROP_CACHES") != "1") return false;
  ::sync();
  std::ofstream f("/proc/sys/vm/drop_caches");
  f << "3\n";
  return static_cast<bool>(f);
}

// The bytes of the texts the table keeps for a message: its fields, its
// folder under the root and its kind, each with its separator.
std::size_t textBytes(const anaf::Message& m) {
  const fs::path rel = store::Store("").dir(m);
  return m.DataCreare.size() + m.CIF.size() + m.Tip.size() + m.ID.size() + m.Detalii.size() +
         rel.string().size() + 3 + 13;
}

// The process's CPU time (every thread), in milliseconds: on a machine whose
// cores are shared, the time to the whole table is also given as the CPU it
// took, which a quiet machine gives as time.
double processCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The index's folder for the benchmarks, and the read state's: none of the
// user's.
const fs::path& cacheFolder() {
  static const fs::path f = fs::temp_directory_path() / "kelvarin-inbox-bench-cache";
  return f;
}
const fs::path& dataFolder() {
  static const fs::path f = fs::temp_directory_path() / "kelvarin-inbox-bench-data";
  return f;
}

// Waits for events as the window's own loop does, not polling for them: a
// polling loop takes a core from the reader.
template <class F>
void waitUntil(F done) {
  while (!done()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}

// Loads the store into a view with the cache in `folder`, to the walk's end.
void loadOnce(const fs::path& root, const fs::path& folder) {
  app::InboxView view;
  view.model()->setCacheFolder(folder);
  view.model()->setDataFolder(dataFolder());
  view.setRoot(root);
  waitUntil([&] { return !view.model()->loading(); });
}

// Which start of the program the load is:
// - first: no index; the walk reads every folder and invoice into it, and
//   the table is drawn from it;
// - second: the index a first start just left, drawn at once; the walk
//   finds every folder as the index has it;
// - later: the same from an index many starts have used.
enum class Start { first, second, later };

void loadInto(benchmark::State& state, bool cold, Start start) {
  const fs::path& root = bigStore();
  const fs::path noCache = fs::temp_directory_path() / "kelvarin-inbox-bench-nocache";
  const fs::path firstCache = fs::temp_directory_path() / "kelvarin-inbox-bench-firstcache";
  if (start == Start::later && !fs::exists(archive::IndexPath(cacheFolder(), root))) {
    loadOnce(root, cacheFolder());
  }
  if (cold && qEnvironmentVariable("KELVARIN_BENCH_DROP_CACHES") != "1") {
    state.SkipWithError("set KELVARIN_BENCH_DROP_CACHES=1 (as root) for the cold figure");
    return;
  }
  double first = 0, whole = 0, wholeCpu = 0, checked = 0, perRow = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(noCache);
    if (start == Start::second) {
      fs::remove_all(firstCache);
      loadOnce(root, firstCache);
    }
    if (cold) dropCaches();
    malloc_trim(0);
    const std::size_t heapBefore = mallinfo2().uordblks;
    auto view = std::make_unique<app::InboxView>();
    view->model()->setDataFolder(dataFolder());
    view->model()->setCacheFolder(start == Start::first    ? noCache
                                  : start == Start::second ? firstCache
                                                           : cacheFolder());
    view->resize(1000, 700);
    view->show();
    QCoreApplication::processEvents();
    state.ResumeTiming();

    QElapsedTimer t;
    t.start();
    const double cpu0 = processCpuMs();
    view->setRoot(root);
    waitUntil([&] { return view->model()->rowCount() > 0; });
    view->table()->viewport()->repaint();
    first = static_cast<double>(t.nsecsElapsed()) / 1e6;
    waitUntil([&] { return view->model()->totalCount() >= kMessages; });
    view->table()->viewport()->repaint();
    whole = static_cast<double>(t.nsecsElapsed()) / 1e6;
    wholeCpu = processCpuMs() - cpu0;
    waitUntil([&] { return !view->model()->loading(); });
    checked = static_cast<double>(t.nsecsElapsed()) / 1e6;

    state.PauseTiming();
    malloc_trim(0);
    const std::size_t heapAfter = mallinfo2().uordblks;
    std::size_t texts = 0;
    for (int i = 0; i < kMessages; ++i) texts += textBytes(message(i));
    perRow = (static_cast<double>(heapAfter) - static_cast<double>(heapBefore) -
              static_cast<double>(texts)) /
             kMessages;
    view.reset();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["first_rows_ms"] = first;
  state.counters["whole_table_ms"] = whole;
  state.counters["whole_table_cpu_ms"] = wholeCpu;
  state.counters["walk_done_ms"] = checked;
  state.counters["heap_per_row_beyond_texts_B"] = perRow;
}

void BM_LoadStoreWarm(benchmark::State& state) { loadInto(state, false, Start::first); }
BENCHMARK(BM_LoadStoreWarm)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadStoreCold(benchmark::State& state) { loadInto(state, true, Start::first); }
BENCHMARK(BM_LoadStoreCold)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LoadStoreSecondStartWarm(benchmark::State& state) {
  loadInto(state, false, Start::second);
}
BENCHMARK(BM_LoadStoreSecondStartWarm)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadStoreFromIndexWarm(benchmark::State& state) { loadInto(state, false, Start::later); }
BENCHMARK(BM_LoadStoreFromIndexWarm)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadStoreFromIndexCold(benchmark::State& state) { loadInto(state, true, Start::later); }
BENCHMARK(BM_LoadStoreFromIndexCold)->Unit(benchmark::kMillisecond)->Iterations(1);

// The index's 100,000 rows alone: read and made into the table's rows, as
// the reader does before the table is shown.
void BM_IndexRows100k(benchmark::State& state) {
  const fs::path& root = bigStore();
  const fs::path index = archive::IndexPath(cacheFolder(), root);
  if (!fs::exists(index)) {
    state.SkipWithError("run BM_LoadStoreFromIndexWarm first: it makes the index");
    return;
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    auto reader = archive::Reader::OpenFile(index);
    if (!reader) {
      state.SkipWithError("the index is not usable");
      return;
    }
    std::vector<app::InboxRow> out;
    (void)(*reader)->rows(archive::Query{}, [&](archive::Row&& r) {
      out.push_back(app::InboxRow::from(r));
      return true;
    });
    rows = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_IndexRows100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// 100,000 invoice rows of varied amounts, credit notes among them, ordered
// by the payable as it counts and added up per currency, exactly: the work
// of a click on "De plată" and of the totals line, without the table.
std::vector<app::InboxRow> invoiceRows() {
  std::vector<app::InboxRow> rows;
  rows.reserve(kMessages);
  std::mt19937 rng(7);
  for (int i = 0; i < kMessages; ++i) {
    agent::InboxMessage m;
    m.stored.message = {"01.02.2025 10:00:00", "36710483", "", "factura",
                        i % 3 ? "FACTURA PRIMITA" : "FACTURA TRIMISA", std::to_string(i)};
    m.stored.metaComplete = true;
    m.summaryState = agent::SummaryState::Invoice;
    m.summary.type = i % 10 == 0 ? "CreditNote" : "Invoice";
    m.summary.amount = fmt::format("{}{}.{:02d}", i % 50 == 0 ? "+" : "", rng() % 10000000,
                                   rng() % 100);
    m.summary.currency = i % 7 ? "RON" : "EUR";
    rows.push_back(app::InboxRow::from(m, std::to_string(i)));
  }
  return rows;
}

void BM_SortByAmount100k(benchmark::State& state) {
  const auto rows = invoiceRows();
  std::vector<std::uint32_t> order(rows.size());
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return app::compareAmounts(rows[a], rows[b]) < 0;
    });
    benchmark::DoNotOptimize(order);
  }
}
BENCHMARK(BM_SortByAmount100k)->Unit(benchmark::kMillisecond)->MinTime(1);

void BM_TotalAmounts100k(benchmark::State& state) {
  const auto rows = invoiceRows();
  for (auto _ : state) {
    invoice::Decimal ron, eur;
    for (const app::InboxRow& r : rows) {
      const auto a = app::countedAmount(r);
      if (!a) continue;
      (r.field(app::InboxRow::Currency) == "RON" ? ron : eur) += *a;
    }
    benchmark::DoNotOptimize(ron);
    benchmark::DoNotOptimize(eur);
  }
}
BENCHMARK(BM_TotalAmounts100k)->Unit(benchmark::kMillisecond)->MinTime(1);

// The reader alone, without the table, on as many threads as the argument
// says (warm, and cold when the page cache can be dropped).
void walkStore(benchmark::State& state, bool cold) {
  const fs::path& root = bigStore();
  if (cold && qEnvironmentVariable("KELVARIN_BENCH_DROP_CACHES") != "1") {
    state.SkipWithError("set KELVARIN_BENCH_DROP_CACHES=1 (as root) for the cold figure");
    return;
  }
  std::size_t n = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      dropCaches();
      state.ResumeTiming();
    }
    n = 0;
    auto r = store::Walk(
        root, [&](store::StoredMessage&&) { ++n; }, {}, static_cast<unsigned>(state.range(0)));
    benchmark::DoNotOptimize(r);
  }
  state.counters["messages"] = static_cast<double>(n);
}
void BM_WalkStore(benchmark::State& state) { walkStore(state, false); }
BENCHMARK(BM_WalkStore)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(store::kWalkThreads)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
void BM_WalkStoreCold(benchmark::State& state) { walkStore(state, true); }
BENCHMARK(BM_WalkStoreCold)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Arg(store::kWalkThreads)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Typing into the filter over 100,000 rows, each keystroke with the
// table's relayout and repaint (and, as a second figure, the model alone).
void filterKeystrokes(benchmark::State& state, bool shown) {
  auto view = std::make_unique<app::InboxView>();
  view->resize(1000, 700);
  if (shown) view->show();
  view->model()->setCacheFolder(cacheFolder());
  view->model()->setDataFolder(dataFolder());
  view->setRoot(bigStore());
  while (view->model()->loading() || view->model()->totalCount() < kMessages) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  // A selection to carry through every relayout, as a user would have.
  view->table()->selectRow(10);
  const QString words[] = {QStringLiteral("factura 4000012"), QStringLiteral("RASPUNS"),
                           QStringLiteral("2234568"), QStringLiteral("5000099")};
  double worst = 0, total = 0;
  int keys = 0;
  for (auto _ : state) {
    for (const QString& w : words) {
      for (int k = 0; k <= w.size(); ++k) {
        QElapsedTimer t;
        t.start();
        view->filterEdit()->setText(w.left(k));
        QCoreApplication::processEvents();
        view->table()->viewport()->repaint();
        const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
        worst = std::max(worst, ms);
        total += ms;
        ++keys;
      }
      // Deleting the word, one key at a time, widens the filter again.
      for (int k = static_cast<int>(w.size()) - 1; k >= 0; --k) {
        QElapsedTimer t;
        t.start();
        view->filterEdit()->setText(w.left(k));
        QCoreApplication::processEvents();
        view->table()->viewport()->repaint();
        const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
        worst = std::max(worst, ms);
        total += ms;
        ++keys;
      }
    }
  }
  state.counters["keystroke_mean_ms"] = total / keys;
  state.counters["keystroke_worst_ms"] = worst;
}
void BM_FilterKeystroke(benchmark::State& state) { filterKeystrokes(state, true); }
BENCHMARK(BM_FilterKeystroke)->Unit(benchmark::kMillisecond)->Iterations(2);
void BM_FilterKeystrokeModelOnly(benchmark::State& state) { filterKeystrokes(state, false); }
BENCHMARK(BM_FilterKeystrokeModelOnly)->Unit(benchmark::kMillisecond)->Iterations(2);

// Summarising 1,000 invoices on the background thread's path: the walk finds
// them without caches, then each is read from its ZIP and cached.
void BM_Summarize1000Zips(benchmark::State& state) {
  const fs::path& root = zipStore();
  std::uintmax_t zipBytes = 0;
  int invoices = 0;
  for (auto _ : state) {
    state.PauseTiming();
    zipBytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().filename() == "mesaj.zip") zipBytes += e.file_size();
    }
    state.ResumeTiming();
    std::vector<agent::InboxMessage> pending;
    auto r = store::Walk(
        root, [&](store::StoredMessage&& m) { pending.push_back(agent::ForInbox(std::move(m))); });
    benchmark::DoNotOptimize(r);
    invoices = 0;
    for (auto& m : pending) {
      agent::Summarize(m);
      invoices += m.summaryState == agent::SummaryState::Invoice;
    }
  }
  state.counters["invoices"] = invoices;
  state.counters["zip_kb_mean"] = static_cast<double>(zipBytes) / kZips / 1024;
}
BENCHMARK(BM_Summarize1000Zips)->Unit(benchmark::kMillisecond)->Iterations(3);


}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
