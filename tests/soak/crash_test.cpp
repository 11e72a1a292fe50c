// Crashes: the sync pass and the settings save run in a child process
// (kelvarin-pass-child) that is killed with SIGKILL at seeded random moments.
// The stand-ins live here, in the parent. After every kill the disk must hold
// only whole things: no message file that is not its source byte for byte,
// no marker without a 2xx from the ingest endpoint, no settings file that is
// missing or does not parse to one of the records written. The next child
// carries on, and a final clean pass completes the work.
//
// KELVARIN_SOAK=long runs the long form (at least 200 kills of each kind).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_env.hpp"
#include "child.hpp"
#include "soak_support.hpp"

namespace fs = std::filesystem;
using kelvarin::soak::Child;
using kelvarin::soak::Corpus;
using kelvarin::soak::CorpusMessage;
using kelvarin::soak::mix;
using kelvarin::soak::unit;
using kelvarin::testing::IngestAnswer;
using kelvarin::testing::IngestRequest;
using kelvarin::testing::IngestStandin;
using kelvarin::testing::SpvAnswer;
using kelvarin::testing::SpvRequest;
using kelvarin::testing::SpvStandin;
using kelvarin::testing::SpvStandinOptions;
using kelvarin::testing::TempDir;
using kelvarin::testing::TestPki;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::size_t countTemp(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(".tmp-", 0) == 0) ++n;
  return n;
}

std::string tail(const fs::path& log, std::size_t lines) {
  const std::string all = slurp(log);
  std::size_t at = all.size();
  for (std::size_t k = 0; k <= lines && at != std::string::npos && at > 0; ++k)
    at = all.rfind('\n', at - 1);
  return at == std::string::npos ? all : all.substr(at + 1);
}

struct PassCrashParams {
  std::uint64_t seed = 20260316;
  std::size_t initial = 24;  // messages at the start
  std::size_t arriving = 3;  // new messages after each kill
  std::size_t minSize = 16 * 1024;
  std::size_t maxSize = 2 * 1024 * 1024;
  int kills = 20;
  std::chrono::milliseconds maxDelay{450};  // kill moments: [0, maxDelay] after "ready"
  double ingestFailRate = 0.25;
};

TEST(Crash, KilledPassesNeverLeaveAPartialMessage) {
  PassCrashParams p;
  if (kelvarin::soak::longForm()) {
    p.initial = 100;
    p.arriving = 5;
    p.kills = 200;
  }
  p.seed = kelvarin::soak::seedFromEnv(p.seed);
  const auto started = std::chrono::steady_clock::now();

  TempDir dir;
  const fs::path out = fs::path(dir.path()) / "out";
  const fs::path log = fs::path(dir.path()) / "child.log";
  const auto cert = TestPki::shared().client("Firma Crash SRL");
  kelvarin::testing::writeFile(dir.file("cert.pem"), cert.pem());
  kelvarin::testing::writeFile(dir.file("key.pem"), cert.keyPem());

  std::mutex mu;  // guards corpus, got2xx, uploads, failUploads
  Corpus corpus(p.seed, p.initial, p.minSize, p.maxSize, {"21000001", "21000002", "21000003"});
  std::set<std::string> got2xx;
  std::map<std::string, int> uploads;  // by ID
  bool failUploads = true;

  SpvStandinOptions so;
  so.renegotiateEvery = 11;
  SpvStandin spv(so);
  spv.acceptCert(cert);
  for (const auto& m : corpus.messages()) spv.addMessage(m.message, std::string{});
  spv.handle([&](const SpvRequest& r) -> std::optional<SpvAnswer> {
    if (r.path.size() < 11 || r.path.substr(r.path.size() - 11) != "/descarcare") return {};
    const std::string id = r.query.substr(r.query.find('=') + 1);
    CorpusMessage m;
    {
      std::lock_guard lock(mu);
      const CorpusMessage* found = corpus.byId(id);
      if (found == nullptr) return std::nullopt;
      m = *found;
    }
    SpvAnswer a;
    a.contentType = m.zip ? "application/zip" : "application/pdf";
    a.chunked = kelvarin::soak::hashText(id) % 2 == 0;
    a.body = corpus.bytes(m);  // bytes() reads only the seed
    return a;
  });

  auto ingest = IngestStandin::plain();
  ingest->setHandler([&](const IngestRequest& r) -> std::optional<IngestAnswer> {
    const auto* idPart = r.part("anaf_message_id");
    const std::string id = idPart ? idPart->value : "";
    std::lock_guard lock(mu);
    const int n = ++uploads[id];
    if (failUploads && unit(mix(mix(p.seed, kelvarin::soak::hashText(id)), n)) < p.ingestFailRate) {
      return IngestAnswer::make(503, "indisponibil");
    }
    got2xx.insert(id);
    return IngestAnswer::make(200, "{}");
  });

  std::string cifs;
  for (const auto& c : corpus.cifs()) cifs += (cifs.empty() ? "" : ",") + c;
  const std::vector<std::string> args{
      "--mode=passes",
      "--spv=" + spv.baseUrl(),
      "--ca=" + TestPki::shared().caFile,
      "--cert=" + dir.file("cert.pem"),
      "--key=" + dir.file("key.pem"),
      "--out=" + out.string(),
      "--ingest=" + ingest->url(),
      "--cifs=" + cifs,
      "--timeout-ms=20000",
      "--log=" + log.string(),
  };

  int passesDone = 0, killsInFirstPass = 0;
  for (int k = 0; k < p.kills; ++k) {
    SCOPED_TRACE(::testing::Message() << "kill " << k + 1);
    {
      Child child(args);
      ASSERT_EQ(child.line(std::chrono::seconds(30)), std::optional<std::string>("ready"))
          << tail(log, 20);
      const auto delay = std::chrono::milliseconds(
          static_cast<long>(unit(mix(p.seed, 0xdead0000ULL + static_cast<std::uint64_t>(k))) *
                            static_cast<double>(p.maxDelay.count())));
      std::this_thread::sleep_for(delay);
      child.kill();
      int passes = 0;
      for (const auto& l : child.rest())
        if (l.rfind("pass ", 0) == 0) ++passes;
      passesDone += passes;
      // The first pass of a child has the new arrivals to fetch and store.
      if (passes == 0) ++killsInFirstPass;
    }
    std::lock_guard lock(mu);
    // What the next child finds must be whole.
    for (const auto& problem : kelvarin::soak::checkStore(corpus, out, false))
      ADD_FAILURE() << problem;
    for (const auto& id : kelvarin::soak::markedIds(corpus, out))
      EXPECT_TRUE(got2xx.count(id)) << "id=" << id << " marked without a 2xx";
    if (::testing::Test::HasFailure()) {
      std::cerr << tail(log, 30);
      return;
    }
    // New messages arrive between two runs.
    const std::size_t before = corpus.messages().size();
    corpus.grow(p.arriving);
    for (std::size_t i = before; i < corpus.messages().size(); ++i)
      spv.addMessage(corpus.messages()[i].message, std::string{});
  }

  // A clean run completes the work; the one after it finds nothing to do.
  {
    std::lock_guard lock(mu);
    failUploads = false;
  }
  const auto n = static_cast<long>(corpus.messages().size());
  for (const std::string& want :
       {fmt::format("pass {} ", n), fmt::format("pass {} 0 {} 0", n, n)}) {
    std::vector<std::string> once = args;
    once.push_back("--passes=1");
    Child run(once);
    ASSERT_EQ(run.line(std::chrono::seconds(30)), std::optional<std::string>("ready"));
    const auto line = run.line(std::chrono::seconds(120));
    ASSERT_TRUE(line.has_value()) << tail(log, 30);
    EXPECT_EQ(line->rfind(want, 0), 0u) << *line;
    EXPECT_TRUE(line->ends_with(" 0")) << "errors in the clean run: " << *line;
    EXPECT_EQ(WEXITSTATUS(run.wait()), 0);
  }

  std::size_t temp = kelvarin::soak::survey(out).tempFiles.size();
  for (const auto& problem : kelvarin::soak::checkStore(corpus, out, true, true))
    ADD_FAILURE() << problem;
  int cutMarkers = 0;
  for (const auto& m : corpus.messages()) {
    const fs::path marker =
        kelvarin::store::Store(out).dir(m.message) / std::string(kelvarin::store::kIngestMarker);
    if (slurp(marker) != "ok\n") ++cutMarkers;
  }
  int duplicates = 0;
  for (const auto& [id, count] : uploads) duplicates += count > 1 ? count - 1 : 0;
  std::cout << "crash (passes) figures: seed " << p.seed << ", kills " << p.kills << " ("
            << killsInFirstPass
            << " during a child's first pass), passes finished by "
               "killed children "
            << passesDone << ", messages " << n << " (" << corpus.totalBytes()
            << " bytes), lost 0, temporary files left by cut writes " << temp
            << ", markers cut short " << cutMarkers << ", repeated uploads " << duplicates << ", "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms\n";
}

TEST(Crash, KilledSettingsSavesLeaveAWholeFile) {
  std::uint64_t seed = kelvarin::soak::seedFromEnv(20260317);
  const int kills = kelvarin::soak::longForm() ? 200 : 20;
  const std::chrono::milliseconds maxDelay(60);
  TempDir dir;
  const fs::path folder = fs::path(dir.path()) / "kelvarin";
  const fs::path path = folder / "config.json";

  std::int64_t last = -1, start = 0;
  int withTemp = 0;
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE(::testing::Message() << "kill " << k + 1);
    {
      Child child({"--mode=settings", "--path=" + path.string(), "--seed=" + std::to_string(seed),
                   "--start=" + std::to_string(start)});
      ASSERT_EQ(child.line(std::chrono::seconds(30)), std::optional<std::string>("ready"));
      std::this_thread::sleep_for(std::chrono::milliseconds(
          static_cast<long>(unit(mix(seed, 0xbeef0000ULL + static_cast<std::uint64_t>(k))) *
                            static_cast<double>(maxDelay.count()))));
      child.kill();
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      EXPECT_EQ(last, -1) << "the settings file is gone";
      continue;
    }
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    struct stat dst {};
    ASSERT_EQ(::stat(folder.c_str(), &dst), 0);
    EXPECT_EQ(dst.st_mode & 07777, 0700u);
    const std::string text = slurp(path);
    auto loaded = kelvarin::config::LoadJSON(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text() << "\n" << text.substr(0, 300);
    const std::int64_t i = loaded->IntervalMinutes;
    const kelvarin::config::Config want = kelvarin::soak::settingsRecord(seed, i);
    EXPECT_EQ(*loaded, want) << "record " << i;
    EXPECT_EQ(text, kelvarin::config::encodeJSON(want)) << "record " << i;
    // Never an older record than one already seen.
    EXPECT_TRUE(i == last || i >= start) << "record " << i << " after " << last;
    if (countTemp(folder) > 0) ++withTemp;
    if (::testing::Test::HasFailure()) return;
    last = i;
    start = i + 1;
  }
  EXPECT_GE(last, 0) << "no save ever completed";
  std::cout << "crash (settings) figures: seed " << seed << ", kills " << kills
            << ", records saved " << last + 1 << ", temporary files left by cut saves "
            << countTemp(folder) << " (present after " << withTemp << " kills), lost 0\n";
}

}  // namespace
