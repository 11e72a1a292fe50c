// kelvarin-arhiva run as scripts run it: its lines, its exit status, its
// folders taken from the environment and the settings as the window's.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "archive/archive.hpp"
#include "config/config.hpp"
#include "fixtures/env_guard.hpp"
#include "fixtures/pki.hpp"
#include "fixtures/run_program.hpp"
#include "fixtures/stored_messages.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace kelvarin::archive {
namespace {

using anaf::Message;
using invoice::test::Ubl;

using kelvarin::testing::Outcome;

// Each test gets an archive of three messages, all for company 36710483: 1001 is a received
// invoice, 1002 a sent one and 1003 an error notice. By date they run 1003, 1001, 1002, so the
// expected lists show sorting by date, not by ID. base and root are built from dir, so the order
// of these fields matters.
struct CliTest : ::testing::Test {
  kelvarin::testing::TempDir dir;
  fs::path base{dir.path()};
  fs::path root{base / "arhiva"};

  // The folders are redirected before anything is stored or run, so that the settings, cache and
  // read marks end up under base.
  void SetUp() override {
    kelvarin::testing::useOwnFolders(base);
    Ubl a;
    a.number = "SIG84198";
    a.issueDate = "2026-12-18";
    a.payable = "207042.35";
    a.supplier = {"ȘTEFAN CONSTRUCȚII SRL", "RO18435725", "J12/1/2010"};
    // The details hold a tab, which would shift the columns of the tab-separated output if it were
    // printed raw.
    put(Message{"18.12.2026 10:30:00", "36710483", "5001", "Factura\tcu tab", "FACTURA", "1001"},
        a);
    Ubl b;
    b.number = "BET-0042";
    b.issueDate = "2026-11-02";
    b.payable = "99.90";
    // The supplier's code is the message's own company, 36710483, which is why a search lists 1002
    // under Trimise.
    b.supplier = {"BETA SERVICII CONTABILE SRL", "RO36710483", "J22/3671/2016"};
    // This name starts with the cedilla letter, the supplier of 1001 with the comma-below one. The
    // single query "stefan" has to find both.
    b.customer = {"Ştefania Trans SRL", "RO24680135", "J40/2/2011"};
    put(Message{"02.11.2026 08:00:00", "36710483", "5002", "", "FACTURA", "1002"}, b);
    kelvarin::testing::storeRaw(
        root, Message{"19.12.2026 09:00:00", "36710483", "", "Erori", "ERORI FACTURA", "1003"},
        "xml", "<Eroare/>");
  }
  // Later tests in the same process must not inherit paths into this test's folder.
  void TearDown() override {
    for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(v);
  }

  // The zip is built beside root, not in it, so the archive holds only what storeRaw puts there.
  // Its name comes from m.ID, so IDs must differ within a test.
  void put(const Message& m, const Ubl& u) {
    kelvarin::testing::storeRaw(root, m, "zip",
                                kelvarin::testing::invoiceZip(base / ("z" + m.ID), u));
  }

  Outcome run(const std::vector<std::string>& args) {
    return kelvarin::testing::runProgram(KELVARIN_ARHIVA, args, base / "err");
  }
};

TEST_F(CliTest, IndexCheckAndSearch) {
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("kelvarin-arhiva cauta TEXT"), std::string::npos);

  const Outcome index = run({"index", "--folder", root.string()});
  EXPECT_EQ(index.status, 0) << index.err;
  EXPECT_NE(index.out.find("Mesaje în arhivă: 3 (adăugate 3"), std::string::npos) << index.out;
  const Outcome check = run({"verifica-index", "--folder", root.string()});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  // Newest first: 1001 of 18 December comes before 1002 of 2 November.
  const Outcome found = run({"cauta", "stefan", "--folder", root.string()});
  EXPECT_EQ(found.status, 0) << found.err;
  const auto lines = found.lines();
  ASSERT_EQ(lines.size(), 2u) << found.out;
  EXPECT_EQ(lines[0],
            "1001\t18.12.2026 10:30:00\t36710483\tFACTURA\tPrimite\tSIG84198\t2026-12-18\t\t"
            "ȘTEFAN CONSTRUCȚII SRL\tRO18435725\t207042.35\tRON\t36710483/FACTURA/1001");
  EXPECT_EQ(lines[1].substr(0, lines[1].find('\t')), "1002");
  EXPECT_NE(lines[1].find("\tTrimise\t"), std::string::npos);

  // Amounts match in Romanian form, so "207.042,35" finds 207042.35, and "12.2026" finds the two
  // December dates. A partner's code matches without its RO prefix. With --limita 1 only the
  // newest of the three is left, 1003. Status 1 means that nothing matched, also when the text
  // matches but the direction rules it out.
  const struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> ids;
  } cases[] = {
      {{"cauta", "207.042,35"}, 0, {"1001"}},
      {{"cauta", "12.2026"}, 0, {"1003", "1001"}},
      {{"cauta", "", "--directie", "trimise"}, 0, {"1002"}},
      {{"cauta", "", "--directie", "erori"}, 0, {"1003"}},
      {{"cauta", "", "--partener", "24680135"}, 0, {"1002"}},
      {{"cauta", "", "--de-la", "2026-12-01", "--pana-la", "2026-12-31"}, 0, {"1003", "1001"}},
      {{"cauta", "", "--firma", "RO36710483", "--limita", "1"}, 0, {"1003"}},
      {{"cauta", "nimic-de-gasit"}, 1, {}},
      {{"cauta", "stefan", "--directie", "alte"}, 1, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--folder", root.string()});
    const Outcome r = run(args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
    std::vector<std::string> ids;
    for (const std::string& l : r.lines()) ids.push_back(l.substr(0, l.find('\t')));
    EXPECT_EQ(ids, c.ids) << c.args[1];
  }
}

// Status 2 is for calls that cannot be carried out, apart from status 1 for a search without
// results.
TEST_F(CliTest, ErrorsAreOneLineAndStatusTwo) {
  const std::vector<std::string> cases[] = {
      {},
      {"sterge"},
      {"cauta"},
      {"cauta", "x", "--directie", "nicaieri"},
      {"cauta", "x", "--de-la", "18.12.2026"},
      {"cauta", "x", "--perioada", "saptamana"},
      {"cauta", "x", "--fara-asa-ceva"},
      {"cauta", "x", "--folder"},
      {"index", "--necitite"},
      {"cauta", "x", "--folder", "/nu/exista/dosarul"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> a = args;
    // The row that ends in a bare --folder must stay without its value, and the empty row must
    // stay a call without arguments. The others get the real archive, so that the fault in the row
    // is what fails.
    if (std::find(a.begin(), a.end(), "--folder") == a.end() && !a.empty()) {
      a.insert(a.end(), {"--folder", root.string()});
    }
    const Outcome r = run(a);
    EXPECT_EQ(r.status, 2) << (a.empty() ? "" : a[0]);
    EXPECT_TRUE(r.out.empty());
    ASSERT_FALSE(r.err.empty());
    // The first newline is also the last character, so the message is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.err.rfind("kelvarin-arhiva: ", 0), 0u) << r.err;
  }
}

TEST_F(CliTest, DefaultFolderUnreadAndStaleIndex) {
  // The settings' output folder, as the window saves it.
  config::Config cfg = config::defaults();
  cfg.OutputDir = root.string();
  // StatePath follows the variables set in SetUp, so the program finds this file by itself and the
  // runs below need no --folder.
  ASSERT_TRUE(cfg.SaveJSON(config::StatePath()).ok());
  const Outcome none = run({"verifica-index"});
  EXPECT_EQ(none.status, 1) << none.out << none.err;
  EXPECT_EQ(run({"index"}).status, 0);
  {
    // The block destroys the ReadState before the program is started.
    auto rs = ReadState::Open(base / "XDG_DATA_HOME" / "kelvarin");
    ASSERT_TRUE(rs.ok());
    ASSERT_TRUE((*rs)->mark({"1001", "1003"}, true).ok());
  }
  const Outcome unread = run({"cauta", "", "--necitite"});
  EXPECT_EQ(unread.status, 0) << unread.err;
  EXPECT_EQ(unread.lines().size(), 1u);
  EXPECT_EQ(unread.out.substr(0, 5), "1002\t");

  // A message folder removed by hand: the check says the index is behind.
  const fs::path gone = store::Store(root).dir(
      Message{"19.12.2026 09:00:00", "36710483", "", "Erori", "ERORI FACTURA", "1003"});
  // Without this check a wrong path would make remove_all delete nothing, and the failure would
  // show up only later.
  ASSERT_TRUE(fs::exists(gone / "meta.txt"));
  fs::remove_all(gone);
  const Outcome stale = run({"verifica-index"});
  EXPECT_EQ(stale.status, 1) << stale.out << stale.err;
  EXPECT_NE(stale.out.find("1 care nu mai sunt"), std::string::npos) << stale.out;

  // A damaged index: the check says so, the next search rebuilds it.
  const fs::path idx = IndexPath(base / "XDG_CACHE_HOME" / "kelvarin", root);
  std::ofstream(idx, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
  EXPECT_EQ(run({"verifica-index"}).status, 2);
  const Outcome rebuilt = run({"cauta", "sig84198"});
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_EQ(rebuilt.lines().size(), 1u);
  // Status 0 here shows that the search left a good index on disk and did not just answer from
  // memory.
  EXPECT_EQ(run({"verifica-index"}).status, 0);
}

}  // namespace
}  // namespace kelvarin::archive
