// The spreadsheet read back as a spreadsheet program reads it: the sheet's
// XML out of the ZIP, numbers as numbers with the digits of their decimal
// text, dates as dates, the header frozen, and a file that is whole or
// absent.
#include "report/xlsx.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace kelvarin::report::test {
namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelvarin-xlsx-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

// One member of the workbook's ZIP; empty when absent.
std::string member(const fs::path& xlsx, const char* name) {
  int err = 0;
  zip_t* z = zip_open(xlsx.c_str(), ZIP_RDONLY, &err);
  if (!z) return {};
  std::string out;
  zip_stat_t st;
  if (zip_stat(z, name, 0, &st) == 0) {
    if (zip_file_t* f = zip_fopen(z, name, 0)) {
      out.resize(st.size);
      const auto n = zip_fread(f, out.data(), st.size);
      out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
      zip_fclose(f);
    }
  }
  zip_close(z);
  return out;
}

// A cell as the sheet's XML holds it.
struct Cell {
  std::string type;   // "n" (or none: a number), "s", "inlineStr", "str"...
  std::string value;  // <v>, or the inline string's text
  int style = 0;
};

struct Read {
  std::map<std::string, Cell> cells;  // "B2" -> cell
  std::string pane;                   // the frozen pane's topLeftCell
  std::string filter;                 // autoFilter's ref
  std::vector<double> widths;         // by column
  std::map<int, std::string> styleFormat;  // cell style -> its number format's code
  std::map<int, bool> styleBold;
};

Read readBack(const fs::path& xlsx, const char* sheet = "xl/worksheets/sheet1.xml") {
  Read r;
  pugi::xml_document doc;
  const std::string xml = member(xlsx, sheet);
  EXPECT_TRUE(doc.load_string(xml.c_str())) << sheet;
  const pugi::xml_node ws = doc.child("worksheet");
  for (pugi::xml_node row : ws.child("sheetData").children("row")) {
    for (pugi::xml_node c : row.children("c")) {
      Cell cell;
      cell.type = c.attribute("t").as_string();
      cell.style = c.attribute("s").as_int();
      cell.value = cell.type == "inlineStr" ? c.child("is").child("t").text().as_string()
                                            : c.child("v").text().as_string();
      r.cells[c.attribute("r").as_string()] = cell;
    }
  }
  r.pane = ws.child("sheetViews").child("sheetView").child("pane").attribute("topLeftCell").as_string();
  if (std::string(ws.child("sheetViews").child("sheetView").child("pane").attribute("state").as_string()) !=
      "frozen") {
    r.pane.clear();
  }
  r.filter = ws.child("autoFilter").attribute("ref").as_string();
  for (pugi::xml_node col : ws.child("cols").children("col")) {
    for (int i = col.attribute("min").as_int(); i <= col.attribute("max").as_int(); ++i) {
      r.widths.resize(static_cast<std::size_t>(i), 0);
      r.widths[static_cast<std::size_t>(i - 1)] = col.attribute("width").as_double();
    }
  }
  pugi::xml_document styles;
  const std::string sx = member(xlsx, "xl/styles.xml");
  EXPECT_TRUE(styles.load_string(sx.c_str()));
  std::map<int, std::string> formats = {{0, "General"}, {2, "0.00"}, {4, "#,##0.00"}, {14, "m/d/yyyy"}};
  for (pugi::xml_node f : styles.child("styleSheet").child("numFmts").children("numFmt")) {
    formats[f.attribute("numFmtId").as_int()] = f.attribute("formatCode").as_string();
  }
  std::vector<bool> fontBold;
  for (pugi::xml_node f : styles.child("styleSheet").child("fonts").children("font")) {
    fontBold.push_back(static_cast<bool>(f.child("b")));
  }
  int i = 0;
  for (pugi::xml_node xf : styles.child("styleSheet").child("cellXfs").children("xf")) {
    r.styleFormat[i] = formats[xf.attribute("numFmtId").as_int()];
    const auto font = static_cast<std::size_t>(xf.attribute("fontId").as_int());
    r.styleBold[i] = font < fontBold.size() && fontBold[font];
    ++i;
  }
  return r;
}

bool isNumber(const Cell& c) { return c.type.empty() || c.type == "n"; }

// The number a spreadsheet reads from a cell's XML text (or from a decimal
// text): the same double means the same value shown. (The XML may carry
// more digits than the decimal text, "0.07000000000000001" for 0.07: the
// same double, shown as 0.07.)
double numberOf(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Days since the spreadsheet's epoch (1899-12-30) of a date.
double serialOf(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  std::tm epoch{};
  epoch.tm_year = -1;
  epoch.tm_mon = 11;
  epoch.tm_mday = 30;
  epoch.tm_hour = 12;
  return std::round(std::difftime(timegm(&tm), timegm(&epoch)) / 86400);
}

Sheet journal() {
  Sheet s;
  s.name = "Jurnal de cumpărări";
  s.columns = {{"Data", ColumnType::Date},
               {"Număr", ColumnType::Text},
               {"Furnizor", ColumnType::Text},
               {"Total", ColumnType::Amount},
               {"Cota TVA", ColumnType::Number},
               {"Preț unitar", ColumnType::Amount}};
  s.rows = {
      {"2026-12-18", "SIG84198", "SIGMA IT SOLUTIONS SRL", "207042.35", "19", "0.1"},
      {"2026-12-01", "=HYPERLINK(\"x\")", "Ștefan & Fiii SRL", "-1500", "9", "1.23456"},
      {"2026-02-29", "F-3", "Firmă", "12345678901234.56", "", "0.30"},  // no such day
      {"", "F-4", "Firmă", "1,5", "5.5"},                                // a comma: not a decimal
  };
  s.totals = {"", "", "Total", "207042.35"};
  return s;
}

TEST(Xlsx, NumbersAreNumbersWithTheirDigitsAndDatesAreDates) {
  TempDir t;
  const fs::path file = t.path / "jurnal.xlsx";
  auto w = WriteXlsx(file, {journal()});
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->keptAsText, 3u);  // the day that does not exist, "1,5", and the 16-digit total

  const Read r = readBack(file);
  // Header: bold text, frozen below it, a filter over the rows.
  for (const char* h : {"A1", "B1", "C1", "D1", "E1", "F1"}) {
    EXPECT_FALSE(isNumber(r.cells.at(h))) << h;
    EXPECT_TRUE(r.styleBold.at(r.cells.at(h).style)) << h;
  }
  EXPECT_EQ(r.cells.at("B1").value, "Număr");
  EXPECT_EQ(r.pane, "A2");
  EXPECT_EQ(r.filter, "A1:F5");

  struct Expect {
    const char* ref;
    bool number;
    std::string value;   // the number as written in the XML, or the text
    std::string format;  // the number format shown
  };
  const std::vector<Expect> cases = {
      {"A2", true, std::to_string(static_cast<int>(serialOf(2026, 12, 18))), "dd.mm.yyyy"},
      {"A3", true, std::to_string(static_cast<int>(serialOf(2026, 12, 1))), "dd.mm.yyyy"},
      {"A4", false, "2026-02-29", "General"},
      {"B3", false, "=HYPERLINK(\"x\")", "General"},  // a text, never a formula
      {"C3", false, "Ștefan & Fiii SRL", "General"},
      {"D2", true, "207042.35", "#,##0.00"},
      {"D3", true, "-1500", "#,##0.00"},
      {"D4", false, "12345678901234.56", "General"},
      {"D5", false, "1,5", "General"},
      {"E2", true, "19", "General"},
      {"E5", true, "5.5", "General"},
      {"F2", true, "0.1", "#,##0.00"},
      {"F3", true, "1.23456", "#,##0.00########"},  // its decimals shown, not rounded away
      {"F4", true, "0.3", "#,##0.00"},
  };
  for (const Expect& e : cases) {
    SCOPED_TRACE(e.ref);
    ASSERT_EQ(r.cells.count(e.ref), 1u);
    const Cell& c = r.cells.at(e.ref);
    EXPECT_EQ(isNumber(c), e.number) << c.type;
    if (e.number) {
      EXPECT_EQ(numberOf(c.value), numberOf(e.value)) << c.value;
    } else {
      EXPECT_EQ(c.value, e.value);
    }
    EXPECT_EQ(r.styleFormat.at(c.style), e.format);
  }
  EXPECT_EQ(r.cells.count("E4"), 0u);  // an empty text is a blank cell
  // The totals: bold, a number.
  EXPECT_TRUE(isNumber(r.cells.at("D6")));
  EXPECT_TRUE(r.styleBold.at(r.cells.at("D6").style));
  EXPECT_EQ(r.styleFormat.at(r.cells.at("D6").style), "#,##0.00");
  EXPECT_FALSE(isNumber(r.cells.at("C6")));

  // Widths fit the content: the supplier's name is wider than the date.
  ASSERT_EQ(r.widths.size(), 6u);
  EXPECT_GT(r.widths[2], r.widths[0]);
  EXPECT_GE(r.widths[2], 22.0);
  EXPECT_LE(r.widths[2], 61.0);
  EXPECT_GE(r.widths[0], 10.0);
}

TEST(Xlsx, AmountsReadTheSameInAnyLocale) {
  // The window runs under the user's locale, where a comma may be the
  // decimal mark.
  const char* before = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = before ? before : "C";
  bool set = false;
  for (const char* l : {"ro_RO.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"}) {
    if (std::setlocale(LC_NUMERIC, l)) {
      set = true;
      break;
    }
  }
  TempDir t;
  Sheet s;
  s.name = "A";
  s.columns = {{"Suma", ColumnType::Amount}};
  s.rows = {{"207042.35"}, {"0.07"}};
  // (The XML is read back in the C locale, below.)
  auto w = WriteXlsx(t.path / "a.xlsx", {s});
  std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_TRUE(w);
  const Read r = readBack(t.path / "a.xlsx");
  EXPECT_EQ(numberOf(r.cells.at("A2").value), 207042.35);
  EXPECT_EQ(numberOf(r.cells.at("A3").value), 0.07);
  if (!set) GTEST_SKIP() << "no locale with a decimal comma installed";
}

TEST(Xlsx, SpreadsheetNumberIsTheNearestDoubleOrNothing) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"207042.35", 207042.35},
      {"-0.5", -0.5},
      {"+100", 100.0},
      {".5", 0.5},
      {"12.", 12.0},
      {"0.1", 0.1},
      {"0.30", 0.3},
      {"-0.00", 0.0},
      {"999999999999999", 999999999999999.0},  // 15 digits
      {"1234567890123456", std::nullopt},      // 16: a double cannot show them all
      {"0.0000000000000000000000001", std::nullopt},
      {"1e3", std::nullopt},
      {"1,5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto got = SpreadsheetNumber(text);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);  // exactly the double a compiler makes of it
    }
  }
}

TEST(Xlsx, SheetNamesAreMadeValidAndUnique) {
  TempDir t;
  Sheet a;
  a.columns = {{"x"}};
  std::vector<Sheet> sheets(3, a);
  sheets[0].name = "Jurnal [12/2026]: vânzări și cumpărări, toate firmele";
  sheets[1].name = "jurnal [12/2026]: vânzări și cumpărări, toate firmele";
  sheets[2].name = "  ";
  ASSERT_TRUE(WriteXlsx(t.path / "n.xlsx", sheets));
  pugi::xml_document wb;
  const std::string xml = member(t.path / "n.xlsx", "xl/workbook.xml");
  ASSERT_TRUE(wb.load_string(xml.c_str()));
  std::vector<std::string> names;
  for (pugi::xml_node s : wb.child("workbook").child("sheets").children("sheet")) {
    names.push_back(s.attribute("name").as_string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Jurnal _12_2026__ vânzări și cu",
                                             "jurnal _12_2026__ vânzări ș (2)", "Foaie 3"}));
}

TEST(Xlsx, BadInputIsAnErrorAndTheTargetIsWholeOrUntouched) {
  TempDir t;
  const fs::path file = t.path / "jurnal.xlsx";
  std::ofstream(file) << "the previous export";

  auto tooWide = journal();
  tooWide.rows.push_back({"2026-12-18", "F", "X", "1", "2", "3", "an extra cell"});
  auto w = WriteXlsx(file, {tooWide});
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().text().find("row 5: 7 cells for 6 columns"), std::string::npos)
      << w.error().text();

  // A folder that cannot be written: nothing made, nothing left behind.
  const fs::path ro = t.path / "ro";
  fs::create_directories(ro);
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  if (::access(ro.c_str(), W_OK) != 0) {  // (root may write anyway)
    auto denied = WriteXlsx(ro / "j.xlsx", {journal()});
    ASSERT_FALSE(denied);
    EXPECT_TRUE(fs::is_empty(ro));
  }
  auto missing = WriteXlsx(t.path / "nu-exista" / "j.xlsx", {journal()});
  ASSERT_FALSE(missing);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(t.path)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"jurnal.xlsx", "ro"}));
  std::ifstream in(file);
  std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(old, "the previous export");

  // A link in the target's place is replaced, never written through.
  const fs::path target = t.path / "elsewhere.txt";
  std::ofstream(target) << "keep";
  fs::remove(file);
  fs::create_symlink(target, file);
  ASSERT_TRUE(WriteXlsx(file, {journal()}));
  EXPECT_FALSE(fs::is_symlink(file));
  std::ifstream kept(target);
  std::string k((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(k, "keep");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kelvarin::report::test
