// The window as it is built, the pickers beside the entries, the readings of
// the form, saving and restoring the settings, the status line and the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPixmapCache>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitterHandle>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QHeaderView>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/progress.hpp"
#include "app/run/run_controller.hpp"
#include "app/inbox/inbox_seams.hpp"
#include "app/inbox/inbox_view.hpp"
#include "app/texts.hpp"
#include "app_support.hpp"
#include "config/config.hpp"

namespace kelvarin::app::test {
namespace {

QString q(const char* s) { return QString::fromUtf8(s); }

QPushButton* buttonNamed(QWidget* root, const char* text) {
  for (auto* b : root->findChildren<QPushButton*>()) {
    if (b->text() == q(text)) return b;
  }
  return nullptr;
}

QLabel* labelNamed(QWidget* root, const char* text) {
  for (auto* l : root->findChildren<QLabel*>()) {
    if (l->text() == q(text)) return l;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The window as built, before and after the saved settings.

TEST_F(WindowTest, InitialFormShowsTheProbedModuleAndTheDefaults) {
  const std::string probed = config::DefaultPKCS11Module();
  Window w = make();  // the real probe
  UI& ui = *w.ui;

  EXPECT_EQ(w.main->windowTitle(), q("ORVANE · Kelvarin"));
  EXPECT_EQ(w.main->size(), QSize(760, 680));

  EXPECT_EQ(ui.form->moduleEdit()->text().toStdString(), probed);
  EXPECT_EQ(ui.form->moduleEdit()->placeholderText(), q(texts::kModulePlaceholder));
  EXPECT_TRUE(ui.form->moduleEdit()->isEnabled());

  EXPECT_EQ(ui.picker->combo()->count(), 0);
  EXPECT_EQ(ui.picker->combo()->currentIndex(), -1);
  EXPECT_EQ(ui.picker->combo()->placeholderText(), q("apasă „Detectează token-uri”"));

  EXPECT_EQ(ui.run->pinEdit()->text(), QString());
  EXPECT_EQ(ui.run->pinEdit()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(ui.run->pinEdit()->placeholderText(), q("PIN token"));

  EXPECT_EQ(ui.form->zileEdit()->text(), q("30"));
  EXPECT_EQ(ui.form->zileEdit()->placeholderText(), QString());
  EXPECT_EQ(ui.form->cifsEdit()->toPlainText(), QString());
  EXPECT_EQ(ui.form->cifsEdit()->placeholderText(),
            q("CIF-uri, unul pe linie (gol = tot scope-ul certificatului)"));
  EXPECT_GE(ui.form->cifsEdit()->height(), 2 * ui.form->cifsEdit()->fontMetrics().lineSpacing());
  EXPECT_EQ(ui.form->outDirEdit()->text(), q("spv_downloads"));

  EXPECT_EQ(ui.form->ingURLEdit()->text(), q(defaultIngestURL()));
  EXPECT_TRUE(ui.form->ingURLEdit()->text().startsWith("https://"));
  EXPECT_TRUE(ui.form->ingURLEdit()->text().endsWith("/api/v1/spv/ingest"));
  EXPECT_FALSE(ui.form->ingURLEdit()->isEnabled());

  EXPECT_EQ(ui.form->ingKeyEdit()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(ui.form->ingKeyEdit()->placeholderText(), q("API key orvane (opțional)"));
  EXPECT_EQ(ui.form->everyEdit()->text(), q("0"));

  EXPECT_EQ(ui.run->statusLabel()->text(), q("Pregătit."));
  EXPECT_FALSE(ui.run->statusLabel()->wordWrap());
  EXPECT_EQ(ui.logBox->toPlainText(), QString());
  EXPECT_TRUE(ui.logBox->isReadOnly());
  EXPECT_EQ(ui.logBox->wordWrapMode(), QTextOption::WordWrap);

  EXPECT_EQ(ui.run->startButton()->text(), q("Pornește"));
  EXPECT_TRUE(ui.run->startButton()->isEnabled());
  EXPECT_TRUE(ui.run->startButton()->isDefault());
  EXPECT_EQ(ui.run->stopButton()->text(), q("Oprește"));
  EXPECT_FALSE(ui.run->stopButton()->isEnabled());
  EXPECT_FALSE(ui.run->stopButton()->isDefault());

  EXPECT_TRUE(ui.picker->savedLabel().empty());
  EXPECT_TRUE(ui.picker->tokens().empty());
  EXPECT_TRUE(ui.picker->labels().empty());
  EXPECT_FALSE(ui.controller->stopSource().has_value());
  EXPECT_FALSE(ui.running());
  EXPECT_FALSE(std::filesystem::exists(statePath()));  // building saves nothing
}

TEST_F(WindowTest, WithoutAProbedModuleTheEntryStartsEmptyButASavedPathFillsIt) {
  {
    Window w = make("");
    EXPECT_TRUE(w.ui->form->moduleEdit()->text().isEmpty());
    EXPECT_EQ(w.ui->form->moduleEdit()->placeholderText(), q(texts::kModulePlaceholder));
  }
  writeSettings(R"({"pkcs11_module": "/opt/vendor/libtoken.so"})");
  Window w = make("");
  EXPECT_EQ(w.ui->form->moduleEdit()->text(), q("/opt/vendor/libtoken.so"));
}

// The widget a user reaches by this accessible name (its own, or the text of
// the label that names it), or null.
QWidget* namedField(QWidget* root, const QString& name) {
  for (auto* l : root->findChildren<QLabel*>()) {
    if (l->text() != name || l->buddy() == nullptr) continue;
    QWidget* buddy = l->buddy();
    return buddy->focusProxy() != nullptr ? buddy->focusProxy() : buddy;
  }
  for (auto* w : root->findChildren<QWidget*>()) {
    if (w->accessibleName() == name) return w;
  }
  return nullptr;
}

// The widgets Tab walks through, from the first, as the keyboard meets them.
std::vector<QWidget*> tabOrder(QWidget* window) {
  std::vector<QWidget*> out;
  QWidget* first = window->nextInFocusChain();
  for (QWidget* w = first;; w = w->nextInFocusChain()) {
    if (w->isVisibleTo(window) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
        w->focusProxy() == nullptr) {
      out.push_back(w);
    }
    if (w->nextInFocusChain() == first) break;
  }
  return out;
}

bool reachable(QWidget* window, QWidget* w) {
  const auto order = tabOrder(window);
  return std::find(order.begin(), order.end(), w) != order.end();
}

// Every field, label and button is there with its text, named for the
// accessibility tree and reachable by the keyboard: on a first start the
// form is open; the run controls and the tabs are always in sight.
TEST_F(WindowTest, EveryFieldLabelAndButtonIsThereByNameAndByKeyboard) {
  Window w = make("/probe/mod.so");
  UI& ui = *w.ui;
  w.main->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main.get()));
  QWidget* content = w.main->centralWidget();
  ASSERT_TRUE(ui.form->isOpen());  // no settings file yet

  struct Row {
    const char* label;
    QWidget* field;
  };
  const Row rows[] = {
      {"Modul PKCS#11", ui.form->moduleEdit()},     {"Token", ui.picker->combo()},
      {"PIN", ui.run->pinEdit()},                   {"Zile (1–60)", ui.form->zileEdit()},
      {"CIF-uri", ui.form->cifsEdit()},             {"Folder ieșire", ui.form->outDirEdit()},
      {"orvane endpoint (fix)", ui.form->ingURLEdit()},
      {"orvane API key", ui.form->ingKeyEdit()},    {"Auto la X min (0=o dată)", ui.form->everyEdit()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(namedField(content, q(r.label)), r.field);
    EXPECT_EQ(r.field->accessibleName(), q(r.label));
    EXPECT_NE(labelNamed(content, r.label), nullptr);
    EXPECT_TRUE(r.field->isVisible());
    // The fixed URL is shown, never edited: the keyboard passes it by.
    EXPECT_EQ(reachable(w.main.get(), r.field), r.field != ui.form->ingURLEdit());
  }
  // The firms' names stand beside the CIFs, in their row.
  EXPECT_EQ(ui.form->cifNamesLabel()->parentWidget(), ui.form->cifsEdit()->parentWidget());
  for (const char* text : {"Auto", "Răsfoiește…", "Detectează token-uri", "Alege…",
                           "Salvează setări", "Pornește", "Setări", "Deschide jurnalul complet"}) {
    SCOPED_TRACE(text);
    QPushButton* b = buttonNamed(content, text);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->isVisible());
    EXPECT_TRUE(reachable(w.main.get(), b));
  }
  QPushButton* stop = buttonNamed(content, "Oprește");
  ASSERT_NE(stop, nullptr);
  EXPECT_TRUE(stop->isVisible());
  EXPECT_FALSE(stop->isEnabled());
  EXPECT_TRUE(reachable(w.main.get(), ui.form->startAtLoginBox()));
  EXPECT_EQ(ui.form->startAtLoginBox()->text(), q("Pornește la autentificare"));

  QLabel* title = labelNamed(content, "Descarcă inbox-ul SPV ANAF cu certificatul de pe token");
  QLabel* hint = labelNamed(content, "Token-ul USB trebuie conectat. PIN-ul nu se salvează.");
  QLabel* journal = labelNamed(content, "Jurnal");
  ASSERT_TRUE(title && hint && journal);
  EXPECT_TRUE(title->isVisible());
  EXPECT_TRUE(title->font().bold());
  EXPECT_FALSE(title->wordWrap());
  EXPECT_TRUE(hint->isVisible());
  EXPECT_FALSE(hint->font().bold());
  EXPECT_TRUE(hint->wordWrap());
  EXPECT_TRUE(journal->font().bold());
  bool separator = false;
  for (auto* f : content->findChildren<QFrame*>()) separator |= f->frameShape() == QFrame::HLine;
  EXPECT_TRUE(separator);

  // The rows of the form, in their order, each a label and its field.
  auto* form = content->findChild<QFormLayout*>();
  ASSERT_NE(form, nullptr);
  const char* formRows[] = {"Modul PKCS#11", "Token",          "Zile (1–60)",
                            "CIF-uri",       "Folder ieșire",  "orvane endpoint (fix)",
                            "orvane API key", "Auto la X min (0=o dată)"};
  ASSERT_EQ(form->rowCount(), 8);
  for (int i = 0; i < 8; ++i) {
    auto* label = qobject_cast<QLabel*>(form->itemAt(i, QFormLayout::LabelRole)->widget());
    ASSERT_NE(label, nullptr) << i;
    EXPECT_EQ(label->text(), q(formRows[i])) << i;
  }

  // Under the top, across the splitter: the inbox first, then the log.
  ASSERT_NE(ui.splitter, nullptr);
  EXPECT_EQ(ui.splitter->orientation(), Qt::Vertical);
  EXPECT_EQ(ui.splitter->widget(1), ui.tabs);
  ASSERT_EQ(ui.tabs->count(), 2);
  EXPECT_EQ(ui.tabs->tabText(0), q("Mesaje"));
  EXPECT_EQ(ui.tabs->widget(0), ui.inbox);
  EXPECT_EQ(ui.tabs->tabText(1), q("Jurnal"));
  EXPECT_TRUE(ui.tabs->widget(1)->isAncestorOf(ui.logBox));
  EXPECT_TRUE(ui.tabs->widget(1)->isAncestorOf(journal));
  EXPECT_EQ(ui.tabs->currentIndex(), 0);
  // The open form leaves the inbox room to read, in the window's first size.
  EXPECT_GT(ui.tabs->height(), 150);
  EXPECT_EQ(w.main->size(), QSize(760, 680));
}

// With saved settings the form is folded under the line that says what a
// start will run; "Setări" opens it and folds it again. Folding hides the
// fields from sight and from the keyboard, never removes them; the run
// controls stay.
TEST_F(WindowTest, SavedSettingsFoldTheFormUnderItsSummary) {
  writeSettings(R"({"zile": 30, "cifs": ["1", "2", "3"], "interval_minutes": 15})");
  Window w = make("/probe/mod.so");
  UI& ui = *w.ui;
  w.main->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main.get()));
  QPushButton* settings = ui.form->settingsButton();
  EXPECT_FALSE(ui.form->isOpen());
  EXPECT_EQ(settings->text(), q("Setări"));
  EXPECT_FALSE(settings->isChecked());
  EXPECT_EQ(ui.form->summaryLabel()->text(),
            q("primul token găsit · 3 CIF-uri · 30 zile · auto la 15 min"));
  EXPECT_TRUE(ui.form->summaryLabel()->isVisible());
  for (QWidget* hidden : std::initializer_list<QWidget*>{
           ui.form->moduleEdit(), ui.picker->combo(), ui.form->zileEdit(), ui.form->cifsEdit(),
           ui.form->everyEdit(), ui.form->saveButton()}) {
    EXPECT_FALSE(hidden->isVisible());
    EXPECT_FALSE(reachable(w.main.get(), hidden));
  }
  for (QWidget* shown : std::initializer_list<QWidget*>{
           ui.run->pinEdit(), ui.run->startButton(), settings, ui.run->fullLogButton()}) {
    EXPECT_TRUE(shown->isVisible());
    EXPECT_TRUE(reachable(w.main.get(), shown));
  }
  EXPECT_TRUE(ui.run->statusLabel()->isVisible());
  EXPECT_TRUE(ui.run->timeLabel()->isVisibleTo(w.main.get()));
  const int foldedTabs = ui.tabs->height();

  // Open: the fields are back, the first one has the focus, the top grows.
  settings->click();
  EXPECT_TRUE(ui.form->isOpen());
  EXPECT_TRUE(settings->isChecked());
  EXPECT_TRUE(ui.form->moduleEdit()->isVisible());
  EXPECT_TRUE(reachable(w.main.get(), ui.form->cifsEdit()));
  QTRY_VERIFY(ui.form->moduleEdit()->hasFocus());
  EXPECT_LT(ui.tabs->height(), foldedTabs);
  // Folded again from the keyboard, the focus stays on "Setări".
  QTest::keyClick(settings, Qt::Key_Space);
  EXPECT_FALSE(ui.form->isOpen());
  EXPECT_FALSE(ui.form->moduleEdit()->isVisible());
  EXPECT_EQ(ui.tabs->height(), foldedTabs);
}

// The line follows the fields as they are typed.
TEST_F(WindowTest, TheSummarySaysWhatAStartWillRun) {
  struct Case {
    const char* cifs;
    const char* zile;
    const char* every;
    const char* summary;
  };
  const Case cases[] = {
      {"", "30", "0", "primul token găsit · toate CIF-urile certificatului · 30 zile · o dată"},
      {" 12345678 \n\n", "1", "15", "primul token găsit · 1 CIF · 1 zi · auto la 15 min"},
      {"1\n2\n3", " 7 ", "+60", "primul token găsit · 3 CIF-uri · 7 zile · auto la +60 min"},
  };
  Window w = make("/probe/mod.so");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    w.ui->form->cifsEdit()->setPlainText(q(c.cifs));
    w.ui->form->zileEdit()->setText(q(c.zile));
    w.ui->form->everyEdit()->setText(q(c.every));
    EXPECT_EQ(w.ui->form->summaryLabel()->text(), q(c.summary));
  }
  // A detected token, the saved one chosen: the summary names it.
  w.ui->picker->setSavedLabel("ACC TOKEN");
  w.ui->picker->setTokens({token::TokenInfo{1, "Alt"}, token::TokenInfo{2, "ACC TOKEN"}});
  EXPECT_TRUE(w.ui->form->summaryLabel()->text().startsWith(q("Token ACC TOKEN · 3 CIF-uri")));
  // A label that says "token" first is not said twice; one that only starts
  // with the letters is a name like any other.
  const std::pair<const char*, const char*> labels[] = {
      {"Token Contabilitate", "Token Contabilitate · "},
      {"TOKEN-2", "TOKEN-2 · "},
      {"Tokenizer", "Token Tokenizer · "},
  };
  for (const auto& [label, summary] : labels) {
    SCOPED_TRACE(label);
    w.ui->picker->setSavedLabel(label);
    w.ui->picker->setTokens({token::TokenInfo{1, "Alt"}, token::TokenInfo{2, label}});
    EXPECT_TRUE(w.ui->form->summaryLabel()->text().startsWith(q(summary)))
        << w.ui->form->summaryLabel()->text().toStdString();
  }
}

// A start refused for a setting opens the form at that setting; the PIN,
// typed beside "Pornește", only takes the focus.
TEST_F(WindowTest, AStartRefusedForASettingOpensTheFormThere) {
  writeSettings(R"({"zile": 30})");
  Window w = make("/probe/mod.so");
  UI& ui = *w.ui;
  w.main->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main.get()));
  ASSERT_FALSE(ui.form->isOpen());

  ui.run->startButton()->click();  // no PIN
  EXPECT_EQ(w.dialogs->errors.value(0), q(texts::kErrPin));
  EXPECT_FALSE(ui.form->isOpen());
  QTRY_VERIFY(ui.run->pinEdit()->hasFocus());

  ui.run->pinEdit()->setText("1234");
  ui.form->everyEdit()->setText("-5");
  QTest::keyClick(ui.run->pinEdit(), Qt::Key_Return);
  EXPECT_EQ(w.dialogs->errors.value(1), q(texts::kErrEvery));
  EXPECT_TRUE(ui.form->isOpen());
  QTRY_VERIFY(ui.form->everyEdit()->hasFocus());
  EXPECT_FALSE(ui.running());
}

// The height a user drags the top to is kept between runs, for the folded
// and the open form each, in the view's state file, never in the settings.
TEST_F(WindowTest, TheTopsHeightIsKeptBetweenRunsInTheViewState) {
  writeSettings(R"({"zile": 30})");
  const std::string settingsBefore = readFile(statePath());
  int dragged = 0;
  {
    Window w = make("/probe/mod.so");
    w.main->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main.get()));
    QSplitter* splitter = w.ui->splitter;
    QTRY_VERIFY(splitter->sizes().value(0) > 0);
    const int before = splitter->sizes().value(0);
    // A drag of the handle 120 pixels down.
    QSplitterHandle* handle = splitter->handle(1);
    const QPoint from(handle->width() / 2, handle->height() / 2);
    QTest::mousePress(handle, Qt::LeftButton, {}, from);
    QTest::mouseMove(handle, from + QPoint(0, 60));
    QTest::mouseMove(handle, from + QPoint(0, 120));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, from + QPoint(0, 120));
    dragged = splitter->sizes().value(0);
    ASSERT_GT(dragged, before + 60);
  }
  EXPECT_EQ(readFile(statePath()), settingsBefore);
  EXPECT_NE(readFile(viewStatePath()).find("topFolded=" + std::to_string(dragged)),
            std::string::npos)
      << readFile(viewStatePath());

  Window w = make("/probe/mod.so");
  w.main->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main.get()));
  QTRY_COMPARE(w.ui->splitter->sizes().value(0), dragged);
  // The open form has a height of its own, then the folded one comes back.
  w.ui->form->settingsButton()->click();
  EXPECT_GT(w.ui->splitter->sizes().value(0), dragged);
  w.ui->form->settingsButton()->click();
  EXPECT_EQ(w.ui->splitter->sizes().value(0), dragged);
}

// With saved settings the inbox is the window's main surface: at the first
// size a dozen rows are in sight, on a 1440×900 screen some 25 with the
// invoice beside them.
TEST_F(WindowTest, TheInboxTakesTheWindowAtEverySize) {
  writeSettings(R"({"zile": 30, "cifs": ["1", "2", "3"], "interval_minutes": 15})");
  struct Case {
    QSize size;
    int rows;
    bool docked;
  };
  for (const Case& c : {Case{QSize(760, 680), 12, false}, Case{QSize(1440, 900), 25, true}}) {
    SCOPED_TRACE(c.size.width());
    Window w = make("/probe/mod.so");
    w.main->resize(c.size);
    w.main->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main.get()));
    QTableView* table = w.ui->inbox->table();
    const auto inSight = [&] {
      return table->viewport()->height() / table->verticalHeader()->defaultSectionSize();
    };
    EXPECT_TRUE(waitFor([&] { return inSight() >= c.rows; }, 2000)) << inSight();
    EXPECT_EQ(w.ui->inbox->paneDocked(), c.docked);
    EXPECT_TRUE(w.ui->run->startButton()->isVisible());
    EXPECT_TRUE(w.ui->run->statusLabel()->isVisible());
  }
}

// ---------------------------------------------------------------------------
// "Auto", "Răsfoiește…" and "Alege…".

TEST_F(WindowTest, AutoPutsTheProbeResultIntoTheEntryOrClearsIt) {
  {
    Window w = make("/usr/lib/found.so");
    w.ui->form->moduleEdit()->setText("typed");
    buttonNamed(w.main->centralWidget(), "Auto")->click();
    EXPECT_EQ(w.ui->form->moduleEdit()->text(), q("/usr/lib/found.so"));
    EXPECT_EQ(w.log(), "");
  }
  Window w = make("");
  w.ui->form->moduleEdit()->setText("typed");
  buttonNamed(w.main->centralWidget(), "Auto")->click();
  EXPECT_EQ(w.ui->form->moduleEdit()->text(), QString());
  EXPECT_EQ(w.log(), "");
  EXPECT_TRUE(w.dialogs->errors.isEmpty());
}

TEST_F(WindowTest, PickersFillTheirEntryOnlyWhenSomethingIsPicked) {
  Window w = make("");
  QWidget* content = w.main->centralWidget();
  w.ui->form->moduleEdit()->setText("before");
  w.ui->form->outDirEdit()->setText("out-before");

  // Cancelled or failed: nothing changes, nothing is reported.
  buttonNamed(content, "Răsfoiește…")->click();
  buttonNamed(content, "Alege…")->click();
  EXPECT_EQ(w.dialogs->fileAsked, 1);
  EXPECT_EQ(w.dialogs->folderAsked, 1);
  EXPECT_EQ(w.ui->form->moduleEdit()->text(), q("before"));
  EXPECT_EQ(w.ui->form->outDirEdit()->text(), q("out-before"));

  // Any file is taken as it is; nothing is checked until it is used.
  w.dialogs->fileAnswer = "/home/u/notes ș.txt";
  w.dialogs->folderAnswer = "/home/u/Facturi SPV";
  buttonNamed(content, "Răsfoiește…")->click();
  buttonNamed(content, "Alege…")->click();
  EXPECT_EQ(w.ui->form->moduleEdit()->text(), q("/home/u/notes ș.txt"));
  EXPECT_EQ(w.ui->form->outDirEdit()->text(), q("/home/u/Facturi SPV"));
  EXPECT_EQ(w.log(), "");
  EXPECT_TRUE(w.dialogs->errors.isEmpty());
}

// ---------------------------------------------------------------------------
// The checked reading for a run.

struct CheckCase {
  const char* zile;
  const char* every;
  const char* pin;
  const char* error;  // null: accepted
  std::int64_t days = 0;
  std::int64_t minutes = 0;
};

TEST_F(WindowTest, BuildConfigChecksDaysThenIntervalThenPin) {
  const char* kZ = texts::kErrZile;
  const char* kE = texts::kErrEvery;
  const char* kP = texts::kErrPin;
  const CheckCase cases[] = {
      {"0", "0", "1234", kZ},
      {"61", "0", "1234", kZ},
      {"abc", "0", "1234", kZ},
      {"", "0", "1234", kZ},
      {"-1", "0", "1234", kZ},
      {"7.5", "0", "1234", kZ},
      {"99999999999999999999", "0", "1234", kZ},
      {" 7 ", "0", "1234", nullptr, 7, 0},
      {"+7", "0", "1234", nullptr, 7, 0},
      {"1", "0", "1234", nullptr, 1, 0},
      {"60", "0", "1234", nullptr, 60, 0},
      {"7", "", "1234", kE},
      {"7", "-1", "1234", kE},
      {"7", "abc", "1234", kE},
      {"7", " +15 ", "1234", nullptr, 7, 15},
      {"7", "153722867", "1234", nullptr, 7, 153722867},  // the largest that fits
      {"7", "153722868", "1234", kE},  // minutes × 60 s overflows 64-bit nanoseconds
      {"7", "99999999999999999999", "1234", kE},
      {"7", "0", "", kP},
      {"7", "0", "   ", kP},
      {"7", "0", "\t\xc2\xa0\n", kP},  // Unicode white space only
      {"0", "-1", "", kZ},             // the first failing check wins
      {"7", "-1", "", kE},
  };
  Window w = make("/probe/mod.so");
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(std::string("zile=\"") + c.zile + "\" every=\"" + c.every + "\" pin=\"" + c.pin +
                 "\"");
    w.ui->form->zileEdit()->setText(q(c.zile));
    w.ui->form->everyEdit()->setText(q(c.every));
    w.ui->run->pinEdit()->setText(q(c.pin));
    auto built = w.ui->buildConfig();
    if (c.error != nullptr) {
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(built.error().text(), c.error);
    } else {
      ASSERT_TRUE(built.ok()) << built.error().text();
      EXPECT_EQ(built->cfg.Zile, c.days);
      EXPECT_EQ(built->interval, std::chrono::minutes(c.minutes));
      EXPECT_EQ(built->cfg.IntervalMinutes, 0);
    }
  }
}

TEST_F(WindowTest, BuildConfigFillsTheRecordAndItsDefaults) {
  Window w = make("/probe/mod.so");
  UI& ui = *w.ui;
  ui.form->moduleEdit()->setText("  ");
  ui.run->pinEdit()->setText(" 12 34 ");
  ui.form->zileEdit()->setText("14");
  ui.form->cifsEdit()->setPlainText("  RO111 \n\n222\r\n RO111\n");
  ui.form->outDirEdit()->setText(" \t");
  ui.form->ingKeyEdit()->setText("  key-1  ");
  ui.form->everyEdit()->setText("5");

  auto built = ui.buildConfig();
  ASSERT_TRUE(built.ok()) << built.error().text();
  const config::Config& c = built->cfg;
  EXPECT_EQ(c.PKCS11Module, "/probe/mod.so");  // empty entry: the probe
  EXPECT_EQ(c.TokenLabel, "");                 // nothing detected, nothing selected
  EXPECT_EQ(c.PIN, " 12 34 ");                 // as typed
  EXPECT_EQ(c.CertFile, "");
  EXPECT_EQ(c.KeyFile, "");
  EXPECT_EQ(c.Zile, 14);
  EXPECT_EQ(c.CIFs, (std::vector<std::string>{"RO111", "222", "RO111"}));
  EXPECT_EQ(c.OutputDir, "spv_downloads");
  EXPECT_EQ(c.IntervalMinutes, 0);
  EXPECT_EQ(c.Ingest.URL, defaultIngestURL());
  EXPECT_EQ(c.Ingest.APIKey, "key-1");
  EXPECT_EQ(built->interval, std::chrono::minutes(5));

  // A module path typed in wins over the probe; an empty probe leaves it
  // empty (the run then needs PEM files, which the form cannot give).
  ui.form->moduleEdit()->setText(" /opt/x.so ");
  EXPECT_EQ(ui.buildConfig()->cfg.PKCS11Module, "/opt/x.so");
  Window bare = make("");
  bare.ui->run->pinEdit()->setText("1");
  bare.ui->form->moduleEdit()->setText("");
  EXPECT_EQ(bare.ui->buildConfig()->cfg.PKCS11Module, "");
}

TEST_F(WindowTest, SnapshotReadsWithoutChecks) {
  Window w = make("/probe/mod.so");
  UI& ui = *w.ui;
  ui.form->moduleEdit()->setText("");
  ui.run->pinEdit()->setText(" p ");
  ui.form->zileEdit()->setText("abc");
  ui.form->everyEdit()->setText("");
  ui.form->outDirEdit()->setText("");
  config::Config c = ui.snapshot();
  EXPECT_EQ(c.PKCS11Module, "");  // no probe for saving
  EXPECT_EQ(c.PIN, " p ");
  EXPECT_EQ(c.Zile, 0);
  EXPECT_EQ(c.IntervalMinutes, 0);
  EXPECT_EQ(c.OutputDir, "");
  EXPECT_TRUE(c.CIFs.empty());

  ui.form->zileEdit()->setText(" 90 ");
  ui.form->everyEdit()->setText("-99999999999999999999");
  c = ui.snapshot();
  EXPECT_EQ(c.Zile, 90);
  EXPECT_EQ(c.IntervalMinutes, std::numeric_limits<std::int64_t>::min());
  ui.form->everyEdit()->setText("+99999999999999999999");
  EXPECT_EQ(ui.snapshot().IntervalMinutes, std::numeric_limits<std::int64_t>::max());
}

TEST_F(WindowTest, ARefusedStartShowsTheCheckAndChangesNothingElse) {
  Window w = make("/probe/mod.so");
  w.ui->form->zileEdit()->setText("0");
  w.ui->run->pinEdit()->setText("1234");
  w.ui->run->startButton()->click();
  ASSERT_EQ(w.dialogs->errors, QStringList{q(texts::kErrZile)});
  EXPECT_TRUE(w.dialogs->parents.front());
  EXPECT_TRUE(w.ui->run->startButton()->isEnabled());
  EXPECT_FALSE(w.ui->run->stopButton()->isEnabled());
  EXPECT_EQ(w.status(), "Pregătit.");
  EXPECT_EQ(w.log(), "");
  EXPECT_FALSE(w.ui->controller->stopSource().has_value());
  EXPECT_FALSE(std::filesystem::exists(statePath()));  // nothing saved
}

// ---------------------------------------------------------------------------
// Saving and restoring. The API key goes through the real credential store
// (run the suite under scripts/with-keyring).

TEST_F(WindowTest, SaveAndLoadRoundTripWithoutThePin) {
  {
    Window w = make("/probe/mod.so");
    UI& ui = *w.ui;
    ui.form->moduleEdit()->setText(" /opt/vendor/libtok.so ");
    ui.run->pinEdit()->setText("1234");
    ui.form->zileEdit()->setText("7");
    ui.form->cifsEdit()->setPlainText("RO111\n  222 \n\n");
    ui.form->outDirEdit()->setText(" /srv/spv ");
    ui.form->ingKeyEdit()->setText(" key-ș-1 ");
    ui.form->everyEdit()->setText("15");
    w.ui->saveState();
    EXPECT_EQ(w.log(), "→ Setări salvate în " + config::StatePath().string());
    EXPECT_EQ(config::StatePath(), statePath());
  }
  ASSERT_TRUE(std::filesystem::exists(statePath()));
  struct stat st {};
  ASSERT_EQ(::stat(statePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(statePath().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto file = nlohmann::json::parse(readFile(statePath()));
  EXPECT_EQ(file["pin"], "");
  EXPECT_EQ(file["ingest"]["api_key"], "");
  EXPECT_EQ(file["ingest"]["url"], defaultIngestURL());
  EXPECT_EQ(file["pkcs11_module"], "/opt/vendor/libtok.so");
  EXPECT_EQ(file["zile"], 7);
  EXPECT_EQ(file["interval_minutes"], 15);
  EXPECT_EQ(file["cifs"], nlohmann::json::array({"RO111", "222"}));
  EXPECT_EQ(file["output_dir"], "/srv/spv");
  EXPECT_EQ(file["token_label"], "");

  Window w = make("/probe/mod.so");
  UI& ui = *w.ui;
  EXPECT_EQ(ui.form->moduleEdit()->text(), q("/opt/vendor/libtok.so"));
  EXPECT_EQ(ui.run->pinEdit()->text(), QString());  // never saved
  EXPECT_EQ(ui.form->zileEdit()->text(), q("7"));
  EXPECT_EQ(ui.form->cifsEdit()->toPlainText(), q("RO111\n222"));
  EXPECT_EQ(ui.form->outDirEdit()->text(), q("/srv/spv"));
  EXPECT_EQ(ui.form->ingKeyEdit()->text(), q("key-ș-1"));  // back from the credential store
  EXPECT_EQ(ui.form->everyEdit()->text(), q("15"));
  EXPECT_EQ(ui.form->ingURLEdit()->text(), q(defaultIngestURL()));
  EXPECT_EQ(w.log(), "");  // restoring says nothing
}

struct LoadCase {
  const char* file;
  const char* zile;
  const char* every;
  const char* outDir;
  const char* module;
  const char* pin;
  const char* savedLabel;
};

TEST_F(WindowTest, LoadStateAppliesOnlyWhatTheRulesAllow) {
  const LoadCase cases[] = {
      // Days of 0 or below keep "30"; the interval is always shown.
      {R"({"zile": 0, "interval_minutes": -2})", "30", "-2", "spv_downloads", "/probe/mod.so", "",
       ""},
      {R"({"zile": -5})", "30", "0", "spv_downloads", "/probe/mod.so", "", ""},
      {R"({"zile": 90, "token_label": "Token ș"})", "90", "0", "spv_downloads", "/probe/mod.so", "",
       "Token ș"},
      // Empty texts keep what the window started with.
      {R"({"output_dir": "", "pkcs11_module": ""})", "30", "0", "spv_downloads", "/probe/mod.so",
       "", ""},
      // An older file's PIN still fills the form; the URL never does.
      {R"({"pin": "9999", "ingest": {"url": "https://elsewhere.example/x"}})", "30", "0",
       "spv_downloads", "/probe/mod.so", "9999", ""},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.file);
    writeSettings(c.file);
    Window w = make("/probe/mod.so");
    EXPECT_EQ(w.ui->form->zileEdit()->text(), q(c.zile));
    EXPECT_EQ(w.ui->form->everyEdit()->text(), q(c.every));
    EXPECT_EQ(w.ui->form->outDirEdit()->text(), q(c.outDir));
    EXPECT_EQ(w.ui->form->moduleEdit()->text(), q(c.module));
    EXPECT_EQ(w.ui->run->pinEdit()->text(), q(c.pin));
    EXPECT_EQ(w.ui->picker->savedLabel(), c.savedLabel);
    EXPECT_EQ(w.ui->form->ingURLEdit()->text(), q(defaultIngestURL()));
    EXPECT_EQ(w.log(), "");
  }
}

// A settings file that is there but cannot be used holds the user's
// settings as far as anyone knows: it is said, in the log and above the
// fields of the opened form, the form keeps its defaults, and no save
// replaces it until the user confirmed it at "Salvează setări".
TEST_F(WindowTest, ASettingsFileThatCannotBeUsedIsSaidAndNeverReplacedWithoutAYes) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* why;
  };
  const Case cases[] = {
      {"not JSON", [](const fs::path& p) { testing::writeFile(p.string(), "{"); },
       texts::kSettingsWhyParse},
      {"a wrong type", [](const fs::path& p) { testing::writeFile(p.string(), R"({"zile": "30"})"); },
       texts::kSettingsWhyParse},
      {"empty", [](const fs::path& p) { testing::writeFile(p.string(), ""); },
       texts::kSettingsWhyParse},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       texts::kSettingsWhyNotFile},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, texts::kSettingsWhyNotFile},
      {"a link to nothing", [](const fs::path& p) { fs::create_symlink(p.string() + ".gone", p); },
       texts::kSettingsWhyLink},
      {"too large",
       [](const fs::path& p) {
         testing::writeFile(p.string(), R"({"cifs": [")");
         fs::resize_file(p, std::uintmax_t{8} << 20);
       },
       texts::kSettingsWhyTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(statePath());
    fs::create_directories(statePath().parent_path());
    c.make(statePath());
    const auto before = fs::symlink_status(statePath()).type();
    Window w = make("/probe/mod.so");
    const std::string path = statePath().string();
    const std::string log = w.log();
    EXPECT_EQ(log.rfind(fmt::format("→ ⚠ fișierul de setări {} nu poate fi folosit: {} (", path,
                                    c.why),
                        0),
              0u)
        << log;
    EXPECT_TRUE(w.ui->form->isOpen());
    EXPECT_FALSE(w.ui->form->noticeLabel()->isHidden());
    EXPECT_EQ(w.ui->form->noticeLabel()->text(), QString::fromStdString(fmt::format(texts::kSettingsNotice, path, c.why)));
    EXPECT_EQ(w.ui->form->zileEdit()->text(), q("30"));

    // A save of its own accord (a start, the login box) leaves it.
    w.ui->saveState();
    EXPECT_NE(w.log().find(fmt::format(texts::kLogSettingsHeld, path)), std::string::npos);
    EXPECT_EQ(fs::symlink_status(statePath()).type(), before);
    // "Salvează setări" asks; a no leaves it too.
    w.dialogs->confirmAnswer = false;
    emit w.ui->form->saveRequested();
    ASSERT_TRUE(w.settle());
    ASSERT_EQ(w.dialogs->questions.size(), 1);
    EXPECT_EQ(w.dialogs->questions[0],
              q(texts::kConfirmReplaceTitle) + "\n" +
                  QString::fromStdString(fmt::format(texts::kConfirmReplace, path, c.why)));
    EXPECT_EQ(fs::symlink_status(statePath()).type(), before);
    // A yes replaces it with the form's settings (a folder cannot be
    // replaced by a file: that save fails with its line).
    w.dialogs->confirmAnswer = true;
    w.ui->form->zileEdit()->setText("12");
    emit w.ui->form->saveRequested();
    ASSERT_TRUE(w.settle());
    EXPECT_TRUE(w.ui->form->noticeLabel()->isHidden());
    if (before != fs::file_type::directory) {
      auto saved = config::LoadJSON(statePath());
      ASSERT_TRUE(saved.ok()) << saved.error().text();
      EXPECT_EQ(saved->Zile, 12);
    }
  }
}

// A link to a settings file of the user's own (as dotfile managers make) is
// read and saved through: the link stays, its target gets the settings.
TEST_F(WindowTest, ALinkedSettingsFileIsReadAndSavedThrough) {
  namespace fs = std::filesystem;
  const fs::path real = fs::path(home()) / "dotfiles" / "kelvarin.json";
  fs::create_directories(real.parent_path());
  testing::writeFile(real.string(), R"({"zile": 21, "cifs": ["RO123"]})");
  fs::create_directories(statePath().parent_path());
  fs::create_symlink(real, statePath());
  Window w = make("/probe/mod.so");
  EXPECT_EQ(w.ui->form->zileEdit()->text(), q("21"));
  EXPECT_TRUE(w.ui->form->noticeLabel()->isHidden());
  w.ui->form->zileEdit()->setText("22");
  w.ui->saveState();
  ASSERT_TRUE(w.settle());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(statePath())));
  auto saved = config::LoadJSON(real);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(saved->Zile, 22);
  EXPECT_EQ(saved->CIFs, std::vector<std::string>{"RO123"});
}

TEST_F(WindowTest, SavedValuesOutsideTheChecksAreShownAndRefusedAtStart) {
  writeSettings(R"({"zile": 90})");
  {
    Window w = make("/probe/mod.so");
    EXPECT_EQ(w.ui->form->zileEdit()->text(), q("90"));
    w.ui->run->pinEdit()->setText("1234");
    w.ui->onStart();
    EXPECT_EQ(w.dialogs->errors, QStringList{q(texts::kErrZile)});
    EXPECT_TRUE(w.ui->run->startButton()->isEnabled());
  }
  writeSettings(R"({"interval_minutes": -1})");
  Window w = make("/probe/mod.so");
  EXPECT_EQ(w.ui->form->everyEdit()->text(), q("-1"));
  w.ui->run->pinEdit()->setText("1234");
  w.ui->onStart();
  EXPECT_EQ(w.dialogs->errors, QStringList{q(texts::kErrEvery)});
}

TEST_F(WindowTest, SavingReplacesHandWrittenFilesAndTheSavedTokenLabel) {
  writeSettings(R"({"token_label": "OLD", "cert_file": "/a.pem",
                                 "key_file": "/a.key", "zile": 12})");
  Window w = make("/probe/mod.so");
  EXPECT_EQ(w.ui->picker->savedLabel(), "OLD");
  w.ui->saveState();
  ASSERT_TRUE(w.settle());
  const auto file = nlohmann::json::parse(readFile(statePath()));
  EXPECT_EQ(file["cert_file"], "");
  EXPECT_EQ(file["key_file"], "");
  EXPECT_EQ(file["token_label"], "");  // nothing selected: the old label is gone
  EXPECT_EQ(file["zile"], 12);
  EXPECT_EQ(w.ui->picker->savedLabel(), "OLD");  // only start-up sets it
}

TEST_F(WindowTest, AFailedSaveIsOneLogLineAndKeepsTheForm) {
  // The configuration folder is a plain file: the settings folder cannot be
  // made under it, whoever we run as.
  const std::string blocker = home() + "/not-a-folder";
  testing::writeFile(blocker, "x");
  ::setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
  Window w = make("/probe/mod.so");
  w.ui->form->zileEdit()->setText("9");
  w.ui->saveState();
  const std::string log = w.log();
  const std::string prefix = "→ ⚠ nu am putut salva setările: ";
  ASSERT_EQ(log.rfind(prefix, 0), 0u) << log;
  EXPECT_GT(log.size(), prefix.size());  // the cause's text follows
  EXPECT_EQ(log.find('\n'), std::string::npos);
  EXPECT_EQ(w.ui->form->zileEdit()->text(), q("9"));
}

// ---------------------------------------------------------------------------
// Status line and log.

TEST_F(WindowTest, StatusAndLogArePostedFromAnyThread) {
  Window w = make("");
  std::thread worker([&] {
    w.ui->setStatus("Rulează…");
    w.ui->log("linia {} din {}", 1, "worker");
  });
  worker.join();
  EXPECT_EQ(w.ui->run->statusLabel()->text(), q("Pregătit."));  // not before the GUI thread runs it
  EXPECT_EQ(w.status(), "Rulează…");
  EXPECT_EQ(w.log(), "→ linia 1 din worker");
}

TEST_F(WindowTest, LogEntriesEachStartANewLineWithTheArrow) {
  Window w = make("");
  w.ui->log("Găsite {} token-uri", 2);
  EXPECT_EQ(w.log(), "→ Găsite 2 token-uri");
  w.ui->logLine("");
  w.ui->logLine("două\nrânduri");
  agent::LogFn fn = w.ui->logFn();
  fn("din agent");
  EXPECT_EQ(w.log(), "→ Găsite 2 token-uri\n→ \n→ două\nrânduri\n→ din agent");
}

TEST_F(WindowTest, StopBeforeAnyRunDoesNothing) {
  Window w = make("");
  w.ui->onStop();
  EXPECT_EQ(w.status(), "Pregătit.");
  EXPECT_FALSE(w.ui->run->stopButton()->isEnabled());
}

TEST_F(WindowTest, ManyLinesFromAWorkerArriveInOrderWithoutFreezingTheWindow) {
  Window w = make("");
  w.main->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main.get()));
  w.ui->tabs->setCurrentIndex(1);  // "Jurnal", where the user reads the lines
  constexpr int kLines = 50000;
  const agent::LogFn fn = w.ui->logFn();
  std::thread worker([&] {
    for (int i = 0; i < kLines; ++i) fn(fmt::format("mesaj {}", i));
  });
  // The GUI thread keeps handling events while the lines stream in.
  int turns = 0;
  const auto started = std::chrono::steady_clock::now();
  while (w.ui->logBox->blockCount() < kLines) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ++turns;
    ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  }
  worker.join();
  drain();
  const QString text = w.ui->logBox->toPlainText();
  const QStringList lines = text.split('\n');
  ASSERT_EQ(lines.size(), kLines);
  for (int i = 0; i < kLines; i += 997) EXPECT_EQ(lines[i], QString("→ mesaj %1").arg(i));
  EXPECT_EQ(lines.back(), QString("→ mesaj %1").arg(kLines - 1));
  // The view follows the newest line.
  QScrollBar* bar = w.ui->logBox->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_GT(turns, 0);
}

// One entry costs about the same at the end of a long log as in an empty one:
// the box is appended to, never rewritten.
TEST_F(WindowTest, AnEntryCostsTheSameAtTheEndOfALongLog) {
  Window w = make("");
  w.main->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main.get()));
  auto timeEntries = [&](int n) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      w.ui->logLine(fmt::format("intrare {}", i));
      drain();
      w.ui->logView->flush();  // one append per entry: the worst case
    }
    return std::chrono::steady_clock::now() - t0;
  };
  const auto early = timeEntries(300);
  // Grow the log to 200 000 lines in large batches; the box keeps the
  // newest 50 000.
  for (int b = 0; b < 20; ++b) {
    for (int i = 0; i < 10000; ++i) w.ui->logLine("umplutură");
    drain();
    w.ui->logView->flush();
  }
  ASSERT_EQ(w.ui->logBox->blockCount(), 50000);
  const auto late = timeEntries(300);
  // Rewriting 50 000 lines per entry would take minutes; appending (and
  // dropping the oldest line) stays within a small factor of the early cost
  // (generous for a busy machine).
  EXPECT_LT(late, early * 10 + std::chrono::milliseconds(500))
      << "early " << std::chrono::duration_cast<std::chrono::milliseconds>(early).count()
      << " ms, late " << std::chrono::duration_cast<std::chrono::milliseconds>(late).count()
      << " ms";
}

// A focused field's caret blinks twice a second; a minimised or hidden window
// keeps none, and the field has its focus back when the window shows again.
TEST_F(WindowTest, AMinimisedOrHiddenWindowKeepsNoBlinkingCaret) {
  Window w = make("");
  w.main->show();
  w.main->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.main.get()));
  w.ui->run->pinEdit()->setFocus();
  ASSERT_TRUE(w.ui->run->pinEdit()->hasFocus());

  w.main->showMinimized();
  drain();
  EXPECT_FALSE(w.ui->run->pinEdit()->hasFocus());
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
  w.main->showNormal();
  w.main->activateWindow();
  EXPECT_TRUE(waitFor([&] { return w.ui->run->pinEdit()->hasFocus(); }, 5000));

  w.main->hide();
  drain();
  EXPECT_FALSE(w.ui->run->pinEdit()->hasFocus());
  // Shown again, the field is the window's focus widget: it has the focus
  // as soon as the window is active.
  w.main->show();
  drain();
  EXPECT_EQ(w.main->focusWidget(), w.ui->run->pinEdit());
}

// Qt's pixmap cache wakes the program every 30 seconds for as long as it
// holds a pixmap; a minimised or hidden window leaves it empty.
TEST_F(WindowTest, AMinimisedOrHiddenWindowHoldsNoCachedPixmaps) {
  struct Case {
    const char* name;
    std::function<void(QMainWindow&)> putAway;
  };
  const Case cases[] = {
      {"minimised", [](QMainWindow& m) { m.showMinimized(); }},
      {"hidden", [](QMainWindow& m) { m.hide(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window w = make("");
    w.main->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main.get()));
    QPixmap piece(8, 8);
    piece.fill(Qt::gray);
    ASSERT_TRUE(QPixmapCache::insert("kelvarin-test-piece", piece));
    QPixmap found;
    ASSERT_TRUE(QPixmapCache::find("kelvarin-test-piece", &found));
    c.putAway(*w.main);
    drain();
    EXPECT_FALSE(QPixmapCache::find("kelvarin-test-piece", &found));
  }
}

// Every question the window asks answers in Romanian, "Nu" by default:
// the quit question during an auto run as much as the final PIN's.
TEST(QtDialogsTest, EveryQuestionHasRomanianButtonsAndNoByDefault) {
  const std::function<bool()> asks[] = {
      [] { return QtDialogs().confirm(nullptr, QStringLiteral("Titlu"), QStringLiteral("Text?")); },
      [] { return QtDialogs().confirm(nullptr, QStringLiteral("Text?")); },
  };
  for (const auto& ask : asks) {
    QStringList buttons;
    QString defaultButton;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      for (QAbstractButton* b : box->buttons()) buttons << b->text();
      defaultButton = box->defaultButton()->text();
      box->defaultButton()->click();
    });
    EXPECT_FALSE(ask());
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{q(texts::kYes), q(texts::kNo)}));
    EXPECT_EQ(defaultButton, q(texts::kNo));
  }
}

}  // namespace
}  // namespace kelvarin::app::test
