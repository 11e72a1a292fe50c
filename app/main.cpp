// kelvarin-gui: the desktop program. One window and a tray icon; the process
// ends when the window is closed with no auto run going on, or by "Ieșire",
// without waiting for a run in progress.
#include <QApplication>
#include <QMainWindow>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/autostart.hpp"
#include "app/texts.hpp"
#include "app/tray.hpp"
#include "app/window.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QGuiApplication::setDesktopFileName(QString::fromUtf8(kelvarin::app::texts::kAppId));

  bool atLogin = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], kelvarin::app::autostart::kHiddenArg) == 0) atLogin = true;
  }

  QMainWindow win;
  kelvarin::app::UI* ui = kelvarin::app::buildWindow(win);
  // Started at login: in the tray with the saved settings, waiting for the
  // PIN; without a tray the window is the only way in.
  if (!atLogin || !ui->tray->available()) win.show();
  const int rc = app.exec();

  if (ui->running()) {
    // A run is still going on its worker: end the process here rather than
    // tear down libraries under it. Its session is not closed.
    std::fflush(nullptr);
    std::_Exit(rc);
  }
  return rc;
}
