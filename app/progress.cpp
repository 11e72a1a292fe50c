#include "app/progress.hpp"

#include "app/texts.hpp"

namespace kelvarin::app {

namespace {

constexpr int kSteps = 1000;

}  // namespace

Progress::Progress(QWidget* parent) : QProgressBar(parent) {
  setRange(0, kSteps);
  setTextVisible(true);
  // Its room stays when hidden, so the window does not jump at every pass.
  QSizePolicy p = sizePolicy();
  p.setRetainSizeWhenHidden(true);
  setSizePolicy(p);
  setVisible(false);
}

void Progress::reset() {
  setVisible(false);
  setValue(0);
}

void Progress::show(std::size_t cif, std::size_t cifs, std::size_t message,
                    std::size_t messages) {
  // Each CIF an equal share; within it, the share of messages done.
  double done = static_cast<double>(cif);
  if (messages > 0) done += static_cast<double>(message) / static_cast<double>(messages);
  setValue(cifs == 0 ? 0 : static_cast<int>(done / static_cast<double>(cifs) * kSteps));
  QString text = QString::fromUtf8(texts::kProgressCif).arg(cif + 1).arg(cifs);
  if (messages > 0) {
    text += QString::fromUtf8(texts::kProgressMessage).arg(std::min(message + 1, messages)).arg(messages);
  }
  setFormat(text);
  setVisible(true);
}

void Progress::onEvent(const agent::Event& e) {
  using T = agent::Event::Type;
  switch (e.type) {
    case T::PassStarted:
      show(0, e.cifCount, 0, 0);
      break;
    case T::CifStarted:
    case T::CifFailed:
      show(e.cifIndex, e.cifCount, 0, 0);
      break;
    case T::CifListed:
      show(e.cifIndex, e.cifCount, 0, e.messageCount);
      break;
    case T::MessageDone:
      show(e.cifIndex, e.cifCount, e.messageIndex + 1, e.messageCount);
      break;
    case T::PassEnded:
    case T::OpenFailed:
      reset();
      break;
    default:
      break;
  }
}

}  // namespace kelvarin::app
