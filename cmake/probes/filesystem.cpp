// std::filesystem: the message store, the settings file and atomic writes
// (on macOS it needs a deployment target of 10.15 or later).
#include <filesystem>
#include <system_error>

int main() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    (void)entry.path().filename();
    break;
  }
  return ec && ec != std::errc::permission_denied ? 1 : 0;
}
