// SIGTERM, SIGINT and SIGHUP as a quit: the handler only writes a byte into a
// socket pair; the GUI thread reads it between events and quits the ordinary
// way (the run asked to stop, its worker waited for, the log written).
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
  // Puts the signals' previous handling back.
  ~QuitSignals() override;

  // False when the handlers could not be installed (the signals then keep
  // their default action, which ends the process).
  bool installed() const { return notifier_ != nullptr; }

 private:
  std::function<void()> onSignal_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kelvarin::app
