// Wake-ups of an auto run idle between ticks: the real window runs one pass
// against the local SPV and ingest stand-ins with a SoftHSM token and an
// interval of one minute, then, while the loop waits for its next tick, the
// context switches of every thread of the process are counted with the window
// shown (a focused field, as a user leaves it), hidden and minimised.
//
// A thread that sleeps is woken once per voluntary context switch, so the
// counters are wake-ups. The stand-ins' threads (they exist before the window)
// are left out; the GUI thread and the threads the run made are reported.
// The measuring itself costs the GUI thread one wake-up per phase (the timer
// that ends it). Linux only (/proc).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "app/window.hpp"
#include "fixtures/ingest_standin.hpp"
#include "fixtures/pki.hpp"
#include "fixtures/softhsm.hpp"
#include "fixtures/spv_standin.hpp"

using namespace kelvarin;

namespace {

struct ThreadStat {
  std::string name;
  long switches = 0;  // voluntary + involuntary
};

std::map<int, ThreadStat> threads() {
  std::map<int, ThreadStat> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int tid = std::stoi(e->d_name);
    std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
    ThreadStat s;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Name:", 0) == 0) s.name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        s.switches += std::stol(line.substr(line.find(':') + 1));
      }
    }
    out[tid] = s;
  }
  ::closedir(d);
  return out;
}

void runFor(std::chrono::milliseconds ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

struct Rig {
  testing::TempDir home;
  testing::SoftHsm hsm;
  std::unique_ptr<testing::SpvStandin> spv;
  std::unique_ptr<testing::IngestStandin> ingest;
  std::set<int> fixtureThreads;
  QMainWindow main;
  app::UI* ui = nullptr;

  Rig() {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.file(".config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", home.file(".local/state").c_str(), 1);
    const testing::TestPki& pki = testing::TestPki::shared();
    const std::string label = "Token Contabilitate";
    const std::string pin = "4321";
    const unsigned long slot = hsm.addToken(label, pin);
    testing::CertOptions opts;
    opts.cn = "POPESCU ANA";
    opts.clientAuth = true;
    opts.digitalSignature = true;
    const testing::TestCert cert = hsm.addClient(label, pin, opts, &pki.ca, "01");
    spv = std::make_unique<testing::SpvStandin>();
    spv->acceptCert(cert);
    for (int i = 0; i < 20; ++i) {
      anaf::Message m;
      m.DataCreare = "202501151030";
      m.CIF = "12345678";
      m.Tip = "FACTURA PRIMITA";
      m.ID = std::to_string(3000 + i);
      m.IDSolicit = std::to_string(5000 + i);
      m.Detalii = "Factura";
      spv->addMessage(m, "%PDF-1.7 factura", 2);
    }
    ingest = testing::IngestStandin::secure();
    for (const auto& [tid, _] : threads()) {
      if (tid != ::getpid()) fixtureThreads.insert(tid);
    }

    app::Seams seams;
    seams.probe = [] { return std::string(); };
    ui = app::buildWindow(main, seams);
    ui->openOptions.spv.baseUrl = spv->baseUrl();
    ui->openOptions.spv.extraCaFile = pki.caFile;
    ui->openOptions.ingest.extraCaFile = pki.caFile;
    ui->form->moduleEdit()->setText(QString::fromStdString(hsm.module()));
    ui->onDetect();
    ui->run->pinEdit()->setText(QString::fromStdString(pin));
    ui->form->zileEdit()->setText("60");
    ui->form->cifsEdit()->setPlainText("12345678");
    ui->form->outDirEdit()->setText(QString::fromStdString(home.file("spv")));
    ui->form->ingURLEdit()->setText(QString::fromStdString(ingest->url()));
    ui->form->ingKeyEdit()->setText("cheie-bench");
    ui->form->everyEdit()->setText("1");
    (void)slot;
  }

  bool passDone() const { return ui->logBox->toPlainText().contains("Gata."); }
};

// Wake-ups per second over `seconds`: the GUI thread, the run's threads
// (everything the stand-ins did not start) and each of them by name.
void measure(benchmark::State& state, const std::set<int>& skip, int seconds) {
  const auto before = threads();
  const auto t0 = std::chrono::steady_clock::now();
  runFor(std::chrono::seconds(seconds));
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto after = threads();
  double gui = 0;
  double guiOwn = 0;  // less the one wake-up of the timer that ends the phase
  double others = 0;
  std::map<std::string, double> byName;
  for (const auto& [tid, s] : after) {
    if (skip.count(tid) != 0) continue;
    const auto it = before.find(tid);
    const long delta = s.switches - (it == before.end() ? 0 : it->second.switches);
    const double rate = static_cast<double>(delta) / secs;
    if (tid == ::getpid()) {
      gui = rate;
      guiOwn = static_cast<double>(std::max(0L, delta - 1)) / secs;
    } else {
      others += rate;
      byName[s.name + "_" + std::to_string(tid)] = rate;
    }
  }
  state.counters["gui_wakeups_per_s"] = gui;
  state.counters["gui_wakeups_per_s_besides_measuring"] = guiOwn;
  state.counters["run_threads_wakeups_per_s"] = others;
  for (const auto& [name, rate] : byName) {
    if (rate > 0) state.counters[name] = rate;
  }
}

void BM_IdleBetweenTicks(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));  // 0 shown, 1 hidden, 2 minimised
  const int seconds = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Rig rig;
    rig.main.show();
    rig.main.activateWindow();
    runFor(std::chrono::milliseconds(300));
    rig.ui->onStart();
    const auto started = std::chrono::steady_clock::now();
    while (!rig.passDone() && std::chrono::steady_clock::now() - started < std::chrono::seconds(40)) {
      runFor(std::chrono::milliseconds(100));
    }
    if (!rig.passDone()) {
      state.SkipWithError("the first pass did not end");
      break;
    }
    // A focused field, as a user leaves the window.
    rig.ui->run->pinEdit()->setFocus();
    if (mode == 1) rig.main.hide();
    if (mode == 2) rig.main.showMinimized();
    runFor(std::chrono::milliseconds(500));  // let the log's last batch and the state change settle
    measure(state, rig.fixtureThreads, seconds);
    state.SetIterationTime(seconds);
    rig.ui->onStop();
    const auto stopping = std::chrono::steady_clock::now();
    while (rig.ui->running() && std::chrono::steady_clock::now() - stopping < std::chrono::seconds(30)) {
      runFor(std::chrono::milliseconds(100));
    }
  }
}
BENCHMARK(BM_IdleBetweenTicks)
    ->ArgNames({"window", "seconds"})  // window: 0 shown, 1 hidden, 2 minimised
    ->Args({0, 15})
    ->Args({1, 40})
    ->Args({2, 40})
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
