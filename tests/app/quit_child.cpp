// The program as quit_test runs it: the real window and the program's end
// (runUntilQuit), filled for an auto run against the stand-ins the test
// gives, then quit while the run goes on. It prints:
//   READY              once the run is where the test wants it (the window
//                      hidden by then when asked)
//   QUIT accepted=<0|1>  after sending the application the Quit event the
//                      platform sends (--quit=event only)
//   LAST <line>        the last line the log box shows once the log is
//                      written, just before the process ends
// Arguments: --quit=event|signal --window=shown|hidden --ready=waiting|login|started
// --module= --token= (the option text) --pin= --spv= --ca= --ingest= --out=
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

#include "app/log/log_view.hpp"
#include "app/run/program.hpp"
#include "app/window.hpp"
#include "token/helpers.hpp"

using namespace kelvarin;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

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
  app::UI* ui = app::buildWindow(win, [] {
    // Nothing goes to ANAF's register from here.
    app::Seams seams;
    agent::Firms::Options o;
    o.endpoint.url = "https://127.0.0.1:1/tva";
    seams.firms = std::make_shared<agent::Firms>(std::move(o));
    seams.firms->setEnabled(false);
    return seams;
  }());
  const auto qs = [](const std::string& s) { return QString::fromStdString(s); };
  ui->form->moduleEdit()->setText(qs(arg["module"]));
  ui->openOptions.spv.baseUrl = arg["spv"];
  ui->openOptions.spv.extraCaFile = arg["ca"];
  ui->openOptions.spv.timeout = std::chrono::seconds(20);
  ui->openOptions.ingest.extraCaFile = arg["ca"];
  ui->openOptions.ingest.timeout = std::chrono::seconds(20);
  // Counts the hung module's logins; loaded before the run loads it.
  std::unique_ptr<testing::FakeModule> fake;
  if (arg["ready"] == "login") fake = std::make_unique<testing::FakeModule>("certs");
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

  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // A start is prepared first (the token's check, the save): started
    // once its run was launched.
    bool ready = arg["ready"] == "started" && ui->running();
    if (arg["ready"] == "waiting") {
      ui->logView->flush();
      ready = ui->logBox->toPlainText().contains(QStringLiteral("Mod automat: reverific"));
    } else if (fake) {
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
  });
  poll.start(20);

  app::EndOptions end;
  end.atEnd = [ui] {
    say("LAST " + ui->logBox->document()->lastBlock().text().toStdString());
  };
  return app::runUntilQuit(app, *ui, end);
}
