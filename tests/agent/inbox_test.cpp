// The inbox's cache: what each row needs, kept in one file per store, and
// never trusted when it is damaged, of another format or of another store.
#include "agent/inbox_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "agent/inbox.hpp"
#include "fixtures/pki.hpp"
#include "invoice/ubl.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace kelvarin::agent {
namespace {

using anaf::Message;

// A fresh folder, removed with everything in it.
struct TempDir {
  testing::TempDir dir;
  fs::path path{dir.path()};
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void put(const fs::path& p, std::string_view data) { testing::writeFile(p, std::string(data)); }

std::string describe(const InboxMessage& m) {
  const store::StoredMessage& s = m.stored;
  const store::Stamp& t = s.stamp;
  const invoice::Summary& v = m.summary;
  return fmt::format(
      "{}|{}|{}|{}|{}|{}|{}|{}|{}|{} {} {} {} {}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", s.folder.string(),
      s.kind, s.message.DataCreare, s.message.CIF, s.message.IDSolicit, s.message.Detalii,
      s.message.Tip, s.message.ID, s.metaComplete, t.folderChanged, t.metaChanged, t.metaSize,
      t.fileChanged, t.fileSize, s.forwarded, static_cast<int>(m.summaryState), v.type, v.number,
      v.issueDate, v.partyName, v.partyTaxId, v.amount, v.currency, m.summaryVersion);
}

InboxMessage sample(const fs::path& root, std::string_view under, int i) {
  InboxMessage m;
  m.stored.folder = root / under;
  m.stored.kind = i % 3 == 0 ? "zip" : "pdf";
  m.stored.message = Message{"02.01.2025 10:30:00",
                             "36710483",
                             i % 2 ? "77" : "",
                             "Țesături — rând unu\nrând doi " + std::to_string(i),
                             "FACTURA",
                             std::to_string(5000 + i)};
  m.stored.metaComplete = i % 4 != 1;
  m.stored.forwarded = i % 2 == 0;
  m.stored.stamp = {1700000000123456789 + i, 1700000000000000001, 120u + i, -5, 4096u * i};
  if (i % 3 == 0) {
    m.summaryState = i % 2 ? SummaryState::Pending : SummaryState::Invoice;
    m.summary = {
        "CreditNote", "FCT-" + std::to_string(i), "2025-01-02", "ALFA SRL", "RO18435725", "-12.50",
        "EUR"};
    if (m.summaryState != SummaryState::Invoice) m.summary = {};
    m.summaryVersion = invoice::kSummaryVersion;
  }
  return m;
}

class InboxCacheTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir.path / "out";
  fs::path folder = dir.path / "cache" / "kelvarin";
  void SetUp() override { fs::create_directories(root); }

  // A cache of a few messages, written; their descriptions by folder.
  std::map<std::string, std::string> written() {
    InboxCache c(folder, root);
    std::map<std::string, std::string> out;
    for (int i = 0; i < 12; ++i) {
      const std::string under = "36710483/FACTURA/" + std::to_string(5000 + i);
      const InboxMessage m = sample(root, under, i);
      c.put(under, m);
      out[under] = describe(m);
    }
    c.put("36710483/FACTURA/5003", sample(root, "36710483/FACTURA/5003", 3));  // again, the same
    c.erase("36710483/FACTURA/5011");
    out.erase("36710483/FACTURA/5011");
    c.setOldSummariesRemoved();
    EXPECT_TRUE(c.dirty());
    EXPECT_TRUE(c.Save().ok());
    EXPECT_FALSE(c.dirty());
    return out;
  }

  std::map<std::string, std::string> loaded(InboxCache& c) {
    std::map<std::string, std::string> out;
    c.forEach([&](std::string_view under, InboxMessage&& m) {
      EXPECT_EQ(out.count(std::string(under)), 0u);
      EXPECT_TRUE(m.stored.folder.empty());  // the table has no need of it
      m.stored.folder = root / under;
      out[std::string(under)] = describe(m);
    });
    return out;
  }
};

TEST_F(InboxCacheTest, KeepsWhatEachRowNeedsInOneFilePerStore) {
  const auto want = written();
  const fs::path file = InboxCachePath(folder, root);
  ASSERT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(file.parent_path(), folder);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // The same store named another way shares it; another store has its own.
  EXPECT_EQ(InboxCachePath(folder, root / "x" / ".."), file);
  EXPECT_NE(InboxCachePath(folder, dir.path / "other"), file);

  InboxCache c(folder, root);
  ASSERT_TRUE(c.Load());
  EXPECT_FALSE(c.dirty());
  EXPECT_TRUE(c.oldSummariesRemoved());
  EXPECT_EQ(c.size(), want.size());
  EXPECT_EQ(loaded(c), want);
  const std::string under = "36710483/FACTURA/5006";
  ASSERT_TRUE(c.get(under).has_value());
  EXPECT_EQ(describe(*c.get(under)), want.at(under));
  const auto brief = c.brief(under);
  ASSERT_TRUE(brief.has_value());
  EXPECT_EQ(brief->stamp, sample(root, under, 6).stored.stamp);
  EXPECT_TRUE(brief->forwarded);
  EXPECT_EQ(brief->summaryState, SummaryState::Invoice);
  EXPECT_EQ(brief->summaryVersion, invoice::kSummaryVersion);
  EXPECT_FALSE(c.brief("36710483/FACTURA/5011").has_value());
  EXPECT_FALSE(c.get("36710483/FACTURA").has_value());

  // Changes staged during a walk count only once committed.
  InboxMessage changed = sample(root, under, 6);
  changed.stored.message.Detalii = "alta";
  c.stage(under, changed);
  EXPECT_NE(c.get(under)->stored.message.Detalii, "alta");
  c.commit();
  EXPECT_EQ(c.get(under)->stored.message.Detalii, "alta");
  EXPECT_TRUE(c.dirty());

  // What a walk did not find: neither seen nor written since it began.
  c.unseeAll();
  for (int i = 0; i < 8; ++i) c.seen("36710483/FACTURA/" + std::to_string(5000 + i));
  c.stage("36710483/FACTURA/5009", sample(root, "36710483/FACTURA/5009", 9));
  c.stage("36710483/PLATA/1", sample(root, "36710483/PLATA/1", 1));
  c.commit();
  EXPECT_EQ(c.unseen(),
            (std::vector<std::string>{"36710483/FACTURA/5008", "36710483/FACTURA/5010"}));
}

// A large store's worth of changes, as walks and runs make them (added,
// changed, erased, added again, staged over what a file held): the cache
// answers as a plain map of the same changes would, before and after a
// round through its file.
TEST_F(InboxCacheTest, ManyChangesAnswerAsAPlainMapWouldAcrossItsFile) {
  std::map<std::string, std::string> want;
  const auto underOf = [](int i) { return "1/FACTURA/" + std::to_string(i); };
  {
    InboxCache c(folder, root);
    for (int i = 0; i < 6000; ++i) {
      c.put(underOf(i), sample(root, underOf(i), i % 13));
      want[underOf(i)] = describe(sample(root, underOf(i), i % 13));
    }
    for (int i = 0; i < 6000; i += 3) {
      c.erase(underOf(i));
      want.erase(underOf(i));
    }
    for (int i = 0; i < 6000; i += 6) {  // erased, then back
      c.put(underOf(i), sample(root, underOf(i), 1));
      want[underOf(i)] = describe(sample(root, underOf(i), 1));
    }
    ASSERT_TRUE(c.Save().ok());
  }
  InboxCache c(folder, root);
  ASSERT_TRUE(c.Load());
  EXPECT_EQ(c.size(), want.size());
  EXPECT_EQ(loaded(c), want);
  for (int i = 0; i < 6000; i += 5) {
    c.stage(underOf(i), sample(root, underOf(i), 2));
    want[underOf(i)] = describe(sample(root, underOf(i), 2));
  }
  c.commit();
  for (int i = 1; i < 6000; i += 7) {
    c.erase(underOf(i));
    want.erase(underOf(i));
  }
  for (int i = 0; i < 6000; ++i) {
    const auto got = c.get(underOf(i));
    ASSERT_EQ(got.has_value(), want.count(underOf(i)) == 1) << i;
    if (got) {
      EXPECT_EQ(describe(*got), want.at(underOf(i))) << i;
    }
  }
  EXPECT_EQ(c.size(), want.size());
  ASSERT_TRUE(c.Save().ok());
  InboxCache again(folder, root);
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(loaded(again), want);
}

TEST_F(InboxCacheTest, AFileThatIsDamagedOfAnotherFormatOrOfAnotherStoreIsNotUsed) {
  const auto want = written();
  const fs::path file = InboxCachePath(folder, root);
  const std::string good = slurp(file);
  const std::size_t header = 8 + 4 + 4 + 8 + 8 + 4 + fs::absolute(root).string().size() + 8 + 8 + 4;
  ASSERT_GT(good.size(), header + 100);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  auto flip = [&](std::size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x20);
    put(file, s);
  };
  const Case cases[] = {
      {"a byte changed in a record", [&] { flip(header + 60); }},
      {"a byte changed in the last record", [&] { flip(good.size() - 1); }},
      {"another format", [&] { flip(8); }},
      {"another mark", [&] { flip(0); }},
      {"cut short", [&] { put(file, good.substr(0, good.size() - 7)); }},
      {"cut inside the header", [&] { put(file, good.substr(0, 30)); }},
      {"bytes after the end", [&] { put(file, good + "x"); }},
      {"empty", [&] { put(file, ""); }},
      {"not a cache at all", [&] { put(file, "{\"versiune\":1}\n"); }},
      {"a folder in its place",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       }},
      {"missing", [&] { fs::remove(file); }},
      {"another store's cache under this one's name",
       [&] {
         const fs::path other = dir.path / "other";
         fs::create_directories(other);
         InboxCache c(folder, other);
         c.put("1/T/2", sample(other, "1/T/2", 2));
         ASSERT_TRUE(c.Save().ok());
         fs::rename(InboxCachePath(folder, other), file);
       }},
      {"the store moved and another took its place",
       [&] {
         fs::rename(root, dir.path / "moved");
         fs::create_directories(root);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    InboxCache cache(folder, root);
    EXPECT_FALSE(cache.Load());
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_FALSE(cache.oldSummariesRemoved());
    // The walk's rebuild replaces it.
    std::error_code ec;
    fs::remove(file, ec);
    cache.put("1/T/2", sample(root, "1/T/2", 2));
    ASSERT_TRUE(cache.Save().ok());
    InboxCache again(folder, root);
    EXPECT_TRUE(again.Load());
    EXPECT_EQ(again.size(), 1u);
    put(file, good);  // for the next case
  }
  // A store without a folder any more has no cache to read.
  fs::remove_all(root);
  InboxCache gone(folder, root);
  EXPECT_FALSE(gone.Load());
}

TEST(InboxSummary, MadeFromTheZipUnderTheCurrentRules) {
  TempDir dir;
  const fs::path root = dir.path / "out";
  store::Store s(root);
  ASSERT_TRUE(store::New(root).ok());
  const Message invoiceMsg{"02.01.2025 10:30:00", "36710483", "", "d", "FACTURA", "1"};
  const Message otherMsg{"02.01.2025 10:30:00", "36710483", "", "d", "FACTURA", "2"};
  invoice::test::writeEfactura(dir.path / "a.zip", invoice::test::ublXml(invoice::test::Ubl{}));
  ASSERT_TRUE(s.Save(slurp(dir.path / "a.zip"), "zip", invoiceMsg).ok());
  ASSERT_TRUE(s.Save("%PDF-1.4", "zip", otherMsg).ok());
  ASSERT_TRUE(s.Save("%PDF-1.4", "pdf", Message{"", "36710483", "", "", "RECIPISA", "3"}).ok());
  std::map<std::string, InboxMessage> found;
  ASSERT_TRUE(store::Walk(root, [&](store::StoredMessage&& m) {
                std::string under = m.under;
                found[under] = ForInbox(std::move(m));
              }).ok());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found.at("36710483/RECIPISA/3").summaryState, SummaryState::None);
  for (auto& [under, m] : found) Summarize(m);
  const InboxMessage& inv = found.at("36710483/FACTURA/1");
  EXPECT_EQ(inv.summaryState, SummaryState::Invoice);
  EXPECT_EQ(inv.summary.partyName, "ALFA DISTRIBUTIE SRL");
  EXPECT_EQ(inv.summaryVersion, invoice::kSummaryVersion);
  EXPECT_EQ(found.at("36710483/FACTURA/2").summaryState, SummaryState::None);
  EXPECT_EQ(found.at("36710483/FACTURA/2").summaryVersion, invoice::kSummaryVersion);
  // Nothing is written beside the messages.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(e.is_directory() || name == "meta.txt" || name.starts_with("mesaj.")) << name;
  }
}

}  // namespace
}  // namespace kelvarin::agent
