// kelvarin-pass-child: the worker side of the crash test, run as a process of
// its own so that the parent can kill it with SIGKILL at any moment.
//
//   --mode=passes --spv=URL --ca=PEM --cert=PEM --key=PEM --out=DIR
//                 [--ingest=URL] --cifs=A,B,... [--timeout-ms=N] [--passes=N]
//                 [--log=FILE] [--settings=FILE --seed=N --record=I]
//     With --settings, first saves settings record I to FILE (as the window
//     saves the form before a run). Builds a sync session against the given stand-ins (as the agent tests
//     do: a certificate from PEM files, the store, the ingest client) and
//     runs passes one after another, --passes of them or until killed.
//     With --flushes=told, each flush tells the file system which kind it
//     is: an ordered one as fdatasync, a durable one as fsync (the forgetful
//     file system records both, so that the power-cut test can model a
//     platform where an ordered flush is not durable).
//     Prints "ready" once the session is built, then one line per pass:
//     "pass <total> <downloaded> <skipped> <errors>"; after the last of
//     --passes, "rss <peak resident size in KiB>".
//
//   --mode=settings --path=FILE --seed=N --start=I
//     Saves settings record I, I+1, ... to FILE with Config::SaveJSON until
//     killed (the file alone: the API key's store is the window's). Prints
//     "ready" before the first save.
#include <openssl/pem.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "util/flush.hpp"
#include "fixtures/pki.hpp"
#include "soak_support.hpp"

namespace {

using namespace kelvarin;

void say(const std::string& line) {
  std::string s = line + "\n";
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    const ssize_t n = ::write(1, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

int fail(const std::string& why) {
  std::fprintf(stderr, "kelvarin-pass-child: %s\n", why.c_str());
  return 2;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

std::optional<testing::TestCert> loadCert(const std::string& certPem, const std::string& keyPem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_file(certPem.c_str(), "r"), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_file(keyPem.c_str(), "r"), BIO_free);
  if (!cb || !kb) return std::nullopt;
  X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (x == nullptr || k == nullptr) {
    X509_free(x);
    EVP_PKEY_free(k);
    return std::nullopt;
  }
  return testing::TestCert{std::shared_ptr<X509>(x, X509_free),
                           std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free)};
}

// The peak resident size of this program alone. On Linux the rusage figure
// also counts the parent's, as it was when it spawned this process (the
// high-water mark of the address space replaced by exec); VmHWM does not.
long peakRssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Flushes as the forgetful file system can tell them apart. On Linux both
// of the program's kinds are fsync; here an ordered one is fdatasync, which
// the program itself never calls.
int toldFlush(int fd, util::Flush what) {
  for (;;) {
    const int rc = what == util::Flush::durable ? ::fsync(fd) : ::fdatasync(fd);
    if (rc == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int runPasses(std::map<std::string, std::string>& a) {
  if (a["flushes"] == "told") util::setFlushCall(&toldFlush);
  auto cert = loadCert(a["cert"], a["key"]);
  if (!cert) return fail("cannot read the client certificate or key");
  const std::chrono::milliseconds timeout(a.count("timeout-ms") ? std::stoll(a["timeout-ms"])
                                                                : 10000);
  config::Config cfg;
  cfg.Zile = 30;
  cfg.CIFs = split(a["cifs"]);
  cfg.OutputDir = a["out"];
  cfg.Ingest.URL = a["ingest"];
  cfg.Ingest.APIKey = "crash-test-key";
  if (a.count("settings")) {
    const config::Config c = soak::settingsRecord(std::stoull(a["seed"]), std::stoll(a["record"]));
    if (auto r = c.SaveJSON(a["settings"]); !r) return fail("saving settings: " + r.error().text());
  }
  auto st = store::New(cfg.OutputDir);
  if (!st) return fail(st.error().text());
  auto session = std::make_unique<agent::Session>(
      std::make_shared<const config::Config>(cfg),
      anaf::New(testing::credentialOf(*cert), anaf::Endpoint{a["spv"], a["ca"], timeout}), *st,
      // Without an ingest URL (the benchmarks) nothing is forwarded.
      cfg.Ingest.URL.empty()
          ? nullptr
          : ingest::New(cfg.Ingest.URL, cfg.Ingest.APIKey, ingest::Endpoint{"", timeout}),
      nullptr);

  std::FILE* logFile = a.count("log") ? std::fopen(a["log"].c_str(), "a") : nullptr;
  const agent::LogFn log = [logFile](std::string_view line) {
    if (logFile == nullptr) return;
    std::fprintf(logFile, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(logFile);
  };
  const long passes = a.count("passes") ? std::stol(a["passes"]) : 0;
  say("ready");
  std::stop_source stop;
  for (long i = 0; passes == 0 || i < passes; ++i) {
    const agent::Counts c = session->RunOnce(stop.get_token(), log);
    say(fmt::format("pass {} {} {} {}", c.total, c.downloaded, c.skipped, c.errors));
  }
  if (logFile != nullptr) std::fclose(logFile);
  say(fmt::format("rss {}", peakRssKiB()));
  return 0;
}

int runSettings(std::map<std::string, std::string>& a) {
  const std::filesystem::path path = a["path"];
  const std::uint64_t seed = std::stoull(a["seed"]);
  std::int64_t i = std::stoll(a["start"]);
  say("ready");
  for (;; ++i) {
    const config::Config c = soak::settingsRecord(seed, i);
    auto r = c.SaveJSON(path);
    if (!r) {
      return fail("saving record " + std::to_string(i) + ": " + r.error().text());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) return fail("unexpected argument " + arg);
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos) return fail("an option without a value: " + arg);
    a[arg.substr(2, eq - 2)] = arg.substr(eq + 1);
  }
  try {
    if (a["mode"] == "passes") return runPasses(a);
    if (a["mode"] == "settings") return runSettings(a);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return fail("--mode=passes or --mode=settings");
}
