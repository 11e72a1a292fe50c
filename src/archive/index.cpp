// The index's file, its writer thread and its sync with the store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "archive/internal.hpp"
#include "archive/text.hpp"
#include "invoice/invoice.hpp"
#include "util/fs.hpp"

namespace kelvarin::archive {

namespace fs = std::filesystem;

namespace {

// Raise this whenever kSchema changes: there is no migration, so ensureSchema refuses an index of
// another version and Open builds a new one.
constexpr int kSchemaVersion = 1;
constexpr int kApplicationId = 0x4b564152;  // "KVAR"
// Rows written between two commits of a sync: readers see a large build
// fill in, and a crash loses at most one batch (found again by the next).
constexpr std::size_t kBatch = 4000;

// One key ties everything together: it is the rowid of messages and of search, and the first
// column of lines, vat, notes and attachments. No foreign keys are declared, so erase must clear
// each table itself. The st_ columns hold the stamp that sync compares to tell a changed message.
// With detail=none the search index keeps no positions, so FTS5 phrase and NEAR queries do not
// work on it.
constexpr std::string_view kSchema = R"(
CREATE TABLE info(name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE messages(
  key INTEGER PRIMARY KEY,
  under TEXT NOT NULL UNIQUE,
  id TEXT NOT NULL, cif TEXT NOT NULL, cif_norm TEXT NOT NULL, tip TEXT NOT NULL,
  id_solicit TEXT NOT NULL, data_creare TEXT NOT NULL, detalii TEXT NOT NULL, kind TEXT NOT NULL,
  forwarded INTEGER NOT NULL, meta_complete INTEGER NOT NULL, direction INTEGER NOT NULL,
  sort_key INTEGER NOT NULL, day TEXT NOT NULL,
  st_folder INTEGER NOT NULL, st_meta INTEGER NOT NULL, st_meta_size INTEGER NOT NULL,
  st_file INTEGER NOT NULL, st_file_size INTEGER NOT NULL,
  invoice INTEGER NOT NULL,
  number TEXT NOT NULL, issue_date TEXT NOT NULL, due_date TEXT NOT NULL,
  credit_note INTEGER NOT NULL, currency TEXT NOT NULL,
  partner_name TEXT NOT NULL, partner_cif TEXT NOT NULL, partner_norm TEXT NOT NULL,
  payable TEXT NOT NULL, tax_exclusive TEXT NOT NULL, vat_total TEXT NOT NULL,
  tax_inclusive TEXT NOT NULL, partner_mark INTEGER NOT NULL,
  seller_name TEXT NOT NULL, seller_cif TEXT NOT NULL,
  buyer_name TEXT NOT NULL, buyer_cif TEXT NOT NULL);
CREATE INDEX messages_order ON messages(sort_key DESC, key DESC);
CREATE INDEX messages_id ON messages(id);
CREATE INDEX messages_partner ON messages(partner_norm, issue_date);
CREATE TABLE lines(key INTEGER NOT NULL, pos INTEGER NOT NULL, name TEXT NOT NULL,
  description TEXT NOT NULL, quantity TEXT NOT NULL, unit TEXT NOT NULL, price TEXT NOT NULL,
  amount TEXT NOT NULL, PRIMARY KEY(key, pos)) WITHOUT ROWID;
CREATE TABLE vat(key INTEGER NOT NULL, pos INTEGER NOT NULL, category TEXT NOT NULL,
  percent TEXT NOT NULL, taxable TEXT NOT NULL, tax TEXT NOT NULL,
  PRIMARY KEY(key, pos)) WITHOUT ROWID;
CREATE TABLE notes(key INTEGER NOT NULL, pos INTEGER NOT NULL, text TEXT NOT NULL,
  PRIMARY KEY(key, pos)) WITHOUT ROWID;
CREATE TABLE attachments(key INTEGER NOT NULL, pos INTEGER NOT NULL, name TEXT NOT NULL,
  PRIMARY KEY(key, pos)) WITHOUT ROWID;
CREATE VIRTUAL TABLE search USING fts5(body, tokenize='unicode61 remove_diacritics 2',
  detail=none);
)";

// One message read and parsed, ready for the writer.
struct Entry {
  // Build moves the message in here at its end; write needs its path and stamp.
  store::StoredMessage m;
  std::int64_t key = 0;  // the key it keeps (a changed message), else 0
  Row row;
  std::int64_t sortKey = 0;
  // The issue date where it is a valid ISO day, otherwise the day of the message's creation date.
  std::string day;
  // The normalised forms are what lookups compare; setMarks finds its rows by partnerNorm.
  std::string cifNorm, partnerNorm, taxInclusive;
  std::string sellerName, sellerCif, buyerName, buyerCif;
  InvoiceDetail detail;
  // Folded words parted by spaces, stored as the message's row in the search table.
  std::string body;
};

// The space after each word keeps it from running into the next field's first word.
void addWords(std::string& body, std::string_view s) {
  if (s.empty()) return;
  body += text::Fold(s);
  body += ' ';
}

// The whole amount becomes one token; a value that gives no token adds nothing.
void addAmount(std::string& body, std::string_view v) {
  const std::string t = text::AmountToken(v);
  if (t.empty()) return;
  body += t;
  body += ' ';
}

// Adds a token for the day and another for its month, so either can be matched by itself. A date
// without a day token adds neither.
void addDay(std::string& body, std::string_view day) {
  const std::string d = text::DayToken(day);
  if (d.empty()) return;
  body += d;
  body += ' ';
  body += text::MonthToken(day);
  body += ' ';
}

// Indexes the identifier as written and also normalised. The comparison is between folded forms,
// so a difference that folding removes does not add the same word twice.
void addCif(std::string& body, std::string_view cif) {
  if (cif.empty()) return;
  addWords(body, cif);
  const std::string n = text::Fold(text::NormalCif(cif));
  if (!n.empty() && n != text::Fold(cif)) addWords(body, n);
}

// The name shown falls back from the file name to the description and then to the bare id.
std::string attachmentName(const invoice::Attachment& a) {
  if (!a.filename.empty()) return a.filename;
  if (!a.description.empty()) return a.description;
  return a.id;
}

using MarkFn = std::function<PartnerMark(std::string_view, std::string_view)>;

// Reads the message's invoice (a ZIP or XML file) and makes its entry.
Entry Build(store::StoredMessage&& m, const MarkFn& mark) {
  // Uses no database, so sync can run it on several parser threads at once. The mark callback is
  // then called from those threads too, and must bear concurrent calls.
  Entry e;
  const anaf::Message& msg = m.message;
  Row& r = e.row;
  r.id = msg.ID;
  r.cif = msg.CIF;
  r.tip = msg.Tip;
  r.idSolicit = msg.IDSolicit;
  r.dataCreare = msg.DataCreare;
  r.detalii = msg.Detalii;
  r.under = m.under;
  r.kind = m.kind;
  r.forwarded = m.forwarded;
  r.metaComplete = m.metaComplete;
  e.cifNorm = text::NormalCif(msg.CIF);
  e.sortKey = text::DateKey(msg.DataCreare);

  std::optional<invoice::Document> doc;
  if (m.kind == "zip" || m.kind == "xml") {
    invoice::ReadOptions options;
    options.lineSums = false;
    // A file that cannot be read leaves doc empty and raises no error: the message is still
    // indexed from its own fields, with invoice left unset.
    if (auto read = invoice::ReadFile(m.file(), options)) doc = std::move(read).value();
  }
  // Must follow the reading of the invoice, since the parties decide the direction when the type
  // does not.
  r.direction = DirectionOf(msg.Tip, msg.CIF, doc ? &*doc : nullptr);

  std::string& b = e.body;
  b.reserve(512);
  addWords(b, msg.ID);
  addCif(b, msg.CIF);
  addWords(b, msg.Tip);
  addWords(b, msg.IDSolicit);
  addWords(b, msg.Detalii);
  addWords(b, DirectionName(r.direction));
  // Up to here the body holds what every message has; the rest is added only when an invoice was
  // read.
  addDay(b, text::DayOfKey(e.sortKey));

  if (doc) {
    const invoice::Document& d = *doc;
    // The envelope gives the firm's identifier and the message type, from which the summary picks
    // the partner's name and tax id stored below.
    const invoice::Summary s = invoice::Summarize(d, invoice::Envelope{msg.CIF, msg.Tip});
    r.invoice = true;
    r.number = d.number;
    r.issueDate = d.issueDate;
    r.dueDate = d.dueDate;
    r.creditNote = d.creditNote();
    r.currency = d.currency;
    r.partnerName = s.partyName;
    r.partnerCif = s.partyTaxId;
    r.payable = d.totals.payable.value;
    r.taxExclusive = d.totals.taxExclusive.value;
    r.vatTotal = d.vatTotal.value;
    e.taxInclusive = d.totals.taxInclusive.value;
    e.partnerNorm = text::NormalCif(s.partyTaxId);
    e.sellerName = d.seller.name;
    e.sellerCif = d.seller.taxId;
    e.buyerName = d.buyer.name;
    e.buyerCif = d.buyer.taxId;
    // A mark belongs to a partner on a given day, so it is asked for only when both are usable.
    // setMarks later updates rows by the same pair.
    if (mark && !e.partnerNorm.empty() && text::IsIsoDay(d.issueDate)) {
      r.partnerMark = mark(e.partnerNorm, d.issueDate);
    }
    addWords(b, d.number);
    addDay(b, d.issueDate);
    addWords(b, d.currency);
    // Both parties go into the body, not just the partner, so a search finds an invoice by either
    // side. Names and ids equal to one already added are skipped.
    for (const invoice::Party* p : {&d.seller, &d.buyer}) {
      addWords(b, p->name);
      if (p->tradingName != p->name) addWords(b, p->tradingName);
      addCif(b, p->taxId);
      for (const std::string& id : p->ids) {
        if (id != p->taxId) addCif(b, id);
      }
    }
    for (const invoice::Amount* a : {&d.totals.payable, &d.totals.taxExclusive,
                                     &d.totals.taxInclusive, &d.vatTotal,
                                     &d.totals.lineExtension}) {
      addAmount(b, a->value);
    }
    addWords(b, d.orderReference);
    addWords(b, d.contractReference);
    addWords(b, d.buyerReference);
    for (const invoice::VatSubtotal& v : d.vat) {
      // Rows are appended in document order, and write numbers them in that order.
      e.detail.vat.push_back({v.category, v.percent, v.taxable.value, v.tax.value});
      addAmount(b, v.taxable.value);
      addAmount(b, v.tax.value);
    }
    for (const invoice::Line& l : d.lines) {
      e.detail.lines.push_back({l.name, l.description, l.quantity, l.unitCode,
                                l.unitPrice.value, l.amount.value});
      addWords(b, l.name);
      if (l.description != l.name) addWords(b, l.description);
      addWords(b, l.sellerItemId);
      addAmount(b, l.amount.value);
    }
    for (const std::string& n : d.notes) {
      e.detail.notes.push_back(n);
      addWords(b, n);
    }
    for (const invoice::Attachment& a : d.attachments) {
      e.detail.attachments.push_back(attachmentName(a));
      // Indexes the name just stored, after its fallback, so the search body and the attachment
      // list agree.
      addWords(b, e.detail.attachments.back());
    }
  }
  e.day = text::IsIsoDay(r.issueDate) ? r.issueDate : text::DayOfKey(e.sortKey);
  // Kept to the end because msg refers into m, and the file was read through it; moving earlier
  // would empty the fields used above.
  e.m = std::move(m);
  return e;
}


}  // namespace

// ------------------------------------------------------------ file safety

bool ClearWay(const fs::path& path, std::string& why) {
  // Handles the database and the files SQLite keeps beside it, as any of these names could be
  // occupied by something other than a file.
  bool moved = false;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    // lstat examines the name itself, so a symbolic link is seen as a link even when it points to
    // a regular file. Missing names and regular files are left alone.
    const fs::path p = path.string() + suffix;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
    const char* what = S_ISLNK(st.st_mode)    ? "o legătură simbolică"
                       : S_ISDIR(st.st_mode)  ? "un dosar"
                       : S_ISFIFO(st.st_mode) ? "un FIFO"
                                              : "un fișier special";
    // Only the first obstacle is described; later ones are still dealt with.
    if (why.empty()) why = fmt::format("{} era {}, nu un fișier", p.filename().string(), what);
    // Renamed, never followed or opened: a link's target and a folder's
    // contents stay as they were.
    for (int n = 0; n < 100; ++n) {
      // Tries ".deoparte", then ".deoparte-1" up to ".deoparte-99".
      const fs::path aside =
          p.string() + (n == 0 ? std::string(".deoparte") : fmt::format(".deoparte-{}", n));
      struct stat other {};
      // A taken name is passed over, because rename would silently replace a file already there.
      if (::lstat(aside.c_str(), &other) == 0) continue;
      if (::rename(p.c_str(), aside.c_str()) == 0) moved = true;
      break;
    }
    if (!moved && !S_ISDIR(st.st_mode)) moved = ::unlink(p.c_str()) == 0;
  }
  return moved;
}

// With keep, the main file is renamed to a free ".deteriorat" name; without it, it is deleted. The
// files beside it are deleted in both cases: a leftover write-ahead log must not meet a new
// database of the same name.
void SetAside(const fs::path& path, bool keep) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path p = path.string() + suffix;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (keep && *suffix == '\0') {
      for (int n = 0; n < 1000; ++n) {
        const fs::path aside =
            p.string() + (n == 0 ? std::string(".deteriorat") : fmt::format(".deteriorat-{}", n));
        struct stat other {};
        if (::lstat(aside.c_str(), &other) == 0) continue;
        ::rename(p.c_str(), aside.c_str());
        break;
      }
    } else if (!S_ISDIR(st.st_mode)) {
      ::unlink(p.c_str());
    }
  }
}

util::Result<void> OpenFile(sql::Db& db, const fs::path& path, bool create) {
  // NOFOLLOW makes SQLite refuse a path that is a symbolic link. NOMUTEX drops the connection's
  // own lock, so two threads must never use one connection at the same time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  // Without this flag a missing file is an error and not a new empty database.
  if (create) flags |= SQLITE_OPEN_CREATE;
  return db.open(path.string(), flags);
}

// ------------------------------------------------------------------ writer

struct Index::Impl {
  IndexOptions options;
  fs::path root;  // absolute
  fs::path path;  // empty in memory
  // What readers open: the plain path for a file, or the shared-cache URI for an index in memory.
  std::string uri;
  bool memory = false;
  // Used by Open until the thread starts, then by the writer thread alone, and by the destructor
  // once that thread is joined. This order stands in for a lock.
  sql::Db db;
  // Keeps a shared in-memory database alive while readers come and go.
  sql::Db keeper;

  // Statements, made once.
  sql::Stmt insertMessage, deleteMessage, deleteLines, deleteVat, deleteNotes, deleteAttachments,
      deleteSearch, insertLine, insertVat, insertNote, insertAttachment, insertSearch, keyOfUnder,
      setMark;

  // An Add carries message and added, and is kept apart so that neighbours can share a
  // transaction. Any other work is wrapped whole in run.
  struct Job {
    enum Kind { Add, Other } kind = Other;
    store::StoredMessage message;
    Done<AddReport> added;
    std::function<void()> run;
  };
  // Guards jobs, busy and closing. It is not held while a job runs, so callers can queue work
  // during a long sync.
  std::mutex mu;
  // cv wakes the writer when there is work or the index closes; idle wakes those in wait().
  std::condition_variable cv, idle;
  std::deque<Job> jobs;
  // Stays true from taking a job until it is finished; without it wait() would see an empty queue
  // and return during the last write.
  bool busy = false;
  bool closing = false;
  // Cuts short a sync when the index closes; other jobs do not look at it.
  std::stop_source shutdown;
  std::thread thread;

  util::Result<void> prepare();
  // IMMEDIATE takes the write lock at once, so a lock held elsewhere shows here and not halfway
  // through a batch.
  util::Result<void> begin() { return db.exec("BEGIN IMMEDIATE", "begin"); }
  util::Result<void> commit() { return db.exec("COMMIT", "commit"); }
  // The result is ignored on purpose: SQLite may already have rolled back by itself, and then
  // there is no transaction left to end.
  void rollback() { sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr); }
  util::Result<void> erase(std::int64_t key, bool withMessage);
  util::Result<std::int64_t> write(const Entry& e);
  util::Result<SyncReport> sync(std::stop_token stop);
  void addAll(std::vector<Job>& adds);
  void loop();
};

// Needs the tables to exist, so it runs after ensureSchema; SQLite cannot prepare a statement that
// names a missing table.
util::Result<void> Index::Impl::prepare() {
  struct Def {
    sql::Stmt* stmt;
    std::string_view text;
  };
  // The parameter numbers here are the ones write binds by hand, so a new column means changing
  // the schema, this list and write together. setMark skips rows that already bear the mark, which
  // keeps them out of its count of changes.
  const Def defs[] = {
      {&insertMessage,
       "INSERT INTO messages(key, under, id, cif, cif_norm, tip, id_solicit, data_creare, "
       "detalii, kind, forwarded, meta_complete, direction, sort_key, day, st_folder, st_meta, "
       "st_meta_size, st_file, st_file_size, invoice, number, issue_date, due_date, "
       "credit_note, currency, partner_name, partner_cif, partner_norm, payable, "
       "tax_exclusive, vat_total, tax_inclusive, partner_mark, seller_name, seller_cif, "
       "buyer_name, buyer_cif) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,"
       "?17,?18,?19,?20,?21,?22,?23,?24,?25,?26,?27,?28,?29,?30,?31,?32,?33,?34,?35,?36,?37,"
       "?38)"},
      {&deleteMessage, "DELETE FROM messages WHERE key=?1"},
      {&deleteLines, "DELETE FROM lines WHERE key=?1"},
      {&deleteVat, "DELETE FROM vat WHERE key=?1"},
      {&deleteNotes, "DELETE FROM notes WHERE key=?1"},
      {&deleteAttachments, "DELETE FROM attachments WHERE key=?1"},
      {&deleteSearch, "DELETE FROM search WHERE rowid=?1"},
      {&insertLine, "INSERT INTO lines VALUES(?1,?2,?3,?4,?5,?6,?7,?8)"},
      {&insertVat, "INSERT INTO vat VALUES(?1,?2,?3,?4,?5,?6)"},
      {&insertNote, "INSERT INTO notes VALUES(?1,?2,?3)"},
      {&insertAttachment, "INSERT INTO attachments VALUES(?1,?2,?3)"},
      {&insertSearch, "INSERT INTO search(rowid, body) VALUES(?1,?2)"},
      {&keyOfUnder, "SELECT key FROM messages WHERE under=?1"},
      {&setMark,
       "UPDATE messages SET partner_mark=?3 WHERE partner_norm=?1 AND issue_date=?2 AND "
       "partner_mark<>?3"},
  };
  for (const Def& d : defs) {
    auto s = db.prepare(d.text);
    if (!s) return std::move(s).takeError();
    *d.stmt = std::move(s).value();
  }
  return {};
}

// Clears a message's rows from the detail and search tables, and from messages too if withMessage
// is set. It opens no transaction, so the caller must hold one for the deletes to stand or fall
// together.
util::Result<void> Index::Impl::erase(std::int64_t key, bool withMessage) {
  for (sql::Stmt* s : {&deleteLines, &deleteVat, &deleteNotes, &deleteAttachments, &deleteSearch,
                       &deleteMessage}) {
    if (s == &deleteMessage && !withMessage) continue;
    s->bind(1, key);
    if (auto r = s->run("delete"); !r) return r;
  }
  return {};
}

// Replaces or inserts one message with all its detail rows and returns its key. The caller must
// have begun a transaction and commits it.
util::Result<std::int64_t> Index::Impl::write(const Entry& e) {
  std::int64_t key = e.key;
  // No key given: the folder may still be indexed, as when the same message is added twice.
  // Finding its row keeps the old key and avoids breaking the UNIQUE rule on under.
  if (key == 0) {
    keyOfUnder.bind(1, e.m.under);
    if (keyOfUnder.step() == SQLITE_ROW) key = keyOfUnder.i64(0);
    keyOfUnder.reset();
  }
  // Everything old is deleted first, since a new version may have fewer lines or notes, and the
  // leftovers would stay under the same key.
  if (key != 0) {
    if (auto r = erase(key, true); !r) return std::move(r).takeError();
  }
  const Row& r = e.row;
  const store::Stamp& st = e.m.stamp;
  sql::Stmt& s = insertMessage;
  if (key != 0) {
    s.bind(1, key);
  } else {
    // A null in an INTEGER PRIMARY KEY column lets SQLite choose the key.
    s.bindNull(1);
  }
  // The numbers follow the column list in prepare; a pair swapped here would go unnoticed, as
  // nearly all the columns are text or integers alike.
  s.bindStatic(2, e.m.under).bindStatic(3, r.id).bindStatic(4, r.cif).bindStatic(5, e.cifNorm);
  s.bindStatic(6, r.tip).bindStatic(7, r.idSolicit).bindStatic(8, r.dataCreare);
  s.bindStatic(9, r.detalii).bindStatic(10, r.kind);
  s.bind(11, std::int64_t{r.forwarded}).bind(12, std::int64_t{r.metaComplete});
  s.bind(13, static_cast<std::int64_t>(r.direction)).bind(14, e.sortKey).bindStatic(15, e.day);
  s.bind(16, st.folderChanged).bind(17, st.metaChanged);
  s.bind(18, static_cast<std::int64_t>(st.metaSize)).bind(19, st.fileChanged);
  s.bind(20, static_cast<std::int64_t>(st.fileSize)).bind(21, std::int64_t{r.invoice});
  s.bindStatic(22, r.number).bindStatic(23, r.issueDate).bindStatic(24, r.dueDate);
  s.bind(25, std::int64_t{r.creditNote}).bindStatic(26, r.currency);
  s.bindStatic(27, r.partnerName).bindStatic(28, r.partnerCif).bindStatic(29, e.partnerNorm);
  s.bindStatic(30, r.payable).bindStatic(31, r.taxExclusive).bindStatic(32, r.vatTotal);
  s.bindStatic(33, e.taxInclusive).bind(34, static_cast<std::int64_t>(r.partnerMark));
  s.bindStatic(35, e.sellerName).bindStatic(36, e.sellerCif).bindStatic(37, e.buyerName);
  s.bindStatic(38, e.buyerCif);
  if (auto done = s.run("insert message"); !done) return std::move(done).takeError();
  s.reset();
  // Read before the inserts below, which need the key and could themselves change the last rowid.
  if (key == 0) key = sqlite3_last_insert_rowid(db.get());

  // Positions start again from 0 for each table; with the key they form the primary key and keep
  // the document's order.
  std::int64_t pos = 0;
  for (const LineRow& l : e.detail.lines) {
    insertLine.bind(1, key).bind(2, pos++).bindStatic(3, l.name).bindStatic(4, l.description);
    insertLine.bindStatic(5, l.quantity).bindStatic(6, l.unitCode).bindStatic(7, l.unitPrice);
    insertLine.bindStatic(8, l.amount);
    if (auto done = insertLine.run("insert line"); !done) return std::move(done).takeError();
  }
  pos = 0;
  for (const VatRow& v : e.detail.vat) {
    insertVat.bind(1, key).bind(2, pos++).bindStatic(3, v.category).bindStatic(4, v.percent);
    insertVat.bindStatic(5, v.taxable).bindStatic(6, v.tax);
    if (auto done = insertVat.run("insert vat"); !done) return std::move(done).takeError();
  }
  pos = 0;
  for (const std::string& n : e.detail.notes) {
    insertNote.bind(1, key).bind(2, pos++).bindStatic(3, n);
    if (auto done = insertNote.run("insert note"); !done) return std::move(done).takeError();
  }
  pos = 0;
  for (const std::string& a : e.detail.attachments) {
    insertAttachment.bind(1, key).bind(2, pos++).bindStatic(3, a);
    if (auto done = insertAttachment.run("insert attachment"); !done) {
      return std::move(done).takeError();
    }
  }
  // The rowid is the message's key, which is how a search hit leads back to its message and how
  // erase finds it.
  insertSearch.bind(1, key).bindStatic(2, e.body);
  if (auto done = insertSearch.run("insert search"); !done) return std::move(done).takeError();
  return key;
}

// Works in three steps: builds all entries, writes them in one transaction, then reports. Parsing
// comes before BEGIN so that slow files do not hold the write lock.
void Index::Impl::addAll(std::vector<Job>& adds) {
  std::vector<Entry> entries;
  entries.reserve(adds.size());
  for (Job& j : adds) {
    store::StoredMessage& m = j.message;
    if (m.under.empty()) {
      // The folder relative to the root: with root "/a" and folder "/a/x/y" it is "x/y". It must
      // be spelled as the walk spells it, because sync matches messages by this text.
      m.under = AbsoluteRoot(m.folder).lexically_relative(root).generic_string();
    }
    entries.push_back(Build(std::move(m), options.partnerMark));
  }
  std::vector<util::Result<AddReport>> results;
  auto began = begin();
  for (const Entry& e : entries) {
    // Without a transaction nothing is written, but each entry still gets its error, so results
    // stays in step with adds.
    if (!began) {
      results.emplace_back(began.error());
      continue;
    }
    auto key = write(e);
    if (key) {
      results.emplace_back(AddReport{*key, e.row.invoice});
    } else {
      results.emplace_back(std::move(key).takeError());
    }
  }
  if (began) {
    if (auto c = commit(); !c) {
      rollback();
      // A failed commit undoes the whole batch, so entries that had been written successfully must
      // report the error as well.
      for (auto& r : results) r = c.error();
    }
  }
  // Callbacks run only after the commit, so success means the row is already visible to readers.
  // They run on the writer thread: calling wait() from one would block forever, as busy is still
  // true.
  for (std::size_t i = 0; i < adds.size(); ++i) {
    if (adds[i].added) adds[i].added(std::move(results[i]));
  }
}

// Loads the stamps already indexed, walks the store, has new and changed messages parsed on other
// threads and writes them here, then removes those that are gone.
util::Result<SyncReport> Index::Impl::sync(std::stop_token stop) {
  SyncReport report;
  // seen is set when the walk meets the folder; whatever is still unset at the end is a candidate
  // for removal.
  struct Known {
    std::int64_t key;
    store::Stamp stamp;
    bool seen = false;
  };
  // Keyed by the folder's path under the root. The parsers never touch it, so it needs no lock.
  std::unordered_map<std::string, Known> known;
  {
    auto s = db.prepare(
        "SELECT key, under, st_folder, st_meta, st_meta_size, st_file, st_file_size FROM "
        "messages");
    if (!s) return std::move(s).takeError();
    int rc;
    while ((rc = s->step()) == SQLITE_ROW) {
      store::Stamp st{s->i64(2), s->i64(3), static_cast<std::uint64_t>(s->i64(4)), s->i64(5),
                      static_cast<std::uint64_t>(s->i64(6))};
      known.emplace(s->str(1), Known{s->i64(0), st});
    }
    // A list cut short by an error cannot be used: the messages missing from it would be counted
    // as new.
    if (rc != SQLITE_DONE) return sql::errorOf(db.get(), rc, "read the index");
  }
  // True whenever the index held no messages at the start, so also for the first sync of an empty
  // store.
  report.rebuilt = known.empty();

  // Invoices are parsed on several threads; the writer (this thread)
  // writes what they make while the walk goes on.
  std::mutex qmu;
  // qcv tells the parsers of new work or the walk's end; rcv tells the writer that an entry is
  // ready.
  std::condition_variable qcv, rcv;
  std::deque<store::StoredMessage> work;
  std::deque<Entry> done;
  bool walked = false;
  std::size_t pending = 0;  // handed out, not yet written
  // hardware_concurrency may return 0 when it does not know; at least one parser is needed, or the
  // writer would wait forever.
  unsigned threads = options.parseThreads != 0 ? options.parseThreads
                                               : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> parsers;
  for (unsigned i = 0; i < threads; ++i) {
    parsers.emplace_back([&] {
      for (;;) {
        store::StoredMessage m;
        {
          std::unique_lock lock(qmu);
          qcv.wait(lock, [&] { return !work.empty() || walked; });
          // Reached with an empty queue only once the walk is over, so queued messages are all
          // parsed before the threads leave.
          if (work.empty()) return;
          m = std::move(work.front());
          work.pop_front();
        }
        // Done outside the lock; otherwise the parsers would work one at a time.
        Entry e = Build(std::move(m), options.partnerMark);
        {
          std::lock_guard lock(qmu);
          done.push_back(std::move(e));
        }
        rcv.notify_one();
      }
    });
  }
  // Holds the first error. The function cannot simply return from here on: the parsers are running
  // with references to these locals, and destroying a thread that was not joined ends the program.
  std::optional<util::Error> failed;
  std::size_t inBatch = 0;
  auto began = begin();
  if (!began) failed = began.error();
  // Writes what the parsers finished; with wait, waits for at least one.
  auto drain = [&](bool wait) {
    // The finished entries are swapped out under the lock and written without it, so parsers can
    // go on delivering.
    std::deque<Entry> ready;
    {
      std::unique_lock lock(qmu);
      // Waits without a time limit, so pass wait only while something is pending; both callers
      // make sure of it.
      if (wait) rcv.wait(lock, [&] { return !done.empty(); });
      ready.swap(done);
    }
    for (Entry& e : ready) {
      // Counted down even after a failure, when entries are dropped unwritten; the final loop ends
      // only at zero.
      --pending;
      if (failed) continue;
      auto it = known.find(e.m.under);
      // A changed message keeps its key, so a key a reader already holds still leads to it.
      if (it != known.end()) e.key = it->second.key;
      if (e.row.invoice) ++report.invoices;
      if (auto w = write(e); !w) {
        failed = std::move(w).takeError();
        continue;
      }
      // After 4000 rows the batch is committed and a new transaction begun at once, so that each
      // later write and the last commit always have one open.
      if (++inBatch >= kBatch) {
        inBatch = 0;
        if (auto c = commit(); !c) {
          failed = c.error();
        } else if (auto b = begin(); !b) {
          failed = b.error();
        }
      }
    }
  };

  store::WalkOptions wo;
  // True only when the folder is indexed with exactly this stamp. A new folder or a stamp that
  // differs in any part gives false, so the message is read again.
  wo.known = [&known](std::string_view under, const store::Stamp& stamp) {
    const auto it = known.find(std::string(under));
    return it != known.end() && it->second.stamp == stamp;
  };
  auto walk = store::Walk(
      root,
      [&](store::StoredMessage&& m) {
        ++report.seen;
        auto it = known.find(m.under);
        // Marked before the check for unchanged messages; the other way round, those would be
        // taken for deleted and erased below.
        if (it != known.end()) it->second.seen = true;
        if (m.known) return;
        if (it != known.end()) {
          ++report.changed;
        } else {
          ++report.added;
        }
        {
          std::lock_guard lock(qmu);
          work.push_back(std::move(m));
          ++pending;
        }
        // One message was queued, so one parser is enough. The drain that follows normally takes
        // only what is ready; above 16000 pending (4 * 4000) it waits, which slows the walk to the
        // speed of the parsers.
        qcv.notify_one();
        // Keeps what waits for the parsers small: a first build of a large
        // store would otherwise hold all of it.
        drain(pending > 4 * kBatch);
      },
      stop, wo);
  {
    std::lock_guard lock(qmu);
    // Set under the lock, so that a parser cannot test it, miss the change and then sleep through
    // the wake-up below.
    walked = true;
  }
  // All the parsers must wake, since each has to see the end for itself and leave.
  qcv.notify_all();
  while (pending > 0) drain(true);
  // Comes before any return, also after a failure, because the threads use locals of this call.
  for (std::thread& t : parsers) t.join();
  // An earlier write error is kept, as the first cause.
  if (!walk && !failed) failed = walk.error();
  if (walk) report.unreadable = walk->unreadable;

  // Folders no longer there: only after a whole walk that listed every
  // folder (one it could not list would look like its messages were gone).
  if (!failed && walk && !stop.stop_requested() && report.unreadable == 0) {
    for (const auto& [under, k] : known) {
      // What the walk met stays, whether it changed or not.
      if (k.seen) continue;
      if (auto r = erase(k.key, true); !r) {
        failed = r.error();
        break;
      }
      ++report.removed;
    }
  }
  // Undoes only the batch that is open; batches committed before stay in the index, and the next
  // sync finds them by their stamps. If the first BEGIN failed there is nothing to undo.
  if (failed) {
    if (began) rollback();
    return *failed;
  }
  // A stopped sync that met no error also ends here and keeps what it wrote; only the removals
  // were skipped.
  if (auto c = commit(); !c) {
    rollback();
    return c.error();
  }
  return report;
}

// The body of the writer thread, which takes jobs in the order they were queued and runs one at a
// time, so no two writes overlap.
void Index::Impl::loop() {
  for (;;) {
    std::vector<Job> adds;
    Job job;
    {
      std::unique_lock lock(mu);
      // Each pass begins by declaring the last job finished, under the lock, so that wait() sees
      // the queue and the flag change together.
      busy = false;
      idle.notify_all();
      cv.wait(lock, [&] { return !jobs.empty() || closing; });
      // Closing ends the loop only when the queue is empty: messages added before the destructor
      // ran are still written.
      if (jobs.empty()) return;
      busy = true;
      // Adds that wait together are written in one transaction.
      while (!jobs.empty() && jobs.front().kind == Job::Add && adds.size() < 1000) {
        // Only adds at the front are taken, up to 1000, so the order against other jobs holds.
        // With add, add, sync, add queued, the first two share a transaction, then comes the sync,
        // then the last add.
        adds.push_back(std::move(jobs.front()));
        jobs.pop_front();
      }
      if (adds.empty()) {
        job = std::move(jobs.front());
        jobs.pop_front();
      }
    }
    // From here the lock is released, so adding to the queue does not wait for the disk.
    if (!adds.empty()) {
      addAll(adds);
    } else if (job.run) {
      job.run();
    }
  }
}

// ------------------------------------------------------------------ opening

namespace {

// Makes the schema in an empty database, or checks that the one there is
// this program's, of this version, for this store. An error tagged
// "foreign" or "damaged" means the file is to be set aside.
util::Result<void> ensureSchema(sql::Db& db, const fs::path& root, bool check) {
  // With write-ahead logging, readers of a file go on reading while a transaction is being
  // written.
  if (auto r = db.exec("PRAGMA journal_mode=WAL", "journal"); !r) return r;
  auto app = db.scalar("PRAGMA application_id");
  if (!app) return std::move(app).takeError();
  auto version = db.scalar("PRAGMA user_version");
  if (!version) return std::move(version).takeError();
  auto tables = db.scalar("SELECT count(*) FROM sqlite_schema");
  if (!tables) return std::move(tables).takeError();
  // No tables means a new or empty file, which may be filled. Anything else has to prove below
  // that it is ours.
  if (*tables == 0) {
    // Tables, store path and marks are made in one transaction, so a crash midway leaves an empty
    // database that the next start fills again.
    if (auto r = db.exec("BEGIN", "begin"); !r) return r;
    auto r = db.exec(kSchema, "create the index");
    if (r) {
      auto s = db.prepare("INSERT INTO info VALUES('root', ?1)");
      if (!s) return std::move(s).takeError();
      s->bind(1, root.native());
      r = s->run("write the index's store");
    }
    if (r) {
      // These two numbers live in the database header and are what the checks below compare.
      r = db.exec(fmt::format("PRAGMA application_id={}; PRAGMA user_version={}", kApplicationId,
                              kSchemaVersion),
                  "mark the index");
    }
    if (r) r = db.exec("COMMIT", "commit");
    if (!r) sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return r;
  }
  if (*app != kApplicationId) {
    return util::Error("fișierul nu este un index al arhivei", "foreign");
  }
  // An older or newer schema is not converted; the index can always be rebuilt from the store.
  if (*version != kSchemaVersion) {
    return util::Error(fmt::format("indexul are schema {}, nu {}", *version, kSchemaVersion),
                       "foreign");
  }
  auto of = db.scalarText("SELECT value FROM info WHERE name='root'");
  if (!of) return std::move(of).takeError();
  // The file name carries only a hash of the root, so the full path is compared as well: an index
  // of another folder would show that folder's messages.
  if (*of != root.native()) {
    return util::Error(fmt::format("indexul este al altui dosar ({})", *of), "foreign");
  }
  // quick_check reads through the database, which takes time on a large index; a fresh one in
  // memory is opened without it.
  if (check) {
    auto ok = db.scalarText("PRAGMA quick_check");
    if (!ok) return std::move(ok).takeError();
    if (*ok != "ok") return util::Error("verificarea indexului a eșuat: " + *ok, "damaged");
  }
  return {};
}

// Numbers the in-memory databases, so that two indexes in one process do not share one by name.
std::atomic<unsigned> memoryIndexes{0};

}  // namespace

Index::Index(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Tries the index file first and falls back to memory if the options allow it. The statements are
// prepared and the thread started last, when the connection is ready. The index is not synced
// here: the caller asks for that.
util::Result<std::unique_ptr<Index>> Index::Open(IndexOptions options) {
  auto impl = std::make_unique<Impl>();
  // Read before the options are moved from on the next line.
  impl->root = AbsoluteRoot(options.root);
  impl->options = std::move(options);
  // Refers to the moved options inside impl, which stay in place on the heap.
  const Notice& notice = impl->options.notice;
  const fs::path folder = impl->options.cacheFolder;

  auto openFile = [&]() -> util::Result<void> {
    if (folder.empty()) return util::Error("nu există un dosar pentru cache", "readonly");
    if (auto made = util::mkdirAll(folder); !made) {
      return util::Error(made.error().text(), "readonly").withCause(made.error());
    }
    RemoveOldInboxCaches(folder);
    impl->path = IndexPath(folder, impl->root);
    // The second attempt is for the fresh file made after an unusable one was removed; if that
    // fails too, its error is returned.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string why;
      if (ClearWay(impl->path, why) && notice) {
        notice(fmt::format("Indexul arhivei {}: {}; a fost pus deoparte și se reface.",
                           impl->path.string(), why));
      }
      auto opened = OpenFile(impl->db, impl->path, true);
      // If the file could not be opened, its error passes on as the result and the schema is not
      // looked at.
      auto ready = opened ? ensureSchema(impl->db, impl->root, true) : std::move(opened);
      if (ready) return {};
      // The connection is closed before the file is removed from under it.
      impl->db.close();
      // Only a file that is damaged or not this index is given up. Other errors, such as a lock or
      // a full disk, say nothing against its contents, so it is left in place.
      const bool aside = ready.error().is("damaged") || ready.error().is("foreign");
      if (!aside || attempt == 1) return ready;
      if (notice) {
        notice(fmt::format("Indexul arhivei {} nu poate fi folosit ({}): a fost șters și se "
                           "reface.",
                           impl->path.string(), ready.error().text()));
      }
      SetAside(impl->path, false);
    }
    return util::Error("unreachable");
  };
  auto ready = openFile();
  if (!ready) {
    // Without the fallback, the caller gets the reason the file could not be used.
    if (!impl->options.memoryFallback) return std::move(ready).takeError();
    if (notice) {
      notice(fmt::format("Indexul arhivei nu poate fi scris ({}); se ține în memorie până la "
                         "închiderea programului.",
                         ready.error().text()));
    }
    impl->memory = true;
    // An empty path is how path() shows that there is no file.
    impl->path.clear();
    impl->uri = fmt::format("file:kelvarin-arhiva-{}-{}?mode=memory&cache=shared", ::getpid(),
                            memoryIndexes++);
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                      SQLITE_OPEN_SHAREDCACHE | SQLITE_OPEN_NOMUTEX;
    // Opened before db and closed after it, so that the database exists for the whole life of the
    // index.
    if (auto k = impl->keeper.open(impl->uri, flags); !k) return std::move(k).takeError();
    if (auto o = impl->db.open(impl->uri, flags); !o) return std::move(o).takeError();
    if (auto s = ensureSchema(impl->db, impl->root, false); !s) return std::move(s).takeError();
  } else {
    impl->uri = impl->path.string();
    // The index is disposable: a power cut may cost the last transactions,
    // which the next sync finds again.
    if (auto r = impl->db.exec("PRAGMA synchronous=NORMAL", "synchronous"); !r) {
      return std::move(r).takeError();
    }
  }
  if (auto p = impl->prepare(); !p) return std::move(p).takeError();
  // The thread keeps a plain pointer. It stays good when impl moves into the Index, as the object
  // itself does not move, and the destructor joins the thread before freeing it.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->loop(); });
  return std::unique_ptr<Index>(new Index(std::move(impl)));
}

Index::~Index() {
  if (!impl_) return;
  {
    // Set under the lock, so the writer cannot check it and then fall asleep just before the
    // wake-up.
    std::lock_guard lock(impl_->mu);
    impl_->closing = true;
  }
  // Makes a running sync stop early, and a queued one as soon as it starts; without it the join
  // could last as long as a whole build.
  impl_->shutdown.request_stop();
  impl_->cv.notify_all();
  // After the join, this thread is the only one that uses the connection and may close it.
  if (impl_->thread.joinable()) impl_->thread.join();
  // Statements go before their connection.
  for (sql::Stmt* s :
       {&impl_->insertMessage, &impl_->deleteMessage, &impl_->deleteLines, &impl_->deleteVat,
        &impl_->deleteNotes, &impl_->deleteAttachments, &impl_->deleteSearch, &impl_->insertLine,
        &impl_->insertVat, &impl_->insertNote, &impl_->insertAttachment, &impl_->insertSearch,
        &impl_->keyOfUnder, &impl_->setMark}) {
    *s = sql::Stmt();
  }
  // A database in memory has no log file to empty.
  if (!impl_->memory) {
    // Leaves the file whole, without its write-ahead log beside it.
    sqlite3_exec(impl_->db.get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  }
  impl_->db.close();
  impl_->keeper.close();
}

// Returns at once; the message is parsed and written on the writer thread, where done is called
// too. An empty done is allowed.
void Index::add(store::StoredMessage message, Done<AddReport> done) {
  {
    std::lock_guard lock(impl_->mu);
    Impl::Job j;
    j.kind = Impl::Job::Add;
    j.message = std::move(message);
    j.added = std::move(done);
    impl_->jobs.push_back(std::move(j));
  }
  impl_->cv.notify_one();
}

void Index::sync(Done<SyncReport> done, std::stop_token stop) {
  Impl* impl = impl_.get();
  Impl::Job j;
  // Captures impl and not the Index, and runs later on the writer thread, so done and the stop
  // token are held by value.
  j.run = [impl, done = std::move(done), stop] {
    // The walk takes one token, but two things can stop it: the caller and the closing of the
    // index. Both feed this source. A stop_callback runs at once if its stop was already
    // requested, so a sync that waited in the queue is stopped as well.
    std::stop_source source;
    std::stop_callback fromCaller(stop, [&] { source.request_stop(); });
    std::stop_callback fromClose(impl->shutdown.get_token(), [&] { source.request_stop(); });
    auto r = impl->sync(source.get_token());
    if (done) done(std::move(r));
  };
  {
    std::lock_guard lock(impl_->mu);
    impl_->jobs.push_back(std::move(j));
  }
  impl_->cv.notify_one();
}

// Sets all the marks in one transaction: either all are stored or none. done gets the number of
// messages whose mark really changed.
void Index::setMarks(std::vector<Mark> marks, Done<std::size_t> done) {
  Impl* impl = impl_.get();
  Impl::Job j;
  j.run = [impl, marks = std::move(marks), done = std::move(done)] {
    std::size_t changed = 0;
    auto r = impl->begin();
    for (const Mark& m : marks) {
      if (!r) break;
      // The identifier is normalised as it was when the row was built, while the date must equal
      // the stored issue date exactly.
      impl->setMark.bind(1, text::NormalCif(m.cif)).bind(2, m.date);
      impl->setMark.bind(3, static_cast<std::int64_t>(m.mark));
      r = impl->setMark.run("set a partner's mark");
      // Counts the rows this update touched: a partner with three invoices on that day adds 3, or
      // 0 if all had the mark already.
      changed += static_cast<std::size_t>(sqlite3_changes(impl->db.get()));
    }
    if (r) r = impl->commit();
    // Also reached when BEGIN failed; the rollback then has nothing to do and its error is
    // ignored.
    if (!r) impl->rollback();
    if (done) done(r ? util::Result<std::size_t>(changed) : util::Result<std::size_t>(r.error()));
  };
  {
    std::lock_guard lock(impl_->mu);
    impl_->jobs.push_back(std::move(j));
  }
  impl_->cv.notify_one();
}

// Returns when the queue is empty and the last job, its callbacks included, is finished. Other
// threads may queue more right after. Never call it from a callback, which would wait for itself.
void Index::wait() {
  std::unique_lock lock(impl_->mu);
  impl_->idle.wait(lock, [&] { return impl_->jobs.empty() && !impl_->busy; });
}

// Like the three below, set in Open before the thread starts and not changed until destruction, so
// it can be read without the lock.
const fs::path& Index::path() const { return impl_->path; }
bool Index::inMemory() const { return impl_->memory; }
const fs::path& Index::root() const { return impl_->root; }
// For an index in memory this is a "file:" URI, which SQLite understands only when URI names are
// enabled for the connection.
std::string Index::readerUri() const { return impl_->uri; }

}  // namespace kelvarin::archive
