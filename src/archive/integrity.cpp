/*
 * Keeps a SQLite record of the size and SHA-256 of each archived message file and compares the
 * store on disk with it later. Opening yields a usable connection first, putting a foreign or
 * damaged record file aside and starting a new one, then finds or makes the row for the store's
 * root. Recording and verifying share one path: load the record into memory, walk the store, hash
 * the message folders on a pool of threads, then judge each finished folder on the caller's
 * thread. The mutex covers the connection only, so hashing runs without it and a row added
 * meanwhile is settled by the insert, which keeps the first record.
 */
#include "archive/integrity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "util/fd.hpp"
#include "util/fs.hpp"

namespace kelvarin::archive {

namespace fs = std::filesystem;
using util::Error;
using util::Result;

namespace {

// ------------------------------------------------------------------ SQLite

// "KVAF": tells this program's record from any other SQLite file put in
// its place.
constexpr int kApplicationId = 0x4B564146;
// Kept in user_version. It must not be 0, since SQLite reports 0 for a file where nothing was set,
// and Open takes that to mean the tables are still to be made.
constexpr int kSchemaVersion = 1;

// The primary key of files is what makes the first record of a file win: a second insert for the
// same store, folder and name conflicts and is ignored. Being WITHOUT ROWID, the table is stored
// in that key's order, which is also the order load asks for.
constexpr const char* kSchema = R"sql(
CREATE TABLE stores(
  id INTEGER PRIMARY KEY,
  root TEXT NOT NULL UNIQUE
);
CREATE TABLE files(
  store INTEGER NOT NULL REFERENCES stores(id),
  under TEXT NOT NULL,
  name TEXT NOT NULL,
  message_id TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 BLOB NOT NULL,
  recorded TEXT NOT NULL,
  PRIMARY KEY(store, under, name)
) WITHOUT ROWID;
)sql";

// Call this straight after the failing step, because the message belongs to the connection and the
// next SQLite call may replace it. The text is copied into the Error, so a later ROLLBACK cannot
// disturb it.
Error sqliteError(sqlite3* db, std::string_view step) {
  return Error(fmt::format("{}: {}", step, db ? sqlite3_errmsg(db) : "out of memory"), "sqlite");
}

// The _v2 close accepts a connection that still has unfinalized statements and frees it once the
// last one is finalized.
struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

// Owns one prepared statement. Parameters count from 1 and columns from 0, as in SQLite itself. It
// cannot be copied, since two owners would finalize the same handle twice.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    // A failed prepare leaves the handle null, which ok() reports; the reason stays on the
    // connection for sqliteError to read. Finalizing null does nothing, so the destructor needs no
    // test.
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return s_ != nullptr; }
  sqlite3_stmt* get() const { return s_; }
  void text(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's string may go away before
    // step() runs.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void integer(int i, std::int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void blob(int i, const void* p, int n) { sqlite3_bind_blob(s_, i, p, n, SQLITE_TRANSIENT); }
  int step() { return sqlite3_step(s_); }
  // Both calls are needed to use the statement again: sqlite3_reset rewinds it but keeps the old
  // bindings, which would otherwise carry over into the next row.
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  std::string columnText(int i) const {
    // The text is asked for before its length: sqlite3_column_text may convert the value, and
    // sqlite3_column_bytes then gives the length of the converted form. A NULL column comes back
    // as an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, i))) : std::string();
  }
  std::int64_t columnInt(int i) const { return sqlite3_column_int64(s_, i); }
  Sha256 columnSha(int i) const {
    Sha256 out{};
    // The length is checked before the copy so that a blob of another size can neither overrun the
    // array nor be read past its end. Such a blob leaves the digest at its initial zeros.
    if (sqlite3_column_bytes(s_, i) == static_cast<int>(out.size())) {
      std::memcpy(out.data(), sqlite3_column_blob(s_, i), out.size());
    }
    return out;
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

Result<void> exec(sqlite3* db, const char* sql, std::string_view step) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sqliteError(db, step);
  return {};
}

// One integer a pragma answers; nothing when the file is not a database.
std::optional<std::int64_t> pragmaInt(sqlite3* db, const char* sql) {
  Stmt s(db, sql);
  if (!s.ok() || s.step() != SQLITE_ROW) return std::nullopt;
  return s.columnInt(0);
}

// The time stored with a recorded file: UTC with a trailing Z, so that times sort as text and do
// not depend on the machine's time zone.
std::string utcNow() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Local time for a file name: digits and one hyphen, 15 characters, with no colon.
std::string localStamp() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Renames the record file (and the journal SQLite keeps beside it, which
// belongs to that file and would otherwise be played into the new one)
// to a free name beside it. Returns the new name.
Result<fs::path> setAside(const fs::path& path) {
  const std::string base = path.string() + ".deteriorat-" + localStamp();
  // The stamp counts whole seconds, so the name may be taken already; then -1, -2 and so on are
  // tried. lstat is used so that a dangling link also counts as a taken name.
  fs::path target = base;
  struct stat st {};
  for (int n = 1; ::lstat(target.c_str(), &st) == 0; ++n) target = base + "-" + std::to_string(n);
  if (::rename(path.c_str(), target.c_str()) != 0) {
    return util::sysError("rename", path, errno);
  }
  // The side files take the new name as their prefix, so SQLite still finds them if the file set
  // aside is opened again.
  for (const char* side : {"-journal", "-wal", "-shm"}) {
    const fs::path from = path.string() + side;
    if (::lstat(from.c_str(), &st) == 0) (void)::rename(from.c_str(), (target.string() + side).c_str());
  }
  return target;
}

// Whether the open database is this program's record (or a new, empty
// file), and sound. An empty reason: it is.
std::string whatIsWrong(sqlite3* db) {
  // The order of the tests matters. A file that cannot be read as a database fails the first
  // queries, an empty one passes as new, and the slower quick_check is run only on a file already
  // marked as this program's.
  const auto app = pragmaInt(db, "PRAGMA application_id");
  if (!app) return "not a database";
  const auto tables = pragmaInt(db, "SELECT count(*) FROM sqlite_schema");
  if (!tables) return "not a database";
  if (*app == 0 && *tables == 0) return {};  // new
  if (*app != kApplicationId) return "another program's database";
  // quick_check answers with the single row "ok" when it finds nothing, otherwise with rows
  // describing the damage, so the first row is enough to decide.
  Stmt check(db, "PRAGMA quick_check");
  if (!check.ok() || check.step() != SQLITE_ROW || check.columnText(0) != "ok") return "damaged";
  return {};
}

// Opens the file at path as it stands (the caller has made sure it is a
// plain file or absent), without following a link in its place.
Result<Db> openDb(const fs::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Owned before rc is looked at, because SQLite usually hands back a connection even when opening
  // fails, and that one must be closed too. It is still alive on the next line, where its error
  // message is read.
  Db db(raw);
  if (rc != SQLITE_OK) return sqliteError(raw, fmt::format("opening {}", path.string()));
  sqlite3_extended_result_codes(raw, 1);
  // The window's pass and the command line's check may write at once.
  sqlite3_busy_timeout(raw, 10000);
  return db;
}

// Makes sure path is a plain file (creating it empty, mode 0600, when
// absent): a link or anything else in its place is refused.
Result<void> plainFileAt(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return util::sysError("lstat", path, errno);
    // O_EXCL makes the creation fail if something appeared at the path since the lstat, so nothing
    // already there is opened or truncated. Mode 0600 keeps the record readable by its owner
    // alone.
    const util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok() && errno != EEXIST) return util::sysError("create", path, errno);
    // Looks again instead of assuming success: after EEXIST the path holds whatever another
    // process put there, which has to pass the same tests for a link and a plain file.
    return plainFileAt(path);
  }
  if (S_ISLNK(st.st_mode)) {
    return Error(fmt::format("{} is a symbolic link, not a file", path.string()), "link");
  }
  if (!S_ISREG(st.st_mode)) {
    return Error(fmt::format("{} is not a plain file", path.string()), "not-a-file");
  }
  return {};
}

// ------------------------------------------------------------------ hashing

const EVP_MD* sha256Md() {
  // Fetched once: the implicit fetch of EVP_sha256() costs a lookup at
  // every init, which shows on a store of many small files.
  static const EVP_MD* md = [] {
    // A static local is initialized once even when several worker threads arrive together. The
    // fetched object is kept for the life of the process, and EVP_sha256() stands in if the fetch
    // gives nothing.
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m ? m : EVP_sha256();
  }();
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Large reads: few system calls per file, and the disk's read-ahead kept
// busy.
constexpr std::size_t kBlock = 1 << 20;

// The result of hashing one file. When ok is false, error says why, and size and sha must not be
// taken as the file's: size may count just the part read before the failure.
struct Hashed {
  bool ok = false;
  std::uint64_t size = 0;
  Sha256 sha{};
  std::string error;
};

// Hashes the plain file `name` in the folder dirfd, never through a link
// and never waiting on a FIFO, without changing its access time where the
// system allows. Adds the bytes read to `bytes` as it goes.
Hashed hashAt(int dirfd, const char* name, std::vector<unsigned char>& buf, EVP_MD_CTX* ctx,
              std::atomic<std::uint64_t>& bytes, const std::stop_token& stop) {
  Hashed h;
  // O_NONBLOCK lets the open return at once on a FIFO with no writer; the fstat below then turns
  // it away. For a plain file it changes nothing.
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
#ifdef O_NOATIME
  util::Fd fd(::openat(dirfd, name, flags | O_NOATIME));
  // Linux allows O_NOATIME only to the file's owner or a privileged process and answers EPERM to
  // others, so the file is opened again without it.
  if (!fd.ok() && errno == EPERM) fd.reset(::openat(dirfd, name, flags));
#else
  util::Fd fd(::openat(dirfd, name, flags));
#endif
  if (!fd.ok()) {
    h.error = errno == ELOOP ? "symbolic link, not a file" : std::strerror(errno);
    return h;
  }
  struct stat st {};
  // Asks about the open descriptor, not the name, so the file tested is the one read even if the
  // name is replaced in between.
  if (::fstat(fd.get(), &st) != 0) {
    h.error = std::strerror(errno);
    return h;
  }
  if (!S_ISREG(st.st_mode)) {
    h.error = "not a plain file";
    return h;
  }
#ifdef POSIX_FADV_SEQUENTIAL
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  // Starts a fresh digest in the context that the worker uses again for file after file.
  if (EVP_DigestInit_ex(ctx, sha256Md(), nullptr) != 1) {
    h.error = "SHA-256 unavailable";
    return h;
  }
  for (;;) {
    if (stop.stop_requested()) {
      // readJob compares this exact word to tell a stop from a file that cannot be read, so the
      // two must be changed together.
      h.error = "stopped";
      return h;
    }
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      h.error = std::strerror(errno);
      return h;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
    h.size += static_cast<std::uint64_t>(n);
    // A running figure for progress, which also counts bytes of files that fail later. The
    // report's own total is added up in run, from the files read to the end.
    bytes.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, h.sha.data(), &len);
  h.ok = len == h.sha.size();
  if (!h.ok) h.error = "SHA-256 failed";
  return h;
}

// The files of a message folder that are evidence of its content: the
// message file(s) and meta.txt. The ingest marker is left out: it says
// only that the message was forwarded, holds no part of what SPV sent, and
// is written after the message by design (and may be written again), so
// it would be "changed" without anything being wrong.
bool isEvidence(std::string_view name) {
  // The size test wants at least one character after the dot: "mesaj.a" has 7 and counts, a bare
  // "mesaj." has 6 and does not.
  return name == "meta.txt" || (name.size() > 6 && name.substr(0, 6) == "mesaj.");
}

struct DiskFile {
  std::string name;
  Hashed h;
};

// One message folder to read.
struct Job {
  std::string under;
  std::string id;
  bool recorded = false;
  // Set once the folder's outcome is known, a failure included. It stays false when a stop comes
  // first, and run then leaves the job out of the report instead of judging a half-read folder.
  bool done = false;
  bool folderGone = false;   // no such folder (any more)
  std::string folderError;   // the folder is there but could not be read
  std::vector<DiskFile> files;
};

// Lists and hashes the evidence of one folder.
void readJob(int rootFd, Job& job, std::vector<unsigned char>& buf, EVP_MD_CTX* ctx,
             std::atomic<std::uint64_t>& bytes, std::atomic<std::size_t>& files,
             const std::stop_token& stop) {
  const util::Fd dir(
      ::openat(rootFd, job.under.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) {
    // With O_DIRECTORY and O_NOFOLLOW, a plain file or a link in the folder's place gives ENOTDIR
    // or ELOOP. Both count as the folder being gone; other failures, such as EACCES, are kept as a
    // folder that could not be read.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
      job.folderGone = true;
    } else {
      job.folderError = std::strerror(errno);
    }
    job.done = true;
    return;
  }
  std::vector<std::string> names;
  {
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate is
    // handed over so that dir stays open for hashAt, which opens the files relative to it.
    const int listFd = ::dup(dir.get());
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!d) {
      if (listFd >= 0) ::close(listFd);
      job.folderError = std::strerror(errno);
      job.done = true;
      return;
    }
    while (const dirent* e = ::readdir(d)) {
      if (isEvidence(e->d_name)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  // readdir gives names in no set order; sorting makes the order of reading, and of the findings
  // for a new folder, the same from run to run.
  std::sort(names.begin(), names.end());
  for (std::string& n : names) {
    // Returns with done still false, so files already hashed in this folder are not reported as if
    // they were the whole of it.
    if (stop.stop_requested()) return;
    Hashed h = hashAt(dir.get(), n.c_str(), buf, ctx, bytes, stop);
    if (h.error == "stopped") return;
    files.fetch_add(1, std::memory_order_relaxed);
    job.files.push_back({std::move(n), std::move(h)});
  }
  job.done = true;
}

// Reads the jobs with `threads` threads, calling progress on the caller's
// thread meanwhile.
void readJobs(const fs::path& root, std::vector<Job>& jobs, unsigned threads,
              const std::function<void(const Progress&)>& progress, Progress base,
              const std::stop_token& stop) {
  const util::Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.ok()) {
    // Without the root no folder can be judged, so each job is marked unreadable, not gone;
    // otherwise an unmounted store would be reported as missing messages. No thread is started and
    // progress is not called.
    for (Job& j : jobs) {
      j.folderError = std::strerror(errno);
      j.done = true;
    }
    return;
  }
  std::atomic<std::size_t> next{0}, doneJobs{0}, files{0};
  std::atomic<std::uint64_t> bytes{0};
  std::mutex mu;
  std::condition_variable cv;
  // At least one thread and no more than there are jobs: 8 threads for 3 jobs gives 3, and 4
  // threads for no jobs gives 1, which finds nothing to do and ends.
  std::size_t running = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(
                                                                      std::max<std::size_t>(jobs.size(), 1))));
  auto work = [&] {
    // One buffer and one digest context per thread, used again for all its files, so 8 threads
    // hold 8 MiB of buffers.
    std::vector<unsigned char> buf(kBlock);
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    for (;;) {
      // The counter hands each index to one thread alone, so a worker may fill its job without a
      // lock. The results are read by the caller after the join.
      const std::size_t i = next.fetch_add(1);
      if (i >= jobs.size() || stop.stop_requested()) break;
      readJob(rootFd.get(), jobs[i], buf, ctx.get(), bytes, files, stop);
      doneJobs.fetch_add(1, std::memory_order_relaxed);
    }
    std::lock_guard lock(mu);
    --running;
    cv.notify_all();
  };
  std::vector<std::thread> pool;
  // Copied before the first thread starts, because running goes down as workers finish and may
  // already be changing while the loop below creates the rest.
  const std::size_t count = running;
  pool.reserve(count);
  for (std::size_t i = 0; i < count; ++i) pool.emplace_back(work);
  auto report = [&] {
    if (!progress) return;
    Progress p = base;
    p.walking = false;
    p.messages = doneJobs.load(std::memory_order_relaxed);
    p.files = files.load(std::memory_order_relaxed);
    p.bytes = bytes.load(std::memory_order_relaxed);
    progress(p);
  };
  {
    std::unique_lock lock(mu);
    while (running > 0) {
      if (cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return running == 0; })) break;
      // The lock is let go while the callback runs, so a slow callback does not hold up workers
      // that need it to sign off.
      lock.unlock();
      report();
      lock.lock();
    }
  }
  for (std::thread& t : pool) t.join();
  // A last call after the join, so the final figures are shown even when the work ended within the
  // first 100 ms.
  report();
}

// The record of one store, in memory.
struct RecordedFile {
  std::string name;
  std::uint64_t size = 0;
  Sha256 sha{};
  std::string at;
};
struct RecordedMessage {
  std::string id;
  std::vector<RecordedFile> files;  // by name
};
using Records = std::unordered_map<std::string, RecordedMessage>;

// A row waiting to be inserted. The time is not part of it: insert gives all the rows of one call
// the same time.
struct NewRow {
  std::string under, name, id;
  std::uint64_t size;
  Sha256 sha;
};

// The message folder's names below root, "/"-joined, or nothing when the
// folder is not below root.
std::optional<std::string> underOf(const fs::path& root, const fs::path& folder) {
  // Works on the text of the paths and follows no links. With root /a/b, the folder /a/b/2/7 gives
  // "2/7", while /a/c gives "../c" and is refused. A folder named "..x" is still accepted, as only
  // ".." itself or a leading "../" leads out.
  const fs::path rel = fs::absolute(folder).lexically_normal().lexically_relative(root);
  if (rel.empty() || rel == ".") return std::nullopt;
  const std::string s = rel.generic_string();
  if (s == ".." || s.rfind("../", 0) == 0) return std::nullopt;
  return s;
}

// Gives one spelling for one root, since the stores table tells roots apart by their text: "/a/b/"
// and "/a/b" both become "/a/b". The file system's own root has no file name either and is kept as
// it is.
fs::path cleanRoot(const fs::path& root) {
  fs::path p = fs::absolute(root).lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

}  // namespace

// ----------------------------------------------------------------- the object

struct Fingerprints::Impl {
  fs::path path;
  fs::path root;
  std::mutex mu;  // the connection, one call at a time
  Db db;
  // The id of root's row in stores. The queries on files filter by it, so one record file can
  // serve several roots without mixing them.
  std::int64_t store = 0;

  Result<Records> load() {
    Records out;
    Stmt s(db.get(),
           "SELECT under, name, message_id, size, sha256, recorded FROM files WHERE store = ?1 "
           "ORDER BY under, name");
    if (!s.ok()) return sqliteError(db.get(), "reading the record");
    s.integer(1, store);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      // One row per file, gathered by folder. ORDER BY puts the names of each folder in order, as
      // RecordedMessage::files promises.
      RecordedMessage& m = out[s.columnText(0)];
      m.id = s.columnText(2);
      m.files.push_back({s.columnText(1), static_cast<std::uint64_t>(s.columnInt(3)), s.columnSha(4),
                         s.columnText(5)});
    }
    // The loop also ends on an error. Without this test a record read halfway would pass for a
    // complete one, and the messages left out would look new.
    if (rc != SQLITE_DONE) return sqliteError(db.get(), "reading the record");
    return out;
  }

  // Inserts rows not recorded yet (a row recorded meanwhile keeps its
  // first record). Returns how many went in.
  Result<std::size_t> insert(const std::vector<NewRow>& rows) {
    if (rows.empty()) return std::size_t{0};
    // IMMEDIATE takes the write lock at the start, so waiting for another process happens here and
    // not in the middle of the rows. The rows go in together or not at all.
    if (auto r = exec(db.get(), "BEGIN IMMEDIATE", "recording"); !r) return r.error();
    Stmt s(db.get(),
           "INSERT OR IGNORE INTO files(store, under, name, message_id, size, sha256, recorded) "
           "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!s.ok()) {
      // The error is taken before ROLLBACK, which would replace the connection's message.
      Error e = sqliteError(db.get(), "recording");
      (void)exec(db.get(), "ROLLBACK", "recording");
      return e;
    }
    const std::string now = utcNow();
    std::size_t added = 0;
    for (const NewRow& row : rows) {
      s.integer(1, store);
      s.text(2, row.under);
      s.text(3, row.name);
      s.text(4, row.id);
      s.integer(5, static_cast<std::int64_t>(row.size));
      s.blob(6, row.sha.data(), static_cast<int>(row.sha.size()));
      s.text(7, now);
      if (s.step() != SQLITE_DONE) {
        Error e = sqliteError(db.get(), "recording");
        s.reset();
        (void)exec(db.get(), "ROLLBACK", "recording");
        return e;
      }
      // An ignored row changes nothing and adds 0, so the sum counts just the rows that were
      // really new.
      added += static_cast<std::size_t>(sqlite3_changes(db.get()));
      s.reset();
    }
    if (auto r = exec(db.get(), "COMMIT", "recording"); !r) {
      (void)exec(db.get(), "ROLLBACK", "recording");
      return r.error();
    }
    return added;
  }

  Result<VerifyReport> run(const VerifyOptions& o, bool compare);
};

Fingerprints::Fingerprints(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Fingerprints::~Fingerprints() = default;
const fs::path& Fingerprints::path() const { return impl_->path; }
const fs::path& Fingerprints::root() const { return impl_->root; }

Result<std::unique_ptr<Fingerprints>> Fingerprints::Open(const fs::path& dataFolder,
                                                         const fs::path& root, Notice notice) {
  if (dataFolder.empty()) return Error("no data folder for the archive's record", "config");
  if (auto r = util::mkdirAll(dataFolder); !r) {
    return util::wrapf(r.error(), "opening the archive's record: {}", r.error().text());
  }
  auto impl = std::make_unique<Impl>();
  impl->path = dataFolder / kFingerprintsFile;
  impl->root = cleanRoot(root);
  const fs::path& path = impl->path;

  // Two rounds at most. The first may find a bad file and rename it; the second then meets a new
  // empty file. If that one is wrong as well, the loop ends in an error instead of setting files
  // aside for ever.
  for (int attempt = 0;; ++attempt) {
    if (auto r = plainFileAt(path); !r) return r.error();
    auto db = openDb(path);
    std::string wrong;
    // An open that succeeds proves little, because SQLite reads the header only at the first
    // query; that is why whatIsWrong has to follow.
    if (db) {
      wrong = whatIsWrong(db->get());
    } else if (db.error().text().find("not a database") != std::string::npos ||
               db.error().text().find("malformed") != std::string::npos) {
      wrong = "not a database";
    } else {
      return db.error();
    }
    if (wrong.empty()) {
      impl->db = std::move(db.value());
      break;
    }
    // The connection is closed before the rename, so that nothing is left open on the file being
    // put aside.
    if (db) db.value().reset();
    if (attempt > 0) return Error(fmt::format("{}: {} after a new start", path.string(), wrong), "sqlite");
    auto aside = setAside(path);
    if (!aside) return aside.error();
    if (notice) {
      notice(fmt::format("Fișierul amprentelor arhivei {} ({}) a fost pus deoparte ca {}; "
                         "s-a început unul nou.",
                         path.string(), wrong, aside->filename().string()));
    }
  }

  sqlite3* db = impl->db.get();
  // The record is evidence: every change is on the disk when a call
  // returns, and survives a power cut.
  if (auto r = exec(db, "PRAGMA synchronous=FULL", "opening the record"); !r) return r.error();
  const auto version = pragmaInt(db, "PRAGMA user_version");
  if (!version) return sqliteError(db, "opening the record");
  // Version 0 means the tables are not made yet. It is read again under the write lock because two
  // processes may open a new file at once: the second waits, then finds version 1 and commits an
  // empty transaction.
  if (*version == 0) {
    if (auto r = exec(db, "BEGIN IMMEDIATE", "making the record"); !r) return r.error();
    const auto again = pragmaInt(db, "PRAGMA user_version");  // made meanwhile by another process
    if (again && *again == 0) {
      if (auto r = exec(db, kSchema, "making the record"); !r) {
        (void)exec(db, "ROLLBACK", "");
        return r.error();
      }
      // Set in the same transaction as the tables. If a crash could leave tables without the
      // application id, the next Open would take the file for another program's and set it aside.
      const std::string pragmas = fmt::format("PRAGMA application_id={}; PRAGMA user_version={};",
                                              kApplicationId, kSchemaVersion);
      if (auto r = exec(db, pragmas.c_str(), "making the record"); !r) {
        (void)exec(db, "ROLLBACK", "");
        return r.error();
      }
    }
    if (auto r = exec(db, "COMMIT", "making the record"); !r) return r.error();
  } else if (*version != kSchemaVersion) {
    // A later version's record: not ours to change or set aside.
    return Error(fmt::format("{} was written by another version of the program (schema {})",
                             path.string(), *version),
                 "version");
  }

  {
    // The insert is ignored when the root is known already, and then yields no new row id, so the
    // id is read back with a query that serves both cases.
    Stmt ins(db, "INSERT OR IGNORE INTO stores(root) VALUES(?1)");
    if (!ins.ok()) return sqliteError(db, "opening the record");
    ins.text(1, impl->root.string());
    if (ins.step() != SQLITE_DONE) return sqliteError(db, "opening the record");
    Stmt sel(db, "SELECT id FROM stores WHERE root = ?1");
    if (!sel.ok()) return sqliteError(db, "opening the record");
    sel.text(1, impl->root.string());
    if (sel.step() != SQLITE_ROW) return sqliteError(db, "opening the record");
    impl->store = sel.columnInt(0);
  }
  return std::unique_ptr<Fingerprints>(new Fingerprints(std::move(impl)));
}

Result<Fingerprints::Counts> Fingerprints::counts() {
  std::lock_guard lock(impl_->mu);
  // A message is a distinct folder and a file is a row: one folder with meta.txt and one message
  // file counts as 1 and 2.
  Stmt s(impl_->db.get(), "SELECT count(DISTINCT under), count(*) FROM files WHERE store = ?1");
  if (!s.ok()) return sqliteError(impl_->db.get(), "counting the record");
  s.integer(1, impl_->store);
  if (s.step() != SQLITE_ROW) return sqliteError(impl_->db.get(), "counting the record");
  return Counts{static_cast<std::size_t>(s.columnInt(0)), static_cast<std::size_t>(s.columnInt(1))};
}

// Hashes one folder with a single thread and takes the lock only for the insert. Files that cannot
// be read are left out without an error. Recording a message again returns 0 and keeps its first
// fingerprints, even if its files differ by now.
Result<std::size_t> Fingerprints::record(const store::StoredMessage& message) {
  const auto under = underOf(impl_->root, message.folder);
  if (!under) {
    return Error(fmt::format("{} is not a message folder under {}", message.folder.string(),
                             impl_->root.string()),
                 "not-under-root");
  }
  std::vector<Job> jobs(1);
  jobs[0].under = *under;
  jobs[0].id = message.message.ID;
  readJobs(impl_->root, jobs, 1, {}, {}, {});
  const Job& job = jobs[0];
  if (job.folderGone || !job.folderError.empty()) {
    return Error(fmt::format("reading {}: {}", message.folder.string(),
                             job.folderGone ? "no such folder" : job.folderError),
                 "os");
  }
  std::vector<NewRow> rows;
  for (const DiskFile& f : job.files) {
    if (f.h.ok) rows.push_back({job.under, f.name, job.id, f.h.size, f.h.sha});
  }
  std::lock_guard lock(impl_->mu);
  return impl_->insert(rows);
}

// Reads only folders with no row in the record; a file added later to a recorded folder is picked
// up by verify with recordNew set.
Result<VerifyReport> Fingerprints::recordStore(VerifyOptions options) {
  options.recordNew = true;
  return impl_->run(options, false);
}

Result<VerifyReport> Fingerprints::verify(VerifyOptions options) { return impl_->run(options, true); }

// Does the work of both recordStore and verify. With compare false, recorded folders are skipped
// and no findings are returned. The record is loaded once at the start, so the judgement below is
// made against that snapshot, whatever is inserted meanwhile.
Result<VerifyReport> Fingerprints::Impl::run(const VerifyOptions& o, bool compare) {
  Records records;
  {
    std::lock_guard lock(mu);
    auto r = load();
    if (!r) return r.error();
    records = std::move(r.value());
  }
  VerifyReport report;
  report.recordedMessages = records.size();

  // The walk finds the store's messages; those the record knows are not
  // asked for their meta.txt (their id is the record's).
  std::vector<Job> jobs;
  std::unordered_set<std::string> seen;
  Progress walking;
  auto lastReport = std::chrono::steady_clock::now();
  store::WalkOptions wo;
  wo.stamps = false;
  wo.known = [&records](std::string_view under, const store::Stamp&) {
    return records.count(std::string(under)) > 0;
  };
  auto walked = store::Walk(
      root,
      [&](store::StoredMessage&& m) {
        const bool recorded = records.count(m.under) > 0;
        seen.insert(m.under);
        ++walking.messagesTotal;
        if (o.progress) {
          const auto now = std::chrono::steady_clock::now();
          if (now - lastReport >= std::chrono::milliseconds(100)) {
            lastReport = now;
            o.progress(walking);
          }
        }
        // A recording has nothing to do for a folder it already knows; the message is still
        // counted in walking and in seen.
        if (recorded && !compare) return;
        Job j;
        j.under = std::move(m.under);
        // The lookup uses j.under because m.under was moved from on the line above.
        j.id = recorded ? records.find(j.under)->second.id : std::move(m.message.ID);
        j.recorded = recorded;
        jobs.push_back(std::move(j));
      },
      o.stop, wo);
  if (!walked) return walked.error();
  report.unreadableFolders = walked->unreadable;
  if (o.stop.stop_requested()) report.stopped = true;

  // What the record holds that the walk did not find as a message: its
  // folder may be gone, or may have lost its message file (then it is
  // "changed", and its meta.txt still checked).
  if (compare && !report.stopped) {
    // Skipped after a stop: the walk was cut short, so a folder absent from seen may simply not
    // have been reached.
    for (auto& [under, rec] : records) {
      if (seen.count(under)) continue;
      Job j;
      j.under = under;
      j.id = rec.id;
      j.recorded = true;
      jobs.push_back(std::move(j));
    }
  }
  // Puts the findings in folder order, which neither the unordered map nor the threads would give.
  std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.under < b.under; });

  unsigned threads = o.threads;
  // hardware_concurrency may return 0 when it does not know. The floor of 4 covers that and also
  // gives 4 threads on a machine with 2 cores, where much of the time goes in waiting for the
  // disk.
  if (threads == 0) threads = std::max(4u, std::thread::hardware_concurrency());
  Progress base;
  base.messagesTotal = jobs.size();
  readJobs(root, jobs, threads, o.progress, base, o.stop);
  if (o.stop.stop_requested()) report.stopped = true;

  std::vector<NewRow> rows;
  for (Job& job : jobs) {
    if (!job.done) continue;
    ++report.messages;
    for (const DiskFile& f : job.files) {
      if (!f.h.ok) continue;
      ++report.files;
      report.bytes += f.h.size;
    }
    Finding finding;
    finding.id = job.id;
    finding.under = job.under;
    if (!job.recorded) {
      finding.change = Change::New;
      for (const DiskFile& f : job.files) {
        FileFinding ff;
        ff.name = f.name;
        ff.state = f.h.ok ? FileState::New : FileState::Unreadable;
        ff.size = f.h.size;
        ff.sha = f.h.sha;
        ff.error = f.h.error;
        finding.files.push_back(std::move(ff));
        // Only files with no recorded row are ever put in rows, here and below. A changed file is
        // reported but its old fingerprint stays, so verifying does not accept the change.
        if (f.h.ok) rows.push_back({job.under, f.name, job.id, f.h.size, f.h.sha});
      }
      if (job.folderGone || !job.folderError.empty()) continue;  // the walk saw it; gone since
      report.findings.push_back(std::move(finding));
      continue;
    }
    const RecordedMessage& rec = records[job.under];
    if (job.folderGone) {
      finding.change = Change::Missing;
      report.findings.push_back(std::move(finding));
      continue;
    }
    bool changed = false;
    for (const RecordedFile& r : rec.files) {
      FileFinding ff;
      ff.name = r.name;
      ff.recordedSize = r.size;
      ff.recordedSha = r.sha;
      ff.recordedAt = r.at;
      const auto it = std::find_if(job.files.begin(), job.files.end(),
                                   [&](const DiskFile& f) { return f.name == r.name; });
      // Tested first because an unreadable folder has an empty file list, and its files would
      // otherwise be reported as missing.
      if (!job.folderError.empty()) {
        ff.state = FileState::Unreadable;
        ff.error = job.folderError;
      } else if (it == job.files.end()) {
        ff.state = FileState::Missing;
      } else if (!it->h.ok) {
        ff.state = FileState::Unreadable;
        ff.error = it->h.error;
      } else if (it->h.size != r.size) {
        ff.state = FileState::Resized;
      } else if (it->h.sha != r.sha) {
        ff.state = FileState::Changed;
      } else {
        continue;
      }
      if (it != job.files.end()) {
        ff.size = it->h.size;
        ff.sha = it->h.sha;
      }
      changed = true;
      finding.files.push_back(std::move(ff));
    }
    // The second pass goes the other way, from disk to record, to find files the record does not
    // hold. One that cannot be read is reported too, but gets no row.
    bool added = false;
    for (const DiskFile& f : job.files) {
      const bool known = std::any_of(rec.files.begin(), rec.files.end(),
                                     [&](const RecordedFile& r) { return r.name == f.name; });
      if (known) continue;
      FileFinding ff;
      ff.name = f.name;
      ff.state = f.h.ok ? FileState::New : FileState::Unreadable;
      ff.size = f.h.size;
      ff.sha = f.h.sha;
      ff.error = f.h.error;
      finding.files.push_back(std::move(ff));
      if (f.h.ok) rows.push_back({job.under, f.name, job.id, f.h.size, f.h.sha});
      added = true;
    }
    if (!changed && !added) continue;
    // A change outweighs an addition: with meta.txt resized and one extra message file, the
    // message is Changed and lists both files.
    finding.change = changed ? Change::Changed : Change::New;
    // The two passes each add their own files, so the joined list has to be sorted by name again.
    std::sort(finding.files.begin(), finding.files.end(),
              [](const FileFinding& a, const FileFinding& b) { return a.name < b.name; });
    report.findings.push_back(std::move(finding));
  }

  if (o.recordNew && !rows.empty()) {
    std::lock_guard lock(mu);
    auto r = insert(rows);
    if (!r) {
      // What was read is still worth its report; a recording alone has
      // nothing else to say.
      if (!compare) return r.error();
      report.recordError = r.error().text();
    } else {
      // May be less than the number of rows offered, if another call or process recorded some of
      // them since the record was loaded.
      report.newlyRecorded = *r;
    }
  }
  if (!compare) report.findings.clear();  // a recording reports what it did, not findings
  return report;
}

// ------------------------------------------------------------------ words

std::string HexOf(const Sha256& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const std::uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string_view ChangeWord(Change c) {
  switch (c) {
    case Change::Changed:
      return "modificat";
    case Change::Missing:
      return "lipsește";
    case Change::New:
      return "nou";
  }
  // Reached only by a value that no case names. The switch has no default, so compilers can warn
  // when a new Change is added without its word.
  return "modificat";
}

std::string DescribeFile(const FileFinding& f) {
  switch (f.state) {
    case FileState::Changed:
      return fmt::format("{}: alt conținut (aceeași dimensiune)", f.name);
    case FileState::Resized:
      // Both sizes are shown, recorded first: 2048 → 2050. For equal sizes the Changed text above
      // says that only the content differs.
      return fmt::format("{}: altă dimensiune ({} → {} octeți)", f.name, f.recordedSize, f.size);
    case FileState::Missing:
      return fmt::format("{}: lipsește", f.name);
    case FileState::Unreadable:
      return fmt::format("{}: nu poate fi citit ({})", f.name, f.error);
    case FileState::New:
      return fmt::format("{}: fișier nou", f.name);
  }
  return f.name;
}

}  // namespace kelvarin::archive
