// Makes the picture of the invoice view in docs/: the window, enlarged so
// the pane sits beside the table, on the "Mesaje" tab of a small store
// with an e-Factura invoice selected. Not a test; run it under a real X
// server for the platform's own look:
//   xvfb-run -a -s '-screen 0 1600x1000x24' build/tests/app/app_screenshot_invoice docs/invoice.png
#include "agent/firms.hpp"
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPixmap>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/inbox/inbox_view.hpp"
#include "app/window.hpp"
#include "offline_seams.hpp"
#include "fixtures/pki.hpp"
#include "fixtures/stored_messages.hpp"
#include "invoice_samples.hpp"

using namespace kelvarin;
namespace fs = std::filesystem;

using testing::storeRaw;
using testing::zipOf;

// Exits with 2 on a wrong argument count, 1 when a wait, the pane check or the save fails, and 0
// once the PNG is written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.png>\n", argv[0]);
    return 2;
  }
  // The home and XDG folders are redirected before QApplication and the window exist, so whatever
  // looks these paths up later finds the temporary folder rather than the user's own settings.
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", home.file(".config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", home.file(".local/state").c_str(), 1);
  QApplication app(argc, argv);

  // An accountant's store: invoices received and sent, a credit note, the
  // usual answers.
  const fs::path root = home.file("Facturi SPV");
  fs::create_directories(root);
  storeRaw(root,
      {"03.02.2025 11:00:00", "36710483", "", "Factura cu id_incarcare=4301 emisa de "
       "cif_emitent=14399840 pentru cif_beneficiar=36710483", "FACTURA PRIMITA", "5004301"},
      "zip", zipOf(root / "a.zip", app::test::kRichInvoice), true);
  const struct {
    const char* date;
    const char* id;
    const char* tip;
    const char* number;
    const char* payable;
    bool credit;
    invoice::test::Party supplier;
  } invoices[] = {
      {"31.01.2025 16:20:00", "5004188", "FACTURA PRIMITA", "SIG-2025-0131", "4165.00", false,
       {"SIGMA IT SOLUTIONS SRL", "RO27018360", "J08/2701/2010"}},
      {"28.01.2025 09:05:00", "5004102", "FACTURA PRIMITA", "NC-0007", "238.00", true,
       {"ALFA DISTRIBUTIE SRL", "RO18435725", "J12/1843/2011"}},
      {"27.01.2025 14:40:00", "5004097", "FACTURA TRIMISA", "OMG-2025-0012", "1190.00", false,
       {"OMEGA BIROTICA SRL", "RO36710483", "J40/3671/2016"}},
  };
  // In each entry the store's own firm, CIF 36710483, must be one side of the invoice: the
  // customer of a received one, the supplier of a sent one. For OMG-2025-0012 the table already
  // names it as supplier, so the other firm becomes the customer.
  for (const auto& i : invoices) {
    invoice::test::Ubl u;
    u.number = i.number;
    u.payable = i.payable;
    u.creditNote = i.credit;
    u.supplier = i.supplier;
    // tip is a plain char pointer; wrapping it in std::string makes this compare the text and not
    // the addresses.
    if (std::string(i.tip) == "FACTURA TRIMISA") {
      u.customer = {"KAPPA CONSTRUCT SRL", "RO40512377", "J12/4051/2019"};
    } else {
      u.customer = {"OMEGA BIROTICA SRL", "RO36710483", "J40/3671/2016"};
    }
    storeRaw(root, {i.date, "36710483", "", std::string("Factura ") + i.number, i.tip, i.id}, "zip",
        zipOf(root / "b.zip", invoice::test::ublXml(u)), true);
  }
  storeRaw(root, {"25.01.2025 10:30:00", "36710483", "", "recipisa pentru CIF 36710483, tip D300",
             "RECIPISA", "5004050"},
      "pdf", "%PDF-1.4 r", true);
  storeRaw(root, {"24.01.2025 08:00:00", "36710483", "71", "raspuns la solicitarea nr. 71 - fisa "
             "sintetica", "RASPUNS SOLICITARE", "5004011"},
      "pdf", "%PDF-1.4 s", false);

  QMainWindow win;
  app::UI* ui = app::buildWindow(win, app::test::offlineSeams());
  // Sized before the first show and wide enough for the pane to dock beside the table, while still
  // fitting the 1600x1000 virtual screen.
  win.resize(1500, 940);
  win.show();
  if (!QTest::qWaitForWindowExposed(&win)) return 1;
  ui->form->outDirEdit()->setText(QString::fromStdString(root.string()));
  ui->inbox->setRoot(root);
  ui->tabs->setCurrentWidget(ui->inbox);
  app::InboxView* inbox = ui->inbox;
  // Six is one rich invoice, three from the table and two PDF answers. A message added above
  // without raising this number makes the wait run out after 20 seconds and the program exit with
  // 1.
  if (!QTest::qWaitFor([&] { return !inbox->model()->loading() && inbox->model()->rowCount() == 6; },
                       20000)) {
    return 1;
  }
  QTest::qWait(500);  // the summaries and the fitted widths
  // Without a docked pane the grab of the main window would lack the invoice, so this stops before
  // any picture is written.
  if (!inbox->paneDocked()) {
    std::fprintf(stderr, "the pane is not beside the table at this size\n");
    return 1;
  }
  inbox->table()->setCurrentIndex(inbox->model()->index(0, 0));
  // Selecting the row starts a read that ends later; grabbing at once could catch the pane half
  // filled.
  if (!QTest::qWaitFor([&] { return !inbox->pane()->reading(); }, 20000)) return 1;
  QTest::qWait(300);
  if (!win.grab().save(QString::fromLocal8Bit(argv[1]), "PNG")) return 1;
  return 0;
}
