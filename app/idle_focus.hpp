// Keeps an idle window idle: a focused field's blinking caret wakes the GUI
// thread twice a second, and some platforms keep a minimised window active,
// caret and all. The focus is put aside while the window is minimised or
// hidden and given back when it shows again. Qt's pixmap cache (the style's
// painted buttons, frames and bars) ages its entries on a 30-second timer for
// as long as it holds any; emptied then, it stops, and the next paint after
// the window shows again makes the few pieces it needs.
#pragma once

class QMainWindow;

namespace kelvarin::app {

// Watches window from its construction; window owns it.
void keepIdleWhenOutOfSight(QMainWindow* window);

}  // namespace kelvarin::app
