#include "app/notify.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include "app/texts.hpp"

namespace kelvarin::app {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

void NewMessages::add(const std::string& cif, const std::string& tip) {
  ++count_;
  auto it = std::find_if(byCif_.begin(), byCif_.end(), [&](const auto& e) { return e.first == cif; });
  if (it == byCif_.end()) {
    byCif_.emplace_back(cif, std::vector<std::pair<std::string, int>>{});
    it = std::prev(byCif_.end());
  }
  auto& tips = it->second;
  auto t = std::find_if(tips.begin(), tips.end(), [&](const auto& e) { return e.first == tip; });
  if (t == tips.end()) {
    tips.emplace_back(tip, 1);
  } else {
    ++t->second;
  }
}

QString NewMessages::text() const {
  QStringList cifs;
  for (const auto& [cif, tips] : byCif_) {
    QStringList parts;
    for (const auto& [tip, n] : tips) {
      parts << QStringLiteral("%1× %2").arg(n).arg(QString::fromStdString(tip));
    }
    const QString joined = parts.join(QStringLiteral(", "));
    cifs << (cif.empty() ? joined : QString::fromStdString(cif) + QLatin1Char(' ') + joined);
  }
  const QString detail = cifs.join(QStringLiteral("; "));
  if (count_ == 1) return QString::fromUtf8(texts::kNotifyNewOne).arg(detail);
  return QString::fromUtf8(texts::kNotifyNewMany).arg(count_).arg(detail);
}

void NewMessages::clear() {
  count_ = 0;
  byCif_.clear();
}

Notifier::Notifier(std::function<void(const std::string&)> log, QObject* parent)
    : QObject(parent), log_(std::move(log)) {}

bool Notifier::serverPresent() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || bus.interface() == nullptr) return false;
  const auto registered = bus.interface()->isServiceRegistered(kService);
  if (registered.isValid() && registered.value()) return true;
  // A server started on demand by the bus counts too.
  const QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListActivatableNames"));
  const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
         reply.arguments().first().toStringList().contains(kService);
}

void Notifier::show(const QString& text) {
  if (!serverPresent()) {
    fallback(text);
    return;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!subscribed_) {
    subscribed_ = bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                              SLOT(onActionInvoked(uint, QString)));
  }
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QString::fromUtf8(texts::kAppId));
  call << QString::fromUtf8(texts::kNotifyTitle) << uint(0) << QString()
       << QString::fromUtf8(texts::kNotifyTitle) << text
       << QStringList{QStringLiteral("default"), QString::fromUtf8(texts::kTrayShow)} << hints
       << int(-1);
  // Asynchronous: the GUI never waits on the server. A server that is only
  // named (one the bus could not start) answers with an error.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, text](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            if (w->isError()) {
              fallback(text);
            } else {
              sent_ << text;
            }
          });
}

void Notifier::fallback(const QString& text) {
  if (tray_ != nullptr && tray_->isVisible() && QSystemTrayIcon::supportsMessages()) {
    tray_->showMessage(QString::fromUtf8(texts::kNotifyTitle), text);
    sent_ << text;
    return;
  }
  if (!saidNone_) {
    saidNone_ = true;
    log_(texts::kLogNoNotify);
  }
}

void Notifier::onActionInvoked(uint, const QString&) { emit activated(); }

void Notifier::onEvent(const agent::Event& e) {
  using T = agent::Event::Type;
  switch (e.type) {
    case T::PassStarted:
      pass_.clear();
      break;
    case T::MessageStored:
      pass_.add(e.message.CIF.empty() ? e.cif : e.message.CIF, e.message.Tip);
      break;
    case T::PassEnded:
      if (pass_.count() > 0) {
        show(pass_.text());
      } else if (e.cifCount > 0 && e.cifFailures == e.cifCount) {
        show(QString::fromUtf8(texts::kNotifyAllFailed));
      }
      pass_.clear();
      break;
    default:
      break;
  }
}

void Notifier::runStopped(const QString& error) {
  show(QString::fromUtf8(texts::kNotifyRunStopped).arg(error));
}

}  // namespace kelvarin::app
