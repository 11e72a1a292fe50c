// kelvarin-arhiva jurnal, run as a program against a small store.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "fixtures/pki.hpp"
#include "fixtures/run_program.hpp"
#include "journal/journal_store.hpp"

namespace fs = std::filesystem;

namespace {

using kelvarin::testing::Outcome;

// Gives each test a store of its own. The order of the members matters: base is built from dir and
// root from base, so moving one up would read a member not yet constructed.
struct JournalCli : ::testing::Test {
  kelvarin::testing::TempDir dir;
  fs::path base{dir.path()};
  fs::path root{base / "arhiva"};

  void SetUp() override {
    kelvarin::testing::useOwnFolders(base);
    kelvarin::journal::test::FillDecember(root);
  }
  void TearDown() override {
    // The variables are removed, not put back, so values they had before the test are gone for the
    // rest of the process.
    for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(v);
  }

  Outcome run(const std::vector<std::string>& args) {
    return kelvarin::testing::runProgram(KELVARIN_ARHIVA, args, base / "err");
  }
};

// Checks the exit status along with the output: 0 when documents are found, 1 when the period has
// none, 2 for wrong arguments or a file that cannot be written.
TEST_F(JournalCli, TextCsvAndXlsxWithTheirExitStatus) {
  const std::vector<std::string> december = {"--cif",     "RO36710483", "--de-la",  "2026-12-01",
                                             "--pana-la", "2026-12-31", "--folder", root.string()};
  // Places the shared CIF, period and folder between the command and any extra options; both lists
  // are taken by value, so december itself stays unchanged.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail = {}) {
    head.insert(head.end(), december.begin(), december.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };

  const Outcome text = run(with({"jurnal", "cumparari"}));
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.rfind("Nr.\tData\tNumăr\tDocument\tFurnizor\tCIF furnizor\tMonedă\tTotal\t"
                           "Bază 21%\tTVA 21%\tBază 19%\tTVA 19%\tBază 11%\tTVA 11%\tScutit (E)\t"
                           "Total TVA\tMonedă TVA\tTVA în moneda TVA\tVerificări\tObservații\t"
                           "ID mesaj\n",
                           0),
            0u)
      << text.out;
  // The row adds up: 1000.00 at 21% is 210.00 and 200.00 at 11% is 22.00, so VAT is 232.00 and the
  // total 1432.00. The empty cells between them are the 19% pair, which this invoice does not use.
  EXPECT_NE(text.out.find("1\t2026-12-03\tALF-101\tFactură\tALFA DISTRIBUTIE SRL\tRO18435725\t"
                          "RON\t1432.00\t1000.00\t210.00\t\t\t200.00\t22.00\t\t232.00\t\t\t"
                          "Registrul ANAF: necunoscut\t\t2001\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("posibilă dublură (mesajul 2006)\t2005\n"), std::string::npos);
  // The RON total covers 6 documents while the summary line further down counts 7, so the two
  // figures are not interchangeable.
  EXPECT_NE(text.out.find("Total RON\t\t6 documente\t"), std::string::npos);

  const fs::path csv = base / "jurnal.csv", xlsx = base / "jurnal.xlsx";
  const Outcome files =
      run(with({"jurnal", "cumparari"}, {"--csv", csv.string(), "--xlsx", xlsx.string()}));
  ASSERT_EQ(files.status, 0) << files.err;
  // With output files named, the table is not printed: standard output holds exactly this one
  // line.
  EXPECT_EQ(files.out, "Jurnal de cumpărări RO36710483, 2026-12-01 – 2026-12-31: 7 documente\n");
  const std::string csvText = kelvarin::testing::slurp(csv);
  // The CSV starts with a UTF-8 byte-order mark, quotes its cells, separates them with semicolons
  // and writes a decimal comma, unlike the tabbed text.
  EXPECT_EQ(csvText.rfind("\xEF\xBB\xBF\"Nr.\";", 0), 0u);
  EXPECT_NE(csvText.find("\"1432,00\""), std::string::npos);
  // An XLSX file is a ZIP, so it begins with PK; its contents are not looked at here.
  EXPECT_EQ(kelvarin::testing::slurp(xlsx).rfind("PK", 0), 0u);

  const Outcome sales = run(with({"jurnal", "vanzari"}));
  EXPECT_EQ(sales.status, 0) << sales.err;
  EXPECT_NE(sales.out.find("\tBET-12\t"), std::string::npos);

  // A well-formed query for a month without documents ends with 1, not 2, and the CIF is accepted
  // without its RO prefix.
  const Outcome none = run({"jurnal", "cumparari", "--cif", "36710483", "--de-la", "2027-01-01",
                            "--pana-la", "2027-01-31", "--folder", root.string()});
  EXPECT_EQ(none.status, 1) << none.err;

  // In turn: no journal named, an unknown one, no CIF, a date in another format, a period that
  // ends before it starts, no end date, and an unknown option.
  const std::vector<std::vector<std::string>> wrong = {
      {"jurnal"},
      {"jurnal", "chirii", "--cif", "1", "--de-la", "2026-12-01", "--pana-la", "2026-12-31"},
      {"jurnal", "cumparari", "--de-la", "2026-12-01", "--pana-la", "2026-12-31"},
      {"jurnal", "cumparari", "--cif", "1", "--de-la", "01.12.2026", "--pana-la", "2026-12-31"},
      {"jurnal", "cumparari", "--cif", "1", "--de-la", "2026-12-31", "--pana-la", "2026-12-01"},
      {"jurnal", "cumparari", "--cif", "1", "--de-la", "2026-12-01"},
      {"jurnal", "cumparari", "--cif", "1", "--de-la", "2026-12-01", "--pana-la", "2026-12-31",
       "--pdf", "x.pdf"},
  };
  // Each list is copied so the folder can be appended, which rules out a missing store as the
  // cause and makes args[1] exist even for the bare command.
  for (auto args : wrong) {
    args.push_back("--folder");
    args.push_back(root.string());
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // A spreadsheet that cannot be written: an error, and nothing half-written.
  const Outcome unwritable =
      run(with({"jurnal", "cumparari"}, {"--xlsx", (base / "nu-exista" / "j.xlsx").string()}));
  EXPECT_EQ(unwritable.status, 2);
  // The program must not create the missing parent folder in order to write the file.
  EXPECT_FALSE(fs::exists(base / "nu-exista"));

  const Outcome help = run({"--help"});
  EXPECT_NE(help.out.find("jurnal cumparari|vanzari --cif CIF"), std::string::npos);
}

}  // namespace
