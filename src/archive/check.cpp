// Checking an index against its store without changing either.
#include <sys/stat.h>

#include <fmt/format.h>

#include <unordered_map>

#include "archive/internal.hpp"

namespace kelvarin::archive {

namespace fs = std::filesystem;

util::Result<Check> CheckIndex(const fs::path& cacheFolder, const fs::path& root) {
  Check c;
  const fs::path absRoot = AbsoluteRoot(root);
  const fs::path path = IndexPath(cacheFolder, absRoot);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return c;
  c.exists = true;
  if (!S_ISREG(st.st_mode)) {
    c.problem = fmt::format("{} nu este un fișier", path.string());
    return c;
  }
  sql::Db db;
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  if (auto o = db.open(path.string(), flags); !o) return std::move(o).takeError();
  auto fail = [&](const util::Error& e) -> util::Result<Check> {
    if (e.is("damaged")) {
      c.problem = "fișierul indexului este deteriorat: " + e.text();
      return c;
    }
    return e;
  };
  auto app = db.scalar("PRAGMA application_id");
  if (!app) return fail(app.error());
  auto version = db.scalar("PRAGMA user_version");
  if (!version) return fail(version.error());
  if (*app != 0x4b564152) {
    c.problem = "fișierul nu este un index al arhivei";
    return c;
  }
  if (*version != 1) {
    c.problem = fmt::format("indexul are schema {}, nu 1 (se reface la următoarea indexare)",
                            *version);
    return c;
  }
  auto of = db.scalarText("SELECT value FROM info WHERE name='root'");
  if (!of) return fail(of.error());
  if (*of != absRoot.native()) {
    c.problem = fmt::format("indexul este al altui dosar ({})", *of);
    return c;
  }
  auto ok = db.scalarText("PRAGMA integrity_check");
  if (!ok) return fail(ok.error());
  if (*ok != "ok") {
    c.problem = "verificarea integrității a eșuat: " + *ok;
    return c;
  }
  auto fts = db.exec("INSERT INTO search(search, rank) VALUES('integrity-check', 0)", "fts check");
  if (!fts) {
    // A read-only connection cannot run FTS5's own check; one that fails
    // for a damaged table says so.
    if (fts.error().is("damaged")) return fail(fts.error());
  }
  for (auto [sqlText, out] : {std::pair<const char*, std::size_t*>{"SELECT count(*) FROM messages",
                                                                  &c.messages},
                              {"SELECT count(*) FROM messages WHERE invoice", &c.invoices},
                              {"SELECT count(*) FROM lines", &c.lines}}) {
    auto n = db.scalar(sqlText);
    if (!n) return fail(n.error());
    *out = static_cast<std::size_t>(*n);
  }
  std::unordered_map<std::string, store::Stamp> known;
  {
    auto s = db.prepare(
        "SELECT under, st_folder, st_meta, st_meta_size, st_file, st_file_size FROM messages");
    if (!s) return std::move(s).takeError();
    int rc;
    while ((rc = s->step()) == SQLITE_ROW) {
      known.emplace(s->str(0),
                    store::Stamp{s->i64(1), s->i64(2), static_cast<std::uint64_t>(s->i64(3)),
                                 s->i64(4), static_cast<std::uint64_t>(s->i64(5))});
    }
    if (rc != SQLITE_DONE) return fail(sql::errorOf(db.get(), rc, "read the index"));
  }
  std::size_t matched = 0;
  store::WalkOptions wo;
  // Every folder "known": only stamps are compared, no meta.txt is read.
  wo.known = [](std::string_view, const store::Stamp&) { return true; };
  auto walk = store::Walk(
      absRoot,
      [&](store::StoredMessage&& m) {
        const auto it = known.find(m.under);
        if (it == known.end()) {
          ++c.missing;
        } else {
          ++matched;
          if (!(it->second == m.stamp)) ++c.stale;
        }
      },
      {}, wo);
  if (!walk) return std::move(walk).takeError();
  c.extra = known.size() - matched;
  c.sound = true;
  return c;
}

}  // namespace kelvarin::archive
