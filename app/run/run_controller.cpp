#include "app/run/run_controller.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <QDateTime>
#include <QMetaObject>
#include <QPointer>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "agent/hints.hpp"
#include "agent/loop_clock.hpp"
#include "app/texts.hpp"

namespace kelvarin::app {

namespace {

QString q(const char* s) { return QString::fromUtf8(s); }

}  // namespace

// The worker's return, which the wait at quit watches.
struct RunController::Done {
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;

  void set() {
    {
      std::lock_guard lock(mu);
      returned = true;
    }
    cv.notify_all();
  }
};

RunController::RunController(agent::LogFn log, QObject* parent)
    : QObject(parent), log_(std::move(log)), mailbox_(makeMailbox(this)) {
  qRegisterMetaType<kelvarin::agent::Event>();
}

RunController::~RunController() {
  mailbox_->close();
  if (stop_) stop_->request_stop();
  if (!worker_.joinable()) return;
  // A run still going is not waited for here (the program's end waits for
  // it, within its bound): it was told to stop, and it ends on its own,
  // talking to nobody.
  if (running_) {
    worker_.detach();
  } else {
    worker_.join();  // it has posted its last function already
  }
}

std::string RunController::passStartLine(std::chrono::system_clock::time_point at) {
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
  return fmt::format(texts::kLogPassStart,
                     local.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")).toStdString());
}

QString RunController::timeLine() const {
  if (!last_) return {};
  QString text = q(texts::kTimeLast).arg(last_->toString(QStringLiteral("HH:mm")));
  if (next_ && autoMode()) {
    text += q(texts::kTimeNext).arg(next_->toString(QStringLiteral("HH:mm")));
  }
  return text;
}

namespace {

// Overwrites a secret before its memory goes back to the allocator.
void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = '\0';
  secret.clear();
}

}  // namespace

bool RunController::start(const Prepare& prepare) {
  // One start at a time, from any source: the window, Enter in the PIN
  // field and the tray's menu all work while a start is being prepared.
  if (starting_ || running_ || quitting_) return false;
  starting_ = true;
  const unsigned attempt = ++attempt_;
  emit startingChanged(true);
  prepare([self = QPointer<RunController>(this), attempt](std::optional<Launch> run) {
    if (!self || !self->starting_ || self->attempt_ != attempt) {
      if (run) wipe(run->cfg.PIN);
      return;
    }
    self->prepared(std::move(run));
  });
  return true;
}

void RunController::prepared(std::optional<Launch> run) {
  starting_ = false;
  // A quit that came during the preparation wins: nothing is launched.
  if (run && !quitting_) {
    launch(std::move(*run));
  } else if (run) {
    wipe(run->cfg.PIN);
  }
  emit startingChanged(false);
}

void RunController::launch(Launch run) {
  // The previous worker has posted its last function: joining only waits for
  // its stack to unwind.
  if (worker_.joinable()) worker_.join();
  running_ = true;
  autoMode_ = run.interval > std::chrono::nanoseconds::zero();
  next_.reset();
  stop_.emplace();
  done_ = std::make_shared<Done>();
  trigger_ = std::make_shared<agent::PassTrigger>();
  settings_ = std::make_shared<config::Config>(std::move(run.cfg));

  agent::RunOptions runOptions;
  runOptions.open = std::move(run.options);
  runOptions.trigger = trigger_;
  runOptions.firms = std::move(run.firms);
  // Before the worker can post anything: its status comes after "Rulează…".
  emit started();
  std::shared_ptr<const config::Config> cfg = settings_;
  worker_ = std::thread([mailbox = mailbox_, done = done_, log = log_, cfg = std::move(cfg),
                         interval = run.interval, stop = stop_->get_token(),
                         runOptions = std::move(runOptions)]() mutable {
    // The controller hears back on every way out, as the worker's last act;
    // then the wait at quit sees it returned.
    struct GiveBack {
      Mailbox<RunController>& mailbox;
      Done& done;
      ~GiveBack() {
        mailbox.post([](RunController& c) { c.onFinished(); });
        done.set();
      }
    } giveBack{*mailbox, *done};

    std::chrono::steady_clock::time_point lastProgress{};
    const agent::EventFn events = [&mailbox, &log, &lastProgress](const agent::Event& e) {
      if (e.type == agent::Event::Type::PassStarted) {
        // Said on this thread, so the line lands before the pass's own.
        log(passStartLine(std::chrono::system_clock::now()));
      }
      if (e.type == agent::Event::Type::MessageDone) {
        // Progress is thinned: a MessageDone goes only this long after the
        // last, or when it ends its CIF.
        const auto now = std::chrono::steady_clock::now();
        const bool lastOfCif = e.messageIndex + 1 == e.messageCount;
        if (!lastOfCif && now - lastProgress < std::chrono::milliseconds(100)) return;
        lastProgress = now;
      }
      mailbox->post([e](RunController& c) { c.onEvent(e); });
    };
    try {
      // The pass's failures the user can act on get a hint line after them.
      auto ran = agent::Run(std::move(cfg), stop, interval, agent::withHints(log), events,
                            runOptions);
      if (!ran.ok()) {
        const QString text = QString::fromStdString(ran.error().text());
        const util::Fault fault = ran.error().fault();
        log(fmt::format(texts::kLogOpenFailed, ran.error().text()));
        if (auto hint = agent::hintFor(ran.error())) log(*hint);
        mailbox->post([text, fault](RunController& c) {
          emit c.statusChanged(q(texts::kStatusError));
          emit c.failed(text, fault);
        });
        return;
      }
      mailbox->post([](RunController& c) { emit c.statusChanged(q(texts::kStatusDone)); });
    } catch (const std::exception& e) {
      // Nothing below is meant to throw; if something does, the run ends
      // visibly instead of taking the process down.
      log(fmt::format(texts::kLogOpenFailed, e.what()));
      mailbox->post([](RunController& c) { emit c.statusChanged(q(texts::kStatusError)); });
    }
  });
}

void RunController::onFinished() {
  running_ = false;
  // The worker holds the settings no more: the PIN goes with the run.
  if (settings_) {
    if (settings_.use_count() == 1) wipe(settings_->PIN);
    settings_.reset();
  }
  emit timeLineChanged(timeLine());
  emit finished();
}

bool RunController::stop() {
  if (!stop_) return false;
  stop_->request_stop();
  return true;
}

void RunController::quit() {
  if (quitting_) return;
  quitting_ = true;
  quitAt_ = std::chrono::steady_clock::now();
  if (stop_) stop_->request_stop();
}

bool RunController::waitForWorker(std::chrono::milliseconds bound) {
  quit();
  if (!worker_.joinable()) return true;
  {
    std::unique_lock lock(done_->mu);
    if (!done_->cv.wait_until(lock, quitAt_ + bound, [&] { return done_->returned; })) {
      return false;
    }
  }
  worker_.join();
  return true;
}

bool RunController::checkNow() {
  if (!autoMode() || !trigger_) return false;
  trigger_->fire();
  return true;
}

void RunController::onEvent(const agent::Event& e) {
  using T = agent::Event::Type;
  if (e.type == T::PassEnded || e.type == T::OpenFailed) {
    last_ = QTime::currentTime();
    next_.reset();
    emit timeLineChanged(timeLine());
  } else if (e.type == T::Waiting) {
    if (e.nextAt == std::chrono::system_clock::time_point::max()) {
      next_.reset();
    } else {
      next_ = QDateTime::fromMSecsSinceEpoch(
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      e.nextAt.time_since_epoch())
                      .count())
                  .time();
    }
    emit timeLineChanged(timeLine());
  }
  emit event(e);
}

}  // namespace kelvarin::app
