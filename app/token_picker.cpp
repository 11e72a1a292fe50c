#include "app/token_picker.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>

#include "app/form.hpp"
#include "app/texts.hpp"
#include "app/window_text.hpp"

namespace kelvarin::app {

TokenPicker::TokenPicker(QWidget* parent)
    : QWidget(parent), combo_(new QComboBox(this)), detect_(new QPushButton(q(texts::kDetect), this)) {
  combo_->setPlaceholderText(q(texts::kTokenPlaceholder));
  combo_->setCurrentIndex(-1);
  combo_->setAccessibleName(q(texts::kRowToken));
  // The select takes all the width the button leaves free.
  auto* box = new QHBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(combo_, 1);
  box->addWidget(detect_, 0);
  setFocusProxy(combo_);
  connect(detect_, &QPushButton::clicked, this, &TokenPicker::detectRequested);
}

void TokenPicker::setTokens(const std::vector<token::TokenInfo>& found) {
  QStringList options;
  int pos = 0;
  {
    std::lock_guard lock(mu_);
    tokens_.clear();
    labels_.clear();
    for (const token::TokenInfo& t : found) {
      tokens_.push_back(tokenOptionText(t.Label, t.ID));
      labels_.push_back(t.Label);
      options << q(tokens_.back());
    }
    if (!savedLabel_.empty()) {
      for (std::size_t i = 0; i < labels_.size(); ++i) {
        if (labels_[i] == savedLabel_) {
          pos = static_cast<int>(i);
          break;
        }
      }
    }
  }
  combo_->clear();
  combo_->addItems(options);
  combo_->setCurrentIndex(options.isEmpty() ? -1 : pos);
  combo_->update();
}

void TokenPicker::setDetecting(bool detecting) {
  detect_->setEnabled(!detecting);
  detect_->setText(q(detecting ? texts::kDetecting : texts::kDetect));
}

std::string TokenPicker::selectedLabel() const {
  if (combo_->currentIndex() < 0) return {};
  // The option shown, found by its text: two tokens with one option text
  // give the first one's label, as the select itself would.
  const QString shown = combo_->currentText();
  std::lock_guard lock(mu_);
  for (int i = 0; i < combo_->count(); ++i) {
    if (combo_->itemText(i) == shown) {
      return static_cast<std::size_t>(i) < labels_.size() ? labels_[i] : std::string();
    }
  }
  return {};
}

std::vector<std::string> TokenPicker::tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

std::vector<std::string> TokenPicker::labels() const {
  std::lock_guard lock(mu_);
  return labels_;
}

}  // namespace kelvarin::app
