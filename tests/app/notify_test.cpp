// Notifications against a real server: dunst on a private display and bus
// (scripts/with-notifications), read back with dunstctl; and the one log
// line when no server can be had.
#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>

#include "agent/events.hpp"
#include "app/desktop/notify.hpp"
#include "app/fault_text.hpp"

using kelvarin::agent::Event;
using kelvarin::app::NewMessages;
using kelvarin::app::Notifier;
using kelvarin::util::Fault;

namespace {

QString dunstctl(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("dunstctl"), args);
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

// The bodies of the notifications the server has shown, oldest first.
QStringList shownBodies() {
  dunstctl({QStringLiteral("close-all")});
  QTest::qWait(200);
  const auto doc = QJsonDocument::fromJson(dunstctl({QStringLiteral("history")}).toUtf8());
  QStringList out;
  for (const auto& group : doc.object().value(QStringLiteral("data")).toArray()) {
    for (const auto& n : group.toArray()) {
      out.prepend(n.toObject().value(QStringLiteral("body")).toObject().value(
          QStringLiteral("data")).toString());
    }
  }
  return out;
}

Event stored(const std::string& cif, const std::string& tip) {
  Event e;
  e.type = Event::Type::MessageStored;
  e.cif = cif;
  e.message.CIF = cif;
  e.message.Tip = tip;
  return e;
}

Event passStarted(std::size_t cifs) {
  Event e;
  e.type = Event::Type::PassStarted;
  e.cifCount = cifs;
  return e;
}

Event openFailed(Fault fault) {
  Event e;
  e.type = Event::Type::OpenFailed;
  e.fault = fault;
  e.retrying = true;
  return e;
}

Event passEnded(std::size_t cifs, std::size_t failed) {
  Event e;
  e.type = Event::Type::PassEnded;
  e.cifCount = cifs;
  e.cifFailures = failed;
  return e;
}

}  // namespace

TEST(NewMessagesText, CountsPerCifAndTipInOrderOfArrival) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> stored;
    const char* want;
  };
  const Case cases[] = {
      {{{"RO123", "FACTURA PRIMITA"}}, "1 mesaj nou: RO123 1× FACTURA PRIMITA"},
      {{{"RO123", "FACTURA PRIMITA"}, {"RO123", "RECIPISA"}, {"RO123", "FACTURA PRIMITA"}},
       "3 mesaje noi: RO123 2× FACTURA PRIMITA, 1× RECIPISA"},
      {{{"RO123", "RECIPISA"}, {"456", "FACTURA TRIMISA"}, {"RO123", "RECIPISA"}},
       "3 mesaje noi: RO123 2× RECIPISA; 456 1× FACTURA TRIMISA"},
      // SPV pads some types: the padded and the bare one are one type.
      {{{"RO123", "DECLARATIE "}, {"RO123", "RECIPISA"}, {"RO123", "DECLARATIE"}},
       "3 mesaje noi: RO123 2× DECLARATIE, 1× RECIPISA"},
  };
  for (const Case& c : cases) {
    NewMessages m;
    for (const auto& [cif, tip] : c.stored) m.add(cif, tip);
    EXPECT_EQ(m.text().toStdString(), c.want);
  }
  // A firm the register named goes by its name, its CIF beside it.
  NewMessages named;
  named.add("12345678", "FACTURA PRIMITA");
  named.add("12345678", "FACTURA PRIMITA");
  named.add("87654321", "RECIPISA");
  const auto labelOf = [](const std::string& cif) {
    return cif == "12345678" ? "ACME DISTRIBUȚIE SRL (12345678)" : cif;
  };
  EXPECT_EQ(named.text(labelOf).toStdString(),
            "3 mesaje noi: ACME DISTRIBUȚIE SRL (12345678) 2× FACTURA PRIMITA; 87654321 1× "
            "RECIPISA");
}

TEST(Notify, OneNotificationPerPassThatBroughtSomethingOrFailedWhole) {
  std::vector<std::string> lines;
  Notifier n([&](const std::string& l) { lines.push_back(l); });
  // A pass with news, one with nothing new, one whose every CIF failed.
  n.onEvent(passStarted(2));
  n.onEvent(stored("RO123", "FACTURA PRIMITA"));
  n.onEvent(stored("RO123", "RECIPISA"));
  n.onEvent(stored("RO123", "FACTURA PRIMITA"));
  n.onEvent(passEnded(2, 1));
  n.onEvent(passStarted(2));
  n.onEvent(passEnded(2, 0));
  n.onEvent(passStarted(2));
  n.onEvent(passEnded(2, 2));
  // Auto mode fails to open at two ticks for a reason that may pass: said
  // once, in the window's words; after a pass that reached SPV, once more.
  n.onEvent(openFailed(Fault::ServiceUnanswered));
  n.onEvent(openFailed(Fault::ServiceUnanswered));
  n.onEvent(passStarted(2));
  n.onEvent(passEnded(2, 0));
  n.onEvent(openFailed(Fault::Unreachable));
  // The window hands over the sentence of the fault that stopped the run.
  n.runStopped(kelvarin::app::faultSentence(Fault::PinRefused));
  ASSERT_TRUE(QTest::qWaitFor([&] { return n.sent().size() == 5; }, 20000)) << n.sent().size();
  const QStringList want{
      QStringLiteral("3 mesaje noi: RO123 2× FACTURA PRIMITA, 1× RECIPISA"),
      QString::fromUtf8("Verificarea SPV a eșuat pentru toate CIF-urile"),
      QString::fromUtf8("Rularea automată reîncearcă la următoarea verificare: ANAF nu a răspuns; "
                        "încearcă din nou peste câteva minute."),
      QString::fromUtf8("Rularea automată reîncearcă la următoarea verificare: Serviciul nu a "
                        "putut fi contactat; verifică legătura la internet."),
      QString::fromUtf8("Rularea automată s-a oprit: PIN-ul a fost refuzat de token."),
  };
  EXPECT_EQ(n.sent(), want);
  EXPECT_EQ(shownBodies(), want);
  EXPECT_TRUE(lines.empty());
}

TEST(Notify, ClickingANotificationAsksForTheWindow) {
  Notifier n([](const std::string&) {});
  QSignalSpy activated(&n, &Notifier::activated);
  // Another program's notification with the same default action: a click
  // on it is not ours.
  QProcess other;
  other.start(QStringLiteral("gdbus"),
              {"call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
               "/org/freedesktop/Notifications", "--method",
               "org.freedesktop.Notifications.Notify", "alt-program", "0", R"("")", "Alt",
               "altceva", R"(["default", "Deschide"])", "{}", "--", "-1"});
  ASSERT_TRUE(other.waitForFinished(10000));
  ASSERT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();
  dunstctl({QStringLiteral("action"), QStringLiteral("0")});
  EXPECT_FALSE(activated.wait(1500));
  dunstctl({QStringLiteral("close-all")});

  n.show(QStringLiteral("1 mesaj nou: RO1 1× RECIPISA"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return n.sent().size() == 1; }, 20000));
  // dunst's "action": the default action of the newest notification.
  dunstctl({QStringLiteral("action"), QStringLiteral("0")});
  EXPECT_TRUE(activated.wait(10000));
}

TEST(NoNotifyServer, DegradesToOneLogLine) {
  std::vector<std::string> lines;
  Notifier n([&](const std::string& l) { lines.push_back(l); });
  const auto begin = std::chrono::steady_clock::now();
  n.show(QStringLiteral("1 mesaj nou: RO1 1× RECIPISA"));
  n.show(QStringLiteral("2 mesaje noi: RO1 2× RECIPISA"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !lines.empty(); }, 30000));
  QTest::qWait(300);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "⚠ nu există un serviciu de notificări: mesajele noi se văd doar în jurnal"}));
  EXPECT_TRUE(n.sent().isEmpty());
}

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
