// kelvarin-gui: the desktop program. One window; the process ends when it is
// closed, without waiting for a run in progress.
#include <QApplication>
#include <QMainWindow>
#include <cstdio>
#include <cstdlib>

#include "app/texts.hpp"
#include "app/window.hpp"
#include "util/process.hpp"

int main(int argc, char** argv) {
  // Before anything holds a secret.
  kelvarin::util::disableCoreDumps();
  QApplication app(argc, argv);
  QGuiApplication::setDesktopFileName(QString::fromUtf8(kelvarin::app::texts::kAppId));

  QMainWindow win;
  kelvarin::app::UI* ui = kelvarin::app::buildWindow(win);
  win.show();
  const int rc = app.exec();

  if (ui->running()) {
    // A run is still going on its worker: end the process here rather than
    // tear down libraries under it. Its session is not closed.
    std::fflush(nullptr);
    std::_Exit(rc);
  }
  return rc;
}
