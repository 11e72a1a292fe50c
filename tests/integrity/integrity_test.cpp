// The archive's record of its files and the check against it: every kind of
// change found and nothing else, the store never touched, the record file
// opened with care and kept apart from the disposable index.
#include "archive/integrity.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "store/reader.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace kelvarin::archive::test {
namespace {

// A fresh folder for one test, removed with its contents when the object goes out of scope.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelvarin-integrity-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the template has to be a writable string.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which in a destructor
    // would end the process.
    fs::remove_all(path, ec);
  }
};

// Reads in binary so that bytes compare exactly. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the caller's next step reads it.
void put(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Every entry below top with its bytes (a link as its target): what the
// check must leave exactly as it found it.
std::map<std::string, std::string> snapshot(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(top).string();
    // Links are tested first because is_regular_file follows them; in the other order a link to a
    // file would be recorded as that file.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      // The modification time goes in to the nanosecond, so that a rewrite with identical bytes
      // still shows as a difference.
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      out[rel] = slurp(it->path()) + "|mtime=" + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec);
    } else {
      // Directories are noted by presence alone, without their times.
      out[rel] = "/";
    }
  }
  return out;
}

// The initializers of a braced list run from left to right, so "Factura " + id is built before id
// is moved from. Putting the moved id ahead of it would leave the title without its number.
anaf::Message msg(std::string id, std::string tip = "FACTURA PRIMITA", std::string cif = "RO123") {
  return anaf::Message{"02.12.2026 10:30:00", std::move(cif), "4001", "Factura " + id,
                       std::move(tip), std::move(id)};
}

// A store with three messages saved the way a pass saves them, one of them
// forwarded, and a data folder for the record.
struct Archive {
  // Declared first because root and data are built from it, and because members are destroyed in
  // reverse order: the folder goes after the store object that points into it.
  TempDir tmp;
  fs::path root = tmp.path / "spv";
  // Not created here. Tests that plant a file in it before opening the record create it
  // themselves.
  fs::path data = tmp.path / "date";
  store::Store st{root};
  std::vector<std::string> notices;

  Archive() {
    EXPECT_TRUE(store::New(root));
    // 70006 bytes, long enough for the changes below that flip byte 40000 or cut the file to 4096.
    save("5001", "zip", std::string(70000, 'z') + "PK end");
    save("5002", "pdf", "%PDF-1.7 raport");
    save("5003", "zip", "PK\x03\x04 factura 5003");
    EXPECT_TRUE(st.MarkIngested(msg("5003")));
  }

  // Returns the message's folder even if the save failed; the failure is recorded as a test
  // failure, not signalled to the caller.
  fs::path save(const std::string& id, const std::string& kind, const std::string& data) {
    auto r = st.Save(data, kind, msg(id));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return st.dir(msg(id));
  }
  fs::path folder(const std::string& id) { return st.dir(msg(id)); }

  // The notice callback captures this, so the Archive must outlive the returned object. Tests
  // declare the Archive first for that reason. A failed open gives nullptr, which callers check
  // before use.
  std::unique_ptr<Fingerprints> open() {
    auto r = Fingerprints::Open(data, root, [this](std::string_view l) { notices.emplace_back(l); });
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? std::move(r.value()) : nullptr;
  }
};

// The store path of a message made by msg() with its default type and CIF; the space in the type
// becomes an underscore in the folder name.
std::string under(const std::string& id) { return "RO123/FACTURA_PRIMITA/" + id; }

// Findings as short text: "modificat 5001 [mesaj.zip:changed]".
std::vector<std::string> summary(const VerifyReport& r) {
  std::vector<std::string> out;
  for (const Finding& f : r.findings) {
    // For a flipped byte in 5001 this gives "modificat 5001 RO123/FACTURA_PRIMITA/5001
    // mesaj.zip:changed". A message whose folder is gone has no file entries, so its line ends
    // after the path.
    std::string line = std::string(ChangeWord(f.change)) + " " + f.id + " " + f.under;
    for (const FileFinding& ff : f.files) {
      // Indexed by the numeric value of FileState, so the words must stay in the order of that
      // enum. Reordering it would mislabel files here without a compile error.
      static constexpr const char* kState[] = {"changed", "resized", "missing", "unreadable", "new"};
      line += " " + ff.name + ":" + kState[static_cast<int>(ff.state)];
    }
    out.push_back(line);
  }
  return out;
}

TEST(Integrity, AStoreRecordedOnceIsIntactAndTheMarkerIsNoEvidence) {
  Archive a;
  auto fp = a.open();
  ASSERT_TRUE(fp);
  auto first = fp->recordStore();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->newlyRecorded, 6u);  // mesaj.* and meta.txt of each; no marker
  EXPECT_TRUE(first->firstRecording());
  auto counts = fp->counts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->messages, 3u);
  EXPECT_EQ(counts->files, 6u);

  // The marker comes and goes by design; it is not what SPV sent.
  ASSERT_TRUE(a.st.MarkIngested(msg("5001")));
  // With the line above, one marker has appeared and another has gone since the recording, so a
  // check that looked at markers in either direction would fail below.
  fs::remove(a.folder("5003") / "ingested.orvane");

  auto check = fp->verify();
  ASSERT_TRUE(check) << check.error().text();
  EXPECT_TRUE(check->intact()) << ::testing::PrintToString(summary(*check));
  EXPECT_FALSE(check->firstRecording());
  EXPECT_EQ(check->messages, 3u);
  EXPECT_EQ(check->files, 6u);
  // Summed from the disk independently of the check, leaving out the marker, to confirm that
  // check->bytes covers the same files that were recorded.
  std::uint64_t bytes = 0;
  for (const char* id : {"5001", "5002", "5003"}) {
    for (const auto& e : fs::directory_iterator(a.folder(id))) {
      if (e.path().filename() != "ingested.orvane") bytes += fs::file_size(e.path());
    }
  }
  EXPECT_EQ(check->bytes, bytes);
  // A second recording reads nothing it already has.
  auto again = fp->recordStore();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->newlyRecorded, 0u);
  EXPECT_EQ(again->files, 0u);
}

TEST(Integrity, TheHashIsSha256OfTheWholeFile) {
  Archive a;
  auto fp = a.open();
  ASSERT_TRUE(fp);
  // Replaced before the recording, so the recorded hash is that of a known three-byte text.
  put(a.folder("5002") / "mesaj.pdf", "abc");
  ASSERT_TRUE(fp->recordStore());
  // An intact file yields no finding and so no hash to look at. This change of equal length brings
  // one up, and its recordedSha must still belong to "abc".
  put(a.folder("5002") / "mesaj.pdf", "abd");
  auto check = fp->verify();
  ASSERT_TRUE(check);
  ASSERT_EQ(check->findings.size(), 1u);
  ASSERT_EQ(check->findings[0].files.size(), 1u);
  // sha256("abc"), as sha256sum prints it.
  EXPECT_EQ(HexOf(check->findings[0].files[0].recordedSha),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Each change made by hand after the recording, and what the check says.
struct Tamper {
  const char* name;
  std::function<void(Archive&)> change;
  // The lines summary() must give, in the same order.
  std::vector<std::string> expected;
};

TEST(Integrity, EveryChangeIsFoundAndTheStoreIsLeftAsItIs) {
  const std::vector<Tamper> cases = {
      {"flipped byte",
       [](Archive& a) {
         const fs::path f = a.folder("5001") / "mesaj.zip";
         std::string b = slurp(f);
         // Turns 'z' (0x7a) into '{' (0x7b). The size stays the same, so the comparison of
         // contents has to catch it, and the state is changed rather than resized.
         b[40000] ^= 0x01;
         put(f, b);
       },
       {"modificat 5001 " + under("5001") + " mesaj.zip:changed"}},
      {"truncated file",
       [](Archive& a) { fs::resize_file(a.folder("5001") / "mesaj.zip", 4096); },
       {"modificat 5001 " + under("5001") + " mesaj.zip:resized"}},
      {"meta.txt edited",
       [](Archive& a) {
         const fs::path f = a.folder("5002") / "meta.txt";
         std::string t = slurp(f);
         // The replacement is also seven characters long, which keeps the file's size. The word
         // comes from the message title that msg() sets.
         t.replace(t.find("Factura"), 7, "Factur_");
         put(f, t);
       },
       {"modificat 5002 " + under("5002") + " meta.txt:changed"}},
      {"removed message",
       [](Archive& a) { fs::remove_all(a.folder("5002")); },
       {"lipsește 5002 " + under("5002")}},
      {"message file removed, meta.txt left",
       [](Archive& a) { fs::remove(a.folder("5003") / "mesaj.zip"); },
       {"modificat 5003 " + under("5003") + " mesaj.zip:missing"}},
      {"message file swapped for a link",
       [](Archive& a) {
         const fs::path f = a.folder("5001") / "mesaj.zip";
         // The link leads to the very same bytes, yet the file must be reported: reading through
         // the link would wrongly find it unchanged.
         fs::rename(f, a.tmp.path / "elsewhere.zip");
         fs::create_symlink(a.tmp.path / "elsewhere.zip", f);
       },
       {"modificat 5001 " + under("5001") + " mesaj.zip:unreadable"}},
      {"added message",
       [](Archive& a) { a.save("5004", "zip", "PK new"); },
       {"nou 5004 " + under("5004") + " mesaj.zip:new meta.txt:new"}},
      {"another message file put beside a recorded one",
       [](Archive& a) { put(a.folder("5002") / "mesaj.bin", "shadow"); },
       {"nou 5002 " + under("5002") + " mesaj.bin:new"}},
      {"several at once, by folder",
       [](Archive& a) {
         // Done in the reverse of the expected order, so the findings are shown to be sorted by
         // folder and not by when the change was made.
         fs::remove_all(a.folder("5003"));
         fs::resize_file(a.folder("5001") / "mesaj.zip", 0);
       },
       {"modificat 5001 " + under("5001") + " mesaj.zip:resized",
        "lipsește 5003 " + under("5003")}},
  };
  for (const Tamper& c : cases) {
    SCOPED_TRACE(c.name);
    // A new archive for each case, so that one change cannot show up in the findings of the next.
    Archive a;
    auto fp = a.open();
    ASSERT_TRUE(fp);
    ASSERT_TRUE(fp->recordStore());
    c.change(a);
    // Taken after the change but before the check, so a later difference can only come from the
    // check.
    const auto before = snapshot(a.root);
    auto check = fp->verify();
    ASSERT_TRUE(check) << check.error().text();
    EXPECT_EQ(summary(*check), c.expected);
    EXPECT_FALSE(check->intact());
    // Reported, never repaired (nor its times touched).
    EXPECT_EQ(snapshot(a.root), before);
    // What was new is recorded now; what changed stays as first recorded.
    auto second = fp->verify();
    ASSERT_TRUE(second);
    std::vector<std::string> still;
    for (const std::string& line : c.expected) {
      // Lines for new entries are dropped from what the second check should say, because the first
      // one recorded them under the default options.
      if (line.rfind("nou ", 0) != 0) still.push_back(line);
    }
    EXPECT_EQ(summary(*second), still);
  }
}

TEST(Integrity, NewMessagesAreOnlyReportedWhenAskedNotToRecord) {
  Archive a;
  auto fp = a.open();
  ASSERT_TRUE(fp);
  VerifyOptions report;
  report.recordNew = false;
  // The second round must match the first: if a check had recorded something despite recordNew
  // being false, the three findings would be gone by then.
  for (int i = 0; i < 2; ++i) {
    auto check = fp->verify(report);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->findings.size(), 3u);
    EXPECT_TRUE(check->firstRecording());
    EXPECT_EQ(check->newlyRecorded, 0u);
  }
  auto counts = fp->counts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->files, 0u);
}

TEST(Integrity, APassRecordsWhatItStoresAndAFirstRecordIsNeverOverwritten) {
  Archive a;
  auto fp = a.open();
  ASSERT_TRUE(fp);
  const anaf::Message m = msg("6001", "FACTURA TRIMISA");
  ASSERT_TRUE(a.st.Save("PK first", "zip", m));
  // Describes the saved message by folder, kind and metadata, which is what record() takes to find
  // the files.
  const store::StoredMessage described = store::Describe(a.st.dir(m), "zip", m);
  auto r = fp->record(described);
  ASSERT_TRUE(r) << r.error().text();
  // The message file and meta.txt.
  EXPECT_EQ(*r, 2u);

  // The same message saved again with other bytes: its record stays the first.
  ASSERT_TRUE(a.st.Save("PK second", "zip", m));
  r = fp->record(described);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  auto check = fp->verify();
  ASSERT_TRUE(check);
  // The three others were never recorded; 6001 was, and changed since.
  ASSERT_EQ(check->findings.size(), 4u);
  // Findings are ordered by folder, and FACTURA_TRIMISA sorts after FACTURA_PRIMITA, so 6001 comes
  // fourth, behind 5001 to 5003.
  EXPECT_EQ(summary(*check)[3], "modificat 6001 RO123/FACTURA_TRIMISA/6001 mesaj.zip:resized");

  // A folder outside the store is refused, not recorded under a made-up name.
  store::StoredMessage outside = described;
  outside.folder = a.tmp.path / "elsewhere";
  auto refused = fp->record(outside);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), "not-under-root");
}

TEST(Integrity, TheRecordLivesInTheDataFolderAloneAndOutlivesTheIndex) {
  Archive a;
  const fs::path cache = a.tmp.path / "cache";
  fs::create_directories(cache);
  put(cache / "arhiva-0123456789abcdef.sqlite", "the disposable index");
  const auto storeBefore = snapshot(a.root);
  {
    // The inner scope destroys the record before the data folder is listed, so that side files
    // SQLite may keep beside an open database do not enter the list.
    auto fp = a.open();
    ASSERT_TRUE(fp);
    ASSERT_TRUE(fp->recordStore());
  }
  // Nothing written beside the messages, and only the record in the data folder.
  EXPECT_EQ(snapshot(a.root), storeBefore);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(a.data)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"amprente.sqlite"});
  struct stat st {};
  ASSERT_EQ(::stat((a.data / "amprente.sqlite").c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The index thrown away and its folder gone, the record still proves.
  fs::remove_all(cache);
  fs::resize_file(a.folder("5002") / "mesaj.pdf", 3);
  // A second open in the same folder: the finding below has to come from what the earlier object
  // wrote to disk.
  auto fp = a.open();
  ASSERT_TRUE(fp);
  auto check = fp->verify();
  ASSERT_TRUE(check);
  EXPECT_EQ(summary(*check),
            std::vector<std::string>{"modificat 5002 " + under("5002") + " mesaj.pdf:resized"});
}

TEST(Integrity, EachStoreHasItsOwnRecordInTheOneFile) {
  Archive a;
  const fs::path other = a.tmp.path / "alta";
  store::Store second(other);
  ASSERT_TRUE(store::New(other));
  // Saved in the second store only, so it must be the sole message that store's check mentions.
  ASSERT_TRUE(second.Save("PK other", "zip", msg("7001")));
  {
    auto fp = a.open();
    ASSERT_TRUE(fp);
    ASSERT_TRUE(fp->recordStore());
  }
  // The same root named another way (relative, with a trailing slash) is the same store.
  const fs::path cwd = fs::current_path();
  // The relative name has to resolve while this is the current folder. It is changed back right
  // after Open, so the later verify also shows that the root does not depend on the folder the
  // process is in by then.
  fs::current_path(a.tmp.path);
  auto same = Fingerprints::Open(a.data, "spv/");
  fs::current_path(cwd);
  ASSERT_TRUE(same);
  auto sameCheck = same.value()->verify();
  ASSERT_TRUE(sameCheck);
  EXPECT_TRUE(sameCheck->intact());

  // Opened while the first store's record is still open on the same file, so the two must be able
  // to share it.
  auto fp2 = Fingerprints::Open(a.data, other);
  ASSERT_TRUE(fp2);
  auto check = fp2.value()->verify();
  ASSERT_TRUE(check);
  // The first store's three messages are not "missing" from the second.
  EXPECT_EQ(summary(*check), std::vector<std::string>{"nou 7001 " + under("7001") +
                                                       " mesaj.zip:new meta.txt:new"});
  EXPECT_TRUE(check->firstRecording());
}

TEST(Integrity, ADamagedOrForeignRecordIsSetAsideWithOneNoticeAndKept) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string foreign;
  {
    TempDir t;
    const fs::path f = t.path / "x.sqlite";
    // Needs the sqlite3 command on the PATH. The result is a valid database with a table named
    // files but other columns, so being readable by SQLite is not enough to be accepted.
    ASSERT_EQ(std::system(("sqlite3 " + f.string() +
                           " 'CREATE TABLE files(a); INSERT INTO files VALUES(1);'").c_str()),
              0);
    // Read into memory here because the temporary folder is removed at the end of this scope.
    foreign = slurp(f);
  }
  const std::vector<Case> cases = {
      {"garbage", "this is not a database at all, just some text written over it"},
      {"SQLite header, body cut", std::string("SQLite format 3\0", 16) + std::string(200, '\x07')},
      {"another program's database", foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Archive a;
    fs::create_directories(a.data);
    put(a.data / "amprente.sqlite", c.bytes);
    auto fp = a.open();
    ASSERT_TRUE(fp);
    ASSERT_EQ(a.notices.size(), 1u);
    EXPECT_NE(a.notices[0].find("pus deoparte"), std::string::npos) << a.notices[0];
    // The old file is kept whole under another name, beside the new one.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(a.data)) {
      // Matches by prefix; whatever follows the dash in the name is left open.
      if (e.path().filename().string().rfind("amprente.sqlite.deteriorat-", 0) == 0) {
        aside.push_back(e.path());
      }
    }
    ASSERT_EQ(aside.size(), 1u);
    // Compared byte for byte: the old file is moved, not repaired or truncated.
    EXPECT_EQ(slurp(aside[0]), c.bytes);
    ASSERT_TRUE(fp->recordStore());
    auto check = fp->verify();
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->intact());
    // The new record opens again without a word.
    fp.reset();
    // Drops the notice from the first open, so that a notice found after the next one must be new.
    a.notices.clear();
    ASSERT_TRUE(a.open());
    EXPECT_TRUE(a.notices.empty());
  }
}

TEST(Integrity, ARecordThatIsNotAPlainFileIsRefusedAndLeftAsItIs) {
  Archive a;
  fs::create_directories(a.data);
  const fs::path target = a.tmp.path / "forged.sqlite";
  // SQLite takes an empty file for a new, empty database. If the link were followed, the open
  // could succeed and write here, which the check that target is still empty would reveal.
  put(target, "");
  fs::create_symlink(target, a.data / "amprente.sqlite");
  auto linked = Fingerprints::Open(a.data, a.root);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), "link");
  EXPECT_TRUE(fs::is_symlink(a.data / "amprente.sqlite"));
  EXPECT_EQ(slurp(target), "");

  // Removes the link itself, not its target, and frees the name for the next case.
  fs::remove(a.data / "amprente.sqlite");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so the
  // file type has to be settled without such an open.
  ASSERT_EQ(::mkfifo((a.data / "amprente.sqlite").c_str(), 0600), 0);
  auto fifo = Fingerprints::Open(a.data, a.root);  // must not hang
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind(), "not-a-file");
  EXPECT_TRUE(fs::is_fifo(a.data / "amprente.sqlite"));
}

TEST(Integrity, ACheckReportsItsProgressAndStopsWhenAsked) {
  Archive a;
  // With the three from the fixture this makes the 43 messages expected below.
  for (int i = 0; i < 40; ++i) a.save(std::to_string(8000 + i), "zip", std::string(300000, 'x'));
  auto fp = a.open();
  ASSERT_TRUE(fp);
  ASSERT_TRUE(fp->recordStore());

  std::vector<Progress> seen;
  VerifyOptions whole;
  whole.progress = [&](const Progress& p) { seen.push_back(p); };
  auto check = fp->verify(whole);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->intact());
  ASSERT_FALSE(seen.empty());
  // The last report must describe the finished check: past the walking stage, with totals equal to
  // those of the result.
  EXPECT_FALSE(seen.back().walking);
  EXPECT_EQ(seen.back().messages, 43u);
  EXPECT_EQ(seen.back().messagesTotal, 43u);
  EXPECT_EQ(seen.back().files, check->files);
  EXPECT_EQ(seen.back().bytes, check->bytes);

  // Stopped, with a message gone meanwhile: a stopped check reports
  // nothing missing, and is not intact.
  fs::remove_all(a.folder("8039"));
  std::stop_source stop;
  VerifyOptions stopping;
  stopping.stop = stop.get_token();
  // Requested before verify starts, so the outcome does not depend on timing.
  stop.request_stop();
  auto stopped = fp->verify(stopping);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->stopped);
  EXPECT_FALSE(stopped->intact());
  // A message the check did not get to cannot be told apart from one that is gone, so a stopped
  // check must not claim any as missing.
  for (const Finding& f : stopped->findings) EXPECT_NE(f.change, Change::Missing);
}

TEST(Integrity, TheReportSaysEachFindingInRomanian) {
  FileFinding f;
  f.name = "mesaj.zip";
  const std::vector<std::pair<FileState, std::string>> cases = {
      {FileState::Changed, "mesaj.zip: alt conținut (aceeași dimensiune)"},
      {FileState::Resized, "mesaj.zip: altă dimensiune (120 → 96 octeți)"},
      {FileState::Missing, "mesaj.zip: lipsește"},
      {FileState::New, "mesaj.zip: fișier nou"},
      {FileState::Unreadable, "mesaj.zip: nu poate fi citit (Permission denied)"},
  };
  // One finding is reused for all states. The sizes may show only in the Resized text and the
  // error only in the Unreadable one; the other texts must ignore them although they are set.
  f.recordedSize = 120;
  f.size = 96;
  f.error = "Permission denied";
  for (const auto& [state, text] : cases) {
    f.state = state;
    EXPECT_EQ(DescribeFile(f), text);
  }
  EXPECT_EQ(ChangeWord(Change::Changed), "modificat");
  EXPECT_EQ(ChangeWord(Change::Missing), "lipsește");
  EXPECT_EQ(ChangeWord(Change::New), "nou");
}

}  // namespace
}  // namespace kelvarin::archive::test
