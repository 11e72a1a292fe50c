// kelvarin-gui: the desktop program. One window; the process ends when it is
// closed, without waiting for a run in progress.
#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>

#include "app/texts.hpp"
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
