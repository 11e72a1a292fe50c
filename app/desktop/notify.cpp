#include "app/desktop/notify.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include "app/fault_text.hpp"
#include "app/texts.hpp"
#include "util/outside_text.hpp"
#include "util/text.hpp"

namespace kelvarin::app {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// A server that has not answered by then is taken as absent.
constexpr int kNotifyTimeoutMs = 10000;
// SPV's type of a message, on one line of a notification.
constexpr std::size_t kTipCap = 60;

namespace outside = util::outside;

QString plainCode(const std::string& s, std::size_t cap = outside::kNameCap) {
  return QString::fromStdString(outside::Plain(s, outside::Kind::Code, cap).text);
}

}  // namespace

void NewMessages::add(const std::string& cif, const std::string& rawTip) {
  ++count_;
  // SPV pads some types ("DECLARATIE "): counted and shown without it.
  const std::string tip(util::trimSpace(rawTip));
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

QString NewMessages::text(const std::function<std::string(const std::string&)>& labelOf) const {
  QStringList cifs;
  for (const auto& [cif, tips] : byCif_) {
    QStringList parts;
    for (const auto& [tip, n] : tips) {
      parts << QStringLiteral("%1× %2").arg(n).arg(plainCode(tip, kTipCap));
    }
    const QString joined = parts.join(QStringLiteral(", "));
    // labelOf isolates what it gives; a CIF alone is isolated here.
    const QString label =
        cif.empty() || !labelOf ? plainCode(cif) : QString::fromStdString(labelOf(cif));
    cifs << (cif.empty() ? joined : label + QLatin1Char(' ') + joined);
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

void Notifier::show(const QString& text) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    fallback(text);
    return;
  }
  if (!subscribed_) {
    // Any sender: naming the service would make Qt ask the bus for its
    // owner, and wait for the answer. The ids tell ours apart.
    subscribed_ = bus.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                              SLOT(onActionInvoked(uint, QString)));
    bus.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                SLOT(onClosed(uint, uint)));
  }
  // Whether the server reads markup in a body decides how the body is
  // written: asked once, the texts waiting meanwhile go in their order.
  waiting_ << text;
  if (asking_) return;
  if (markup_.has_value()) {
    sendWaiting();
    return;
  }
  asking_ = true;
  QDBusMessage caps = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                     QStringLiteral("GetCapabilities"));
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(caps, kNotifyTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    asking_ = false;
    const QDBusPendingReply<QStringList> reply = *w;
    if (reply.isError()) {
      // No server: each waiting text takes the fallback; the next show asks
      // again.
      const QStringList texts = std::exchange(waiting_, {});
      for (const QString& t : texts) fallback(t);
      return;
    }
    markup_ = reply.value().contains(QStringLiteral("body-markup"));
    sendWaiting();
  });
}

void Notifier::sendWaiting() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  const QStringList texts = std::exchange(waiting_, {});
  for (const QString& text : texts) {
    // The text holds values from outside (a register's name, SPV's type),
    // isolated already; a server that reads markup would read theirs too.
    const QString body = markup_.value_or(true)
                             ? QString::fromStdString(util::outside::EscapeMarkup(text.toStdString()))
                             : text;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromUtf8(texts::kAppId));
    call << QString::fromUtf8(texts::kNotifyTitle) << uint(0) << QString()
         << QString::fromUtf8(texts::kNotifyTitle) << body
         << QStringList{QStringLiteral("default"), QString::fromUtf8(texts::kTrayShow)} << hints
         << int(-1);
    // Asynchronous: the GUI never waits on the bus or the server. No server
    // (none running, none the bus can start, one that does not answer within
    // the bound) answers with an error, and the fallback takes over.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kNotifyTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, text, body](QDBusPendingCallWatcher* w) {
              w->deleteLater();
              const QDBusPendingReply<uint> reply = *w;
              if (reply.isError()) {
                fallback(text);
                return;
              }
              ours_.insert(reply.value());
              sent_ << body;
            });
  }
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

void Notifier::onActionInvoked(uint id, const QString&) {
  // Every program's notifications come by this signal: only a click on one
  // of ours shows the window.
  if (ours_.contains(id)) emit activated();
}

void Notifier::onClosed(uint id, uint) { ours_.remove(id); }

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
        show(pass_.text(labelOf_));
      } else if (e.cifCount > 0 && e.cifFailures == e.cifCount) {
        show(QString::fromUtf8(texts::kNotifyAllFailed));
      }
      pass_.clear();
      if (!e.unreachable) saidRetrying_ = false;
      break;
    case T::OpenFailed:
      // What stops the run is told by runStopped; what auto mode waits out
      // is told once, not at every tick.
      if (e.retrying && !saidRetrying_) {
        saidRetrying_ = true;
        show(QString::fromUtf8(texts::kNotifyRetrying).arg(faultSentence(e.fault)));
      }
      break;
    default:
      break;
  }
}

void Notifier::runStopped(const QString& error) {
  show(QString::fromUtf8(texts::kNotifyRunStopped).arg(error));
}

}  // namespace kelvarin::app
