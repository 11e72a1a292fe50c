// The run behind the window: one worker thread at a time running the agent's
// Run (open, passes, ticks, what auto mode does with transient failures),
// its stop and "check now", and the status and time line it leaves. It owns
// no widget: the window, the tray, the notifications and the progress bar
// connect to its signals, all delivered on the GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <QTime>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "agent/agent.hpp"
#include "app/event_meta.hpp"
#include "config/config.hpp"

namespace kelvarin::app {

class RunController : public QObject {
  Q_OBJECT

 public:
  // log: the window's log function (any thread, returns at once).
  RunController(agent::LogFn log, QObject* parent = nullptr);
  ~RunController() override;

  // Starts one worker; false when one is running already. GUI thread.
  bool start(std::shared_ptr<const config::Config> cfg, std::chrono::nanoseconds interval,
             std::stop_token stop, agent::OpenOptions options);
  // In auto mode, a pass now; false when no auto run waits for one.
  bool checkNow();

  // From an accepted start until the worker's last posted function ran.
  bool running() const { return running_; }
  // The run going on has a positive interval.
  bool autoMode() const { return running_ && autoMode_; }
  // "Ultima verificare: 14:03 · următoarea: 14:05", or "" before any pass.
  QString timeLine() const;

  // The line each pass starts with, for its local date and time.
  static std::string passStartLine(std::chrono::system_clock::time_point at);

 signals:
  // Every event of the agent, in order, on the GUI thread. Progress events
  // (MessageDone) are thinned to a few a second; the others all come.
  void event(const kelvarin::agent::Event& e);
  void statusChanged(const QString& text);
  void timeLineChanged(const QString& text);
  // The session could not be opened and the run ended: the error's text.
  void failed(const QString& error);
  // The worker's last act: the buttons come back.
  void finished();

 private:
  struct Link;
  void onEvent(const agent::Event& e);

  agent::LogFn log_;
  std::shared_ptr<Link> link_;
  std::thread worker_;
  std::shared_ptr<agent::PassTrigger> trigger_;
  bool running_ = false;
  bool autoMode_ = false;
  std::optional<QTime> last_;
  std::optional<QTime> next_;
};

}  // namespace kelvarin::app
