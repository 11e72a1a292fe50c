// std::jthread: a worker thread that is asked to stop and joined when it goes.
#include <stop_token>
#include <thread>

int main() {
  bool stopped = false;
  {
    std::jthread worker([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped = true;
    });
  }
  return stopped ? 0 : 1;
}
