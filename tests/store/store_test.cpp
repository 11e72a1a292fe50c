#include "store/store.hpp"
#include "store/lock.hpp"
#include "store/lookup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace st = kelvarin::store;
using kelvarin::anaf::Message;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelvarin-store-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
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

unsigned mode(const fs::path& p) {
  struct stat s {};
  EXPECT_EQ(::stat(p.c_str(), &s), 0) << p;
  return s.st_mode & 07777;
}

Message msg(std::string cif, std::string tip, std::string id) {
  Message m;
  m.DataCreare = "202501021030";
  m.CIF = std::move(cif);
  m.IDSolicit = "5001";
  m.Detalii = "Factura 7 de la X";
  m.Tip = std::move(tip);
  m.ID = std::move(id);
  return m;
}

// Every path below `top`, relative to it.
std::set<std::string> tree(const fs::path& top) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    out.insert(fs::relative(e.path(), top).string());
  }
  return out;
}

}  // namespace

TEST(Safe, MapsEveryCharacterToANameSafeOne) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"RO123", "RO123"},
      {"  RO 123 \t\n", "RO_123"},
      {"a/b", "a-b"},
      {"a\\b:c", "a-b-c"},
      {"Factură", "Factur-"},  // one "-" for a two-byte letter
      {"ș ț", "-_-"},
      {"€", "-"},  // three bytes, one character
      {std::string("a\xff\xfe"
                   "b"),
       "a--b"},  // one "-" per invalid byte
      {std::string("a\0b", 3), "a-b"},
      {"a\tb", "a-b"},         // inner white space other than a space
      {"\u00a0x\u2003", "x"},  // Unicode spaces are trimmed
      {"x-y_z.pdf", "x-y_z.pdf"},
      {"", ""},
      {" \t ", ""},
      {".", "-"},
      {"..", "--"},
      {" .. ", "--"},
      {"...", "..."},
      {"./..", ".-.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(st::safe(c.in), c.want) << "input: " << c.in;
  }
}

TEST(Store, FolderOfAMessage) {
  const st::Store s("out");
  struct Case {
    Message m;
    std::string want;
  };
  const std::vector<Case> cases = {
      {msg(" RO 123 ", "FACTURA PRIMITA", "3001"), "out/RO_123/FACTURA_PRIMITA/3001"},
      {msg("RO/9", "FACTURA TRIMISA", "1"), "out/RO-9/FACTURA_TRIMISA/1"},
      {msg("", "ERORI FACTURA", "2"), "out/necunoscut/ERORI_FACTURA/2"},
      {msg(" \t", "T", "2"), "out/necunoscut/T/2"},
      {msg("123", "T", ""), "out/123/T"},
      {msg("123", "T", "  "), "out/123/T"},
      {msg("123", "", "5"), "out/123/5"},
      {msg("", "", ""), "out/necunoscut"},
      {msg("123", "T", "."), "out/123/T/-"},
      {msg("123", "T", ".."), "out/123/T/--"},
      {msg("..", "..", ".."), "out/--/--/--"},
      {msg("../../etc", "/", "/passwd"), "out/..-..-etc/-/-passwd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.dir(c.m).string(), c.want) << c.m.CIF << "|" << c.m.Tip << "|" << c.m.ID;
  }
  // Cleaning touches only the root's own spelling.
  EXPECT_EQ(st::Store("a//b/./c/../").dir(msg("1", "T", "2")).string(), "a/b/1/T/2");
  EXPECT_EQ(st::Store("/x/..").dir(msg("1", "T", "2")).string(), "/1/T/2");
}

TEST(Store, SaveWritesMessageAndMetaWithModes) {
  TempDir t;
  const fs::path root = t.path / "spv" / "out";
  auto s = st::New(root);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(mode(t.path / "spv"), 0700u);
  EXPECT_EQ(mode(root), 0700u);

  Message m = msg("RO 123", "FACTURA PRIMITA", "3001");
  m.Detalii = "two\nlines";
  const std::string data("PK\x03\x04\0\xff", 6);
  auto p = s->Save(data, "zip", m);
  ASSERT_TRUE(p.ok()) << p.error().text();
  const fs::path folder = root / "RO_123" / "FACTURA_PRIMITA" / "3001";
  EXPECT_EQ(*p, folder / "mesaj.zip");
  EXPECT_EQ(slurp(*p), data);
  EXPECT_EQ(slurp(folder / "meta.txt"),
            "id=3001\ntip=FACTURA PRIMITA\ncif=RO 123\ndata_creare=202501021030\n"
            "id_solicitare=5001\ndetalii=two\nlines\n");
  for (const fs::path& d : {root / "RO_123", root / "RO_123" / "FACTURA_PRIMITA", folder}) {
    EXPECT_EQ(mode(d), 0700u) << d;
  }
  EXPECT_EQ(mode(*p), 0600u);
  EXPECT_EQ(mode(folder / "meta.txt"), 0600u);
  EXPECT_EQ(tree(folder), (std::set<std::string>{"mesaj.zip", "meta.txt"}));

  auto r = s->Read(m);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data, data);
  EXPECT_EQ(r->kind, "zip");
  auto loc = s->Locate(m);
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(loc->file, *p);
  EXPECT_EQ(loc->kind, "zip");
}

TEST(Store, SavingAgainOverwritesAndKeepsModeAndOtherKinds) {
  TempDir t;
  auto s = st::New(t.path);
  ASSERT_TRUE(s.ok());
  const Message m = msg("1", "T", "9");
  ASSERT_TRUE(s->Save("a long first content", "pdf", m).ok());
  ASSERT_TRUE(s->Save("bin copy", "bin", m).ok());
  const fs::path folder = s->dir(m);
  ::chmod((folder / "mesaj.pdf").c_str(), 0640);
  Message m2 = m;
  m2.Detalii = "changed";  // same folder, new meta
  auto p = s->Save("short", "pdf", m2);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(slurp(*p), "short");
  EXPECT_EQ(mode(*p), 0640u);
  EXPECT_NE(slurp(folder / "meta.txt").find("detalii=changed\n"), std::string::npos);
  EXPECT_EQ(tree(folder), (std::set<std::string>{"mesaj.bin", "mesaj.pdf", "meta.txt"}));
  // bin sorts before pdf
  auto r = s->Read(m);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, "bin");
  EXPECT_EQ(r->data, "bin copy");
}

TEST(Store, WhatReadsAsNotFound) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    std::vector<std::string> dirs;
    bool found;
    std::string kind, data;
  };
  const std::vector<Case> cases = {
      {"no folder", {}, {}, false, "", ""},
      {"empty folder", {}, {""}, false, "", ""},
      {"only meta", {{"meta.txt", "id=1\n"}}, {}, false, "", ""},
      {"only marker", {{"ingested.orvane", "ok\n"}}, {}, false, "", ""},
      {"prefix is case-sensitive", {{"MESAJ.pdf", "x"}, {"mesaj", "x"}}, {}, false, "", ""},
      // What a crash between writing and renaming leaves behind.
      {"leftover temporary", {{".tmp-mesaj.pdf-0123456789abcdef", "half"}}, {}, false, "", ""},
      {"temporary beside a stored copy",
       {{".tmp-mesaj.bin-0123456789abcdef", "half"}, {"mesaj.pdf", "whole"}},
       {},
       true,
       "pdf",
       "whole"},
      {"byte order", {{"mesaj.zip", "z"}, {"mesaj.pdf", "p"}}, {}, true, "pdf", "p"},
      {"empty kind", {{"mesaj.", "e"}, {"mesaj.bin", "b"}}, {}, true, "", "e"},
      {"empty file", {{"mesaj.xml", ""}}, {}, true, "xml", ""},
      // The first entry cannot be read as a file; later ones are not tried.
      {"first unreadable", {{"mesaj.pdf", "p"}}, {"mesaj.bin"}, false, "", ""},
  };
  for (const auto& c : cases) {
    TempDir t;
    const st::Store s(t.path);
    const Message m = msg("1", "T", "9");
    const fs::path folder = s.dir(m);
    if (!c.files.empty() || !c.dirs.empty()) fs::create_directories(folder);
    for (const auto& d : c.dirs) fs::create_directories(folder / d);
    for (const auto& [name, content] : c.files) put(folder / name, content);
    auto r = s.Read(m);
    auto loc = s.Locate(m);
    ASSERT_EQ(r.has_value(), c.found) << c.name;
    ASSERT_EQ(loc.has_value(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(r->kind, c.kind) << c.name;
      EXPECT_EQ(r->data, c.data) << c.name;
      EXPECT_EQ(loc->kind, c.kind) << c.name;
      EXPECT_EQ(loc->file, folder / ("mesaj." + c.kind)) << c.name;
    }
  }
}

TEST(Store, FolderPathIsAFile) {
  TempDir t;
  const st::Store s(t.path);
  const Message m = msg("1", "T", "9");
  fs::create_directories(s.dir(m).parent_path());
  put(s.dir(m), "not a folder");
  EXPECT_FALSE(s.Read(m).has_value());
  EXPECT_FALSE(s.Locate(m).has_value());
  EXPECT_FALSE(s.Ingested(m));
  auto r = s.Save("x", "pdf", m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "creating \"" + s.dir(m).string() + "\": mkdir " + s.dir(m).string() +
                                  ": Not a directory");
  ASSERT_NE(r.error().cause(), nullptr);
}

TEST(Store, IngestMarker) {
  TempDir t;
  auto s = st::New(t.path);
  ASSERT_TRUE(s.ok());
  const Message m = msg("1", "T", "9");
  EXPECT_FALSE(s->Ingested(m));
  // No folder: the marker is not written and the error says why.
  auto missing = s->MarkIngested(m);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("ingested.orvane"), std::string::npos);

  ASSERT_TRUE(s->Save("x", "pdf", m).ok());
  EXPECT_FALSE(s->Ingested(m));
  const fs::path marker = s->dir(m) / "ingested.orvane";
  put(marker, "");  // any content counts, an empty one too
  EXPECT_TRUE(s->Ingested(m));
  put(marker, "whatever was there before");
  ASSERT_TRUE(s->MarkIngested(m).ok());
  EXPECT_EQ(slurp(marker), "ok\n");
  fs::remove(marker);
  ASSERT_TRUE(s->MarkIngested(m).ok());
  EXPECT_EQ(slurp(marker), "ok\n");
  EXPECT_EQ(mode(marker), 0600u);
  EXPECT_TRUE(s->Ingested(m));
}

TEST(Store, NewFailures) {
  auto empty = st::New("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "creating output dir \"\": mkdir : No such file or directory");
  ASSERT_NE(empty.error().cause(), nullptr);

  TempDir t;
  put(t.path / "file", "x");
  const fs::path root = t.path / "file" / "out";
  auto blocked = st::New(root);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().text(), "creating output dir \"" + root.string() + "\": mkdir " +
                                        (t.path / "file").string() + ": Not a directory");

  // An existing folder is fine and its mode is left alone.
  ::chmod(t.path.c_str(), 0755);
  ASSERT_TRUE(st::New(t.path).ok());
  EXPECT_EQ(mode(t.path), 0755u);
}

TEST(Store, MessageFileThatCannotBeWritten) {
  TempDir t;
  auto s = st::New(t.path);
  ASSERT_TRUE(s.ok());
  const Message m = msg("1", "T", "9");
  fs::create_directories(s->dir(m) / "mesaj.pdf");  // a folder where the file goes
  auto r = s->Save("x", "pdf", m);
  ASSERT_FALSE(r.ok());
  const std::string file = (s->dir(m) / "mesaj.pdf").string();
  EXPECT_EQ(r.error().text().rfind("writing \"" + file + "\": ", 0), 0u) << r.error().text();
  EXPECT_FALSE(fs::exists(s->dir(m) / "meta.txt"));
  EXPECT_EQ(tree(s->dir(m)), (std::set<std::string>{"mesaj.pdf"}));  // no temporary left
}

// No field of a message, however hostile, makes the store write outside its
// root; a part too long for the file system is a plain error.
TEST(Store, HostileFieldsStayInsideTheRoot) {
  TempDir t;
  const fs::path root = t.path / "root";
  auto s = st::New(root);
  ASSERT_TRUE(s.ok());
  const std::string longPart(300, 'a');
  const std::vector<Message> msgs = {
      msg("..", "..", ".."),
      msg("../..", "../../..", "../x"),
      msg("/etc", "/tmp", "/passwd"),
      msg(std::string("a\0/../b", 7), std::string("\0", 1), std::string("..\0", 3)),
      msg("\x01\x02\x1f\x7f", "\n\r", "\xc0\xaf"),        // controls, an overlong "/"
      msg("\xe2\x80\xae..", "\xef\xbc\x8f", "\\..\\.."),  // RTL mark, fullwidth "/"
      msg("1", "T", longPart),
      msg(longPart + longPart, "T", "1"),
  };
  for (const auto& m : msgs) {
    const fs::path d = s->dir(m);
    const auto rel = d.lexically_relative(root);
    ASSERT_FALSE(rel.empty());
    EXPECT_NE(*rel.begin(), "..") << d;
    auto r = s->Save("data", "bin", m);
    if (!r.ok()) {
      EXPECT_EQ(r.error().text().rfind("creating \"", 0), 0u) << r.error().text();
      EXPECT_NE(r.error().text().find("File name too long"), std::string::npos);
    }
  }
  // Nothing appeared beside the root.
  EXPECT_EQ(tree(t.path).count("root"), 1u);
  for (const auto& p : tree(t.path)) {
    EXPECT_EQ(p.rfind("root", 0), 0u) << p;
  }
  // Two of the messages could not be stored (name too long), the others could.
  int stored = 0;
  for (const auto& m : msgs) stored += s->Read(m).has_value() ? 1 : 0;
  EXPECT_EQ(stored, static_cast<int>(msgs.size()) - 2);
}

TEST(Store, KindWithASeparatorIsRefused) {
  TempDir t;
  auto s = st::New(t.path / "root");
  ASSERT_TRUE(s.ok());
  auto r = s->Save("x", "/../../../x", msg("1", "T", "9"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("invalid kind"), std::string::npos);
  EXPECT_FALSE(fs::exists(t.path / "x"));
}

// A link planted anywhere below the root is never followed: nothing is
// written through it or read from it, and the message fails with an error
// naming the link. The root itself may be a link.
TEST(Store, LinksBelowTheRootAreRefused) {
  struct Case {
    std::string name;
    std::string at;      // where the link is planted, relative to the root
    bool toFolder;       // the link points at a folder (else at a file)
    std::string error;   // the end of Save's error
  };
  const std::vector<Case> cases = {
      {"CIF folder", "1", true, "/1 is a symbolic link, not a folder"},
      {"Tip folder", "1/T", true, "/1/T is a symbolic link, not a folder"},
      {"message folder", "1/T/9", true, "/1/T/9 is a symbolic link, not a folder"},
      {"message file", "1/T/9/mesaj.pdf", false, "/1/T/9/mesaj.pdf is a symbolic link, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path root = t.path / "root", outside = t.path / "outside";
    fs::create_directories(outside);
    put(outside / "secret.txt", "the user's private file");
    auto s = st::New(root);
    ASSERT_TRUE(s.ok());
    const Message m = msg("1", "T", "9");
    const fs::path link = root / c.at;
    fs::create_directories(link.parent_path());
    if (c.toFolder) {
      fs::create_directory_symlink(outside, link);
    } else {
      fs::create_symlink(outside / "secret.txt", link);
    }
    EXPECT_FALSE(s->Read(m).has_value()) << "nothing is read through the link";
    EXPECT_FALSE(s->Locate(m).has_value());
    auto r = s->Save("%PDF new", "pdf", m);
    ASSERT_FALSE(r.ok());
    const std::string& text = r.error().text();
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), c.error.size())), c.error) << text;
    if (c.toFolder) {
      EXPECT_FALSE(s->MarkIngested(m).ok());
    }
    // Outside is as it was: no folder, no file, no marker written there.
    EXPECT_EQ(tree(outside), (std::set<std::string>{"secret.txt"}));
    EXPECT_EQ(slurp(outside / "secret.txt"), "the user's private file");
    EXPECT_TRUE(fs::is_symlink(link)) << "the link itself stays";
  }

  // The root may be a link: users point it at another disk.
  TempDir t;
  fs::create_directories(t.path / "disk");
  fs::create_directory_symlink(t.path / "disk", t.path / "root");
  auto s = st::New(t.path / "root");
  ASSERT_TRUE(s.ok());
  const Message m = msg("1", "T", "9");
  auto p = s->Save("%PDF", "pdf", m);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(*p, t.path / "root" / "1" / "T" / "9" / "mesaj.pdf");
  EXPECT_EQ(slurp(t.path / "disk" / "1" / "T" / "9" / "mesaj.pdf"), "%PDF");
  ASSERT_TRUE(s->Read(m).has_value());
}

// Distinct messages whose names come out the same each keep their own copy:
// the second goes to a sibling folder, and neither ever reads the other's.
TEST(Store, CollidingMessagesKeepFoldersOfTheirOwn) {
  struct Case {
    std::string name;
    Message first, second;
  };
  const std::vector<Case> cases = {
      {"space and underscore", msg("1", "T", "a b"), msg("1", "T", "a_b")},
      {"slash and colon", msg("1", "T", "x/y"), msg("1", "T", "x:y")},
      {"CIF with spaces around", msg(" 123 ", "T", "7"), msg("123", "T", "7")},
      {"CIF with spaces around, the other way", msg("123", "T", "7"), msg(" 123 ", "T", "7")},
      {"an id named like the marker of an id-less message", msg("1", "T", ""),
       msg("1", "T", "ingested.orvane")},
      {"the same, the other way", msg("1", "T", "ingested.orvane"), msg("1", "T", "")},
      {"an id named like a message file", msg("1", "T", ""), msg("1", "T", "mesaj.pdf")},
      // meta.txt writes values as they are: a trailing line break must not
      // make one message's lines read as another's.
      {"CIF with a trailing line break", msg("1\n", "T", "7"), msg("1", "T", "7")},
      {"CIF with a trailing line break, the other way", msg("1", "T", "7"), msg("1\n", "T", "7")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto s = st::New(t.path);
    ASSERT_TRUE(s.ok());
    auto p1 = s->Save("first", "pdf", c.first);
    ASSERT_TRUE(p1.ok()) << p1.error().text();
    EXPECT_FALSE(s->Read(c.second).has_value()) << "the first message's copy is not the second's";
    EXPECT_FALSE(s->Locate(c.second).has_value());
    ASSERT_TRUE(s->MarkIngested(c.first).ok());
    EXPECT_FALSE(s->Ingested(c.second));
    auto p2 = s->Save("second", "pdf", c.second);
    ASSERT_TRUE(p2.ok()) << p2.error().text();
    EXPECT_NE(p1->parent_path(), p2->parent_path());
    ASSERT_TRUE(s->Read(c.first).has_value());
    ASSERT_TRUE(s->Read(c.second).has_value());
    EXPECT_EQ(s->Read(c.first)->data, "first");
    EXPECT_EQ(s->Read(c.second)->data, "second");
    EXPECT_TRUE(s->Ingested(c.first));
    EXPECT_FALSE(s->Ingested(c.second));
    auto f2 = s->folder(c.second);
    ASSERT_TRUE(f2.ok());
    EXPECT_EQ(*f2, p2->parent_path());
  }

  // A folder whose safe name is the raw value stays where it always was, and
  // a copy stored before meta.txt named its owner is still found.
  TempDir t;
  auto s = st::New(t.path);
  ASSERT_TRUE(s.ok());
  const Message plain = msg("123", "T", "3001");
  fs::create_directories(s->dir(plain));
  put(s->dir(plain) / "mesaj.pdf", "old");
  ASSERT_TRUE(s->Read(plain).has_value());
  auto p = s->Save("new", "pdf", plain);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, s->dir(plain) / "mesaj.pdf");
  EXPECT_EQ(st::siblingName("a_b", msg("1", "T", "a_b")).rfind("a_b~", 0), 0u);
  EXPECT_EQ(st::siblingName("a_b", msg("1", "T", "a_b")).size(), 3u + 1u + 8u);
}

// One run per output folder: while one holds the folder's lock a second is
// refused at once, with a text for the user naming the folder.
// A FIFO planted as a folder's meta.txt would block a plain open for good:
// the folder reads as another message's, and the save goes to the sibling.
TEST(Store, APlantedFifoNeverHangsASave) {
  TempDir t;
  auto s = st::New(t.path);
  ASSERT_TRUE(s.ok());
  const Message m = msg("9", "FACTURA", "4001");
  fs::create_directories(s->dir(m));
  ASSERT_EQ(::mkfifo((s->dir(m) / "meta.txt").c_str(), 0600), 0);
  auto saved = s->Save("%PDF", "pdf", m);
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(saved->parent_path().filename(), st::siblingName("4001", m));
  const auto back = s->Read(m);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->data, "%PDF");
}

TEST(Store, OneRunPerOutputFolder) {
  TempDir t;
  auto first = st::LockRoot(t.path);
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = st::LockRoot(t.path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(),
            "dosarul de ieșire \"" + t.path.string() +
                "\" este folosit deja de altă rulare (în această fereastră sau în alt proces); "
                "oprește cealaltă rulare sau alege alt dosar de ieșire");
  // Another folder is free, and this one is once the first run ends.
  TempDir other;
  EXPECT_TRUE(st::LockRoot(other.path).ok());
  *first = st::Lock{};
  EXPECT_TRUE(st::LockRoot(t.path).ok());
  // A planted link in the lock file's place is not followed.
  TempDir planted;
  fs::create_symlink(t.path / "elsewhere", planted.path / ".kelvarin.lock");
  EXPECT_FALSE(st::LockRoot(planted.path).ok());
  EXPECT_FALSE(fs::exists(t.path / "elsewhere"));
}

// The pass's look-up answers as Locate and Ingested do, on the first pass
// (folders listed) and on later ones (remembered files checked), whatever
// changed on disk in between.
TEST(StoreLookup, AnswersAsLocateAndIngestedAcrossPasses) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder)> between;  // done between the passes
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const fs::path&) {}},
      {"the file removed", [](const fs::path& d) { fs::remove(d / "mesaj.pdf"); }},
      {"the marker removed", [](const fs::path& d) { fs::remove(d / "ingested.orvane"); }},
      {"another kind instead",
       [](const fs::path& d) {
         fs::remove(d / "mesaj.pdf");
         std::ofstream(d / "mesaj.zip") << "PK";
       }},
      {"the file now a link",
       [](const fs::path& d) {
         fs::rename(d / "mesaj.pdf", d / "elsewhere.pdf");
         fs::create_symlink(d / "elsewhere.pdf", d / "mesaj.pdf");
       }},
      {"the file now a folder",
       [](const fs::path& d) {
         fs::remove(d / "mesaj.pdf");
         fs::create_directory(d / "mesaj.pdf");
       }},
      {"the folder removed", [](const fs::path& d) { fs::remove_all(d); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto s = st::New(dir.path);
    ASSERT_TRUE(s.ok());
    const auto m = msg("9", "FACTURA", "7001");
    const auto never = msg("9", "FACTURA", "7002");
    ASSERT_TRUE(s->Save("%PDF", "pdf", m).ok());
    ASSERT_TRUE(s->MarkIngested(m).ok());
    st::Lookup look(*s);
    auto same = [&](const Message& x) {
      for (const bool withMarker : {true, false}) {
        const st::Presence p = look.find(x, withMarker);
        EXPECT_EQ(p.stored, s->Locate(x).has_value()) << x.ID;
        EXPECT_EQ(p.ingested, withMarker && s->Ingested(x)) << x.ID;
      }
    };
    look.newPass();
    same(m);
    same(never);
    c.between(s->dir(m));
    look.newPass();
    same(m);
    same(never);
  }
}

// What a save cut by a crash or a power cut leaves (its temporary files)
// goes when a pass looks the message up, holding the run's lock; nothing
// else does, however much it looks like one.
TEST(StoreLookup, RemovesOnlyWhatAnInterruptedSaveLeft) {
  TempDir dir;
  auto s = st::New(dir.path);
  ASSERT_TRUE(s.ok());
  const auto stored = msg("9", "FACTURA", "7001");
  const auto cut = msg("9", "FACTURA", "7002");  // its save never finished
  ASSERT_TRUE(s->Save("%PDF", "pdf", stored).ok());
  const fs::path a = s->dir(stored);
  const fs::path b = s->dir(cut);
  fs::create_directories(b);
  const std::vector<fs::path> leftovers = {
      a / ".tmp-mesaj.pdf-0123456789abcdef", a / ".tmp-meta.txt-fedcba9876543210",
      b / ".tmp-mesaj.zip-00000000deadbeef", b / ".tmp-meta.txt-a1b2c3d4e5f60718"};
  for (const auto& p : leftovers) put(p, std::string(54857, 'x'));
  const std::vector<fs::path> kept = {
      a / ".tmp-mesaj.pdf-0123456789ABCDEF",   // not the digits it writes
      a / ".tmp-mesaj.pdf-0123456789abcde",    // one short
      a / ".tmp-notes.txt-0123456789abcdef",   // not a file the store writes
      a / "x.tmp-meta.txt-0123456789abcdef",   // not its prefix
      a / ".tmp-meta.txt-0123456789abcdef~",   // more after the digits
      a / "notes.txt",
  };
  for (const auto& p : kept) put(p, "mine");
  // Not plain files: never removed, whatever their names.
  fs::create_directory(b / ".tmp-mesaj.pdf-1111111111111111");
  fs::create_symlink(a / "notes.txt", b / ".tmp-meta.txt-2222222222222222");

  st::Lookup look(*s);
  look.newPass();
  EXPECT_TRUE(look.find(stored, true).stored);
  EXPECT_FALSE(look.find(cut, true).stored);
  EXPECT_EQ(look.takeLeftoversRemoved(), 4u);
  EXPECT_EQ(look.takeLeftoversRemoved(), 0u);
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  for (const auto& p : kept) EXPECT_EQ(slurp(p), "mine") << p;
  EXPECT_TRUE(fs::is_directory(b / ".tmp-mesaj.pdf-1111111111111111"));
  EXPECT_TRUE(fs::is_symlink(b / ".tmp-meta.txt-2222222222222222"));
  // The message cut short is saved as any other, and read back whole.
  ASSERT_TRUE(s->Save("PK-zip", "zip", cut).ok());
  EXPECT_EQ(s->Read(cut)->data, "PK-zip");
}
