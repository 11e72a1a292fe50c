#include "app/tray.hpp"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>

#include "app/texts.hpp"

namespace kelvarin::app {

namespace {

QString q(const char* s) { return QString::fromUtf8(s); }

}  // namespace

Tray::Tray(QObject* parent) : QObject(parent) {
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
    if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) emit showWindow();
  });
  if (QSystemTrayIcon::isSystemTrayAvailable()) icon_->show();
}

Tray::~Tray() { delete menu_; }

bool Tray::available() const {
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
