#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <iterator>

#include "app/run/quit_signals.hpp"

namespace kelvarin::app {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// [0]: written by the handler; [1]: read on the GUI thread. The process's
// own, like the handlers: made once and never closed.
int gPair[2] = {-1, -1};

extern "C" void onQuitSignal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  // Non-blocking: with the pair full, a quit is on its way already.
  [[maybe_unused]] const ssize_t n = ::write(gPair[0], &byte, 1);
  errno = saved;
}

// Installs the handlers once, for the rest of the process: from the first
// quit signal to the process's very end (the window's destructors, the
// libraries' clean-up) a further signal is one more byte, never the default
// action that would end the program half-way through its end.
bool installOnce() {
  static const bool installed = [] {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gPair) != 0) {
      gPair[0] = gPair[1] = -1;
      return false;
    }
    struct sigaction sa = {};
    sa.sa_handler = onQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
    return true;
  }();
  return installed;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
  if (!installOnce()) return;
  // Signals that came while nobody listened were for an earlier listener.
  char stale[64];
  while (::read(gPair[1], stale, sizeof stale) > 0) {
  }
  notifier_ = new QSocketNotifier(gPair[1], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char bytes[16];
    ssize_t n = 0;
    while ((n = ::read(gPair[1], bytes, sizeof bytes)) > 0) {
      for (ssize_t i = 0; i < n; ++i) onSignal_();
    }
  });
}

QuitSignals::~QuitSignals() {
  // The handlers stay: what comes from now on finds the quit under way.
  delete notifier_;
  notifier_ = nullptr;
}

}  // namespace kelvarin::app
