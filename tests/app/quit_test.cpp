// A quit during an auto run ends the real process whatever the run does: the
// Quit event the platform sends (log-out, shut-down, the Dock's Quit) is
// accepted with the window shown or hidden, SIGTERM, SIGINT and SIGHUP end
// it too, each within 5 s with status 0 and the log file ending with the
// last line the window showed, also when the worker is stuck in a login
// that does not end. A stop reaches a download under way: the run ends as
// stopped and closes the token's session before the program ends. A module
// left with a thread inside ends the program without its static
// destructors; a storm of quit signals ends it once. Afterwards the store
// holds nothing half-written as stored and no marker without a 2xx.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app_support.hpp"
#include "fixtures/env_guard.hpp"
#include "fixtures/forgetful/mount.hpp"
#include "fixtures/ingest_standin.hpp"
#include "fixtures/spv_standin.hpp"
#include "soak/child.hpp"
#include "token/helpers.hpp"
#include "tokens.hpp"

namespace kelvarin::app::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The last line of the log file, without its time stamp.
std::string lastLoggedLine(const fs::path& logFile) {
  const std::string text = readFile(logFile);
  std::string last;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) last = l;
  // "2026-12-16 06:50:57.123 +0200 → …"
  const auto arrow = last.find("→ ");
  return arrow == std::string::npos ? last : last.substr(arrow);
}

class QuitTest : public WindowTest {
 protected:
  struct Served {
    std::string id;
    std::string bytes;
  };

  void SetUp() override {
    WindowTest::SetUp();
    tokens_ = &appTokens();
    spv_ = std::make_unique<testing::SpvStandin>();
    spv_->acceptCert(tokens_->abcCert);
    for (int i = 0; i < 3; ++i) {
      anaf::Message m;
      m.DataCreare = "202501151030";
      m.CIF = "12345678";
      m.IDSolicit = "500" + std::to_string(i);
      m.Detalii = "Factura " + std::to_string(i);
      m.Tip = "FACTURA PRIMITA";
      m.ID = "300" + std::to_string(i);
      served_.push_back({m.ID, "%PDF-1.4 factura " + std::to_string(i)});
      spv_->addMessage(m, served_.back().bytes, 1);
    }
    ingest_ = testing::IngestStandin::secure();
    ingest_->setHandler([this](const testing::IngestRequest& r) {
      const auto* id = r.part("anaf_message_id");
      std::lock_guard lock(mu_);
      if (id != nullptr) accepted_.insert(id->value);
      return testing::IngestAnswer::make(200, "{}");
    });
  }

  void TearDown() override {
    releaseDownloads();
    WindowTest::TearDown();
  }

  // Downloads send their first 64 KiB of 1 MiB, then stall until released:
  // the worker stays inside the exchange. `stalled` is created then.
  void stallDownloads(const fs::path& stalled) {
    spv_->handle([this, stalled](const testing::SpvRequest& r) -> std::optional<testing::SpvAnswer> {
      if (r.path.find("descarcare") == std::string::npos) return std::nullopt;
      testing::SpvAnswer a;
      a.contentType = "application/pdf";
      a.contentLength = std::size_t{1} << 20;
      auto sent = std::make_shared<bool>(false);
      a.stream = [this, stalled, sent](std::string& piece) {
        if (!*sent) {
          *sent = true;
          piece = "%PDF-1.4 " + std::string((64u << 10) - 9, 'x');
          return true;
        }
        std::ofstream(stalled) << "stalled";
        std::unique_lock lock(mu_);
        downloadHeld_ = true;
        cv_.wait(lock, [&] { return released_; });
        return false;
      };
      return a;
    });
  }

  // Downloads wait until released: the worker stays inside the exchange.
  void holdDownloads() {
    spv_->handle([this](const testing::SpvRequest& r) -> std::optional<testing::SpvAnswer> {
      if (r.path.find("descarcare") == std::string::npos) return std::nullopt;
      std::unique_lock lock(mu_);
      downloadHeld_ = true;
      cv_.wait(lock, [&] { return released_; });
      return std::nullopt;
    });
  }
  void releaseDownloads() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool downloadHeld() {
    std::lock_guard lock(mu_);
    return downloadHeld_;
  }

  std::vector<std::string> childArgs(const std::string& quit, const std::string& window,
                                     const std::string& ready, const std::string& module,
                                     const std::string& token, const std::string& pin) const {
    return {"--quit=" + quit,
            "--window=" + window,
            "--ready=" + ready,
            "--module=" + module,
            "--token=" + token,
            "--pin=" + pin,
            "--spv=" + spv_->baseUrl(),
            "--ca=" + testing::TestPki::shared().caFile,
            "--ingest=" + ingest_->url(),
            "--out=" + outDir().string()};
  }
  std::string abcOption() const {
    return "ABC  (slot " + std::to_string(tokens_->abcSlot) + ")";
  }

  fs::path outDir() const { return fs::path(home()) / "spv"; }
  fs::path logFile() const { return fs::path(home()) / ".local/state/kelvarin/kelvarin.log"; }

  // What a crash would leave is all a quit may leave: every "mesaj.*" file
  // holds exactly the bytes SPV served for its message, with its meta.txt
  // beside it; a marker only where the endpoint answered 2xx.
  void expectStoreGuarantees() {
    if (!fs::exists(outDir())) return;
    std::lock_guard lock(mu_);
    for (const auto& entry : fs::recursive_directory_iterator(outDir())) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      const fs::path folder = entry.path().parent_path();
      const std::string id = folder.filename().string().substr(0, 4);
      if (name.rfind("mesaj.", 0) == 0) {
        const std::string bytes = readFile(entry.path());
        bool known = false;
        for (const Served& s : served_) known = known || (s.id == id && s.bytes == bytes);
        EXPECT_TRUE(known) << entry.path() << " holds " << bytes.size() << " bytes";
        EXPECT_TRUE(fs::exists(folder / "meta.txt")) << folder;
      } else if (name == "ingested.orvane") {
        EXPECT_TRUE(accepted_.count(id) == 1) << "a marker without a 2xx: " << folder;
      }
    }
  }

  AppTokens* tokens_ = nullptr;
  std::unique_ptr<testing::SpvStandin> spv_;
  std::unique_ptr<testing::IngestStandin> ingest_;
  std::vector<Served> served_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> accepted_;
  bool downloadHeld_ = false;
  bool released_ = false;
};

struct Ended {
  int status = -1;
  std::chrono::steady_clock::duration took{};
  std::string last;  // what the window showed last
  std::vector<std::string> lines;
};

// Quits the child the way asked once it said READY (a signal from here; the
// Quit event it sends itself), and waits for its end.
Ended quitAndWait(soak::Child& child, int signal, const std::function<bool()>& holdOn = {}) {
  Ended e;
  for (;;) {
    auto l = child.line(60s);
    if (!l) break;
    e.lines.push_back(*l);
    if (*l == "READY") break;
  }
  if (holdOn) {
    EXPECT_TRUE(waitFor(holdOn, 60000));
  }
  const auto t0 = std::chrono::steady_clock::now();
  if (signal != 0) child.signal(signal);
  // Until its output ends with it, or a bound well past the quit's own.
  const auto deadline = t0 + 15s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    auto l = child.line(left);
    if (!l) break;
    e.lines.push_back(*l);
    if (l->rfind("LAST ", 0) == 0) e.last = l->substr(5);
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    e.lines.push_back("(still running 15 s after the quit: killed)");
    child.kill();
    return e;  // status -1: not an exit
  }
  e.status = child.wait();
  e.took = std::chrono::steady_clock::now() - t0;
  return e;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(QuitTest, AQuitDuringAnAutoRunEndsTheProcessWithItsLogWritten) {
  struct Case {
    const char* name;
    const char* quit;  // "event": the Quit event; "signal": the signal below
    int signal;
    const char* window;
  };
  const Case cases[] = {
      {"the Quit event, window shown", "event", 0, "shown"},
      {"the Quit event, window hidden", "event", 0, "hidden"},
      {"SIGTERM, window shown", "signal", SIGTERM, "shown"},
      {"SIGTERM, window hidden", "signal", SIGTERM, "hidden"},
      {"SIGINT, window shown", "signal", SIGINT, "shown"},
      {"SIGHUP, window hidden", "signal", SIGHUP, "hidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(outDir());
    const std::size_t uploadsBefore = ingest_->requestCount();
    soak::Child child(KELVARIN_QUIT_CHILD,
                      childArgs(c.quit, c.window, "waiting", tokens_->hsm.module(), abcOption(),
                                kAbcPin));
    const Ended e = quitAndWait(child, c.signal);
    const std::string out = joined(e.lines);
    ASSERT_TRUE(WIFEXITED(e.status)) << out;
    EXPECT_EQ(WEXITSTATUS(e.status), 0) << out;
    EXPECT_LT(e.took, 5s) << out;
    if (std::string(c.quit) == "event") {
      EXPECT_NE(out.find("QUIT accepted=1"), std::string::npos) << out;
    }
    // The run was asked to stop and said so; the window showed it and the
    // file ends with it.
    EXPECT_EQ(e.last, "→ Oprit.") << out;
    EXPECT_EQ(lastLoggedLine(logFile()), e.last);
    EXPECT_NE(readFile(logFile()).find("→ Mod automat: reverific la fiecare 1h0m0s"),
              std::string::npos);
    expectStoreGuarantees();
    // All three messages made it before the quit, each forwarded once.
    EXPECT_EQ(ingest_->requestCount() - uploadsBefore, 3u);
    // The ordinary end: the static destructors ran.
    EXPECT_NE(out.find("STATICS"), std::string::npos) << out;
  }
}

// The names of the PKCS#11 calls in a pkcs11-spy log, in order.
std::vector<std::string> spiedCalls(const fs::path& log) {
  std::vector<std::string> calls;
  std::stringstream ss(readFile(log));
  for (std::string l; std::getline(ss, l);) {
    // "12: C_Login"
    const auto at = l.find(": C_");
    if (at == std::string::npos || l.find_first_not_of("0123456789") != at) continue;
    std::string name = l.substr(at + 2);
    name = name.substr(0, name.find_first_of(" \t\r"));
    calls.push_back(name);
  }
  return calls;
}

// A stop (a signal, the platform's Quit, the Stop button) reaches a download
// that the gateway stalls after its first 64 KiB: the exchange ends within a
// second, the run ends as stopped ("Oprit."), its session is closed with the
// token's own calls, and only then does the program end, the ordinary way.
TEST_F(QuitTest, AStopReachesADownloadUnderWayAndTheTokenIsClosedBeforeTheEnd) {
  const fs::path spy = "/usr/lib/x86_64-linux-gnu/pkcs11-spy.so";
  if (!fs::exists(spy)) GTEST_SKIP() << "OpenSC's pkcs11-spy is not installed";
  const fs::path spyLog = fs::path(home()) / "pkcs11-spy.log";
  const testing::EnvGuard spied("PKCS11SPY", tokens_->hsm.module());
  const testing::EnvGuard spyOut("PKCS11SPY_OUTPUT", spyLog.string());
  struct Case {
    const char* name;
    const char* quit;
    int signal;
  };
  const Case cases[] = {
      {"SIGTERM", "signal", SIGTERM},
      {"the Quit event", "event", 0},
      {"the Stop button, then Ieșire", "button", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(outDir());
    fs::remove(spyLog);
    const fs::path stalled = fs::path(home()) / "stalled";
    fs::remove(stalled);
    {
      std::lock_guard lock(mu_);
      released_ = false;
    }
    stallDownloads(stalled);
    std::vector<std::string> args =
        childArgs(c.quit, "shown", "file", spy.string(), abcOption(), kAbcPin);
    args.push_back("--ready-file=" + stalled.string());
    soak::Child child(KELVARIN_QUIT_CHILD, args);
    const Ended e = quitAndWait(child, c.signal);
    releaseDownloads();
    const std::string out = joined(e.lines);
    ASSERT_TRUE(WIFEXITED(e.status)) << out;
    EXPECT_EQ(WEXITSTATUS(e.status), 0) << out;
    // Well below the 4 s the worker is waited for at most.
    EXPECT_LT(e.took, 3s) << out;
    if (std::string(c.quit) == "button") {
      const auto at = out.find("STOPPED ms=");
      ASSERT_NE(at, std::string::npos) << out;
      EXPECT_LT(std::stoi(out.substr(at + 11)), 2000) << out;
    }
    EXPECT_EQ(e.last, "→ Oprit.") << out;
    EXPECT_EQ(lastLoggedLine(logFile()), e.last);
    // The stopped download is neither an error line nor a summary.
    const std::string logText = readFile(logFile());
    EXPECT_EQ(logText.find("✗ id="), std::string::npos) << logText;
    EXPECT_EQ(logText.find("Gata."), std::string::npos) << logText;
    // The session was closed: the token's last calls close it.
    const std::vector<std::string> calls = spiedCalls(spyLog);
    ASSERT_FALSE(calls.empty()) << readFile(spyLog);
    EXPECT_EQ(calls.back(), "C_Finalize") << readFile(spyLog);
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), "C_CloseSession") != calls.end() ||
                std::find(calls.begin(), calls.end(), "C_CloseAllSessions") != calls.end())
        << readFile(spyLog);
    EXPECT_NE(out.find("STATICS"), std::string::npos) << out;
    expectStoreGuarantees();
    spv_->handle(nullptr);
  }
}

// A worker that does not return within the bound (a login the token never
// answers) is left behind: the process still ends in time, with its log
// written, and without its static destructors.
TEST_F(QuitTest, AWorkerStuckInALoginOrADownloadDoesNotHoldTheQuit) {
  const std::string gate = home() + "/login-gate";
  std::ofstream(gate) << "wait";
  const testing::EnvGuard hangs("KELVARIN_FAKE_P11_LOGIN_HANGS", gate);
  struct Case {
    const char* name;
    const char* quit;
    int signal;
    const char* window;
    bool login;  // stuck in the login, else in a download
  };
  const Case cases[] = {
      {"SIGTERM during a login that hangs", "signal", SIGTERM, "shown", true},
      {"the Quit event during a login that hangs", "event", 0, "hidden", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.login) holdDownloads();
    const std::vector<std::string> args =
        c.login ? childArgs(c.quit, c.window, "login", testing::FakeModule::path(),
                            "Fake token  (slot 4)", "1234")
                : childArgs(c.quit, c.window, "started", tokens_->hsm.module(), abcOption(),
                            kAbcPin);
    soak::Child child(KELVARIN_QUIT_CHILD, args);
    const Ended e = quitAndWait(child, c.signal, c.login ? std::function<bool()>{}
                                                         : [this] { return downloadHeld(); });
    const std::string out = joined(e.lines);
    ASSERT_TRUE(WIFEXITED(e.status)) << out;
    EXPECT_EQ(WEXITSTATUS(e.status), 0) << out;
    EXPECT_LT(e.took, 5s) << out;
    EXPECT_GT(e.took, 3s) << out;  // the worker was waited for, up to its bound
    EXPECT_FALSE(e.last.empty()) << out;
    EXPECT_EQ(lastLoggedLine(logFile()), e.last);
    EXPECT_EQ(out.find("STATICS"), std::string::npos) << out;
    expectStoreGuarantees();
  }
  fs::remove(gate);
}

// A login that did not come back within its bound left a thread inside the
// module, although every worker returned: the program still ends at the
// quit with its log written, but without running static destructors and the
// libraries' clean-up under that thread.
TEST_F(QuitTest, AModuleLeftWithAThreadInsideEndsTheProgramWithoutItsStaticDestructors) {
  const std::string gate = home() + "/login-gate";
  std::ofstream(gate) << "wait";
  const testing::EnvGuard hangs("KELVARIN_FAKE_P11_LOGIN_HANGS", gate);
  std::vector<std::string> args =
      childArgs("signal", "shown", "waiting", tokens_->hsm.module(), abcOption(), kAbcPin);
  args.push_back("--abandon=1");
  soak::Child child(KELVARIN_QUIT_CHILD, args);
  const Ended e = quitAndWait(child, SIGTERM);
  const std::string out = joined(e.lines);
  fs::remove(gate);
  ASSERT_NE(out.find("ABANDONED"), std::string::npos) << out;
  ASSERT_TRUE(WIFEXITED(e.status)) << out;
  EXPECT_EQ(WEXITSTATUS(e.status), 0) << out;
  EXPECT_LT(e.took, 5s) << out;
  EXPECT_EQ(e.last, "→ Oprit.") << out;
  EXPECT_EQ(lastLoggedLine(logFile()), e.last);
  EXPECT_EQ(out.find("STATICS"), std::string::npos) << out;
}

// The inbox reads a folder on a mount that stops answering (a network share
// whose server went away): a quit still ends the program within 5 s, with
// its log written, without waiting for the walk past the deadline (nor
// running static destructors under it).
TEST_F(QuitTest, AWalkOfAMountThatStoppedAnsweringDoesNotHoldTheQuit) {
  if (std::string(KELVARIN_FORGETFUL_FS).empty() || ::geteuid() != 0 ||
      !fs::exists("/dev/fuse")) {
    GTEST_SKIP() << "needs the forgetful file system, root and /dev/fuse";
  }
  const fs::path backing = fs::path(home()) / "share";
  const fs::path mountpoint = fs::path(home()) / "mnt";
  fs::create_directories(backing / "12345678" / "FACTURA PRIMITA");
  fs::create_directories(mountpoint);
  const fs::path gate = fs::path(home()) / "stall-gate";
  const fs::path stalled = fs::path(home()) / "stalled";
  std::ofstream(gate) << "stall";
  const testing::EnvGuard stall("KELVARIN_FORGETFUL_STALL", gate.string());
  const testing::EnvGuard told("KELVARIN_FORGETFUL_STALLED", stalled.string());
  forgetful::Mount mount(KELVARIN_FORGETFUL_FS, backing, mountpoint,
                         fs::path(home()) / "record", fs::path(home()) / "fs-errors");
  ASSERT_TRUE(mount.mounted()) << readFile(fs::path(home()) / "fs-errors");
  soak::Child child(KELVARIN_QUIT_CHILD, {"--quit=signal", "--window=shown", "--ready=file",
                                          "--ready-file=" + stalled.string(),
                                          "--walk=" + mountpoint.string()});
  std::vector<std::string> lines;
  for (;;) {
    auto l = child.line(60s);
    ASSERT_TRUE(l.has_value()) << joined(lines);
    lines.push_back(*l);
    if (*l == "READY") break;
  }
  // The program's end is its last word: a thread inside a file system call
  // that does not return keeps even a process that ended from being reaped
  // (the kernel waits for the call), so the end is read from the output.
  const auto t0 = std::chrono::steady_clock::now();
  child.signal(SIGTERM);
  std::string last;
  bool ended = false;
  while (auto l = child.line(10s)) {
    lines.push_back(*l);
    if (l->rfind("LAST ", 0) == 0) {
      last = l->substr(5);
      ended = true;
      break;
    }
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  fs::remove(gate);  // the file system answers again: the walk returns
  for (const auto& l : child.rest()) lines.push_back(l);
  const int status = child.wait();
  const std::string out = joined(lines);
  ASSERT_TRUE(ended) << out;
  EXPECT_LT(took, 5s) << out;
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(lastLoggedLine(logFile()), last) << out;
  EXPECT_EQ(out.find("STATICS"), std::string::npos) << out;
}

// Quit signals sent without pause until the process is gone, through the
// window's end and the libraries' clean-up: the program ends once, the
// ordinary way, with status 0 and its whole log.
TEST_F(QuitTest, AStormOfQuitSignalsEndsTheProgramOnceAndCleanly) {
  soak::Child child(KELVARIN_QUIT_CHILD, childArgs("signal", "shown", "waiting",
                                                   tokens_->hsm.module(), abcOption(), kAbcPin));
  std::vector<std::string> lines;
  for (;;) {
    auto l = child.line(60s);
    ASSERT_TRUE(l.has_value()) << joined(lines);
    lines.push_back(*l);
    if (*l == "READY") break;
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<int> status;
  long sent = 0;
  while (!(status = child.tryWait())) {
    child.signal(SIGTERM);
    ++sent;
    ASSERT_LT(std::chrono::steady_clock::now() - t0, 15s) << "still running";
  }
  for (const auto& l : child.rest()) lines.push_back(l);
  const std::string out = joined(lines);
  EXPECT_GT(sent, 1000) << out;
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << out;
  std::string last;
  for (const auto& l : lines) {
    if (l.rfind("LAST ", 0) == 0) last = l.substr(5);
  }
  EXPECT_EQ(last, "→ Oprit.") << out;
  EXPECT_EQ(lastLoggedLine(logFile()), last);
  const std::string logText = readFile(logFile());
  EXPECT_EQ(logText.find("Oprit."), logText.rfind("Oprit.")) << logText;
  EXPECT_NE(out.find("STATICS"), std::string::npos) << out;
}

}  // namespace
}  // namespace kelvarin::app::test
