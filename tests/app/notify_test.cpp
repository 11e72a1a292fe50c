// Notifications against a real server: dunst on a private display and bus
// (scripts/with-notifications), read back with dunstctl; and the one log
// line when no server can be had.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>

#include "agent/events.hpp"
#include "agent/firms.hpp"
#include "app/desktop/notify.hpp"
#include "app/firms/firm_register.hpp"
#include "registry/local.hpp"
#include "app/fault_text.hpp"

using kelvarin::agent::Event;
using kelvarin::app::NewMessages;
using kelvarin::app::Notifier;
using kelvarin::util::Fault;

namespace {

// The text without the isolates that wrap each value from outside: what
// the counts and the program's own words read as.
QString bare(QString s) {
  for (const char* c : {"\u2066", "\u2068", "\u2069"}) s.remove(QString::fromUtf8(c));
  return s;
}
QStringList bare(const QStringList& l) {
  QStringList out;
  for (const QString& s : l) out << bare(s);
  return out;
}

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
    EXPECT_EQ(bare(m.text()).toStdString(), c.want);
  }
  // A firm the register named goes by its name, its CIF beside it.
  NewMessages named;
  named.add("12345678", "FACTURA PRIMITA");
  named.add("12345678", "FACTURA PRIMITA");
  named.add("87654321", "RECIPISA");
  const auto labelOf = [](const std::string& cif) {
    return cif == "12345678" ? "ACME DISTRIBUȚIE SRL (12345678)" : cif;
  };
  EXPECT_EQ(bare(named.text(labelOf)).toStdString(),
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
  EXPECT_EQ(bare(n.sent()), want);
  EXPECT_EQ(bare(shownBodies()), want);
  EXPECT_TRUE(lines.empty());
}

// A register's name and SPV's type are outside text: the body as sent has
// their markup escaped (the server reads markup), each value isolated, no
// line break, no invisible character, and the name capped.
TEST(Notify, OutsideTextInTheBodyIsEscapedIsolatedAndCapped) {
  QTemporaryDir cache;
  ASSERT_TRUE(cache.isValid());
  kelvarin::registry::Firm f;
  f.cif = "36710483";
  f.date = kelvarin::registry::LocalDate(kelvarin::registry::SystemNow());
  f.found = true;
  f.fetchedAt = kelvarin::registry::SystemNow();
  f.name = "<b>ACME</b> <i>SRL</i> <a href=\"https://x.example/\">aici</a> <img src=\"x.png\"> "
           "\u200F\nCIF invalid " + std::string(10000, 'N');
  {
    QFile file(cache.filePath(QString::fromUtf8(kelvarin::registry::kLocalFile.data())));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(kelvarin::registry::EncodeLocal({f})));
  }
  kelvarin::agent::Firms::Options o;
  o.folder = cache.path().toStdString();
  o.endpoint.url = "https://127.0.0.1:1/tva";
  auto firms = std::make_shared<kelvarin::agent::Firms>(o);
  ASSERT_TRUE(firms->waitIdle(std::chrono::seconds(5)));
  kelvarin::app::FirmRegister reg(firms);
  ASSERT_FALSE(reg.nameOf("36710483").empty());

  Notifier n([](const std::string&) {});
  n.setLabels([&](const std::string& cif) { return reg.labelOf(cif); });
  n.onEvent(passStarted(1));
  // SPV's type with four invisible characters in it.
  n.onEvent(stored("36710483", "FACTURA\u200B \u00ADPRIMITA\u2066\uFE0F"));
  n.onEvent(passEnded(1, 0));
  ASSERT_TRUE(QTest::qWaitFor([&] { return n.sent().size() == 1; }, 20000));
  const std::string body = n.sent().front().toStdString();
  EXPECT_EQ(body.find('<'), std::string::npos) << body;
  EXPECT_EQ(body.find('"'), std::string::npos) << body;
  EXPECT_NE(body.find("&lt;b&gt;ACME&lt;/b&gt;"), std::string::npos) << body;
  EXPECT_NE(body.find("&lt;img src=&quot;x.png&quot;&gt;"), std::string::npos) << body;
  EXPECT_EQ(body.find('\n'), std::string::npos) << body;
  // The CIF as it is, between its own isolates, whatever the name did.
  EXPECT_NE(body.find("\u2066" "36710483" "\u2069"), std::string::npos) << body;
  EXPECT_NE(body.find("[U+200F]"), std::string::npos) << body;
  EXPECT_NE(body.find("\u2066" "FACTURA PRIMITA" "\u2069"), std::string::npos) << body;
  for (const char* hidden : {"\u200B", "\u00AD", "\uFE0F", "\u200F"}) {
    EXPECT_EQ(body.find(hidden), std::string::npos) << hidden;
  }
  // The name capped at 120 characters: the body stays short.
  EXPECT_LT(n.sent().front().size(), 400) << body;
  EXPECT_NE(body.find("…"), std::string::npos) << body;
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
