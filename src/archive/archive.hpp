// The archive's index: every stored message and what its invoice says, in
// one SQLite file per store, so that the inbox draws its table from one
// read and finds anything an accountant types in a fraction of a second.
//
// The store stays the one truth. The index is disposable and lives in the
// user's cache folder (never beside the messages): a file that is missing,
// damaged, of another store or of another schema is set aside and built
// again from the store. One writer (Index, a thread of its own fed by a
// queue) writes in transactions; readers (Reader) read on connections of
// their own, and in WAL mode neither ever waits for the other.
//
// Amounts are kept as the exact decimal texts the invoice writes (and
// compared through invoice::Decimal), never as binary floating point.
//
// Whether the user has read a message is the user's own data and must
// survive a rebuilt index: it lives in ReadState, in the user's data folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "invoice/document.hpp"
#include "store/reader.hpp"
#include "util/error.hpp"

namespace kelvarin::archive {

// ---------------------------------------------------------------- direction

// Which way a message goes for the user's firm, as the inbox's filter and
// totals sort them.
enum class Direction : std::uint8_t {
  Received,      // "Primite"
  Sent,          // "Trimise"
  SpvError,      // "Erori SPV"
  BuyerMessage,  // "Mesaje cumpărător"
  Other,         // "Alte documente"
};
inline constexpr Direction kDirections[] = {Direction::Received, Direction::Sent,
                                            Direction::SpvError, Direction::BuyerMessage,
                                            Direction::Other};

// The Romanian name the window and the command line show: "Primite"...
std::string_view DirectionName(Direction d);

// The direction a message type says by itself: "FACTURA PRIMITA",
// "FACTURA TRIMISA", "ERORI FACTURA" and the types beginning with
// "MESAJ CUMPARATOR" (case and blanks around ignored); nothing for any
// other type ("FACTURA" alone does not say).
std::optional<Direction> DirectionOfType(std::string_view tip);

// The direction of a message: from its type where that says it, else from
// its invoice (doc null: no invoice): the message's CIF (the user's firm)
// among the supplier's identifiers means Sent, among the customer's
// Received (with or without "RO"); an invoice that names the user's firm as
// neither is Received when the type is an invoice's, else Other. Anything
// that is not an invoice is Other.
Direction DirectionOf(std::string_view tip, std::string_view cif, const invoice::Document* doc);

// ------------------------------------------------------------------- paths

// The index file of the store at root, in the cache folder:
// "arhiva-<16 hex digits of a hash of the root's absolute, clean path>.sqlite".
std::filesystem::path IndexPath(const std::filesystem::path& cacheFolder,
                                const std::filesystem::path& root);

// Deletes what the inbox's earlier hand-written cache left in the cache
// folder ("inbox-*.bin" and their temporaries); Index::Open calls it too.
// Returns how many files went.
std::size_t RemoveOldInboxCaches(const std::filesystem::path& cacheFolder);

// One line for the log about an index or read-state file that was set
// aside (a link, a FIFO, a folder, a damaged or foreign file) or could not
// be written. Called on whichever thread met it.
using Notice = std::function<void(std::string_view line)>;

// ------------------------------------------------------------------- rows

// The register's word on the partner at the invoice's date, when the local
// copy of the register has it.
enum class PartnerMark : std::uint8_t {
  Unknown,       // not asked, or not known for that date
  Active,        // a firm the register knows, active on that date
  Inactive,      // declared inactive on that date
  Deregistered,  // struck off
  NotFound,      // the register does not know the CIF
};

// One message as the inbox table shows it. Texts are as SPV and the
// invoice write them.
struct Row {
  std::int64_t key = 0;    // the index's own number of the message (a search's answer);
                           // stable until the index is rebuilt
  std::string id;          // SPV's message id (meta "id"): the key of ReadState
  std::string cif;         // the user's firm whose SPV inbox holds it
  std::string tip;         // SPV's type
  std::string idSolicit;   // "id_solicitare"
  std::string dataCreare;  // "data_creare", as SPV writes it
  std::string detalii;
  std::string under;          // the message folder below the root, "/"-joined
  std::string kind;           // the stored file is root/under/("mesaj." + kind)
  bool forwarded = false;     // the ingest marker is there
  bool metaComplete = false;  // meta.txt was whole
  Direction direction = Direction::Other;
  // An invoice (or credit note) was read from the stored file; the fields
  // below are empty otherwise.
  bool invoice = false;
  std::string number;     // cbc:ID
  std::string issueDate;  // YYYY-MM-DD as written
  std::string dueDate;    // DueDate, else the first PaymentDueDate
  bool creditNote = false;
  std::string currency;      // DocumentCurrencyCode
  std::string partnerName;   // the other party: the supplier of a received invoice,
  std::string partnerCif;    //   the customer of a sent one (its tax id as written)
  std::string payable;       // PayableAmount, the exact decimal text as written
  std::string taxExclusive;  // TaxExclusiveAmount (the taxable total)
  std::string vatTotal;      // the VAT total in the document's currency
  PartnerMark partnerMark = PartnerMark::Unknown;
};

// One invoice line, one VAT row of the breakdown, and the whole of what the
// index keeps of an invoice (for the command line and for checks; the
// window reads the invoice itself for its view).
struct LineRow {
  std::string name, description, quantity, unitCode, unitPrice, amount;
};
struct VatRow {
  std::string category, percent, taxable, tax;
  // TaxExemptionReasonCode and TaxExemptionReason, where the row gives them.
  std::string exemptionCode = {}, exemptionReason = {};
};
struct InvoiceDetail {
  std::vector<LineRow> lines;  // as many as the document has, in order
  std::vector<VatRow> vat;
  std::vector<std::string> notes;
  std::vector<std::string> attachments;  // file names, else descriptions, else ids
};

// --------------------------------------------------------------- searching

// A period of dates, inclusive: "YYYY-MM-DD" each; an empty end is open.
struct Period {
  std::string from, to;
};
enum class PeriodKind { ThisMonth, LastMonth, ThisQuarter, ThisYear };
// The period of that kind around `today` ("YYYY-MM-DD").
Period PeriodOf(PeriodKind kind, std::string_view today);
// Today's date on this machine, local time, "YYYY-MM-DD".
std::string Today();

// What the inbox's box and quick filters ask. Every part is optional and
// the parts narrow each other.
struct Query {
  // As typed: words (each a prefix, all of them must match), CIFs with or
  // without "RO", amounts as "207042,35", "207.042,35" or "207042.35",
  // dates as "18.12.2026" or "12.2026"; case and diacritics do not matter.
  std::string text = {};
  std::optional<Direction> direction = {};
  std::string firm = {};     // the user's firm: the message's CIF, with or without "RO"
  Period period = {};        // against the invoice's issue date, else the message's date
  std::string partner = {};  // the partner's CIF, with or without "RO"
  bool onlyUnread = false;   // needs the ReadState given to the search
  std::size_t limit = 0;     // at most this many rows (0: all)
  // Rows newest first; without, in the order they are stored, which reads a
  // whole table about twice as fast (no look-up through the date's index
  // for every row) for a caller that sorts them itself.
  bool newestFirst = true;
};

// Whether a query asks anything at all (an empty one answers every row).
bool IsEmpty(const Query& q);

// What the journals and the invoice checks read of every invoice of a
// firm, a direction and a period: the row, both parties, the VAT breakdown
// and the VAT in the VAT currency (BT-6, BT-111) where the invoice gives it.
struct InvoiceQuery {
  Direction direction = Direction::Received;
  std::string firm = {};  // the user's firm (the message's CIF), with or without "RO"; empty: all
  Period period = {};     // against the invoice's issue date
};
struct InvoiceEntry {
  Row row;
  std::string taxInclusive;  // TaxInclusiveAmount (the total with VAT)
  std::string sellerName, sellerCif, buyerName, buyerCif;  // tax ids as written
  std::string taxCurrency;  // TaxCurrencyCode (BT-6), empty when none
  std::string vatTotalTax;  // the VAT total in it (BT-111), empty when none
  std::vector<VatRow> vat;  // the breakdown, in document order
  // The rules of the invoice's sums that do not add up ("BR-CO-10"...),
  // as invoice::CheckTotals finds them; empty when all do.
  std::vector<std::string> sumsOff;
};

// ---------------------------------------------------------------- writing

struct SyncReport {
  std::size_t seen = 0;        // messages the walk found
  std::size_t added = 0;       // new in the index
  std::size_t changed = 0;     // re-read: their folder changed since
  std::size_t removed = 0;     // gone from the store, dropped from the index
  std::size_t invoices = 0;    // invoices read for the added and changed ones
  std::size_t unreadable = 0;  // folders the walk could not list
  bool rebuilt = false;        // the index was empty (new, or set aside) before
};

// What Index::add reports: the message's key in the index.
struct AddReport {
  std::int64_t key = 0;
  bool invoice = false;
};

struct IndexOptions {
  std::filesystem::path root;         // the message store
  std::filesystem::path cacheFolder;  // where the index file lives (made when missing)
  Notice notice;                      // the one line per file set aside
  // When the file cannot be made or written (a read-only or full disk, a
  // folder the user may not write): keep the index in memory for this
  // session instead of failing, and say so through notice. The window
  // wants this; the command line reports the error instead.
  bool memoryFallback = false;
  // Threads that read and parse invoices while a sync runs (0: the
  // machine's cores).
  unsigned parseThreads = 0;
  // The register's state of a partner at a date, when known (called on
  // the writer's and the parsers' threads; none: every mark Unknown).
  std::function<PartnerMark(std::string_view cif, std::string_view date)> partnerMark;
};

// The index's one writer. Every method may be called from any thread and
// returns at once: the work is queued for the writer's thread, which calls
// the callback (when given) on that thread when it is done.
class Index {
 public:
  template <class T>
  using Done = std::function<void(util::Result<T>)>;

  // Opens the index of options.root, setting aside (with one notice line)
  // a file that is not a plain file, is damaged, or is another store's or
  // another schema's, and deleting the old inbox caches. Errors (unless
  // memoryFallback): the cache folder or the file cannot be made, opened
  // or written (read-only, full disk).
  static util::Result<std::unique_ptr<Index>> Open(IndexOptions options);
  // Finishes what is queued (a running sync stops early) and closes.
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // A message a pass has just stored (store::Describe's answer; its folder
  // below the root): read, parsed and written in the writer's next
  // transaction.
  void add(store::StoredMessage message, Done<AddReport> done = {});
  // Walks the store and brings the index up to date: unchanged folders
  // (by their stamps) cost no read; changed ones are read again, new ones
  // added, gone ones dropped. In transactions of many messages.
  void sync(Done<SyncReport> done = {}, std::stop_token stop = {});
  // The register's answers came: the marks of these partners at these
  // dates ("YYYY-MM-DD") are set on their invoices.
  struct Mark {
    std::string cif, date;
    PartnerMark mark = PartnerMark::Unknown;
  };
  void setMarks(std::vector<Mark> marks, Done<std::size_t> done = {});
  // Blocks until everything queued before it is done.
  void wait();

  // The file (empty in memory), and whether the index is kept in memory.
  const std::filesystem::path& path() const;
  bool inMemory() const;
  const std::filesystem::path& root() const;
  // What a Reader opens to read this index (the file, or the shared
  // in-memory database's name).
  std::string readerUri() const;

  struct Impl;

 private:
  explicit Index(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Checks an index file against its store without changing either: what
// `sync` would add, change and remove, and the database's own integrity
// check. For the command line's check and for support.
struct Check {
  bool exists = false;
  bool sound = false;   // integrity check passed, schema and store are this one's
  std::string problem;  // why not sound (Romanian)
  std::size_t messages = 0, invoices = 0, lines = 0;
  std::size_t missing = 0, stale = 0, extra = 0;  // vs the store
};
util::Result<Check> CheckIndex(const std::filesystem::path& cacheFolder,
                               const std::filesystem::path& root);

// ------------------------------------------------------------------ reading

class ReadState;

// A reader on a connection of its own. Not shared between threads: each
// thread opens its own (cheap). It sees what the writer has committed.
class Reader {
 public:
  static util::Result<std::unique_ptr<Reader>> Open(const Index& index);
  // The index file at path, read-only (for the command line's search on an
  // index another process keeps).
  static util::Result<std::unique_ptr<Reader>> OpenFile(const std::filesystem::path& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The rows matching the query (an empty one: all), newest first, one
  // call of `each` per row; `each` returns false to stop. readState is
  // needed only for onlyUnread (nothing: no row counts as read). Returns
  // how many rows were handed out.
  util::Result<std::size_t> rows(const Query& q, const std::function<bool(Row&&)>& each,
                                 const ReadState* readState = nullptr);
  // The keys of the matching rows, newest first: what the window filters
  // its table by.
  util::Result<std::vector<std::int64_t>> search(const Query& q,
                                                 const ReadState* readState = nullptr);
  // One row by its key, or by SPV id; nothing when there is none.
  util::Result<std::optional<Row>> row(std::int64_t key);
  util::Result<std::optional<Row>> rowById(std::string_view id);
  // An invoice's lines, VAT rows, notes and attachments.
  util::Result<InvoiceDetail> detail(std::int64_t key);
  // The invoices (and credit notes) of the query, in no set order, one call
  // of `each` per invoice with all its VAT rows; `each` returns false to stop.
  // Returns how many were handed out.
  util::Result<std::size_t> invoices(const InvoiceQuery& q,
                                     const std::function<bool(InvoiceEntry&&)>& each);
  // The count of messages per firm (the message's CIF), and of those not
  // read, for the firm filter.
  struct FirmCount {
    std::size_t messages = 0, unread = 0;
  };
  util::Result<std::map<std::string, FirmCount>> firms(const ReadState* readState = nullptr);
  // How many messages the index holds.
  util::Result<std::size_t> count();

  struct Impl;

 private:
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- read state

// Which messages the user has read, by SPV message id: in a small SQLite
// file of its own in the user's data folder ("citite.sqlite"), not in the
// disposable index, so that a rebuilt index keeps it. Safe to use from
// several threads; every change is on disk when the call returns.
class ReadState {
 public:
  // Opens (making it when missing) the file in dataFolder; a file that is
  // not a plain file or is damaged is renamed aside (never deleted: it is
  // the user's) with one notice line, and a new one begun. An empty folder:
  // in memory only. Errors when the folder or file cannot be made or
  // written; memoryFallback then keeps the state in memory instead.
  static util::Result<std::unique_ptr<ReadState>> Open(const std::filesystem::path& dataFolder,
                                                       Notice notice = {},
                                                       bool memoryFallback = false);
  ~ReadState();
  ReadState(const ReadState&) = delete;
  ReadState& operator=(const ReadState&) = delete;

  // Marks the messages read or unread, all in one transaction.
  util::Result<void> mark(const std::vector<std::string>& ids, bool read);
  bool isRead(std::string_view id) const;
  // Every id marked read.
  std::unordered_set<std::string> readIds() const;
  std::size_t size() const;
  const std::filesystem::path& path() const;  // empty in memory
  bool inMemory() const;

  struct Impl;

 private:
  explicit ReadState(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The read-state file's name in the data folder.
inline constexpr std::string_view kReadStateFile = "citite.sqlite";

}  // namespace kelvarin::archive
