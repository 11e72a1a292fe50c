// The window as it is built, the pickers beside the entries, the readings of
// the form, saving and restoring the settings, the status line and the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPixmapCache>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/progress.hpp"
#include "app/run/run_controller.hpp"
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

  EXPECT_EQ(ui.moduleEdit->text().toStdString(), probed);
  EXPECT_EQ(ui.moduleEdit->placeholderText(), q(texts::kModulePlaceholder));
  EXPECT_TRUE(ui.moduleEdit->isEnabled());

  EXPECT_EQ(ui.tokenCombo->count(), 0);
  EXPECT_EQ(ui.tokenCombo->currentIndex(), -1);
  EXPECT_EQ(ui.tokenCombo->placeholderText(), q("apasă „Detectează token-uri”"));

  EXPECT_EQ(ui.pinEdit->text(), QString());
  EXPECT_EQ(ui.pinEdit->echoMode(), QLineEdit::Password);
  EXPECT_EQ(ui.pinEdit->placeholderText(), q("PIN token"));

  EXPECT_EQ(ui.zileEdit->text(), q("30"));
  EXPECT_EQ(ui.zileEdit->placeholderText(), QString());
  EXPECT_EQ(ui.cifsEdit->toPlainText(), QString());
  EXPECT_EQ(ui.cifsEdit->placeholderText(),
            q("CIF-uri, unul pe linie (gol = tot scope-ul certificatului)"));
  EXPECT_GE(ui.cifsEdit->height(), 2 * ui.cifsEdit->fontMetrics().lineSpacing());
  EXPECT_EQ(ui.outDirEdit->text(), q("spv_downloads"));

  EXPECT_EQ(ui.ingURLEdit->text(), q(defaultIngestURL()));
  EXPECT_TRUE(ui.ingURLEdit->text().startsWith("https://"));
  EXPECT_TRUE(ui.ingURLEdit->text().endsWith("/api/v1/spv/ingest"));
  EXPECT_FALSE(ui.ingURLEdit->isEnabled());

  EXPECT_EQ(ui.ingKeyEdit->echoMode(), QLineEdit::Password);
  EXPECT_EQ(ui.ingKeyEdit->placeholderText(), q("API key orvane (opțional)"));
  EXPECT_EQ(ui.everyEdit->text(), q("0"));

  EXPECT_EQ(ui.statusLabel->text(), q("Pregătit."));
  EXPECT_FALSE(ui.statusLabel->wordWrap());
  EXPECT_EQ(ui.logBox->toPlainText(), QString());
  EXPECT_TRUE(ui.logBox->isReadOnly());
  EXPECT_EQ(ui.logBox->wordWrapMode(), QTextOption::WordWrap);

  EXPECT_EQ(ui.startButton->text(), q("Pornește"));
  EXPECT_TRUE(ui.startButton->isEnabled());
  EXPECT_TRUE(ui.startButton->isDefault());
  EXPECT_EQ(ui.stopButton->text(), q("Oprește"));
  EXPECT_FALSE(ui.stopButton->isEnabled());
  EXPECT_FALSE(ui.stopButton->isDefault());

  EXPECT_TRUE(ui.savedTokenLabel.empty());
  EXPECT_TRUE(ui.tokens.empty());
  EXPECT_TRUE(ui.tlabels.empty());
  EXPECT_FALSE(ui.controller->stopSource().has_value());
  EXPECT_FALSE(ui.running());
  EXPECT_FALSE(std::filesystem::exists(statePath()));  // building saves nothing
}

TEST_F(WindowTest, WithoutAProbedModuleTheEntryStartsEmptyButASavedPathFillsIt) {
  {
    Window w = make("");
    EXPECT_TRUE(w.ui->moduleEdit->text().isEmpty());
    EXPECT_EQ(w.ui->moduleEdit->placeholderText(), q(texts::kModulePlaceholder));
  }
  writeSettings(R"({"pkcs11_module": "/opt/vendor/libtoken.so"})");
  Window w = make("");
  EXPECT_EQ(w.ui->moduleEdit->text(), q("/opt/vendor/libtoken.so"));
}

TEST_F(WindowTest, LayoutHasTheNineRowsTheButtonRowAndTheLogBelow) {
  Window w = make("/probe/mod.so");
  UI& ui = *w.ui;
  QWidget* content = w.main->centralWidget();
  ASSERT_NE(content, nullptr);

  auto* form = content->findChild<QFormLayout*>();
  ASSERT_NE(form, nullptr);
  const char* labels[] = {"Modul PKCS#11",         "Token",          "PIN",
                          "Zile (1–60)",           "CIF-uri",        "Folder ieșire",
                          "orvane endpoint (fix)", "orvane API key", "Auto la X min (0=o dată)"};
  ASSERT_EQ(form->rowCount(), 9);
  for (int i = 0; i < 9; ++i) {
    auto* label = qobject_cast<QLabel*>(form->itemAt(i, QFormLayout::LabelRole)->widget());
    ASSERT_NE(label, nullptr) << i;
    EXPECT_EQ(label->text(), q(labels[i])) << i;
  }
  // Rows whose entry is stretched carry their buttons at the right end.
  auto fieldWidgets = [&](int row) {
    std::vector<QWidget*> out;
    QWidget* field = form->itemAt(row, QFormLayout::FieldRole)->widget();
    if (auto* box = qobject_cast<QHBoxLayout*>(field->layout())) {
      for (int i = 0; i < box->count(); ++i) out.push_back(box->itemAt(i)->widget());
    } else {
      out.push_back(field);
    }
    return out;
  };
  using W = std::vector<QWidget*>;
  EXPECT_EQ(fieldWidgets(0),
            (W{ui.moduleEdit, buttonNamed(content, "Auto"), buttonNamed(content, "Răsfoiește…")}));
  EXPECT_EQ(fieldWidgets(1), (W{ui.tokenCombo, buttonNamed(content, "Detectează token-uri")}));
  EXPECT_EQ(fieldWidgets(2), W{ui.pinEdit});
  EXPECT_EQ(fieldWidgets(3), W{ui.zileEdit});
  EXPECT_EQ(fieldWidgets(4), W{ui.cifsEdit});
  EXPECT_EQ(fieldWidgets(5), (W{ui.outDirEdit, buttonNamed(content, "Alege…")}));
  EXPECT_EQ(fieldWidgets(6), W{ui.ingURLEdit});
  EXPECT_EQ(fieldWidgets(7), W{ui.ingKeyEdit});
  EXPECT_EQ(fieldWidgets(8), W{ui.everyEdit});

  QLabel* title = labelNamed(content, "Descarcă inbox-ul SPV ANAF cu certificatul de pe token");
  QLabel* hint = labelNamed(content, "Token-ul USB trebuie conectat. PIN-ul nu se salvează.");
  QLabel* journal = labelNamed(content, "Jurnal");
  ASSERT_TRUE(title && hint && journal);
  EXPECT_TRUE(title->font().bold());
  EXPECT_FALSE(title->wordWrap());
  EXPECT_FALSE(hint->font().bold());
  EXPECT_TRUE(hint->wordWrap());
  EXPECT_TRUE(journal->font().bold());
  QFrame* separator = nullptr;
  for (auto* f : content->findChildren<QFrame*>()) {
    if (f->frameShape() == QFrame::HLine) separator = f;
  }
  ASSERT_NE(separator, nullptr);

  // Top to bottom: title, hint, form, the three run buttons, status, time
  // line, progress, separator, "Jurnal"; then the log, in its tab beside the
  // inbox's, fills the rest.
  auto* outer = qobject_cast<QVBoxLayout*>(content->layout());
  ASSERT_NE(outer, nullptr);
  ASSERT_EQ(outer->count(), 2);
  QWidget* stack = outer->itemAt(0)->widget();
  EXPECT_EQ(outer->itemAt(1)->widget(), ui.tabs);
  ASSERT_EQ(ui.tabs->count(), 2);
  EXPECT_EQ(ui.tabs->widget(0), ui.logBox);
  EXPECT_EQ(ui.tabs->tabText(0), q("Jurnal"));
  EXPECT_EQ(ui.tabs->widget(1), ui.inbox);
  EXPECT_EQ(ui.tabs->tabText(1), q("Mesaje"));
  EXPECT_EQ(ui.tabs->currentIndex(), 0);
  EXPECT_EQ(outer->stretch(1), 1);
  auto* top = qobject_cast<QVBoxLayout*>(stack->layout());
  ASSERT_NE(top, nullptr);
  ASSERT_EQ(top->count(), 9);
  EXPECT_EQ(top->itemAt(0)->widget(), title);
  EXPECT_EQ(top->itemAt(1)->widget(), hint);
  EXPECT_EQ(top->itemAt(2)->layout(), form);
  auto* row = qobject_cast<QHBoxLayout*>(top->itemAt(3)->layout());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->itemAt(0)->widget(), ui.startButton);
  EXPECT_EQ(row->itemAt(1)->widget(), ui.stopButton);
  EXPECT_EQ(row->itemAt(2)->widget(), buttonNamed(content, "Salvează setări"));
  EXPECT_EQ(top->itemAt(4)->widget(), ui.statusLabel);
  // Under the status: the time line and the progress bar of a pass.
  EXPECT_EQ(top->itemAt(5)->widget(), ui.timeLabel);
  EXPECT_EQ(top->itemAt(6)->widget(), ui.progress);
  EXPECT_EQ(top->itemAt(7)->widget(), separator);
  EXPECT_EQ(top->itemAt(8)->widget(), journal);

  // Shown, the log takes the height the stack leaves.
  w.main->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main.get()));
  EXPECT_GT(ui.logBox->height(), 100);
  EXPECT_EQ(ui.tabs->width(), stack->width());
}

// ---------------------------------------------------------------------------
// "Auto", "Răsfoiește…" and "Alege…".

TEST_F(WindowTest, AutoPutsTheProbeResultIntoTheEntryOrClearsIt) {
  {
    Window w = make("/usr/lib/found.so");
    w.ui->moduleEdit->setText("typed");
    buttonNamed(w.main->centralWidget(), "Auto")->click();
    EXPECT_EQ(w.ui->moduleEdit->text(), q("/usr/lib/found.so"));
    EXPECT_EQ(w.log(), "");
  }
  Window w = make("");
  w.ui->moduleEdit->setText("typed");
  buttonNamed(w.main->centralWidget(), "Auto")->click();
  EXPECT_EQ(w.ui->moduleEdit->text(), QString());
  EXPECT_EQ(w.log(), "");
  EXPECT_TRUE(w.dialogs->errors.isEmpty());
}

TEST_F(WindowTest, PickersFillTheirEntryOnlyWhenSomethingIsPicked) {
  Window w = make("");
  QWidget* content = w.main->centralWidget();
  w.ui->moduleEdit->setText("before");
  w.ui->outDirEdit->setText("out-before");

  // Cancelled or failed: nothing changes, nothing is reported.
  buttonNamed(content, "Răsfoiește…")->click();
  buttonNamed(content, "Alege…")->click();
  EXPECT_EQ(w.dialogs->fileAsked, 1);
  EXPECT_EQ(w.dialogs->folderAsked, 1);
  EXPECT_EQ(w.ui->moduleEdit->text(), q("before"));
  EXPECT_EQ(w.ui->outDirEdit->text(), q("out-before"));

  // Any file is taken as it is; nothing is checked until it is used.
  w.dialogs->fileAnswer = "/home/u/notes ș.txt";
  w.dialogs->folderAnswer = "/home/u/Facturi SPV";
  buttonNamed(content, "Răsfoiește…")->click();
  buttonNamed(content, "Alege…")->click();
  EXPECT_EQ(w.ui->moduleEdit->text(), q("/home/u/notes ș.txt"));
  EXPECT_EQ(w.ui->outDirEdit->text(), q("/home/u/Facturi SPV"));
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
    w.ui->zileEdit->setText(q(c.zile));
    w.ui->everyEdit->setText(q(c.every));
    w.ui->pinEdit->setText(q(c.pin));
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
  ui.moduleEdit->setText("  ");
  ui.pinEdit->setText(" 12 34 ");
  ui.zileEdit->setText("14");
  ui.cifsEdit->setPlainText("  RO111 \n\n222\r\n RO111\n");
  ui.outDirEdit->setText(" \t");
  ui.ingKeyEdit->setText("  key-1  ");
  ui.everyEdit->setText("5");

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
  ui.moduleEdit->setText(" /opt/x.so ");
  EXPECT_EQ(ui.buildConfig()->cfg.PKCS11Module, "/opt/x.so");
  Window bare = make("");
  bare.ui->pinEdit->setText("1");
  bare.ui->moduleEdit->setText("");
  EXPECT_EQ(bare.ui->buildConfig()->cfg.PKCS11Module, "");
}

TEST_F(WindowTest, SnapshotReadsWithoutChecks) {
  Window w = make("/probe/mod.so");
  UI& ui = *w.ui;
  ui.moduleEdit->setText("");
  ui.pinEdit->setText(" p ");
  ui.zileEdit->setText("abc");
  ui.everyEdit->setText("");
  ui.outDirEdit->setText("");
  config::Config c = ui.snapshot();
  EXPECT_EQ(c.PKCS11Module, "");  // no probe for saving
  EXPECT_EQ(c.PIN, " p ");
  EXPECT_EQ(c.Zile, 0);
  EXPECT_EQ(c.IntervalMinutes, 0);
  EXPECT_EQ(c.OutputDir, "");
  EXPECT_TRUE(c.CIFs.empty());

  ui.zileEdit->setText(" 90 ");
  ui.everyEdit->setText("-99999999999999999999");
  c = ui.snapshot();
  EXPECT_EQ(c.Zile, 90);
  EXPECT_EQ(c.IntervalMinutes, std::numeric_limits<std::int64_t>::min());
  ui.everyEdit->setText("+99999999999999999999");
  EXPECT_EQ(ui.snapshot().IntervalMinutes, std::numeric_limits<std::int64_t>::max());
}

TEST_F(WindowTest, ARefusedStartShowsTheCheckAndChangesNothingElse) {
  Window w = make("/probe/mod.so");
  w.ui->zileEdit->setText("0");
  w.ui->pinEdit->setText("1234");
  w.ui->startButton->click();
  ASSERT_EQ(w.dialogs->errors, QStringList{q(texts::kErrZile)});
  EXPECT_TRUE(w.dialogs->parents.front());
  EXPECT_TRUE(w.ui->startButton->isEnabled());
  EXPECT_FALSE(w.ui->stopButton->isEnabled());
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
    ui.moduleEdit->setText(" /opt/vendor/libtok.so ");
    ui.pinEdit->setText("1234");
    ui.zileEdit->setText("7");
    ui.cifsEdit->setPlainText("RO111\n  222 \n\n");
    ui.outDirEdit->setText(" /srv/spv ");
    ui.ingKeyEdit->setText(" key-ș-1 ");
    ui.everyEdit->setText("15");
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
  EXPECT_EQ(ui.moduleEdit->text(), q("/opt/vendor/libtok.so"));
  EXPECT_EQ(ui.pinEdit->text(), QString());  // never saved
  EXPECT_EQ(ui.zileEdit->text(), q("7"));
  EXPECT_EQ(ui.cifsEdit->toPlainText(), q("RO111\n222"));
  EXPECT_EQ(ui.outDirEdit->text(), q("/srv/spv"));
  EXPECT_EQ(ui.ingKeyEdit->text(), q("key-ș-1"));  // back from the credential store
  EXPECT_EQ(ui.everyEdit->text(), q("15"));
  EXPECT_EQ(ui.ingURLEdit->text(), q(defaultIngestURL()));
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
      // A file that cannot be read as settings is ignored without a word.
      {"{", "30", "0", "spv_downloads", "/probe/mod.so", "", ""},
      {R"({"zile": "30"})", "30", "0", "spv_downloads", "/probe/mod.so", "", ""},
      {"", "30", "0", "spv_downloads", "/probe/mod.so", "", ""},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.file);
    writeSettings(c.file);
    Window w = make("/probe/mod.so");
    EXPECT_EQ(w.ui->zileEdit->text(), q(c.zile));
    EXPECT_EQ(w.ui->everyEdit->text(), q(c.every));
    EXPECT_EQ(w.ui->outDirEdit->text(), q(c.outDir));
    EXPECT_EQ(w.ui->moduleEdit->text(), q(c.module));
    EXPECT_EQ(w.ui->pinEdit->text(), q(c.pin));
    EXPECT_EQ(w.ui->savedTokenLabel, c.savedLabel);
    EXPECT_EQ(w.ui->ingURLEdit->text(), q(defaultIngestURL()));
    EXPECT_EQ(w.log(), "");
  }
}

TEST_F(WindowTest, SavedValuesOutsideTheChecksAreShownAndRefusedAtStart) {
  writeSettings(R"({"zile": 90})");
  {
    Window w = make("/probe/mod.so");
    EXPECT_EQ(w.ui->zileEdit->text(), q("90"));
    w.ui->pinEdit->setText("1234");
    w.ui->onStart();
    EXPECT_EQ(w.dialogs->errors, QStringList{q(texts::kErrZile)});
    EXPECT_TRUE(w.ui->startButton->isEnabled());
  }
  writeSettings(R"({"interval_minutes": -1})");
  Window w = make("/probe/mod.so");
  EXPECT_EQ(w.ui->everyEdit->text(), q("-1"));
  w.ui->pinEdit->setText("1234");
  w.ui->onStart();
  EXPECT_EQ(w.dialogs->errors, QStringList{q(texts::kErrEvery)});
}

TEST_F(WindowTest, SavingReplacesHandWrittenFilesAndTheSavedTokenLabel) {
  writeSettings(R"({"token_label": "OLD", "cert_file": "/a.pem",
                                 "key_file": "/a.key", "zile": 12})");
  Window w = make("/probe/mod.so");
  EXPECT_EQ(w.ui->savedTokenLabel, "OLD");
  w.ui->saveState();
  ASSERT_TRUE(w.settle());
  const auto file = nlohmann::json::parse(readFile(statePath()));
  EXPECT_EQ(file["cert_file"], "");
  EXPECT_EQ(file["key_file"], "");
  EXPECT_EQ(file["token_label"], "");  // nothing selected: the old label is gone
  EXPECT_EQ(file["zile"], 12);
  EXPECT_EQ(w.ui->savedTokenLabel, "OLD");  // only start-up sets it
}

TEST_F(WindowTest, AFailedSaveIsOneLogLineAndKeepsTheForm) {
  // The configuration folder is a plain file: the settings folder cannot be
  // made under it, whoever we run as.
  const std::string blocker = home() + "/not-a-folder";
  testing::writeFile(blocker, "x");
  ::setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
  Window w = make("/probe/mod.so");
  w.ui->zileEdit->setText("9");
  w.ui->saveState();
  const std::string log = w.log();
  const std::string prefix = "→ ⚠ nu am putut salva setările: ";
  ASSERT_EQ(log.rfind(prefix, 0), 0u) << log;
  EXPECT_GT(log.size(), prefix.size());  // the cause's text follows
  EXPECT_EQ(log.find('\n'), std::string::npos);
  EXPECT_EQ(w.ui->zileEdit->text(), q("9"));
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
  EXPECT_EQ(w.ui->statusLabel->text(), q("Pregătit."));  // not before the GUI thread runs it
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
  EXPECT_FALSE(w.ui->stopButton->isEnabled());
}

TEST_F(WindowTest, ManyLinesFromAWorkerArriveInOrderWithoutFreezingTheWindow) {
  Window w = make("");
  w.main->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main.get()));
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
  w.ui->pinEdit->setFocus();
  ASSERT_TRUE(w.ui->pinEdit->hasFocus());

  w.main->showMinimized();
  drain();
  EXPECT_FALSE(w.ui->pinEdit->hasFocus());
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
  w.main->showNormal();
  w.main->activateWindow();
  EXPECT_TRUE(waitFor([&] { return w.ui->pinEdit->hasFocus(); }, 5000));

  w.main->hide();
  drain();
  EXPECT_FALSE(w.ui->pinEdit->hasFocus());
  // Shown again, the field is the window's focus widget: it has the focus
  // as soon as the window is active.
  w.main->show();
  drain();
  EXPECT_EQ(w.main->focusWidget(), w.ui->pinEdit);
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

}  // namespace
}  // namespace kelvarin::app::test
