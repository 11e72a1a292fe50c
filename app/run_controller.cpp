#include "app/run_controller.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <QDateTime>
#include <QMetaObject>
#include <exception>
#include <mutex>

#include "agent/hints.hpp"
#include "agent/loop_clock.hpp"
#include "app/texts.hpp"

namespace kelvarin::app {

namespace {

QString q(const char* s) { return QString::fromUtf8(s); }

}  // namespace

// The worker's way to the controller on the GUI thread. Calls are queued on
// the controller, so Qt drops them if it is destroyed first; after detach()
// nothing more is queued at all.
struct RunController::Link {
  std::mutex mu;
  RunController* target = nullptr;
  // Progress is thinned: a MessageDone goes only this long after the last.
  std::chrono::steady_clock::time_point lastProgress{};

  template <class F>
  void post(F fn) {
    std::lock_guard lock(mu);
    if (target == nullptr) return;
    RunController* t = target;
    QMetaObject::invokeMethod(t, [t, fn = std::move(fn)]() mutable { fn(*t); },
                              Qt::QueuedConnection);
  }

  void detach() {
    std::lock_guard lock(mu);
    target = nullptr;
  }
};

RunController::RunController(agent::LogFn log, QObject* parent)
    : QObject(parent), log_(std::move(log)), link_(std::make_shared<Link>()) {
  qRegisterMetaType<kelvarin::agent::Event>();
  link_->target = this;
}

RunController::~RunController() {
  link_->detach();
  if (!worker_.joinable()) return;
  // A run still going is not waited for: its stop was asked by the owner of
  // the stop source, and it ends on its own, talking to nobody.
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

bool RunController::start(std::shared_ptr<const config::Config> cfg,
                          std::chrono::nanoseconds interval, std::stop_token stop,
                          agent::OpenOptions options) {
  if (running_) return false;
  // The previous worker has posted its last function: joining only waits for
  // its stack to unwind.
  if (worker_.joinable()) worker_.join();
  running_ = true;
  autoMode_ = interval > std::chrono::nanoseconds::zero();
  next_.reset();
  trigger_ = std::make_shared<agent::PassTrigger>();

  agent::RunOptions runOptions;
  runOptions.open = std::move(options);
  runOptions.trigger = trigger_;
  worker_ = std::thread([link = link_, log = log_, cfg = std::move(cfg), interval, stop,
                         runOptions = std::move(runOptions)]() mutable {
    // The controller hears back on every way out, as the worker's last act.
    struct GiveBack {
      Link& link;
      ~GiveBack() {
        link.post([](RunController& c) {
          c.running_ = false;
          emit c.timeLineChanged(c.timeLine());
          emit c.finished();
        });
      }
    } giveBack{*link};

    const agent::EventFn events = [&link, &log](const agent::Event& e) {
      if (e.type == agent::Event::Type::PassStarted) {
        // Said on this thread, so the line lands before the pass's own.
        log(passStartLine(std::chrono::system_clock::now()));
      }
      if (e.type == agent::Event::Type::MessageDone) {
        const auto now = std::chrono::steady_clock::now();
        const bool lastOfCif = e.messageIndex + 1 == e.messageCount;
        if (!lastOfCif && now - link->lastProgress < std::chrono::milliseconds(100)) return;
        link->lastProgress = now;
      }
      link->post([e](RunController& c) { c.onEvent(e); });
    };
    try {
      // The pass's failures the user can act on get a hint line after them.
      auto ran = agent::Run(std::move(cfg), stop, interval, agent::withHints(log), events,
                            runOptions);
      if (!ran.ok()) {
        const QString text = QString::fromStdString(ran.error().text());
        log(fmt::format(texts::kLogOpenFailed, ran.error().text()));
        if (auto hint = agent::hintFor(ran.error())) log(*hint);
        link->post([text](RunController& c) {
          emit c.statusChanged(q(texts::kStatusError));
          emit c.failed(text);
        });
        return;
      }
      link->post([](RunController& c) { emit c.statusChanged(q(texts::kStatusDone)); });
    } catch (const std::exception& e) {
      // Nothing below is meant to throw; if something does, the run ends
      // visibly instead of taking the process down.
      log(fmt::format(texts::kLogOpenFailed, e.what()));
      link->post([](RunController& c) { emit c.statusChanged(q(texts::kStatusError)); });
    }
  });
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
