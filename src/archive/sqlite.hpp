// A thin owner of SQLite's handles for the archive's files: a connection and
// its prepared statements, every failure turned into a util::Error that
// says which step failed and SQLite's own words for why.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace kelvarin::archive::sql {

// The error of a failed step, of kind "sqlite"; a damaged or foreign file
// (SQLITE_CORRUPT, SQLITE_NOTADB) also tagged "damaged", a full disk
// "full", a file that cannot be written "readonly".
util::Error errorOf(sqlite3* db, int rc, std::string_view step);

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, std::string_view text);
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(Stmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)), db_(o.db_), rc_(o.rc_) {}
  Stmt& operator=(Stmt&& o) noexcept {
    std::swap(s_, o.s_);
    db_ = o.db_;
    rc_ = o.rc_;
    return *this;
  }
  bool ok() const { return s_ != nullptr; }
  int prepareCode() const { return rc_; }

  Stmt& bind(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // A text that outlives the step (no copy).
  Stmt& bindStatic(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& bindNull(int i) {
    sqlite3_bind_null(s_, i);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(s_); }
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  // Steps once to its end; an error value when it fails.
  util::Result<void> run(std::string_view what);

  std::int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
  std::string_view text(int c) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, c)))
             : std::string_view();
  }
  std::string str(int c) const { return std::string(text(c)); }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_OK;
};

class Db {
 public:
  Db() = default;
  ~Db() { close(); }
  Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Db& operator=(Db&& o) noexcept {
    std::swap(db_, o.db_);
    return *this;
  }
  // Opens with sqlite3_open_v2's flags; a busy timeout is set.
  util::Result<void> open(const std::string& name, int flags);
  void close();
  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

  util::Result<void> exec(std::string_view text, std::string_view what);
  util::Result<Stmt> prepare(std::string_view text);
  // The first column of the first row as a number or text; nothing (an
  // error) when the statement fails.
  util::Result<std::int64_t> scalar(std::string_view text);
  util::Result<std::string> scalarText(std::string_view text);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace kelvarin::archive::sql
