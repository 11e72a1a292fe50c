// The invoice view of the "Mesaje" tab on the offscreen platform: a
// selected e-Factura row shows its invoice read from the stored ZIP, other
// messages their details; the PDF and the printout read back with
// pdftotext; damaged and hostile files say so in one line and change
// nothing; the pane beside the table or in its own window.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QFileInfo>
#include <QSignalSpy>
#include <QSplitter>
#include <QTableView>
#include <QTest>
#include <QTextBrowser>
#include <map>
#include <regex>

#include "fixtures/stall_probe.hpp"
#include "inbox_support.hpp"
#include "invoice/hostile.hpp"
#include "invoice_samples.hpp"

namespace kelvarin::app::test {
namespace {

using M = InboxModel;

const Message kRich{"03.02.2025 11:00:00", "36710483",        "",
                    "Factura DELTA",       "FACTURA PRIMITA", "8001"};
const Message kReceipt{"04.02.2025 12:00:00",  "36710483", "99",
                       "recipisa pentru D300", "RECIPISA", "8002"};

// The text of what the pane shows as a reader sees it: its white space as
// single spaces, without the isolates around each value from the invoice.
std::string flat(std::string s) {
  for (const char* isolate : {"\u2066", "\u2068", "\u2069"}) {
    for (std::size_t at; (at = s.find(isolate)) != std::string::npos;) s.erase(at, 3);
  }
  return std::regex_replace(s, std::regex("\\s+"), " ");
}
std::string paneText(const InboxView& v) {
  return flat(v.pane()->browser()->toPlainText().toStdString());
}

// Every regular file under root with its bytes: the store as it is.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      out[e.path().string()] = slurp(e.path());
    }
  }
  return out;
}

class InvoiceViewTest : public InboxFixture {
 protected:
  // Selects the message as a click does and waits for what the pane shows.
  void select(const QString& id) {
    const int row = rowOf(id);
    ASSERT_GE(row, 0) << id.toStdString();
    view->table()->setCurrentIndex(view->model()->index(row, 0));
    ASSERT_TRUE(waitFor([&] { return !view->pane()->reading(); }));
  }
};

TEST_F(InvoiceViewTest, ASelectedInvoiceShowsEverySectionInRomanian) {
  storeRaw(root, kRich, "zip", zipOf(root / "r.zip", kRichInvoice));
  storeRaw(root, kReceipt, "pdf", "%PDF-1.4 r");
  InboxView& v = makeView();
  waitLoaded(2);
  select("8001");
  ASSERT_TRUE(v.pane()->invoiceShown()) << paneText(v);
  const std::string text = paneText(v);
  for (const char* want :
       {"Factură (380) nr. DELTA-2025/117", "Data emiterii: 03.02.2025",
        "Data scadenței: 05.03.2025", "Moneda: EUR", "Moneda TVA: RON",
        // both parties, with what identifies them and where they are
        "Furnizor", "DELTA LOGISTIC SRL", "CIF: RO14399840", "Nr. Reg. Com.: J22/1122/2001",
        "Bd. Independentei 21, Iasi, jud. Iași, România", "Client", "OMEGA BIROTICA SRL",
        "CIF: 36710483", "Str. Morii 4, Sector 3, București",
        // the lines: position, name, quantity and unit, price, VAT, amount
        "Scaun ergonomic birou", "12 buc", "100,00 EUR", "S 19%", "1.200,00 EUR",
        "Cafea boabe Arabica", "2,5 kg", "57,776 EUR", "S 9%", "144,44 EUR",
        // the document's discount and charge
        "Reducere Discount fidelitate", "10,00 EUR", "Taxă suplimentară Transport", "25,00 EUR",
        // the VAT breakdown by rate
        "1.215,00 EUR", "230,85 EUR", "13,00 EUR",
        // totals
        "Total fără TVA: 1.359,44 EUR", "TVA: 243,85 EUR", "TVA în RON: 1.213,27 RON",
        "Total cu TVA: 1.603,29 EUR", "Plătit în avans: 500,00 EUR", "Rotunjire: 0,01 EUR",
        "De plată: 1.103,30 EUR",
        // payment and notes
        "RO49AAAA1B31007593840000", "Titularul contului: DELTA LOGISTIC SRL",
        "30 de zile de la emitere", "Marfa circula pe riscul cumparatorului"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin: " << text;
  }
  EXPECT_TRUE(v.pane()->savePdfButton()->isEnabled());
  EXPECT_TRUE(v.pane()->printButton()->isEnabled());
  // The number from the invoice, isolated from the program's words.
  EXPECT_EQ(v.paneWindow()->windowTitle(), q("Factură (380) nr. \u2066DELTA-2025/117\u2069"));
  EXPECT_TRUE(opened.isEmpty());  // nothing handed to another program

  // Enter on the invoice brings it forward; it opens nothing outside.
  QTest::keyClick(v.table(), Qt::Key_Return);
  EXPECT_TRUE(opened.isEmpty());
}

// The text with the first occurrence of from replaced.
std::string with(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST_F(InvoiceViewTest, SaysWhatItsFiguresMeanAboveThemAndNeverChangesThem) {
  const std::string rich = kRichInvoice;
  const std::string withVat = "<cbc:TaxInclusiveAmount currencyID=\"EUR\">1603.29";
  const std::string payable = "<cbc:PayableAmount currencyID=\"EUR\">1103.30";
  const std::string code = "<cbc:InvoiceTypeCode>380";
  const std::string mismatch =
      "Totalurile facturii nu se potrivesc: totalul cu TVA: 1.603,59 EUR în document, 1.603,29 "
      "EUR din totalul fără TVA + TVA (diferență 0,30 EUR); suma de plată: 1.103,30 EUR în "
      "document, 1.103,60 EUR din totalul cu TVA − avans + rotunjire (diferență -0,30 EUR).";
  const std::string credit = "Notă de credit: suma de mai jos se restituie clientului (sau se "
                             "scade din datoria lui), nu se plătește furnizorului.";
  struct Case {
    const char* id;
    std::string xml;
    std::vector<std::string> shown, absent;
  };
  const Case cases[] = {
      {"8101", rich,
       {"Factură (380) nr. DELTA-2025/117", "De plată: 1.103,30 EUR"},
       {"nu se potrivesc", "Notă de credit", "De restituit", "caractere invizibile"}},
      // A sum that does not add up: said above, the figures as written.
      {"8102", with(rich, withVat, "<cbc:TaxInclusiveAmount currencyID=\"EUR\">1603.59"),
       {mismatch, "Total cu TVA: 1.603,59 EUR", "De plată: 1.103,30 EUR"},
       {"Total cu TVA: 1.603,29 EUR"}},
      // A credit note sent as an Invoice, by its type code.
      {"8103", with(rich, code, "<cbc:InvoiceTypeCode>381"),
       {"Notă de credit (381) nr. DELTA-2025/117", credit, "De restituit: 1.103,30 EUR"},
       {"De plată", "nu se potrivesc"}},
      // An amount that is no number: as written, marked, checked nowhere.
      {"8104", with(rich, payable, "<cbc:PayableAmount currencyID=\"EUR\">NaN"),
       {"De plată: NaN EUR (nu este un număr)"}, {"nu se potrivesc"}},
      {"8105", with(rich, payable, "<cbc:PayableAmount currencyID=\"EUR\">12,34"),
       {"De plată: 12,34 EUR (nu este un număr)"}, {"nu se potrivesc"}},
      {"8108", with(rich, "unitCode=\"KGM\">2.5<", "unitCode=\"KGM\">2,5<"),
       {"2,5 (nu este un număr) kg"}, {"2,5 kg"}},
      // Invisible characters: out of the number and the VAT category, shown
      // in the name, and said above.
      {"8106",
       with(with(with(rich, "<cbc:ID>DELTA-2025/117", "<cbc:ID>DELTA-\u202E2025/117"),
                 "<cbc:RegistrationName>DELTA LOGISTIC SRL",
                 "<cbc:RegistrationName>DELTA \u202ECIGOL SRL"),
            "<cbc:ID>S</cbc:ID>", "<cbc:ID>S\u202E</cbc:ID>"),
       {"Factură (380) nr. DELTA-2025/117", "DELTA [U+202E]CIGOL SRL", "S 19%",
        "1.200,00 EUR",
        "Atenție: documentul conține caractere invizibile de control al textului (3)"},
       {"\u202E"}},
  };
  for (const Case& c : cases) {
    storeRaw(root, {"03.02.2025 11:00:00", "36710483", "", "f", "FACTURA PRIMITA", c.id}, "zip",
             zipOf(root / (std::string(c.id) + ".zip"), c.xml));
  }
  InboxView& v = makeView();
  waitLoaded(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    select(q(c.id));
    ASSERT_TRUE(v.pane()->invoiceShown());
    const std::string text = paneText(v);
    for (const std::string& want : c.shown) {
      EXPECT_NE(text.find(want), std::string::npos) << want << "\nin: " << text;
    }
    for (const std::string& not_ : c.absent) {
      EXPECT_EQ(text.find(not_), std::string::npos) << not_ << "\nin: " << text;
    }
    // What is said is said at the top, before the parties and the lines.
    for (const std::string& want : c.shown) {
      if (want.rfind("Totalurile", 0) == 0 || want.rfind("Notă de credit:", 0) == 0 ||
          want.rfind("Atenție", 0) == 0) {
        EXPECT_LT(text.find(want), text.find("Furnizor")) << want;
      }
    }
  }

  // The PDF says the same at its top.
  storeRaw(root, {"04.02.2025 11:00:00", "36710483", "", "f", "FACTURA PRIMITA", "8107"}, "zip",
           zipOf(root / "8107.zip",
                 with(with(rich, code, "<cbc:InvoiceTypeCode>381"), withVat,
                      "<cbc:TaxInclusiveAmount currencyID=\"EUR\">1603.59")));
  v.refresh();
  waitLoaded(8);
  select("8107");
  const fs::path out = fs::path(home()) / "nota.pdf";
  pdfAnswer = QString::fromStdString(out.string());
  QSignalSpy written(v.pane(), &MessagePane::pdfWritten);
  v.pane()->savePdfButton()->click();
  ASSERT_TRUE(written.wait(30000));
  // Suggested under its own kind, not among the invoices.
  EXPECT_TRUE(QFileInfo(suggestedPdf).fileName().startsWith(q("Nota de credit DELTA-2025")))
      << suggestedPdf.toStdString();
  const std::string pdf = flat(pdfText(out));
  for (const std::string& want :
       {std::string("Notă de credit (381) nr. DELTA-2025/117"), credit,
        std::string("Totalurile facturii nu se potrivesc: totalul cu TVA: 1.603,59 EUR"),
        std::string("De restituit: 1.103,30 EUR")}) {
    EXPECT_NE(pdf.find(want), std::string::npos) << want << "\nin: " << pdf;
  }
  EXPECT_LT(pdf.find("nu se potrivesc"), pdf.find("Furnizor"));
}

TEST_F(InvoiceViewTest, OtherMessagesShowTheirDetailsAndOpenTheirFileOrFolder) {
  storeRaw(root, kReceipt, "pdf", "%PDF-1.4 r", true);
  InboxView& v = makeView();
  waitLoaded(1);
  select("8002");
  EXPECT_FALSE(v.pane()->invoiceShown());
  const std::string text = paneText(v);
  for (const char* want :
       {"Mesaj SPV 8002", "Tip: RECIPISA", "CIF: 36710483", "Data creării: 04.02.2025 12:00:00",
        "ID solicitare: 99", "Detalii: recipisa pentru D300", "Trimis la orvane: da"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin: " << text;
  }
  EXPECT_FALSE(v.pane()->savePdfButton()->isEnabled());
  const fs::path folder = fs::absolute(root / "36710483" / "RECIPISA" / "8002");
  v.pane()->openFileButton()->click();
  v.pane()->openFolderButton()->click();
  ASSERT_EQ(opened.size(), 2);
  EXPECT_EQ(opened[0],
            QUrl::fromLocalFile(QString::fromStdString((folder / "mesaj.pdf").string())));
  EXPECT_EQ(opened[1], QUrl::fromLocalFile(QString::fromStdString(folder.string())));
  openAnswer = false;
  v.pane()->openFileButton()->click();
  ASSERT_EQ(errors.size(), 1);
  EXPECT_TRUE(errors[0].startsWith(q("nu pot deschide ")));
}

// The pages of a PDF as pdftotext reads them, white space made single.
std::vector<std::string> pdfPages(const fs::path& pdf) {
  const std::string raw = pdfText(pdf);
  std::vector<std::string> pages;
  for (std::size_t at = 0, next; at < raw.size(); at = next + 1) {
    next = raw.find('\f', at);
    if (next == std::string::npos) next = raw.size();
    std::string p = flat(raw.substr(at, next - at));
    while (!p.empty() && p.back() == ' ') p.pop_back();
    while (!p.empty() && p.front() == ' ') p.erase(p.begin());
    if (!p.empty()) pages.push_back(p);
  }
  return pages;
}

// What every page of an invoice's printout must say: the invoice at its
// top, "pagina N din M" at its foot, the lines' headings above any lines,
// each line whole on one page, and no section heading left at its foot.
void expectFiledPages(const std::vector<std::string>& pages, const std::string& header, int lines) {
  const std::string headings = "Nr. Denumire Cantitate Preț unitar TVA Valoare";
  const std::string of = " din " + std::to_string(pages.size());
  std::map<int, std::size_t> firstSeen, lastSeen;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    const std::string& p = pages[i];
    EXPECT_EQ(p.rfind(header, 0), 0u) << p.substr(0, 200);
    const std::string foot = "pagina " + std::to_string(i + 1) + of;
    ASSERT_GE(p.size(), foot.size());
    EXPECT_EQ(p.substr(p.size() - foot.size()), foot) << p.substr(p.size() - 200);
    const std::string body = p.substr(0, p.size() - foot.size());
    for (const char* heading : {"Linii", "Defalcarea TVA", "Totaluri", "Plata", "Note"}) {
      const std::string end = std::string(" ") + heading;
      EXPECT_FALSE(body.size() > end.size() + 1 &&
                   body.compare(body.size() - end.size() - 1, end.size(), end) == 0)
          << "the page ends with the heading " << heading;
    }
    bool any = false;
    for (int l = 1; l <= lines; ++l) {
      const bool starts = p.find(" Articol " + std::to_string(l) + " ") != std::string::npos;
      const bool ends = p.find(" sfarsit " + std::to_string(l) + " ") != std::string::npos;
      if (starts) firstSeen.emplace(l, i);
      if (ends) lastSeen[l] = i;
      any = any || starts || ends;
    }
    if (any) {
      EXPECT_NE(p.find(headings), std::string::npos) << "no column headings on a page of lines";
    }
  }
  for (int l = 1; l <= lines; ++l) {
    ASSERT_TRUE(firstSeen.count(l) && lastSeen.count(l)) << "line " << l << " is missing";
    EXPECT_EQ(firstSeen[l], lastSeen[l]) << "line " << l << " is split across pages";
  }
}

TEST_F(InvoiceViewTest, WritesAPdfAndPrintsPagesAnAccountantCanFile) {
  invoice::test::Ubl u;
  u.number = "FCT-PDF-0007";
  u.lines = 90;  // several pages
  u.payable = "14280.00";
  // Each line a row of several printed lines: its name first, a long
  // description whose last word says which line it ends.
  const std::string xml = std::regex_replace(
      invoice::test::ublXml(u),
      std::regex("<cbc:Name>Hartie copiator A4 80g/mp, top 500 coli, lot (\\d+)</cbc:Name>"),
      "<cbc:Name>Articol $1 </cbc:Name><cbc:Description>Hartie pentru copiator si imprimanta "
      "laser, alb extra, grosime 80 g/mp, format A4, top de 500 de coli ambalat in folie, livrat "
      "pe palet europlat, cu certificat de calitate si fisa tehnica sfarsit $1 "
      "</cbc:Description>");
  storeRaw(root, kRich, "zip", zipOf(root / "p.zip", xml));
  InboxView& v = makeView();
  waitLoaded(1);
  select("8001");
  ASSERT_TRUE(v.pane()->invoiceShown());

  const fs::path out = fs::path(home()) / "factura.pdf";
  pdfAnswer = QString::fromStdString(out.string());
  QSignalSpy written(v.pane(), &MessagePane::pdfWritten);
  v.pane()->savePdfButton()->click();
  ASSERT_TRUE(written.wait(30000));
  EXPECT_TRUE(written.front().front().toBool());
  ASSERT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();
  EXPECT_TRUE(suggestedPdf.endsWith(q("Factura FCT-PDF-0007.pdf"))) << suggestedPdf.toStdString();
  const std::vector<std::string> pages = pdfPages(out);
  ASSERT_GE(pages.size(), 3u) << "pdftotext read too little from " << out;
  const std::string header = "Factură (380) nr. FCT-PDF-0007 · " + u.supplier.name;
  expectFiledPages(pages, header, u.lines);
  std::string text;
  for (const std::string& p : pages) text += p + " ";
  for (const std::string& want : {u.customer.name, std::string("De plată: 14.280,00 RON")}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }

  // The printout is the same pages, painted off the GUI thread: the window
  // answers while it is under way.
  const fs::path printed = fs::path(home()) / "tiparit.pdf";
  printTo = QString::fromStdString(printed.string());
  QSignalSpy done(v.pane(), &MessagePane::printed);
  v.pane()->printButton()->click();
  EXPECT_FALSE(v.pane()->printButton()->isEnabled());  // once at a time
  ASSERT_TRUE(done.wait(30000));
  EXPECT_TRUE(done.front().front().toBool());
  EXPECT_TRUE(v.pane()->printButton()->isEnabled());
  expectFiledPages(pdfPages(printed), header, u.lines);

  // A cancelled dialog writes nothing; a folder that is not there is an
  // error, and leaves nothing behind.
  fs::remove(out);
  pdfAnswer.reset();
  v.pane()->savePdfButton()->click();
  EXPECT_FALSE(fs::exists(out));
  pdfAnswer = QString::fromStdString((fs::path(home()) / "absent" / "f.pdf").string());
  written.clear();
  v.pane()->savePdfButton()->click();
  ASSERT_TRUE(written.wait(30000));
  EXPECT_FALSE(written.front().front().toBool());
  ASSERT_EQ(errors.size(), 1);
  EXPECT_TRUE(errors[0].startsWith(q("nu am putut salva "))) << errors[0].toStdString();
  EXPECT_FALSE(fs::exists(fs::path(home()) / "absent"));
}

TEST_F(InvoiceViewTest, BadFilesSayWhatCouldNotBeShownInOneLineAndChangeNothing) {
  const std::string bigXml = "<?xml version=\"1.0\"?>" + kInvoiceOpenTag + "<Note>" +
                             std::string(17u << 20, 'x') + "</Note></Invoice>";
  const std::string dtd =
      "<?xml version=\"1.0\"?><!DOCTYPE Invoice [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>" +
      kInvoiceOpenTag + "<ID>&b;</ID></Invoice>";
  struct Case {
    const char* id;
    std::string bytes;
  };
  const Case cases[] = {
      {"9001", "PK\x03\x04 nu este o arhiva intreaga"},
      {"9002", zipOf(root / "n.zip", "<?xml version=\"1.0\"?><Catalog><Item/></Catalog>")},
      {"9003", zipOf(root / "b.zip", bigXml)},
      {"9004", zipOf(root / "d.zip", dtd)},
  };
  for (const Case& c : cases) {
    storeRaw(root, {"01.02.2025 10:00:00", "36710483", "", "rau", "FACTURA PRIMITA", c.id}, "zip",
             c.bytes);
  }
  const auto before = snapshot(root);
  InboxView& v = makeView();
  waitLoaded(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    select(q(c.id));
    EXPECT_FALSE(v.pane()->invoiceShown());
    const QStringList lines = v.pane()->browser()->toPlainText().split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines[0].startsWith(q("Factura nu poate fi afișată: "))) << lines[0].toStdString();
    // What the message is stays readable below that line.
    EXPECT_NE(paneText(v).find(std::string("Mesaj SPV ") + c.id), std::string::npos);
    EXPECT_FALSE(v.pane()->savePdfButton()->isEnabled());
    EXPECT_TRUE(v.pane()->openFileButton()->isEnabled());
  }
  EXPECT_EQ(snapshot(root), before);
}

TEST_F(InvoiceViewTest, AHugeListShowsItsFirstEntriesAndSaysWhatWasLeftOutWithoutFreezing) {
  // Past every cap, each several times over; a view that laid out such
  // a list whole froze the window for seconds (1,000 allowance rows: 4 s).
  struct Case {
    const char* id;
    std::string xml;
    std::string leftOut;
  };
  const Case cases[] = {
      {"7001", invoice::test::manyAllowances(5000),
       "Reduceri și taxe la nivel de document: sunt afișate primele 50; celelalte 4.950 nu sunt "
       "afișate."},
      // The fixture has a row, a payment means and a note of its own.
      {"7002", invoice::test::manyVatRows(3000),
       "Rândurile defalcării TVA: sunt afișate primele 20; celelalte 2.981 nu sunt afișate."},
      {"7003", invoice::test::manyPaymentMeans(30000),
       "Modalitățile de plată: sunt afișate primele 10; celelalte 29.991 nu sunt afișate."},
      {"7004", invoice::test::manyNotes(20000),
       "Notele: sunt afișate primele 50; celelalte 19.951 nu sunt afișate."},
  };
  for (const Case& c : cases) {
    storeRaw(root, {"01.02.2025 10:00:00", "36710483", "", "mare", "FACTURA PRIMITA", c.id},
             "zip", zipOf(root / "h.zip", c.xml));
  }
  InboxView& v = makeView(QSize(1400, 700));
  waitLoaded(std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    testing::StallProbe probe;
    probe.start();
    select(q(c.id));
    ASSERT_TRUE(v.pane()->invoiceShown()) << paneText(v).substr(0, 300);
    // Down to the end of the document, laying out all of it.
    QTest::keyClick(v.pane()->browser(), Qt::Key_End, Qt::ControlModifier);
    QTest::qWait(50);
    probe.stop();
    const std::string text = paneText(v);
    EXPECT_NE(text.find(c.leftOut), std::string::npos) << text.substr(0, 600);
    // The thread's own CPU time, which a loaded machine does not stretch;
    // generous for a sanitizer's build (the benchmark has the real figure:
    // some 50 ms), while a list laid out whole holds the thread for seconds.
    EXPECT_LT(probe.longestCpuMs(), 500.0);
  }
}

TEST_F(InvoiceViewTest, ALaterSelectionWinsOverAReadingStillUnderWay) {
  invoice::test::Ubl big;
  big.number = "MARE-2000";
  big.lines = 2000;
  invoice::test::Ubl small;
  small.number = "MICA-1";
  storeRaw(root, kRich, "zip", invoiceZip(root / "a.zip", big));
  storeRaw(root, kReceipt, "zip", invoiceZip(root / "b.zip", small));
  InboxView& v = makeView();
  waitLoaded(2);
  int shown = 0;
  QObject::connect(v.pane(), &MessagePane::shown, [&] { ++shown; });
  v.table()->setCurrentIndex(v.model()->index(rowOf("8001"), 0));
  v.table()->setCurrentIndex(v.model()->index(rowOf("8002"), 0));
  ASSERT_TRUE(waitFor([&] { return !v.pane()->reading(); }));
  QTest::qWait(300);  // the big one's reading, had it been kept, would show by now
  EXPECT_EQ(shown, 1);
  EXPECT_NE(paneText(v).find("MICA-1"), std::string::npos);
  EXPECT_EQ(paneText(v).find("MARE-2000"), std::string::npos);
}

TEST_F(InvoiceViewTest, ThePaneSitsBesideTheTableWhenThereIsRoomElseInItsOwnWindow) {
  storeRaw(root, kRich, "zip", zipOf(root / "r.zip", kRichInvoice));
  InboxView& v = makeView(QSize(760, 300));  // the tab at the window's first size
  waitLoaded(1);
  EXPECT_FALSE(v.paneDocked());
  EXPECT_FALSE(v.paneWindow()->isVisible());
  select("8001");
  EXPECT_TRUE(v.paneWindow()->isVisible());
  EXPECT_TRUE(v.paneWindow()->isAncestorOf(v.pane()));
  EXPECT_GE(v.paneWindow()->width(), 600);

  v.resize(1400, 700);
  ASSERT_TRUE(waitFor([&] { return v.paneDocked(); }));
  EXPECT_FALSE(v.paneWindow()->isVisible());
  EXPECT_EQ(v.splitter()->count(), 2);
  EXPECT_TRUE(v.pane()->invoiceShown());  // still the selected invoice

  v.resize(800, 400);
  EXPECT_TRUE(waitFor([&] { return !v.paneDocked(); }));
}

}  // namespace
// An invoice number with a right-to-left letter and a seller with a Hebrew
// name: on screen, in the title and in the PDF's page header each stays in
// its own place, "nr." beside the number, the number in the order it was
// written; a name with an override cannot turn the words after it.
TEST_F(InvoiceViewTest, ValuesFromTheInvoiceAreIsolatedOnScreenInTheTitleAndInThePdf) {
  const std::string number = "\u06392025-0001";  // "ع2025-0001"
  const std::string seller = "\u05E9\u05DC\u05D5\u05DD \u05D1\u05E2\u05F4\u05DE";
  std::string xml = with(kRichInvoice, "<cbc:ID>DELTA-2025/117", "<cbc:ID>" + number);
  xml = with(xml, "<cbc:RegistrationName>DELTA LOGISTIC SRL", "<cbc:RegistrationName>" + seller);
  xml = with(xml, "<cbc:RegistrationName>OMEGA BIROTICA SRL",
             "<cbc:RegistrationName>OMEGA \u202EACITORIB SRL");
  // An override in an address and in the payment terms ends with its value.
  xml = with(xml, "<cbc:StreetName>Bd. Independentei 21", "<cbc:StreetName>Bd. \u202EIndependentei 21");
  xml = with(xml, "<cbc:Note>30 de zile", "<cbc:Note>\u202E30 de zile");
  storeRaw(root, kRich, "zip", zipOf(root / "h.zip", xml));
  InboxView& v = makeView();
  waitLoaded(1);
  select("8001");
  ASSERT_TRUE(v.pane()->invoiceShown());
  {
    const std::string text = v.pane()->browser()->toPlainText().toStdString();
    EXPECT_NE(text.find("\u2068Bd. [U+202E]Independentei 21"), std::string::npos) << text;
    EXPECT_NE(text.find("\u2068[U+202E]30 de zile de la emitere\u2069"), std::string::npos) << text;
  }
  const std::string lrm = "\u200E";
  const std::string shownNumber = "\u0639" + lrm + "2025-0001";
  const std::string raw = v.pane()->browser()->toPlainText().toStdString();
  EXPECT_NE(raw.find("nr. \u2066" + shownNumber + "\u2069"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\u2068" + seller + "\u2069"), std::string::npos) << raw;
  // The override is shown, not obeyed, and closed in with the name.
  EXPECT_NE(raw.find("\u2068OMEGA [U+202E]ACITORIB SRL\u2069"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("\u202E"), std::string::npos);
  EXPECT_EQ(v.paneWindow()->windowTitle().toStdString(),
            "Factură (380) nr. \u2066" + shownNumber + "\u2069");
  // Said above everything else, as hidden characters are.
  const std::string warning = "Atenție: numărul facturii \u2066" + shownNumber +
                              "\u2069 conține litere care se scriu de la dreapta la stânga";
  EXPECT_NE(raw.find(warning), std::string::npos) << raw;
  EXPECT_LT(raw.find(warning), raw.find("Furnizor"));

  const fs::path out = fs::path(home()) / "h.pdf";
  pdfAnswer = QString::fromStdString(out.string());
  QSignalSpy written(v.pane(), &MessagePane::pdfWritten);
  v.pane()->savePdfButton()->click();
  ASSERT_TRUE(written.wait(30000));
  const std::vector<std::string> pages = pdfPages(out);
  ASSERT_FALSE(pages.empty());
  // The page header: the number right after "nr.", the seller's name after
  // the dot, never beside "nr.".
  const std::string& first = pages.front();
  const std::size_t nr = first.find("nr.");
  ASSERT_NE(nr, std::string::npos) << first;
  const std::size_t digits = first.find("2025-0001", nr);
  const std::size_t dot = first.find("\u00B7", nr);
  ASSERT_NE(digits, std::string::npos) << first;
  ASSERT_NE(dot, std::string::npos) << first;
  EXPECT_LT(digits, dot) << first;
  EXPECT_LT(digits - nr, 20u) << first;
  EXPECT_EQ(first.substr(nr, dot - nr).find("\u05E9"), std::string::npos) << first;
}

}  // namespace kelvarin::app::test
