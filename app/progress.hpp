// The progress bar of a pass: CIF i of n, message j of m, fed by the run's
// events. Hidden between passes.
#pragma once

#include <QProgressBar>

#include "app/event_meta.hpp"

namespace kelvarin::app {

class Progress : public QProgressBar {
  Q_OBJECT

 public:
  explicit Progress(QWidget* parent = nullptr);
  void onEvent(const agent::Event& e);
  // Hides the bar (the run ended).
  void reset();

 private:
  void show(std::size_t cif, std::size_t cifs, std::size_t message, std::size_t messages);
};

}  // namespace kelvarin::app
