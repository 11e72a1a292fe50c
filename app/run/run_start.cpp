// Starting and stopping a run from the window. Every start (the button,
// Enter in the PIN field, the tray's "Verifică acum") goes through the run
// controller, which refuses it while a run goes on or another start is
// being prepared; what the window prepares is the form's checked reading,
// the final-try question and the save of the settings.
#include <QMainWindow>

#include "app/firms/firm_register.hpp"
#include "app/inbox/inbox_view.hpp"
#include "app/run/pin_check.hpp"
#include "app/run/run_controller.hpp"
#include "app/texts.hpp"
#include "app/desktop/tray.hpp"
#include "app/window.hpp"
#include "app/window_text.hpp"

namespace kelvarin::app {

void UI::onStart() { startRun(false); }

void UI::startRun(bool once) {
  controller->start([this, once]() -> std::optional<RunController::Launch> {
    QWidget* bad = nullptr;
    auto built = buildConfig(&bad);
    if (!built.ok()) {
      dialogs_->error(win, q(built.error().text()));
      // A start refused for a setting opens the form at that setting.
      if (form->isAncestorOf(bad)) {
        form->setOpen(true, bad);
      } else if (bad != nullptr) {
        bad->setFocus(Qt::OtherFocusReason);
      }
      return std::nullopt;
    }
    const auto login = askBeforeLogin(*dialogs_, win, built->cfg);
    if (!login) {
      log(texts::kLogStartDeclined);
      return std::nullopt;
    }
    saveState();
    if (inbox) inbox->setRoot(built->cfg.OutputDir);
    RunController::Launch run;
    run.cfg = std::move(built->cfg);
    run.interval = once ? std::chrono::nanoseconds::zero() : built->interval;
    run.options = openOptions;
    run.options.login = *login;
    run.firms = firmRegister->firms();
    return run;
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
