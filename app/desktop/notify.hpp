// Desktop notifications of a run: new messages after a pass, a pass whose
// every CIF failed, an auto run that stopped on an error. One path: the
// freedesktop Notify call over D-Bus where a notification server is there,
// else the tray's balloon, else one log line and nothing more. Nothing here
// waits on the bus: the call is asynchronous and its answer decides.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/event_meta.hpp"

class QSystemTrayIcon;

namespace kelvarin::app {

// "3 mesaje noi: RO123 2× FACTURA PRIMITA, 1× RECIPISA" (CIFs in the order
// first seen, joined by "; "), from the messages stored in one pass. Every
// CIF and type is isolated (util/outside_text.hpp): they come from SPV.
class NewMessages {
 public:
  void add(const std::string& cif, const std::string& tip);
  int count() const { return count_; }
  // labelOf names each CIF ("ACME SRL (12345678)", its parts isolated);
  // empty: the CIF alone.
  QString text(const std::function<std::string(const std::string&)>& labelOf = {}) const;
  void clear();

 private:
  int count_ = 0;
  // Per CIF in order of arrival, per tip in order of arrival.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, int>>>> byCif_;
};

class Notifier : public QObject {
  Q_OBJECT

 public:
  // log: where the one line goes when nothing can show a notification.
  Notifier(std::function<void(const std::string&)> log, QObject* parent = nullptr);

  // A balloon of this tray icon serves when there is no notification server.
  void setTray(QSystemTrayIcon* tray) { tray_ = tray; }
  // How a CIF is named in the text: "ACME SRL (12345678)" once the register
  // knows the firm.
  void setLabels(std::function<std::string(const std::string&)> labelOf) {
    labelOf_ = std::move(labelOf);
  }

  // Feeds the pass's events; notifies at its end when something is to say.
  void onEvent(const agent::Event& e);
  // An auto run stopped on an error: what went wrong, in a sentence.
  void runStopped(const QString& error);
  // Shows text now (the one-time notices too).
  void show(const QString& text);

  // Notifications the server or the tray took, for tests: the body of
  // each as sent (escaped where the server reads markup), in order.
  const QStringList& sent() const { return sent_; }

 signals:
  // The user clicked one of our notifications.
  void activated();

 private slots:
  void onActionInvoked(uint id, const QString& action);
  void onClosed(uint id, uint reason);

 private:
  // The tray's balloon, or else the one line.
  void fallback(const QString& text);
  // Sends the texts waiting, once the server's capabilities are known.
  void sendWaiting();

  std::function<void(const std::string&)> log_;
  std::function<std::string(const std::string&)> labelOf_;
  QSystemTrayIcon* tray_ = nullptr;
  NewMessages pass_;
  bool saidNone_ = false;
  // Auto mode could not open a session and tries again at each tick: said
  // once, until a pass reaches SPV again.
  bool saidRetrying_ = false;
  bool subscribed_ = false;
  QStringList sent_;
  QSet<uint> ours_;  // the ids the server gave our notifications
  // The server announces "body-markup"; unknown until it answered.
  std::optional<bool> markup_;
  bool asking_ = false;
  QStringList waiting_;
};

}  // namespace kelvarin::app
