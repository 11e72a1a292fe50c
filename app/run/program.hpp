// The program's life once its window is built: the event loop, and the one
// end that every quit leads to, whatever the run is doing: the tray's
// "Ieșire", a quit the platform asks for (log-out, shut-down, the Dock's
// Quit), SIGTERM, SIGINT or SIGHUP, the last window closed.
#pragma once

#include <QApplication>
#include <chrono>
#include <functional>

namespace kelvarin::app {

class UI;

struct EndOptions {
  // How long the worker (and the inbox's and the pane's work) is waited for,
  // from the quit: the whole end stays within the few seconds a session
  // manager gives a program at log-out.
  std::chrono::milliseconds workerBound{4000};
  // Runs once the log's last lines are written, just before the process
  // ends (tests print what the window showed).
  std::function<void()> atEnd;
};

// Runs the event loop with the quit signals caught. Then the run, the
// inbox's reading and the invoice pane's work are asked to stop and waited
// for until one deadline (the bound from the quit): a worker that returned
// has closed its session. The log's waiting lines are shown and written to
// the log file. Returns the event loop's code when all of them ended and no
// token's module was abandoned in the process; otherwise (a token call that
// does not end, a walk of a mount that does not answer, a long document
// still laid out) the process ends here with that code, without tearing
// down the libraries under the threads left.
int runUntilQuit(QApplication& app, UI& ui, const EndOptions& options = {});

}  // namespace kelvarin::app
