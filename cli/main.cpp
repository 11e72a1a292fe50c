// kelvarin-arhiva: the archive's index and its search from a shell. The
// same index, rules and read state as the window's inbox, for scripts,
// support and tests. Exit status: 0 with rows (or done), 1 with none (or
// an index not up to date), 2 on an error, with one line saying why.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.hpp"
#include "config/config.hpp"
#include "util/user_dirs.hpp"

namespace fs = std::filesystem;
using namespace kelvarin;

namespace {

constexpr std::string_view kHelp =
    R"(kelvarin-arhiva: indexul și căutarea în arhiva mesajelor SPV descărcate de Kelvarin.

Folosire:
  kelvarin-arhiva index [--folder DOSAR]
      Construiește indexul arhivei sau îl aduce la zi; arată câte mesaje a găsit.
  kelvarin-arhiva verifica-index [--folder DOSAR]
      Verifică indexul (integritatea și potrivirea cu arhiva), fără să schimbe nimic.
  kelvarin-arhiva cauta TEXT [--folder DOSAR] [filtre]
      Caută în arhivă: câte un mesaj pe linie, câmpurile despărțite prin TAB,
      întâi ID-ul mesajului.

TEXT caută în tot ce conține mesajul și factura lui: nume, CIF (cu sau fără
„RO”), număr, sume („207042,35”, „207.042,35”, „207042.35”), date
(„18.12.2026” sau „12.2026”), linii, note, anexe. Diacriticele și literele
mari nu contează; mai multe cuvinte restrâng căutarea; fiecare cuvânt poate
fi un început de cuvânt. TEXT gol ("") arată toate mesajele.

Filtre:
  --directie primite|trimise|erori|cumparator|alte
  --firma CIF            firma utilizatorului (CIF-ul mesajului)
  --de-la AAAA-LL-ZZ     de la data (factura: data emiterii; altfel data mesajului)
  --pana-la AAAA-LL-ZZ   până la data, inclusiv
  --perioada luna|luna-trecuta|trimestru|an
  --partener CIF         celălalt partener al facturii
  --necitite             doar mesajele necitite în fereastră
  --limita N             cel mult N rânduri

DOSAR este implicit dosarul de descărcare din setările programului.

Coloanele rezultatului: ID, data creării, CIF, tip, direcție, număr factură,
data facturii, scadența, partener, CIF partener, de plată, monedă, dosarul
mesajului (sub DOSAR).

Cod de ieșire: 0 cu rezultate, 1 fără rezultate (sau index neactualizat la
verificare), 2 la eroare (cu o linie care spune de ce).
)";

int fail(std::string_view why) {
  std::fprintf(stderr, "kelvarin-arhiva: %.*s\n", static_cast<int>(why.size()), why.data());
  return 2;
}

// A field on one line: tabs and line ends as spaces.
std::string field(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

bool isoDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

struct Args {
  std::string command;
  std::optional<std::string> text;
  std::string folder;
  archive::Query query;
  std::string period;
};

// The settings' output folder, as the window reads it.
util::Result<fs::path> defaultFolder() {
  auto cfg = config::LoadJSON(config::StatePath());
  if (!cfg) {
    return util::Error("setările nu pot fi citite (" + cfg.error().text() +
                       "); dați dosarul cu --folder");
  }
  if (cfg->OutputDir.empty()) return util::Error("setările nu au un dosar de descărcare");
  return fs::path(cfg->OutputDir);
}

std::string notice;

util::Result<std::unique_ptr<archive::Index>> openIndex(const fs::path& root, bool fallback) {
  const fs::path cache = util::userDir(util::UserDir::Cache);
  if (cache.empty()) return util::Error("dosarul de cache nu este cunoscut (HOME lipsește)");
  archive::IndexOptions o;
  o.root = root;
  o.cacheFolder = cache;
  o.memoryFallback = fallback;
  o.notice = [](std::string_view line) {
    std::fprintf(stderr, "kelvarin-arhiva: %.*s\n", static_cast<int>(line.size()), line.data());
  };
  return archive::Index::Open(std::move(o));
}

util::Result<archive::SyncReport> syncNow(archive::Index& index) {
  std::promise<util::Result<archive::SyncReport>> done;
  index.sync([&](util::Result<archive::SyncReport> r) { done.set_value(std::move(r)); });
  return done.get_future().get();
}

int runIndex(const fs::path& root) {
  auto index = openIndex(root, false);
  if (!index) return fail("indexul nu poate fi deschis: " + index.error().text());
  auto r = syncNow(**index);
  if (!r) return fail("indexarea a eșuat: " + r.error().text());
  std::printf("Mesaje în arhivă: %zu (adăugate %zu, schimbate %zu, scoase %zu); facturi citite: "
              "%zu\n",
              r->seen, r->added, r->changed, r->removed, r->invoices);
  if (r->unreadable > 0) std::printf("Dosare care nu au putut fi citite: %zu\n", r->unreadable);
  std::printf("Index: %s\n", (*index)->path().c_str());
  return 0;
}

int runCheck(const fs::path& root) {
  const fs::path cache = util::userDir(util::UserDir::Cache);
  if (cache.empty()) return fail("dosarul de cache nu este cunoscut (HOME lipsește)");
  auto c = archive::CheckIndex(cache, root);
  if (!c) return fail("indexul nu poate fi verificat: " + c.error().text());
  const fs::path path = archive::IndexPath(cache, root);
  if (!c->exists) {
    std::printf("Nu există un index pentru %s (%s); rulați: kelvarin-arhiva index\n",
                root.c_str(), path.c_str());
    return 1;
  }
  if (!c->sound) return fail(c->problem + " (" + path.string() + ")");
  std::printf("Index: %s\nMesaje: %zu, facturi: %zu, linii de factură: %zu\n", path.c_str(),
              c->messages, c->invoices, c->lines);
  if (c->missing + c->stale + c->extra > 0) {
    std::printf("Neactualizat: %zu mesaje noi, %zu schimbate, %zu care nu mai sunt în arhivă; "
                "rulați: kelvarin-arhiva index\n",
                c->missing, c->stale, c->extra);
    return 1;
  }
  std::printf("Indexul este întreg și la zi.\n");
  return 0;
}

int runSearch(const fs::path& root, const Args& a) {
  archive::Query q = a.query;
  q.text = a.text.value_or("");
  if (!a.period.empty()) {
    const std::pair<std::string_view, archive::PeriodKind> kinds[] = {
        {"luna", archive::PeriodKind::ThisMonth},
        {"luna-trecuta", archive::PeriodKind::LastMonth},
        {"trimestru", archive::PeriodKind::ThisQuarter},
        {"an", archive::PeriodKind::ThisYear}};
    bool known = false;
    for (const auto& [name, kind] : kinds) {
      if (a.period == name) {
        q.period = archive::PeriodOf(kind, archive::Today());
        known = true;
      }
    }
    if (!known) return fail("perioadă necunoscută: " + a.period + " (luna, luna-trecuta, trimestru, an)");
  }
  // The index brought up to date first (unchanged folders cost a stamp
  // each); in memory when the cache folder cannot be written.
  auto index = openIndex(root, true);
  if (!index) return fail("indexul nu poate fi deschis: " + index.error().text());
  if (auto r = syncNow(**index); !r) return fail("indexarea a eșuat: " + r.error().text());
  std::unique_ptr<archive::ReadState> readState;
  if (q.onlyUnread) {
    auto rs = archive::ReadState::Open(util::userDir(util::UserDir::Data), {}, true);
    if (!rs) return fail("starea mesajelor citite nu poate fi citită: " + rs.error().text());
    readState = std::move(rs).value();
  }
  auto reader = archive::Reader::Open(**index);
  if (!reader) return fail("indexul nu poate fi citit: " + reader.error().text());
  std::string out;
  auto n = (*reader)->rows(
      q,
      [&](archive::Row&& r) {
        out.clear();
        bool first = true;
        for (std::string_view f :
             {std::string_view(r.id), std::string_view(r.dataCreare), std::string_view(r.cif),
              std::string_view(r.tip), archive::DirectionName(r.direction),
              std::string_view(r.number), std::string_view(r.issueDate),
              std::string_view(r.dueDate), std::string_view(r.partnerName),
              std::string_view(r.partnerCif), std::string_view(r.payable),
              std::string_view(r.currency), std::string_view(r.under)}) {
          if (!first) out += '\t';
          first = false;
          out += field(f);
        }
        out += '\n';
        std::fwrite(out.data(), 1, out.size(), stdout);
        return true;
      },
      readState.get());
  if (!n) return fail("căutarea a eșuat: " + n.error().text());
  return *n > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return fail("lipsește comanda (index, verifica-index, cauta); vedeți --help");
  Args a;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
      return 0;
    }
    std::string_view name = arg, value;
    bool inlineValue = false;
    if (arg.rfind("--", 0) == 0) {
      if (const auto eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        inlineValue = true;
      }
    } else {
      if (a.command.empty()) {
        a.command = arg;
      } else if (a.command == "cauta" && !a.text) {
        a.text = std::string(arg);
      } else {
        return fail(fmt::format("argument în plus: {}", arg));
      }
      continue;
    }
    if (name == "--necitite") {
      a.query.onlyUnread = true;
      continue;
    }
    const std::string_view options[] = {"--folder", "--directie", "--firma",   "--de-la",
                                        "--pana-la", "--perioada", "--partener", "--limita"};
    if (std::find(std::begin(options), std::end(options), name) == std::end(options)) {
      return fail(fmt::format("opțiune necunoscută: {}; vedeți --help", name));
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) return fail(fmt::format("lipsește valoarea lui {}", name));
      value = args[++i];
    }
    if (name == "--folder") {
      a.folder = value;
    } else if (name == "--directie") {
      const std::pair<std::string_view, archive::Direction> dirs[] = {
          {"primite", archive::Direction::Received},
          {"trimise", archive::Direction::Sent},
          {"erori", archive::Direction::SpvError},
          {"cumparator", archive::Direction::BuyerMessage},
          {"alte", archive::Direction::Other}};
      for (const auto& [n, d] : dirs) {
        if (value == n) a.query.direction = d;
      }
      if (!a.query.direction) {
        return fail(fmt::format("direcție necunoscută: {} (primite, trimise, erori, cumparator, "
                                "alte)",
                                value));
      }
    } else if (name == "--firma") {
      a.query.firm = value;
    } else if (name == "--partener") {
      a.query.partner = value;
    } else if (name == "--de-la" || name == "--pana-la") {
      if (!isoDay(value)) {
        return fail(fmt::format("data lui {} trebuie scrisă AAAA-LL-ZZ: {}", name, value));
      }
      (name == "--de-la" ? a.query.period.from : a.query.period.to) = value;
    } else if (name == "--perioada") {
      a.period = value;
    } else if (name == "--limita") {
      std::size_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || n > 100000000) return fail(fmt::format("limită greșită: {}", value));
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      if (value.empty()) return fail("limită goală");
      a.query.limit = n;
    }
  }
  if (a.command != "index" && a.command != "verifica-index" && a.command != "cauta") {
    return fail(fmt::format("comandă necunoscută: {} (index, verifica-index, cauta)", a.command));
  }
  if (a.command == "cauta" && !a.text) return fail("lipsește textul căutat (\"\" pentru toate)");
  if (a.command != "cauta" && (a.query.direction || !a.query.firm.empty() ||
                               !a.query.partner.empty() || !a.query.period.from.empty() ||
                               !a.query.period.to.empty() || !a.period.empty() ||
                               a.query.onlyUnread || a.query.limit != 0)) {
    return fail("filtrele sunt doar pentru cauta");
  }
  fs::path root = a.folder;
  if (root.empty()) {
    auto d = defaultFolder();
    if (!d) return fail(d.error().text());
    root = *d;
  }
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    return fail(fmt::format("dosarul arhivei nu există: {}", root.string()));
  }
  if (a.command == "index") return runIndex(root);
  if (a.command == "verifica-index") return runCheck(root);
  return runSearch(root, a);
}
