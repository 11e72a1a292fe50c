// The credential tests' entry: a QCoreApplication for the credential store's
// jobs, then GoogleTest. With "--child=<mode> <folder>" the binary instead
// runs the credential operations once in a setting the parent arranged (no
// Secret Service, no application object, or a Secret Service that never
// answers) and prints what they gave, one "name=value" line each, for the
// parent test to check.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusVirtualObject>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/credentials.hpp"
#include "fixtures/credentials_wait.hpp"
#include "config/config.hpp"

namespace {

namespace cfg = kelvarin::config;
namespace app = kelvarin::app;

void line(const char* name, const std::string& value) {
  std::printf("%s=%s\n", name, value.c_str());
}

std::string outcome(const kelvarin::util::Result<void>& r) {
  return r.ok() ? "ok" : r.error().text();
}

int runChild(const std::string& folder) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a).count());
  };
  auto t = Clock::now();
  line("load", kelvarin::testing::loadKeyNow());
  line("load_ms", ms(t));
  t = Clock::now();
  line("store", outcome(kelvarin::testing::storeKeyNow("kelvarin-secret-77")));
  line("store_ms", ms(t));
  line("delete", outcome(kelvarin::testing::storeKeyNow("")));
  cfg::Config c = cfg::defaults();
  c.Ingest.APIKey = "kelvarin-secret-77";
  const std::string path = folder + "/config.json";
  line("save", outcome(kelvarin::testing::saveSettingsNow(c, path)));
  auto loaded = kelvarin::testing::loadSettingsNow(path);
  line("loadjson", loaded.ok() ? "ok" : loaded.error().text());
  if (loaded.ok()) line("loadjson_key", loaded->Ingest.APIKey);
  std::fflush(stdout);
  return 0;
}

// Takes every call made to it on the bus and never answers.
class Silent : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child=no-app") == 0) return runChild(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--child=absent-store") == 0) {
    QCoreApplication app(argc, argv);
    app::setCredentialTimeout(std::chrono::seconds(3));
    return runChild(argv[2]);
  }
  if (argc == 3 && std::strcmp(argv[1], "--child=silent-store") == 0) {
    // Run inside a private session bus (dbus-run-session) of our own.
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    Silent silent;
    if (!bus.registerVirtualObject("/", &silent, QDBusConnection::SubPath) ||
        !bus.registerService("org.freedesktop.secrets")) {
      std::printf("setup=%s\n", bus.lastError().message().toStdString().c_str());
      return 2;
    }
    app::setCredentialTimeout(std::chrono::milliseconds(300));
    return runChild(argv[2]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
