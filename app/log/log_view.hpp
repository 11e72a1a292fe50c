// The window's log: a read-only box that shows the most recent entries, and
// the full log on disk behind it.
//
// Any thread hands an entry to append(); the GUI thread takes every entry that
// waits in one batch, at most once per batch period (~50 ms), whatever their
// pace, so a pass that logs thousands of lines costs the GUI a few appends and
// repaints a second. A timer runs only while entries wait: an idle program is
// not woken by its log. The view follows the newest line while it is at the
// bottom; scrolled up by the user, it stays, until scrolled to the end again. The box keeps the newest lines only (older ones drop
// off its top); every entry also goes, with the local time it was logged, to
// the rotated log file.
#pragma once

#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/log/log_file.hpp"

class QWidget;

namespace kelvarin::app {

class LogScrollBar;

class LogView : public QObject {
  Q_OBJECT

 public:
  struct Options {
    std::filesystem::path dir;  // the log file's folder; empty: defaultLogDir()
    LogFileLimits limits;
    // Lines the box keeps at least; up to a twentieth more gather before the
    // oldest are dropped.
    int maxLines = 50000;
    std::chrono::milliseconds batch{50};
  };

  // The box is made as a child of parentWidget. GUI thread.
  explicit LogView(QWidget* parentWidget, Options options);
  explicit LogView(QWidget* parentWidget) : LogView(parentWidget, Options{}) {}
  ~LogView() override;

  QPlainTextEdit* widget() const { return box_; }

  // Queues one entry, shown as "→ " and the line. Any thread; returns at once
  // and never fails. Entries appear in the order of the calls.
  void append(std::string line);
  // The same entry point as a function that stays safe to call after the
  // view is gone (it then drops the line).
  std::function<void(std::string)> appender() const;

  // Shows and writes every waiting entry now. GUI thread.
  void flush();
  // True while the batch timer runs, which it does only while entries wait
  // for their batch.
  bool timerRunning() const { return timer_.isActive(); }

  // The current log file (it may not exist yet).
  std::filesystem::path filePath() const;
  // Writes what waits, then opens the current log file (or its folder when
  // nothing was written yet) with the desktop's viewer. False when the
  // viewer could not be started. GUI thread.
  bool openFullLog();
  // Opens a file or folder for the user; null: the desktop's handler.
  // Tests replace it.
  std::function<bool(const std::filesystem::path&)> opener;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Queue;

  // Runs on the GUI thread once per batch: flushes now when the last batch
  // is a period old, or arms the timer for the rest of the period.
  void schedule();
  void show(std::vector<LogEntry>& entries);
  int slack() const { return options_.maxLines / 20; }
  int linesInView() const;
  // The view shows the last line: new lines scroll it along.
  bool atBottom() const;
  void dropShapesLeavingTheWindow(int window, int adding);

  Options options_;
  QPointer<QPlainTextEdit> box_;
  QPointer<LogScrollBar> bar_;
  QTimer timer_;
  std::shared_ptr<Queue> queue_;
  LogFile file_;
  bool fileFailing_ = false;
  bool scrollWhenShown_ = false;  // lines came while the box was out of sight
  bool followWhenShown_ = true;   // the box was at its bottom when it went out of sight
  int cached_ = 0;  // how many of the box's last lines keep their glyphs
  std::chrono::steady_clock::time_point lastFlush_{};
};

}  // namespace kelvarin::app
