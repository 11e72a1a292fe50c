// The window's log, shown, fed by a worker through the agent's log function:
// - 100,000 lines at download pace (a line every 250 µs), the window shown
//   and hidden: the GUI thread's CPU time for all of them, and per line;
// - 1,000,000 lines as fast as they come: memory above the start, and the GUI
//   time per line over the first and the last 100,000 (flat when an entry
//   costs the same at any age of the log).
// The full log goes to a temporary state folder.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QWindow>
#include <QTextBlock>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/window.hpp"
#include "fixtures/pki.hpp"

using namespace kelvarin;
using namespace std::chrono_literals;

namespace {

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Resident memory now, in MB.
double residentMB() {
#ifdef __linux__
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
#else
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1e6;  // bytes on macOS: the peak
#endif
}

std::string line(long i) {
  return fmt::format("✓ 12345678 [FACTURA PRIMITA] → /home/contabil/spv/12345678/FACTURA "
                     "PRIMITA/{}/mesaj.zip",
                     4000000000L + i);
}

struct Shown {
  kelvarin::testing::TempDir home;
  QMainWindow main;
  app::UI* ui = nullptr;

  explicit Shown(bool visible = true) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.file(".config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", home.file(".local/state").c_str(), 1);
    app::Seams seams;
    seams.probe = [] { return std::string(); };
    ui = app::buildWindow(main, seams);
    if (visible) main.show();
    for (int i = 0; visible && i < 100 && !(main.windowHandle() && main.windowHandle()->isExposed());
         ++i) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
  }

  // Runs the GUI until the line numbered `last` is shown; returns the GUI
  // thread's CPU seconds meanwhile.
  double runUntilShown(long last) {
    const QString expected = QString::fromStdString("→ " + line(last));
    const double t0 = threadCpuSeconds();
    while (ui->logBox->document()->lastBlock().text() != expected) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return threadCpuSeconds() - t0;
  }
};

void BM_LogAtDownloadPace(benchmark::State& state) {
  const long lines = state.range(0);
  const auto pace = std::chrono::microseconds(state.range(1));
  for (auto _ : state) {
    Shown w(state.range(2) != 0);
    const agent::LogFn fn = w.ui->logFn();
    const auto t0 = std::chrono::steady_clock::now();
    std::thread worker([&] {
      auto next = std::chrono::steady_clock::now();
      for (long i = 0; i < lines; ++i) {
        fn(line(i));
        next += pace;
        std::this_thread::sleep_until(next);
      }
    });
    const double gui = w.runUntilShown(lines - 1);
    worker.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(wall);
    state.counters["gui_cpu_s"] = gui;
    state.counters["gui_us_per_line"] = gui * 1e6 / static_cast<double>(lines);
    state.counters["wall_s"] = wall;
  }
}
BENCHMARK(BM_LogAtDownloadPace)
    ->ArgNames({"lines", "pace_us", "shown"})
    ->Args({100000, 250, 1})
    ->Args({100000, 250, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_LogOfAMillionLines(benchmark::State& state) {
  const long lines = state.range(0);
  constexpr long kSlice = 100000;
  for (auto _ : state) {
    Shown w;
    const agent::LogFn fn = w.ui->logFn();
    QCoreApplication::processEvents();
    const double startMB = residentMB();
    double firstUs = 0;
    double lastUs = 0;
    double peakMB = startMB;
    const auto t0 = std::chrono::steady_clock::now();
    for (long from = 0; from < lines; from += kSlice) {
      // A worker writes a slice as fast as it can while the GUI keeps up.
      std::thread worker([&] {
        for (long i = from; i < from + kSlice; ++i) fn(line(i));
      });
      const double gui = w.runUntilShown(from + kSlice - 1);
      worker.join();
      const double us = gui * 1e6 / static_cast<double>(kSlice);
      if (from == 0) firstUs = us;
      lastUs = us;
      peakMB = std::max(peakMB, residentMB());
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.counters["rss_above_start_MB"] = residentMB() - startMB;
    state.counters["peak_above_start_MB"] = peakMB - startMB;
    state.counters["gui_us_per_line_first"] = firstUs;
    state.counters["gui_us_per_line_last"] = lastUs;
    state.counters["box_lines"] = w.ui->logBox->blockCount();
  }
}
BENCHMARK(BM_LogOfAMillionLines)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
