#include "journal.hpp"

#include <fmt/format.h>

#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <string_view>

#include "archive/archive.hpp"
#include "config/config.hpp"
#include "journal/journal.hpp"
#include "registry/local.hpp"
#include "report/csv.hpp"
#include "report/xlsx.hpp"
#include "util/user_dirs.hpp"

namespace kelvarin::cli {

namespace fs = std::filesystem;

namespace {

bool isoDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  const int month = (s[5] - '0') * 10 + (s[6] - '0');
  const int day = (s[8] - '0') * 10 + (s[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// A field on one line: tabs and line ends as spaces.
std::string field(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

int Jurnal(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  auto fail = [&](std::string_view why) {
    std::fprintf(err, "kelvarin-arhiva: %.*s\n", static_cast<int>(why.size()), why.data());
    return 2;
  };
  journal::Request request;
  std::optional<journal::Kind> kind;
  std::string folder, csv, xlsx;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.rfind("--", 0) != 0) {
      if (kind) return fail(fmt::format("argument în plus: {}", arg));
      if (arg == "cumparari") {
        kind = journal::Kind::Purchases;
      } else if (arg == "vanzari") {
        kind = journal::Kind::Sales;
      } else {
        return fail(fmt::format("jurnal necunoscut: {} (cumparari sau vanzari)", arg));
      }
      continue;
    }
    std::string_view name = arg, value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else {
      if (name != "--cif" && name != "--de-la" && name != "--pana-la" && name != "--folder" &&
          name != "--csv" && name != "--xlsx") {
        return fail(fmt::format("opțiune necunoscută pentru jurnal: {}; vedeți --help", name));
      }
      if (i + 1 >= args.size()) return fail(fmt::format("lipsește valoarea lui {}", name));
      value = args[++i];
    }
    if (name == "--cif") {
      request.firm = value;
    } else if (name == "--de-la" || name == "--pana-la") {
      if (!isoDay(value)) {
        return fail(fmt::format("data lui {} trebuie scrisă AAAA-LL-ZZ: {}", name, value));
      }
      (name == "--de-la" ? request.period.from : request.period.to) = value;
    } else if (name == "--folder") {
      folder = value;
    } else if (name == "--csv") {
      csv = value;
    } else if (name == "--xlsx") {
      xlsx = value;
    } else {
      return fail(fmt::format("opțiune necunoscută pentru jurnal: {}; vedeți --help", name));
    }
  }
  if (!kind) return fail("lipsește jurnalul: cumparari sau vanzari");
  request.kind = *kind;
  if (request.firm.empty()) return fail("lipsește --cif (firma al cărei jurnal se face)");
  if (request.period.from.empty() || request.period.to.empty()) {
    return fail("lipsesc --de-la și --pana-la (perioada, AAAA-LL-ZZ)");
  }
  if (request.period.from > request.period.to) {
    return fail(fmt::format("perioada începe după ce se termină: {} – {}", request.period.from,
                            request.period.to));
  }

  fs::path root = folder;
  if (root.empty()) {
    auto cfg = config::LoadJSON(config::StatePath());
    if (!cfg) {
      return fail("setările nu pot fi citite (" + cfg.error().text() +
                  "); dați dosarul cu --folder");
    }
    if (cfg->OutputDir.empty()) return fail("setările nu au un dosar de descărcare");
    root = cfg->OutputDir;
  }
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    return fail(fmt::format("dosarul arhivei nu există: {}", root.string()));
  }

  // The index brought up to date first (unchanged folders cost a stamp
  // each); in memory when the cache folder cannot be written.
  const fs::path cache = util::userDir(util::UserDir::Cache);
  if (cache.empty()) return fail("dosarul de cache nu este cunoscut (HOME lipsește)");
  archive::IndexOptions o;
  o.root = root;
  o.cacheFolder = cache;
  o.memoryFallback = true;
  o.notice = [err](std::string_view line) {
    std::fprintf(err, "kelvarin-arhiva: %.*s\n", static_cast<int>(line.size()), line.data());
  };
  auto index = archive::Index::Open(std::move(o));
  if (!index) return fail("indexul nu poate fi deschis: " + index.error().text());
  {
    std::promise<util::Result<archive::SyncReport>> done;
    (*index)->sync([&](util::Result<archive::SyncReport> r) { done.set_value(std::move(r)); });
    if (auto r = done.get_future().get(); !r) return fail("indexarea a eșuat: " + r.error().text());
  }
  auto reader = archive::Reader::Open(**index);
  if (!reader) return fail("indexul nu poate fi citit: " + reader.error().text());

  // The register's answers this machine keeps (the window's, in the same
  // cache folder); what it does not have stays "necunoscut".
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  auto local = std::make_shared<registry::LocalRegister>(cache);
  local->Load(now);
  journal::Register reg = [local, now](std::string_view cif, std::string_view date) {
    return local->State(cif, date, now);
  };

  auto j = journal::Build(**reader, request, reg);
  if (!j) return fail("jurnalul nu poate fi citit din index: " + j.error().text());

  if (!csv.empty()) {
    if (auto w = report::WriteCsv(csv, journal::Table(*j, journal::Style::Romanian)); !w) {
      return fail(fmt::format("{} nu a putut fi scris: {}", csv, w.error().text()));
    }
  }
  if (!xlsx.empty()) {
    if (auto w = report::WriteXlsx(xlsx, journal::ToSheets(*j)); !w) {
      return fail(fmt::format("{} nu a putut fi scris: {}", xlsx, w.error().text()));
    }
  }
  if (csv.empty() && xlsx.empty()) {
    std::string line;
    for (const auto& row : journal::Table(*j, journal::Style::Plain)) {
      line.clear();
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) line += '\t';
        line += field(row[i]);
      }
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), out);
    }
  } else {
    std::fprintf(out, "%s %s, %s – %s: %zu documente\n",
                 std::string(journal::Title(j->request.kind)).c_str(), request.firm.c_str(),
                 request.period.from.c_str(), request.period.to.c_str(), j->rows.size());
  }
  return j->rows.empty() ? 1 : 0;
}

}  // namespace kelvarin::cli
