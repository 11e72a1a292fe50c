// The run behind the window, and its only owner: from the press of
// "Pornește" (or the tray's "Verifică acum") until the worker has returned
// it holds the start in progress, the stop source, the settings of the run
// (the PIN with them), the one worker thread running the agent's Run (open,
// passes, ticks, what auto mode does with transient failures), "check now",
// the status and time line it leaves, and the bounded wait when the program
// quits. It owns no widget: the window, the tray, the notifications and the
// progress bar connect to its signals, all delivered on the GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <QTime>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "agent/agent.hpp"
#include "agent/firms.hpp"
#include "app/event_meta.hpp"
#include "app/post.hpp"
#include "config/config.hpp"

namespace kelvarin::app {

class RunController : public QObject {
  Q_OBJECT

 public:
  // What a start hands the worker.
  struct Launch {
    config::Config cfg;  // the PIN included: held for the run, wiped after it
    std::chrono::nanoseconds interval{0};  // 0: one pass only
    agent::OpenOptions options;
    // The register of firms, told of each pass (null: none).
    std::shared_ptr<agent::Firms> firms;
  };
  // Hands over what a start gathered, once, on the GUI thread. Nothing: the
  // start was given up, and the user was told why.
  using Ready = std::function<void(std::optional<Launch>)>;
  // Gathers a launch from whoever asked for the run: the form, its checks,
  // the token's PIN state, the final-try question, the save of the
  // settings. It may take its time (the token and the credential store
  // answer later), and ends by calling ready.
  using Prepare = std::function<void(Ready ready)>;

  // log: the window's log function (any thread, returns at once).
  RunController(agent::LogFn log, QObject* parent = nullptr);
  ~RunController() override;

  // Every start goes through here. While a run goes on, while another start
  // is being prepared, and once the program quits, it is refused at once
  // (false; prepare is not called). Otherwise prepare runs with the start
  // counted as under way until it calls ready, and the worker starts with
  // what it gave, unless the program began to quit meanwhile. GUI thread.
  bool start(const Prepare& prepare);
  // Asks the current run to stop; false when no run was ever started.
  // A start being prepared is not stopped: it launches, or gives up, when
  // its preparation ends.
  bool stop();
  // In auto mode, a pass now; false when no auto run waits for one.
  bool checkNow();

  // The program ends: no start is accepted any more, a start being prepared
  // does not launch, and the run is asked to stop. GUI thread; idempotent.
  void quit();
  // After quit(): waits for the worker at most `bound` from the quit, without
  // running events. True when no worker is left: it returned, so its session
  // is closed. False when it is still inside an exchange or a token call
  // that does not end; it is then abandoned to the process's exit.
  bool waitForWorker(std::chrono::milliseconds bound);
  // When quit() was first called (the epoch before it was).
  std::chrono::steady_clock::time_point quitAt() const { return quitAt_; }

  // A start is being prepared.
  bool starting() const { return starting_; }
  // From a launched start until the worker's last posted function ran.
  bool running() const { return running_; }
  bool quitting() const { return quitting_; }
  // The run going on has a positive interval.
  bool autoMode() const { return running_ && autoMode_; }
  // The current (or last) run's stop source; empty until the first launch.
  const std::optional<std::stop_source>& stopSource() const { return stop_; }
  // "Ultima verificare: 14:03 · următoarea: 14:05", or "" before any pass.
  QString timeLine() const;

  // The line each pass starts with, for its local date and time.
  static std::string passStartLine(std::chrono::system_clock::time_point at);

 signals:
  // A start was accepted and is being prepared (true), or its preparation
  // ended, launched or given up (false).
  void startingChanged(bool starting);
  // A start was launched: the worker runs.
  void started();
  // Every event of the agent, in order, on the GUI thread. Progress events
  // (MessageDone) are thinned to a few a second; the others all come.
  void event(const kelvarin::agent::Event& e);
  void statusChanged(const QString& text);
  void timeLineChanged(const QString& text);
  // The run ended on an error (a session that could not be opened, a token
  // that stopped answering in auto mode): its text and what went wrong.
  void failed(const QString& error, kelvarin::util::Fault fault);
  // The worker's last act: the buttons come back.
  void finished();

 private:
  struct Done;
  void prepared(std::optional<Launch> run);
  void launch(Launch run);
  void onEvent(const agent::Event& e);
  void onFinished();

  agent::LogFn log_;
  std::shared_ptr<Mailbox<RunController>> mailbox_;
  std::thread worker_;
  std::shared_ptr<Done> done_;  // the worker's return, for the wait at quit
  std::optional<std::stop_source> stop_;
  std::shared_ptr<config::Config> settings_;  // the run's, PIN included
  std::shared_ptr<agent::PassTrigger> trigger_;
  bool starting_ = false;
  unsigned attempt_ = 0;  // the start being prepared, for its ready
  bool running_ = false;
  bool quitting_ = false;
  bool autoMode_ = false;
  std::chrono::steady_clock::time_point quitAt_{};
  std::optional<QTime> last_;
  std::optional<QTime> next_;
};

}  // namespace kelvarin::app
