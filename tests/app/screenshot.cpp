// Makes the picture of the window in docs/: one real run, against the local
// SPV and ingest stand-ins with a SoftHSM token, then a grab of the window.
// Not a test; run it under a real X server for the platform's own look:
//   scripts/with-keyring xvfb-run -a build/tests/app/app_screenshot docs/window.png
// With a second path (docs/tray-menu.png), the tray icon's menu as it is
// during the run, too.
#include "agent/firms.hpp"
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTest>
#include <cstdio>
#include <string>

#include "app/desktop/tray.hpp"
#include "app/window.hpp"
#include "offline_seams.hpp"
#include "fixtures/ingest_standin.hpp"
#include "fixtures/pki.hpp"
#include "fixtures/softhsm.hpp"
#include "fixtures/spv_standin.hpp"

using namespace kelvarin;

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <window.png> [<tray-menu.png>]\n", argv[0]);
    return 2;
  }
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", home.file(".config").c_str(), 1);

  QApplication app(argc, argv);
  const testing::TestPki& pki = testing::TestPki::shared();
  testing::SoftHsm hsm;
  const std::string label = "Token Contabilitate";
  const std::string pin = "4321";
  const unsigned long slot = hsm.addToken(label, pin);
  testing::CertOptions opts;
  opts.cn = "POPESCU ANA";
  opts.clientAuth = true;
  opts.digitalSignature = true;
  opts.nonRepudiation = true;
  const testing::TestCert cert = hsm.addClient(label, pin, opts, &pki.ca, "01");

  testing::SpvStandin spv;
  spv.acceptCert(cert);
  auto add = [&](const char* cif, const char* id, const char* tip, const char* detalii,
                 std::string bytes) {
    anaf::Message m;
    m.DataCreare = "202501151030";
    m.CIF = cif;
    m.IDSolicit = std::string("5") + id;
    m.Detalii = detalii;
    m.Tip = tip;
    m.ID = id;
    spv.addMessage(m, std::move(bytes), 2);
  };
  add("12345678", "3001", "FACTURA PRIMITA",
      "Factura cu id_incarcare=5001 emisa de cif_emitent=111", "PK\x03\x04 arhiva");
  add("12345678", "3002", "FACTURA TRIMISA", "Factura cu id_incarcare=5002", "PK\x03\x04 arhiva");
  add("87654321", "3003", "MESAJ CUMPARATOR", "Mesaj de la cumparator", "%PDF-1.7 mesaj");
  auto ingest = testing::IngestStandin::secure();

  QMainWindow win;
  app::UI* ui = app::buildWindow(win, app::test::offlineSeams());
  ui->openOptions.spv.baseUrl = spv.baseUrl();
  ui->openOptions.spv.extraCaFile = pki.caFile;
  ui->openOptions.ingest.extraCaFile = pki.caFile;
  ui->form->moduleEdit()->setText(QString::fromStdString(hsm.module()));
  win.show();
  if (!QTest::qWaitForWindowExposed(&win)) return 1;

  ui->onDetect();
  if (!QTest::qWaitFor([&] { return !ui->busy(); }, 60000)) return 1;
  ui->picker->combo()->setCurrentIndex(ui->picker->combo()->findText(
      QString::fromStdString(label + "  (slot " + std::to_string(slot) + ")")));
  ui->run->pinEdit()->setText(QString::fromStdString(pin));
  ui->form->zileEdit()->setText("60");
  ui->form->cifsEdit()->setPlainText("12345678\n87654321");
  ui->form->outDirEdit()->setText(QString::fromStdString(home.file("Facturi SPV")));
  // The run forwards to the local stand-in; the picture shows the fixed
  // endpoint the window always shows.
  const QString fixedUrl = ui->form->ingURLEdit()->text();
  ui->form->ingURLEdit()->setText(QString::fromStdString(ingest->url()));
  ui->form->ingKeyEdit()->setText("cheie-demo");
  ui->onStart();
  if (!QTest::qWaitFor([&] { return !ui->running() && !ui->busy(); }, 60000)) return 1;
  ui->form->ingURLEdit()->setText(fixedUrl);
  QTest::qWait(500);  // the inbox's widths fitted to the rows the run stored

  if (!win.grab().save(QString::fromLocal8Bit(argv[1]), "PNG")) return 1;
  std::printf("%s\n", ui->logBox->toPlainText().toStdString().c_str());

  if (argc == 3) {
    // The menu as it is while auto mode waits for its next check.
    ui->form->everyEdit()->setText("60");
    ui->onStart();
    if (!QTest::qWaitFor([&] { return !ui->run->timeLabel()->text().isEmpty() && ui->running(); },
                         60000)) {
      return 1;
    }
    QMenu* menu = ui->tray->menu();
    menu->popup(win.geometry().center());
    if (!QTest::qWaitForWindowExposed(menu)) return 1;
    QTest::qWait(200);
    const bool saved = menu->grab().save(QString::fromLocal8Bit(argv[2]), "PNG");
    menu->hide();
    ui->onStop();
    if (!saved || !QTest::qWaitFor([&] { return !ui->running(); }, 60000)) return 1;
  }
  return 0;
}
