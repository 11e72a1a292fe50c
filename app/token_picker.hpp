// The token picker: the select that detection fills with the tokens present
// in the module, and "Detectează token-uri" beside it. The selected option is
// read back as the token's label; the label saved in the settings is the one
// chosen after each detection. Detection itself (the module's call) belongs
// to the window, which hands the list found here. GUI thread, except the
// copies of the lists, which any thread may take.
#pragma once

#include <QWidget>
#include <mutex>
#include <string>
#include <vector>

#include "token/token.hpp"

class QComboBox;
class QPushButton;

namespace kelvarin::app {

class TokenPicker : public QWidget {
  Q_OBJECT

 public:
  explicit TokenPicker(QWidget* parent = nullptr);

  QComboBox* combo() const { return combo_; }
  QPushButton* detectButton() const { return detect_; }

  // Replaces the options with the tokens, in order, and selects the saved
  // label's token, else the first.
  void setTokens(const std::vector<token::TokenInfo>& found);
  // The label of the selected token, or "".
  std::string selectedLabel() const;
  // A detection is under way: its button waits and says so.
  void setDetecting(bool detecting);

  // The select's option texts and the token labels, same order (copies).
  std::vector<std::string> tokens() const;
  std::vector<std::string> labels() const;
  // The label from the settings file at start-up.
  const std::string& savedLabel() const { return savedLabel_; }
  void setSavedLabel(std::string label) { savedLabel_ = std::move(label); }

 signals:
  // "Detectează token-uri" was pressed.
  void detectRequested();

 private:
  QComboBox* combo_;
  QPushButton* detect_;
  // Held while detection rebuilds tokens_ and labels_.
  mutable std::mutex mu_;
  std::vector<std::string> tokens_;
  std::vector<std::string> labels_;
  std::string savedLabel_;
};

}  // namespace kelvarin::app
