// Makes the picture of a two-page invoice's PDF in docs/: a real-shaped
// invoice of 26 lines, each with its description, written as the pane
// writes its PDF, and its second page drawn by pdftoppm (poppler-utils).
// Not a test:
//   build/tests/app/app_picture_invoice_pdf docs/invoice-pdf-page2.png
#include <QApplication>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "app/invoice/message_pane.hpp"
#include "fixtures/pki.hpp"
#include "fixtures/stored_messages.hpp"

using namespace kelvarin;
namespace fs = std::filesystem;

// Puts a made-up invoice through the store and the pane, as a received message would go, then has
// the pane write the PDF and pdftoppm draw it. Exits with 2 on a wrong argument count, 1 when a
// step fails.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.png>\n", argv[0]);
    return 2;
  }
  // Set before QApplication is constructed, which is when Qt picks its platform; a value already
  // in the environment wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::TempDir home;
  QApplication app(argc, argv);

  invoice::test::Ubl u;
  u.number = "DELTA-2025/118";
  u.lines = 26;
  u.payable = "97580.00";
  u.supplier = {"DELTA LOGISTIC SRL", "RO14399840", "J22/1122/2001"};
  u.customer = {"OMEGA BIROTICA SRL", "RO36710483", "J40/3671/2016"};
  // $1 carries each lot number over, so lot 7 stays lot 7. A name worded differently from the
  // pattern is left as it is, without a description.
  const std::string xml = std::regex_replace(
      invoice::test::ublXml(u),
      std::regex("<cbc:Name>Hartie copiator A4 80g/mp, top 500 coli, lot (\\d+)</cbc:Name>"),
      "<cbc:Name>Hartie copiator A4 80 g/mp, lot $1</cbc:Name><cbc:Description>Top de 500 de "
      "coli, alb extra, ambalat in folie, livrat pe palet europlat</cbc:Description>");
  const fs::path root = home.file("store");
  fs::create_directories(root);
  // The CIF is the customer's, without its RO prefix, to fit a received invoice.
  const anaf::Message m{"03.02.2025 11:00:00", "36710483", "", "Factura", "FACTURA PRIMITA",
                        "5004302"};
  testing::storeRaw(root, m, "zip", testing::zipOf(root / "a.zip", xml));

  app::InboxSeams seams;
  app::MessagePane pane(seams);
  app::PaneMessage pm{m, store::Store(root).dir(m), "zip", false};
  pane.showMessage(pm);
  // The wait runs the event loop for up to 20 s; a read that ends with no invoice shown also
  // fails.
  if (!QTest::qWaitFor([&] { return !pane.reading(); }, 20000) || !pane.invoiceShown()) return 1;
  const fs::path pdf = home.file("factura.pdf");
  if (auto r = pane.writePdf(QString::fromStdString(pdf.string())); !r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  // pdftoppm adds .png itself, so docs/a.png is passed as docs/a.
  const std::string out = fs::path(argv[1]).replace_extension().string();
  const std::string cmd = "pdftoppm -png -r 70 -f 2 -l 2 -singlefile '" + pdf.string() + "' '" +
                          out + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
