// The tray icon while the program runs: its tooltip the status and the last
// check, its menu the window, "Verifică acum", "Oprește", the output folder
// and "Ieșire". Without a tray host it stays hidden and available() is false;
// a host that comes after the program (a start at log-in usually comes
// before the desktop's tray) is looked for again for a while, and the icon
// appears when it does.
#pragma once

#include <QObject>
#include <QString>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace kelvarin::app {

class Tray : public QObject {
  Q_OBJECT

 public:
  // How often and how long a missing tray host is looked for again.
  struct Retry {
    int everyMs = 3000;
    int forMs = 120000;
  };
  explicit Tray(QObject* parent = nullptr) : Tray(Retry{}, parent) {}
  Tray(Retry retry, QObject* parent);
  ~Tray() override;

  // A tray host is there and the icon is shown.
  bool available() const;
  QSystemTrayIcon* icon() const { return icon_; }
  QMenu* menu() const { return menu_; }

  // The tooltip: status, and the time line when there is one.
  void setStatus(const QString& status);
  void setTimeLine(const QString& line);
  // "Oprește" is offered only while a run goes on.
  void setRunning(bool running);

 signals:
  // The icon appeared, a tray host having come after the program.
  void appeared();
  void showWindow();
  void checkNow();
  void stop();
  void openFolder();
  void quit();

 private:
  void updateTooltip();
  // Shows the icon when a tray host is there; true once it is shown.
  bool showIfHosted();

  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
  QAction* stop_ = nullptr;
  QTimer* retry_ = nullptr;
  QString status_;
  QString timeLine_;
};

}  // namespace kelvarin::app
