// The invoice view against documents made to freeze it
// (tests/invoice/hostile.hpp: 1,000 and 200,000 document allowances, 50,000
// VAT rows, 150,000 payment means, 200,000 notes, 1,200 lines of 4 KB
// texts, 20,000 lines), on the offscreen platform. Each is stored as an
// e-Factura message, selected as a click does, shown, then scrolled to its
// end (Ctrl+End, which lays out whatever is still to be laid out), while a
// 1 ms timer on the GUI thread records the longest gap between its ticks.
// Counters:
// - stall_ms: the GUI thread's longest stall, from the click to the end of
//   the document on screen, wall time;
// - stall_cpu_ms: the GUI thread's CPU time in its longest stall (what the
//   stall is on an idle machine);
// - shown_ms: from the click to the whole document in the pane;
// - rss_mb: the process's resident memory once it is shown.
// The store is made once under the temporary folder
// (kelvarin-invoice-stall-bench).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <QTextBrowser>
#include <filesystem>
#include <fstream>

#include "app/inbox/inbox_view.hpp"
#include "fixtures/stall_probe.hpp"
#include "fixtures/stored_messages.hpp"
#include "invoice/hostile.hpp"

namespace fs = std::filesystem;
using namespace kelvarin;

namespace {

const std::vector<invoice::test::HostileInvoice>& shapes() {
  static const auto all = invoice::test::hostileInvoices();
  return all;
}

// One store for each shape, its single message the hostile invoice.
fs::path storeOf(std::size_t shape) {
  const auto& s = shapes()[shape];
  const fs::path r = fs::temp_directory_path() / "kelvarin-invoice-stall-bench" / s.name;
  if (!fs::exists(r / ".complete")) {
    fs::remove_all(r);
    fs::create_directories(r);
    const anaf::Message m{"03.02.2025 11:00:00", "36710483", "", s.name, "FACTURA PRIMITA",
                          "5550001"};
    testing::storeRaw(r, m, "zip", testing::zipOf(r / "scratch.zip", s.xml));
    std::ofstream(r / ".complete") << s.xml.size() << "\n";
  }
  return r;
}

double rssMb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096.0 / (1 << 20);
}

void waitUntil(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void BM_HostileInvoiceStall(benchmark::State& state) {
  const std::size_t shape = static_cast<std::size_t>(state.range(0));
  state.SetLabel(shapes()[shape].name);
  const fs::path root = storeOf(shape);
  double stall = 0, stallCpu = 0, shown = 0, rss = 0;
  for (auto _ : state) {
    app::InboxSeams seams;
    seams.viewState = fs::temp_directory_path() / "kelvarin-invoice-stall-bench-view.ini";
    app::InboxView view(seams);
    view.resize(1400, 800);  // the pane beside the table
    view.show();
    view.setRoot(root);
    waitUntil([&] { return !view.model()->loading() && view.model()->rowCount() > 0; });

    testing::StallProbe probe;
    QElapsedTimer t;
    probe.start();
    t.start();
    view.table()->setCurrentIndex(view.model()->index(0, 0));
    waitUntil([&] { return !view.pane()->reading(); });
    shown = static_cast<double>(t.nsecsElapsed()) / 1e6;
    // The layout the view goes on with by itself, then the end of the
    // document asked for at once.
    QTest::qWait(300);
    QTest::keyClick(view.pane()->browser(), Qt::Key_End, Qt::ControlModifier);
    view.pane()->browser()->verticalScrollBar()->setValue(
        view.pane()->browser()->verticalScrollBar()->maximum());
    QTest::qWait(300);
    stall = probe.stop();
    stallCpu = probe.longestCpuMs();
    rss = rssMb();
    if (!view.pane()->invoiceShown()) state.SkipWithError("the invoice was not shown");
  }
  state.counters["stall_ms"] = stall;
  state.counters["stall_cpu_ms"] = stallCpu;
  state.counters["shown_ms"] = shown;
  state.counters["rss_mb"] = rss;
}
BENCHMARK(BM_HostileInvoiceStall)
    ->DenseRange(0, 6)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
