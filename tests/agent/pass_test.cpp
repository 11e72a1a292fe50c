// The sync pass end to end: SPV stand-in over TLS 1.2 with renegotiation, a
// real store on disk and the ingest stand-in.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "agent_env.hpp"

namespace fs = std::filesystem;
using kelvarin::agent::Counts;
using kelvarin::testing::AgentEnv;
using kelvarin::testing::LogSink;
using kelvarin::testing::msg;
using kelvarin::testing::SpvAnswer;
using kelvarin::testing::SpvRequest;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The list requests SPV served, leaving out the gateway's hops before a
// session exists.
std::vector<std::string> listTargets(const kelvarin::testing::SpvStandin& spv) {
  std::vector<std::string> out;
  for (const auto& r : spv.requests()) {
    if (r.path.find("/listaMesaje") != std::string::npos && r.cookieValue("MRHSession")) {
      out.push_back(r.target);
    }
  }
  return out;
}

const std::string kPdf = "%PDF-1.4 factura";
const std::string kZip = std::string("PK\x03\x04", 4) + "arhiva";

}  // namespace

TEST(SyncPass, NoCifListsOnceInTheCertificatesScope) {
  AgentEnv env;
  auto s = env.session();
  LogSink log;
  std::stop_source stop;
  const Counts c = s->RunOnce(stop.get_token(), log.fn());
  EXPECT_EQ(c, (Counts{0, 0, 0, 0}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "listaMesaje (scope implicit certificat), ultimele 30 zile...",
                             "0 mesaje",
                             "Gata. total=0 descarcate=0 sarite=0 erori=0",
                         }));
  EXPECT_EQ(listTargets(*env.spv), (std::vector<std::string>{"/SPVWS2/rest/listaMesaje?zile=30"}));
}

TEST(SyncPass, FailedListOfTheImplicitScopeNamesItsLabel) {
  AgentEnv env;
  env.spv->answer("/SPVWS2/rest/listaMesaje?zile=30", SpvAnswer::json("", 500));
  auto s = env.session();
  LogSink log;
  const Counts c = s->RunOnce(std::stop_source().get_token(), log.fn());
  EXPECT_EQ(c, (Counts{0, 0, 0, 1}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "listaMesaje (scope implicit certificat), ultimele 30 zile...",
                             "✗ (scope implicit certificat): GET /listaMesaje?zile=30: HTTP 500",
                             "Gata. total=0 descarcate=0 sarite=0 erori=1",
                         }));
}

TEST(SyncPass, DownloadsStoresAndForwardsNewMessages) {
  AgentEnv env;
  const auto a = msg("111", "FACTURA", "9001");
  const auto b = msg("111", "RECIPISA", "9002");
  env.spv->addMessage(a, kPdf);
  env.spv->addMessage(b, kZip);
  env.cfg.CIFs = {"111"};
  auto s = env.session();
  LogSink log;
  const Counts c = s->RunOnce(std::stop_source().get_token(), log.fn());
  EXPECT_EQ(c, (Counts{2, 2, 0, 0}));
  const fs::path pa = env.folderOf(a) / "mesaj.pdf";
  const fs::path pb = env.folderOf(b) / "mesaj.zip";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "listaMesaje 111, ultimele 30 zile...",
                             "2 mesaje",
                             "✓ 9001 [FACTURA] → " + pa.string(),
                             "✓ 9002 [RECIPISA] → " + pb.string(),
                             "Gata. total=2 descarcate=2 sarite=0 erori=0",
                         }));
  EXPECT_EQ(slurp(pa), kPdf);
  EXPECT_EQ(slurp(pb), kZip);
  EXPECT_EQ(slurp(env.folderOf(a) / "ingested.orvane"), "ok\n");
  ASSERT_EQ(env.ingest->requestCount(), 2u);
  const auto up = env.ingest->requests()[0];
  ASSERT_NE(up.part("file"), nullptr);
  EXPECT_EQ(up.part("file")->value, kPdf);
  EXPECT_EQ(up.part("file")->filename, "mesaj.pdf");
  EXPECT_EQ(up.part("anaf_message_id")->value, "9001");
  EXPECT_EQ(up.headers.get("Authorization"), "Bearer test-key");
}

TEST(SyncPass, StoredAndForwardedMessageIsSkippedSilently) {
  AgentEnv env;
  env.spv->addMessage(msg("111", "FACTURA", "9001"), kPdf);
  env.cfg.CIFs = {"111"};
  auto s = env.session();
  LogSink first, second;
  s->RunOnce(std::stop_source().get_token(), first.fn());
  const auto downloadsBefore = env.spv->targets().size();
  const Counts c = s->RunOnce(std::stop_source().get_token(), second.fn());
  EXPECT_EQ(c, (Counts{1, 0, 1, 0}));
  EXPECT_EQ(second.lines(), (std::vector<std::string>{
                                "listaMesaje 111, ultimele 30 zile...",
                                "1 mesaje",
                                "Gata. total=1 descarcate=0 sarite=1 erori=0",
                            }));
  EXPECT_EQ(env.ingest->requestCount(), 1u);
  // Only the list was asked again, no download.
  const auto targets = env.spv->targets();
  for (std::size_t i = downloadsBefore; i < targets.size(); ++i) {
    EXPECT_EQ(targets[i].find("/descarcare"), std::string::npos) << targets[i];
  }
}

TEST(SyncPass, WithoutIngestStoredMessagesAreSkippedAndNothingIsMarked) {
  AgentEnv env;
  const auto a = msg("111", "PLATA", "7");
  env.spv->addMessage(a, kPdf);
  env.cfg.CIFs = {"111"};
  auto s = env.session(/*withIngest=*/false);
  LogSink first, second;
  EXPECT_EQ(s->RunOnce(std::stop_source().get_token(), first.fn()), (Counts{1, 1, 0, 0}));
  EXPECT_EQ(s->RunOnce(std::stop_source().get_token(), second.fn()), (Counts{1, 0, 1, 0}));
  EXPECT_FALSE(fs::exists(env.folderOf(a) / "ingested.orvane"));
  EXPECT_EQ(env.ingest->requestCount(), 0u);
  for (const auto& l : first.lines()) EXPECT_EQ(l.find("ingest"), std::string::npos) << l;
}

TEST(SyncPass, StoredButNotForwardedIsUploadedFromTheStoredCopy) {
  AgentEnv env;
  const auto a = msg("111", "FACTURA", "9001");
  env.spv->addMessage(a, "different bytes on the server");
  env.cfg.CIFs = {"111"};
  auto st = kelvarin::store::New(env.out);
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->Save(kPdf, "pdf", a).ok());
  auto s = env.session();
  LogSink log;
  const Counts c = s->RunOnce(std::stop_source().get_token(), log.fn());
  EXPECT_EQ(c, (Counts{1, 0, 0, 0}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "listaMesaje 111, ultimele 30 zile...",
                             "1 mesaje",
                             "↑ ingest 9001 [FACTURA] (din local)",
                             "Gata. total=1 descarcate=0 sarite=0 erori=0",
                         }));
  ASSERT_EQ(env.ingest->requestCount(), 1u);
  EXPECT_EQ(env.ingest->requests()[0].part("file")->value, kPdf);
  EXPECT_TRUE(fs::exists(env.folderOf(a) / "ingested.orvane"));
}

// A power cut after a save's second rename (the message file) can keep it
// without the first (meta.txt) on a file system without a journal; the
// power-cut search found the message then stayed without meta.txt for
// good. The next pass writes it back, and nothing else changes: no line,
// no download, the copy and the marker as they were.
TEST(SyncPass, AStoredMessageWithoutItsMetaTxtGetsItBack) {
  AgentEnv env;
  const auto forwarded = msg("111", "FACTURA", "9001");
  const auto pending = msg("111", "FACTURA", "9002", "detalii\ncu rând nou");
  env.spv->addMessage(forwarded, "bytes on the server");
  env.spv->addMessage(pending, "bytes on the server");
  env.cfg.CIFs = {"111"};
  auto st = kelvarin::store::New(env.out);
  ASSERT_TRUE(st.ok());
  for (const auto* m : {&forwarded, &pending}) {
    ASSERT_TRUE(st->Save(kPdf, "pdf", *m).ok());
    fs::remove(env.folderOf(*m) / "meta.txt");
  }
  ASSERT_TRUE(st->MarkIngested(forwarded).ok());
  auto s = env.session();
  LogSink log;
  const Counts c = s->RunOnce(std::stop_source().get_token(), log.fn());
  EXPECT_EQ(c, (Counts{2, 0, 1, 0}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "listaMesaje 111, ultimele 30 zile...",
                             "2 mesaje",
                             "↑ ingest 9002 [FACTURA] (din local)",
                             "Gata. total=2 descarcate=0 sarite=1 erori=0",
                         }));
  for (const auto* m : {&forwarded, &pending}) {
    SCOPED_TRACE(m->ID);
    EXPECT_EQ(slurp(env.folderOf(*m) / "meta.txt"),
              fmt::format("id={}\ntip={}\ncif={}\ndata_creare={}\nid_solicitare={}\ndetalii={}\n",
                          m->ID, m->Tip, m->CIF, m->DataCreare, m->IDSolicit, m->Detalii));
    EXPECT_EQ(slurp(env.folderOf(*m) / "mesaj.pdf"), kPdf);
  }
  // A meta.txt that is there (naming its owner) is never rewritten.
  const fs::path meta = env.folderOf(forwarded) / "meta.txt";
  const std::string own = "id=9001\ntip=FACTURA\ncif=111\ndata_creare=altă dată\n";
  std::ofstream(meta, std::ios::trunc) << own;
  EXPECT_TRUE(st->RestoreMeta(forwarded).ok());
  EXPECT_EQ(slurp(meta), own);
}

// A store left by a cut: a save interrupted before its renames leaves its
// temporary files (one of a whole message's size), a finished one may leave
// none. The pass that meets those folders removes them, says how many, and
// the next pass has nothing more to say.
TEST(SyncPass, TemporaryFilesLeftByACutAreRemovedAndCounted) {
  AgentEnv env;
  const auto done = msg("111", "FACTURA", "9001");
  const auto cut = msg("111", "FACTURA", "9002");
  env.spv->addMessage(done, kPdf);
  env.spv->addMessage(cut, kZip);
  env.cfg.CIFs = {"111"};
  auto st = kelvarin::store::New(env.out);
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->Save(kPdf, "pdf", done).ok());
  ASSERT_TRUE(st->MarkIngested(done).ok());
  const fs::path cutFolder = st->dir(cut);
  fs::create_directories(cutFolder);
  std::ofstream(cutFolder / ".tmp-mesaj.zip-3f9a0c1d2e4b5a60") << std::string(54857, 'z');
  std::ofstream(cutFolder / ".tmp-meta.txt-0a1b2c3d4e5f6071") << "id=9002\n";
  std::ofstream(env.folderOf(done) / ".tmp-meta.txt-7766554433221100") << "id=9001\n";
  std::ofstream(env.folderOf(done) / "notite.txt") << "ale mele";
  auto s = env.session();
  LogSink log;
  const Counts c = s->RunOnce(std::stop_source().get_token(), log.fn());
  EXPECT_EQ(c, (Counts{2, 1, 1, 0}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "⚠ fișiere temporare rămase de la salvări întrerupte, șterse: 3");
  EXPECT_EQ(lines[4], "Gata. total=2 descarcate=1 sarite=1 erori=0");
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(env.out)) {
    const std::string name = fs::relative(e.path(), env.out).string();
    if (e.is_regular_file() && name != ".kelvarin.lock") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "111/FACTURA/9001/ingested.orvane",
                       "111/FACTURA/9001/mesaj.pdf", "111/FACTURA/9001/meta.txt",
                       "111/FACTURA/9001/notite.txt", "111/FACTURA/9002/ingested.orvane",
                       "111/FACTURA/9002/mesaj.zip", "111/FACTURA/9002/meta.txt"}));
  EXPECT_EQ(slurp(env.folderOf(cut) / "mesaj.zip"), kZip);
  LogSink again;
  s->RunOnce(std::stop_source().get_token(), again.fn());
  for (const auto& l : again.lines()) EXPECT_EQ(l.find("temporare"), std::string::npos) << l;
}

TEST(SyncPass, FailedUploadIsRetriedFromTheStoredCopyNextPass) {
  AgentEnv env;
  const auto a = msg("111", "FACTURA", "9001");
  env.spv->addMessage(a, kPdf);
  env.cfg.CIFs = {"111"};
  env.ingest->enqueue(kelvarin::testing::IngestAnswer::make(500, "baza de date indisponibila"));
  auto s = env.session();
  LogSink first, second;
  EXPECT_EQ(s->RunOnce(std::stop_source().get_token(), first.fn()), (Counts{1, 1, 0, 0}));
  EXPECT_EQ(first.lines(),
            (std::vector<std::string>{
                "listaMesaje 111, ultimele 30 zile...",
                "1 mesaje",
                "✓ 9001 [FACTURA] → " + (env.folderOf(a) / "mesaj.pdf").string(),
                "⚠ ingest id=9001: ingest POST: HTTP 500: baza de date indisponibila",
                "Gata. total=1 descarcate=1 sarite=0 erori=0",
            }));
  EXPECT_FALSE(fs::exists(env.folderOf(a) / "ingested.orvane"));

  EXPECT_EQ(s->RunOnce(std::stop_source().get_token(), second.fn()), (Counts{1, 0, 0, 0}));
  EXPECT_EQ(second.lines()[2], "↑ ingest 9001 [FACTURA] (din local)");
  EXPECT_TRUE(fs::exists(env.folderOf(a) / "ingested.orvane"));
  EXPECT_EQ(env.ingest->requestCount(), 2u);
}

TEST(SyncPass, OneFailingCifDoesNotStopTheOthers) {
  AgentEnv env;
  env.spv->addMessage(msg("111", "FACTURA", "1"), kPdf);
  env.spv->addMessage(msg("333", "FACTURA", "3"), kPdf);
  env.spv->denyCif("222");
  env.cfg.CIFs = {"111", "222", "333"};
  auto s = env.session();
  LogSink log;
  const Counts c = s->RunOnce(std::stop_source().get_token(), log.fn());
  EXPECT_EQ(c, (Counts{2, 2, 0, 1}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[3], "listaMesaje 222, ultimele 30 zile...");
  EXPECT_EQ(lines[4].rfind("✗ 222: listaMesaje: ANAF error: ", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5], "listaMesaje 333, ultimele 30 zile...");
  EXPECT_EQ(lines[8], "Gata. total=2 descarcate=2 sarite=0 erori=1");
}

TEST(SyncPass, FailedDownloadAndFailedStoreAreCountedAndNotUploaded) {
  AgentEnv env;
  const auto bad = msg("111", "FACTURA", "404");
  const auto blocked = msg("111", "RECIPISA", "55");
  const auto good = msg("111", "FACTURA", "56");
  env.spv->addMessage(bad, kPdf);
  env.spv->addMessage(blocked, kPdf);
  env.spv->addMessage(good, kPdf);
  env.spv->answer("/SPVWS2/rest/descarcare?id=404", SpvAnswer::json("", 500));
  // A file where the message's Tip folder must go makes storing fail.
  fs::create_directories(env.out / "111");
  std::ofstream(env.out / "111" / "RECIPISA") << "not a folder";
  env.cfg.CIFs = {"111"};
  auto s = env.session();
  LogSink log;
  const Counts c = s->RunOnce(std::stop_source().get_token(), log.fn());
  EXPECT_EQ(c, (Counts{3, 1, 0, 2}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], "✗ id=404: GET /descarcare?id=404: HTTP 500");
  const std::string folder = (env.out / "111" / "RECIPISA" / "55").string();
  EXPECT_EQ(lines[3].rfind("✗ id=55: creating \"" + folder + "\": ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("✓ 56 [FACTURA] → ", 0), 0u) << lines[4];
  ASSERT_EQ(env.ingest->requestCount(), 1u);
  EXPECT_EQ(env.ingest->requests()[0].part("anaf_message_id")->value, "56");
}

TEST(SyncPass, HostileIdsAndTypesStayInsideTheOutputFolder) {
  AgentEnv env;
  const auto evil = msg("../../..", "../../etc", "../../passwd");
  env.spv->addMessage(evil, kPdf);
  auto s = env.session(false);
  LogSink log;
  EXPECT_EQ(s->RunOnce(std::stop_source().get_token(), log.fn()), (Counts{1, 1, 0, 0}));
  const fs::path stored = env.folderOf(evil) / "mesaj.pdf";
  EXPECT_EQ(slurp(stored), kPdf);
  const auto rel = fs::relative(fs::weakly_canonical(stored), fs::weakly_canonical(env.out));
  EXPECT_FALSE(rel.empty());
  EXPECT_NE(*rel.begin(), "..") << rel;
}

// The user presses stop while the first message downloads and the gateway
// holds its answer: the download ends within a second, uncounted and with
// no line of its own (neither "✗" nor the summary), nothing of it is
// stored, and the pass ends there; the next pass meets the message again.
TEST(SyncPass, AStopEndsTheDownloadUnderWayAndThePassWithoutSummary) {
  AgentEnv env;
  env.spv->addMessage(msg("111", "FACTURA", "1"), kPdf);
  env.spv->addMessage(msg("111", "FACTURA", "2"), kPdf);
  env.cfg.CIFs = {"111", "222"};
  std::stop_source stop;
  env.spv->handle([&](const SpvRequest& r) -> std::optional<SpvAnswer> {
    if (r.target.find("/descarcare?id=1") == std::string::npos) return std::nullopt;
    stop.request_stop();
    SpvAnswer held = SpvAnswer::json("{}");
    held.stall = std::chrono::seconds(10);
    return held;
  });
  auto s = env.session();
  LogSink log;
  const auto t0 = std::chrono::steady_clock::now();
  const Counts c = s->RunOnce(stop.get_token(), log.fn());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(c, (Counts{0, 0, 0, 0}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "2 mesaje");
  EXPECT_EQ(listTargets(*env.spv).size(), 1u);
  EXPECT_FALSE(s->store().Read(msg("111", "FACTURA", "1")).has_value());
}

// A redirect from the ingest endpoint is a failed upload: a 302 to a login
// page whose 200 would pass for success, or a 307 that would post the
// invoice to another host. No marker; the next pass sends the message again.
TEST(SyncPass, IngestRedirectsAreFailedUploadsAndLeaveNoMarker) {
  struct Case {
    int status;
    bool elsewhere;  // the Location names another endpoint
  };
  for (const Case c : {Case{302, false}, Case{307, true}, Case{308, true}}) {
    SCOPED_TRACE(c.status);
    AgentEnv env;
    auto other = kelvarin::testing::IngestStandin::plain();
    const auto a = msg("111", "FACTURA", "9001");
    env.spv->addMessage(a, kPdf);
    env.cfg.CIFs = {"111"};
    const std::string location = c.elsewhere ? other->url() : env.ingest->url("/login");
    env.ingest->setHandler([&](const kelvarin::testing::IngestRequest& r)
                               -> std::optional<kelvarin::testing::IngestAnswer> {
      if (r.path == "/login") return kelvarin::testing::IngestAnswer::make(200, "<p>login</p>");
      auto moved = kelvarin::testing::IngestAnswer::make(c.status, "moved");
      moved.headers.push_back("Location: " + location);
      return moved;
    });
    auto s = env.session();
    LogSink log;
    EXPECT_EQ(s->RunOnce(std::stop_source().get_token(), log.fn()), (Counts{1, 1, 0, 0}));
    EXPECT_FALSE(fs::exists(env.folderOf(a) / "ingested.orvane"));
    const std::string want =
        "⚠ ingest id=9001: ingest POST: HTTP " + std::to_string(c.status) + ": moved";
    EXPECT_NE(std::find(log.lines().begin(), log.lines().end(), want), log.lines().end())
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(env.ingest->requestCount(), 1u) << "the redirect is not followed";
    EXPECT_EQ(other->requestCount(), 0u);

    // The endpoint mended: the next pass uploads the stored copy and marks it.
    env.ingest->setHandler(nullptr);
    LogSink next;
    EXPECT_EQ(s->RunOnce(std::stop_source().get_token(), next.fn()), (Counts{1, 0, 0, 0}));
    EXPECT_TRUE(fs::exists(env.folderOf(a) / "ingested.orvane"));
  }
}

// The events of a pass, interleaved with its lines as one receiver sees
// them: each right after the line that tells the same thing.
TEST(SyncPass, EventsFollowTheLinesTheyMatch) {
  AgentEnv env;
  env.cfg.CIFs = {"111", "222", "333"};
  env.spv->addMessage(msg("111", "FACTURA PRIMITA", "1"), kPdf);
  env.spv->addMessage(msg("111", "RECIPISA", "2"), kZip);
  env.spv->denyCif("222");
  auto s = env.session();
  // The second message is already stored and forwarded.
  ASSERT_TRUE(kelvarin::store::Store(env.out).Save(kZip, "zip", msg("111", "RECIPISA", "2")).ok());
  ASSERT_TRUE(kelvarin::store::Store(env.out).MarkIngested(msg("111", "RECIPISA", "2")).ok());

  using T = kelvarin::agent::Event::Type;
  std::vector<std::string> seen;
  std::vector<kelvarin::agent::Event> events;
  const Counts c = s->RunOnce(
      std::stop_source().get_token(), [&](std::string_view l) { seen.emplace_back(l); },
      [&](const kelvarin::agent::Event& e) {
        events.push_back(e);
        seen.push_back(fmt::format("#{}", static_cast<int>(e.type)));
      });
  auto ev = [](T t) { return fmt::format("#{}", static_cast<int>(t)); };
  const std::string stored = (env.folderOf(msg("111", "FACTURA PRIMITA", "1")) / "mesaj.pdf").string();
  EXPECT_EQ(seen, (std::vector<std::string>{
                      ev(T::PassStarted),
                      "listaMesaje 111, ultimele 30 zile...", ev(T::CifStarted),
                      "2 mesaje", ev(T::CifListed),
                      "✓ 1 [FACTURA PRIMITA] → " + stored, ev(T::MessageStored),
                      ev(T::MessageForwarded), ev(T::MessageDone),
                      ev(T::MessageDone),
                      "listaMesaje 222, ultimele 30 zile...", ev(T::CifStarted),
                      seen.size() > 12 ? seen[12] : "", ev(T::CifFailed),
                      "listaMesaje 333, ultimele 30 zile...", ev(T::CifStarted),
                      "0 mesaje", ev(T::CifListed),
                      "Gata. total=2 descarcate=1 sarite=1 erori=1", ev(T::PassEnded),
                  }));
  ASSERT_EQ(events.size(), 12u);
  EXPECT_EQ(events[0].cifCount, 3u);
  EXPECT_EQ(events[3].message.ID, "1");
  EXPECT_EQ(events[3].file, stored);
  EXPECT_EQ(events[3].kind, "pdf");
  EXPECT_EQ(events[5].messageIndex, 0u);
  EXPECT_EQ(events[6].messageIndex, 1u);
  EXPECT_EQ(events[6].messageCount, 2u);
  EXPECT_EQ(events[8].cif, "222");
  EXPECT_EQ(events[8].cifIndex, 1u);
  EXPECT_FALSE(events[8].error.empty());
  // What went wrong travels as the error's fault, for those that act on it.
  EXPECT_EQ(events[8].fault, kelvarin::util::Fault::AnafNoRights);
  EXPECT_EQ(events[5].fault, kelvarin::util::Fault::None);
  const auto& ended = events.back();
  EXPECT_EQ(ended.counts, c);
  EXPECT_EQ(ended.cifFailures, 1u);
  EXPECT_FALSE(ended.unreachable);
}

// A pass whose every request got no answer says so; a refusal is an answer,
// and so is an answer past its cap (the server will send the same again).
TEST(SyncPass, APassThatReachedNothingIsUnreachable) {
  struct Case {
    const char* name;
    SpvAnswer answer;
    bool unreachable;
  };
  SpvAnswer tooLarge = SpvAnswer::json("{\"mesaje\":[]}");
  tooLarge.contentLength = kelvarin::net::limits::kListBody + 1;
  tooLarge.close = true;
  const Case cases[] = {
      {"503", SpvAnswer::html("<html>down</html>", 503), true},
      {"the gateway's page", SpvAnswer::html("<html>hangup</html>", 200), true},
      {"403", SpvAnswer::html("<html>no</html>", 403), false},
      {"a list past its cap", tooLarge, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentEnv env;
    env.cfg.CIFs = {"111", "222"};
    env.spv->handle([&](const SpvRequest& r) -> std::optional<SpvAnswer> {
      if (r.path.find("/listaMesaje") != std::string::npos) return c.answer;
      return std::nullopt;
    });
    auto s = env.session();
    const auto p = s->runPass(std::stop_source().get_token(), [](std::string_view) {}, {});
    EXPECT_EQ(p.counts.errors, 2);
    EXPECT_EQ(p.unreachable, c.unreachable);
  }
}

// Saves run beside the downloads; whatever order they end in, the log, the
// counts and the uploads come out as if each message were finished before
// the next: every "✓" names a whole file already in place, no upload leaves
// before its message is stored, and each message's lines stay together.
TEST(SyncPass, LinesComeInListOrderWhateverOrderTheSavesEndIn) {
  AgentEnv env;
  env.cfg.CIFs = {"111", "222"};
  enum class What { stored, downloadFails, saveFails, uploadFails, fromStore };
  struct Planned {
    kelvarin::anaf::Message m;
    What what;
    std::string bytes;
  };
  std::vector<Planned> plan;
  for (int i = 0; i < 40; ++i) {
    const std::string cif = i < 25 ? "111" : "222";
    What w = What::stored;
    if (i % 7 == 3) w = What::downloadFails;
    if (i == 11) w = What::saveFails;
    if (i % 9 == 5) w = What::uploadFails;
    if (i % 10 == 8) w = What::fromStore;
    // Sizes from a few bytes to 300 KB, so that saves end out of order.
    std::string bytes = "%PDF-1.4 " + std::to_string(i);
    bytes.resize(bytes.size() + (i * 7919 % 300) * 1024, static_cast<char>('a' + i % 26));
    plan.push_back({msg(cif, i % 2 ? "FACTURA" : "RECIPISA", std::to_string(9000 + i)), w, bytes});
    env.spv->addMessage(plan.back().m, bytes);
    if (w == What::downloadFails) {
      env.spv->answer("/SPVWS2/rest/descarcare?id=" + plan.back().m.ID, SpvAnswer::json("", 500));
    }
  }
  const kelvarin::store::Store st = *kelvarin::store::New(env.out);
  for (const auto& p : plan) {
    if (p.what == What::fromStore) {
      ASSERT_TRUE(st.Save(p.bytes, "pdf", p.m).ok());
    }
    // A file where the message's folder must go.
    if (p.what == What::saveFails) {
      fs::create_directories(env.folderOf(p.m).parent_path());
      std::ofstream(env.folderOf(p.m)) << "in the way";
    }
  }
  std::mutex mu;
  std::vector<std::string> problems;
  env.ingest->setHandler([&](const kelvarin::testing::IngestRequest& r)
                             -> std::optional<kelvarin::testing::IngestAnswer> {
    const std::string id = r.part("anaf_message_id")->value;
    const auto it = std::find_if(plan.begin(), plan.end(), [&](const Planned& p) { return p.m.ID == id; });
    std::lock_guard lock(mu);
    if (it == plan.end() || slurp(env.folderOf(it->m) / "mesaj.pdf") != it->bytes) {
      problems.push_back("upload of " + id + " before its message was stored");
    }
    if (it != plan.end() && it->what == What::uploadFails) {
      return kelvarin::testing::IngestAnswer::make(503, "indisponibil");
    }
    return std::nullopt;
  });

  std::vector<std::string> lines;
  auto s = env.session();
  const Counts c = s->RunOnce(std::stop_source().get_token(), [&](std::string_view l) {
    lines.emplace_back(l);
    const auto arrow = l.find(" → ");
    if (l.rfind("✓ ", 0) == 0 && arrow != std::string_view::npos) {
      const fs::path file(std::string(l.substr(arrow + std::string_view(" → ").size())));
      const auto it = std::find_if(plan.begin(), plan.end(), [&](const Planned& p) {
        return l.rfind("✓ " + p.m.ID + " ", 0) == 0;
      });
      if (it == plan.end() || slurp(file) != it->bytes) {
        std::lock_guard lock(mu);
        problems.push_back("\"" + std::string(l) + "\" before its file was whole");
      }
    }
  });

  std::vector<std::string> want;
  Counts wantCounts;
  for (const std::string cif : {"111", "222"}) {
    want.push_back("listaMesaje " + cif + ", ultimele 30 zile...");
    want.push_back(cif == "111" ? "25 mesaje" : "15 mesaje");
    for (const auto& p : plan) {
      if (p.m.CIF != cif) continue;
      ++wantCounts.total;
      const std::string file = (env.folderOf(p.m) / "mesaj.pdf").string();
      switch (p.what) {
        case What::downloadFails:
          want.push_back("✗ id=" + p.m.ID + ": GET /descarcare?id=" + p.m.ID + ": HTTP 500");
          ++wantCounts.errors;
          break;
        case What::saveFails:
          want.push_back("✗ id=" + p.m.ID + ": creating");  // compared by prefix
          ++wantCounts.errors;
          break;
        case What::fromStore:
          want.push_back("↑ ingest " + p.m.ID + " [" + p.m.Tip + "] (din local)");
          break;
        case What::uploadFails:
          want.push_back("✓ " + p.m.ID + " [" + p.m.Tip + "] → " + file);
          want.push_back("⚠ ingest id=" + p.m.ID + ": ");  // compared by prefix
          ++wantCounts.downloaded;
          break;
        case What::stored:
          want.push_back("✓ " + p.m.ID + " [" + p.m.Tip + "] → " + file);
          ++wantCounts.downloaded;
          break;
      }
    }
  }
  want.push_back(fmt::format("Gata. total={} descarcate={} sarite=0 erori={}", wantCounts.total,
                             wantCounts.downloaded, wantCounts.errors));
  EXPECT_EQ(c, wantCounts);
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const bool prefixOnly = want[i].back() == ' ' || want[i].rfind("✗ id=", 0) == 0;
    if (prefixOnly) {
      EXPECT_EQ(lines[i].rfind(want[i], 0), 0u) << i << ": " << lines[i] << "\nwant: " << want[i];
    } else {
      EXPECT_EQ(lines[i], want[i]) << i;
    }
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(problems.empty()) << problems.front();
  // Marked: what the endpoint took, and nothing else.
  for (const auto& p : plan) {
    const bool marked = fs::exists(env.folderOf(p.m) / "ingested.orvane");
    const bool sent = p.what == What::stored || p.what == What::fromStore;
    EXPECT_EQ(marked, sent) << p.m.ID;
  }
}

// The same message twice in one list, and two ids whose folder names are the
// same: each is stored once, in a folder of its own, and sent once, though
// the second look-up comes while the first save may still run.
TEST(SyncPass, RepeatedAndCollidingIdsInOneListAreStoredAndSentOnce) {
  AgentEnv env;
  env.cfg.CIFs = {"111"};
  const auto twice = msg("111", "FACTURA", "5001");
  const auto spaced = msg("111", "FACTURA", "5002 a");
  const auto underscored = msg("111", "FACTURA", "5002_a");
  env.spv->addMessage(twice, "%PDF twice");
  env.spv->addMessage(twice, "%PDF twice");
  env.spv->addMessage(spaced, "%PDF spaced");
  env.spv->addMessage(underscored, "%PDF underscored");
  auto s = env.session();
  LogSink log;
  const Counts c = s->RunOnce(std::stop_source().get_token(), log.fn());
  EXPECT_EQ(c, (Counts{4, 3, 1, 0}));
  std::map<std::string, int> sent;
  for (const auto& r : env.ingest->requests()) ++sent[r.part("anaf_message_id")->value];
  EXPECT_EQ(sent, (std::map<std::string, int>{{"5001", 1}, {"5002 a", 1}, {"5002_a", 1}}));
  kelvarin::store::Store st(env.out);
  for (const auto& [m, bytes] : {std::pair{spaced, "%PDF spaced"}, {underscored, "%PDF underscored"}}) {
    const auto stored = st.Read(m);
    ASSERT_TRUE(stored.has_value()) << m.ID;
    EXPECT_EQ(stored->data, bytes);
    EXPECT_TRUE(st.Ingested(m)) << m.ID;
  }
}

// A disk that refuses writes part-way through the queue: each message it
// refuses is an error of this pass, neither marked nor sent; the others are
// stored and sent; the next pass, with room again, stores the rest.
TEST(SyncPass, SavesTheDiskRefusesAreErrorsAndComeBackNextPass) {
  AgentEnv env;
  env.cfg.CIFs = {"111"};
  std::vector<kelvarin::anaf::Message> small, large;
  for (int i = 0; i < 12; ++i) {
    const auto m = msg("111", "FACTURA", std::to_string(7000 + i));
    std::string bytes = "%PDF " + m.ID;
    if (i % 3 == 1) {
      bytes.resize(256 * 1024, 'x');  // past the limit below
      large.push_back(m);
    } else {
      small.push_back(m);
    }
    env.spv->addMessage(m, bytes);
  }
  auto s = env.session();
  Counts first;
  {
    // Files may not grow past 64 KiB in this process: writes past it fail
    // as on a full disk.
    struct Limit {
      rlimit saved{};
      void (*handler)(int) = SIG_DFL;
      Limit() {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        handler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit small{64 * 1024, saved.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &small);
      }
      ~Limit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, handler);
      }
    } limit;
    first = s->RunOnce(std::stop_source().get_token(), [](std::string_view) {});
  }
  EXPECT_EQ(first, (Counts{12, 8, 0, 4}));
  kelvarin::store::Store st(env.out);
  for (const auto& m : large) {
    EXPECT_FALSE(st.Locate(m).has_value()) << m.ID;
    EXPECT_FALSE(st.Ingested(m)) << m.ID;
    // Nothing that reads as a stored copy stays behind.
    for (const auto& e : fs::directory_iterator(env.folderOf(m)))
      EXPECT_EQ(e.path().filename().string().rfind("mesaj.", 0), std::string::npos) << e.path();
  }
  for (const auto& m : small) EXPECT_TRUE(st.Ingested(m)) << m.ID;
  EXPECT_EQ(env.ingest->requestCount(), small.size());

  LogSink log;
  EXPECT_EQ(s->RunOnce(std::stop_source().get_token(), log.fn()), (Counts{12, 4, 8, 0}));
  for (const auto& m : large) EXPECT_TRUE(st.Ingested(m)) << m.ID;
  EXPECT_EQ(env.ingest->requestCount(), small.size() + large.size());
}
