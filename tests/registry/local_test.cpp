// The local register: what it keeps and for how long, what it does with a
// damaged file, its bound, and two programs writing it at once.
#include "registry/local.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "fixtures/pki.hpp"

namespace kelvarin::registry {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDay = 24 * 3600;
constexpr std::int64_t kNow = 1'760'000'000;

Firm firm(std::string cif, std::string date, std::int64_t at, std::string name = "ACME SRL") {
  Firm f;
  f.cif = std::move(cif);
  f.date = std::move(date);
  f.found = true;
  f.fetchedAt = at;
  f.name = std::move(name);
  f.vatPayer = true;
  f.vatPeriods = {{"2011-02-01", "", "", ""}};
  f.inactive = true;
  f.inactiveSince = "2024-03-15";
  return f;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LocalRegister, NamesSevenDaysStatesOneDay) {
  testing::TempDir dir;
  {
    LocalRegister reg(dir.path());
    ASSERT_TRUE(reg.Merge({firm("12345674", "2025-01-02", kNow)}, kNow).ok());
  }
  // Another start of the program reads what the first kept, whole.
  LocalRegister reg(dir.path());
  ASSERT_TRUE(reg.Load(kNow));
  ASSERT_TRUE(reg.State("12345674", "2025-01-02", kNow));
  EXPECT_EQ(*reg.State("12345674", "2025-01-02", kNow), firm("12345674", "2025-01-02", kNow));

  struct Case {
    std::int64_t later;
    bool state;
    bool name;
  };
  const Case cases[] = {
      {kDay - 1, true, true},      {kDay, false, true},
      {7 * kDay - 1, false, true}, {7 * kDay, false, false},  // both gone
      {-2 * kDay, false, false},  // an answer from the future: a clock gone wrong
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reg.State("12345674", "2025-01-02", kNow + c.later).has_value(), c.state) << c.later;
    EXPECT_EQ(reg.Name("12345674", kNow + c.later).has_value(), c.name) << c.later;
  }
  EXPECT_FALSE(reg.State("12345674", "2025-01-03", kNow));  // another date is not known

  // What expired leaves the file at the next write.
  ASSERT_TRUE(reg.Merge({firm("87654329", "2025-01-02", kNow + 7 * kDay)}, kNow + 7 * kDay).ok());
  const auto kept = DecodeLocal(slurp(reg.path()));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].cif, "87654329");
}

TEST(LocalRegister, NewestNameAndAnswerWin) {
  testing::TempDir dir;
  LocalRegister reg(dir.path());
  ASSERT_TRUE(reg.Merge({firm("12345674", "2025-01-02", kNow - 100, "OLD NAME SRL"),
                         firm("12345674", "2025-05-06", kNow, "NEW NAME SRL")},
                        kNow)
                  .ok());
  EXPECT_EQ(reg.Name("12345674", kNow), "NEW NAME SRL");
  EXPECT_EQ(reg.Names(kNow).at("12345674"), "NEW NAME SRL");
  // An older answer for the same date does not replace a newer one.
  ASSERT_TRUE(reg.Merge({firm("12345674", "2025-05-06", kNow - 5, "STALE SRL")}, kNow).ok());
  EXPECT_EQ(reg.State("12345674", "2025-05-06", kNow)->name, "NEW NAME SRL");
  // Not found keeps no name.
  Firm missing;
  missing.cif = "44444447";
  missing.date = "2025-01-02";
  missing.fetchedAt = kNow;
  ASSERT_TRUE(reg.Merge({missing}, kNow).ok());
  ASSERT_TRUE(reg.State("44444447", "2025-01-02", kNow));
  EXPECT_FALSE(reg.State("44444447", "2025-01-02", kNow)->found);
  EXPECT_FALSE(reg.Name("44444447", kNow));
}

TEST(LocalRegister, DamagedFileNeverTrustedAndWrittenAnew) {
  const std::string good = EncodeLocal({firm("12345674", "2025-01-02", kNow)});
  std::string flipped = good;
  flipped[flipped.size() - 10] ^= 0x01;
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"a byte changed", flipped},
      {"cut short", good.substr(0, good.size() - 7)},
      {"only the first line", good.substr(0, good.find('\n') + 1)},
      {"another format", "kelvarin registru-anaf 2" + good.substr(good.find(' ', 24))},
      {"empty", ""},
      {"not ours", "{\"12345674\": \"ACME\"}\n"},
      {"too large", std::string(kMaxFileBytes + 1, 'x')},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    LocalRegister reg(dir.path());
    testing::writeFile(reg.path().string(), c.text);
    EXPECT_FALSE(reg.Load(kNow)) << c.name;
    EXPECT_EQ(reg.size(), 0u) << c.name;
    EXPECT_FALSE(reg.Name("12345674", kNow)) << c.name;
    // Rebuilt: the file is a sound (empty) register again.
    const auto rebuilt = DecodeLocal(slurp(reg.path()));
    ASSERT_TRUE(rebuilt) << c.name;
    EXPECT_TRUE(rebuilt->empty()) << c.name;
    // Said in one line, once.
    const auto said = reg.TakeWarnings();
    ASSERT_EQ(said.size(), 1u) << c.name;
    EXPECT_EQ(said[0].rfind("⚠ registrul ANAF păstrat local", 0), 0u) << said[0];
    EXPECT_NE(said[0].find("deteriorat"), std::string::npos) << said[0];
    EXPECT_TRUE(reg.Merge({}, kNow).ok()) << c.name;
    EXPECT_TRUE(reg.TakeWarnings().empty()) << c.name;
  }
  // The sound one reads.
  testing::TempDir dir;
  LocalRegister reg(dir.path());
  testing::writeFile(reg.path().string(), good);
  EXPECT_TRUE(reg.Load(kNow));
  EXPECT_EQ(reg.Name("12345674", kNow), "ACME SRL");
}

TEST(LocalRegister, BoundedOldestFirst) {
  testing::TempDir dir;
  LocalRegister reg(dir.path());
  std::vector<Firm> many;
  for (std::size_t i = 0; i < kMaxFirms + 10; ++i) {
    many.push_back(firm("12345674", fmt::format("d{:06}", i),
                        kNow - static_cast<std::int64_t>(kMaxFirms + 10 - i)));
  }
  ASSERT_TRUE(reg.Merge(many, kNow).ok());
  EXPECT_EQ(reg.size(), kMaxFirms);
  EXPECT_FALSE(reg.State("12345674", "d000000", kNow));
  EXPECT_TRUE(reg.State("12345674", fmt::format("d{:06}", kMaxFirms + 9), kNow));
  EXPECT_LE(fs::file_size(reg.path()), kMaxFileBytes);
}

// A file of more answers than the bound (another program's, an older
// version's) loses its oldest, never all of them.
TEST(LocalRegister, AFilePastTheBoundLosesOnlyItsOldest) {
  testing::TempDir dir;
  LocalRegister reg(dir.path());
  std::vector<Firm> many;
  for (std::size_t i = 0; i < kMaxFirms + 1; ++i) {
    many.push_back(firm("12345674", fmt::format("d{:06}", i),
                        kNow - static_cast<std::int64_t>(kMaxFirms + 1 - i)));
  }
  testing::writeFile(reg.path().string(), EncodeLocal(many));
  EXPECT_TRUE(reg.Load(kNow));
  EXPECT_EQ(reg.size(), kMaxFirms);
  EXPECT_FALSE(reg.State("12345674", "d000000", kNow));
  EXPECT_TRUE(reg.State("12345674", "d000001", kNow));
  EXPECT_TRUE(reg.TakeWarnings().empty());
  // Written back within the bound, the newest kept.
  ASSERT_TRUE(reg.Merge({firm("87654329", "2025-01-02", kNow)}, kNow).ok());
  const auto back = DecodeLocal(slurp(reg.path()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), kMaxFirms);
}

// The file and its lock are used only as regular files of their own: a
// FIFO is never waited on, a link never followed or replaced. The answers
// stay in memory and one line says why, once.
TEST(LocalRegister, NoRegularFileIsRefusedInOneLineWithoutWaiting) {
  struct Case {
    const char* name;
    std::string_view which;  // kLocalFile or kLockFile
    bool fifo;               // else a link to a file elsewhere
  };
  const Case cases[] = {
      {"the file a FIFO", kLocalFile, true},
      {"the file a link", kLocalFile, false},
      {"the lock a FIFO", kLockFile, true},
      {"the lock a link", kLockFile, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir, elsewhere;
    const fs::path target = fs::path(elsewhere.path()) / "target";
    const std::string kept = EncodeLocal({firm("11111110", "2025-01-02", kNow, "ALTUL SRL")});
    testing::writeFile(target.string(), kept);
    const fs::path place = fs::path(dir.path()) / std::string(c.which);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
    } else {
      fs::create_symlink(target, place);
    }
    // On a thread of its own: a register that waited on the FIFO would hang
    // the test, not end it.
    auto reg = std::make_shared<LocalRegister>(dir.path());
    auto done = std::make_shared<std::promise<std::pair<bool, bool>>>();
    std::thread([reg, done] {
      const bool loaded = reg->Load(kNow);
      const bool merged = reg->Merge({firm("12345674", "2025-01-02", kNow)}, kNow).ok();
      done->set_value({loaded, merged});
    }).detach();
    auto f = done->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "it waited";
    const auto [loaded, merged] = f.get();
    EXPECT_FALSE(merged);
    EXPECT_EQ(loaded, c.which == kLockFile);  // the lock is only taken to write
    // Known in memory all the same.
    EXPECT_EQ(reg->Name("12345674", kNow), "ACME SRL");
    const auto said = reg->TakeWarnings();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind("⚠ registrul ANAF păstrat local nu poate fi folosit", 0), 0u) << said[0];
    // Said once, however often it is met again.
    (void)reg->Merge({firm("12345674", "2025-01-03", kNow)}, kNow);
    (void)reg->Load(kNow);
    EXPECT_TRUE(reg->TakeWarnings().empty());
    // Nothing of the user's replaced: the FIFO stays one, the link and what
    // it points to are as they were.
    const auto st = fs::symlink_status(place);
    EXPECT_EQ(st.type(), c.fifo ? fs::file_type::fifo : fs::file_type::symlink);
    EXPECT_EQ(slurp(target), kept);
  }
}

TEST(LocalRegister, TwoProgramsAtOnceLoseNothing) {
  testing::TempDir dir;
  constexpr int kEach = 40;
  // Two real processes, each merging its own firms one at a time.
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      LocalRegister reg(dir.path());
      int failed = 0;
      for (int i = 0; i < kEach; ++i) {
        if (!reg.Merge({firm(std::to_string(p), fmt::format("2025-01-{:02}", i), kNow)}, kNow)
                 .ok()) {
          ++failed;
        }
      }
      ::_exit(failed);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  LocalRegister reg(dir.path());
  ASSERT_TRUE(reg.Load(kNow));
  EXPECT_EQ(reg.size(), 2u * kEach);
  // No temporary file left beside it.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == kLocalFile || name == kLockFile) << name;
  }
}

TEST(LocalRegister, AnotherProgramsAnswersSeenAtTheNextLoad) {
  testing::TempDir dir;
  LocalRegister mine(dir.path()), theirs(dir.path());
  ASSERT_TRUE(mine.Merge({firm("12345674", "2025-01-02", kNow)}, kNow).ok());
  ASSERT_TRUE(theirs.Load(kNow));
  ASSERT_TRUE(theirs.Merge({firm("87654329", "2025-01-02", kNow, "BETA SRL")}, kNow).ok());
  EXPECT_FALSE(mine.Name("87654329", kNow));
  ASSERT_TRUE(mine.Load(kNow));
  EXPECT_EQ(mine.Name("87654329", kNow), "BETA SRL");
  EXPECT_EQ(mine.Name("12345674", kNow), "ACME SRL");
}

}  // namespace
}  // namespace kelvarin::registry
