// The window's life beside the tray: shown again from the tray or a
// notification, hidden on close while an auto run goes on (or the close
// confirmed where there is no tray), quit from the tray's menu, from the
// platform or by a signal, and the start at login that brings it back hidden.
// Only a close of the window itself hides it: a quit is always a quit.
#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QMainWindow>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTimer>
#include <functional>
#include <utility>

#include "app/desktop/autostart.hpp"
#include "app/desktop/notify.hpp"
#include "app/run/run_controller.hpp"
#include "app/texts.hpp"
#include "app/desktop/tray.hpp"
#include "app/window.hpp"

namespace kelvarin::app {

namespace {

// The application's Quit (the platform's quit, log-out, shut-down, the
// Dock's Quit) comes to the application object, which then closes its
// windows: seen here first, so the window lets it. A window that refused
// would have the platform told that the program refused to quit.
class QuitWatch : public QObject {
 public:
  QuitWatch(std::function<void()> onQuit, QObject* parent)
      : QObject(parent), onQuit_(std::move(onQuit)) {
    QCoreApplication::instance()->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) onQuit_();
    return false;
  }

 private:
  std::function<void()> onQuit_;
};

}  // namespace

void UI::watchForQuit() {
  new QuitWatch([this] { beginQuit(); }, this);
}

void UI::beginQuit() {
  quitting_ = true;
  controller->quit();
}

void UI::onQuit() {
  beginQuit();
  win->close();
  QCoreApplication::quit();
}

void UI::showWindow() {
  win->show();
  win->setWindowState(win->windowState() & ~Qt::WindowMinimized);
  win->raise();
  win->activateWindow();
}

void UI::applyStartAtLogin(bool on) {
  const std::string program =
      program_.empty() ? QCoreApplication::applicationFilePath().toStdString() : program_;
  if (auto done = autostart::set(on, program); !done.ok()) {
    log(texts::kLogAutostartFailed, done.error().text());
    const QSignalBlocker quiet(form->startAtLoginBox());
    form->startAtLoginBox()->setChecked(!on);
    return;
  }
  saveState();
}

bool UI::eventFilter(QObject* watched, QEvent* event) {
  // The splitter's first size is known once the window is laid out.
  if (watched == splitter && event->type() == QEvent::Resize && !topPlaced_) {
    QTimer::singleShot(0, this, [this] {
      if (!topPlaced_) fitTop();
    });
  }
  if (watched != win || event->type() != QEvent::Close || quitting_) {
    return QObject::eventFilter(watched, event);
  }
  // With no run going on, or a one-off one, closing ends the process as
  // it always did.
  if (!controller->autoMode()) return false;
  if (tray->available()) {
    event->ignore();
    win->hide();
    if (!toldHidden_) {
      toldHidden_ = true;
      notifier->show(QString::fromUtf8(texts::kNotifyHidden));
    }
    return true;
  }
  if (!toldNoTray_) {
    toldNoTray_ = true;
    log(texts::kLogNoTray);
  }
  if (dialogs_->confirm(win, QString::fromUtf8(texts::kConfirmQuit))) {
    beginQuit();
    return false;
  }
  event->ignore();
  return true;
}

}  // namespace kelvarin::app
