#include "config/credentials.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "helpers.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace cfg = kelvarin::config;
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
  ASSERT_TRUE(cfg::storeApiKey("").ok());  // a missing entry deletes fine
  EXPECT_EQ(cfg::loadApiKey(), "");
  ASSERT_TRUE(cfg::storeApiKey("first-key").ok());
  EXPECT_EQ(cfg::loadApiKey(), "first-key");
  const std::string odd = "k€y with \"quotes\" and \n a newline \xff";
  ASSERT_TRUE(cfg::storeApiKey(odd).ok());
  EXPECT_EQ(cfg::loadApiKey(), odd);  // byte for byte
  ASSERT_TRUE(cfg::storeApiKey("").ok());
  EXPECT_EQ(cfg::loadApiKey(), "");
  ASSERT_TRUE(cfg::storeApiKey("").ok());
}

TEST(CredentialStore, RefusesOtherThreads) {
  KELVARIN_REQUIRE_KEYRING();
  ASSERT_TRUE(cfg::storeApiKey("main-thread-key").ok());
  kelvarin::util::Result<void> stored;
  std::string loaded = "unset";
  std::thread([&] {
    stored = cfg::storeApiKey("other-thread-key");
    loaded = cfg::loadApiKey();
  }).join();
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().text(), "credential store: called off the application's thread");
  EXPECT_EQ(loaded, "");
  EXPECT_EQ(cfg::loadApiKey(), "main-thread-key");
  ASSERT_TRUE(cfg::storeApiKey("").ok());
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
