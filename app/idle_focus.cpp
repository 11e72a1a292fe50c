/*
 * Watches a main window's events, taking the focus from its field and emptying the pixmap cache
 * when it is minimised or hidden, and giving the focus back when it is in sight again.
 */
#include "app/idle_focus.hpp"

#include <QEvent>
#include <QMainWindow>
#include <QPixmapCache>
#include <QPointer>
#include <QWidget>

namespace kelvarin::app {

namespace {

class IdleFocus : public QObject {
 public:
  explicit IdleFocus(QMainWindow* window) : QObject(window), win_(window) {
    window->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != win_) return false;
    switch (event->type()) {
      case QEvent::WindowStateChange:
        if (win_->isMinimized()) {
          park();
        } else {
          giveBack();
        }
        break;
      case QEvent::Hide:
        park();
        break;
      case QEvent::Show:
        if (!win_->isMinimized()) giveBack();
        break;
      default:
        break;
    }
    // False lets the event go on to the window, which still has to handle it.
    return false;
  }

 private:
  void park() {
    QPixmapCache::clear();
    QWidget* focused = win_->focusWidget();
    // Hiding an already minimised window ends here too, so parked_ keeps the field put aside
    // first.
    if (focused == nullptr || !focused->hasFocus()) return;  // no caret blinks
    parked_ = focused;
    focused->clearFocus();
  }
  void giveBack() {
    if (parked_.isNull()) return;
    parked_->setFocus(Qt::ActiveWindowFocusReason);
    parked_.clear();
  }

  QMainWindow* win_;
  // Becomes null if the field is destroyed meanwhile, and giveBack() then does nothing.
  QPointer<QWidget> parked_;
};

}  // namespace

void keepIdleWhenOutOfSight(QMainWindow* window) { new IdleFocus(window); }

}  // namespace kelvarin::app
