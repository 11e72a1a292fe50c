// The inbox table: one row per stored message, read from the message store
// on a background thread and kept up to date by the run's events. Sorting
// and filtering happen here rather than in a proxy, over rows packed small
// enough that a store of 100,000 messages costs little memory and a keystroke
// of the filter little time.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/inbox.hpp"
#include "anaf/message.hpp"
#include "app/event_meta.hpp"
#include "app/inbox/inbox_rows.hpp"
#include "app/texts.hpp"

namespace kelvarin::app {

class InboxLoader;

// Where the inbox keeps its cache by default: the user's cache folder
// (XDG_CACHE_HOME or ~/.cache on Linux, ~/Library/Caches on macOS), in
// "kelvarin"; empty when HOME is not set.
std::filesystem::path defaultInboxCacheDir();

class InboxModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column {
    DateColumn,
    CifColumn,
    TipColumn,
    PartyColumn,
    NumberColumn,
    AmountColumn,
    DetaliiColumn,
    IdColumn,
    ForwardedColumn,
    NewColumn,
    IssueDateColumn,
    PartyTaxIdColumn,
    FirmColumn,
    ColumnCount
  };
  // The columns an invoice's summary fills.
  static bool summaryColumn(int c) {
    return c == PartyColumn || c == NumberColumn || c == AmountColumn || c == IssueDateColumn ||
           c == PartyTaxIdColumn;
  }
  // The full path of the row's message file.
  static constexpr int PathRole = Qt::UserRole + 1;
  // The row's kind ("zip", "pdf", "bin" or what the file name says).
  static constexpr int KindRole = Qt::UserRole + 2;

  explicit InboxModel(QObject* parent = nullptr);
  ~InboxModel() override;

  // Reads the store under root (relative: to the working directory) in the
  // background, replacing every row: from the cache first, then from the
  // store, which corrects it. The same root again changes nothing.
  void setRoot(const std::filesystem::path& root);
  // The folder of the cache (empty: none); for the roots set after.
  void setCacheFolder(const std::filesystem::path& folder) { cacheFolder_ = folder; }
  const std::filesystem::path& cacheFolder() const { return cacheFolder_; }
  // Reads the store again; messages not shown before are marked new.
  void refresh();
  const std::filesystem::path& root() const { return root_; }
  bool loading() const { return loading_ > 0; }

  // The firms' names by CIF (digits, as the register knows them), for the
  // "Firmă" column and the filter.
  void setFirmNames(std::unordered_map<std::string, std::string> names);

  // Shows only rows whose CIF, Tip, ID, Detalii or firm hold the text
  // (ignoring the case of ASCII letters).
  void setFilter(const QString& text);
  const QString& filter() const { return filterText_; }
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
  // message's type; "other" for an invoice in a message of another type);
  // credit notes count negative. An amount that is not a decimal counts
  // nowhere: notCounted says how many there were.
  using Sums = std::vector<std::pair<std::string, invoice::Decimal>>;
  struct Totals {
    Sums received, sent, other;
    int notCounted = 0;
    bool empty() const { return received.empty() && sent.empty() && other.empty(); }
  };
  Totals shownTotals() const;
  // The shown row's message as meta.txt gives it, and its kind.
  const InboxRow* shownRow(int row) const;

 public slots:
  // A message the current run has just stored: shown at once, marked new.
  void addStored(const anaf::Message& message, const std::filesystem::path& file,
                 const std::string& kind);
  // A message forwarded to the ingest endpoint.
  void markForwarded(const anaf::Message& message);
  // The run's events: MessageStored and MessageForwarded; others are ignored.
  void onEvent(const agent::Event& event);

 signals:
  void countsChanged(int shown, int total);
  void loadingChanged(bool loading);
  // The root could not be read: the error's text.
  void loadFailed(const QString& text);
  // A line for the window's log (the cache's file was ignored).
  void notice(const QString& line);

 private:
  friend class InboxLoader;
  // Takes what the background reader handed over (queued by it, GUI thread).
  Q_INVOKABLE void drainLoader();
  struct Update {
    std::string key;
    agent::SummaryState state;
    invoice::Summary summary;
  };

  void startWalk(bool markNew);
  // From the loader, on the GUI thread.
  void takeRows(std::uint64_t generation, std::vector<InboxRow> rows, bool markNew);
  void takeSummaries(std::uint64_t generation, std::vector<Update> updates);
  // Rows whose messages are no longer in the store.
  void takeRemoved(std::uint64_t generation, std::vector<std::string> keys);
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

  std::filesystem::path root_;
  std::filesystem::path cacheFolder_ = defaultInboxCacheDir();
  std::vector<InboxRow> rows_;
  std::vector<bool> match_;           // per row: passes the filter
  std::vector<std::uint32_t> order_;  // every row, sorted
  std::vector<std::uint32_t> shown_;  // the rows passing the filter, sorted
  std::unordered_multimap<std::uint64_t, std::uint32_t> byKey_;
  std::unordered_map<std::string, std::string> firmNames_;
  QString filterText_;
  std::string needle_;  // the filter as UTF-8, ASCII letters in lower case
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
