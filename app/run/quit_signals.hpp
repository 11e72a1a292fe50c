// SIGTERM, SIGINT and SIGHUP as a quit: the handler only writes a byte into a
// socket pair; the GUI thread reads it between events and quits the ordinary
// way (the run asked to stop, its worker waited for, the log written). The
// handlers, once installed, stay until the process ends: a signal during the
// program's end is dropped, never the default action.
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace kelvarin::app {

class QuitSignals : public QObject {
 public:
  // onSignal runs on the GUI thread, once per signal received. One instance
  // at a time; GUI thread.
  explicit QuitSignals(std::function<void()> onSignal, QObject* parent = nullptr);
  // Stops listening; the handlers stay, and what comes later is dropped.
  ~QuitSignals() override;

  // False when the handlers could not be installed (the signals then keep
  // their default action, which ends the process).
  bool installed() const { return notifier_ != nullptr; }

 private:
  std::function<void()> onSignal_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kelvarin::app
