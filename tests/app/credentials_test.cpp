#include "app/credentials.hpp"
#include "fixtures/credentials_wait.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QObject>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/helpers.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace cfg = kelvarin::config;
namespace app = kelvarin::app;
using kelvarin::testing::put;
using kelvarin::testing::slurp;
using kelvarin::testing::TempDir;

namespace {

// Runs this test binary in one of its child modes (see main.cpp) with the
// session bus pointed at a socket that does not exist (or, with
// ownBus, inside a private session bus of its own), and returns its
// "name=value" lines.
std::map<std::string, std::string> runChild(const std::string& mode, const TempDir& dir,
                                            bool ownBus = false) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("DBUS_SESSION_BUS_ADDRESS=") || v.starts_with("DISPLAY=")) continue;
    env.emplace_back(v);
  }
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir.path / "no-bus").string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string flag = "--child=" + mode, folder = dir.path.string();
  std::string runSession = "/usr/bin/dbus-run-session", dashes = "--";
  std::vector<char*> argv;
  if (ownBus) argv = {runSession.data(), dashes.data()};
  argv.insert(argv.end(), {self.data(), flag.data(), folder.data(), nullptr});

  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  EXPECT_EQ(rc, 0);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

  std::map<std::string, std::string> lines;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string l = out.substr(pos, end - pos);
    if (auto eq = l.find('='); eq != std::string::npos) lines[l.substr(0, eq)] = l.substr(eq + 1);
    pos = end + 1;
  }
  return lines;
}

}  // namespace

TEST(CredentialStore, StoresReplacesAndDeletesTheKey) {
  KELVARIN_REQUIRE_KEYRING();
  ASSERT_TRUE(kelvarin::testing::storeKeyNow("").ok());  // a missing entry deletes fine
  EXPECT_EQ(kelvarin::testing::loadKeyNow(), "");
  ASSERT_TRUE(kelvarin::testing::storeKeyNow("first-key").ok());
  EXPECT_EQ(kelvarin::testing::loadKeyNow(), "first-key");
  const std::string odd = "k€y with \"quotes\" and \n a newline \xff";
  ASSERT_TRUE(kelvarin::testing::storeKeyNow(odd).ok());
  EXPECT_EQ(kelvarin::testing::loadKeyNow(), odd);  // byte for byte
  ASSERT_TRUE(kelvarin::testing::storeKeyNow("").ok());
  EXPECT_EQ(kelvarin::testing::loadKeyNow(), "");
  ASSERT_TRUE(kelvarin::testing::storeKeyNow("").ok());
}

TEST(CredentialStore, RefusesOtherThreads) {
  KELVARIN_REQUIRE_KEYRING();
  ASSERT_TRUE(kelvarin::testing::storeKeyNow("main-thread-key").ok());
  kelvarin::util::Result<void> stored;
  std::string loaded = "unset";
  std::thread([&] {
    stored = kelvarin::testing::storeKeyNow("other-thread-key");
    loaded = kelvarin::testing::loadKeyNow();
  }).join();
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().text(), "credential store: called off the application's thread");
  EXPECT_EQ(loaded, "");
  EXPECT_EQ(kelvarin::testing::loadKeyNow(), "main-thread-key");
  ASSERT_TRUE(kelvarin::testing::storeKeyNow("").ok());
}

// The settings as the window keeps them: the file without the key, the key
// in the store.
TEST(SettingsWithKey, SaveThenLoadKeepsTheKeyInTheStore) {
  KELVARIN_REQUIRE_KEYRING();
  TempDir t;
  const fs::path path = t.path / "kelvarin" / "config.json";
  cfg::Config c = cfg::defaults();
  c.PIN = "1234";
  c.CIFs = {"RO111"};
  c.Ingest.URL = "https://ingest.test/x";
  c.Ingest.APIKey = "rt-key";
  ASSERT_TRUE(kelvarin::testing::saveSettingsNow(c, path).ok());
  const std::string file = slurp(path);
  EXPECT_NE(file.find("\"api_key\": \"\""), std::string::npos) << file;
  EXPECT_EQ(file.find("rt-key"), std::string::npos) << file;
  EXPECT_EQ(kelvarin::testing::loadKeyNow(), "rt-key");

  auto back = kelvarin::testing::loadSettingsNow(path);
  ASSERT_TRUE(back.ok()) << back.error().text();
  cfg::Config want = c;
  want.PIN.clear();  // never written
  EXPECT_EQ(*back, want);  // the API key came back from the credential store

  // An empty key removes the entry.
  ASSERT_TRUE(kelvarin::testing::saveSettingsNow(cfg::defaults(), path).ok());
  EXPECT_EQ(kelvarin::testing::loadKeyNow(), "");
  back = kelvarin::testing::loadSettingsNow(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, cfg::defaults());
}

TEST(SettingsWithKey, OnlyAnEmptyKeyIsFilledFromTheStore) {
  KELVARIN_REQUIRE_KEYRING();
  TempDir t;
  ASSERT_TRUE(kelvarin::testing::storeKeyNow("kr-key").ok());

  // No file: the defaults, with the key from the credential store.
  auto none = kelvarin::testing::loadSettingsNow(t.path / "absent.json");
  ASSERT_TRUE(none.ok()) << none.error().text();
  cfg::Config want = cfg::defaults();
  want.Ingest.APIKey = "kr-key";
  EXPECT_EQ(*none, want);

  // A key in the file wins over the stored one.
  put(t.path / "withkey.json", R"({"ingest": {"api_key": "file-key"}})");
  auto withKey = kelvarin::testing::loadSettingsNow(t.path / "withkey.json");
  ASSERT_TRUE(withKey.ok());
  EXPECT_EQ(withKey->Ingest.APIKey, "file-key");

  // A file that cannot be read is an error, whatever the store holds.
  put(t.path / "empty.json", "");
  auto empty = kelvarin::testing::loadSettingsNow(t.path / "empty.json");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(
      empty.error().text().starts_with("parsing " + (t.path / "empty.json").string() + ": "));
  ASSERT_TRUE(kelvarin::testing::storeKeyNow("").ok());
}

TEST(SettingsWithKey, FailedFileWriteKeepsTheStoredKey) {
  KELVARIN_REQUIRE_KEYRING();
  TempDir t;
  cfg::Config before = cfg::defaults();
  before.Ingest.APIKey = "before-key";
  ASSERT_TRUE(kelvarin::testing::saveSettingsNow(before, t.path / "config.json").ok());
  cfg::Config after = cfg::defaults();
  after.Ingest.APIKey = "after-key";
  put(t.path / "file", "x");
  auto blocked = kelvarin::testing::saveSettingsNow(after, t.path / "file" / "config.json");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().text(), "mkdir " + (t.path / "file").string() + ": Not a directory");
  EXPECT_EQ(kelvarin::testing::loadKeyNow(), "before-key");
  ASSERT_TRUE(kelvarin::testing::storeKeyNow("").ok());
}

// The calls answer later, from the event loop, and never to a receiver
// that is gone by then (the window closed while the store was asked).
TEST(CredentialStore, AnswersComeLaterAndNotToAReceiverThatIsGone) {
  KELVARIN_REQUIRE_KEYRING();
  ASSERT_TRUE(kelvarin::testing::storeKeyNow("later-key").ok());
  auto kept = std::make_unique<QObject>();
  auto gone = std::make_unique<QObject>();
  int keptAnswers = 0, goneAnswers = 0;
  std::string key;
  app::loadApiKey(kept.get(), [&](std::string k) {
    ++keptAnswers;
    key = std::move(k);
  });
  app::loadApiKey(gone.get(), [&](std::string) { ++goneAnswers; });
  app::storeApiKey(gone.get(), "never-answered", [&](kelvarin::util::Result<void>) {
    ++goneAnswers;
  });
  EXPECT_EQ(keptAnswers, 0);  // not inside the call
  gone.reset();
  // A call made after the others answers after them: the store's jobs
  // run in order.
  EXPECT_EQ(kelvarin::testing::loadKeyNow(), "never-answered");
  EXPECT_EQ(keptAnswers, 1);
  EXPECT_EQ(key, "later-key");
  EXPECT_EQ(goneAnswers, 0);
  ASSERT_TRUE(kelvarin::testing::storeKeyNow("").ok());
}

// The window's keeper: a save asked for while the stored key is still on
// its way waits for it, so that the key is not saved over as empty; saves
// run in the order asked.
TEST(SettingsKeeper, ASaveWaitsForTheStoredKeyAndSavesKeepTheirOrder) {
  KELVARIN_REQUIRE_KEYRING();
  TempDir t;
  const fs::path path = t.path / "config.json";
  put(path, R"({"zile": 12})");
  ASSERT_TRUE(kelvarin::testing::storeKeyNow("kept-key").ok());

  app::SettingsKeeper keeper;
  std::string formKey;  // the form's API key field
  auto loaded = keeper.load(path, [&](std::string k) {
    if (formKey.empty()) formKey = std::move(k);
  });
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Zile, 12);
  EXPECT_TRUE(keeper.busy());
  std::vector<std::string> outcomes;
  auto form = [&] {
    cfg::Config c = cfg::defaults();
    c.Ingest.APIKey = formKey;
    return c;
  };
  keeper.save(form, path, [&](kelvarin::util::Result<void> r) {
    outcomes.push_back("first " + std::string(r.ok() ? "ok" : r.error().text()));
    formKey = "second-key";
  });
  keeper.save(form, path, [&](kelvarin::util::Result<void> r) {
    outcomes.push_back("second " + std::string(r.ok() ? "ok" : r.error().text()));
  });
  EXPECT_TRUE(outcomes.empty());
  kelvarin::testing::awaitAnswer<bool>([&](std::function<void(bool)> done) {
    keeper.whenSettled([done = std::move(done)] { done(true); });
  });
  EXPECT_FALSE(keeper.busy());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"first ok", "second ok"}));
  EXPECT_EQ(kelvarin::testing::loadKeyNow(), "second-key");
  EXPECT_EQ(slurp(path).find("second-key"), std::string::npos);  // never in the file
  ASSERT_TRUE(kelvarin::testing::storeKeyNow("").ok());
}

// Without a Secret Service every call ends at once: loading gives no key,
// storing and deleting fail with the store's own reason, never with the key.
TEST(CredentialStore, AbsentStoreFailsQuicklyAndQuietly) {
  TempDir dir;
  auto r = runChild("absent-store", dir);
  EXPECT_EQ(r["load"], "");
  EXPECT_LT(std::stoi(r["load_ms"]), 2500);
  EXPECT_LT(std::stoi(r["store_ms"]), 2500);
  for (const char* op : {"store", "delete", "save"}) {
    EXPECT_TRUE(r[op].starts_with("credential store: ")) << op << ": " << r[op];
    EXPECT_GT(r[op].size(), std::string("credential store: ").size()) << op;
    EXPECT_EQ(r[op].find("kelvarin-secret-77"), std::string::npos) << op;
  }
  // The file was written before the store failed, without the key.
  const std::string file = slurp(dir.path / "config.json");
  EXPECT_NE(file.find("\"api_key\": \"\""), std::string::npos);
  EXPECT_EQ(file.find("kelvarin-secret-77"), std::string::npos);
  EXPECT_EQ(r["loadjson"], "ok");
  EXPECT_EQ(r["loadjson_key"], "");
}

TEST(CredentialStore, NoApplicationObject) {
  TempDir dir;
  auto r = runChild("no-app", dir);
  EXPECT_EQ(r["load"], "");
  EXPECT_EQ(r["store"], "credential store: no application instance");
  EXPECT_EQ(r["delete"], "credential store: no application instance");
  EXPECT_EQ(r["save"], "credential store: no application instance");
  EXPECT_EQ(r["loadjson"], "ok");
  EXPECT_EQ(r["loadjson_key"], "");
}

// A Secret Service that takes calls and never answers costs each call no more
// than the bounded wait; nothing hangs.
TEST(CredentialStore, SilentStoreIsGivenUpAfterTheWait) {
  TempDir dir;
  auto r = runChild("silent-store", dir, /*ownBus=*/true);
  ASSERT_EQ(r.count("setup"), 0u) << r["setup"];
  EXPECT_EQ(r["load"], "");
  EXPECT_GE(std::stoi(r["load_ms"]), 250);
  EXPECT_LT(std::stoi(r["load_ms"]), 2500);
  EXPECT_LT(std::stoi(r["store_ms"]), 2500);
  for (const char* op : {"store", "delete", "save"}) {
    EXPECT_EQ(r[op], "credential store: no answer within 300ms") << op;
  }
  EXPECT_EQ(r["loadjson"], "ok");
  EXPECT_EQ(r["loadjson_key"], "");
}
