// The main window: the settings form (folded under its summary), the run
// panel, and the inbox and the log in tabs under a splitter; the run itself
// is the run controller's, and the tray and notifications hang on its
// signals. Each part owns its widgets; the window wires them and holds what
// they share. Everything here runs on the GUI thread except setStatus and
// the log function, which any thread may call. The window's operations live
// in the files of their seam: window.cpp (the parts, their layout and token
// detection),
// form_binding.cpp (the form read into settings and filled from them),
// run/run_start.cpp (start, stop, "check now"), run/run_prepare.cpp (what
// a start does before its run), window_life.cpp (the tray, closing,
// quitting).
#pragma once

#include <fmt/format.h>

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "app/dialogs.hpp"
#include "app/log/log_view.hpp"
#include "app/run_panel.hpp"
#include "app/settings_form.hpp"
#include "app/token_picker.hpp"
#include "config/config.hpp"
#include "util/error.hpp"

class QMainWindow;
class QPlainTextEdit;
class QSplitter;
class QTabWidget;
class QTimer;
class QWidget;

namespace kelvarin::app {

class InboxView;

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
  // The register of firms; null: the product's own.
  std::shared_ptr<agent::Firms> firms;
};

class FirmRegister;
class Notifier;
class RunController;
class RunPanel;
class SettingsForm;
class SettingsKeeper;
class TokenLookup;
class TokenPicker;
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

  // The window's content: the form and the run panel above, the tabs of
  // the inbox and the log below. Call once.
  QWidget* root();

  // Token detection into the picker's select: the module is asked off the
  // GUI thread, and the select is filled when it answers. Ignored while a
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
  // The checked reading for a run: days, interval, PIN, in that order. A
  // refused reading names its field in bad, when given.
  util::Result<RunSettings> buildConfig(QWidget** bad = nullptr) const;
  // Saves snapshot() and reports the outcome in the log; then runs once
  // the outcome is known. The form is read once the stored API key has
  // arrived (see loadState), and the save finishes later: the credential
  // store answers on its own time.
  void saveState(std::function<void()> then = {});
  // "Salvează setări": a settings file that could not be used is replaced
  // only once the user confirmed it; then saveState().
  void onSaveRequested();
  // Fills the form from the settings file, and the API key from the
  // credential store when it answers. A file that is there but cannot be
  // used (see SettingsKeeper::held) is said in the log and above the
  // form's fields, and the form is opened.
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

  QMainWindow* win = nullptr;
  // The parts, children of the window.
  SettingsForm* form = nullptr;
  TokenPicker* picker = nullptr;  // in the form
  RunPanel* run = nullptr;
  LogView* logView = nullptr;
  QPlainTextEdit* logBox = nullptr;  // logView's box
  // The log and the inbox ("Jurnal", "Mesaje"), made by root(), under the
  // top (the form and the run panel) across a splitter.
  QTabWidget* tabs = nullptr;
  InboxView* inbox = nullptr;
  QSplitter* splitter = nullptr;

  // The run behind the buttons, the tray icon and the notifications.
  RunController* controller = nullptr;
  // The token listings of detection and of the start's check.
  TokenLookup* tokenLookup = nullptr;
  // The settings file and the API key in the credential store.
  SettingsKeeper* keeper = nullptr;
  Tray* tray = nullptr;
  Notifier* notifier = nullptr;
  FirmRegister* firmRegister = nullptr;

 private:
  UI(QMainWindow* window, Seams seams);

  // The module probe: the first installed PKCS#11 module, or "".
  std::string probe() const;

  // The fields both readings of the form share, the PIN included; days and
  // interval are left to each reading.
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
  // The worker's last posted function: the buttons come back.
  void workerEnded();
  // The program quits: closes go through and the run is asked to stop.
  void beginQuit();
  // Calls beginQuit() on the application's Quit event.
  void watchForQuit();
  // Starts a run from the form; once: one pass whatever the interval.
  void startRun(bool once);
  // The firms' names beside the lines of "CIF-uri".
  void showCifNames();
  // Gives the top of the splitter the height the form's state asks for:
  // the user's last for that state, else the content's own (an open form
  // at most two thirds of the window).
  void fitTop();
  // Keeps the top's height a user dragged to, for the form's state.
  void topMoved();
  // Writes or removes the start-at-login entry as the box says.
  void applyStartAtLogin(bool on);
  // Closing the window during an auto run: to the tray, or a question.
  bool eventFilter(QObject* watched, QEvent* event) override;

  std::shared_ptr<Dialogs> dialogs_;
  std::function<std::string()> probe_;
  std::string program_;
  std::shared_ptr<Bridge> bridge_;
  bool rootBuilt_ = false;
  QWidget* top_ = nullptr;  // the splitter's top: the form and the run panel
  bool topPlaced_ = false;   // the splitter was given its first sizes
  // The top's height a user chose, with the form folded [0] and open [1];
  // 0: none. Kept in the view's state file, written shortly after a drag.
  int topHeight_[2] = {0, 0};
  QTimer* topSave_ = nullptr;
  // Writes topHeight_ into the view's state file.
  void saveTopHeights();
  bool detecting_ = false;
  bool quitting_ = false;
  bool toldHidden_ = false;
  bool toldNoTray_ = false;

  friend struct Bridge;
};

// The whole window as the program shows it: title "ORVANE · Kelvarin", 760×680,
// the record from newUI and its content. The record is owned by window.
UI* buildWindow(QMainWindow& window, Seams seams = {});

}  // namespace kelvarin::app
