// Runs from the window against the local SPV and ingest stand-ins, with the
// session's certificate on a SoftHSM token: the buttons, the status line, the
// log and the dialog through a failed opening, a single pass, a stopped
// timer, and a window closed in the middle of a run.
#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QEventLoop>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/progress.hpp"
#include "app/run/run_controller.hpp"
#include "app/texts.hpp"
#include "app/desktop/tray.hpp"
#include "app_support.hpp"
#include "config/config.hpp"
#include "fixtures/env_guard.hpp"
#include "fixtures/ingest_standin.hpp"
#include "fixtures/spv_standin.hpp"
#include "token/token.hpp"
#include "tokens.hpp"

namespace kelvarin::app::test {
namespace {

using namespace std::chrono_literals;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Holds the Nth message list request of the stand-in until released, so a
// test can act while the worker is known to be inside a pass.
class ListGate {
 public:
  explicit ListGate(int holdAt) : holdAt_(holdAt) {}

  std::optional<testing::SpvAnswer> operator()(const testing::SpvRequest& r) {
    if (r.path.find("listaMesaje") == std::string::npos) return std::nullopt;
    std::unique_lock lock(mu_);
    if (++seen_ == holdAt_) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    return std::nullopt;
  }
  bool held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int holdAt_;
  int seen_ = 0;
  bool held_ = false;
  bool released_ = false;
};

// The SoftHSM shim whose slot listing can be slow or hang, held loaded so
// that its count of listings survives the program unloading it.
class ListingGate {
 public:
  explicit ListingGate(std::string file)
      : file_(std::move(file)), env_("KELVARIN_SHIM_LIST_SLOW", file_) {
    handle_ = dlopen(path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) {
      listings_ = reinterpret_cast<int (*)()>(dlsym(handle_, "kelvarin_shim_listings"));
    }
  }
  // The module stays loaded: a listing that hung may still be inside it.
  ~ListingGate() { open(); }
  ListingGate(const ListingGate&) = delete;
  ListingGate& operator=(const ListingGate&) = delete;

  static std::string path() { return KELVARIN_SIGN_HANG_PATH; }
  bool loaded() const { return listings_ != nullptr; }
  // Every listing from now on sleeps `ms`, or hangs ("hang") until open().
  void slow(const std::string& how) const { testing::writeFile(file_, how); }
  void open() const { std::filesystem::remove(file_); }
  int listings() const { return listings_(); }

 private:
  std::string file_;
  testing::EnvGuard env_;
  void* handle_ = nullptr;
  int (*listings_)() = nullptr;
};

// How long the window could not paint or take a click because its thread
// was busy or blocked: the GUI thread's time between two ticks of a 5 ms
// timer, less what the machine took from it meanwhile. That is the larger
// of its wait for a CPU (its run-queue wait, from the scheduler's
// statistics) and the gaps a thread of the meter's own, ticking every
// millisecond, saw at the same time (the whole machine paused). On a quiet
// machine both are near nothing. Every stall of 20 ms or more is noted with
// when it ended, and the longest gap by the clock, for the message.
class StallMeter {
 public:
  using Clock = std::chrono::steady_clock;

  StallMeter() : begun_(Clock::now()), last_(begun_), queued_(queued()) {
    canary_ = std::thread([this] {
      auto prev = Clock::now();
      while (!done_.load()) {
        std::this_thread::sleep_for(1ms);
        const auto now = Clock::now();
        if (now - prev >= 5ms) {
          std::lock_guard lock(mu_);
          paused_.emplace_back(prev, now);
        }
        prev = now;
      }
    });
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.start();
  }
  ~StallMeter() {
    done_ = true;
    canary_.join();
  }

  std::chrono::milliseconds longest() const { return std::chrono::milliseconds(ms(longest_)); }
  std::string stalls() const {
    return fmt::format("longest gap between ticks by the clock {} ms; stalls of 20 ms or more "
                       "less what the machine took:{}",
                       ms(longestByClock_), stalls_);
  }

 private:
  void tick() {
    const auto now = Clock::now();
    const auto q = queued();
    const Clock::duration gap = now - last_;
    Clock::duration taken = q - queued_;
    {
      std::lock_guard lock(mu_);
      Clock::duration overlap{};
      for (const auto& [from, to] : paused_) {
        const auto a = std::max(from, last_), b = std::min(to, now);
        if (b > a) overlap += b - a;
      }
      taken = std::max(taken, overlap);
    }
    const Clock::duration stall = gap - std::min(gap, taken);
    if (stall >= 20ms) stalls_ += fmt::format(" {}ms at +{}ms", ms(stall), ms(now - begun_));
    longest_ = std::max(longest_, stall);
    longestByClock_ = std::max(longestByClock_, gap);
    last_ = now;
    queued_ = q;
  }
  static long long ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  // This thread's time spent runnable but waiting for a CPU; 0 where the
  // kernel does not say.
  static Clock::duration queued() {
    std::ifstream in("/proc/thread-self/schedstat");
    unsigned long long running = 0, waiting = 0;
    if (!(in >> running >> waiting)) return {};
    return std::chrono::nanoseconds(waiting);
  }

  QTimer timer_;
  Clock::time_point begun_;
  Clock::time_point last_;
  Clock::duration queued_;
  Clock::duration longest_{};
  Clock::duration longestByClock_{};
  std::string stalls_;
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> paused_;
  std::atomic<bool> done_{false};
  std::thread canary_;
};

// Runs the GUI thread's event loop (as the program does, with no sleeps in
// between) until done() holds; false after timeoutMs.
bool runUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  check.start(2);
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  if (!done()) loop.exec();
  return done();
}

// The push button of the window showing `text`, or null.
QPushButton* buttonShowing(const Window& w, const char* text) {
  for (auto* b : w.main->findChildren<QPushButton*>()) {
    if (b->text() == QString::fromUtf8(text)) return b;
  }
  return nullptr;
}

class RunTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    tokens_ = &appTokens();
    spv_ = std::make_unique<testing::SpvStandin>();
    spv_->acceptCert(tokens_->abcCert);
    anaf::Message m;
    m.DataCreare = "202501151030";
    m.CIF = "12345678";
    m.IDSolicit = "5001";
    m.Detalii = "Factura 1 de la furnizor";
    m.Tip = "FACTURA PRIMITA";
    m.ID = "3001";
    spv_->addMessage(m, "%PDF-1.4 factura", 1);
    ingest_ = testing::IngestStandin::secure();
  }
  void TearDown() override {
    if (gate_) gate_->release();
    WindowTest::TearDown();
  }

  // A window filled for a run on token ABC, pointed at the stand-ins.
  Window ready(const char* every) {
    Window w = make("");
    UI& ui = *w.ui;
    ui.form->moduleEdit()->setText(q(tokens_->hsm.module()));
    w.detect();
    const int abc =
        ui.picker->combo()->findText(q("ABC  (slot " + std::to_string(tokens_->abcSlot) + ")"));
    EXPECT_GE(abc, 0);
    ui.picker->combo()->setCurrentIndex(abc);
    ui.run->pinEdit()->setText(kAbcPin);
    ui.form->zileEdit()->setText("7");
    ui.form->cifsEdit()->setPlainText("12345678");
    ui.form->outDirEdit()->setText(q(outDir()));
    ui.form->everyEdit()->setText(every);
    ui.form->ingURLEdit()->setText(q(ingest_->url()));
    ui.form->ingKeyEdit()->setText("cheie-test");
    ui.openOptions.spv.baseUrl = spv_->baseUrl();
    ui.openOptions.spv.extraCaFile = testing::TestPki::shared().caFile;
    ui.openOptions.spv.timeout = 20s;
    ui.openOptions.ingest.extraCaFile = testing::TestPki::shared().caFile;
    ui.openOptions.ingest.timeout = 20s;
    drain();
    ui.logBox->clear();
    return w;
  }

  // Holds the pass's list (the second one: the first proves the
  // certificate while the session opens).
  void holdThePass() {
    gate_ = std::make_shared<ListGate>(2);
    spv_->handle([g = gate_](const testing::SpvRequest& r) { return (*g)(r); });
  }

  std::string outDir() const { return home() + "/spv"; }

  // Until the pass's list is held, or the run ended without getting there.
  bool waitHeld(const Window& w) {
    return waitFor([&] { return gate_->held() || (!w.ui->running() && !w.ui->busy()); },
                   60000) &&
           gate_->held();
  }

  bool waitIdle(const Window& w) {
    return waitFor([&] { return !w.ui->running() && !w.ui->busy(); }, 60000);
  }

  // The buttons and the status as the launch of a run left them, once its
  // start was prepared.
  struct AtLaunch {
    bool seen = false;
    bool startEnabled = true;
    bool stopEnabled = false;
  };
  std::shared_ptr<AtLaunch> watchLaunch(const Window& w) {
    auto at = std::make_shared<AtLaunch>();
    QObject::connect(w.ui->controller, &RunController::started, w.ui, [at, ui = w.ui] {
      at->seen = true;
      at->startEnabled = ui->run->startButton()->isEnabled();
      at->stopEnabled = ui->run->stopButton()->isEnabled();
    });
    return at;
  }

  AppTokens* tokens_ = nullptr;
  std::unique_ptr<testing::SpvStandin> spv_;
  std::unique_ptr<testing::IngestStandin> ingest_;
  std::shared_ptr<ListGate> gate_;
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST_F(RunTest, ASessionThatCannotOpenIsReportedThreeTimesAndTheButtonsComeBack) {
  // No module anywhere and no PEM files: no certificate source at all.
  Window w = make("");
  w.ui->form->moduleEdit()->setText("");
  w.ui->run->pinEdit()->setText("1234");
  w.ui->form->outDirEdit()->setText(q(outDir()));
  w.ui->form->everyEdit()->setText("0");
  config::Config expectedCfg = w.ui->buildConfig()->cfg;
  ASSERT_EQ(expectedCfg.PKCS11Module, "");
  auto expected = token::ClientCertificates(expectedCfg);
  ASSERT_FALSE(expected.ok());
  const std::string why = expected.error().text();

  const auto launched = watchLaunch(w);
  w.ui->run->startButton()->click();
  EXPECT_FALSE(w.ui->run->startButton()->isEnabled());  // while the start is prepared
  ASSERT_TRUE(waitIdle(w)) << w.log();
  EXPECT_TRUE(launched->seen);
  EXPECT_FALSE(launched->startEnabled);
  EXPECT_TRUE(launched->stopEnabled);

  const std::string log = w.log();
  EXPECT_EQ(log.rfind("→ Setări salvate în " + config::StatePath().string(), 0), 0u) << log;
  EXPECT_NE(log.find("\n→ ✗ " + why), std::string::npos) << log;
  EXPECT_EQ(w.status(), "Eroare.");
  EXPECT_EQ(w.dialogs->errors, QStringList{q(why)});
  EXPECT_EQ(w.dialogs->summaries, QStringList{QString::fromUtf8(texts::fault::kOther)});
  EXPECT_TRUE(w.ui->run->startButton()->isEnabled());
  EXPECT_FALSE(w.ui->run->stopButton()->isEnabled());
  EXPECT_EQ(spv_->connections(), 0);
}

// The dialog of a run that ended on an error says first, in a sentence,
// what went wrong, chosen from the error's kind; the error's own text stays
// as it is, and the log and the status line say what they always said.
TEST_F(RunTest, AFailedRunsDialogSaysWhatWentWrongBeforeTheErrorsOwnText) {
  struct Case {
    const char* name;
    const char* pin;
    bool refuseAll;  // SPV refuses the token's certificate
    const char* sentence;
    const char* errorStart;
  };
  const Case cases[] = {
      {"a wrong PIN", "9999", false, texts::fault::kPinRefused, "opening token (slot "},
      {"every certificate refused", kAbcPin, true, texts::fault::kCertRefused,
       "niciun certificat de pe token nu a fost acceptat de ANAF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refuseAll) spv_ = std::make_unique<testing::SpvStandin>();
    Window w = ready("0");
    w.ui->run->pinEdit()->setText(c.pin);
    w.ui->run->startButton()->click();
    ASSERT_TRUE(waitIdle(w)) << w.log();
    EXPECT_EQ(w.status(), "Eroare.");
    ASSERT_EQ(w.dialogs->summaries.size(), 1) << w.log();
    EXPECT_EQ(w.dialogs->summaries.front(), QString::fromUtf8(c.sentence));
    ASSERT_EQ(w.dialogs->errors.size(), 1);
    const std::string text = w.dialogs->errors.front().toStdString();
    EXPECT_EQ(text.rfind(c.errorStart, 0), 0u) << text;
    // The log has the error's own line, unchanged.
    EXPECT_NE(w.log().find("→ ✗ " + text), std::string::npos) << w.log();
  }
}

// The error dialog itself: the sentence first; a short error text under it,
// a long one (the technical chain) under "Detalii".
TEST_F(RunTest, TheErrorDialogPutsALongTechnicalTextUnderDetalii) {
  struct Case {
    const char* name;
    QString text;
    bool detailed;
  };
  const QString longText = QString::fromUtf8(
      "niciun certificat de pe token nu a fost acceptat de ANAF (vezi erorile de mai sus — de "
      "obicei certificatul nu e înrolat în SPV pentru serviciul web): GET /listaMesaje?cif=1&"
      "zile=30: OpenSSL SSL_read: error:0A000418:SSL routines::tlsv1 alert unknown ca, errno 0");
  const Case cases[] = {
      {"short", QStringLiteral("opening token (slot 1): pkcs11: 0xA0: CKR_PIN_INCORRECT"), false},
      {"long", longText, true},
      {"on two lines", QStringLiteral("first\nsecond"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QString shown, details, button;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      shown = box->text();
      details = box->detailedText();
      for (QAbstractButton* b : box->buttons()) {
        if (box->buttonRole(b) == QMessageBox::ActionRole) button = b->text();
      }
      box->accept();
    });
    QtDialogs().failure(nullptr, QString::fromUtf8(texts::fault::kCertRefused), c.text);
    EXPECT_TRUE(shown.startsWith(QString::fromUtf8(texts::fault::kCertRefused))) << shown.toStdString();
    if (c.detailed) {
      EXPECT_EQ(details, c.text);
      EXPECT_EQ(shown, QString::fromUtf8(texts::fault::kCertRefused));
      EXPECT_EQ(button, QString::fromUtf8(texts::kShowDetails));
    } else {
      EXPECT_TRUE(details.isEmpty());
      EXPECT_TRUE(shown.endsWith(c.text)) << shown.toStdString();
    }
  }
}

TEST_F(RunTest, ASinglePassEndsByItselfWithTerminat) {
  Window w = ready("0");
  holdThePass();
  w.ui->run->startButton()->click();
  ASSERT_TRUE(waitHeld(w)) << w.log();
  EXPECT_FALSE(w.ui->run->startButton()->isEnabled());
  EXPECT_TRUE(w.ui->run->stopButton()->isEnabled());
  EXPECT_EQ(w.status(), "Rulează…");  // the worker is inside the pass
  EXPECT_TRUE(w.ui->running());
  gate_->release();
  ASSERT_TRUE(waitIdle(w)) << w.log();

  EXPECT_EQ(w.status(), "Terminat.");
  EXPECT_TRUE(w.dialogs->errors.isEmpty()) << w.dialogs->errors.join("; ").toStdString();
  EXPECT_TRUE(w.ui->run->startButton()->isEnabled());
  EXPECT_FALSE(w.ui->run->stopButton()->isEnabled());
  const std::string log = w.log();
  EXPECT_EQ(count(log, "Gata. total=1 descarcate=1 sarite=0 erori=0"), 1u) << log;
  EXPECT_EQ(log.find("✗"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(outDir()));
  EXPECT_TRUE(ingest_->waitForRequests(1, 5s));

  // A second run starts from the same window, finds the message stored and
  // does not forward it again.
  gate_.reset();
  spv_->handle(nullptr);
  w.ui->run->startButton()->click();
  ASSERT_TRUE(waitIdle(w)) << w.log();
  const std::string log2 = w.log();
  EXPECT_EQ(count(log2, "Gata. total=1 descarcate=0 sarite=1 erori=0"), 1u) << log2;
  EXPECT_EQ(w.status(), "Terminat.");
  EXPECT_EQ(ingest_->requestCount(), 1u);
}

TEST_F(RunTest, APositiveIntervalRunsUntilOpresteThenEndsWithTerminat) {
  Window w = ready("60");
  holdThePass();
  w.ui->run->startButton()->click();
  ASSERT_TRUE(waitHeld(w)) << w.log();

  // Stopped while a request is in flight: the request runs to its end first.
  w.ui->run->stopButton()->click();
  EXPECT_EQ(w.status(), "Se oprește…");
  EXPECT_TRUE(w.ui->running());
  EXPECT_TRUE(w.ui->run->stopButton()->isEnabled());
  w.ui->run->stopButton()->click();  // again: nothing new to cancel
  EXPECT_EQ(w.status(), "Se oprește…");
  ASSERT_TRUE(w.ui->controller->stopSource().has_value());
  EXPECT_TRUE(w.ui->controller->stopSource()->stop_requested());
  gate_->release();
  ASSERT_TRUE(waitIdle(w)) << w.log();

  EXPECT_EQ(w.status(), "Terminat.");
  EXPECT_TRUE(w.ui->run->startButton()->isEnabled());
  EXPECT_FALSE(w.ui->run->stopButton()->isEnabled());
  EXPECT_TRUE(w.dialogs->errors.isEmpty());
}

TEST_F(RunTest, AStoppedTimerWaitEndsAtOnce) {
  Window w = ready("60");
  w.ui->run->startButton()->click();
  // The first pass is over and the loop waits an hour for its next tick.
  ASSERT_TRUE(waitFor([&] { return w.log().find("Gata.") != std::string::npos; }, 60000));
  drain();
  EXPECT_TRUE(w.ui->running());
  const auto t0 = std::chrono::steady_clock::now();
  w.ui->onStop();
  ASSERT_TRUE(waitIdle(w)) << w.log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(w.status(), "Terminat.");
  EXPECT_EQ(count(w.log(), "Gata."), 1u);
}

TEST_F(RunTest, ClosingTheWindowDoesNotWaitForTheRun) {
  Window w = ready("0");
  holdThePass();
  w.ui->run->startButton()->click();
  ASSERT_TRUE(waitHeld(w)) << w.log();
  const std::weak_ptr<const void> lifeline = w.ui->lifeline();

  const auto t0 = std::chrono::steady_clock::now();
  w.main.reset();  // the window, and the record with it
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(lifeline.expired());  // the worker is still inside its pass

  // Left alone, the worker ends by itself and touches nothing of the window.
  gate_->release();
  ASSERT_TRUE(waitFor([&] { return lifeline.expired(); }, 60000));
}

// Enter in the PIN field starts a run; when it ends the focus is back on
// "Pornește". The pass starts with its local date and time, and the time
// line says when it ended.
TEST_F(RunTest, EnterStartsARunThatLeavesTheTimeLineAndTheFocusOnStart) {
  Window w = ready("0");
  w.main->show();
  w.ui->run->pinEdit()->setFocus();
  const auto launched = watchLaunch(w);
  QTest::keyClick(w.ui->run->pinEdit(), Qt::Key_Return);
  ASSERT_TRUE(waitIdle(w)) << w.log();
  EXPECT_TRUE(launched->seen);
  EXPECT_EQ(w.status(), "Terminat.");
  const std::string log = w.log();
  const std::size_t at = log.find("\n→ Verificare ");
  ASSERT_NE(at, std::string::npos) << log;
  // "Verificare 16.12.2026 14:03:07", then the pass's own lines.
  const std::string stamp = log.substr(at + std::string("\n→ Verificare ").size(), 19);
  EXPECT_TRUE(QDateTime::fromString(q(stamp), "dd.MM.yyyy HH:mm:ss").isValid()) << stamp;
  EXPECT_LT(at, log.find("→ listaMesaje 12345678")) << log;
  const QString line = w.ui->run->timeLabel()->text();
  EXPECT_TRUE(line.startsWith(QString::fromUtf8("Ultima verificare: "))) << line.toStdString();
  EXPECT_FALSE(line.contains(QString::fromUtf8("următoarea"))) << line.toStdString();
  EXPECT_EQ(w.main->focusWidget(), w.ui->run->startButton());
  EXPECT_FALSE(w.ui->run->progress()->isVisible());
}

// In auto mode the time line names the next check; "Verifică acum" runs a
// pass at once instead of waiting for it.
TEST_F(RunTest, CheckNowRunsAPassWhileAutoModeWaits) {
  Window w = ready("60");
  w.ui->run->startButton()->click();
  ASSERT_TRUE(waitFor([&] {
    return w.ui->run->timeLabel()->text().contains(QString::fromUtf8(" · următoarea: "));
  }, 60000)) << w.log();
  EXPECT_EQ(count(w.log(), "Gata."), 1u);
  const auto t0 = std::chrono::steady_clock::now();
  w.ui->onCheckNow();
  ASSERT_TRUE(waitFor([&] { return count(w.log(), "Gata.") == 2u; }, 60000)) << w.log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50s);
  EXPECT_TRUE(w.ui->running());
  w.ui->onStop();
  ASSERT_TRUE(waitIdle(w)) << w.log();
  EXPECT_EQ(count(w.log(), "Verificare "), 2u) << w.log();
  EXPECT_EQ(w.status(), "Terminat.");
}

// Without a tray, closing the window during an auto run asks first; no
// means the window and the run stay. With no run, a close is a close.
TEST_F(RunTest, ClosingDuringAnAutoRunWithoutATrayAsksFirst) {
  Window w = ready("60");
  w.main->show();
  ASSERT_FALSE(w.ui->tray->available());  // offscreen: no tray host
  w.ui->run->startButton()->click();
  ASSERT_TRUE(waitFor([&] { return w.log().find("Gata.") != std::string::npos; }, 60000));
  w.dialogs->confirmAnswer = false;
  EXPECT_FALSE(w.main->close());
  EXPECT_EQ(w.dialogs->confirmAsked, 1);
  EXPECT_TRUE(w.main->isVisible());
  EXPECT_TRUE(w.ui->running());
  EXPECT_FALSE(w.ui->controller->stopSource()->stop_requested());
  EXPECT_EQ(count(w.log(), "⚠ zona de notificare (tray) nu există"), 1u) << w.log();

  w.dialogs->confirmAnswer = true;
  EXPECT_TRUE(w.main->close());
  EXPECT_EQ(w.dialogs->confirmAsked, 2);
  EXPECT_TRUE(w.ui->controller->stopSource()->stop_requested());
  ASSERT_TRUE(waitIdle(w)) << w.log();
  EXPECT_EQ(count(w.log(), "⚠ zona de notificare (tray) nu există"), 1u) << w.log();

  // No run: nothing is asked.
  w.main->show();
  EXPECT_TRUE(w.main->close());
  EXPECT_EQ(w.dialogs->confirmAsked, 2);
}

}  // namespace
}  // namespace kelvarin::app::test

namespace kelvarin::app::test {
namespace {

// A log with what differs between two runs of the same messages taken out:
// the pass's date and time, the output folder and the module's path, and
// the line, said once, that no notification service answered.
std::string comparable(std::string log, const std::string& outDir, const std::string& module) {
  log = std::regex_replace(log, std::regex("Verificare [0-9.: ]+"), "Verificare <at>");
  std::string kept;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line == std::string("→ ") + texts::kLogNoNotify) continue;
    kept += (kept.empty() ? "" : "\n") + line;
  }
  log = kept;
  for (const auto& [from, to] : {std::pair{outDir, "<out>"}, std::pair{module, "<module>"}}) {
    for (auto at = log.find(from); at != std::string::npos; at = log.find(from, at)) {
      log.replace(at, from.size(), to);
    }
  }
  return log;
}

// A module whose slot listing takes 3 s, during detection and during a
// start: the window never stops painting for more than 50 ms, the buttons
// say what goes on and come back, and what the user gets is what the quick
// module gives.
TEST_F(RunTest, ASlowTokenListingNeverStallsTheWindow) {
  ListingGate gate(home() + "/listing");
  ASSERT_TRUE(gate.loaded()) << dlerror();

  // The quick module (SoftHSM itself): its options and its run.
  Window w = ready("0");
  const std::string abc = "ABC  (slot " + std::to_string(tokens_->abcSlot) + ")";
  QStringList quickOptions;
  for (int i = 0; i < w.ui->picker->combo()->count(); ++i) quickOptions << w.ui->picker->combo()->itemText(i);
  w.ui->run->startButton()->click();
  ASSERT_TRUE(waitIdle(w)) << w.log();
  const std::string quickLog = comparable(w.log(), outDir(), tokens_->hsm.module());
  ASSERT_EQ(w.status(), "Terminat.") << quickLog;
  ASSERT_NE(quickLog.find("Gata. total=1 descarcate=1 sarite=0 erori=0"), std::string::npos)
      << quickLog;

  // The same tokens behind the slow module, into a folder of their own.
  const std::string slowOut = home() + "/spv-slow";
  w.ui->logBox->clear();
  w.ui->form->moduleEdit()->setText(q(ListingGate::path()));
  w.ui->form->outDirEdit()->setText(q(slowOut));
  gate.slow("3000");
  StallMeter meter;

  const auto detectStarted = std::chrono::steady_clock::now();
  w.ui->onDetect();
  QPushButton* detect = buttonShowing(w, texts::kDetecting);
  ASSERT_NE(detect, nullptr);
  EXPECT_FALSE(detect->isEnabled());
  ASSERT_TRUE(runUntil([&] { return !w.ui->busy(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - detectStarted, 2900ms);  // it did list slowly
  EXPECT_EQ(detect->text(), q(texts::kDetect));
  EXPECT_TRUE(detect->isEnabled());
  QStringList slowOptions;
  for (int i = 0; i < w.ui->picker->combo()->count(); ++i) slowOptions << w.ui->picker->combo()->itemText(i);
  EXPECT_EQ(slowOptions, quickOptions);
  EXPECT_TRUE(w.dialogs->errors.isEmpty()) << w.dialogs->errors.join("; ").toStdString();
  w.ui->picker->combo()->setCurrentIndex(w.ui->picker->combo()->findText(q(abc)));
  EXPECT_NE(w.log().find("→ Găsite " + std::to_string(quickOptions.size()) + " token-uri"),
            std::string::npos);
  w.ui->logBox->clear();

  // The start's check lists slowly too; the run's own opening then lists
  // at full speed, so the test waits for one slow listing only.
  const int before = gate.listings();
  w.ui->run->startButton()->click();
  EXPECT_EQ(w.ui->run->startButton()->text(), q(texts::kStartChecking));
  EXPECT_FALSE(w.ui->run->startButton()->isEnabled());
  ASSERT_TRUE(runUntil([&] { return gate.listings() > before; }));
  gate.open();
  ASSERT_TRUE(runUntil([&] { return !w.ui->running() && !w.ui->busy(); }));
  EXPECT_LT(meter.longest(), 50ms) << meter.stalls();
  std::printf("longest stall of the GUI thread: %lld ms (%s)\n",
              static_cast<long long>(meter.longest().count()), meter.stalls().c_str());

  EXPECT_EQ(w.ui->run->startButton()->text(), q(texts::kStart));
  EXPECT_TRUE(w.ui->run->startButton()->isEnabled());
  EXPECT_EQ(w.status(), "Terminat.");
  EXPECT_TRUE(w.dialogs->errors.isEmpty()) << w.dialogs->errors.join("; ").toStdString();
  EXPECT_EQ(comparable(w.log(), slowOut, ListingGate::path()), quickLog);
}

// A module that never answers its listing: detection ends at the bound in
// its error and the Romanian hint, and a start ends as a run on a module
// that hung does, the window painting all along.
TEST_F(RunTest, AHungTokenListingEndsInTheHintAndNeverFreezesTheWindow) {
  ListingGate gate(home() + "/listing");
  ASSERT_TRUE(gate.loaded()) << dlerror();
  Window w = make("");
  w.ui->form->moduleEdit()->setText(q(ListingGate::path()));
  w.ui->run->pinEdit()->setText(kAbcPin);
  w.ui->form->outDirEdit()->setText(q(outDir()));
  w.ui->openOptions.login.loginTimeout = 300ms;
  gate.slow("hang");
  StallMeter meter;

  w.ui->onDetect();
  ASSERT_TRUE(runUntil([&] { return !w.ui->busy(); }));
  EXPECT_EQ(w.dialogs->errors,
            QStringList{q("the module did not answer the token listing within 300ms")});
  const std::string hint = "→ ℹ Token-ul nu a răspuns la timp";
  EXPECT_EQ(w.log().rfind(hint, 0), 0u) << w.log();
  EXPECT_EQ(w.ui->picker->combo()->count(), 0);
  ASSERT_NE(buttonShowing(w, texts::kDetect), nullptr);
  EXPECT_TRUE(buttonShowing(w, texts::kDetect)->isEnabled());

  w.ui->logBox->clear();
  w.dialogs->errors.clear();
  w.ui->run->startButton()->click();
  ASSERT_TRUE(runUntil([&] { return !w.ui->running() && !w.ui->busy(); }));
  EXPECT_LT(meter.longest(), 50ms) << meter.stalls();
  EXPECT_EQ(w.status(), "Eroare.");
  ASSERT_EQ(w.dialogs->errors.size(), 1);
  EXPECT_TRUE(w.dialogs->errors[0].contains(
      q("the module did not answer the token listing earlier; restart the program")))
      << w.dialogs->errors[0].toStdString();
  const std::string log = w.log();
  EXPECT_NE(log.find("\n" + hint), std::string::npos) << log;
  EXPECT_TRUE(w.ui->run->startButton()->isEnabled());
  gate.open();  // lets the hung listing go before the process ends
}

}  // namespace
}  // namespace kelvarin::app::test
