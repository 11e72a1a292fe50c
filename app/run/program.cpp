#include "app/run/program.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/log/log_view.hpp"
#include "app/run/quit_signals.hpp"
#include "app/run/run_controller.hpp"
#include "app/window.hpp"

namespace kelvarin::app {

int runUntilQuit(QApplication& app, UI& ui, const EndOptions& options) {
  // Caught until the very end: a second signal during the wait below is
  // not the default action that would lose the log.
  const QuitSignals caught([&ui] { ui.onQuit(); });
  const int rc = app.exec();
  const bool returned = ui.controller->waitForWorker(options.workerBound);
  // What the worker said on its way out (its "Oprit." included) is waiting
  // for its batch: into the box and the file now.
  ui.logView->flush();
  if (options.atEnd) options.atEnd();
  if (!returned) {
    std::fflush(nullptr);
    std::_Exit(rc);
  }
  return rc;
}

}  // namespace kelvarin::app
