#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "util/fd.hpp"
#include "util/flush.hpp"
#include "util/read_file.hpp"

namespace fs = std::filesystem;
namespace u = kelvarin::util;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelvarin-atomic-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

}  // namespace

TEST(WriteFileAtomic, NewFileGetsModeAndContent) {
  TempDir d;
  const fs::path p = d.path / "mesaj.pdf";
  ASSERT_TRUE(u::writeFileAtomic(p, std::string("%PDF\0x", 6), fs::perms(0600)).ok());
  EXPECT_EQ(slurp(p), std::string("%PDF\0x", 6));
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator{}), 1);
}

TEST(WriteFileAtomic, ExistingFileKeepsItsModeAndIsReplacedWhole) {
  TempDir d;
  const fs::path p = d.path / "config.json";
  {
    std::ofstream(p) << "a much longer old content";
  }
  fs::permissions(p, fs::perms(0640));
  ASSERT_TRUE(u::writeFileAtomic(p, "new", fs::perms(0600)).ok());
  EXPECT_EQ(slurp(p), "new");
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0640));
}

TEST(WriteFileAtomic, FailureLeavesOldContentAndNoTemporaryFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir d;
  const fs::path p = d.path / "config.json";
  {
    std::ofstream(p) << "old";
  }
  fs::permissions(d.path, fs::perms(0500));
  auto r = u::writeFileAtomic(p, "new", fs::perms(0600));
  fs::permissions(d.path, fs::perms::owner_all);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(slurp(p), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator{}), 1);
}

TEST(WriteFileAtomic, MissingFolderFails) {
  TempDir d;
  auto r = u::writeFileAtomic(d.path / "nope" / "f", "x", fs::perms(0600));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("No such file"), std::string::npos) << r.error().text();
}

// One owner closes a descriptor once: a move hands it over (the old owner
// closes nothing), release gives it up, and a second close of a number the
// system may have given to another file never happens.
TEST(Fd, ClosesWhatItOwnsOnceAndOnlyThat) {
  auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int n = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(n, 0);
  {
    u::Fd a(n);
    u::Fd b(std::move(a));
    EXPECT_FALSE(a.ok());
    u::Fd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), n);
    EXPECT_TRUE(isOpen(n));
  }
  EXPECT_FALSE(isOpen(n));

  n = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    u::Fd a(n);
    EXPECT_EQ(a.release(), n);
  }
  EXPECT_TRUE(isOpen(n));
  u::Fd owner(n);
  EXPECT_EQ(owner.close(), 0);
  EXPECT_FALSE(isOpen(n));
  EXPECT_EQ(owner.close(), 0);  // nothing held any more

  // The flush reports a descriptor it cannot flush; files and folders flush.
  EXPECT_EQ(u::flush(-1, u::Flush::durable), EBADF);
  TempDir d;
  const u::Fd folder(::open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(u::flush(folder.get(), u::Flush::durable), 0);
  const u::Fd file(::open((d.path / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_EQ(u::flush(file.get(), u::Flush::ordered), 0);
}

// What may stand where the program keeps a file of its own: each is refused
// at once (nothing waits on a FIFO, nothing is read through a link), and a
// write replaces it without touching what a link points to.
TEST(RegularFile, WhatStandsInAFilesPlaceIsRefusedAtOnceAndReplacedByAWrite) {
  TempDir d;
  const fs::path target = d.path / "elsewhere.txt";
  {
    std::ofstream(target) << "someone else's";
  }
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* kind;     // of the read's error; "" when the read succeeds
    std::string content;  // read back when it succeeds
  };
  const std::size_t cap = 64;
  const Case cases[] = {
      {"a plain file", [](const fs::path& p) { std::ofstream(p) << "ok"; }, "", "ok"},
      {"a file exactly at the cap", [&](const fs::path& p) { std::ofstream(p) << std::string(cap, 'x'); },
       "", std::string(cap, 'x')},
      {"a link to a plain file", [&](const fs::path& p) { fs::create_symlink(target, p); }, "link",
       ""},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(d.path / "gone", p); },
       "link", ""},
      {"a FIFO nobody writes", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not-a-file", ""},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "os", ""},
      {"a file past the cap",
       [&](const fs::path& p) {
         std::ofstream(p) << "x";
         fs::resize_file(p, std::uintmax_t{1} << 30);  // sparse
       },
       "too-large", ""},
      {"a link to a device without end", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "link", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = d.path / "state.ini";
    c.make(p);
    auto read = u::readRegularFile(p, cap);
    if (*c.kind == '\0') {
      ASSERT_TRUE(read.ok()) << read.error().text();
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ(**read, c.content);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().kind(), c.kind) << read.error().text();
      EXPECT_NE(read.error().text().find(p.string()), std::string::npos) << read.error().text();
    }
    // A write puts a plain file of its own there, except over a folder.
    auto written = u::writeFileAtomic(p, "new", fs::perms(0600));
    if (fs::is_directory(fs::symlink_status(p))) {
      EXPECT_FALSE(written.ok());
      fs::remove(p);
    } else {
      ASSERT_TRUE(written.ok()) << written.error().text();
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
      EXPECT_EQ(slurp(p), "new");
      // A new file's mode, not the mode of what a link pointed to (a plain
      // file keeps its own).
      if (std::string_view(c.kind) == "link" || std::string_view(c.kind) == "not-a-file") {
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0600));
      }
      fs::remove(p);
    }
    EXPECT_EQ(slurp(target), "someone else's");
  }
  // Nothing there: no content and no error.
  auto none = u::readRegularFile(d.path / "absent.ini", cap);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}
