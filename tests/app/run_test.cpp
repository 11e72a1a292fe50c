// Runs from the window against the local SPV and ingest stand-ins, with the
// session's certificate on a SoftHSM token: the buttons, the status line, the
// log and the dialog through a failed opening, a single pass, a stopped
// timer, and a window closed in the middle of a run.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/progress.hpp"
#include "app/run/run_controller.hpp"
#include "app/texts.hpp"
#include "app/desktop/tray.hpp"
#include "app_support.hpp"
#include "config/config.hpp"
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
    ui.moduleEdit->setText(q(tokens_->hsm.module()));
    ui.onDetect();
    const int abc =
        ui.tokenCombo->findText(q("ABC  (slot " + std::to_string(tokens_->abcSlot) + ")"));
    EXPECT_GE(abc, 0);
    ui.tokenCombo->setCurrentIndex(abc);
    ui.pinEdit->setText(kAbcPin);
    ui.zileEdit->setText("7");
    ui.cifsEdit->setPlainText("12345678");
    ui.outDirEdit->setText(q(outDir()));
    ui.everyEdit->setText(every);
    ui.ingURLEdit->setText(q(ingest_->url()));
    ui.ingKeyEdit->setText("cheie-test");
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
    return waitFor([&] { return gate_->held() || !w.ui->running(); }, 60000) && gate_->held();
  }

  bool waitIdle(const Window& w) {
    return waitFor([&] { return !w.ui->running(); }, 60000);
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
  w.ui->moduleEdit->setText("");
  w.ui->pinEdit->setText("1234");
  w.ui->outDirEdit->setText(q(outDir()));
  w.ui->everyEdit->setText("0");
  config::Config expectedCfg = w.ui->buildConfig()->cfg;
  ASSERT_EQ(expectedCfg.PKCS11Module, "");
  auto expected = token::ClientCertificates(expectedCfg);
  ASSERT_FALSE(expected.ok());
  const std::string why = expected.error().text();

  w.ui->startButton->click();
  EXPECT_FALSE(w.ui->startButton->isEnabled());
  EXPECT_TRUE(w.ui->stopButton->isEnabled());
  ASSERT_TRUE(waitIdle(w)) << w.log();

  const std::string log = w.log();
  EXPECT_EQ(log.rfind("→ Setări salvate în " + config::StatePath().string(), 0), 0u) << log;
  EXPECT_NE(log.find("\n→ ✗ " + why), std::string::npos) << log;
  EXPECT_EQ(w.status(), "Eroare.");
  EXPECT_EQ(w.dialogs->errors, QStringList{q(why)});
  EXPECT_EQ(w.dialogs->summaries, QStringList{QString::fromUtf8(texts::fault::kOther)});
  EXPECT_TRUE(w.ui->startButton->isEnabled());
  EXPECT_FALSE(w.ui->stopButton->isEnabled());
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
    w.ui->pinEdit->setText(c.pin);
    w.ui->startButton->click();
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
  w.ui->startButton->click();
  EXPECT_FALSE(w.ui->startButton->isEnabled());
  EXPECT_TRUE(w.ui->stopButton->isEnabled());
  ASSERT_TRUE(waitHeld(w)) << w.log();
  EXPECT_EQ(w.status(), "Rulează…");  // the worker is inside the pass
  EXPECT_TRUE(w.ui->running());
  gate_->release();
  ASSERT_TRUE(waitIdle(w)) << w.log();

  EXPECT_EQ(w.status(), "Terminat.");
  EXPECT_TRUE(w.dialogs->errors.isEmpty()) << w.dialogs->errors.join("; ").toStdString();
  EXPECT_TRUE(w.ui->startButton->isEnabled());
  EXPECT_FALSE(w.ui->stopButton->isEnabled());
  const std::string log = w.log();
  EXPECT_EQ(count(log, "Gata. total=1 descarcate=1 sarite=0 erori=0"), 1u) << log;
  EXPECT_EQ(log.find("✗"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(outDir()));
  EXPECT_TRUE(ingest_->waitForRequests(1, 5s));

  // A second run starts from the same window, finds the message stored and
  // does not forward it again.
  gate_.reset();
  spv_->handle(nullptr);
  w.ui->startButton->click();
  ASSERT_TRUE(waitIdle(w)) << w.log();
  const std::string log2 = w.log();
  EXPECT_EQ(count(log2, "Gata. total=1 descarcate=0 sarite=1 erori=0"), 1u) << log2;
  EXPECT_EQ(w.status(), "Terminat.");
  EXPECT_EQ(ingest_->requestCount(), 1u);
}

TEST_F(RunTest, APositiveIntervalRunsUntilOpresteThenEndsWithTerminat) {
  Window w = ready("60");
  holdThePass();
  w.ui->startButton->click();
  ASSERT_TRUE(waitHeld(w)) << w.log();

  // Stopped while a request is in flight: the request runs to its end first.
  w.ui->stopButton->click();
  EXPECT_EQ(w.status(), "Se oprește…");
  EXPECT_TRUE(w.ui->running());
  EXPECT_TRUE(w.ui->stopButton->isEnabled());
  w.ui->stopButton->click();  // again: nothing new to cancel
  EXPECT_EQ(w.status(), "Se oprește…");
  ASSERT_TRUE(w.ui->controller->stopSource().has_value());
  EXPECT_TRUE(w.ui->controller->stopSource()->stop_requested());
  gate_->release();
  ASSERT_TRUE(waitIdle(w)) << w.log();

  EXPECT_EQ(w.status(), "Terminat.");
  EXPECT_TRUE(w.ui->startButton->isEnabled());
  EXPECT_FALSE(w.ui->stopButton->isEnabled());
  EXPECT_TRUE(w.dialogs->errors.isEmpty());
}

TEST_F(RunTest, AStoppedTimerWaitEndsAtOnce) {
  Window w = ready("60");
  w.ui->startButton->click();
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
  w.ui->startButton->click();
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
  w.ui->pinEdit->setFocus();
  QTest::keyClick(w.ui->pinEdit, Qt::Key_Return);
  EXPECT_TRUE(w.ui->running());
  ASSERT_TRUE(waitIdle(w)) << w.log();
  EXPECT_EQ(w.status(), "Terminat.");
  const std::string log = w.log();
  const std::size_t at = log.find("\n→ Verificare ");
  ASSERT_NE(at, std::string::npos) << log;
  // "Verificare 16.12.2026 14:03:07", then the pass's own lines.
  const std::string stamp = log.substr(at + std::string("\n→ Verificare ").size(), 19);
  EXPECT_TRUE(QDateTime::fromString(q(stamp), "dd.MM.yyyy HH:mm:ss").isValid()) << stamp;
  EXPECT_LT(at, log.find("→ listaMesaje 12345678")) << log;
  const QString line = w.ui->timeLabel->text();
  EXPECT_TRUE(line.startsWith(QString::fromUtf8("Ultima verificare: "))) << line.toStdString();
  EXPECT_FALSE(line.contains(QString::fromUtf8("următoarea"))) << line.toStdString();
  EXPECT_EQ(w.main->focusWidget(), w.ui->startButton);
  EXPECT_FALSE(w.ui->progress->isVisible());
}

// In auto mode the time line names the next check; "Verifică acum" runs a
// pass at once instead of waiting for it.
TEST_F(RunTest, CheckNowRunsAPassWhileAutoModeWaits) {
  Window w = ready("60");
  w.ui->startButton->click();
  ASSERT_TRUE(waitFor([&] {
    return w.ui->timeLabel->text().contains(QString::fromUtf8(" · următoarea: "));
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
  w.ui->startButton->click();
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
