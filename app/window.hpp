// The main window: the form of settings, the run buttons, the status line,
// the time line, the progress bar and the log; the run itself is the run
// controller's, and the tray and notifications hang on its signals.
// Everything here runs on the GUI thread except setStatus and the log
// function, which any thread may call. The record's operations live in the
// files of their seam: window.cpp (the widgets and their layout),
// form_binding.cpp (the form read into settings and filled from them),
// token_picker.cpp (detection), run_start.cpp (start, stop, "check now"),
// run_prepare.cpp (what a start does before its run), window_life.cpp (the
// tray, closing, quitting).
#pragma once

#include <fmt/format.h>

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "app/dialogs.hpp"
#include "app/log/log_view.hpp"
#include "config/config.hpp"
#include "util/error.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QWidget;

namespace kelvarin::app {

class InboxView;

// The ingest endpoint the window shows, fixed by the build.
const char* defaultIngestURL();

// What a checked reading of the form gives a run.
struct RunSettings {
  config::Config cfg;
  std::chrono::nanoseconds interval{0};  // 0: one pass only
};

// What the window takes from outside besides the settings file: its dialogs
// and the module probe. Empty members mean the product's own.
struct Seams {
  std::shared_ptr<Dialogs> dialogs;    // null: QMessageBox and QFileDialog
  std::function<std::string()> probe;  // null: config::DefaultPKCS11Module
  // The program written into the start-at-login entry; empty: this one.
  std::string program;
};

class Notifier;
class Progress;
class RunController;
class SettingsKeeper;
class TokenLookup;
class Tray;

// Shared between the window and its workers: the posting to the GUI thread
// and the log lines on their way there. Defined in window.cpp.
struct Bridge;

class UI : public QObject {
  Q_OBJECT

 public:
  // Creates the widgets with their initial state (as children of window),
  // applies the saved settings (loadState) and returns the record, which
  // window owns from then on.
  static UI* newUI(QMainWindow* window, Seams seams = {});
  ~UI() override;

  // The window's content: the title, hint, form, buttons, status line,
  // separator, "Jurnal" and the log. Call once.
  QWidget* root();

  // Token detection into the select: the module is asked off the GUI
  // thread, and the select is filled when it answers. Ignored while a
  // detection is under way (its button says so).
  void onDetect();
  // Checks the form, saves it and starts one worker.
  void onStart();
  // Cancels the current run, if any.
  void onStop();
  // "Verifică acum": a pass now in auto mode, else a one-off run.
  void onCheckNow();
  // "Ieșire", a quit the platform asked for, a quit signal: ends the
  // process, a run going on included (the program's end waits for it a
  // few seconds).
  void onQuit();
  // Brings the window back from the tray.
  void showWindow();

  // Posts a new status text; any thread, returns at once.
  void setStatus(const QString& text);
  // Formats one log line on the caller's thread and posts it; any thread,
  // returns at once, never fails.
  template <class... Args>
  void log(fmt::format_string<Args...> f, Args&&... args) {
    logLine(fmt::format(f, std::forward<Args>(args)...));
  }
  void logLine(std::string line);
  // The log function handed to the agent. It keeps working (and drops its
  // lines) after the window is gone.
  agent::LogFn logFn() const;

  // The plain reading of the form, for saving; never fails.
  config::Config snapshot() const;
  // The checked reading for a run: days, interval, PIN, in that order.
  util::Result<RunSettings> buildConfig() const;
  // Saves snapshot() and reports the outcome in the log; then runs once
  // the outcome is known. The form is read once the stored API key has
  // arrived (see loadState), and the save finishes later: the credential
  // store answers on its own time.
  void saveState(std::function<void()> then = {});
  // Fills the form from the settings file, and the API key from the
  // credential store when it answers; says nothing when there is none or
  // it cannot be read.
  void loadState();

  // True from an accepted start until the worker's last posted function ran.
  bool running() const;
  // Something the window asked for has not answered yet: a detection, a
  // start being prepared, the credential store.
  bool busy() const;
  // True once the program quits ("Ieșire", the platform, a signal): a
  // close then goes through.
  bool quitting() const { return quitting_; }
  // Expires once the window and every worker it started are gone: a worker
  // left running when the window closed can be waited for by a test.
  std::weak_ptr<const void> lifeline() const { return bridge_; }

  // Where a run's session looks for SPV and the ingest endpoint. The product
  // keeps the defaults; tests point it at local stand-ins.
  agent::OpenOptions openOptions;

  // The record's widgets.
  QMainWindow* win = nullptr;
  QLineEdit* moduleEdit = nullptr;
  QComboBox* tokenCombo = nullptr;
  QLineEdit* pinEdit = nullptr;
  QLineEdit* zileEdit = nullptr;
  QPlainTextEdit* cifsEdit = nullptr;
  QLineEdit* outDirEdit = nullptr;
  QLineEdit* ingURLEdit = nullptr;
  QLineEdit* ingKeyEdit = nullptr;
  QLineEdit* everyEdit = nullptr;
  QPushButton* startButton = nullptr;
  QPushButton* stopButton = nullptr;
  QLabel* statusLabel = nullptr;
  QLabel* timeLabel = nullptr;  // "Ultima verificare: … · următoarea: …"
  Progress* progress = nullptr;
  QCheckBox* startAtLoginBox = nullptr;
  QPlainTextEdit* logBox = nullptr;  // logView's box
  LogView* logView = nullptr;
  // The log and the inbox ("Jurnal", "Mesaje"), made by root().
  QTabWidget* tabs = nullptr;
  InboxView* inbox = nullptr;

  // The run behind the buttons, the tray icon and the notifications.
  RunController* controller = nullptr;
  // The token listings of detection and of the start's check.
  TokenLookup* tokenLookup = nullptr;
  // The settings file and the API key in the credential store.
  SettingsKeeper* settings = nullptr;
  Tray* tray = nullptr;
  Notifier* notifier = nullptr;

  // Held while detection rebuilds tokens and tlabels.
  std::mutex mu;
  std::vector<std::string> tokens;   // the select's option texts
  std::vector<std::string> tlabels;  // the token labels, same order
  std::string savedTokenLabel;       // from the settings file at start-up

 private:
  UI(QMainWindow* window, Seams seams);

  // The module probe: the first installed PKCS#11 module, or "".
  std::string probe() const;

  // The label of the selected token, or "".
  std::string selectedTokenLabel() const;
  // The fields both readings of the form share, as typed (trimmed where the
  // reading trims); days and interval are left to each reading.
  config::Config readForm() const;
  // The save's outcome as its log line; keyless: the form had no API key.
  void reportSave(const util::Result<void>& saved, bool keyless);
  // The status line and the tray's tooltip.
  void applyStatus(const QString& text);
  // A start was launched: the buttons swap and the status says so.
  void runStarted();
  // What a start does before its run, as the answers come: the form's
  // checks once the stored key is in, the token's PIN state, the final-try
  // question, the save; then ready.
  // Nothing: the start was given up, and the user was told why.
  void prepareStart(std::function<void(std::optional<RunSettings>, token::LoginPolicy)> ready);
  // Detection's answer into the select, or its error.
  void showDetected(util::Result<std::vector<token::TokenInfo>> listed);
  // The detect button says a detection is under way, and comes back.
  void setDetecting(bool on);
  // The worker's last posted function: the buttons come back.
  void workerEnded();
  // The program quits: closes go through and the run is asked to stop.
  void beginQuit();
  // Calls beginQuit() on the application's Quit event.
  void watchForQuit();
  // Starts a run from the form; once: one pass whatever the interval.
  void startRun(bool once);
  // Writes or removes the start-at-login entry as the box says.
  void applyStartAtLogin(bool on);
  // Closing the window during an auto run: to the tray, or a question.
  bool eventFilter(QObject* watched, QEvent* event) override;

  std::shared_ptr<Dialogs> dialogs_;
  std::function<std::string()> probe_;
  std::string program_;
  std::shared_ptr<Bridge> bridge_;
  bool rootBuilt_ = false;
  bool detecting_ = false;
  bool startHadFocus_ = false;
  QPushButton* detectButton_ = nullptr;
  bool quitting_ = false;
  bool toldHidden_ = false;
  bool toldNoTray_ = false;

  friend struct Bridge;
};

// The whole window as the program shows it: title "ORVANE · Kelvarin", 760×680,
// the record from newUI and its content. The record is owned by window.
UI* buildWindow(QMainWindow& window, Seams seams = {});

}  // namespace kelvarin::app
