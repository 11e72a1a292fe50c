// What the invoice view shows beyond parties, lines and sums, read from
// public EN 16931 examples and a Romanian-shaped invoice zipped as SPV
// serves them (tests/invoice/fixtures/README.md): each group in the place an
// accountant looks for it; the attachments opened with the desktop's viewer
// or saved; SPV's own reports (a rejected upload's errors, a buyer's
// message) shown and printed in the same pane.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>
#include <regex>

#include "app/invoice/invoice_html.hpp"
#include "inbox_support.hpp"
#include "invoice/attachment.hpp"
#include "invoice/document.hpp"
#include "invoice_samples.hpp"

namespace kelvarin::app::test {
namespace {

// As a reader sees it: white space as single spaces, without the isolates
// around each value from the invoice.
std::string flat(std::string s) {
  for (const char* isolate : {"\u2066", "\u2068", "\u2069"}) {
    for (std::size_t at; (at = s.find(isolate)) != std::string::npos;) s.erase(at, 3);
  }
  return std::regex_replace(s, std::regex("\\s+"), " ");
}

std::string fixtureXml(std::string_view name) {
  return slurp(fs::path(KELVARIN_SOURCE_DIR) / "tests/invoice/fixtures" / name);
}

const Message kReceived{"10.02.2025 11:00:00", "36710483", "", "Factura", "FACTURA PRIMITA",
                        "8101"};

class InvoiceGroupsViewTest : public InboxFixture {
 protected:
  void select(const QString& id) {
    const int row = rowOf(id);
    ASSERT_GE(row, 0) << id.toStdString();
    view->table()->setCurrentIndex(view->model()->index(row, 0));
    ASSERT_TRUE(waitFor([&] { return !view->pane()->reading(); }));
  }
  std::string paneText() const {
    return flat(view->pane()->browser()->toPlainText().toStdString());
  }
  // The pane's attachment action whose text is this.
  QAction* action(const QString& text) const {
    for (QAction* a : view->pane()->attachmentsMenu()->actions()) {
      if (a->text() == text) return a;
    }
    return nullptr;
  }
};

TEST_F(InvoiceGroupsViewTest, EveryGroupShowsWhereAnAccountantLooksForIt) {
  struct Case {
    const char* fixture;
    // What the pane shows, in the order it shows it: a group in its place.
    std::vector<std::string> inOrder;
  };
  const Case cases[] = {
      {"en16931/ubl-tc434-example5.xml",
       {// the references in the header, above the parties
        "Comanda: PO4711", "Contractul: 2013-05", "Referința contabilă a clientului: 67543",
        "Proiectul: Project345", "Comanda de vânzare: 123", "Avizul de expediție: 5433",
        "Avizul de recepție: 3544", "Licitația sau lotul: Lot567",
        // the seller's legal data and its tax representative with the seller
        "Furnizor", "SellerCompany", "Informații juridice: Export",
        "Reprezentantul fiscal al furnizorului: Dick Panama", "CIF: DK16356609", "Client",
        "Buyercompany ltd",
        // the delivery under the parties
        "Livrare", "Data livrării: 15.04.2013",
        "Locul livrării: Deliverystreet, Gate 15, Deliverycity, Jutland, 9000, DK",
        "Codul locului: 5790000436068", "Destinatar: Logistic service Ltd",
        // what identifies and describes the item, on its line
        "Printing paper", "Cod client: BUY123", "Cod standard: 1234567890128 (0088)",
        "Clasificare: 12344321 (ZZZ)", "Țara de origine: NL", "Thickness: 2 mm",
        "Preț brut: 1,10 DKK, reducere 0,10 DKK", "Cont contabil: ACC7654",
        "Linia din comandă: 1", "Obiect: Object2", "Parker Pen",
        // who is paid and the direct debit, with the payment
        "Plata", "Debitare directă (49)", "Beneficiarul plății: Dagobert Duck (DK16356608)",
        "Mandatul de debitare directă: 123456", "Contul debitat: DK1212341234123412",
        // the attached documents at the end
        "Documente atașate", "OBJ999", "ATS", "sales slip", "your sales slip", "EHF.pdf",
        "application/pdf", "23 octeți"}},
      {"en16931/ubl-tc434-example2.xml",
       {"Exigibilitatea TVA: la data emiterii facturii (3)", "Furnizor",
        "Reprezentantul fiscal al furnizorului: Tax handling company AS", "Client", "Livrare",
        "Plata", "Beneficiarul plății: Ebeneser Scrooge AS (989823401)", "Documente atașate",
        "Doc1", "Timesheet", "link (nu se deschide din program): "
        "http://www.suppliersite.eu/sheet001.html",
        "Doc2", "test.pdf"}},
      {"en16931/sample-discount-price.xml",
       {"Furnizor", "ULICA 1, 10000 SPLIT", "Client", "VUKOVARSKA PROMJENA ADRESE 20, 10000 ZAGREB",
        "Preț brut: 0,1234 EUR, reducere 0,0022 EUR"}},
      {"ro/factura-atasamente.xml",
       {"Exigibilitatea TVA: la data livrării (35)", "Referința contabilă a clientului: 371.01",
        "Obiectul facturat: CLC-0042 (AUK)", "Furnizor", "DELTA LOGISTIC SRL",
        "Informații juridice: Capital social 45.000 lei",
        "Adresa: Bd. Independenței 21, Clădirea B, etaj 2, Iași, jud. Iași, România",
        "Reprezentantul fiscal al furnizorului: REPREZENTANT FISCAL SRL", "CIF: RO18435725",
        "Client", "OMEGA BIROTICA SRL", "Livrare", "Data livrării: 07.02.2025",
        "Locul livrării: Șos. Berceni 104, Sector 4, București, România", "Scaun ergonomic birou",
        "Cod client: OM-SCAUN-01", "GTIN: 5941234567890",
        "Clasificare: 94013000 (STI), 39113100-8 (CV)", "Țara de origine: PL", "Culoare: negru",
        "Garanție: 24 luni", "Preț brut: 125,00 RON, reducere 25,00 RON", "Plata",
        "IBAN: RO49AAAA1B31007593840000",
        "Beneficiarul plății: FACTOR CAPITAL IFN SA (RO33018802)", "Note",
        "Condiții de preț (AAK): Prețurile includ transportul până la depozitul clientului.",
        "ZZZ: Cod de subiect necunoscut.", "Marfa circulă pe riscul cumpărătorului.",
        "Documente atașate", "FCT-PDF", "Factura în format PDF", "DELTA-2025-118.pdf",
        "612 octeți", "palet.png", "image/png", "79 octeți", "FISA-TEHNICA",
        "link (nu se deschide din program): https://delta.example/fise/scaun.html"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    Message m = kReceived;
    m.ID = std::to_string(8200 + n++);
    storeRaw(root, m, "zip", zipOf(root / "f.zip", fixtureXml(c.fixture)));
  }
  makeView();
  waitLoaded(static_cast<int>(std::size(cases)));
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    select(QString::number(8200 + n++));
    ASSERT_TRUE(view->pane()->invoiceShown()) << paneText();
    const std::string text = paneText();
    std::size_t at = 0;
    for (const std::string& want : c.inOrder) {
      const std::size_t found = text.find(want, at);
      ASSERT_NE(found, std::string::npos) << "\"" << want << "\" after offset " << at
                                          << "\nin: " << text;
      at = found + want.size();
    }
    // No note keeps its raw subject code.
    EXPECT_EQ(text.find("#AAK#"), std::string::npos);
  }
}

// The line that points to the "Atașamente" button is for the screen: a
// printed or saved invoice lists its attachments without it.
TEST(InvoiceGroupsHtml, TheAttachmentsButtonIsNamedOnScreenOnly) {
  const auto doc = invoice::ParseXml(fixtureXml("ro/factura-atasamente.xml"));
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  const std::string screen = InvoiceHtml(doc.value());
  const std::string paper = InvoiceHtml(doc.value(), SIZE_MAX, nullptr, Medium::Paper);
  const std::string hint = "butonul „Atașamente”";
  EXPECT_NE(screen.find(hint), std::string::npos);
  EXPECT_EQ(paper.find(hint), std::string::npos);
  EXPECT_NE(paper.find("DELTA-2025-118.pdf"), std::string::npos);
}

TEST_F(InvoiceGroupsViewTest, AttachmentsOpenWithTheViewerOrSaveWhereTheUserPicks) {
  storeRaw(root, kReceived, "zip", zipOf(root / "f.zip", fixtureXml("ro/factura-atasamente.xml")));
  makeView();
  waitLoaded(1);
  select("8101");
  MessagePane* pane = view->pane();
  ASSERT_TRUE(pane->attachmentsButton()->isVisible());
  QAction* openPdf = action(q("Deschide „DELTA-2025-118.pdf”"));
  QAction* savePng = action(q("Salvează „palet.png”…"));
  QAction* link = action(q("„FISA-TEHNICA”: doar un link, nu un fișier inclus"));
  ASSERT_TRUE(openPdf && savePng && link);
  EXPECT_TRUE(openPdf->isEnabled());
  EXPECT_FALSE(link->isEnabled());  // a link is shown, never fetched
  QSignalSpy done(pane, &MessagePane::attachmentDone);

  // Saved where the user picks, under the name suggested in the home folder.
  const fs::path saved = fs::path(home()) / "poza-palet.png";
  attachmentAnswer = QString::fromStdString(saved.string());
  savePng->trigger();
  ASSERT_TRUE(done.wait(10000));
  EXPECT_TRUE(done.takeFirst().front().toBool());
  EXPECT_EQ(suggestedAttachment, QDir::home().filePath(q("palet.png")));
  const std::string png = slurp(saved);
  EXPECT_EQ(png.size(), 79u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // Opened: written into a private temporary folder and handed to the
  // desktop, which shows it; the PDF reads back.
  openPdf->trigger();
  ASSERT_TRUE(done.wait(10000));
  EXPECT_TRUE(done.takeFirst().front().toBool());
  ASSERT_EQ(opened.size(), 1);
  const fs::path temp = opened[0].toLocalFile().toStdString();
  EXPECT_EQ(temp.filename(), "DELTA-2025-118.pdf");
  EXPECT_NE(temp.string().find("kelvarin-atasamente-"), std::string::npos);
  EXPECT_NE(flat(pdfText(temp)).find("Factura DELTA-2025/118 - exemplar PDF"), std::string::npos);
  EXPECT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();

  // A cancelled dialog writes nothing; a folder that is not there says so.
  fs::remove(saved);
  attachmentAnswer.reset();
  savePng->trigger();
  QTest::qWait(50);
  EXPECT_TRUE(done.isEmpty());
  EXPECT_FALSE(fs::exists(saved));
  attachmentAnswer = QString::fromStdString((fs::path(home()) / "absent" / "p.png").string());
  savePng->trigger();
  ASSERT_TRUE(done.wait(10000));
  EXPECT_FALSE(done.takeFirst().front().toBool());
  ASSERT_EQ(errors.size(), 1);
  EXPECT_TRUE(errors[0].startsWith(q("Atașamentul nu poate fi salvat în "))) << errors[0].toStdString();
  EXPECT_FALSE(fs::exists(fs::path(home()) / "absent"));

  // The temporary copies go with the pane.
  view.reset();
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(InvoiceGroupsViewTest, AHostileAttachmentIsOnlySavedUnderASafeName) {
  const std::string xml = std::regex_replace(
      fixtureXml("ro/factura-atasamente.xml"),
      std::regex("mimeCode=\"image/png\" filename=\"palet.png\""),
      "mimeCode=\"application/x-sh\" filename=\"../../.config/autostart/x&#x202E;gnp.sh\"");
  storeRaw(root, kReceived, "zip", zipOf(root / "f.zip", xml));
  makeView();
  waitLoaded(1);
  select("8101");
  QAction* open = action(q("Deschide „xgnp.sh.bin”"));
  QAction* save = action(q("Salvează „xgnp.sh.bin”…"));
  ASSERT_TRUE(open && save);
  EXPECT_FALSE(open->isEnabled());  // never handed to the desktop
  open->trigger();
  QTest::qWait(50);
  EXPECT_TRUE(opened.isEmpty());

  QSignalSpy done(view->pane(), &MessagePane::attachmentDone);
  attachmentAnswer = QDir::home().filePath(q("x.bin"));
  save->trigger();
  ASSERT_TRUE(done.wait(10000));
  EXPECT_EQ(suggestedAttachment, QDir::home().filePath(q("xgnp.sh.bin")));
  EXPECT_EQ(slurp(fs::path(home()) / "x.bin").size(), 79u);
  EXPECT_FALSE(fs::exists(fs::path(home()) / ".config" / "autostart"));
}

TEST_F(InvoiceGroupsViewTest, SpvReportsShowTheirContentAndPrint) {
  const std::string errorsXml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<header xmlns=\"mfp:anaf:dgti:efactura:mesajEroriFactuta:v1\" Index_incarcare=\"5004312\" "
      "Cif_emitent=\"14399840\">"
      "<Error errorMessage=\"E: validari globale  eroare: [BR-RO-010]-Numarul de inregistrare in "
      "Registrul Comertului (BT-30) trebuie sa fie furnizat\"/>"
      "<Error errorMessage=\"E: [BR-CO-15]-Valoarea totala a facturii cu TVA &lt;&gt; suma\"/>"
      "</header>";
  const std::string buyerXml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<header xmlns=\"mfp:anaf:dgti:spv:reqMesaj:v1\" index_incarcare=\"5004301\" "
      "message=\"Factura nu corespunde comenzii.&#10;Vă rugăm emiteți o notă de credit.\"/>";
  struct Case {
    Message message;
    std::string xml;
    std::vector<std::string> shown;
    const char* title;
  };
  const Case cases[] = {
      {{"11.02.2025 09:00:00", "14399840", "5004312", "Erori factura", "ERORI FACTURA", "8301"},
       errorsXml,
       {"Factură respinsă de SPV", "ID încărcare: 5004312", "CIF emitent: 14399840",
        "Număr de erori: 2", "Erorile găsite la validarea facturii încărcate:",
        "E: validari globale eroare: [BR-RO-010]-Numarul de inregistrare in Registrul Comertului "
        "(BT-30) trebuie sa fie furnizat",
        "E: [BR-CO-15]-Valoarea totala a facturii cu TVA <> suma", "Mesaj SPV 8301",
        "Tip: ERORI FACTURA"},
       "Erori factură 5004312"},
      {{"12.02.2025 09:00:00", "36710483", "5004301", "Mesaj", "MESAJ CUMPARATOR PRIMIT", "8302"},
       buyerXml,
       {"Mesajul cumpărătorului", "Despre factura cu ID încărcare: 5004301",
        "Factura nu corespunde comenzii.", "Vă rugăm emiteți o notă de credit.", "Mesaj SPV 8302"},
       "Mesaj cumpărător 5004301"},
  };
  for (const Case& c : cases) storeRaw(root, c.message, "zip", zipOf(root / "r.zip", c.xml));
  // A message that should hold a report but holds something else.
  storeRaw(root, {"13.02.2025 09:00:00", "14399840", "1", "Erori", "ERORI FACTURA", "8303"}, "zip",
           zipOf(root / "o.zip", "<?xml version=\"1.0\"?><Catalog/>"));
  makeView();
  waitLoaded(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.ID);
    select(q(c.message.ID.c_str()));
    EXPECT_TRUE(view->pane()->reportShown());
    EXPECT_FALSE(view->pane()->invoiceShown());
    const std::string text = paneText();
    std::size_t at = 0;
    for (const std::string& want : c.shown) {
      const std::size_t found = text.find(want, at);
      ASSERT_NE(found, std::string::npos) << want << "\nin: " << text;
      at = found + want.size();
    }
    EXPECT_EQ(view->pane()->title(), q(c.title));
    EXPECT_TRUE(view->pane()->printButton()->isEnabled());
    ASSERT_TRUE(view->pane()->savePdfButton()->isEnabled());
    EXPECT_FALSE(view->pane()->attachmentsButton()->isVisible());
  }

  // The report prints: its PDF holds the errors.
  select("8301");
  const fs::path pdf = fs::path(home()) / "raport.pdf";
  pdfAnswer = QString::fromStdString(pdf.string());
  QSignalSpy written(view->pane(), &MessagePane::pdfWritten);
  view->pane()->savePdfButton()->click();
  ASSERT_TRUE(written.wait(30000));
  EXPECT_TRUE(suggestedPdf.endsWith(q("Raport SPV 5004312.pdf"))) << suggestedPdf.toStdString();
  const std::string printed = flat(pdfText(pdf));
  EXPECT_NE(printed.find("Factură respinsă de SPV"), std::string::npos) << printed;
  EXPECT_NE(printed.find("[BR-RO-010]"), std::string::npos) << printed;

  // Another shape: today's details, under a line that says why.
  select("8303");
  EXPECT_FALSE(view->pane()->reportShown());
  const QStringList lines =
      view->pane()->browser()->toPlainText().split('\n', Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_TRUE(lines[0].startsWith(q("Raportul SPV nu poate fi afișat: "))) << lines[0].toStdString();
  EXPECT_NE(paneText().find("Mesaj SPV 8303"), std::string::npos);
  EXPECT_FALSE(view->pane()->savePdfButton()->isEnabled());
}

}  // namespace
}  // namespace kelvarin::app::test
