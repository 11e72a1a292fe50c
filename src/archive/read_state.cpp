// Which messages the user has read: the user's own data, in a file of its
// own beside the program's other data, never in the disposable index.
#include <fmt/format.h>

#include "archive/internal.hpp"
#include "util/fs.hpp"

namespace kelvarin::archive {

namespace fs = std::filesystem;

namespace {

constexpr int kApplicationId = 0x4b564354;  // "KVCT"
constexpr int kVersion = 1;

// Tells a new file from an old one by its schema: with nothing in it the layout is written,
// otherwise the file must carry this program's id and the exact version and pass a check. The tags
// of its errors matter to Open, which puts a "foreign" or "damaged" file aside.
util::Result<void> ensure(sql::Db& db) {
  auto app = db.scalar("PRAGMA application_id");
  if (!app) return std::move(app).takeError();
  auto tables = db.scalar("SELECT count(*) FROM sqlite_schema");
  if (!tables) return std::move(tables).takeError();
  if (*tables == 0) {
    return db.exec(fmt::format("BEGIN; CREATE TABLE citite(id TEXT PRIMARY KEY, at INTEGER NOT "
                               "NULL) WITHOUT ROWID; PRAGMA application_id={}; "
                               "PRAGMA user_version={}; COMMIT",
                               kApplicationId, kVersion),
                   "create the read state");
  }
  if (*app != kApplicationId) return util::Error("fișierul nu este al programului", "foreign");
  auto version = db.scalar("PRAGMA user_version");
  if (!version) return std::move(version).takeError();
  // The match is exact: a file at version 2 counts as "foreign" and is put aside, not converted.
  if (*version != kVersion) {
    return util::Error(fmt::format("fișierul are versiunea {}", *version), "foreign");
  }
  auto ok = db.scalarText("PRAGMA quick_check");
  if (!ok) return std::move(ok).takeError();
  if (*ok != "ok") return util::Error("verificarea a eșuat: " + *ok, "damaged");
  return {};
}

}  // namespace

// mu guards the set and the use of the two statements. The set mirrors the ids in citite, so a
// lookup needs no query.
struct ReadState::Impl {
  fs::path path;
  bool memory = false;
  mutable std::mutex mu;
  sql::Db db;
  sql::Stmt insert, remove;
  std::unordered_set<std::string> read;
};

ReadState::ReadState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The statements are replaced by empty ones before the connection they were prepared on is closed.
ReadState::~ReadState() {
  if (!impl_) return;
  impl_->insert = sql::Stmt();
  impl_->remove = sql::Stmt();
  impl_->db.close();
}

// Uses the file when it can and a database in memory otherwise. An empty dataFolder goes to memory
// without a notice, whatever memoryFallback says; with a folder given, a failure is returned
// unless memoryFallback is set.
util::Result<std::unique_ptr<ReadState>> ReadState::Open(const fs::path& dataFolder, Notice notice,
                                                         bool memoryFallback) {
  auto impl = std::make_unique<Impl>();
  auto openFile = [&]() -> util::Result<void> {
    if (auto made = util::mkdirAll(dataFolder); !made) {
      return util::Error(made.error().text(), "readonly").withCause(made.error());
    }
    impl->path = dataFolder / kReadStateFile;
    // The first round may find a file that has to be put aside; the second then starts on a fresh
    // one. Whatever fails in the second round is returned, so a file is put aside at most once per
    // call.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string why;
      // ClearWay stands first in the condition so that it does its work even when the caller gave
      // no notice function.
      if (ClearWay(impl->path, why) && notice) {
        notice(fmt::format("Starea mesajelor citite {}: {}; a fost mutat deoparte.",
                           impl->path.string(), why));
      }
      auto r = OpenFile(impl->db, impl->path, true);
      if (r) r = impl->db.exec("PRAGMA journal_mode=WAL", "journal");
      if (r) r = ensure(impl->db);
      if (r) return {};
      impl->db.close();
      // Other failures, such as a full or read-only disk, say nothing against the file's content,
      // so they leave it where it is.
      const bool aside = r.error().is("damaged") || r.error().is("foreign");
      if (!aside || attempt == 1) return r;
      // The user's data: kept beside, under another name, never deleted.
      if (notice) {
        notice(fmt::format("Starea mesajelor citite {} nu poate fi citită ({}): fișierul a fost "
                           "păstrat ca .deteriorat și se începe una nouă.",
                           impl->path.string(), r.error().text()));
      }
      SetAside(impl->path, true);
    }
    return util::Error("unreachable");
  };
  util::Result<void> ready = util::Error("nu există un dosar pentru date", "readonly");
  if (!dataFolder.empty()) ready = openFile();
  if (!ready) {
    if (!dataFolder.empty() && !memoryFallback) return std::move(ready).takeError();
    if (!dataFolder.empty() && notice) {
      notice(fmt::format("Starea mesajelor citite nu poate fi scrisă ({}); se ține în memorie "
                         "până la închiderea programului.",
                         ready.error().text()));
    }
    impl->memory = true;
    impl->path.clear();
    if (auto o = impl->db.open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); !o) {
      return std::move(o).takeError();
    }
    if (auto r = ensure(impl->db); !r) return std::move(r).takeError();
  }
  {
    auto st = impl->db.prepare("SELECT id FROM citite");
    if (!st) return std::move(st).takeError();
    int rc;
    while ((rc = st->step()) == SQLITE_ROW) impl->read.insert(st->str(0));
    if (rc != SQLITE_DONE) return sql::errorOf(impl->db.get(), rc, "read the read state");
  }
  // Marking a message read twice keeps the time of the first marking, because the second insert is
  // ignored.
  auto ins = impl->db.prepare("INSERT OR IGNORE INTO citite VALUES(?1, strftime('%s','now'))");
  if (!ins) return std::move(ins).takeError();
  impl->insert = std::move(ins).value();
  auto del = impl->db.prepare("DELETE FROM citite WHERE id=?1");
  if (!del) return std::move(del).takeError();
  impl->remove = std::move(del).value();
  return std::unique_ptr<ReadState>(new ReadState(std::move(impl)));
}

// All the ids are marked or none: the first failure rolls back the whole batch. The set in memory
// changes only after the commit, so it never shows a marking that the database refused.
util::Result<void> ReadState::mark(const std::vector<std::string>& ids, bool read) {
  std::lock_guard lock(impl_->mu);
  if (auto b = impl_->db.exec("BEGIN IMMEDIATE", "begin"); !b) return b;
  sql::Stmt& s = read ? impl_->insert : impl_->remove;
  for (const std::string& id : ids) {
    s.bind(1, id);
    if (auto r = s.run(read ? "mark read" : "mark unread"); !r) {
      sqlite3_exec(impl_->db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      return r;
    }
  }
  if (auto c = impl_->db.exec("COMMIT", "commit"); !c) {
    // A failed COMMIT can leave the transaction open, which would make the next BEGIN fail.
    sqlite3_exec(impl_->db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return c;
  }
  for (const std::string& id : ids) {
    if (read) {
      impl_->read.insert(id);
    } else {
      impl_->read.erase(id);
    }
  }
  return {};
}

bool ReadState::isRead(std::string_view id) const {
  std::lock_guard lock(impl_->mu);
  return impl_->read.count(std::string(id)) != 0;
}

// Returns a copy taken under the lock, so the caller can go through it while other threads mark
// messages.
std::unordered_set<std::string> ReadState::readIds() const {
  std::lock_guard lock(impl_->mu);
  return impl_->read;
}

std::size_t ReadState::size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->read.size();
}

const fs::path& ReadState::path() const { return impl_->path; }
bool ReadState::inMemory() const { return impl_->memory; }

}  // namespace kelvarin::archive
