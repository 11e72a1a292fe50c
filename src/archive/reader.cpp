// Reading the index: the table's rows, searches, one invoice's details.
#include <sys/stat.h>

#include <fmt/format.h>

#include "archive/internal.hpp"
#include "archive/text.hpp"

namespace kelvarin::archive {

namespace fs = std::filesystem;

// The Reader's own connection. It is opened with NOMUTEX and the methods here take no lock, so one
// Reader must not be used by two threads at the same time.
struct Reader::Impl {
  sql::Db db;
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::~Reader() = default;

// Connects to an index that is already open in this program. An index in memory is reached through
// SQLite's shared cache, one on disk through a separate read-only connection.
util::Result<std::unique_ptr<Reader>> Reader::Open(const Index& index) {
  auto impl = std::make_unique<Impl>();
  if (index.inMemory()) {
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_SHAREDCACHE | SQLITE_OPEN_NOMUTEX;
    if (auto o = impl->db.open(index.readerUri(), flags); !o) return std::move(o).takeError();
    // One cache shared with the writer: reading what it has not committed
    // yet rather than waiting for its lock.
    if (auto r = impl->db.exec("PRAGMA read_uncommitted=1", "read uncommitted"); !r) {
      return std::move(r).takeError();
    }
  } else {
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
    if (auto o = impl->db.open(index.readerUri(), flags); !o) return std::move(o).takeError();
  }
  return std::unique_ptr<Reader>(new Reader(std::move(impl)));
}

// Opens an index by its path alone, with no Index object to vouch for it, so the file's kind and
// its application id are checked here.
util::Result<std::unique_ptr<Reader>> Reader::OpenFile(const fs::path& path) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link fails the plain-file test below. Testing
  // before the open also keeps a FIFO from being opened.
  if (::lstat(path.c_str(), &st) != 0) {
    return util::Error(fmt::format("indexul {} nu există", path.string()), "missing");
  }
  if (!S_ISREG(st.st_mode)) {
    return util::Error(fmt::format("{} nu este un fișier", path.string()), "not-a-file");
  }
  auto impl = std::make_unique<Impl>();
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  if (auto o = impl->db.open(path.string(), flags); !o) return std::move(o).takeError();
  auto app = impl->db.scalar("PRAGMA application_id");
  if (!app) return std::move(app).takeError();
  if (*app != kIndexApplicationId) {
    return util::Error(fmt::format("{} nu este un index al arhivei", path.string()), "foreign");
  }
  return std::unique_ptr<Reader>(new Reader(std::move(impl)));
}

namespace {

// The order is a contract: rowOf reads these 24 columns by position, rows takes the id from
// position 1, and invoices counts its own columns from 24. invoices also puts "m." after each
// space, so a space may stand only between two names.
constexpr std::string_view kColumns =
    "key, id, cif, tip, id_solicit, data_creare, detalii, under, kind, forwarded, "
    "meta_complete, direction, invoice, number, issue_date, due_date, credit_note, currency, "
    "partner_name, partner_cif, payable, tax_exclusive, vat_total, partner_mark";

Row rowOf(const sql::Stmt& s) {
  Row r;
  r.key = s.i64(0);
  r.id = s.str(1);
  r.cif = s.str(2);
  r.tip = s.str(3);
  r.idSolicit = s.str(4);
  r.dataCreare = s.str(5);
  r.detalii = s.str(6);
  r.under = s.str(7);
  r.kind = s.str(8);
  r.forwarded = s.i64(9) != 0;
  r.metaComplete = s.i64(10) != 0;
  const auto d = s.i64(11);
  // A number outside the enum's range, say 7, becomes Other instead of an invalid enum value;
  // partnerMark below falls back to Unknown in the same way.
  r.direction = d >= 0 && d <= 4 ? static_cast<Direction>(d) : Direction::Other;
  r.invoice = s.i64(12) != 0;
  r.number = s.str(13);
  r.issueDate = s.str(14);
  r.dueDate = s.str(15);
  r.creditNote = s.i64(16) != 0;
  r.currency = s.str(17);
  r.partnerName = s.str(18);
  r.partnerCif = s.str(19);
  r.payable = s.str(20);
  r.taxExclusive = s.str(21);
  r.vatTotal = s.str(22);
  const auto m = s.i64(23);
  r.partnerMark = m >= 0 && m <= 4 ? static_cast<PartnerMark>(m) : PartnerMark::Unknown;
  return r;
}

// The statement for a query's filters, every value bound; `what` the
// columns. False in `none` when the text asks something nothing can match.
util::Result<sql::Stmt> prepareQuery(sql::Db& db, const Query& q, std::string_view what) {
  // "WHERE 1" is true for every row, so each filter can add its " AND" without knowing whether it
  // is the first.
  std::string s = fmt::format("SELECT {} FROM messages WHERE 1", what);
  const std::string fts = text::FtsQuery(q.text);
  // Parameters are numbered as filters are added, and their values wait in two lists until the
  // statement exists. With a text and a firm but no direction, the text is ?1 and the firm ?2.
  int n = 0;
  std::vector<std::pair<int, std::string>> texts;
  std::vector<std::pair<int, std::int64_t>> numbers;
  if (!fts.empty()) {
    s += fmt::format(" AND key IN (SELECT rowid FROM search WHERE search MATCH ?{})", ++n);
    texts.emplace_back(n, fts);
  }
  if (q.direction) {
    s += fmt::format(" AND direction=?{}", ++n);
    numbers.emplace_back(n, static_cast<std::int64_t>(*q.direction));
  }
  if (!q.firm.empty()) {
    s += fmt::format(" AND cif_norm=?{}", ++n);
    // The firm, like the partner below, is normalized before it is compared with the column of
    // normalized values, so the caller may pass it as written.
    texts.emplace_back(n, text::NormalCif(q.firm));
  }
  if (!q.period.from.empty()) {
    // Both ends of the period belong to it, and either may be empty to leave that side open.
    s += fmt::format(" AND day>=?{}", ++n);
    texts.emplace_back(n, q.period.from);
  }
  if (!q.period.to.empty()) {
    s += fmt::format(" AND day<=?{}", ++n);
    texts.emplace_back(n, q.period.to);
  }
  if (!q.partner.empty()) {
    s += fmt::format(" AND partner_norm=?{}", ++n);
    texts.emplace_back(n, text::NormalCif(q.partner));
  }
  // The key settles the order of rows with equal sort_key, so repeated searches list them alike.
  if (q.newestFirst) s += " ORDER BY sort_key DESC, key DESC";
  auto st = db.prepare(s);
  if (!st) return std::move(st).takeError();
  for (const auto& [i, v] : texts) st->bind(i, v);
  for (const auto& [i, v] : numbers) st->bind(i, v);
  return st;
}

util::Error searchError(sqlite3* db, int rc) { return sql::errorOf(db, rc, "căutarea în index"); }

}  // namespace

// Hands over rows one at a time until the query ends, the limit is reached or the callback returns
// false. The count returned includes the row the callback stopped at.
util::Result<std::size_t> Reader::rows(const Query& q, const std::function<bool(Row&&)>& each,
                                       const ReadState* readState) {
  auto st = prepareQuery(impl_->db, q, kColumns);
  if (!st) return std::move(st).takeError();
  std::size_t n = 0;
  int rc;
  while ((rc = st->step()) == SQLITE_ROW) {
    // The read marks live in another database, so they are applied here and the limit cannot be
    // left to SQL. With limit 2 and rows read, unread, read, unread, the loop ends at the fourth
    // row. Without a readState, onlyUnread has no effect.
    if (q.onlyUnread && readState != nullptr && readState->isRead(st->text(1))) continue;
    ++n;
    if (!each(rowOf(*st))) return n;
    if (q.limit != 0 && n >= q.limit) return n;
  }
  if (rc != SQLITE_DONE) return searchError(impl_->db.get(), rc);
  return n;
}

// Applies the same filters, order and limit as rows but collects only the keys, which row and
// detail accept later.
util::Result<std::vector<std::int64_t>> Reader::search(const Query& q, const ReadState* readState) {
  auto st = prepareQuery(impl_->db, q, "key, id");
  if (!st) return std::move(st).takeError();
  std::vector<std::int64_t> keys;
  int rc;
  while ((rc = st->step()) == SQLITE_ROW) {
    if (q.onlyUnread && readState != nullptr && readState->isRead(st->text(1))) continue;
    keys.push_back(st->i64(0));
    if (q.limit != 0 && keys.size() >= q.limit) return keys;
  }
  if (rc != SQLITE_DONE) return searchError(impl_->db.get(), rc);
  return keys;
}

namespace {

// Finding nothing is not an error: the result is then an empty optional. The condition goes into
// the SQL as it stands, so callers pass fixed text and bind the values.
util::Result<std::optional<Row>> oneRow(sql::Db& db, std::string_view where,
                                        const std::function<void(sql::Stmt&)>& bind) {
  auto st = db.prepare(fmt::format("SELECT {} FROM messages WHERE {} LIMIT 1", kColumns, where));
  if (!st) return std::move(st).takeError();
  bind(*st);
  const int rc = st->step();
  if (rc == SQLITE_ROW) return std::optional<Row>(rowOf(*st));
  if (rc == SQLITE_DONE) return std::optional<Row>();
  return sql::errorOf(db.get(), rc, "read a row");
}

}  // namespace

util::Result<std::optional<Row>> Reader::row(std::int64_t key) {
  return oneRow(impl_->db, "key=?1", [key](sql::Stmt& s) { s.bind(1, key); });
}

util::Result<std::optional<Row>> Reader::rowById(std::string_view id) {
  return oneRow(impl_->db, "id=?1", [id](sql::Stmt& s) { s.bind(1, id); });
}

// Fills the four lists with one query each, in stored order; after a failure the remaining queries
// are skipped and the error is returned. A key with no rows gives empty lists, not an error.
util::Result<InvoiceDetail> Reader::detail(std::int64_t key) {
  InvoiceDetail d;
  auto each = [&](std::string_view text,
                  const std::function<void(const sql::Stmt&)>& take) -> util::Result<void> {
    auto st = impl_->db.prepare(text);
    if (!st) return std::move(st).takeError();
    st->bind(1, key);
    int rc;
    while ((rc = st->step()) == SQLITE_ROW) take(*st);
    if (rc != SQLITE_DONE) return sql::errorOf(impl_->db.get(), rc, "read an invoice");
    return {};
  };
  auto r = each(
      "SELECT name, description, quantity, unit, price, amount FROM lines WHERE key=?1 ORDER "
      "BY pos",
      [&](const sql::Stmt& s) {
        d.lines.push_back({s.str(0), s.str(1), s.str(2), s.str(3), s.str(4), s.str(5)});
      });
  if (r) {
    r = each("SELECT category, percent, taxable, tax FROM vat WHERE key=?1 ORDER BY pos",
             [&](const sql::Stmt& s) {
               d.vat.push_back({s.str(0), s.str(1), s.str(2), s.str(3)});
             });
  }
  if (r) {
    r = each("SELECT text FROM notes WHERE key=?1 ORDER BY pos",
             [&](const sql::Stmt& s) { d.notes.push_back(s.str(0)); });
  }
  if (r) {
    r = each("SELECT name FROM attachments WHERE key=?1 ORDER BY pos",
             [&](const sql::Stmt& s) { d.attachments.push_back(s.str(0)); });
  }
  if (!r) return std::move(r).takeError();
  return d;
}

util::Result<std::size_t> Reader::invoices(const InvoiceQuery& q,
                                           const std::function<bool(InvoiceEntry&&)>& each) {
  // One pass over the invoices joined with their VAT rows. SQLite keeps a
  // LEFT JOIN's left table as the outer loop, and the VAT rows are found by
  // their primary key (key, pos): the rows of one invoice come together, in
  // order, with no sort of the whole (the caller orders the invoices).
  std::string columns = "m.";
  // Turns "key, id" into "m.key, m.id", since messages and vat both have a column named key.
  for (char ch : kColumns) {
    columns += ch;
    if (ch == ' ') columns += "m.";
  }
  std::string s = fmt::format(
      "SELECT {}, m.tax_inclusive, m.seller_name, m.seller_cif, m.buyer_name, m.buyer_cif, "
      "m.tax_currency, m.vat_total_tax, m.sums_off, v.pos, v.category, v.percent, v.taxable, "
      "v.tax, v.exemption_code, v.exemption_reason FROM messages m LEFT JOIN vat v ON "
      "v.key=m.key WHERE m.invoice=1 AND m.direction=?1",
      columns);
  // The numbers are fixed here, unlike in prepareQuery, so a filter left out leaves a gap. With
  // only an end date the statement uses ?1 and ?4, which SQLite accepts; the binds below repeat
  // the same conditions.
  if (!q.firm.empty()) s += " AND m.cif_norm=?2";
  if (!q.period.from.empty()) s += " AND m.issue_date>=?3";
  if (!q.period.to.empty()) s += " AND m.issue_date<=?4";
  // A year's journal reads most of the file: mapped rather than copied
  // page by page.
  (void)impl_->db.exec("PRAGMA mmap_size=1073741824", "mmap");
  auto st = impl_->db.prepare(s);
  if (!st) return std::move(st).takeError();
  st->bind(1, static_cast<std::int64_t>(q.direction));
  if (!q.firm.empty()) st->bind(2, text::NormalCif(q.firm));
  if (!q.period.from.empty()) st->bind(3, q.period.from);
  if (!q.period.to.empty()) st->bind(4, q.period.to);
  // Counted from here, 0 to 7 are the invoice's further fields, 8 is v.pos and 9 to 14 are the VAT
  // row's fields. A column added to the SELECT shifts those after it.
  constexpr int c = 24;  // the first column after kColumns
  std::size_t n = 0;
  std::optional<InvoiceEntry> e;
  int rc;
  while ((rc = st->step()) == SQLITE_ROW) {
    const std::int64_t key = st->i64(0);
    // A new key means the previous invoice is complete. Rows with keys 5, 5, 8 give two entries:
    // the first is handed over when 8 appears, the second after the loop.
    if (e && e->row.key != key) {
      ++n;
      if (!each(std::move(*e))) return n;
      e.reset();
    }
    if (!e) {
      e.emplace();
      e->row = rowOf(*st);
      e->taxInclusive = st->str(c);
      e->sellerName = st->str(c + 1);
      e->sellerCif = st->str(c + 2);
      e->buyerName = st->str(c + 3);
      e->buyerCif = st->str(c + 4);
      e->taxCurrency = st->str(c + 5);
      e->vatTotalTax = st->str(c + 6);
      const std::string_view off = st->text(c + 7);
      // Splits the comma-separated list: "a,b" gives two entries and an empty text none.
      for (std::size_t at = 0; at < off.size();) {
        std::size_t end = off.find(',', at);
        if (end == std::string_view::npos) end = off.size();
        e->sumsOff.emplace_back(off.substr(at, end - at));
        at = end + 1;
      }
    }
    // The LEFT JOIN also returns an invoice without VAT rows, once and with NULL in v.pos; its vat
    // list then stays empty.
    if (sqlite3_column_type(st->get(), c + 8) != SQLITE_NULL) {
      e->vat.push_back({st->str(c + 9), st->str(c + 10), st->str(c + 11), st->str(c + 12),
                        st->str(c + 13), st->str(c + 14)});
    }
  }
  // On a failed read the invoice being gathered is dropped, as its VAT rows may be incomplete.
  // Those handed over earlier stay with the caller.
  if (rc != SQLITE_DONE) return sql::errorOf(impl_->db.get(), rc, "read the invoices");
  // No later row closes the last invoice, so it is handed over here.
  if (e) {
    ++n;
    each(std::move(*e));
  }
  return n;
}

// Counts messages per cif as stored, not normalized. Without a readState every message counts as
// unread.
util::Result<std::map<std::string, Reader::FirmCount>> Reader::firms(const ReadState* readState) {
  auto st = impl_->db.prepare("SELECT cif, id FROM messages");
  if (!st) return std::move(st).takeError();
  std::map<std::string, FirmCount> out;
  int rc;
  while ((rc = st->step()) == SQLITE_ROW) {
    FirmCount& c = out[st->str(0)];
    ++c.messages;
    if (readState == nullptr || !readState->isRead(st->text(1))) ++c.unread;
  }
  if (rc != SQLITE_DONE) return sql::errorOf(impl_->db.get(), rc, "count the firms");
  return out;
}

util::Result<std::size_t> Reader::count() {
  auto n = impl_->db.scalar("SELECT count(*) FROM messages");
  if (!n) return std::move(n).takeError();
  return static_cast<std::size_t>(*n);
}

}  // namespace kelvarin::archive
