// Power cuts. A killed process keeps the page cache, so the crash test
// cannot see what the flushes are for; a power cut loses whatever was not
// flushed. Here a pass (20 messages over 2 CIFs, with the settings saved
// before it, downloads, saves, uploads, markers and one refused upload)
// runs once in kelvarin-pass-child on the forgetful file system
// (tests/fixtures/forgetful), which records every operation that changes
// what it holds and every flush. Then, after every one of those operations
// in turn, the power is cut: the disk that would remain is rebuilt from the
// record and checked, and a next pass runs on it.
//
// Three models of what remains:
// - strict: what was flushed, nothing else;
// - reordering: what was flushed, and any part of the rest (each write or
//   name change independently), as a file system without a journal may
//   leave it. At each point: every state in which one pending operation
//   alone is kept, every state in which it alone is lost, everything kept,
//   and a few seeded random parts;
// - shipped: what was flushed as the shipped platform (macOS) flushes it,
//   nothing else. There an ordered flush (F_BARRIERFSYNC) is not durable:
//   what it sent stays in the drive's cache until a full flush
//   (F_FULLFSYNC). The pass tells the file system which kind each flush
//   is (kelvarin-pass-child --flushes=told); on Linux both are durable, as
//   the first two models take them.
//
// Checked on every state: every message the store reports stored is what
// SPV served, byte for byte, under its own name, with its meta.txt whole or
// absent; no marker without the message stored and a 2xx received before
// the cut; nothing the pass had finished is lost (a message forwarded
// before the cut was saved before its upload, and a marker written before
// the next upload; under the shipped model, where a marker is durable at
// the next full flush only, every marker once the pass has ended); the
// settings file is the old record or the new one, whole. After the next
// pass: no errors, no temporary file of a cut write left (the pass removes
// them), and the store equals the store of a run that never lost power.
//
// A state is rebuilt on disk, checked and given a next pass when it holds
// something not met before: a message folder (with the folders above it)
// in a form no earlier state had, or a new form of the settings. Messages
// are handled by the store each in its own folder, so a state made only of
// forms already checked holds nothing new. KELVARIN_SOAK=long drops that
// shortcut (every distinct state is rebuilt and passed over) and draws many
// more random parts.
//
// Needs root and /dev/fuse: elsewhere it is skipped, except in CI (CI or
// KELVARIN_CI set), where it fails.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "agent/agent.hpp"
#include "anaf/spv.hpp"
#include "ingest/ingest.hpp"
#include "child.hpp"
#include "fixtures/ingest_standin.hpp"
#include "fixtures/pki.hpp"
#include "fixtures/spv_standin.hpp"
#include "fixtures/forgetful/mount.hpp"
#include "fixtures/forgetful/oplog.hpp"
#include "soak_support.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;
namespace fg = kelvarin::forgetful;
using kelvarin::soak::Child;
using kelvarin::soak::Corpus;
using kelvarin::soak::CorpusMessage;
using kelvarin::soak::mix;
using kelvarin::testing::IngestAnswer;
using kelvarin::testing::IngestRequest;
using kelvarin::testing::IngestStandin;
using kelvarin::testing::SpvAnswer;
using kelvarin::testing::SpvRequest;
using kelvarin::testing::SpvStandin;
using kelvarin::testing::TempDir;
using kelvarin::testing::TestPki;

namespace {

bool inCi() {
  for (const char* v : {"CI", "KELVARIN_CI"}) {
    const char* s = std::getenv(v);
    if (s != nullptr && *s != '\0') return true;
  }
  return false;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

using fg::Mount;

// What the store holds, as the comparison sees it: path -> bytes, the
// run's lock file and temporary files of cut writes aside. A marker counts
// by its presence (any content reads as forwarded; a cut may keep its name
// without its three bytes).
std::map<std::string, std::string> snapshot(const fs::path& root, std::size_t* temps = nullptr) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(".tmp-", 0) == 0) {
      if (temps != nullptr) ++*temps;
      continue;
    }
    if (name == ".kelvarin.lock") continue;
    const std::string rel = it->path().lexically_relative(root).string();
    out[rel] = it->is_directory()         ? std::string("<folder>")
               : name == "ingested.orvane" ? std::string("<marker>")
                                           : slurp(it->path());
  }
  return out;
}

std::string firstDifference(const std::map<std::string, std::string>& got,
                            const std::map<std::string, std::string>& want) {
  for (const auto& [p, w] : want) {
    auto it = got.find(p);
    if (it == got.end()) return p + " is missing";
    if (it->second != w) return p + " differs (" + std::to_string(it->second.size()) + " bytes)";
  }
  for (const auto& [p, g] : got)
    if (!want.count(p)) return p + " should not be there";
  return {};
}

// A folder of the test's own below `in`, removed with everything in it.
struct Scratch {
  fs::path path;
  explicit Scratch(const fs::path& in) {
    std::string t = (in / "kelvarin-power-cut-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp in " + in.string());
    path = t;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The durable state a cut leaves: which records of the log are applied.
struct State {
  std::string what;           // for texts: which part of the pending records remains
  std::vector<bool> applied;  // by record index, up to the cut
};

struct ModelFigures {
  std::size_t points = 0, states = 0, rebuilt = 0, withTemp = 0, withoutMeta = 0;
};

}  // namespace

TEST(PowerCut, EveryOperationOfAPassUnderEachModel) {
  if (std::string(KELVARIN_FORGETFUL_FS).empty()) {
    if (inCi()) FAIL() << "the forgetful file system was not built (libfuse3-dev missing)";
    GTEST_SKIP() << "the forgetful file system was not built (libfuse3-dev missing)";
  }
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    const std::string why = ::geteuid() != 0 ? "a FUSE mount needs root here"
                                             : "/dev/fuse is not there";
    if (inCi()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  const bool longForm = kelvarin::soak::longForm();
  const std::uint64_t seed = kelvarin::soak::seedFromEnv(20261217);
  const int randomParts = longForm ? 48 : 3;
  const auto started = std::chrono::steady_clock::now();

  TempDir dir;
  const fs::path backing = fs::path(dir.path()) / "backing";
  const fs::path mnt = fs::path(dir.path()) / "mnt";
  const fs::path oplog = fs::path(dir.path()) / "ops.log";
  // The rebuilt states, on a memory file system where there is one: the
  // next passes' flushes then cost nothing.
  Scratch scratch(::access("/dev/shm", W_OK | X_OK) == 0 ? fs::path("/dev/shm")
                                                        : fs::path(dir.path()));
  const fs::path work = scratch.path;
  fs::create_directories(backing / "config" / "kelvarin");
  fs::create_directories(mnt);
  const fs::path settingsRel = fs::path("config") / "kelvarin" / "config.json";
  ASSERT_TRUE(kelvarin::soak::settingsRecord(seed, 0).SaveJSON(backing / settingsRel).ok());

  const auto cert = TestPki::shared().client("Firma Pana SRL");
  kelvarin::testing::writeFile(dir.file("cert.pem"), cert.pem());
  kelvarin::testing::writeFile(dir.file("key.pem"), cert.keyPem());

  Corpus corpus(seed, 20, 2 * 1024, 160 * 1024, {"21000001", "21000002"});
  const std::string refusedId = corpus.messages()[7].message.ID;

  std::mutex mu;  // guards what the stand-ins' handlers share with the test
  bool recording = true;
  std::map<std::string, std::uint64_t> twoxxAt;  // id -> log size when the 2xx was given
  std::uint64_t passEndSize = 0;                 // log size once the pass had returned
  int refusals = 0;

  SpvStandin spv;
  spv.acceptCert(cert);
  for (const auto& m : corpus.messages()) spv.addMessage(m.message, std::string{});
  spv.handle([&](const SpvRequest& r) -> std::optional<SpvAnswer> {
    if (!r.path.ends_with("/descarcare")) return {};
    const CorpusMessage* m = corpus.byId(r.query.substr(r.query.find('=') + 1));
    if (m == nullptr) return std::nullopt;
    SpvAnswer a;
    a.contentType = m->zip ? "application/zip" : "application/pdf";
    a.body = corpus.bytes(*m);
    return a;
  });
  auto ingest = IngestStandin::plain();
  ingest->setHandler([&](const IngestRequest& r) -> std::optional<IngestAnswer> {
    const auto* idPart = r.part("anaf_message_id");
    const std::string id = idPart != nullptr ? idPart->value : "";
    std::lock_guard lock(mu);
    if (!recording) return IngestAnswer::make(200, "{}");
    if (id == refusedId) {
      ++refusals;
      return IngestAnswer::make(503, "indisponibil");
    }
    // Taken before the answer leaves: every record the pass writes after
    // it lies past this size.
    struct stat st {};
    ::stat(oplog.c_str(), &st);
    twoxxAt.emplace(id, static_cast<std::uint64_t>(st.st_size));
    return IngestAnswer::make(200, "{}");
  });

  // The recording.
  {
    Mount mount(KELVARIN_FORGETFUL_FS, backing, mnt, oplog, fs::path(dir.path()) / "fs.err");
    if (!mount.mounted()) {
      if (inCi()) FAIL() << "no FUSE mount: " << mount.error();
      GTEST_SKIP() << "no FUSE mount: " << mount.error();
    }
    std::string cifs;
    for (const auto& c : corpus.cifs()) cifs += (cifs.empty() ? "" : ",") + c;
    Child child({"--mode=passes", "--spv=" + spv.baseUrl(), "--ca=" + TestPki::shared().caFile,
                 "--cert=" + dir.file("cert.pem"), "--key=" + dir.file("key.pem"),
                 "--out=" + (mnt / "out").string(), "--ingest=" + ingest->url(), "--cifs=" + cifs,
                 "--timeout-ms=20000", "--passes=1", "--settings=" + (mnt / settingsRel).string(),
                 "--seed=" + std::to_string(seed), "--record=1", "--flushes=told"});
    ASSERT_EQ(child.line(std::chrono::seconds(60)), std::optional<std::string>("ready"));
    const auto pass = child.line(std::chrono::seconds(120));
    EXPECT_EQ(pass, std::optional<std::string>("pass 20 20 0 0"));
    // Every record of the pass is in the log once it has said so.
    struct stat st {};
    ::stat(oplog.c_str(), &st);
    passEndSize = static_cast<std::uint64_t>(st.st_size);
    EXPECT_EQ(WEXITSTATUS(child.wait()), 0);
    EXPECT_EQ(mount.unmount(), 0) << slurp(fs::path(dir.path()) / "fs.err");
  }
  {
    std::lock_guard lock(mu);
    recording = false;
    ASSERT_EQ(refusals, 1);
    ASSERT_EQ(twoxxAt.size(), 19u);
  }
  std::vector<std::uint64_t> ends;
  const std::vector<fg::Record> log = fg::readLog(oplog, &ends);
  const std::vector<std::size_t> durable = fg::durableAt(log);
  const std::vector<std::size_t> durableShipped =
      fg::durableAt(log, fg::Flushes::orderedNotDurable);
  std::size_t baseline = 0;
  while (baseline < log.size() && log[baseline].op != fg::Op::baseline) ++baseline;
  ASSERT_LT(baseline, log.size());
  // The record index from which each marker may exist.
  std::map<std::string, std::size_t> twoxxIndex;
  for (const auto& [id, size] : twoxxAt) {
    std::size_t i = 0;
    while (i < ends.size() && ends[i] <= size) ++i;
    twoxxIndex[id] = i;
  }
  // The last record of the pass.
  std::size_t passEnd = 0;
  while (passEnd + 1 < ends.size() && ends[passEnd + 1] <= passEndSize) ++passEnd;
  {
    std::size_t ordered = 0, full = 0;
    for (const auto& r : log) {
      if (r.op == fg::Op::baseline || !r.isFlush()) continue;
      ++(r.ordered() ? ordered : full);
    }
    // Without both kinds the shipped model would model nothing.
    ASSERT_GT(ordered, 0u);
    ASSERT_GT(full, 0u);
  }

  // Which part of the tree each record touches: a message's folder, a
  // folder above messages, the settings, or anything else.
  const kelvarin::store::Store layout(fs::path("/out"));
  std::map<std::string, int> zoneIds;
  auto zoneOf = [&](const std::string& key) {
    return zoneIds.try_emplace(key, static_cast<int>(zoneIds.size())).first->second;
  };
  std::vector<std::vector<int>> messageZones;  // by corpus message
  for (const auto& m : corpus.messages()) {
    const fs::path d = layout.dir(m.message);
    messageZones.push_back({zoneOf("/out"), zoneOf(d.parent_path().parent_path().string()),
                            zoneOf(d.parent_path().string()), zoneOf(d.string())});
  }
  const int settingsZone = zoneOf("/config");
  const int otherZone = zoneOf("(other)");
  auto zoneOfPath = [&](const std::string& p) {
    if (p.rfind("/config", 0) == 0) return settingsZone;
    // The longest zone the path is in or names.
    int best = otherZone;
    std::size_t bestLen = 0;
    for (const auto& [key, id] : zoneIds) {
      if (key.front() != '/' || key == "/config") continue;
      if ((p == key || p.rfind(key + "/", 0) == 0) && key.size() > bestLen) {
        best = id;
        bestLen = key.size();
      }
    }
    return best;
  };
  std::vector<int> zone(log.size());
  for (std::size_t i = 0; i < log.size(); ++i) zone[i] = zoneOfPath(log[i].path);

  // The next pass, in this process, on a rebuilt disk.
  const std::chrono::milliseconds timeout(20000);
  auto nextPass = [&](const fs::path& out, std::vector<std::string>& lines) {
    kelvarin::config::Config cfg;
    cfg.Zile = 30;
    cfg.CIFs = corpus.cifs();
    cfg.OutputDir = out.string();
    cfg.Ingest.URL = ingest->url();
    cfg.Ingest.APIKey = "power-cut-key";
    auto st = kelvarin::store::New(out);
    EXPECT_TRUE(st.ok());
    kelvarin::agent::Session session(
        std::make_shared<const kelvarin::config::Config>(cfg),
        kelvarin::anaf::New(kelvarin::testing::credentialOf(cert),
                            kelvarin::anaf::Endpoint{spv.baseUrl(), TestPki::shared().caFile,
                                                     timeout}),
        *st, kelvarin::ingest::New(cfg.Ingest.URL, cfg.Ingest.APIKey, {"", timeout}), nullptr);
    std::stop_source stop;
    return session.RunOnce(stop.get_token(),
                           [&](std::string_view l) { lines.emplace_back(l); });
  };

  auto rebuild = [&](const State& s, std::size_t cut, const fs::path& to) {
    fg::Tree tree;
    for (std::size_t i = 0; i <= cut; ++i)
      if (s.applied[i]) tree.apply(log[i]);
    tree.materialise(to);
  };

  // The store of a run that never lost power: everything the pass did,
  // then a next pass. What the file system recorded must also be what it
  // held: the backing folder is the live state.
  std::map<std::string, std::string> reference;
  {
    State all{"everything", std::vector<bool>(log.size(), true)};
    const fs::path to = work / "reference";
    rebuild(all, log.size() - 1, to);
    ASSERT_EQ(firstDifference(snapshot(to / "out"), snapshot(backing / "out")), "")
        << "the record does not rebuild what the file system held";
    std::vector<std::string> lines;
    const auto c = nextPass(to / "out", lines);
    ASSERT_EQ(c.errors, 0);
    reference = snapshot(to / "out");
    std::size_t markers = 0;
    for (const auto& [p, bytes] : reference) markers += p.ends_with("/ingested.orvane");
    ASSERT_EQ(markers, 20u);
  }

  // The invariants on a disk as the cut left it; each broken one, in words.
  const kelvarin::config::Config oldSettings = kelvarin::soak::settingsRecord(seed, 0);
  const kelvarin::config::Config newSettings = kelvarin::soak::settingsRecord(seed, 1);
  auto check = [&](const fs::path& root, std::size_t cut, ModelFigures& figures, bool shipped) {
    std::vector<std::string> problems;
    const fs::path settings = root / settingsRel;
    auto loaded = kelvarin::config::LoadJSON(settings);
    if (!fs::exists(settings)) {
      problems.push_back("the settings file is gone");
    } else if (!loaded.ok()) {
      problems.push_back("the settings file does not load: " + loaded.error().text());
    } else {
      const std::string text = slurp(settings);
      if (!((*loaded == oldSettings && text == kelvarin::config::encodeJSON(oldSettings)) ||
            (*loaded == newSettings && text == kelvarin::config::encodeJSON(newSettings)))) {
        problems.push_back("the settings file is neither the old record nor the new one");
      }
    }
    const kelvarin::store::Store st(root / "out");
    bool withoutMeta = false;
    // Uploads go one after another, each marked before the next is sent: a
    // message forwarded before the latest 2xx of the cut was marked, and a
    // marker once written is not lost (or the message goes out again).
    std::size_t latest2xx = 0;
    for (const auto& [id, at] : twoxxIndex)
      if (at <= cut) latest2xx = std::max(latest2xx, at);
    for (const auto& m : corpus.messages()) {
      const std::string id = m.message.ID;
      const auto stored = st.Read(m.message);
      const auto located = st.Locate(m.message);
      if (stored.has_value() != located.has_value()) {
        problems.push_back("id=" + id + ": Read and Locate disagree");
      }
      if (stored) {
        if (stored->kind != m.kind() || located->file.filename() != "mesaj." + m.kind()) {
          problems.push_back("id=" + id + ": stored as " + located->file.filename().string());
        }
        if (stored->data != corpus.bytes(m)) {
          problems.push_back(fmt::format("id={}: reads back {} bytes that are not SPV's {}", id,
                                         stored->data.size(), m.size));
        }
        const fs::path meta = located->file.parent_path() / "meta.txt";
        if (!fs::exists(meta)) {
          withoutMeta = true;
        } else if (slurp(meta) != kelvarin::soak::metaText(m.message)) {
          problems.push_back("id=" + id + ": meta.txt is not whole");
        }
      }
      // Its upload came after its save had returned (and the pass had
      // shown it stored): a 2xx before the cut means it must be there.
      if (auto it = twoxxIndex.find(id); !stored && it != twoxxIndex.end() && it->second <= cut) {
        problems.push_back("id=" + id + ": forwarded before the cut, so saved, yet not stored");
      }
      // Where an ordered flush is not durable, a marker is only as durable
      // as the next full flush: one after the pass's last marker, so none
      // is lost once the pass has ended. (Before, a cut may lose the
      // markers written since the last full flush: those messages go out
      // once more, which the ingest tells apart by their ids.)
      if (auto it = twoxxIndex.find(id);
          it != twoxxIndex.end() && !st.Ingested(m.message) &&
          (shipped ? cut >= passEnd : it->second < latest2xx)) {
        problems.push_back("id=" + id + (shipped ? ": marked before the pass ended, the marker is gone"
                                                 : ": marked before the cut, the marker is gone"));
      }
      if (st.Ingested(m.message)) {
        if (!stored) problems.push_back("id=" + id + ": marked without a stored message");
        auto it = twoxxIndex.find(id);
        if (it == twoxxIndex.end() || it->second > cut) {
          problems.push_back("id=" + id + ": marked without a 2xx before the cut");
        }
      }
    }
    if (withoutMeta) ++figures.withoutMeta;
    return problems;
  };

  // What was met before under each model, per zone: first the records a state applies in it
  // (cheap, and enough to pass over most states), then what the zone holds
  // once rebuilt in memory. Leftover temporary files count by their names
  // (the store never reads them) and markers by their presence (any content
  // counts as forwarded).
  std::unordered_set<std::uint64_t> seenRecords, seenContent;
  int failures = 0;
  std::map<std::string, ModelFigures> figures;
  auto zoneKeys = [&](const std::vector<std::uint64_t>& zoneHash, std::uint64_t salt) {
    std::vector<std::uint64_t> keys;
    if (longForm) {
      std::uint64_t all = salt;
      for (auto h : zoneHash) all = mix(all, h);
      keys.push_back(all);
      return keys;
    }
    for (std::size_t m = 0; m < messageZones.size(); ++m) {
      std::uint64_t k = mix(salt, m);
      for (int z : messageZones[m]) k = mix(k, zoneHash[z]);
      keys.push_back(k);
    }
    keys.push_back(mix(mix(salt, 0xc0f16), zoneHash[settingsZone]));
    keys.push_back(mix(mix(salt, 0x07e4), zoneHash[otherZone]));
    return keys;
  };
  auto fresh = [](std::unordered_set<std::uint64_t>& seen, const std::vector<std::uint64_t>& keys) {
    bool any = false;
    for (auto k : keys) any = seen.insert(k).second || any;
    return any;
  };

  // Checks one state of a cut when it holds something new.
  auto explore = [&](const char* model, std::size_t cut, const State& s) {
    ModelFigures& f = figures[model];
    ++f.states;
    std::vector<std::uint64_t> zoneHash(zoneIds.size(), 0x9e3779b97f4a7c15ULL);
    for (std::size_t i = 0; i <= cut; ++i)
      if (s.applied[i]) zoneHash[zone[i]] = mix(zoneHash[zone[i]], i + 1);
    // Once the pass has ended, the shipped model asks more of a state (every
    // marker there): a state met before the end is checked again after it.
    const bool shipped = std::string_view(model) == "shipped";
    const std::uint64_t salt =
        mix(kelvarin::soak::hashText(model), shipped && cut >= passEnd ? 1 : 0);
    if (!fresh(seenRecords, zoneKeys(zoneHash, salt))) return;
    fg::Tree tree;
    for (std::size_t i = 0; i <= cut; ++i)
      if (s.applied[i]) tree.apply(log[i]);
    std::fill(zoneHash.begin(), zoneHash.end(), 0x9e3779b97f4a7c15ULL);
    bool withTemp = false;
    tree.walk([&](const std::string& path, bool folder, std::string_view data) {
      const std::string name = path.substr(path.rfind('/') + 1);
      withTemp = withTemp || (name.rfind(".tmp-", 0) == 0 && path.rfind("/out/", 0) == 0);
      std::uint64_t h = kelvarin::soak::hashText(path);
      if (!folder && name.rfind(".tmp-", 0) != 0 && name != "ingested.orvane") {
        h = mix(h, kelvarin::soak::hashText(data));
      }
      const int z = zoneOfPath(path);
      zoneHash[z] = mix(zoneHash[z], h);
    });
    if (!fresh(seenContent, zoneKeys(zoneHash, salt))) return;
    ++f.rebuilt;
    const fs::path to = work / "state";
    fs::remove_all(to);
    tree.materialise(to);
    auto where = [&] {
      return fmt::format("power cut after op #{} ({}), {} model, {}", cut - baseline,
                         log[cut].text(), model, s.what);
    };
    if (withTemp) ++f.withTemp;
    for (const auto& p : check(to, cut, f, shipped)) {
      ADD_FAILURE() << where() << ": " << p;
      ++failures;
    }
    std::vector<std::string> lines;
    const auto c = nextPass(to / "out", lines);
    std::size_t temps = 0;
    const std::string diff = firstDifference(snapshot(to / "out", &temps), reference);
    if (c.errors != 0 || !diff.empty() || temps != 0) {
      std::string all;
      for (const auto& l : lines) all += "\n  " + l;
      ADD_FAILURE() << where() << ": after the next pass "
                    << (c.errors != 0 ? fmt::format("{} errors", c.errors)
                        : !diff.empty()
                            ? "the store is not a store that never lost power: " + diff
                            : fmt::format("{} temporary files of cut writes are left", temps))
                    << all;
      ++failures;
    }
    fs::remove_all(to);
  };

  const std::size_t points = log.size() - baseline - 1;
  for (std::size_t cut = baseline + 1; cut < log.size() && failures < 20; ++cut) {
    if ((cut - baseline) % std::max<std::size_t>(1, points / 10) == 0) {
      std::cerr << "power cut: " << cut - baseline << " of " << points << " crash points, "
                << figures["strict"].rebuilt + figures["reordering"].rebuilt +
                       figures["shipped"].rebuilt
                << " states rebuilt, "
                << std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - started)
                       .count()
                << " s\n";
    }
    std::vector<std::size_t> pending;
    State strict{"all pending lost", std::vector<bool>(cut + 1, false)};
    for (std::size_t i = 0; i <= cut; ++i) {
      if (durable[i] <= cut) {
        strict.applied[i] = true;
      } else {
        pending.push_back(i);
      }
    }
    ++figures["strict"].points;
    explore("strict", cut, strict);

    State shipped{"all not durable on the shipped platform lost", std::vector<bool>(cut + 1, false)};
    for (std::size_t i = 0; i <= cut; ++i) shipped.applied[i] = durableShipped[i] <= cut;
    ++figures["shipped"].points;
    explore("shipped", cut, shipped);

    ++figures["reordering"].points;
    auto variant = [&](std::string what, auto keep) {
      State s{std::move(what), strict.applied};
      for (std::size_t i : pending) s.applied[i] = keep(i);
      explore("reordering", cut, s);
    };
    variant("all pending kept", [](std::size_t) { return true; });
    for (std::size_t p : pending) {
      const std::string op = fmt::format("#{} ({})", p - baseline, log[p].text());
      variant("only pending " + op + " kept", [&](std::size_t i) { return i == p; });
      variant("all pending but " + op + " kept", [&](std::size_t i) { return i != p; });
    }
    for (int r = 0; r < randomParts && pending.size() > 1; ++r) {
      const std::uint64_t h = mix(mix(seed, cut), static_cast<std::uint64_t>(r));
      variant(fmt::format("random part {} of the pending", r), [&](std::size_t i) {
        return (mix(h, i) & 1) != 0;
      });
    }
  }

  const auto took = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - started);
  std::cout << "power cut figures: seed " << seed << ", " << (longForm ? "long" : "short")
            << " form, " << points << " operations recorded ("
            << corpus.totalBytes() << " bytes of messages)\n";
  for (const auto& [model, f] : figures) {
    std::cout << "  " << model << ": crash points " << f.points << ", states " << f.states
              << ", rebuilt, checked and passed over " << f.rebuilt
              << " (left with temporary files " << f.withTemp << ", with a message without "
              << "its meta.txt " << f.withoutMeta << ")\n";
  }
  std::cout << "  time " << took.count() << " s\n";
}
