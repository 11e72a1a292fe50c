// Reading the store back: stored, forwarded, half-written, foreign, damaged
// and linked entries.
#include "store/reader.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "invoice/ubl.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace kelvarin::store::test {
namespace {

using anaf::Message;
using invoice::test::Ubl;
using invoice::test::ublXml;
using invoice::test::writeEfactura;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelvarin-reader-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void put(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

Message msg(std::string cif, std::string tip, std::string id, std::string detalii = "d") {
  return Message{"02.01.2025 10:30:00", std::move(cif), "",
                 std::move(detalii),    std::move(tip), std::move(id)};
}

std::string zipBytes(const fs::path& scratch, const std::string& xml) {
  writeEfactura(scratch, xml);
  std::string b = slurp(scratch);
  fs::remove(scratch);
  return b;
}

// Every file below top with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path rel = it->path().lexically_relative(top);
    if (it->is_symlink()) {
      out[rel.string()] = "-> " + fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      out[rel.string()] = slurp(it->path());
    } else {
      out[rel.string()] = "/";
    }
  }
  return out;
}

std::map<std::string, StoredMessage> walk(const fs::path& root, WalkReport* report = nullptr) {
  std::map<std::string, StoredMessage> out;
  auto r = Walk(root, [&](StoredMessage&& m) {
    const std::string key = m.folder.lexically_relative(root).string();
    EXPECT_EQ(out.count(key), 0u) << key;
    out[key] = std::move(m);
  });
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  if (r.ok() && report) *report = *r;
  return out;
}

class ReaderTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir.path / "out";
  Store store{root};
  void SetUp() override { ASSERT_TRUE(New(root).ok()); }
  fs::path save(const Message& m, std::string_view data, std::string_view kind) {
    auto r = store.Save(data, kind, m);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : fs::path();
  }
};

TEST_F(ReaderTest, FindsEveryStoredMessageAndSkipsWhatIsNotOne) {
  const Message invoice = msg("36710483", "FACTURA", "5004318802", "Factura cu id_incarcare=4");
  const Message pdf = msg("36710483", "RECIPISA", "5004190417", "recipisa\npe doua randuri");
  const Message noId = msg("18435725", "PLATA", "");
  const Message noTip = msg("18435725", "", "77");
  const Message unknownCif = msg("  ", "RECIPISA", "9");
  save(invoice, zipBytes(dir.path / "a.zip", ublXml(Ubl{})), "zip");
  save(pdf, "%PDF-1.4 x", "pdf");
  ASSERT_TRUE(store.MarkIngested(pdf).ok());
  save(noId, "%PDF-1.4 y", "pdf");
  save(noTip, "bin", "bin");
  save(unknownCif, "%PDF-1.4 z", "pdf");
  // A message with an ID below the folder of the one without.
  const Message under = msg("18435725", "PLATA", "51");
  save(under, "%PDF-1.4 u", "pdf");

  // A second message whose ID has the same safe form lives in a sibling
  // folder; its meta.txt is what tells who it is.
  const fs::path sibling = root / "36710483" / "FACTURA" / "5004318802~1a2b";
  fs::create_directories(sibling);
  put(sibling / "meta.txt",
      "id=5004318802 \ntip=FACTURA\ncif=36710483\ndata_creare=03.01.2025 09:00:00\n"
      "id_solicitare=\ndetalii=alta\n");
  put(sibling / "mesaj.pdf", "%PDF-1.4 s");

  // Half-written: meta.txt and the leftover of an interrupted write.
  const fs::path half = root / "36710483" / "RECIPISA" / "6000";
  fs::create_directories(half);
  put(half / "meta.txt",
      "id=6000\ntip=RECIPISA\ncif=36710483\ndata_creare=x\nid_solicitare=\ndetalii=\n");
  put(half / ".tmp-mesaj.pdf-0123456789abcdef", "%PDF-1.4 half");
  // Foreign things: files at every level, hidden folders, a folder that only
  // has a marker, a folder too deep to be a message.
  put(root / "notes.txt", "x");
  put(root / ".DS_Store", "x");
  put(root / "36710483" / "desktop.ini", "x");
  fs::create_directories(root / ".Trash" / "X" / "Y");
  put(root / ".Trash" / "X" / "Y" / "mesaj.pdf", "x");
  fs::create_directories(root / "36710483" / "PLATA" / "7");
  put(root / "36710483" / "PLATA" / "7" / "ingested.orvane", "ok\n");
  fs::create_directories(root / "1" / "2" / "3" / "4");
  put(root / "1" / "2" / "3" / "4" / "mesaj.pdf", "x");
  // Damaged: a message file with a meta.txt that is not one, and one whose
  // meta.txt stops half-way.
  const fs::path broken = root / "40271939" / "PLATA" / "8001";
  fs::create_directories(broken);
  put(broken / "meta.txt", "\x89PNG garbage");
  put(broken / "mesaj.pdf", "%PDF-1.4 b");
  const fs::path cut = root / "40271939" / "PLATA" / "8002";
  fs::create_directories(cut);
  put(cut / "meta.txt", "id=8002\ntip=PLATA\ncif=402");
  put(cut / "mesaj.pdf", "%PDF-1.4 c");
  // Links below the root are not followed: a linked message folder, a
  // linked CIF folder, and a link in place of the message file.
  fs::create_directory_symlink(root / "36710483" / "RECIPISA" / "5004190417",
                               root / "36710483" / "RECIPISA" / "link");
  fs::create_directory_symlink(root / "36710483", root / "99999999");
  const fs::path linked = root / "36710483" / "RECIPISA" / "6001";
  fs::create_directories(linked);
  fs::create_symlink(root / "36710483" / "RECIPISA" / "5004190417" / "mesaj.pdf",
                     linked / "mesaj.pdf");
  // A folder whose first "mesaj." entry is a folder: nothing stored there.
  fs::create_directories(root / "36710483" / "RECIPISA" / "6002" / "mesaj.bin");
  put(root / "36710483" / "RECIPISA" / "6002" / "mesaj.pdf", "x");

  const auto before = snapshot(root);
  WalkReport report;
  const auto found = walk(root, &report);
  std::vector<std::string> keys;
  for (const auto& [k, _] : found) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "18435725/77", "18435725/PLATA", "18435725/PLATA/51", "36710483/FACTURA/5004318802",
                "36710483/FACTURA/5004318802~1a2b", "36710483/RECIPISA/5004190417",
                "40271939/PLATA/8001", "40271939/PLATA/8002", "necunoscut/RECIPISA/9"}));
  EXPECT_EQ(report.messages, found.size());
  EXPECT_EQ(report.unreadable, 0u);

  const StoredMessage& inv = found.at("36710483/FACTURA/5004318802");
  EXPECT_EQ(inv.message, invoice);
  EXPECT_TRUE(inv.metaComplete);
  EXPECT_EQ(inv.kind, "zip");
  EXPECT_FALSE(inv.forwarded);
  EXPECT_EQ(inv.stamp.fileSize, fs::file_size(inv.file()));

  const StoredMessage& rec = found.at("36710483/RECIPISA/5004190417");
  EXPECT_EQ(rec.message, pdf);  // the line break inside detalii survives
  EXPECT_TRUE(rec.forwarded);
  EXPECT_EQ(rec.kind, "pdf");

  EXPECT_EQ(found.at("18435725/PLATA").message, noId);
  EXPECT_EQ(found.at("18435725/77").message, noTip);
  EXPECT_EQ(found.at("necunoscut/RECIPISA/9").message.CIF, "  ");
  EXPECT_EQ(found.at("36710483/FACTURA/5004318802~1a2b").message.ID, "5004318802 ");
  EXPECT_EQ(found.at("36710483/FACTURA/5004318802~1a2b").message.Detalii, "alta");

  // Damaged meta.txt: what it has, and the folder names for the rest.
  const StoredMessage& b = found.at("40271939/PLATA/8001");
  EXPECT_FALSE(b.metaComplete);
  EXPECT_EQ(b.message, (Message{"", "40271939", "", "", "PLATA", "8001"}));
  const StoredMessage& c = found.at("40271939/PLATA/8002");
  EXPECT_FALSE(c.metaComplete);
  EXPECT_EQ(c.message, (Message{"", "402", "", "", "PLATA", "8002"}));

  EXPECT_EQ(snapshot(root), before);  // reading changed nothing
}

TEST_F(ReaderTest, TheRootMayBeALinkButMustBeReadable) {
  save(msg("1", "T", "2"), "x", "pdf");
  const fs::path link = dir.path / "link";
  fs::create_directory_symlink(root, link);
  EXPECT_EQ(walk(link).size(), 1u);

  auto missing = Walk(dir.path / "absent", [](StoredMessage&&) {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().rfind("reading \"" + (dir.path / "absent").string() + "\": ", 0),
            0u)
      << missing.error().text();

  if (::geteuid() != 0) {
    // A CIF folder that cannot be listed is counted, and the rest is read.
    save(msg("3", "T", "4"), "x", "pdf");
    fs::permissions(root / "3", fs::perms::none);
    WalkReport report;
    EXPECT_EQ(walk(root, &report).size(), 1u);
    EXPECT_EQ(report.unreadable, 1u);
    fs::permissions(root / "3", fs::perms::owner_all);
  }
}

TEST_F(ReaderTest, StopsWhenAsked) {
  for (int i = 0; i < 20; ++i) save(msg(std::to_string(100 + i), "T", "1"), "x", "pdf");
  std::stop_source stop;
  int seen = 0;
  auto r = Walk(
      root,
      [&](StoredMessage&&) {
        if (++seen == 3) stop.request_stop();
      },
      stop.get_token());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(seen, 3);
}

// A store big enough to spread over the reading threads: every message
// comes once, with its own fields and marks, on the caller's thread, and no
// folder is left open, whatever the number of threads.
TEST_F(ReaderTest, ManyMessagesReadOnAnyNumberOfThreads) {
  // Written as the store lays them out, without its waits for the disk.
  std::map<std::string, Message> stored;  // folder under the root -> message
  std::set<std::string> forwarded;
  for (int i = 0; i < 250; ++i) {
    // Tip and ID, only an ID, only a Tip; some forwarded, some ZIPs.
    const std::string cif = std::to_string(1000 + i % 7);
    const std::string id = i % 5 == 2 ? "" : std::to_string(900000 + i);
    const std::string tip = i % 5 == 1   ? ""
                            : id.empty() ? "P" + std::to_string(i)
                                         : "T" + std::to_string(i % 3);
    const Message m = msg(cif, tip, id, "d" + std::to_string(i));
    const fs::path folder = store.dir(m);
    fs::create_directories(folder);
    put(folder / "meta.txt",
        "id=" + m.ID + "\ntip=" + m.Tip + "\ncif=" + m.CIF + "\ndata_creare=" + m.DataCreare +
            "\nid_solicitare=" + m.IDSolicit + "\ndetalii=" + m.Detalii + "\n");
    put(folder / (i % 9 == 0 ? "mesaj.zip" : "mesaj.pdf"), "%PDF-1.4");
    const std::string key = folder.lexically_relative(root).string();
    if (i % 4 == 0) {
      put(folder / std::string(kIngestMarker), "ok\n");
      forwarded.insert(key);
    }
    stored[key] = m;
  }
  const auto openFolders = [] {
    std::error_code ec;
    auto it = fs::directory_iterator("/proc/self/fd", ec);
    return ec ? 0 : std::distance(it, fs::directory_iterator());
  };
  const auto fdsBefore = openFolders();
  for (unsigned threads : {1u, 2u, kWalkThreads, 64u}) {
    SCOPED_TRACE(threads);
    std::map<std::string, StoredMessage> found;
    bool otherThread = false;
    const auto caller = std::this_thread::get_id();
    auto r = Walk(
        root,
        [&](StoredMessage&& m) {
          otherThread = otherThread || std::this_thread::get_id() != caller;
          const std::string key = m.folder.lexically_relative(root).string();
          EXPECT_EQ(found.count(key), 0u) << key;
          found[key] = std::move(m);
        },
        {}, threads);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(otherThread);
    EXPECT_EQ(r->messages, stored.size());
    ASSERT_EQ(found.size(), stored.size());
    for (const auto& [key, m] : stored) {
      const StoredMessage& f = found.at(key);
      EXPECT_EQ(f.message, m) << key;
      EXPECT_EQ(f.forwarded, forwarded.count(key) == 1) << key;
      EXPECT_EQ(f.under, key);
      EXPECT_EQ(f.stamp.fileSize, fs::file_size(f.file())) << key;
    }
    EXPECT_EQ(openFolders(), fdsBefore);
  }

  // Stopped part-way: nothing more reaches the callback, and the threads
  // are gone when Walk returns.
  for (unsigned threads : {1u, kWalkThreads}) {
    std::stop_source stop;
    std::size_t seen = 0;
    auto r = Walk(
        root,
        [&](StoredMessage&&) {
          if (++seen == 50) stop.request_stop();
        },
        stop.get_token(), threads);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(seen, 50u) << threads;
    EXPECT_EQ(openFolders(), fdsBefore) << threads;
  }
}

// Folders of many messages each, more than the threads' queue of tasks
// holds: a thread that finds the queue already full reads its whole folder
// itself, up to its last (short) slice and no further.
TEST_F(ReaderTest, FoldersBeyondTheQueueAreReadWholeAndOnce) {
  std::size_t count = 0;
  for (int tip = 0; tip < 60; ++tip) {
    for (int i = 0; i < 100; ++i) {  // 7 slices of 16, the last of 4: 360 tasks in all
      const fs::path folder = root / "RO1" / ("T" + std::to_string(tip)) / std::to_string(i);
      fs::create_directories(folder);
      put(folder / "mesaj.zip", "PK");
      ++count;
    }
  }
  for (int round = 0; round < 2; ++round) {
    WalkReport report;
    const auto found = walk(root, &report);
    EXPECT_EQ(found.size(), count);
    EXPECT_EQ(report.messages, count);
    EXPECT_EQ(report.unreadable, 0u);
  }
}

TEST_F(ReaderTest, DescribeGivesAJustStoredMessageAsTheWalkWould) {
  const Message invoice = msg("36710483", "FACTURA", "1");
  const fs::path file = save(invoice, zipBytes(dir.path / "a.zip", ublXml(Ubl{})), "zip");
  StoredMessage m = Describe(file.parent_path(), "zip", invoice);
  EXPECT_EQ(m.stamp.fileSize, fs::file_size(file));
  EXPECT_FALSE(m.forwarded);
  ASSERT_TRUE(store.MarkIngested(invoice).ok());
  StoredMessage again = Describe(file.parent_path(), "zip", invoice);
  EXPECT_TRUE(again.forwarded);
  const StoredMessage walked = walk(root).at("36710483/FACTURA/1");
  EXPECT_EQ(again.message, walked.message);
  EXPECT_EQ(again.stamp, walked.stamp);
}

// A caller that knows a folder by its stamp gets it without its meta.txt
// read; any change to the folder, its meta.txt or its message file changes
// the stamp, and so does nothing else.
TEST_F(ReaderTest, AStampTellsWhetherAFolderIsStillAsItWas) {
  const Message a = msg("36710483", "FACTURA", "1");
  const Message b = msg("36710483", "RECIPISA", "2");
  save(a, "PK zip", "zip");
  save(b, "%PDF-1.4", "pdf");
  const fs::path fa = root / "36710483" / "FACTURA" / "1";
  const fs::path fb = root / "36710483" / "RECIPISA" / "2";
  auto stamps = [&] {
    std::map<std::string, Stamp> out;
    for (auto& [under, m] : walk(root)) {
      EXPECT_EQ(m.under, under);
      out[under] = m.stamp;
    }
    return out;
  };
  const auto first = stamps();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first.at("36710483/FACTURA/1").fileSize, 6u);
  EXPECT_EQ(first.at("36710483/FACTURA/1").metaSize, fs::file_size(fa / "meta.txt"));
  EXPECT_NE(first.at("36710483/FACTURA/1").fileChanged, 0);
  EXPECT_EQ(stamps(), first);  // reading changes nothing
  EXPECT_EQ(Describe(fa, "zip", a).stamp, first.at("36710483/FACTURA/1"));

  struct Case {
    const char* name;
    std::function<void()> change;
    bool folder, meta, file;  // which parts of a's stamp change
  };
  const Case cases[] = {
      {"meta.txt rewritten in place, same size",
       [&] { put(fa / "meta.txt", std::string(fs::file_size(fa / "meta.txt"), 'x')); }, false, true,
       false},
      {"the message file rewritten", [&] { put(fa / "mesaj.zip", "PK zap"); }, false, false, true},
      {"the file's time put back by hand",
       [&] { fs::last_write_time(fa / "mesaj.zip", fs::file_time_type{}); }, false, false, true},
      {"the marker written", [&] { put(fa / std::string(kIngestMarker), "ok\n"); }, true, false,
       false},
      {"meta.txt removed", [&] { fs::remove(fa / "meta.txt"); }, true, true, false},
  };
  auto before = first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a coarse clock ticks
    c.change();
    const auto after = stamps();
    const Stamp& was = before.at("36710483/FACTURA/1");
    const Stamp& is = after.at("36710483/FACTURA/1");
    EXPECT_EQ(was.folderChanged != is.folderChanged, c.folder);
    EXPECT_EQ(was.metaChanged != is.metaChanged, c.meta);
    EXPECT_EQ(was.fileChanged != is.fileChanged, c.file);
    EXPECT_EQ(after.at("36710483/RECIPISA/2"), first.at("36710483/RECIPISA/2"));
    before = after;
  }

  // Known folders come without their fields, the others as always; the
  // marker is read either way.
  for (unsigned threads : {1u, kWalkThreads}) {
    WalkOptions options;
    options.threads = threads;
    std::atomic<int> asked{0};
    options.known = [&](std::string_view under, const Stamp& s) {
      ++asked;
      return under == "36710483/FACTURA/1" && s == before.at("36710483/FACTURA/1");
    };
    std::map<std::string, StoredMessage> found;
    ASSERT_TRUE(Walk(
                    root, [&](StoredMessage&& m) { found[m.under] = std::move(m); }, {}, options)
                    .ok());
    EXPECT_EQ(asked.load(), 2);
    const StoredMessage& k = found.at("36710483/FACTURA/1");
    EXPECT_TRUE(k.known);
    EXPECT_EQ(k.message, Message{});
    EXPECT_TRUE(k.forwarded);
    EXPECT_EQ(k.kind, "zip");
    EXPECT_EQ(k.stamp, before.at("36710483/FACTURA/1"));
    const StoredMessage& n = found.at("36710483/RECIPISA/2");
    EXPECT_FALSE(n.known);
    EXPECT_EQ(n.message, b);
  }

  // Unstamped (a first reading of a whole store): every field as always, and
  // of the stamp only a zip's file, by which a summary kept of it is checked.
  WalkOptions unstamped;
  unstamped.stamps = false;
  std::map<std::string, StoredMessage> found;
  ASSERT_TRUE(
      Walk(root, [&](StoredMessage&& m) { found[m.under] = std::move(m); }, {}, unstamped).ok());
  const Stamp& zip = found.at("36710483/FACTURA/1").stamp;
  EXPECT_EQ(zip.folderChanged, 0);
  EXPECT_EQ(zip.metaChanged, 0);
  EXPECT_EQ(zip.fileChanged, before.at("36710483/FACTURA/1").fileChanged);
  EXPECT_EQ(zip.fileSize, before.at("36710483/FACTURA/1").fileSize);
  EXPECT_EQ(found.at("36710483/RECIPISA/2").stamp, Stamp{});
  EXPECT_EQ(found.at("36710483/RECIPISA/2").message, b);
  EXPECT_TRUE(found.at("36710483/FACTURA/1").forwarded);
  (void)fb;
}

// The summary files that earlier versions wrote beside each e-Factura
// message are removed when asked, recognised by their content; a file of
// that name that is not one of them stays, and so does everything else.
TEST_F(ReaderTest, OldSummaryFilesAreRemovedWhenAskedAndOnlyThey) {
  const std::string oldInvoice =
      "{\n  \"cif\": \"36710483\",\n  \"factura\": {\n    \"cif_partener\": \"RO18435725\",\n"
      "    \"data\": \"2025-01-02\",\n    \"moneda\": \"RON\",\n    \"numar\": \"FCT-1\",\n"
      "    \"partener\": \"ALFA SRL\",\n    \"tip\": \"Invoice\",\n    \"total\": \"1190.00\"\n"
      "  },\n  \"fisier\": \"mesaj.zip\",\n  \"marime\": 1234,\n  \"modificat\": "
      "1735812000123456789,\n  \"versiune\": 1\n}\n";
  const std::string oldNone =
      "{\n  \"cif\": \"36710483\",\n  \"factura\": null,\n  \"fisier\": \"mesaj.zip\",\n"
      "  \"marime\": 9,\n  \"modificat\": 1,\n  \"versiune\": 1\n}\n";
  struct Case {
    const char* name;
    std::string content;
    bool removed;
  };
  const Case cases[] = {
      {"an invoice's summary", oldInvoice, true},
      {"a summary of no invoice", oldNone, true},
      {"another program's notes", "rezumat: factura de la ALFA\n", false},
      {"JSON with other keys", "{\"versiune\": 1, \"fisier\": \"mesaj.zip\"}\n", false},
      {"the same keys and one more",
       oldNone.substr(0, oldNone.size() - 2) + ",\n  \"autor\": \"eu\"\n}\n", false},
      {"another version",
       "{\"cif\":\"1\",\"factura\":null,\"fisier\":\"mesaj.zip\","
       "\"marime\":9,\"modificat\":1,\"versiune\":2}",
       false},
  };
  std::map<std::string, const Case*> byFolder;
  int i = 0;
  for (const Case& c : cases) {
    const Message m = msg("36710483", "FACTURA", std::to_string(100 + i++));
    const fs::path file = save(m, "PK zip", "zip");
    put(file.parent_path() / std::string(kOldSummaryFile), c.content);
    byFolder[file.parent_path().lexically_relative(root).string()] = &c;
  }
  // Left alone without the option.
  const auto before = snapshot(root);
  walk(root);
  EXPECT_EQ(snapshot(root), before);

  WalkOptions options;
  options.removeOldSummaries = true;
  std::map<std::string, StoredMessage> found;
  ASSERT_TRUE(Walk(
                  root, [&](StoredMessage&& m) { found[m.under] = std::move(m); }, {}, options)
                  .ok());
  ASSERT_EQ(found.size(), byFolder.size());
  for (const auto& [under, c] : byFolder) {
    SCOPED_TRACE(c->name);
    const fs::path f = root / under / std::string(kOldSummaryFile);
    EXPECT_EQ(!fs::exists(f), c->removed);
    if (!c->removed) {
      EXPECT_EQ(slurp(f), c->content);
    }
    EXPECT_TRUE(fs::exists(root / under / "mesaj.zip"));
    EXPECT_TRUE(fs::exists(root / under / "meta.txt"));
    // The stamp is taken after the removal: the next walk finds it equal.
    EXPECT_EQ(found.at(under).stamp, walk(root).at(under).stamp);
  }
}

TEST(ParseMeta, TheSixFieldsWithLineBreaksAndWhatABrokenOneStillGives) {
  bool complete = false;
  EXPECT_EQ(
      ParseMeta("id=1\ntip=T\ncif=C\ndata_creare=D\nid_solicitare=S\ndetalii=a\nb\n", &complete),
      (Message{"D", "C", "S", "a\nb", "T", "1"}));
  EXPECT_TRUE(complete);
  EXPECT_EQ(
      ParseMeta("id=1\ntip=T\ncif=C\ndata_creare=D\nid_solicitare=S\ndetalii=x", &complete).Detalii,
      "x");
  EXPECT_FALSE(complete);  // no final line feed: cut short
  EXPECT_EQ(ParseMeta("id=1\ntip=T\n", &complete), (Message{"", "", "", "", "T", "1"}));
  EXPECT_FALSE(complete);
  EXPECT_EQ(ParseMeta("", &complete), Message{});
  EXPECT_FALSE(complete);
  EXPECT_EQ(ParseMeta("cif=1\n", &complete), Message{});
}

}  // namespace
}  // namespace kelvarin::store::test
