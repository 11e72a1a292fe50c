// The inbox's reading of the store: the summary of each e-Factura message,
// computed once and cached.
#include "agent/inbox.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>

#include "invoice/ubl.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace kelvarin::agent {
namespace {

using anaf::Message;
using invoice::test::Ubl;
using invoice::test::ublXml;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelvarin-inbox-XXXXXX").string();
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

Message msg(std::string cif, std::string tip, std::string id) {
  return Message{"02.01.2025 10:30:00", std::move(cif), "", "d", std::move(tip), std::move(id)};
}

std::string zipBytes(const fs::path& scratch, const std::string& xml) {
  invoice::test::writeEfactura(scratch, xml);
  std::string b = slurp(scratch);
  fs::remove(scratch);
  return b;
}

// Every file below top with its bytes, the summary caches left out.
std::map<std::string, std::string> snapshot(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    if (e.path().filename() == kSummaryFile) continue;
    out[e.path().lexically_relative(top).string()] = e.is_regular_file() ? slurp(e.path()) : "/";
  }
  return out;
}

std::map<std::string, InboxMessage> walk(const fs::path& root) {
  std::map<std::string, InboxMessage> out;
  auto r = store::Walk(root, [&](store::StoredMessage&& m) {
    const std::string key = m.folder.lexically_relative(root).string();
    out[key] = ForInbox(std::move(m));
  });
  EXPECT_TRUE(r.ok());
  return out;
}

class InboxTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir.path / "out";
  store::Store store{root};
  void SetUp() override { ASSERT_TRUE(store::New(root).ok()); }
  fs::path save(const Message& m, std::string_view data, std::string_view kind) {
    auto r = store.Save(data, kind, m);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : fs::path();
  }
};

TEST_F(InboxTest, SummariesAreComputedOnceAndCachedBesideTheMessage) {
  const Message invoice = msg("36710483", "FACTURA", "1");
  const Message notInvoice = msg("36710483", "FACTURA", "2");
  const Message pdf = msg("36710483", "RECIPISA", "3");
  save(invoice, zipBytes(dir.path / "a.zip", ublXml(Ubl{})), "zip");
  save(notInvoice, zipBytes(dir.path / "b.zip", "<a/>"), "zip");
  save(pdf, "%PDF-1.4", "pdf");
  const auto before = snapshot(root);

  auto first = walk(root);
  EXPECT_EQ(first.at("36710483/RECIPISA/3").summaryState, SummaryState::None);
  for (const char* key : {"36710483/FACTURA/1", "36710483/FACTURA/2"}) {
    InboxMessage& m = first.at(key);
    ASSERT_EQ(m.summaryState, SummaryState::Pending);
    Summarize(m);
  }
  EXPECT_EQ(first.at("36710483/FACTURA/1").summaryState, SummaryState::Invoice);
  EXPECT_EQ(first.at("36710483/FACTURA/1").summary.partyName, "ALFA DISTRIBUTIE SRL");
  EXPECT_EQ(first.at("36710483/FACTURA/2").summaryState, SummaryState::None);
  EXPECT_EQ(snapshot(root), before);  // only the caches were added
  const fs::path cache = root / "36710483" / "FACTURA" / "1" / std::string(kSummaryFile);
  ASSERT_TRUE(fs::is_regular_file(cache));
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The next start reads the caches, not the ZIPs: a ZIP emptied behind the
  // cache's back (its size and time put back) still shows its summary.
  const fs::path zip = root / "36710483" / "FACTURA" / "1" / "mesaj.zip";
  const auto size = fs::file_size(zip);
  const auto time = fs::last_write_time(zip);
  put(zip, std::string(size, 'x'));
  fs::last_write_time(zip, time);
  auto second = walk(root);
  Summarize(second.at("36710483/FACTURA/1"));
  EXPECT_EQ(second.at("36710483/FACTURA/1").summaryState, SummaryState::Invoice);
  EXPECT_EQ(second.at("36710483/FACTURA/1").summary, first.at("36710483/FACTURA/1").summary);

  // A message file rewritten since makes its cache stale; a broken cache is
  // as good as none.
  Ubl changed;
  changed.number = "NOU-1";
  save(invoice, zipBytes(dir.path / "c.zip", ublXml(changed)), "zip");
  put(root / "36710483" / "FACTURA" / "2" / std::string(kSummaryFile), "{\"versiune\":1,");
  auto third = walk(root);
  Summarize(third.at("36710483/FACTURA/1"));
  EXPECT_EQ(third.at("36710483/FACTURA/1").summary.number, "NOU-1");
  Summarize(third.at("36710483/FACTURA/2"));
  EXPECT_EQ(third.at("36710483/FACTURA/2").summaryState, SummaryState::None);

  // No leftovers of the cache's own writes.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    EXPECT_NE(e.path().filename().string().rfind(".tmp-", 0), 0u) << e.path();
  }
}

}  // namespace
}  // namespace kelvarin::agent
