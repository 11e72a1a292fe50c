#include "verify.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "archive/integrity.hpp"
#include "config/config.hpp"

namespace kelvarin::cli {

namespace fs = std::filesystem;

namespace {

// The window's state folder (app/user_dirs): one rule, so that the command
// line and the window read the same record.
fs::path stateFolder() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  const std::string home = env("HOME");
#ifdef __APPLE__
  if (home.empty()) return {};
  return fs::path(home) / "Library" / "Application Support" / "kelvarin";
#else
  if (std::string x = env("XDG_STATE_HOME"); !x.empty() && x.front() == '/') {
    return fs::path(x) / "kelvarin";
  }
  if (home.empty()) return {};
  return fs::path(home) / ".local" / "state" / "kelvarin";
#endif
}

// A field of the findings' lines: tabs and line breaks (an id or folder
// name could hold them) would split the line a script reads.
std::string field(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

std::string megabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

}  // namespace

int Verifica(const std::vector<std::string>& args, const fs::path& dataFolder, std::FILE* out,
             std::FILE* err) {
  std::string folder;
  bool haveFolder = false;
  bool record = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--folder" && i + 1 < args.size()) {
      folder = args[++i];
      haveFolder = true;
    } else if (a.rfind("--folder=", 0) == 0) {
      folder = a.substr(9);
      haveFolder = true;
    } else if (a == "--nu-inregistra") {
      record = false;
    } else {
      fmt::print(err, "eroare: argument necunoscut „{}”; folosire:\n{}", a, kVerificaUsage);
      return 2;
    }
  }
  if (!haveFolder) {
    auto settings = config::LoadJSON(config::StatePath());
    if (!settings) {
      fmt::print(err, "eroare: setările nu pot fi citite: {}\n", settings.error().text());
      return 2;
    }
    folder = settings->OutputDir;
  }
  if (folder.empty()) {
    fmt::print(err, "eroare: nu este dat niciun dosar de arhivă (--folder DIR)\n");
    return 2;
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fmt::print(err, "eroare: dosarul arhivei „{}” nu există sau nu este un dosar\n", folder);
    return 2;
  }
  const fs::path data = dataFolder.empty() ? stateFolder() : dataFolder;
  if (data.empty()) {
    fmt::print(err, "eroare: dosarul de date al utilizatorului nu este cunoscut (HOME lipsește)\n");
    return 2;
  }

  auto fp = archive::Fingerprints::Open(data, folder, [err](std::string_view line) {
    fmt::print(err, "{}\n", line);
  });
  if (!fp) {
    fmt::print(err, "eroare: amprentele arhivei nu pot fi deschise: {}\n", fp.error().text());
    return 2;
  }

  archive::VerifyOptions options;
  options.recordNew = record;
  const bool terminal = ::isatty(::fileno(err)) == 1;
  if (terminal) {
    options.progress = [err](const archive::Progress& p) {
      if (p.walking) {
        fmt::print(err, "\rCaut mesajele… {}", p.messagesTotal);
      } else {
        fmt::print(err, "\rVerific: {} din {} mesaje, {}   ", p.messages, p.messagesTotal,
                   megabytes(p.bytes));
      }
      std::fflush(err);
    };
  }
  const auto started = std::chrono::steady_clock::now();
  auto report = fp.value()->verify(options);
  if (terminal) fmt::print(err, "\r\033[K");
  if (!report) {
    fmt::print(err, "eroare: verificarea nu s-a putut face: {}\n", report.error().text());
    return 2;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // On a first check only what could not be read (and so was not
  // recorded) is a finding.
  const bool first = report->firstRecording() && record;
  if (first) {
    std::erase_if(report->findings, [](const archive::Finding& f) {
      return std::none_of(f.files.begin(), f.files.end(), [](const archive::FileFinding& ff) {
        return ff.state == archive::FileState::Unreadable;
      });
    });
  }
  for (const archive::Finding& f : report->findings) {
    std::string files;
    for (const archive::FileFinding& ff : f.files) {
      if (!files.empty()) files += "; ";
      files += archive::DescribeFile(ff);
    }
    if (f.change == archive::Change::Missing) files = "dosarul mesajului nu mai există";
    fmt::print(out, "{}\t{}\t{}\t{}\n", archive::ChangeWord(f.change), field(f.id), field(f.under),
               field(files));
  }
  std::fflush(out);
  if (!report->recordError.empty()) {
    // Said below; no summary that would claim a record.
  } else if (first) {
    // Nothing was recorded of this archive before: nothing can have
    // changed since, and listing every message as new would bury the
    // one line that matters.
    fmt::print(err,
               "Prima verificare a arhivei {}: amprentele a {} mesaje ({} fișiere, {}) "
               "au fost înregistrate.\n",
               folder, report->messages, report->newlyRecorded, megabytes(report->bytes));
  } else if (report->intact()) {
    fmt::print(err,
               "Arhiva este așa cum a fost înregistrată: {} mesaje, {} fișiere, {} citite în "
               "{:.1f} s.\n",
               report->messages, report->files, megabytes(report->bytes), seconds);
  } else if (!report->findings.empty()) {
    fmt::print(err, "{} mesaje diferă de ce a fost înregistrat ({} mesaje citite).\n",
               report->findings.size(), report->messages);
  }
  if (!report->recordError.empty()) {
    fmt::print(err, "eroare: mesajele noi nu au putut fi înregistrate: {}\n", report->recordError);
    return 2;
  }
  if (report->unreadableFolders > 0) {
    fmt::print(err, "eroare: {} dosare ale arhivei nu au putut fi citite; verificarea nu este completă\n",
               report->unreadableFolders);
    return 2;
  }
  if (report->stopped) {
    fmt::print(err, "eroare: verificarea a fost oprită înainte de sfârșit\n");
    return 2;
  }
  return report->findings.empty() ? 0 : 1;
}

}  // namespace kelvarin::cli
