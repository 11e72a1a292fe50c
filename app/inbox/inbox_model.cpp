/*
 * Keeps the inbox table's rows and answers Qt's item-view calls for the filtered, sorted part of
 * them. A row's number is its position in rows_: match_ says by number whether it passes the
 * filters, order_ lists the numbers sorted, shown_ is the matching part of order_, and byKey_
 * leads from a key's hash to the number. setRoot opens a new generation and starts the walk;
 * drainLoader runs the loader's results on the model, and takeRows, takeOnly, takeSearch and
 * walkEnded drop those of another generation. Filter, sort and bulk row changes run inside
 * relayout, which keeps the view's selection on its rows, while addStored inserts its single row
 * by itself.
 */
#include "app/inbox/inbox_model.hpp"

#include "agent/firms.hpp"
#include "invoice/format.hpp"

#include "app/inbox/inbox_loader.hpp"
#include "util/user_dirs.hpp"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QStyle>
#include <fmt/format.h>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <chrono>
#include <mutex>

namespace kelvarin::app {

namespace fs = std::filesystem;
using agent::SummaryState;

namespace {

// Gives the sign of the comparison without subtracting, so large date keys cannot overflow: 3
// against 5 gives -1, equal values give 0.
template <class T>
int compareValues(T a, T b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

QString q(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The "Tip" cell: what the message is to the user's firm; SPV's own type
// for anything that is not an invoice or SPV's answer about one.
std::string tipText(const InboxRow& r) {
  namespace t = texts::inbox;
  const bool credit = r.has(InboxRow::kCreditNote);
  switch (r.direction) {
    case RowDirection::Received:
      if (r.has(InboxRow::kInvoice)) return credit ? t::kTipCreditReceived : t::kTipReceived;
      break;
    case RowDirection::Sent:
      if (r.has(InboxRow::kInvoice)) return credit ? t::kTipCreditSent : t::kTipSent;
      break;
    case RowDirection::SpvError:
      return t::kTipSpvError;
    case RowDirection::BuyerMessage:
      return t::kTipBuyerMessage;
    case RowDirection::Other:
      break;
  }
  // Reached by the Other direction and by a received or sent row that is not an invoice; both show
  // the message's own type text.
  return freeCell(r.field(InboxRow::Tip));
}

}  // namespace

fs::path defaultInboxCacheDir() { return util::userDir(util::UserDir::Cache); }

void InboxModel::drainLoader() {
  if (loader_) loader_->drain(*this);
}

InboxModel::InboxModel(QObject* parent)
    : QAbstractTableModel(parent),
      dataFolder_(util::userDir(util::UserDir::Data)),
      loader_(std::make_unique<InboxLoader>(this)) {}

void InboxModel::stopLoading() {
  if (loader_) loader_->stop();
}

bool InboxModel::loadingEndedBy(std::chrono::steady_clock::time_point deadline) {
  return !loader_ || loader_->endedBy(deadline);
}

// Defaulted here rather than in the header because destroying loader_ needs InboxLoader's full
// type, which only this file includes. It also waits for the loader's threads to join.
InboxModel::~InboxModel() = default;

// The path is compared in lexically normal form, so "a/./b" and "a/b" count as the same root and
// nothing is reloaded. The generation check lets the very first call through even when the path
// equals the value root_ starts with.
void InboxModel::setRoot(const fs::path& root) {
  const fs::path normal = root.lexically_normal();
  if (normal == root_ && generation_ > 0) return;
  // The number goes up before the tables are cleared: a result still waiting from the old root
  // then fails the generation check in takeRows and its siblings, and cannot add rows to the new
  // table.
  ++generation_;
  loader_->forget(generation_);
  root_ = normal;
  // The five containers refer to one another by row number, so they are emptied together, between
  // the reset signals; a view asking in between must not meet a shown_ entry without its row.
  beginResetModel();
  rows_.clear();
  match_.clear();
  order_.clear();
  shown_.clear();
  byKey_.clear();
  endResetModel();
  // Walks of the old generation are ignored by walkEnded and would never count down, so the count
  // starts over. startWalk then finds 0 and announces the loading again.
  loading_ = 0;
  emitCounts();
  startWalk(false);
}

void InboxModel::refresh() {
  if (generation_ == 0) return;  // nothing to read again yet
  startWalk(true);
}

// Counts the walks under way, so that overlapping ones give one start and one end signal: a
// refresh during the first walk takes loading_ from 1 to 2 silently, and walkEnded signals the end
// only when the second one brings it back to 0.
void InboxModel::startWalk(bool refresh) {
  if (loading_++ == 0) emit loadingChanged(true);
  loader_->walk(generation_, root_, refresh, cacheFolder_, dataFolder_);
}

void InboxModel::walkEnded(std::uint64_t generation) {
  if (generation != generation_ || loading_ == 0) return;
  if (--loading_ == 0) emit loadingChanged(false);
}

// Gives the folder relative to the root, by the text of the paths alone, without touching the
// disk. With root /a/b, /a/b/2025/x becomes 2025/x, while /a/c would be ../c and so is kept as
// given. folderPath undoes this: it joins a relative text to root_ and takes an absolute one as it
// is.
std::string InboxModel::folderText(const fs::path& folder) const {
  const fs::path rel = folder.lexically_normal().lexically_relative(root_);
  if (rel.empty() || *rel.begin() == "..") return folder.string();
  return rel.string();
}

std::int64_t InboxModel::find(const std::string& key) const {
  return find(key, std::hash<std::string>{}(key));
}

// The hash only picks candidates: two different keys may share one, so the row's own key decides.
// The hash must be std::hash of the same key, as addKey stores it. Returns -1 when no row has the
// key.
std::int64_t InboxModel::find(const std::string& key, std::uint64_t hash) const {
  const auto [from, to] = byKey_.equal_range(hash);
  for (auto it = from; it != to; ++it) {
    if (rows_[it->second].key() == key) return it->second;
  }
  return -1;
}

// The row must already stand in rows_ at this number, since its key is read from there.
void InboxModel::addKey(std::uint32_t row) {
  byKey_.emplace(std::hash<std::string>{}(rows_[row].key()), row);
}

// Row number to table position, by a scan over the shown rows; -1 when the filters hide the row.
int InboxModel::shownPosition(std::uint32_t row) const {
  const auto it = std::find(shown_.begin(), shown_.end(), row);
  return it == shown_.end() ? -1 : static_cast<int>(it - shown_.begin());
}

// The row's date for the period: the invoice's issue date, else the
// message's, as yyyymmdd (0 when neither reads as a date).
static int periodDate(const InboxRow& r) {
  if (const std::int64_t k = dateKey(r.field(InboxRow::IssueDate)); k != 0) {
    // The key's last six digits, below the day, are cut off: 20250314093000 / 1000000 gives
    // 20250314, which fits an int and compares in date order.
    return static_cast<int>(k / 1000000);
  }
  return static_cast<int>(r.dateKey / 1000000);
}

// The conditions add up: a row must pass each one that is set. An empty firm or partner, a
// direction not given and a period bound of 0 set no condition. The firm and partner of the filter
// are compared with the digits of the row's tax ids, so they must be given as such digits too.
bool InboxModel::passesQuick(const InboxRow& r) const {
  const QuickFilter& f = quick_;
  if (f.direction && r.direction != *f.direction) return false;
  if (f.onlyUnread && !r.has(InboxRow::kUnread)) return false;
  if (!f.firm.empty() && agent::CifDigits(r.field(InboxRow::Cif)) != f.firm) return false;
  if (!f.partner.empty() && agent::CifDigits(r.field(InboxRow::PartyTaxId)) != f.partner) {
    return false;
  }
  if (f.from != 0 || f.to != 0) {
    // Both ends of the period belong to it, and either may be open: from 20250101 with to 0 takes
    // 20250101 and later. A row without a readable date (0) fails as soon as one bound is set.
    const int d = periodDate(r);
    if (d == 0 || (f.from != 0 && d < f.from) || (f.to != 0 && d > f.to)) return false;
  }
  return true;
}

// The quick filters are checked first, then the search words. Once the index has answered, its key
// set decides for rows with an archive key; rows without one, such as a message just stored, are
// still searched by their own text and firm name.
bool InboxModel::matches(const InboxRow& r) const {
  if (!passesQuick(r)) return false;
  if (needles_.empty()) return true;
  // The index's answer, for the rows it holds.
  if (textKeys_ && r.archiveKey != 0) return textKeys_->contains(r.archiveKey);
  // Every word somewhere: "sigma 2025" narrows.
  for (const std::string& word : needles_) {
    if (containsFolded(r.searchable(), word)) continue;
    if (!firmNames_.empty() && containsFolded(firmName(r), word)) continue;
    return false;
  }
  return true;
}

std::string_view InboxModel::firmName(const InboxRow& r) const {
  return firmNameOf(r.field(InboxRow::Cif));
}

// The view returned points into firmNames_ and is good only until setFirmNames replaces the map.
// Empty means that the register has no name for this CIF.
std::string_view InboxModel::firmNameOf(std::string_view cif) const {
  if (firmNames_.empty()) return {};
  // SPV gives the CIF as digits; the register's key is the same digits.
  auto it = firmNames_.find(std::string(cif));
  // The CIF as written is tried first; its bare digits get a second look only when they differ
  // from it, since the same key would miss again.
  if (it == firmNames_.end()) {
    const std::string digits = agent::CifDigits(cif);
    if (digits.empty() || digits == cif) return {};
    it = firmNames_.find(digits);
    if (it == firmNames_.end()) return {};
  }
  return it->second;
}

void InboxModel::setFirms(std::shared_ptr<const agent::Firms> firms) {
  firms_ = std::move(firms);
  partnerMarksChanged();
}

// Repaints the icon and tooltip of the partner column alone. The marks are worked out in
// partnerWarning when the view asks, so there is nothing stored to update.
void InboxModel::partnerMarksChanged() {
  if (shown_.empty()) return;
  emit dataChanged(createIndex(0, PartyColumn),
                   createIndex(static_cast<int>(shown_.size()) - 1, PartyColumn),
                   {Qt::DecorationRole, Qt::ToolTipRole});
}

// Returns the warning line for an invoice's partner, empty when there is none; data() uses the
// same answer for the icon and for the tooltip, so the two agree.
std::string InboxModel::partnerWarning(const InboxRow& r) const {
  namespace t = texts::registry;
  if (!r.has(InboxRow::kInvoice)) return {};
  bool inactive = r.partnerMark == archive::PartnerMark::Inactive;
  bool struck = r.partnerMark == archive::PartnerMark::Deregistered;
  std::string detail;
  // The register's copy in memory, as the top of the invoice shows it.
  const std::string_view cif = r.field(InboxRow::PartyTaxId);
  const std::string_view date = r.field(InboxRow::IssueDate);
  if (firms_ && !cif.empty() && !date.empty()) {
    // A firm found in the register replaces both marks the row came with, for the invoice's issue
    // date. A row marked inactive thus loses its warning when the register says the firm was
    // active on that day; a firm not found leaves the row's marks in force.
    if (const auto f = firms_->stateOn(cif, date); f && f->found) {
      inactive = f->inactive;
      struck = f->deregistered();
      if (struck && !f->deregisteredOn.empty()) {
        detail = fmt::format(fmt::runtime(t::kDeregistered), invoice::FormatDate(f->deregisteredOn));
      } else if (inactive && !f->inactiveSince.empty()) {
        detail =
            fmt::format(fmt::runtime(t::kInactiveSince), invoice::FormatDate(f->inactiveSince));
      }
    }
  }
  if (!inactive && !struck) return {};
  // Deregistered outranks inactive when both hold, here as in the choice of the detail above.
  std::string out = struck ? t::kPartnerDeregistered : t::kPartnerInactive;
  if (!detail.empty()) out += t::kMarkSeparator + detail;
  return out;
}

// Names count in the text search and in the firm column's order, so matches are redone only while
// words are set, and the sort only when that column is the sorted one. The names are stored before
// relayout because matches() and less() read them.
void InboxModel::setFirmNames(std::unordered_map<std::string, std::string> names) {
  if (names == firmNames_) return;
  firmNames_ = std::move(names);
  relayout([&] {
    if (!needles_.empty()) {
      for (std::size_t i = 0; i < rows_.size(); ++i) match_[i] = matches(rows_[i]);
    }
    if (sortColumn_ == FirmColumn) {
      std::sort(order_.begin(), order_.end(), [this](auto a, auto b) { return less(a, b); });
    }
    rebuildShown();
  });
  // The names themselves are not in the rows, so the cells must be repainted even where no row
  // moved.
  if (!shown_.empty()) {
    emit dataChanged(index(0, FirmColumn), index(static_cast<int>(shown_.size()) - 1, FirmColumn),
                     {Qt::DisplayRole});
  }
}

// Orders two row numbers by the current column and direction. It is a strict total order, which
// sort, merge and the binary searches in addStored rely on: two different rows are never equal, as
// the row number settles the last tie.
bool InboxModel::less(std::uint32_t a, std::uint32_t b) const {
  const InboxRow& x = rows_[a];
  const InboxRow& y = rows_[b];
  int c = 0;
  switch (sortColumn_) {
    case CifColumn:
      c = compareText(x.field(InboxRow::Cif), y.field(InboxRow::Cif));
      break;
    case DueDateColumn:
      c = compareText(x.field(InboxRow::DueDate), y.field(InboxRow::DueDate));
      break;
    case TipColumn:
      c = compareValues(x.direction, y.direction);
      if (c == 0) c = compareText(x.field(InboxRow::Tip), y.field(InboxRow::Tip));
      break;
    case DetaliiColumn:
      c = compareText(x.field(InboxRow::Detalii), y.field(InboxRow::Detalii));
      break;
    case IdColumn:
      c = compareText(x.field(InboxRow::Id), y.field(InboxRow::Id));
      break;
    case ForwardedColumn:
      c = compareValues(x.has(InboxRow::kForwarded), y.has(InboxRow::kForwarded));
      break;
    case NumberColumn:
      c = compareText(x.field(InboxRow::Number), y.field(InboxRow::Number));
      break;
    case IssueDateColumn:
      c = compareText(x.field(InboxRow::IssueDate), y.field(InboxRow::IssueDate));
      break;
    case PartyColumn:
      c = compareText(x.field(InboxRow::Party), y.field(InboxRow::Party));
      break;
    case PartyTaxIdColumn:
      c = compareText(x.field(InboxRow::PartyTaxId), y.field(InboxRow::PartyTaxId));
      break;
    case FirmColumn:
      c = compareText(firmName(x), firmName(y));
      if (c == 0) c = compareText(x.field(InboxRow::Cif), y.field(InboxRow::Cif));
      break;
    case AmountColumn:
      c = compareAmounts(x, y);
      break;
    // The date column has no case of its own: c stays 0 and the date comparison below decides.
    default:
      break;
  }
  // Equal cells keep the rows in date order, then in the order they came.
  if (c == 0) c = compareValues(x.dateKey, y.dateKey);
  if (c == 0) c = compareText(x.field(InboxRow::Date), y.field(InboxRow::Date));
  // Not turned round by the sort direction: rows with the same cell and date keep the order of
  // their numbers either way. The date ties above do follow the direction, so descending puts the
  // later of two equal cells first.
  if (c == 0) return a < b;
  return sortOrder_ == Qt::AscendingOrder ? c < 0 : c > 0;
}

// Wraps a change of the row order or of the shown set in Qt's layout signals and moves the
// persistent indexes (selection, current row) along. Positions are turned into row numbers before
// the change and back after it. A change that renumbers the rows must pass remap, old number to
// new, with UINT32_MAX for a row that is gone.
void InboxModel::relayout(const std::function<void()>& change,
                          const std::vector<std::uint32_t>* remap) {
  emit layoutAboutToBeChanged();
  const QModelIndexList before = persistentIndexList();
  std::vector<std::uint32_t> ids;
  ids.reserve(static_cast<std::size_t>(before.size()));
  for (const QModelIndex& i : before) {
    ids.push_back(i.row() >= 0 && i.row() < static_cast<int>(shown_.size())
                      ? shown_[static_cast<std::size_t>(i.row())]
                      : UINT32_MAX);
  }
  change();
  if (remap) {
    // Runs after change(), which fills the table. With remap {0, UINT32_MAX, 1}, an index on row 2
    // follows it to number 1, and one on row 1 ends up invalid.
    for (std::uint32_t& id : ids) id = id < remap->size() ? (*remap)[id] : UINT32_MAX;
  }
  if (!before.isEmpty()) {
    // Inverts shown_ once, so that each index finds its new position without a scan. Rows that the
    // filters now hide keep -1 and their indexes become invalid.
    std::vector<int> position(rows_.size(), -1);
    for (std::size_t p = 0; p < shown_.size(); ++p) position[shown_[p]] = static_cast<int>(p);
    QModelIndexList after;
    after.reserve(before.size());
    for (qsizetype k = 0; k < before.size(); ++k) {
      const std::uint32_t id = ids[static_cast<std::size_t>(k)];
      const int p = id < position.size() ? position[id] : -1;
      after.push_back(p < 0 ? QModelIndex() : createIndex(p, before[k].column()));
    }
    changePersistentIndexList(before, after);
  }
  emit layoutChanged();
  emitCounts();
}

// Takes the matching numbers in the order of order_, so shown_ is sorted the same way. match_ and
// order_ must be up to date first; call it inside relayout, since it changes positions without a
// signal.
void InboxModel::rebuildShown() {
  std::vector<std::uint32_t> next;
  next.reserve(order_.size());
  for (std::uint32_t id : order_) {
    if (match_[id]) next.push_back(id);
  }
  shown_.swap(next);
}

void InboxModel::setFilter(const QString& text) {
  if (text == filterText_) return;
  std::string needle = text.toStdString();
  std::transform(needle.begin(), needle.end(), needle.begin(), lowerAscii);
  std::vector<std::string> words;
  // Splits at spaces and skips empty pieces. In "sigma  2025" the first word ends at 5; at 6 the
  // next space is found at once and nothing is added; from 7 on, "2025" is taken.
  for (std::size_t at = 0; at < needle.size();) {
    const std::size_t end = std::min(needle.find(' ', at), needle.size());
    if (end > at) words.push_back(needle.substr(at, end - at));
    at = end + 1;
  }
  // Words that each hold one of the earlier ones can only drop rows: only
  // the matching ones need a look.
  bool narrower = words.size() >= needles_.size();
  // Compared place by place: going from "sig" to "sigma 2025" is narrower, since "sigma" holds
  // "sig" and the second word is extra. Going from "sigma" to "sig" is not, and each row is looked
  // at again.
  for (std::size_t i = 0; narrower && i < needles_.size(); ++i) {
    narrower = words[i].find(needles_[i]) != std::string::npos;
  }
  filterText_ = text;
  needles_ = std::move(words);
  // The rows' own texts answer now; the index's search a moment later.
  textKeys_.reset();
  // Goes up even when no search is sent, for instance when the box is emptied, so that an answer
  // to earlier words no longer has the current serial and takeSearch drops it.
  ++searchSerial_;
  if (searchable_ && !needles_.empty()) {
    loader_->search(generation_, searchSerial_, text.toStdString());
  }
  relayout([&] {
    // In the order the rows were read, which is the order of their blocks
    // in memory.
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (!narrower || match_[i]) match_[i] = matches(rows_[i]);
    }
    rebuildShown();
  });
}

// Takes the index's answer only if it belongs to the current root and to the latest words. From
// here on matches() asks this key set instead of the rows' texts, until setFilter clears it.
void InboxModel::takeSearch(std::uint64_t generation, std::uint64_t serial,
                            std::vector<std::int64_t> keys) {
  if (generation != generation_ || serial != searchSerial_ || needles_.empty()) return;
  textKeys_.emplace(keys.begin(), keys.end());
  refilter();
}

void InboxModel::refilter() {
  relayout([&] {
    for (std::size_t i = 0; i < rows_.size(); ++i) match_[i] = matches(rows_[i]);
    rebuildShown();
  });
}

void InboxModel::setQuickFilter(const QuickFilter& f) {
  if (f == quick_) return;
  quick_ = f;
  refilter();
}

// Sets the unread flag from readIds_, the one source of the read state; whatever flag the row came
// with is overwritten. A row without an id cannot be found there and so stays unread.
void InboxModel::markUnread(InboxRow& r) const {
  const std::string_view id = r.field(InboxRow::Id);
  const bool read = !id.empty() && readIds_.contains(std::string(id));
  r.flags = static_cast<std::uint16_t>((r.flags & ~InboxRow::kUnread) |
                                       (read ? 0 : InboxRow::kUnread));
}

void InboxModel::setReadIds(std::unordered_set<std::string> ids) {
  readIds_ = std::move(ids);
  for (InboxRow& r : rows_) markUnread(r);
  // Under "only unread" the set of shown rows itself changes. Otherwise the rows stay and only
  // need a repaint, over the full width because unread rows are bold in each column.
  if (quick_.onlyUnread) {
    refilter();
  } else if (!shown_.empty()) {
    emit dataChanged(createIndex(0, 0),
                     createIndex(static_cast<int>(shown_.size()) - 1, ColumnCount - 1));
  }
  emit unreadChanged();
}

bool InboxModel::unread(int row) const {
  const InboxRow* r = shownRow(row);
  return r != nullptr && r->has(InboxRow::kUnread);
}

// Takes positions in the shown table, not row numbers. Positions out of range, rows without an id
// and rows already in the wanted state are passed over, so a position given twice counts once and
// the loader hears only of real changes.
void InboxModel::setRead(const std::vector<int>& rows, bool read) {
  std::vector<std::string> ids;
  for (int p : rows) {
    if (p < 0 || p >= static_cast<int>(shown_.size())) continue;
    InboxRow& r = rows_[shown_[static_cast<std::size_t>(p)]];
    const std::string id(r.field(InboxRow::Id));
    if (id.empty() || r.has(InboxRow::kUnread) != read) continue;
    // readIds_ must change before markUnread, which reads the flag back from it.
    if (read) {
      readIds_.insert(id);
    } else {
      readIds_.erase(id);
    }
    markUnread(r);
    ids.push_back(id);
    // A row read under "only unread" stays until the filters change: it
    // does not vanish under the user's eyes.
    emit dataChanged(createIndex(p, 0), createIndex(p, ColumnCount - 1));
  }
  if (ids.empty()) return;
  loader_->markRead(ids, read);
  emit readMarked(ids, read);
  emit unreadChanged();
}

void InboxModel::setAllShownRead() {
  std::vector<int> all(shown_.size());
  for (std::size_t p = 0; p < all.size(); ++p) all[p] = static_cast<int>(p);
  setRead(all, true);
}

std::map<std::string, int> InboxModel::unreadByFirm() const {
  std::map<std::string, int> out;
  for (const InboxRow& r : rows_) {
    // The entry is made before the flag is looked at, so a firm whose messages are all read is
    // still listed, with 0.
    int& n = out[agent::CifDigits(r.field(InboxRow::Cif))];
    if (r.has(InboxRow::kUnread)) ++n;
  }
  return out;
}

void InboxModel::sort(int column, Qt::SortOrder order) {
  if (column < 0 || column >= ColumnCount) return;
  relayout([&] {
    sortColumn_ = column;
    sortOrder_ = order;
    // The whole order_ is sorted, hidden rows included, so a later change of filter needs no sort:
    // rebuildShown only picks from it.
    std::sort(order_.begin(), order_.end(), [this](auto a, auto b) { return less(a, b); });
    rebuildShown();
  });
}

// Merges a batch from the loader into the table: a known key updates its row in place and keeps
// its number, a new one is appended. The key index grows within the loop, so a key that comes
// twice in one batch also ends in one row.
void InboxModel::takeRows(std::uint64_t generation, std::vector<InboxRow> rows, bool) {
  // Whether a row is new to the user is the read state's word, not the walk's.
  if (generation != generation_) return;
  relayout([&] {
    const auto first = static_cast<std::uint32_t>(rows_.size());
    bool replaced = false;
    for (InboxRow& r : rows) {
      const std::string key = r.key();
      const std::uint64_t hash = std::hash<std::string>{}(key);
      if (const std::int64_t known = find(key, hash); known >= 0) {
        // Seen already (stored by this run, or read before): the disk's
        // marker wins, and its summary unless only the row has one; the
        // new mark stays.
        InboxRow& k = rows_[static_cast<std::size_t>(known)];
        // A pending row does not replace one that already has its full content; only its forwarded
        // mark is taken over.
        if (r.has(InboxRow::kPending) && !k.has(InboxRow::kPending)) {
          k.flags = (k.flags & ~InboxRow::kForwarded) | (r.flags & InboxRow::kForwarded);
        } else {
          markUnread(r);
          k = std::move(r);
          replaced = true;
          match_[static_cast<std::size_t>(known)] = matches(k);
        }
        continue;
      }
      // The flag is set before matches(), which reads it under "only unread". match_ and rows_
      // then grow together, so that both keep the same numbering.
      markUnread(r);
      match_.push_back(matches(r));
      rows_.push_back(std::move(r));
      byKey_.emplace(hash, static_cast<std::uint32_t>(rows_.size() - 1));
    }
    const auto cmp = [this](auto a, auto b) { return less(a, b); };
    // A row read again may sort elsewhere (its summary came, its date was
    // changed by hand).
    if (replaced) std::sort(order_.begin(), order_.end(), cmp);
    // Only the new numbers are sorted and then merged into order_, which is cheaper than sorting
    // the whole. With 3 rows known and 2 new, added is {3, 4} before its sort, and merging it into
    // {2, 0, 1} gives one list of 5. order_ must already be sorted by the same comparison.
    std::vector<std::uint32_t> added(rows_.size() - first);
    for (std::size_t i = 0; i < added.size(); ++i) added[i] = first + static_cast<std::uint32_t>(i);
    std::sort(added.begin(), added.end(), cmp);
    std::vector<std::uint32_t> merged;
    merged.reserve(order_.size() + added.size());
    std::merge(order_.begin(), order_.end(), added.begin(), added.end(), std::back_inserter(merged),
               cmp);
    order_.swap(merged);
    rebuildShown();
  });
}

// Drops the rows whose key is not among the given ones. Rows flagged fresh, as addStored makes
// them, stay even when their key is absent.
void InboxModel::takeOnly(std::uint64_t generation, std::unordered_set<std::string> keys) {
  if (generation != generation_) return;
  std::vector<bool> gone(rows_.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].has(InboxRow::kFresh) || keys.contains(rows_[i].key())) continue;
    gone[i] = true;
    any = true;
  }
  // With nothing to drop, the view gets no layout signals.
  if (!any) return;
  std::vector<std::uint32_t> remap(rows_.size(), UINT32_MAX);
  relayout(
      [&] {
        // Closes the gaps in place, moving rows down and keeping their order. With row 1 of 4
        // gone, remap becomes {0, UINT32_MAX, 1, 2}. The numbers held in order_ and byKey_ are
        // stale after that, so both are rewritten before shown_ is rebuilt.
        std::uint32_t kept = 0;
        for (std::size_t i = 0; i < rows_.size(); ++i) {
          if (gone[i]) continue;
          remap[i] = kept;
          if (kept != i) {
            rows_[kept] = std::move(rows_[i]);
            match_[kept] = match_[i];
          }
          ++kept;
        }
        rows_.resize(kept);
        match_.resize(kept);
        std::vector<std::uint32_t> order;
        order.reserve(kept);
        for (std::uint32_t id : order_) {
          if (remap[id] != UINT32_MAX) order.push_back(remap[id]);
        }
        order_.swap(order);
        byKey_.clear();
        for (std::uint32_t id = 0; id < kept; ++id) addKey(id);
        rebuildShown();
      },
      &remap);
}

// Shows a message at once, from what the run knows of it, then hands it to the loader for the
// index. The copy given to ForInbox leaves stored whole for that second step.
void InboxModel::addStored(const anaf::Message& message, const fs::path& file,
                           const std::string& kind) {
  store::StoredMessage stored;
  stored.message = message;
  stored.metaComplete = true;
  stored.folder = file.parent_path();
  stored.kind = kind;
  agent::InboxMessage m = agent::ForInbox(store::StoredMessage(stored));
  InboxRow row = InboxRow::from(m, folderText(m.stored.folder));
  row.flags |= InboxRow::kFresh;
  markUnread(row);
  const std::string key = row.key();
  if (const std::int64_t known = find(key); known >= 0) {
    // Stored again (downloaded anew): as read or unread as it was.
  } else {
    // The row must be in rows_ before the searches below, because less() reads it by its number.
    // order_ gets it even when the filters hide it, so that it appears once they change.
    const auto id = static_cast<std::uint32_t>(rows_.size());
    match_.push_back(matches(row));
    rows_.push_back(std::move(row));
    addKey(id);
    const auto cmp = [this](auto a, auto b) { return less(a, b); };
    order_.insert(std::upper_bound(order_.begin(), order_.end(), id, cmp), id);
    if (match_[id]) {
      // shown_ is sorted like order_, so a binary search finds the place. The position is
      // announced before shown_ grows, as Qt requires; a plain insert spares the view the full
      // relayout.
      const auto at = std::upper_bound(shown_.begin(), shown_.end(), id, cmp);
      const int p = static_cast<int>(at - shown_.begin());
      beginInsertRows(QModelIndex(), p, p);
      shown_.insert(at, id);
      endInsertRows();
    }
    emitCounts();
    emit unreadChanged();
  }
  // The index reads it (its invoice too) and gives the whole row back.
  if (generation_ > 0) loader_->stored(generation_, std::move(stored));
}

void InboxModel::markForwarded(const anaf::Message& message) {
  const std::int64_t known = find(messageKey(message));
  if (known < 0) return;
  const auto id = static_cast<std::uint32_t>(known);
  rows_[id].flags |= InboxRow::kForwarded;
  if (const int p = shownPosition(id); p >= 0) {
    emit dataChanged(createIndex(p, ForwardedColumn), createIndex(p, ForwardedColumn));
  }
}

// Only these two kinds of event touch the table; others pass without effect.
void InboxModel::onEvent(const agent::Event& e) {
  if (e.type == agent::Event::Type::MessageStored) addStored(e.message, e.file, e.kind);
  if (e.type == agent::Event::Type::MessageForwarded) markForwarded(e.message);
}

void InboxModel::emitCounts() { emit countsChanged(static_cast<int>(shown_.size()), totalCount()); }

// A table has no child rows, so a valid parent gets 0, as Qt expects of flat models.
int InboxModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

int InboxModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

QVariant InboxModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      section >= ColumnCount) {
    return {};
  }
  return QString::fromUtf8(texts::inbox::kColumns[section]);
}

// Roles with a special answer are handled first; after them only the display role goes on to the
// per-column texts. The index's row is a position in shown_, whose entry gives the row's number.
QVariant InboxModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(shown_.size())) return {};
  const InboxRow& r = rows_[shown_[static_cast<std::size_t>(index.row())]];
  if (role == PathRole) return QString::fromStdString(filePath(index.row()).string());
  if (role == KindRole) return q(r.field(InboxRow::Kind));
  if (role == Qt::FontRole && r.has(InboxRow::kUnread)) {
    QFont f;
    f.setBold(true);
    return f;
  }
  if (role == Qt::TextAlignmentRole && index.column() == AmountColumn) {
    return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
  }
  if (role == Qt::ToolTipRole && index.column() == DetaliiColumn)
    return q(freeCell(r.field(InboxRow::Detalii)));
  if (role == Qt::ToolTipRole && index.column() == FirmColumn) {
    return q(fmt::format(texts::inbox::kFirmTip, codeCell(r.field(InboxRow::Cif))));
  }
  if (index.column() == PartyColumn && role == Qt::DecorationRole) {
    if (partnerWarning(r).empty()) return {};
    return QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
  }
  if (role == Qt::ToolTipRole && index.column() == PartyColumn &&
      !r.field(InboxRow::Party).empty()) {
    // The whole name, which a narrow column elides, and the register's word.
    std::string tip =
        freeCell(r.field(InboxRow::Party)) + " · " + codeCell(r.field(InboxRow::PartyTaxId));
    if (const std::string w = partnerWarning(r); !w.empty()) tip = w + "\n" + tip;
    return q(tip);
  }
  if (role == Qt::ToolTipRole && index.column() == TipColumn)
    return q(freeCell(r.field(InboxRow::Tip)));
  if (role == Qt::ToolTipRole && index.column() == AmountColumn && r.has(InboxRow::kCreditNote))
    return QString::fromUtf8(texts::inbox::kCreditNoteTip);
  if (role != Qt::DisplayRole) return {};
  switch (index.column()) {
    case DateColumn:
      return q(codeCell(shownDate(r)));
    case CifColumn:
      return q(codeCell(r.field(InboxRow::Cif)));
    case TipColumn:
      return q(tipText(r));
    case DueDateColumn:
      return q(shownIssueDate(codeCell(r.field(InboxRow::DueDate))));
    case DetaliiColumn: {
      // One line in the table; the whole text is in the tooltip.
      QString d = q(freeCell(r.field(InboxRow::Detalii)));
      d.replace(QLatin1Char('\n'), QLatin1Char(' '));
      return d;
    }
    case IdColumn:
      return q(codeCell(r.field(InboxRow::Id)));
    case ForwardedColumn:
      return r.has(InboxRow::kForwarded) ? QString::fromUtf8(texts::inbox::kForwardedMark)
                                         : QString();
    case NumberColumn:
      return q(codeCell(r.field(InboxRow::Number)));
    case IssueDateColumn:
      return q(shownIssueDate(codeCell(r.field(InboxRow::IssueDate))));
    case PartyColumn:
      return q(freeCell(r.field(InboxRow::Party)));
    case PartyTaxIdColumn:
      return q(codeCell(r.field(InboxRow::PartyTaxId)));
    case FirmColumn: {
      // The register's text, from outside: shown as free text is; the CIF
      // itself until the register names it.
      const std::string_view name = firmName(r);
      return q(name.empty() ? codeCell(r.field(InboxRow::Cif)) : freeCell(name));
    }
    case AmountColumn:
      return q(shownAmount(r));
    default:
      return {};
  }
}

// Picks up to n shown amounts with the greatest estimated width, so that only these need their
// final text made. They come in heap order, not sorted by width.
QStringList InboxModel::widestAmounts(std::size_t n) const {
  // The shown text's length from the written one: the whole part grouped
  // by threes, at least two decimals, the sign and the currency.
  const auto width = [](const InboxRow& r) {
    const std::string_view a = r.field(InboxRow::Amount);
    // Without a point or comma the whole text counts as the whole part and the fraction is 0. For
    // "12345.6" with a three-letter currency and a readable number: 5 digits, 1 separator, 2
    // decimals, 1 for the sign and 3 make 12. The figure only ranks the rows.
    const std::size_t point = std::min(a.find_first_of(".,"), a.size());
    const std::size_t whole = point, frac = point < a.size() ? a.size() - point - 1 : 0;
    return whole + whole / 3 + std::max<std::size_t>(frac, 2) + 1 +
           r.field(InboxRow::Currency).size() +
           (r.has(InboxRow::kAmountNumber) ? 0 : std::strlen(texts::figures::kNotANumber));
  };
  std::vector<std::pair<std::size_t, std::uint32_t>> best;
  for (std::uint32_t id : shown_) {
    const InboxRow& r = rows_[id];
    if (r.field(InboxRow::Amount).empty()) continue;
    const std::size_t w = width(r);
    if (best.size() < n) {
      best.emplace_back(w, id);
      // std::greater keeps the narrowest kept entry at the front, so one comparison tells whether
      // a new row belongs among the widest, and the front is the one it replaces.
      std::push_heap(best.begin(), best.end(), std::greater<>());
    } else if (w > best.front().first) {
      std::pop_heap(best.begin(), best.end(), std::greater<>());
      best.back() = {w, id};
      std::push_heap(best.begin(), best.end(), std::greater<>());
    }
  }
  QStringList out;
  for (const auto& [w, id] : best) out << q(shownAmount(rows_[id]));
  return out;
}

// The pointer leads into rows_ and is good only until rows are added or removed. Null for a
// position outside the table.
const InboxRow* InboxModel::shownRow(int row) const {
  if (row < 0 || row >= static_cast<int>(shown_.size())) return nullptr;
  return &rows_[shown_[static_cast<std::size_t>(row)]];
}

// Adds up the shown invoices by direction and currency; amounts in different currencies are never
// added together. Rows that are no invoice or have no amount are left out silently, while an
// amount that cannot be counted is tallied in notCounted.
InboxModel::Totals InboxModel::shownTotals() const {
  Totals out;
  for (std::uint32_t id : shown_) {
    const InboxRow& r = rows_[id];
    if (!r.has(InboxRow::kInvoice) || r.field(InboxRow::Amount).empty()) continue;
    const auto amount = countedAmount(r);
    if (!amount) {
      ++out.notCounted;  // shown as written, counted nowhere
      continue;
    }
    auto& sums = [&]() -> Sums& {
      switch (r.direction) {
        case RowDirection::Received:
          return out.received;
        case RowDirection::Sent:
          return out.sent;
        default:
          return out.other;
      }
    }();
    // Few currencies: a short list searched from its start beats a map.
    const std::string_view cur = r.field(InboxRow::Currency);
    auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& s) { return s.first == cur; });
    if (it == sums.end()) {
      sums.emplace_back(std::string(cur), *amount);
    } else {
      it->second += *amount;
    }
  }
  // The lists grew in the order the currencies were met, which depends on the table's sort;
  // sorting them by currency makes the result the same for the same rows.
  for (Sums* sums : {&out.received, &out.sent, &out.other}) {
    std::sort(sums->begin(), sums->end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return out;
}

// Turns the row's folder text back into a full path. If the absolute path cannot be worked out,
// the path joined to the root is returned as it stands. Empty for a position outside the table.
fs::path InboxModel::folderPath(int row) const {
  if (row < 0 || row >= static_cast<int>(shown_.size())) return {};
  const fs::path folder(
      std::string(rows_[shown_[static_cast<std::size_t>(row)]].field(InboxRow::Folder)));
  std::error_code ec;
  const fs::path full = folder.is_absolute() ? folder : root_ / folder;
  const fs::path abs = fs::absolute(full, ec);
  return (ec ? full : abs).lexically_normal();
}

// The file's name is "mesaj." followed by the row's kind: with kind xml in folder 2025/x under the
// root, the path ends in 2025/x/mesaj.xml. The disk is not asked whether it exists.
fs::path InboxModel::filePath(int row) const {
  if (row < 0 || row >= static_cast<int>(shown_.size())) return {};
  const InboxRow& r = rows_[shown_[static_cast<std::size_t>(row)]];
  return folderPath(row) / ("mesaj." + std::string(r.field(InboxRow::Kind)));
}

// The shown rows as text, in the table's order, under a heading line. The cells must follow the
// order of kCsvColumns, as nothing else ties a value to its heading.
std::vector<std::vector<std::string>> InboxModel::shownTable() const {
  std::vector<std::vector<std::string>> out;
  out.reserve(shown_.size() + 1);
  out.emplace_back(std::begin(texts::inbox::kCsvColumns), std::end(texts::inbox::kCsvColumns));
  for (std::size_t p = 0; p < shown_.size(); ++p) {
    const InboxRow& r = rows_[shown_[p]];
    const int row = static_cast<int>(p);
    // The two marks run opposite ways: forwarded is "da" or "nu", while the read column has "da"
    // for a read message and stays empty for an unread one.
    out.push_back(
        {codeCell(shownDate(r)), codeCell(r.field(InboxRow::Cif)),
         freeCell(r.field(InboxRow::Tip)), freeCell(r.field(InboxRow::Detalii)),
         codeCell(r.field(InboxRow::Id)), r.has(InboxRow::kForwarded) ? "da" : "nu",
         r.has(InboxRow::kUnread) ? "" : "da", codeCell(r.field(InboxRow::Number)),
         shownIssueDate(codeCell(r.field(InboxRow::IssueDate))),
         shownIssueDate(codeCell(r.field(InboxRow::DueDate))),
         freeCell(r.field(InboxRow::Party)), codeCell(r.field(InboxRow::PartyTaxId)),
         shownAmount(r, false, false), codeCell(r.field(InboxRow::Currency)),
         freeCell(filePath(row).string())});
  }
  return out;
}

}  // namespace kelvarin::app
