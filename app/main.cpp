// kelvarin-gui: the desktop program. One window and a tray icon; the process
// ends when the window is closed with no auto run going on, by "Ieșire", by a
// quit the platform asks for or by SIGTERM, SIGINT or SIGHUP: the run is
// asked to stop and waited for a few seconds, and the log is written.
#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <cstdio>
#include <cstring>

#include "app/desktop/autostart.hpp"
#include "app/run/program.hpp"
#include "app/texts.hpp"
#include "app/desktop/tray.hpp"
#include "app/window.hpp"
#include "util/process.hpp"
#include "net/client.hpp"

int main(int argc, char** argv) {
  // Before anything holds a secret.
  kelvarin::util::disableCoreDumps();
  QApplication app(argc, argv);
  QGuiApplication::setDesktopFileName(QString::fromUtf8(kelvarin::app::texts::kAppId));

  // The token's key reaches TLS as an OpenSSL key: a libcurl built on
  // another TLS library (Apple's system curl, for one) cannot present it.
  if (auto backend = kelvarin::net::RequireOpenSslBackend(); !backend.ok()) {
    const std::string& why = backend.error().text();
    std::fprintf(stderr, "kelvarin-gui: %s\n", why.c_str());
    QMessageBox::critical(nullptr, QString::fromUtf8(kelvarin::app::texts::kErrorTitle),
                          QString::fromUtf8(kelvarin::app::texts::kErrTlsBackend) +
                              QStringLiteral("\n\n") + QString::fromStdString(why));
    return 1;
  }

  bool atLogin = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], kelvarin::app::autostart::kHiddenArg) == 0) atLogin = true;
  }

  QMainWindow win;
  kelvarin::app::UI* ui = kelvarin::app::buildWindow(win);
  // Started at login: in the tray with the saved settings, waiting for the
  // PIN; without a tray the window is the only way in.
  if (!atLogin || !ui->tray->available()) win.show();
  return kelvarin::app::runUntilQuit(app, *ui);
}
