// The inbox table: one row per stored message, read from the message store
// on a background thread and kept up to date by the run's events. Sorting
// and filtering happen here rather than in a proxy, over rows packed small
// enough that a store of 100,000 messages costs little memory and a keystroke
// of the filter little time.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QStringList>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/inbox.hpp"
#include "anaf/message.hpp"
#include "app/event_meta.hpp"
#include "app/inbox/inbox_rows.hpp"
#include "app/texts.hpp"

namespace kelvarin::agent {
class Firms;
}

namespace kelvarin::app {

class InboxLoader;

// Where the inbox keeps the archive's index by default: the user's cache
// folder (XDG_CACHE_HOME or ~/.cache on Linux, ~/Library/Caches on macOS),
// in "kelvarin"; empty when HOME is not set.
std::filesystem::path defaultInboxCacheDir();

class InboxModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  // In the order an accountant reads an invoice; the columns after
  // "Detalii" are hidden until the user shows them.
  enum Column {
    DateColumn,
    FirmColumn,  // the user's firm (its CIF in the tooltip)
    TipColumn,   // the direction, or SPV's type for other documents
    PartyColumn,
    NumberColumn,
    AmountColumn,
    DueDateColumn,
    DetaliiColumn,
    CifColumn,
    IdColumn,
    ForwardedColumn,
    IssueDateColumn,
    PartyTaxIdColumn,
    ColumnCount
  };
  // The columns an invoice's summary fills.
  static bool summaryColumn(int c) {
    return c == PartyColumn || c == NumberColumn || c == AmountColumn || c == IssueDateColumn ||
           c == PartyTaxIdColumn || c == DueDateColumn || c == TipColumn;
  }
  // The quick filters above the table; each narrows the others and the
  // search box's words.
  struct QuickFilter {
    std::optional<RowDirection> direction;
    std::string firm;      // the user's firm: the message's CIF, digits only; empty: all
    int from = 0, to = 0;  // the period, yyyymmdd inclusive (0: open): the invoice's
                           // issue date, else the message's date
    std::string partner;   // the partner's CIF, digits only; empty: any
    bool onlyUnread = false;
    bool operator==(const QuickFilter&) const = default;
  };
  // The full path of the row's message file.
  static constexpr int PathRole = Qt::UserRole + 1;
  // The row's kind ("zip", "pdf", "bin" or what the file name says).
  static constexpr int KindRole = Qt::UserRole + 2;

  explicit InboxModel(QObject* parent = nullptr);
  ~InboxModel() override;

  // Reads the store under root (relative: to the working directory) in the
  // background, replacing every row: from the archive's index first, then
  // from the store, which the index is brought up to date with. The same
  // root again changes nothing.
  void setRoot(const std::filesystem::path& root);
  // The folder of the index (empty: kept in memory); for the roots set after.
  void setCacheFolder(const std::filesystem::path& folder) { cacheFolder_ = folder; }
  const std::filesystem::path& cacheFolder() const { return cacheFolder_; }
  // The folder of the user's read state (empty: in memory only); before
  // the first root.
  void setDataFolder(const std::filesystem::path& folder) { dataFolder_ = folder; }
  // Reads the store again.
  void refresh();
  const std::filesystem::path& root() const { return root_; }
  bool loading() const { return loading_ > 0; }

  // The firms' names by CIF (digits, as the register knows them), for the
  // "Firmă" column and the filter.
  void setFirmNames(std::unordered_map<std::string, std::string> names);
  // The register's name of the firm of this CIF (as SPV or digits), or "".
  std::string_view firmNameOf(std::string_view cif) const;
  // The register's local copy, for the partner's state on the invoice's
  // date (read from memory as a row is drawn); null: the index's word only.
  void setFirms(std::shared_ptr<const agent::Firms> firms);
  // What the register said of the partners changed: the marks are drawn again.
  void partnerMarksChanged();
  // The warning of the row's partner (inactive or struck off on the
  // invoice's date), or "".
  std::string partnerWarning(const InboxRow& r) const;

  // Shows only rows that hold every word of the text: at once by the row's
  // own texts (date, CIF, type, id, details, the invoice's number, partner,
  // amount, dates, the firm's name; ASCII letters without their case), then
  // by the index's search, which also reads amounts and dates as typed,
  // diacritics and every line of the invoice.
  void setFilter(const QString& text);
  const QString& filter() const { return filterText_; }
  void setQuickFilter(const QuickFilter& f);
  const QuickFilter& quickFilter() const { return quick_; }

  // The ids (SPV's) of the messages the user has read: every other row is
  // unread, and shown bold.
  void setReadIds(std::unordered_set<std::string> ids);
  bool unread(int row) const;
  // Marks shown rows read or unread; readMarked says which ids changed,
  // for the read-state store.
  void setRead(const std::vector<int>& rows, bool read);
  void setAllShownRead();
  // The unread messages per firm (the message's CIF, digits only), and the
  // firms' CIFs of every row.
  std::map<std::string, int> unreadByFirm() const;
  int totalCount() const { return static_cast<int>(rows_.size()); }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
  int sortColumn() const { return sortColumn_; }
  Qt::SortOrder sortOrder() const { return sortOrder_; }

  // The shown row's message file and folder.
  std::filesystem::path filePath(int row) const;
  std::filesystem::path folderPath(int row) const;
  // The shown rows as a table of texts for export, header first.
  std::vector<std::vector<std::string>> shownTable() const;
  // The payable amounts of the shown invoices added up exactly, per
  // currency (in alphabetical order), received and sent apart (by the
  // message's type where it says, else by which party the invoice names as
  // the user's firm); "other" for an invoice that says neither. Credit
  // notes count negative. An amount that is not a decimal counts nowhere:
  // notCounted says how many there were.
  using Sums = std::vector<std::pair<std::string, invoice::Decimal>>;
  struct Totals {
    Sums received, sent, other;
    int notCounted = 0;
    bool empty() const { return received.empty() && sent.empty() && other.empty(); }
  };
  Totals shownTotals() const;
  // The amounts of the shown rows most likely the widest as the table
  // shows them (by their digits and currency), for the amount's column to
  // fit every one of them without measuring 100,000 texts.
  QStringList widestAmounts(std::size_t n = 8) const;
  // The shown row's message as meta.txt gives it, and its kind.
  const InboxRow* shownRow(int row) const;

 public slots:
  // A message the current run has just stored: shown at once, unread.
  void addStored(const anaf::Message& message, const std::filesystem::path& file,
                 const std::string& kind);
  // A message forwarded to the ingest endpoint.
  void markForwarded(const anaf::Message& message);
  // The run's events: MessageStored and MessageForwarded; others are ignored.
  void onEvent(const agent::Event& event);

 signals:
  void countsChanged(int shown, int total);
  // Messages marked read or unread here (by their SPV ids).
  void readMarked(const std::vector<std::string>& ids, bool read);
  // The count of unread messages changed.
  void unreadChanged();
  void loadingChanged(bool loading);
  // The root could not be read: the error's text.
  void loadFailed(const QString& text);
  // A line for the window's log (a file of the archive's index or read state set aside).
  void notice(const QString& line);

 private:
  friend class InboxLoader;
  // Takes what the background reader handed over (queued by it, GUI thread).
  Q_INVOKABLE void drainLoader();

  void startWalk(bool markNew);
  // From the loader, on the GUI thread.
  void takeRows(std::uint64_t generation, std::vector<InboxRow> rows, bool markNew);
  // Only these rows are in the store (by their keys); rows stored by this
  // run that the index has not given yet stay.
  void takeOnly(std::uint64_t generation, std::unordered_set<std::string> keys);
  // The index's answer to the search box's words of that serial.
  void takeSearch(std::uint64_t generation, std::uint64_t serial, std::vector<std::int64_t> keys);
  // The index can be searched.
  void setSearchable(bool on) { searchable_ = on; }
  void walkEnded(std::uint64_t generation);

  bool less(std::uint32_t a, std::uint32_t b) const;
  bool matches(const InboxRow& r) const;
  // The shown rows: those of the order that pass the filter.
  void rebuildShown();
  // Rebuilds the shown rows from the order and the filter, keeping the
  // selection and the current item on the rows they were on.
  // remap, when given, tells where each row went when change() moved them.
  void relayout(const std::function<void()>& change,
                const std::vector<std::uint32_t>* remap = nullptr);
  std::int64_t find(const std::string& key) const;
  std::int64_t find(const std::string& key, std::uint64_t hash) const;
  void addKey(std::uint32_t row);
  int shownPosition(std::uint32_t row) const;
  void emitCounts();
  std::string folderText(const std::filesystem::path& folder) const;
  // The name of the firm whose inbox holds the row's message, or "".
  std::string_view firmName(const InboxRow& r) const;
  bool passesQuick(const InboxRow& r) const;
  void markUnread(InboxRow& r) const;
  // Re-evaluates every row against the filters and shows the result.
  void refilter();

  std::filesystem::path root_;
  std::filesystem::path cacheFolder_ = defaultInboxCacheDir();
  std::filesystem::path dataFolder_;
  bool searchable_ = false;
  std::uint64_t searchSerial_ = 0;
  // The index's answer to the box's words, once it came: the keys of the
  // rows that hold them.
  std::optional<std::unordered_set<std::int64_t>> textKeys_;
  std::vector<InboxRow> rows_;
  std::vector<bool> match_;           // per row: passes the filter
  std::vector<std::uint32_t> order_;  // every row, sorted
  std::vector<std::uint32_t> shown_;  // the rows passing the filter, sorted
  std::unordered_multimap<std::uint64_t, std::uint32_t> byKey_;
  std::unordered_map<std::string, std::string> firmNames_;
  std::shared_ptr<const agent::Firms> firms_;
  QString filterText_;
  std::vector<std::string> needles_;  // the filter's words as UTF-8, ASCII letters in lower case
  QuickFilter quick_;
  std::unordered_set<std::string> readIds_;
  int sortColumn_ = DateColumn;
  Qt::SortOrder sortOrder_ = Qt::DescendingOrder;
  std::uint64_t generation_ = 0;
  int loading_ = 0;
  std::unique_ptr<InboxLoader> loader_;

 public:
  // The program ends: the background reading stops (stopLoading asks,
  // loadingEndedBy also waits, until the deadline at most). False when it
  // is still under way at the deadline, and then left to the process's end.
  void stopLoading();
  bool loadingEndedBy(std::chrono::steady_clock::time_point deadline);
};

}  // namespace kelvarin::app
