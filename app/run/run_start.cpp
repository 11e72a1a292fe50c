// Starting and stopping a run from the window. Every start (the button,
// Enter in the PIN field, the tray's "Verifică acum") goes through the run
// controller, which refuses it while a run goes on or another start is
// being prepared; what the window prepares (run_prepare.cpp) is the form's
// checked reading, the token's PIN state and the final-try question, and
// the save of the settings.
#include <QMainWindow>

#include "app/firms/firm_register.hpp"
#include "app/inbox/inbox_view.hpp"
#include "app/run/run_controller.hpp"
#include "app/texts.hpp"
#include "app/desktop/tray.hpp"
#include "app/window.hpp"
#include "app/window_text.hpp"

namespace kelvarin::app {

void UI::onStart() { startRun(false); }

void UI::startRun(bool once) {
  controller->start([this, once](RunController::Ready ready) {
    prepareStart([this, once, ready = std::move(ready)](std::optional<RunSettings> built,
                                                       token::LoginPolicy login) {
      if (!built) {
        ready(std::nullopt);
        return;
      }
      if (inbox) inbox->setRoot(built->cfg.OutputDir);
      RunController::Launch run;
      run.cfg = std::move(built->cfg);
      run.interval = once ? std::chrono::nanoseconds::zero() : built->interval;
      run.options = openOptions;
      run.options.login = login;
      run.firms = firmRegister->firms();
      ready(std::move(run));
    });
  });
}

void UI::runStarted() {
  run->setRunning(true);
  tray->setRunning(true);
  setStatus(q(texts::kStatusRunning));
}

void UI::onStop() {
  if (!controller->stop()) return;  // no run was ever started
  setStatus(q(texts::kStatusStopping));
}

void UI::onCheckNow() {
  if (controller->checkNow()) return;
  startRun(true);  // refused while a run goes on or is being started
}

void UI::workerEnded() {
  tray->setRunning(false);
  run->setRunning(false);
}

}  // namespace kelvarin::app
