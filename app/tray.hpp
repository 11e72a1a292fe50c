// The tray icon while the program runs: its tooltip the status and the last
// check, its menu the window, "Verifică acum", "Oprește", the output folder
// and "Ieșire". Without a tray host it stays hidden and available() is false.
#pragma once

#include <QObject>
#include <QString>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace kelvarin::app {

class Tray : public QObject {
  Q_OBJECT

 public:
  explicit Tray(QObject* parent = nullptr);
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
  void showWindow();
  void checkNow();
  void stop();
  void openFolder();
  void quit();

 private:
  void updateTooltip();

  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
  QAction* stop_ = nullptr;
  QString status_;
  QString timeLine_;
};

}  // namespace kelvarin::app
