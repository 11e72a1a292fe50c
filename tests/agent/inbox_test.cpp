// The inbox's reading of the store: each stored message with the summary of
// the invoice it holds, made from its ZIP under the current rules.
#include "agent/inbox.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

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
  // Initialised from dir, so it must stay declared after it: members are built in declaration
  // order.
  fs::path path{dir.path()};
};

// Binary mode keeps the ZIP bytes unchanged. A file that cannot be opened gives an empty string,
// not an error.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(InboxSummary, MadeFromTheZipUnderTheCurrentRules) {
  TempDir dir;
  const fs::path root = dir.path / "out";
  store::Store s(root);
  ASSERT_TRUE(store::New(root).ok());
  const Message invoiceMsg{"02.01.2025 10:30:00", "36710483", "", "d", "FACTURA", "1"};
  const Message otherMsg{"02.01.2025 10:30:00", "36710483", "", "d", "FACTURA", "2"};
  // The ZIP is made beside root, not under it, so neither the walk nor the final scan of the store
  // meets it.
  invoice::test::writeEfactura(dir.path / "a.zip", invoice::test::ublXml(invoice::test::Ubl{}));
  ASSERT_TRUE(s.Save(slurp(dir.path / "a.zip"), "zip", invoiceMsg).ok());
  // PDF bytes saved under the kind "zip": a message that claims an archive but holds no invoice to
  // summarise.
  ASSERT_TRUE(s.Save("%PDF-1.4", "zip", otherMsg).ok());
  ASSERT_TRUE(s.Save("%PDF-1.4", "pdf", Message{"", "36710483", "", "", "RECIPISA", "3"}).ok());
  std::map<std::string, InboxMessage> found;
  ASSERT_TRUE(store::Walk(root, [&](store::StoredMessage&& m) {
                // The key is copied out first, because m is moved from on the next line.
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
  // A state of None still carries the current rules' version once Summarize has run, so the state
  // alone does not tell whether a message was examined.
  EXPECT_EQ(found.at("36710483/FACTURA/2").summaryVersion, invoice::kSummaryVersion);
  // Nothing is written beside the messages.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    // Message 1 may leave only its folders, meta.txt and a mesaj.* file; a summary saved under
    // another name would fail here.
    EXPECT_TRUE(e.is_directory() || name == "meta.txt" || name.starts_with("mesaj.")) << name;
  }
}

}  // namespace
}  // namespace kelvarin::agent
