// The invoice view against a large invoice, on the offscreen platform: an
// e-Factura ZIP whose XML is some 3 MB with 2,000 lines (long descriptions
// and the item properties other programs add), stored as a message.
// - the click to the invoice on screen: from the row made current to the
//   pane's document set and its first screenful painted;
// - the same invoice written as an A4 PDF.
// The store is made once under the temporary folder (kelvarin-invoice-bench).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <QTextBrowser>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "app/inbox/inbox_view.hpp"
#include "fixtures/stored_messages.hpp"

namespace fs = std::filesystem;
using namespace kelvarin;

namespace {

constexpr int kLines = 2000;

anaf::Message message() {
  return {"03.02.2025 11:00:00", "36710483", "", "Factura mare", "FACTURA PRIMITA", "5550001"};
}

// Each line of the plain fixture with a description and the properties a
// real catalogue export carries, to some 1.5 KB a line.
std::string bigXml() {
  invoice::test::Ubl u;
  u.number = "MARE-2025-1";
  u.lines = kLines;
  std::string xml = invoice::test::ublXml(u);
  const std::string anchor = "<cac:Item><cbc:Name>";
  std::string extra =
      "<cbc:Description>Hartie pentru copiator si imprimanta laser, alb extra, grosime 80 g/mp, "
      "format A4, top de 500 de coli ambalat in folie, livrat pe palet europlat</cbc:Description>";
  for (int k = 0; k < 8; ++k) {
    extra += fmt::format(
        "<cac:AdditionalItemProperty><cbc:Name>Proprietate {}</cbc:Name><cbc:Value>valoare "
        "catalog furnizor {} pentru articol</cbc:Value></cac:AdditionalItemProperty>",
        k, k);
  }
  std::string out;
  out.reserve(xml.size() + kLines * (extra.size() + 16));
  for (std::size_t at = 0;;) {
    const std::size_t next = xml.find(anchor, at);
    if (next == std::string::npos) {
      out.append(xml, at);
      break;
    }
    out.append(xml, at, next - at);
    out += "<cac:Item>" + extra + "<cbc:Name>";
    at = next + anchor.size();
  }
  return out;
}

const fs::path& storeRoot() {
  static const fs::path root = [] {
    const fs::path r = fs::temp_directory_path() / "kelvarin-invoice-bench";
    if (!fs::exists(r / ".complete")) {
      fs::remove_all(r);
      fs::create_directories(r);
      const std::string xml = bigXml();
      testing::storeRaw(r, message(), "zip", testing::zipOf(r / "scratch.zip", xml));
      std::ofstream(r / ".complete") << xml.size() << "\n";
    }
    return r;
  }();
  return root;
}

std::unique_ptr<app::InboxView> loadedView() {
  app::InboxSeams seams;
  seams.viewState = fs::temp_directory_path() / "kelvarin-invoice-bench-view.ini";
  auto view = std::make_unique<app::InboxView>(seams);
  view->resize(1400, 800);  // the pane beside the table
  view->show();
  view->setRoot(storeRoot());
  while (view->model()->loading() || view->model()->rowCount() == 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return view;
}

// Until the invoice is on screen (its first screenful, drawn as the next
// paint would draw it), then until the whole document is in; the times.
std::pair<double, double> waitShown(app::InboxView& view, const QElapsedTimer& t) {
  while (!view.pane()->invoiceShown() && view.pane()->reading()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  view.pane()->browser()->viewport()->repaint();
  const double first = static_cast<double>(t.nsecsElapsed()) / 1e6;
  while (view.pane()->reading()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  view.pane()->browser()->viewport()->repaint();
  return {first, static_cast<double>(t.nsecsElapsed()) / 1e6};
}

void BM_InvoiceShownAfterClick(benchmark::State& state) {
  auto view = loadedView();
  double first = 0, whole = 0;
  for (auto _ : state) {
    state.PauseTiming();
    view->table()->clearSelection();
    view->table()->setCurrentIndex(QModelIndex());
    view->pane()->clearMessage();
    QCoreApplication::processEvents();
    state.ResumeTiming();
    QElapsedTimer t;
    t.start();
    view->table()->setCurrentIndex(view->model()->index(0, 0));
    std::tie(first, whole) = waitShown(*view, t);
    if (!view->pane()->invoiceShown()) state.SkipWithError("the invoice was not shown");
  }
  state.counters["first_screen_ms"] = first;
  state.counters["whole_document_ms"] = whole;
}
BENCHMARK(BM_InvoiceShownAfterClick)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_InvoicePdf(benchmark::State& state) {
  auto view = loadedView();
  QElapsedTimer t;
  t.start();
  view->table()->setCurrentIndex(view->model()->index(0, 0));
  waitShown(*view, t);
  const QString out =
      QString::fromStdString((fs::temp_directory_path() / "kelvarin-invoice-bench.pdf").string());
  for (auto _ : state) {
    auto r = view->pane()->writePdf(out);
    if (!r.ok()) state.SkipWithError(r.error().text().c_str());
  }
  state.counters["pdf_bytes"] = static_cast<double>(fs::file_size(out.toStdString()));
}
BENCHMARK(BM_InvoicePdf)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
