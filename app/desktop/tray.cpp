/*
 * Builds the tray icon and its menu, and turns clicks into signals, leaving the actions themselves
 * to whoever is connected. The icon is shown only through showIfHosted(), which the constructor
 * tries first, then a timer and a D-Bus watcher if no host was there. The setters may be called
 * before the icon is visible, since they only change the tooltip or the Stop entry.
 */
#include "app/desktop/tray.hpp"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QElapsedTimer>
#include <QIcon>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/texts.hpp"

namespace kelvarin::app {

namespace {

QString q(const char* s) { return QString::fromUtf8(s); }

}  // namespace

Tray::Tray(Retry retry, QObject* parent) : QObject(parent) {
  // No parent: a QMenu takes only a widget as one, and setContextMenu() does not take ownership,
  // so the destructor deletes it.
  menu_ = new QMenu;
  connect(menu_->addAction(q(texts::kTrayShow)), &QAction::triggered, this, &Tray::showWindow);
  connect(menu_->addAction(q(texts::kTrayCheckNow)), &QAction::triggered, this, &Tray::checkNow);
  stop_ = menu_->addAction(q(texts::kTrayStop));
  stop_->setEnabled(false);
  connect(stop_, &QAction::triggered, this, &Tray::stop);
  connect(menu_->addAction(q(texts::kTrayOpenFolder)), &QAction::triggered, this,
          &Tray::openFolder);
  menu_->addSeparator();
  connect(menu_->addAction(q(texts::kTrayQuit)), &QAction::triggered, this, &Tray::quit);

  icon_ = new QSystemTrayIcon(this);
  QIcon themed = QIcon::fromTheme(QStringLiteral("kelvarin"));
  if (themed.isNull()) themed = QApplication::style()->standardIcon(QStyle::SP_DriveNetIcon);
  icon_->setIcon(themed);
  icon_->setContextMenu(menu_);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    // A right click arrives as Context, which is left out because it opens the menu.
    if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) emit showWindow();
  });
  if (showIfHosted()) return;
  // No host yet: looked for again every few seconds for a while, and at
  // once when a StatusNotifier host registers on the session bus.
  retry_ = new QTimer(this);
  retry_->setInterval(retry.everyMs);
  QElapsedTimer since;
  since.start();
  // The lambda's copy of since keeps the start time. By default it ticks every 3 s until 120 s
  // have passed, about 40 tries, and the last tick still tries before it stops.
  connect(retry_, &QTimer::timeout, this, [this, since, forMs = retry.forMs] {
    if (showIfHosted() || since.elapsed() >= forMs) retry_->stop();
  });
  retry_->start();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    // The watcher outlives the timer, so a host that registers after the polling ended still gets
    // the icon shown.
    auto* watcher = new QDBusServiceWatcher(QStringLiteral("org.kde.StatusNotifierWatcher"), bus,
                                            QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
      // The watcher registers before a host does: let the host follow.
      QTimer::singleShot(500, this, [this] { showIfHosted(); });
    });
  }
}

bool Tray::showIfHosted() {
  // Makes repeated calls harmless: timer and watcher may both get here, and the second finds the
  // icon shown.
  if (icon_->isVisible()) return true;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  icon_->show();
  // Still null during the constructor's first try, when nobody can be connected yet, so appeared()
  // tells only of a late icon.
  if (retry_ != nullptr) {
    retry_->stop();
    emit appeared();
  }
  return true;
}

Tray::~Tray() { delete menu_; }

bool Tray::available() const {
  // isVisible() stays true after show() even if the host goes away, so the host is asked for as
  // well.
  return QSystemTrayIcon::isSystemTrayAvailable() && icon_->isVisible();
}

void Tray::setStatus(const QString& status) {
  status_ = status;
  updateTooltip();
}

void Tray::setTimeLine(const QString& line) {
  timeLine_ = line;
  updateTooltip();
}

void Tray::setRunning(bool running) { stop_->setEnabled(running); }

void Tray::updateTooltip() {
  QString tip = q(texts::kWindowTitle) + QLatin1Char('\n') + status_;
  if (!timeLine_.isEmpty()) tip += QLatin1Char('\n') + timeLine_;
  icon_->setToolTip(tip);
}

}  // namespace kelvarin::app
