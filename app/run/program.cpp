#include "app/run/program.hpp"

#include <cstdio>
#include <cstdlib>

#include "agent/agent.hpp"
#include "app/inbox/inbox_model.hpp"
#include "app/inbox/inbox_view.hpp"
#include "app/invoice/message_pane.hpp"
#include "app/log/log_view.hpp"
#include "app/run/quit_signals.hpp"
#include "app/run/run_controller.hpp"
#include "app/window.hpp"

namespace kelvarin::app {

int runUntilQuit(QApplication& app, UI& ui, const EndOptions& options) {
  // Caught until the very end: a second signal during the wait below, or
  // while the window and the libraries are torn down, is not the default
  // action that would lose the log (the handlers outlive this object).
  const QuitSignals caught([&ui] { ui.onQuit(); });
  const int rc = app.exec();

  // One deadline for everything that still works: the run, the inbox's
  // reading and the invoice pane's reading and PDFs, all asked to stop now.
  ui.controller->quit();
  const auto deadline = ui.controller->quitAt() + options.workerBound;
  InboxModel* inbox = ui.inbox != nullptr ? ui.inbox->model() : nullptr;
  MessagePane* pane = ui.inbox != nullptr ? ui.inbox->pane() : nullptr;
  if (inbox != nullptr) inbox->stopLoading();

  // A worker that returned has closed its session (the token's close calls
  // made).
  bool clean = ui.controller->waitForWorker(options.workerBound);
  if (inbox != nullptr) clean = inbox->loadingEndedBy(deadline) && clean;
  if (pane != nullptr) clean = pane->workEndedBy(deadline) && clean;
  // A thread left inside a token's module (a call past its bound) must not
  // see the libraries torn down under it, even when the worker returned.
  clean = clean && !agent::ModuleAbandoned();

  // What the worker said on its way out (its "Oprit." included) is waiting
  // for its batch: into the box and the file now.
  ui.logView->flush();
  if (options.atEnd) options.atEnd();
  if (!clean) {
    // Something is still under way (an exchange or a token call that does
    // not end, a walk of a mount that does not answer, a document being
    // laid out): the process ends here, the log written, without static
    // destructors or the libraries' clean-up under those threads.
    std::fflush(nullptr);
    std::_Exit(rc);
  }
  return rc;
}

}  // namespace kelvarin::app
