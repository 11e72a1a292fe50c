#include "app/run_panel.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/progress.hpp"
#include "app/texts.hpp"
#include "app/window_text.hpp"

namespace kelvarin::app {

namespace {

QLabel* lineLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(false);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

}  // namespace

RunPanel::RunPanel(QWidget* parent)
    : QWidget(parent),
      pin_(new QLineEdit(this)),
      start_(new QPushButton(q(texts::kStart), this)),
      stop_(new QPushButton(q(texts::kStop), this)),
      fullLog_(new QPushButton(q(texts::kOpenFullLog), this)),
      status_(lineLabel(q(texts::kStatusReady), this)),
      time_(lineLabel(QString(), this)),
      progress_(new Progress(this)) {
  pin_->setEchoMode(QLineEdit::Password);
  pin_->setPlaceholderText(q(texts::kPinPlaceholder));
  pin_->setAccessibleName(q(texts::kRowPin));
  // Wide enough for a long PIN's dots, never the whole row.
  pin_->setMaximumWidth(pin_->fontMetrics().horizontalAdvance(QLatin1Char('M')) * 16);
  auto* pinLabel = new QLabel(q(texts::kRowPin), this);
  pinLabel->setBuddy(pin_);
  start_->setDefault(true);  // the primary action
  stop_->setEnabled(false);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->addWidget(pinLabel);
  buttons->addWidget(pin_, 1);
  buttons->addWidget(start_);
  buttons->addWidget(stop_);
  buttons->addWidget(progress_, 2);
  buttons->addStretch(0);
  buttons->addWidget(fullLog_);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(2);
  box->addLayout(buttons);
  box->addWidget(status_);
  box->addWidget(time_);

  connect(start_, &QPushButton::clicked, this, &RunPanel::startRequested);
  connect(pin_, &QLineEdit::returnPressed, this, &RunPanel::startRequested);
  connect(stop_, &QPushButton::clicked, this, &RunPanel::stopRequested);
  connect(fullLog_, &QPushButton::clicked, this, &RunPanel::fullLogRequested);
}

std::string RunPanel::pin() const { return pin_->text().toStdString(); }

void RunPanel::setRunning(bool running) {
  running_ = running;
  start_->setEnabled(!running);
  stop_->setEnabled(running);
  if (running) return;
  progress_->reset();
  // Back where the next run starts from the keyboard.
  start_->setFocus();
}

void RunPanel::setPreparing(bool preparing) {
  if (preparing) {
    if (!preparing_) startHadFocus_ = start_->hasFocus();
    preparing_ = true;
    start_->setEnabled(false);
    return;
  }
  preparing_ = false;
  setChecking(false);
  if (running_) return;  // launched: the run holds the buttons now
  start_->setEnabled(true);
  if (startHadFocus_) start_->setFocus();
}

void RunPanel::setChecking(bool checking) {
  start_->setText(q(checking ? texts::kStartChecking : texts::kStart));
}

void RunPanel::setStatus(const QString& text) { status_->setText(text); }

void RunPanel::setTimeLine(const QString& line) { time_->setText(line); }

}  // namespace kelvarin::app
