// std::stop_source, std::stop_token and std::stop_callback: the run's
// cancellation signal.
#include <stop_token>

int main() {
  std::stop_source source;
  std::stop_token token = source.get_token();
  bool called = false;
  std::stop_callback callback(token, [&] { called = true; });
  source.request_stop();
  return token.stop_requested() && called ? 0 : 1;
}
