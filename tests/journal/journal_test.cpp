// The journals of a month of real-shaped invoices against sums made by
// hand, the checks on every invoice with each case and its "unknown" case,
// and the spreadsheet read back.
#include "journal/journal.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <map>

#include "fixtures/pki.hpp"
#include "journal/journal_store.hpp"
#include "report/csv.hpp"

namespace fs = std::filesystem;

namespace kelvarin::journal {
namespace {

using invoice::Decimal;

// Parse's result is dereferenced without a look, so D may be given just text that is known to be a
// decimal: the literals and expected values of these tests.
Decimal D(std::string_view s) { return *Decimal::Parse(s); }

// The members are declared in the order they depend on each other: base is made from dir, root
// from base, and the reader is opened on the index. Destruction runs the other way, so the reader
// goes before its index and both go before the owner of the folder.
struct Archive {
  kelvarin::testing::TempDir dir;
  fs::path base{dir.path()};
  fs::path root{base / "arhiva"};
  std::unique_ptr<archive::Index> index;
  std::unique_ptr<archive::Reader> reader;

  Archive() {
    test::FillDecember(root);
    archive::IndexOptions o;
    o.root = root;
    o.cacheFolder = base / "cache";
    o.parseThreads = 2;
    auto i = archive::Index::Open(std::move(o));
    EXPECT_TRUE(i.ok());
    index = std::move(i).value();
    // sync reports through a callback, so a promise turns it into a wait: get() blocks until the
    // callback has set the report. The reader is opened after that, and p, captured by reference,
    // is still alive when the callback uses it.
    std::promise<util::Result<archive::SyncReport>> p;
    index->sync([&](util::Result<archive::SyncReport> r) { p.set_value(std::move(r)); });
    EXPECT_TRUE(p.get_future().get().ok());
    reader = std::move(archive::Reader::Open(*index)).value();
  }

  // Builds December 2026 for the firm. The CIF is given as "RO36710483" while FillDecember stores
  // the messages under "36710483", so rows come back only when the two spellings are taken as the
  // same firm. The register is empty by default, for tests that do not look at findings.
  Journal journal(Kind kind, const Register& reg = {}) {
    auto j = Build(*reader, {kind, "RO36710483", {"2026-12-01", "2026-12-31"}}, reg);
    EXPECT_TRUE(j.ok()) << (j.ok() ? "" : j.error().text());
    return j.ok() ? std::move(j).value() : Journal{};
  }
};

// A cell's base and VAT as text, "" for a rate the row does not have.
std::string cell(const Journal& j, const std::vector<Cell>& cells, std::string_view title) {
  // Cells run parallel to the journal's columns, so the position of the title gives the cell. For
  // ALF-101, "Bază 21%" gives "1000.00/210.00"; a column whose VAT is not shown, such as "Scutit
  // (E)", gives its base alone.
  for (std::size_t i = 0; i < j.columns.size(); ++i) {
    if (j.columns[i].baseTitle != title) continue;
    if (!cells[i].any) return "";
    return j.columns[i].showVat ? cells[i].base.text() + "/" + cells[i].vat.text()
                                : cells[i].base.text();
  }
  // A title missing from the journal must not look like an empty cell: with "" here, an expected
  // "" would match even when the whole column was gone.
  return "no column";
}

TEST(Journal, PurchasesOfAMonthAgainstSumsMadeByHand) {
  Archive a;
  const Journal j = a.journal(Kind::Purchases);

  // The rates the documents carry, highest first ("21.00" is 21), then the
  // exempt category, whose VAT column is not shown.
  std::vector<std::string> titles;
  for (const Column& c : j.columns) titles.push_back(c.baseTitle);
  EXPECT_EQ(titles, (std::vector<std::string>{"Bază 21%", "Bază 19%", "Bază 11%", "Scutit (E)"}));

  // One expected row, kept as text so that it reads like the invoice. An empty base means the rate
  // is not on the row, an empty vatRon that the invoice gives no VAT in a second currency, and an
  // empty duplicateOf that no other message carries the same invoice.
  struct Want {
    std::string id, number, currency, total, vat, b21, b19, b11, e, vatRon, duplicateOf;
  };
  // By hand: net × rate, credit note negative, the EUR invoice in EUR with
  // its VAT in RON as it gives it, the wrong total as written.
  const Want want[] = {
      {"2001", "ALF-101", "RON", "1432.00", "232.00", "1000.00/210.00", "", "200.00/22.00", "", "",
       ""},
      {"2002", "STF-9", "RON", "895.00", "95.00", "", "500.00/95.00", "", "300.00", "", ""},
      {"2003", "ALF-NC-3", "RON", "-121.00", "-21.00", "-100.00/-21.00", "", "", "", "", ""},
      {"2004", "HM-2026-55", "EUR", "1210.00", "210.00", "1000.00/210.00", "", "", "", "1068.27",
       ""},
      {"2005", "STF-77", "RON", "60.50", "10.50", "50.00/10.50", "", "", "", "", "2006"},
      {"2006", "STF-77", "RON", "60.50", "10.50", "50.00/10.50", "", "", "", "", "2005"},
      {"2007", "SIG-5", "RON", "12.20", "2.10", "10.00/2.10", "", "", "", "", ""},
  };
  // Seven of the ten stored messages belong here; 2004 counts although its type is plain "FACTURA"
  // and not "FACTURA PRIMITA". The count has to be fatal, since the loop below uses one index for
  // both lists.
  ASSERT_EQ(j.rows.size(), std::size(want));
  for (std::size_t i = 0; i < j.rows.size(); ++i) {
    // Rows are matched by position, so their order is tested too: by issue date, with 2005 before
    // 2006 although both are dated 15 December.
    const Row& r = j.rows[i];
    const Want& w = want[i];
    SCOPED_TRACE(w.id);
    EXPECT_EQ(r.messageId, w.id);
    EXPECT_EQ(r.number, w.number);
    EXPECT_EQ(r.currency, w.currency);
    // ALF-101 by hand: 1000.00 at 21 % gives 210.00 and 200.00 at 11 % gives 22.00, so the VAT is
    // 232.00 and the total 1432.00. SIG-5 keeps its written 12.20, although its line comes to
    // 12.10.
    EXPECT_EQ(r.total, D(w.total));
    EXPECT_EQ(r.vat, D(w.vat));
    EXPECT_EQ(cell(j, r.cells, "Bază 21%"), w.b21);
    EXPECT_EQ(cell(j, r.cells, "Bază 19%"), w.b19);
    EXPECT_EQ(cell(j, r.cells, "Bază 11%"), w.b11);
    EXPECT_EQ(cell(j, r.cells, "Scutit (E)"), w.e);
    EXPECT_EQ(r.taxCurrency, w.vatRon.empty() ? "" : "RON");
    if (!w.vatRon.empty()) {
      EXPECT_EQ(r.vatInTaxCurrency, D(w.vatRon));
    }
    // The two deliveries of STF-77 name each other and neither is dropped: 2005 points to 2006 and
    // 2006 to 2005.
    EXPECT_EQ(r.duplicateOf, w.duplicateOf.empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{w.duplicateOf});
    if (!w.duplicateOf.empty()) {
      EXPECT_EQ(Remarks(r), "posibilă dublură (mesajul " + w.duplicateOf + ")");
    }
  }
  EXPECT_TRUE(j.rows[2].creditNote);

  // The totals by hand, per currency, RON first.
  ASSERT_EQ(j.totals.size(), 2u);
  const Totals& ron = j.totals[0];
  EXPECT_EQ(ron.currency, "RON");
  // Six rows are the seven less the EUR one. Both deliveries of STF-77 are counted and the credit
  // note is subtracted: 1432.00 + 895.00 - 121.00 + 60.50 + 60.50 + 12.20 = 2339.20.
  EXPECT_EQ(ron.rows, 6u);
  EXPECT_EQ(ron.total, D("2339.20"));
  EXPECT_EQ(ron.vat, D("329.10"));
  EXPECT_EQ(cell(j, ron.cells, "Bază 21%"), "1010.00/212.10");
  EXPECT_EQ(cell(j, ron.cells, "Bază 19%"), "500.00/95.00");
  EXPECT_EQ(cell(j, ron.cells, "Bază 11%"), "200.00/22.00");
  EXPECT_EQ(cell(j, ron.cells, "Scutit (E)"), "300.00");
  const Totals& eur = j.totals[1];
  EXPECT_EQ(eur.currency, "EUR");
  EXPECT_EQ(eur.total, D("1210.00"));
  EXPECT_EQ(cell(j, eur.cells, "Bază 21%"), "1000.00/210.00");
  // VAT stated in another currency is totalled per that currency inside the EUR totals. It stays
  // out of the RON totals, whose VAT above is 329.10 without the 1068.27.
  ASSERT_EQ(eur.vatInTaxCurrency.size(), 1u);
  EXPECT_EQ(eur.vatInTaxCurrency[0].first, "RON");
  EXPECT_EQ(eur.vatInTaxCurrency[0].second, D("1068.27"));

  // And every column's total is the sum of its currency's rows.
  for (const Totals& t : j.totals) {
    Decimal total, vat;
    std::vector<Decimal> base(j.columns.size()), tax(j.columns.size());
    for (const Row& r : j.rows) {
      if (r.currency != t.currency) continue;
      total += r.total;
      vat += r.vat;
      for (std::size_t i = 0; i < j.columns.size(); ++i) {
        base[i] += r.cells[i].base;
        tax[i] += r.cells[i].vat;
      }
    }
    EXPECT_EQ(t.total, total) << t.currency;
    EXPECT_EQ(t.vat, vat) << t.currency;
    for (std::size_t i = 0; i < j.columns.size(); ++i) {
      EXPECT_EQ(t.cells[i].base, base[i]) << t.currency << " " << j.columns[i].baseTitle;
      EXPECT_EQ(t.cells[i].vat, tax[i]) << t.currency << " " << j.columns[i].vatTitle;
    }
  }
}

TEST(Journal, SalesHoldOnlyTheFirmsSentInvoicesAndAnEmptyPeriodHasNoRows) {
  Archive a;
  const Journal sales = a.journal(Kind::Sales);
  ASSERT_EQ(sales.rows.size(), 1u);
  EXPECT_EQ(sales.rows[0].messageId, "2009");
  // On a sale the partner is the buyer, so ALFA, a supplier among the purchases, stands here as
  // the client, and the heading of the fifth column says so.
  EXPECT_EQ(sales.rows[0].partnerName, "ALFA DISTRIBUTIE SRL");
  EXPECT_EQ(Header(sales)[4], "Client");

  auto none = Build(*a.reader, {Kind::Purchases, "11223344", {"2026-12-01", "2026-12-31"}});
  ASSERT_TRUE(none.ok());
  ASSERT_EQ(none->rows.size(), 1u);  // the other firm's own invoice, and only it
  EXPECT_EQ(none->rows[0].messageId, "2010");
  auto january = Build(*a.reader, {Kind::Purchases, test::kFirm, {"2027-01-01", "2027-01-31"}});
  ASSERT_TRUE(january.ok());
  EXPECT_TRUE(january->rows.empty());
  EXPECT_TRUE(january->totals.empty());
  EXPECT_EQ(Table(*january, Style::Plain).size(), 1u);  // the header alone
}

// What the index may hold that no well-made invoice writes: a rate spelt
// three ways, a category in lower case, an amount that is not a decimal, a
// credit note whose amounts are already negative.
TEST(Journal, OddlyWrittenInvoicesAreNeitherLostNorMiscounted) {
  // Makes an index entry directly, without XML or an archive. The key also serves as message id,
  // invoice number and last digit of the date, so it must stay between 1 and 9 and differ per
  // entry.
  auto entry = [](std::int64_t key, std::string total, std::vector<archive::VatRow> vat) {
    archive::InvoiceEntry e;
    e.row.key = key;
    e.row.id = std::to_string(key);
    e.row.cif = test::kFirm;
    e.row.issueDate = "2026-12-0" + std::to_string(key);
    e.row.number = "N" + std::to_string(key);
    e.row.currency = "ron";
    e.row.invoice = true;
    e.taxInclusive = std::move(total);
    e.vat = std::move(vat);
    return e;
  };
  std::vector<archive::InvoiceEntry> in;
  // The values of a VAT row are category, rate, base and VAT. This entry is the plain form; the
  // oddly spelt ones after it must join it in one 19 % column.
  in.push_back(entry(1, "119", {{"S", "19", "100", "19"}}));
  in.push_back(entry(2, "119.00", {{"s", "19.0", "100.00", "19.00"}}));
  // The comma makes the total and the base unreadable as decimals, while the VAT "0.29" can be
  // read, so the amounts must be judged apart. The rate "019.000" must still count as 19.
  in.push_back(entry(3, "1,5", {{"S", "019.000", "1,5", "0.29"}}));
  auto credit = entry(4, "-11.90", {{"S", "19", "-10", "-1.90"}});
  credit.row.creditNote = true;
  in.push_back(std::move(credit));
  const Journal j = Make({Kind::Purchases, test::kFirm, {}}, std::move(in));

  ASSERT_EQ(j.columns.size(), 1u);  // one rate, however written
  EXPECT_EQ(j.columns[0].baseTitle, "Bază 19%");
  ASSERT_EQ(j.rows.size(), 4u);
  EXPECT_EQ(j.rows[0].currency, "RON");
  // The unreadable amounts are named on their row and counted nowhere.
  EXPECT_EQ(j.rows[2].total, D("0"));
  EXPECT_EQ(j.rows[2].cells[0].base, D("0"));
  EXPECT_EQ(j.rows[2].cells[0].vat, D("0.29"));
  EXPECT_NE(Remarks(j.rows[2]).find("totalul „1,5”"), std::string::npos) << Remarks(j.rows[2]);
  EXPECT_NE(Remarks(j.rows[2]).find("baza „1,5”"), std::string::npos);
  // A credit note already negative stays so (not turned positive).
  EXPECT_EQ(j.rows[3].total, D("-11.90"));
  EXPECT_EQ(j.rows[3].cells[0].vat, D("-1.90"));
  ASSERT_EQ(j.totals.size(), 1u);
  // 119 + 119 + 0 - 11.90 = 226.10; the base is 100 + 100 + 0 - 10 = 190 and the VAT 19 + 19 +
  // 0.29 - 1.90 = 36.39.
  EXPECT_EQ(j.totals[0].total, D("226.10"));
  EXPECT_EQ(j.totals[0].cells[0].base, D("190"));
  EXPECT_EQ(j.totals[0].cells[0].vat, D("36.39"));
}

// ----------------------------------------------------------------- checks

registry::Firm firm(std::string cif, bool found = true) {
  registry::Firm f;
  f.cif = std::move(cif);
  f.date = "2026-12-20";
  f.found = found;
  f.vatPayer = true;
  f.fetchedAt = 1797756180;  // 2026-12-20 08:43 UTC
  return f;
}

const Finding& of(const std::vector<Finding>& fs, Check c) {
  for (const Finding& f : fs) {
    if (f.check == c) return f;
  }
  // Static, because the function returns a reference and a plain local would be gone by the time
  // the caller reads it.
  static const Finding none{c, Verdict::Ok, "missing", ""};
  return none;
}

TEST(Checks, EachCaseAndItsUnknown) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Facts base;
  base.firmCif = "36710483";
  base.issueDate = "2026-12-20";
  base.sellerCif = "RO44556677";
  base.buyerCif = "RO36710483";
  base.vatTotal = "2.10";
  base.currency = "RON";
  base.vatTaxes = {"2.10"};

  struct Case {
    std::string name;
    // Changes the facts and the register's answer before the check runs. Resetting the optional
    // means the register gave no answer, which must come out as Unknown; found = false means that
    // it answered and has no such firm, which is a Problem.
    std::function<void(Facts&, std::optional<registry::Firm>&)> set;
    Check check;
    Verdict verdict;
    std::string text;  // a part of the finding's text
  };
  const Case cases[] = {
      {"active", [](Facts&, auto&) {}, Check::SupplierInactive, Verdict::Ok, "activ"},
      {"inactive",
       [](Facts&, auto& f) {
         f->inactive = true;
         f->inactiveSince = "2026-06-01";
       },
       Check::SupplierInactive, Verdict::Problem,
       "Furnizor inactiv la data facturii (inactiv din 01.06.2026): TVA nu se poate deduce"},
      {"struck off", [](Facts&, auto& f) { f->deregisteredOn = "2026-10-01"; },
       Check::SupplierInactive, Verdict::Problem, "radiat la 01.10.2026"},
      {"not in the register", [](Facts&, auto& f) { f->found = false; }, Check::SupplierInactive,
       Verdict::Problem, "nu este în Registrul ANAF"},
      {"register silent", [](Facts&, auto& f) { f.reset(); }, Check::SupplierInactive,
       Verdict::Unknown, "necunoscută"},
      {"foreign supplier", [](Facts& x, auto&) { x.sellerCif = "DE811907980"; },
       Check::SupplierInactive, Verdict::Unknown, "nu este unul românesc"},
      {"VAT payer", [](Facts&, auto&) {}, Check::SupplierNotVatPayer, Verdict::Ok,
       "înregistrat în scopuri de TVA"},
      {"not a VAT payer charging VAT", [](Facts&, auto& f) { f->vatPayer = false; },
       Check::SupplierNotVatPayer, Verdict::Problem, "dar factura are TVA (2,10 RON)"},
      {"not a VAT payer, no VAT",
       [](Facts& x, auto& f) {
         f->vatPayer = false;
         x.vatTotal = "0.00";
         x.vatTaxes = {"0"};
       },
       Check::SupplierNotVatPayer, Verdict::Ok, "fără TVA pe factură"},
      {"VAT payer unknown", [](Facts&, auto& f) { f.reset(); }, Check::SupplierNotVatPayer,
       Verdict::Unknown, "necunoscută"},
      {"VAT at payment", [](Facts&, auto& f) { f->vatOnPayment = true; }, Check::VatOnPayment,
       Verdict::Note, "TVA la încasare la data facturii: TVA se deduce la plată"},
      {"no VAT at payment", [](Facts&, auto&) {}, Check::VatOnPayment, Verdict::Ok,
       "nu aplica TVA la încasare"},
      {"VAT at payment unknown", [](Facts&, auto& f) { f.reset(); }, Check::VatOnPayment,
       Verdict::Unknown, "necunoscut"},
      {"sums add up", [](Facts&, auto&) {}, Check::Sums, Verdict::Ok, "se adună"},
      {"sums off",
       [](Facts& x, auto&) {
         x.sumsOff = {"BR-CO-15", "BR-CO-16"};
       },
       Check::Sums, Verdict::Problem, "Sumele facturii nu se adună (BR-CO-15, BR-CO-16)"},
      {"buyer is the firm", [](Facts& x, auto&) { x.buyerCif = "36710483"; }, Check::BuyerNotFirm,
       Verdict::Ok, "Cumpărătorul este firma"},
      {"buyer another firm", [](Facts& x, auto&) { x.buyerCif = "RO11223344"; },
       Check::BuyerNotFirm, Verdict::Problem,
       "CIF-ul cumpărătorului (RO11223344) nu este al firmei (36710483)"},
      {"buyer not given", [](Facts& x, auto&) { x.buyerCif.clear(); }, Check::BuyerNotFirm,
       Verdict::Unknown, "necunoscut"},
      {"sent invoice: the buyer is not checked",
       [](Facts& x, auto&) {
         x.received = false;
         x.buyerCif = "RO11223344";
       },
       Check::BuyerNotFirm, Verdict::Ok, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Facts facts = base;
    std::optional<registry::Firm> answer = firm("44556677");
    c.set(facts, answer);
    std::vector<std::pair<std::string, std::string>> asked;
    const Register reg = [&](std::string_view cif, std::string_view date) {
      asked.emplace_back(cif, date);
      return answer;
    };
    const auto found = CheckInvoice(facts, reg);
    ASSERT_EQ(found.size(), std::size(kChecks));
    const Finding& f = of(found, c.check);
    EXPECT_EQ(f.verdict, c.verdict) << f.text;
    // An empty expected text is found in any text, so the case of the sent invoice is decided by
    // its verdict.
    EXPECT_NE(f.text.find(c.text), std::string::npos) << f.text;
    if (c.check == Check::SupplierInactive || c.check == Check::SupplierNotVatPayer ||
        c.check == Check::VatOnPayment) {
      // A time of verification may be claimed only when the register answered about a Romanian
      // supplier. When it was silent or the supplier is foreign, the source must not say
      // "verificat".
      if (answer && facts.sellerCif.rfind("RO", 0) == 0) {
        // The time reads 08:43 because TZ was set to UTC at the start of the test; in another zone
        // fetchedAt would be shown as a different hour.
        EXPECT_EQ(f.source, "Registrul ANAF, verificat la 20.12.2026 08:43");
        ASSERT_EQ(asked.size(), 1u);  // the supplier, at the invoice's date, without "RO"
        EXPECT_EQ(asked[0], std::make_pair(std::string("44556677"), std::string("2026-12-20")));
      } else {
        EXPECT_EQ(f.source.find("verificat"), std::string::npos) << f.source;
      }
    }
  }
  // Without a register at all, its checks are unknown, never a guess.
  const auto none = CheckInvoice(base, {});
  for (Check c : {Check::SupplierInactive, Check::SupplierNotVatPayer, Check::VatOnPayment}) {
    EXPECT_EQ(of(none, c).verdict, Verdict::Unknown);
  }
  EXPECT_EQ(Summary(none), "Registrul ANAF: necunoscut");
}

TEST(Checks, OnTheJournalsRowsFromTheIndex) {
  Archive a;
  // The register knows SIGMA (inactive) and ALFA (active, VAT at payment);
  // of the others it knows nothing.
  const Register reg = [](std::string_view cif, std::string_view date) {
    std::optional<registry::Firm> f;
    if (cif == "44556677" || cif == "18435725") {
      f = firm(std::string(cif));
      f->date = date;
      f->inactive = cif == "44556677";
      f->vatOnPayment = cif == "18435725";
    }
    return f;
  };
  const Journal j = a.journal(Kind::Purchases, reg);
  std::map<std::string, std::string> summary;
  for (const Row& r : j.rows) summary[r.messageId] = Summary(r.findings);
  EXPECT_EQ(summary["2001"],
            "Furnizor cu TVA la încasare la data facturii: TVA se deduce la plată");
  EXPECT_EQ(summary["2002"], "Registrul ANAF: necunoscut");
  EXPECT_EQ(summary["2004"], "Registrul ANAF: necunoscut");  // a German supplier
  // What the window asks the register before building again: ȘTEFAN at its
  // two invoices' dates, once each (the German supplier cannot be asked).
  EXPECT_EQ(Unanswered(j),
            (std::vector<registry::Query>{{"24680135", "2026-12-05"}, {"24680135", "2026-12-15"}}));
  // SIG-5 has two problems at once, joined by "; ". Its total of 12.20 against 10.00 + 2.10 breaks
  // BR-CO-15, and no "inactiv din" date is shown, since this register gives none.
  EXPECT_EQ(summary["2007"],
            "Furnizor inactiv la data facturii: TVA nu se poate deduce; Sumele facturii nu se "
            "adună (BR-CO-15)");
}

// ------------------------------------------------------------------ exports

TEST(JournalExport, CsvAndSpreadsheetReadAsNumbers) {
  Archive a;
  const Journal j = a.journal(Kind::Purchases);
  const std::string csv = report::CsvText(Table(j, Style::Romanian));
  // rfind from position 0 tests the beginning: the text must open with the UTF-8 byte order mark,
  // by which spreadsheet programs recognise the encoding.
  EXPECT_EQ(csv.rfind("\xEF\xBB\xBF\"Nr.\";\"Data\";\"Număr\"", 0), 0u);
  EXPECT_NE(csv.find("\"03.12.2026\";\"ALF-101\";\"Factură\";\"ALFA DISTRIBUTIE SRL\";"
                     "\"RO18435725\";\"RON\";\"1432,00\";\"1000,00\";\"210,00\""),
            std::string::npos)
      << csv;
  EXPECT_NE(csv.find("\"Notă de credit\""), std::string::npos);
  EXPECT_NE(csv.find("\"-121,00\""), std::string::npos);
  EXPECT_NE(csv.find("\"Total RON\";\"\";\"6 documente\""), std::string::npos);

  const fs::path file = a.base / "jurnal.xlsx";
  const auto sheets = ToSheets(j);
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[0].name, "Cumpărări RON");
  EXPECT_EQ(sheets[1].name, "Cumpărări EUR");
  auto w = report::WriteXlsx(file, sheets);
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ(w->keptAsText, 2u);  // each sheet's totals label ("Total RON") under "Nr."
  // Reads one entry of the workbook with the unzip command, which the machine must have. entry.xml
  // is written over at each call, so the contents are returned as a string.
  auto unzip = [&](const std::string& entry) {
    const fs::path out = a.base / "entry.xml";
    const std::string cmd =
        "unzip -p '" + file.string() + "' " + entry + " > '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return kelvarin::testing::slurp(out);
  };
  const std::string workbook = unzip("xl/workbook.xml");
  EXPECT_NE(workbook.find("name=\"Cumpărări RON\""), std::string::npos);
  const std::string ron = unzip("xl/worksheets/sheet1.xml");
  // Row 2 is ALF-101: its total (column H) and its 21 % base (I) as numbers,
  // its date (B) as a date's serial number (3 December 2026 is 46359).
  auto cellXml = [&](const std::string& ref) {
    // The closing quote after the reference keeps H2 from matching H20. A missing cell gives "",
    // in which no t= can be found, so the checks on the value are what show that the cell exists.
    const auto at = ron.find("<c r=\"" + ref + "\"");
    if (at == std::string::npos) return std::string();
    return ron.substr(at, ron.find("</c>", at) - at);
  };
  // In a sheet's XML a cell without a t attribute is a number; a text cell carries one.
  EXPECT_EQ(cellXml("H2").find("t=\""), std::string::npos) << cellXml("H2");
  EXPECT_NE(cellXml("H2").find("<v>1432</v>"), std::string::npos) << cellXml("H2");
  EXPECT_NE(cellXml("I2").find("<v>1000</v>"), std::string::npos) << cellXml("I2");
  EXPECT_NE(cellXml("B2").find("<v>46359</v>"), std::string::npos) << cellXml("B2");
  // Row 1 is the header, so row 4 is the third invoice, the credit note, and its sign must be
  // kept.
  EXPECT_NE(cellXml("H4").find("<v>-121</v>"), std::string::npos) << cellXml("H4");
  EXPECT_NE(ron.find("<pane"), std::string::npos);  // the header frozen
  const std::string eur = unzip("xl/worksheets/sheet2.xml");
  EXPECT_NE(eur.find("<v>1068.27</v>"), std::string::npos);
}

}  // namespace
}  // namespace kelvarin::journal
