/*
 * Turns start at login on and off by writing or deleting one file, whose existence is the whole
 * state. Both set() and enabled() take its place from entryPath(), which reads the environment at
 * each call, so nothing is remembered between calls. For writing, entryText() builds the body, a
 * plist on macOS and a desktop entry elsewhere, and failures come back in the Result.
 */
#include <cstdlib>
#include <system_error>

#include "app/desktop/autostart.hpp"
#include "app/texts.hpp"
#include "util/atomic_file.hpp"
#include "util/fs.hpp"

namespace kelvarin::app::autostart {

namespace {

std::filesystem::path home() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? std::filesystem::path(h) : std::filesystem::path();
}

// A path as a quoted argument of the entry's command line.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // The backslash goes in before the character, so a path /opt/a$b comes out as "/opt/a\$b",
    // surrounding quotes included.
    if (c == '"' || c == '\\' || c == '`' || c == '$') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Quotes may stay as they are, since the result stands as element text, never inside an attribute:
// R&D becomes R&amp;D.
std::string xmlEscaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string entryText(const std::string& program) {
#ifdef __APPLE__
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n<dict>\n"
             "  <key>Label</key><string>") +
         texts::kAppId +
         "</string>\n"
         "  <key>ProgramArguments</key>\n  <array>\n    <string>" +
         xmlEscaped(program) + "</string>\n    <string>" + kHiddenArg +
         "</string>\n  </array>\n"
         "  <key>RunAtLoad</key><true/>\n</dict>\n</plist>\n";
#else
  (void)xmlEscaped;
  return std::string("[Desktop Entry]\nType=Application\nName=Kelvarin\n") +
         "Exec=" + quoted(program) + " " + kHiddenArg + "\n" +
         "Icon=kelvarin\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
#endif
}

}  // namespace

std::filesystem::path entryPath() {
#ifdef __APPLE__
  return home() / "Library" / "LaunchAgents" / (std::string(texts::kAppId) + ".plist");
#else
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute path counts: unset, empty or relative, such as "conf", falls back to .config
  // under the home folder.
  const std::filesystem::path base = config != nullptr && *config == '/'
                                         ? std::filesystem::path(config)
                                         : home() / ".config";
  return base / "autostart" / (std::string(texts::kAppId) + ".desktop");
#endif
}

bool enabled() {
  std::error_code ec;
  // With ec the call does not throw, and a path that cannot be examined reads as not enabled.
  return std::filesystem::exists(entryPath(), ec);
}

util::Result<void> set(bool on, const std::string& program) {
  const std::filesystem::path path = entryPath();
  if (!on) {
    std::error_code ec;
    // Removing a missing file sets no error, so switching off twice succeeds both times.
    std::filesystem::remove(path, ec);
    if (ec) return util::errorf("removing {}: {}", path.string(), ec.message());
    return {};
  }
  // The folder may not exist yet for this user, and the write below needs it.
  if (auto made = util::mkdirAll(path.parent_path()); !made.ok()) return made;
  // Read by the session manager of this user only.
  return util::writeFileAtomic(path, entryText(program),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace kelvarin::app::autostart
