/*
 * Wraps SQLite connections and statements so that failures come back as util::Error values. Db
 * prepares the statements and Stmt runs them, and both pass SQLite's result codes to errorOf. The
 * tag chosen there is what callers act on, for example to tell a damaged file from a full disk.
 */
#include "archive/sqlite.hpp"

#include <fmt/format.h>

namespace kelvarin::archive::sql {

util::Error errorOf(sqlite3* db, int rc, std::string_view step) {
  // The low byte is the primary code: SQLITE_IOERR_READ, 266, gives 10, SQLITE_IOERR.
  const int primary = rc & 0xff;
  // The connection's message is used only while its last error is still rc; otherwise it would
  // describe another call.
  std::string why = db != nullptr && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db)
                                                               : sqlite3_errstr(rc);
  util::Error e(fmt::format("{}: {}", step, why), "sqlite");
  std::string_view tag;
  switch (primary) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      tag = "damaged";
      break;
    case SQLITE_FULL:
      tag = "full";
      break;
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_IOERR:
      tag = "readonly";
      break;
    default:
      break;
  }
  if (!tag.empty()) return util::Error(e.text(), std::string(tag)).withCause(std::move(e));
  return e;
}

Stmt::Stmt(sqlite3* db, std::string_view text) : db_(db) {
  rc_ = sqlite3_prepare_v3(db, text.data(), static_cast<int>(text.size()),
                           SQLITE_PREPARE_PERSISTENT, &s_, nullptr);
  if (rc_ != SQLITE_OK) {
    sqlite3_finalize(s_);
    s_ = nullptr;
  }
}

util::Result<void> Stmt::run(std::string_view what) {
  const int rc = step();
  // Resetting makes the statement ready for its next run, as mark needs for each id.
  sqlite3_reset(s_);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return errorOf(db_, rc, what);
  return {};
}

util::Result<void> Db::open(const std::string& name, int flags) {
  close();
  const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The error is built before close because its text comes from the connection.
    util::Error e = errorOf(db_, rc, "open " + name);
    close();
    return e;
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 5000);
  return {};
}

void Db::close() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

util::Result<void> Db::exec(std::string_view text, std::string_view what) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, std::string(text).c_str(), nullptr, nullptr, &msg);
  sqlite3_free(msg);
  if (rc != SQLITE_OK) return errorOf(db_, rc, what);
  return {};
}

util::Result<Stmt> Db::prepare(std::string_view text) {
  Stmt s(db_, text);
  if (!s.ok()) return errorOf(db_, s.prepareCode(), "prepare");
  return s;
}

// A query without rows gives 0, the same as a stored 0.
util::Result<std::int64_t> Db::scalar(std::string_view text) {
  auto s = prepare(text);
  if (!s) return std::move(s).takeError();
  const int rc = s->step();
  if (rc == SQLITE_ROW) return s->i64(0);
  if (rc == SQLITE_DONE) return std::int64_t{0};
  return errorOf(db_, rc, text);
}

util::Result<std::string> Db::scalarText(std::string_view text) {
  auto s = prepare(text);
  if (!s) return std::move(s).takeError();
  const int rc = s->step();
  if (rc == SQLITE_ROW) return s->str(0);
  if (rc == SQLITE_DONE) return std::string();
  return errorOf(db_, rc, text);
}

}  // namespace kelvarin::archive::sql
