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

// [0]: written by the handler; [1]: read on the GUI thread.
int gPair[2] = {-1, -1};
struct sigaction gPrevious[std::size(kSignals)];

extern "C" void onQuitSignal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  // Non-blocking: with the pair full, a quit is on its way already.
  [[maybe_unused]] const ssize_t n = ::write(gPair[0], &byte, 1);
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gPair) != 0) {
    gPair[0] = gPair[1] = -1;
    return;
  }
  notifier_ = new QSocketNotifier(gPair[1], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char bytes[16];
    ssize_t n = 0;
    while ((n = ::read(gPair[1], bytes, sizeof bytes)) > 0) {
      for (ssize_t i = 0; i < n; ++i) onSignal_();
    }
  });
  struct sigaction sa = {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &sa, &gPrevious[i]);
  }
}

QuitSignals::~QuitSignals() {
  if (notifier_ == nullptr) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &gPrevious[i], nullptr);
  }
  delete notifier_;
  notifier_ = nullptr;
  ::close(gPair[0]);
  ::close(gPair[1]);
  gPair[0] = gPair[1] = -1;
}

}  // namespace kelvarin::app
