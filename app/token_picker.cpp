// The token picker: detection fills the select with the tokens present in
// the module, and the selected option is read back as the token's label.
// The module is asked off the GUI thread (TokenLookup), within the bound of
// every token call; the detect button says so meanwhile.
#include <QComboBox>
#include <QMainWindow>
#include <QLineEdit>
#include <QPushButton>
#include <mutex>

#include "agent/agent.hpp"
#include "agent/hints.hpp"
#include "app/form.hpp"
#include "app/run/token_lookup.hpp"
#include "app/texts.hpp"
#include "app/window.hpp"
#include "app/window_text.hpp"

namespace kelvarin::app {

std::string UI::selectedTokenLabel() const {
  if (tokenCombo->currentIndex() < 0) return {};
  const QString shown = tokenCombo->currentText();
  for (int i = 0; i < tokenCombo->count(); ++i) {
    if (tokenCombo->itemText(i) == shown) {
      return static_cast<std::size_t>(i) < tlabels.size() ? tlabels[i] : std::string();
    }
  }
  return {};
}

void UI::onDetect() {
  if (detecting_) return;
  std::string modulePath = trimmed(moduleEdit->text());
  if (modulePath.empty()) {
    modulePath = probe();
    moduleEdit->setText(q(modulePath));
  }
  if (modulePath.empty()) {
    dialogs_->error(win, q(texts::kErrNoModule));
    return;
  }
  setDetecting(true);
  tokenLookup->list(modulePath, openOptions.login.loginTimeout,
                    [this](TokenLookup::Listed listed) {
                      setDetecting(false);
                      showDetected(std::move(listed));
                    });
}

void UI::setDetecting(bool on) {
  detecting_ = on;
  if (detectButton_ == nullptr) return;
  detectButton_->setEnabled(!on);
  detectButton_->setText(q(on ? texts::kDetecting : texts::kDetect));
}

void UI::showDetected(util::Result<std::vector<token::TokenInfo>> listed) {
  if (!listed.ok()) {
    dialogs_->error(win, q(listed.error().text()));
    // A module that did not answer is not asked again until a restart:
    // the hint says what to do.
    if (listed.error().fault() == util::Fault::TokenHung) {
      if (auto hint = agent::hintFor(listed.error())) logLine(*hint);
    }
    return;
  }
  if (listed->empty()) {
    dialogs_->error(win, q(texts::kErrNoToken));
    return;
  }
  {
    std::lock_guard lock(mu);
    tokens.clear();
    tlabels.clear();
    for (const token::TokenInfo& t : *listed) {
      tokens.push_back(tokenOptionText(t.Label, t.ID));
      tlabels.push_back(t.Label);
    }
  }
  QStringList options;
  for (const std::string& t : tokens) options << q(t);
  tokenCombo->clear();
  tokenCombo->addItems(options);

  int pos = 0;
  if (!savedTokenLabel.empty()) {
    for (std::size_t i = 0; i < tlabels.size(); ++i) {
      if (tlabels[i] == savedTokenLabel) {
        pos = static_cast<int>(i);
        break;
      }
    }
  }
  tokenCombo->setCurrentIndex(pos);
  tokenCombo->update();
  log(texts::kLogFound, tokens.size());
  for (const std::string& warning : agent::pinWarnings(*listed)) logLine(warning);
}

}  // namespace kelvarin::app
