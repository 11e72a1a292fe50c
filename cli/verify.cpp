#include "verify.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "archive/integrity.hpp"
#include "config/config.hpp"
#include "util/user_dirs.hpp"

namespace kelvarin::cli {

namespace fs = std::filesystem;

namespace {

// "1,5 MB": the decimal comma of the texts around it.
std::string megabytes(std::uint64_t bytes) {
  std::string t = fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
  std::replace(t.begin(), t.end(), '.', ',');
  return t;
}

// A count with its noun as Romanian says it: "1 mesaj", "3 mesaje",
// "20 de mesaje", "101 mesaje".
std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  if (n == 1) return fmt::format("1 {}", one);
  const std::size_t rest = n % 100;
  if (n >= 20 && (rest == 0 || rest >= 20)) return fmt::format("{} de {}", n, many);
  return fmt::format("{} {}", n, many);
}

// "1,5 s".
std::string secondsText(double s) {
  std::string t = fmt::format("{:.1f} s", s);
  std::replace(t.begin(), t.end(), '.', ',');
  return t;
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
      fmt::print(err, "kelvarin-arhiva: argument necunoscut pentru verifica: {}; vedeți --help\n",
                 a);
      return 2;
    }
  }
  if (!haveFolder) {
    auto settings = config::LoadJSON(config::StatePath());
    if (!settings) {
      fmt::print(err, "kelvarin-arhiva: setările nu pot fi citite: {}\n", settings.error().text());
      return 2;
    }
    folder = settings->OutputDir;
  }
  if (folder.empty()) {
    fmt::print(err, "kelvarin-arhiva: nu este dat niciun dosar de arhivă (--folder DOSAR)\n");
    return 2;
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fmt::print(err, "kelvarin-arhiva: dosarul arhivei „{}” nu există sau nu este un dosar\n",
               folder);
    return 2;
  }
  const fs::path data = dataFolder.empty() ? util::userDir(util::UserDir::Data) : dataFolder;
  if (data.empty()) {
    fmt::print(
        err,
        "kelvarin-arhiva: dosarul de date al utilizatorului nu este cunoscut (HOME lipsește)\n");
    return 2;
  }

  auto fp = archive::Fingerprints::Open(
      data, folder, [err](std::string_view line) { fmt::print(err, "{}\n", line); });
  if (!fp) {
    fmt::print(err, "kelvarin-arhiva: amprentele arhivei nu pot fi deschise: {}\n",
               fp.error().text());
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
        fmt::print(err, "\rVerific: {} din {}, {}   ", p.messages,
                   counted(p.messagesTotal, "mesaj", "mesaje"), megabytes(p.bytes));
      }
      std::fflush(err);
    };
  }
  const auto started = std::chrono::steady_clock::now();
  auto report = fp.value()->verify(options);
  if (terminal) fmt::print(err, "\r\033[K");
  if (!report) {
    fmt::print(err, "kelvarin-arhiva: verificarea nu s-a putut face: {}\n", report.error().text());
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
    fmt::print(out, "{}\n", archive::FindingLine(f));
  }
  std::fflush(out);
  if (!report->recordError.empty()) {
    // Said below; no summary that would claim a record.
  } else if (first) {
    // Nothing was recorded of this archive before: nothing can have
    // changed since, and listing every message as new would bury the
    // one line that matters.
    fmt::print(
        err, "Prima verificare a arhivei {}: au fost înregistrate amprentele pentru {} ({}, {}).\n",
        folder, counted(report->messages, "mesaj", "mesaje"),
        counted(report->newlyRecorded, "fișier", "fișiere"), megabytes(report->bytes));
  } else if (report->intact()) {
    fmt::print(err, "Arhiva este așa cum a fost înregistrată: {}, {}, {} citiți în {}.\n",
               counted(report->messages, "mesaj", "mesaje"),
               counted(report->files, "fișier", "fișiere"), megabytes(report->bytes),
               secondsText(seconds));
  } else if (!report->findings.empty()) {
    fmt::print(err, "{} diferă de ce a fost înregistrat (din {}).\n",
               counted(report->findings.size(), "mesaj", "mesaje"),
               counted(report->messages, "mesaj citit", "mesaje citite"));
  }
  if (!report->recordError.empty()) {
    fmt::print(err, "kelvarin-arhiva: mesajele noi nu au putut fi înregistrate: {}\n",
               report->recordError);
    return 2;
  }
  if (report->unreadableFolders > 0) {
    fmt::print(
        err,
        "kelvarin-arhiva: {} ale arhivei nu au putut fi citite; verificarea nu este completă\n",
        counted(report->unreadableFolders, "dosar", "dosare"));
    return 2;
  }
  if (report->stopped) {
    fmt::print(err, "kelvarin-arhiva: verificarea a fost oprită înainte de sfârșit\n");
    return 2;
  }
  return report->findings.empty() ? 0 : 1;
}

}  // namespace kelvarin::cli
