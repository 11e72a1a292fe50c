// The program as quit_test runs it: the real window and the program's end
// (runUntilQuit), filled for an auto run against the stand-ins the test
// gives, then quit while the run goes on. It prints:
//   READY              once the run is where the test wants it (the window
//                      hidden by then when asked)
//   QUIT accepted=<0|1>  after sending the application the Quit event the
//                      platform sends (--quit=event only)
//   STOPPED ms=<n>     the run ended after the Stop button (--quit=button),
//                      n ms after the click; then the program quits
//   ABANDONED          a login past its bound left a thread inside the
//                      module (--abandon=1), before the run starts
//   LAST <line>        the last line the log box shows once the log is
//                      written, just before the process ends
//   STATICS            the static destructors ran (an ordinary exit)
// Arguments: --quit=event|signal|button --window=shown|hidden
// --ready=waiting|login|started|file --module= --token= (the option text)
// --pin= --spv= --ca= --ingest= --out= [--abandon=1] [--ready-file=<path>:
// with --ready=file, ready once that file exists] [--walk=<folder>: no run,
// the inbox reads that folder]
#include "agent/firms.hpp"
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <QFile>
#include <QPushButton>

#include "app/inbox/inbox_view.hpp"
#include "app/log/log_view.hpp"
#include "app/run/program.hpp"
#include "app/run/run_controller.hpp"
#include "app/window.hpp"
#include "offline_seams.hpp"
#include "token/helpers.hpp"
#include "token/token.hpp"

using namespace kelvarin;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Says whether the process ended the ordinary way, through exit().
struct Statics {
  ~Statics() { say("STATICS"); }
} gStatics;

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> arg;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) return 2;
    arg[a.substr(2, eq - 2)] = a.substr(eq + 1);
  }
  QApplication app(argc, argv);
  QMainWindow win;
  app::UI* ui = app::buildWindow(win, app::test::offlineSeams());
  const auto qs = [](const std::string& s) { return QString::fromStdString(s); };
  ui->form->moduleEdit()->setText(qs(arg["module"]));
  ui->openOptions.spv.baseUrl = arg["spv"];
  ui->openOptions.spv.extraCaFile = arg["ca"];
  ui->openOptions.spv.timeout = std::chrono::seconds(20);
  ui->openOptions.ingest.extraCaFile = arg["ca"];
  ui->openOptions.ingest.timeout = std::chrono::seconds(20);
  // Counts the hung module's logins; loaded before the run loads it.
  std::unique_ptr<testing::FakeModule> fake;
  const bool walkOnly = !arg["walk"].empty();
  if (walkOnly) {
    ui->inbox->setRoot(arg["walk"]);
    win.show();
  }
  if (arg["ready"] == "login" || arg["abandon"] == "1") {
    fake = std::make_unique<testing::FakeModule>("certs");
  }
  if (arg["abandon"] == "1") {
    // A login that does not come back within its bound: the caller goes on,
    // a thread stays inside the module for the rest of the process.
    config::Config c;
    c.PKCS11Module = testing::FakeModule::path();
    c.PIN = "1234";
    token::LoginPolicy quick;
    quick.loginTimeout = std::chrono::milliseconds(200);
    auto certs = token::ClientCertificates(c, quick);
    if (certs.ok() || !token::AnyAbandoned()) return 3;
    say("ABANDONED");
  }
  if (!walkOnly) {
    ui->onDetect();
    // Detection answers from the event loop.
    while (ui->busy()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ui->picker->combo()->setCurrentIndex(ui->picker->combo()->findText(qs(arg["token"])));
    ui->run->pinEdit()->setText(qs(arg["pin"]));
    ui->form->zileEdit()->setText("7");
    ui->form->cifsEdit()->setPlainText("12345678");
    ui->form->outDirEdit()->setText(qs(arg["out"]));
    ui->form->ingURLEdit()->setText(qs(arg["ingest"]));
    ui->form->ingKeyEdit()->setText("cheie-test");
    ui->form->everyEdit()->setText("60");
    win.show();
    ui->onStart();
  }

  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // A start is prepared first (the token's check, the save): started
    // once its run was launched.
    bool ready = arg["ready"] == "started" && ui->running();
    if (arg["ready"] == "file") ready = QFile::exists(qs(arg["ready-file"]));
    if (arg["ready"] == "waiting") {
      ui->logView->flush();
      ready = ui->logBox->toPlainText().contains(QStringLiteral("Mod automat: reverific"));
    } else if (fake && arg["ready"] == "login") {
      ready = fake->logins() > 0;
    }
    if (!ready) return;
    poll.stop();
    if (arg["window"] == "hidden") win.hide();
    say("READY");
    if (arg["quit"] == "event") {
      QEvent quit(QEvent::Quit);
      QCoreApplication::sendEvent(&app, &quit);
      say(std::string("QUIT accepted=") + (quit.isAccepted() ? "1" : "0"));
    }
    if (arg["quit"] == "button") {
      const auto clicked = std::chrono::steady_clock::now();
      QObject::connect(ui->controller, &app::RunController::finished, &app, [clicked, ui] {
        say("STOPPED ms=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - clicked)
                                               .count()));
        ui->onQuit();
      });
      ui->run->stopButton()->click();
    }
  });
  poll.start(20);

  app::EndOptions end;
  end.atEnd = [ui] {
    say("LAST " + ui->logBox->document()->lastBlock().text().toStdString());
  };
  return app::runUntilQuit(app, *ui, end);
}
