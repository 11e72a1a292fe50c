#include "app/inbox/inbox_view.hpp"

#include "app/firms/firm_register.hpp"

#include <fmt/format.h>

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QKeyEvent>
#include <QSignalBlocker>
#include <QToolButton>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QStyle>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

#include "agent/firms.hpp"
#include "app/inbox/csv_export.hpp"
#include "app/texts.hpp"
#include "invoice/format.hpp"
#include "util/user_dirs.hpp"
#include "app/view_state_file.hpp"

namespace kelvarin::app {

namespace fs = std::filesystem;

namespace {
QString q(const char* s) { return QString::fromUtf8(s); }
QString q(const std::string& s) { return QString::fromStdString(s); }

// The tab holds the pane beside the table from this size on: the table's
// reading columns need some 600 pixels, an invoice's lines some 500, and
// the pane some 360 of height to show more than its heading. Below it, the
// pane opens as a window of its own.
constexpr int kDockWidth = 1100;
constexpr int kDockHeight = 360;

// The widest a column grows when fitted to its content; "Detalii" takes
// what the others leave.
// The amount has no cap: it is never cut.
constexpr int kMaxWidth[InboxModel::ColumnCount] = {
    // date, firm, type, partner, number, amount, due date
    150, 260, 210, 280, 170, 0, 110,
    // details, CIF, id, forwarded, issue date, partner's CIF
    0, 120, 130, 70, 110, 140};

// When the columns do not fit: the details give way first (below this
// width they are hidden), then the names shrink to this (an elided name
// still says whose it is), then the columns hide in this order, the least
// needed first. The number and the amount never give way.
constexpr int kMinDetails = 120;
constexpr int kMinName = 110;
constexpr int kGiveWayOrder[] = {
    InboxModel::IdColumn,      InboxModel::ForwardedColumn, InboxModel::PartyTaxIdColumn,
    InboxModel::IssueDateColumn, InboxModel::CifColumn,     InboxModel::DueDateColumn,
    InboxModel::TipColumn,     InboxModel::FirmColumn,      InboxModel::DateColumn};

// Keys of the quick filters in the view's state file.
constexpr const char* kKeyDirection = "inbox/filter/direction";
constexpr const char* kKeyFirm = "inbox/filter/firm";
constexpr const char* kKeyPeriod = "inbox/filter/period";
constexpr const char* kKeyFrom = "inbox/filter/from";
constexpr const char* kKeyTo = "inbox/filter/to";
constexpr const char* kKeyPartner = "inbox/filter/partner";
constexpr const char* kKeyPartnerName = "inbox/filter/partnerName";
constexpr const char* kKeyUnread = "inbox/filter/unread";
// The period's entries after "Oricând".
enum Period { AnyTime, ThisMonth, LastMonth, ThisQuarter, ThisYear, Interval };

int dayKey(const QDate& d) { return d.isValid() ? d.year() * 10000 + d.month() * 100 + d.day() : 0; }

// Keys of the view's state file.
constexpr const char* kKeyColumns = "inbox/columns";
constexpr const char* kKeyHeader = "inbox/header";
// Widths set by a user's drag. (An earlier key of this name was also set
// by the program's own resizes, so it is not read.)
constexpr const char* kKeyUserWidths = "inbox/widthsByUser";
constexpr const char* kKeySplitter = "inbox/splitter";
constexpr const char* kKeyPaneWindow = "inbox/paneWindow";

// The columns a saved header belongs to: a state saved for other columns
// is not applied.
QString columnsSignature() {
  QStringList names;
  for (const char* c : texts::inbox::kColumns) names << q(c);
  return names.join(QLatin1Char('|'));
}

// One group's sums: "79,50 EUR; 902,00 RON".
std::string sumsText(const InboxModel::Sums& sums) {
  std::string out;
  for (const auto& [currency, sum] : sums) {
    if (!out.empty()) out += texts::inbox_totals::kCurrencySeparator;
    out += invoice::FormatAmount(sum.text(), currency);
  }
  return out;
}

}  // namespace

void InboxView::setFirmRegister(FirmRegister* firms) {
  model_->setFirms(firms->firms());
  auto update = [this, firms] {
    const auto names = firms->firms()->names();
    model_->setFirmNames(std::unordered_map<std::string, std::string>(names.begin(), names.end()));
    model_->partnerMarksChanged();
  };
  update();
  connect(firms, &FirmRegister::changed, this, update);
  pane_->setFirmRegister(firms);
}

fs::path viewStatePath() {
  const fs::path dir = util::userDir(util::UserDir::State);
  return dir.empty() ? fs::path() : dir / "view-state.ini";
}

InboxView::InboxView(InboxSeams seams, QWidget* parent)
    : QWidget(parent), seams_(std::move(seams)), model_(new InboxModel(this)) {
  if (!seams_.openUrl) seams_.openUrl = [](const QUrl& u) { return QDesktopServices::openUrl(u); };
  if (!seams_.saveCsvPath) {
    seams_.saveCsvPath = [](QWidget* parent) -> std::optional<QString> {
      const QString path = QFileDialog::getSaveFileName(
          parent, q(texts::inbox::kExportTitle),
          QDir::home().filePath(q(texts::inbox::kExportName)), QStringLiteral("CSV (*.csv)"));
      if (path.isEmpty()) return std::nullopt;
      return path;
    };
  }
  if (!seams_.error) {
    seams_.error = [](QWidget* parent, const QString& text) {
      QMessageBox::critical(parent, QString(), text);
    };
  }
  if (!seams_.savePdfPath) {
    seams_.savePdfPath = [](QWidget* parent, const QString& suggested) -> std::optional<QString> {
      const QString path = QFileDialog::getSaveFileName(
          parent, q(texts::pane::kSavePdfTitle), suggested, QStringLiteral("PDF (*.pdf)"));
      if (path.isEmpty()) return std::nullopt;
      return path;
    };
  }
  if (!seams_.saveAttachmentPath) {
    seams_.saveAttachmentPath = [](QWidget* parent,
                                   const QString& suggested) -> std::optional<QString> {
      const QString path =
          QFileDialog::getSaveFileName(parent, q(texts::attachments::kSaveTitle), suggested);
      if (path.isEmpty()) return std::nullopt;
      return path;
    };
  }
  if (!seams_.print) {
    seams_.print = [](QWidget* parent, QPrinter& printer) {
      QPrintDialog dialog(&printer, parent);
      return dialog.exec() == QDialog::Accepted;
    };
  }
  if (seams_.viewState.empty()) seams_.viewState = viewStatePath();

  filter_ = new QLineEdit(this);
  filter_->setPlaceholderText(q(texts::inbox::kFilterPlaceholder));
  filter_->setAccessibleName(q(texts::inbox::kFilterName));
  filter_->setClearButtonEnabled(true);
  // Escape clears it (and, empty, leaves Escape to the window).
  auto* clear = new QShortcut(QKeySequence(Qt::Key_Escape), filter_);
  clear->setContext(Qt::WidgetShortcut);
  connect(clear, &QShortcut::activated, filter_, &QLineEdit::clear);
  auto* find = new QShortcut(QKeySequence::Find, this);
  find->setContext(Qt::WindowShortcut);
  connect(find, &QShortcut::activated, this, [this] {
    filter_->setFocus(Qt::ShortcutFocusReason);
    filter_->selectAll();
  });

  namespace f = texts::inbox_filters;
  direction_ = new QComboBox(this);
  direction_->addItem(q(f::kDirectionAll));
  for (const char* d : f::kDirections) direction_->addItem(q(d));
  firm_ = new QComboBox(this);
  firm_->addItem(q(f::kFirmAll), QString());
  firm_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  firm_->setMinimumContentsLength(12);
  period_ = new QComboBox(this);
  period_->addItem(q(f::kPeriodAll));
  for (const char* p : f::kPeriods) period_->addItem(q(p));
  period_->setToolTip(q(f::kPeriodTip));
  from_ = new QDateEdit(QDate::currentDate().addMonths(-1), this);
  to_ = new QDateEdit(QDate::currentDate(), this);
  for (QDateEdit* e : {from_, to_}) {
    e->setCalendarPopup(true);
    e->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    e->hide();
  }
  partner_ = new QToolButton(this);
  partner_->setToolTip(q(f::kPartnerTip));
  partner_->hide();
  unread_ = new QCheckBox(q(f::kOnlyUnread), this);
  markAll_ = new QPushButton(q(f::kMarkAllRead), this);
  count_ = new QLabel(this);
  // Long texts (the count while loading, totals in many currencies) are
  // cut by a narrow window rather than widening it.
  count_->setMinimumWidth(1);
  openOutput_ = new QPushButton(q(texts::inbox::kOpenOutput), this);
  export_ = new QPushButton(q(texts::inbox::kExport), this);

  table_ = new QTableView(this);
  table_->setModel(model_);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setWordWrap(false);
  table_->setAlternatingRowColors(true);
  table_->setContextMenuPolicy(Qt::CustomContextMenu);
  // Rows of one height and no row header: a table of 100,000 rows lays out
  // without measuring each one.
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
  QHeaderView* header = table_->horizontalHeader();
  header->setSortIndicator(InboxModel::DateColumn, Qt::DescendingOrder);
  header->setSectionResizeMode(QHeaderView::Interactive);
  header->setSectionResizeMode(InboxModel::DetaliiColumn, QHeaderView::Stretch);
  header->setStretchLastSection(false);
  header->setSectionsMovable(true);
  header->setHighlightSections(false);
  header->setContextMenuPolicy(Qt::CustomContextMenu);
  for (int c = InboxModel::DetaliiColumn + 1; c < InboxModel::ColumnCount; ++c) {
    header->hideSection(c);
  }
  table_->setSortingEnabled(true);
  fitColumns();

  totals_ = new QLabel(this);
  totals_->setMinimumWidth(1);
  totals_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  pane_ = new MessagePane(seams_, this);
  paneWindow_ = new QWidget(this, Qt::Window);
  paneWindow_->setAttribute(Qt::WA_ShowWithoutActivating);
  auto* paneBox = new QVBoxLayout(paneWindow_);
  paneBox->setContentsMargins(6, 6, 6, 6);
  // Escape closes the pane's window, as it would a dialog.
  auto* close = new QShortcut(QKeySequence(Qt::Key_Escape), paneWindow_);
  connect(close, &QShortcut::activated, paneWindow_, &QWidget::close);

  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  top->addWidget(filter_, 1);
  top->addWidget(count_);
  top->addWidget(openOutput_);
  top->addWidget(export_);
  auto* filters = new QHBoxLayout;
  filters->setContentsMargins(0, 0, 0, 0);
  filters->addWidget(direction_);
  filters->addWidget(firm_);
  filters->addWidget(period_);
  filters->addWidget(from_);
  filters->addWidget(to_);
  filters->addWidget(partner_);
  filters->addWidget(unread_);
  filters->addStretch(1);
  filters->addWidget(markAll_);
  auto* left = new QWidget(this);
  auto* leftBox = new QVBoxLayout(left);
  leftBox->setContentsMargins(0, 0, 0, 0);
  leftBox->setSpacing(2);
  leftBox->addWidget(table_, 1);
  leftBox->addWidget(totals_);
  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setChildrenCollapsible(false);
  splitter_->addWidget(left);
  splitter_->setStretchFactor(0, 3);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->addLayout(top);
  box->addLayout(filters);
  box->addWidget(splitter_, 1);

  fitTimer_ = new QTimer(this);
  fitTimer_->setSingleShot(true);
  fitTimer_->setInterval(150);
  connect(fitTimer_, &QTimer::timeout, this, [this] {
    fitColumns();
    updateTotals();
  });
  saveTimer_ = new QTimer(this);
  saveTimer_->setSingleShot(true);
  saveTimer_->setInterval(500);
  connect(saveTimer_, &QTimer::timeout, this, &InboxView::saveViewState);

  connect(filter_, &QLineEdit::textChanged, model_, &InboxModel::setFilter);
  for (QComboBox* c : {direction_, firm_, period_}) {
    connect(c, &QComboBox::currentIndexChanged, this, &InboxView::applyQuickFilter);
  }
  for (QDateEdit* e : {from_, to_}) {
    connect(e, &QDateEdit::dateChanged, this, &InboxView::applyQuickFilter);
  }
  connect(unread_, &QCheckBox::toggled, this, &InboxView::applyQuickFilter);
  connect(partner_, &QToolButton::clicked, this, [this] { setPartnerFilter({}, {}); });
  connect(markAll_, &QPushButton::clicked, model_, &InboxModel::setAllShownRead);
  firmsTimer_ = new QTimer(this);
  firmsTimer_->setSingleShot(true);
  firmsTimer_->setInterval(200);
  connect(firmsTimer_, &QTimer::timeout, this, &InboxView::updateFirms);
  connect(model_, &InboxModel::unreadChanged, firmsTimer_, qOverload<>(&QTimer::start));
  // A row shown for a second has been read.
  readTimer_ = new QTimer(this);
  readTimer_->setSingleShot(true);
  readTimer_->setInterval(1000);
  connect(readTimer_, &QTimer::timeout, this, [this] {
    const int row = table_->currentIndex().row();
    const InboxRow* r = model_->shownRow(row);
    if (r != nullptr && r->field(InboxRow::Id) == readingId_) model_->setRead({row}, true);
  });
  connect(model_, &InboxModel::countsChanged, this, [this] {
    firmsTimer_->start();
    updateCount();
    updateTotals();
    if (!userWidths_) fitTimer_->start();
  });
  connect(model_, &InboxModel::dataChanged, this, [this] { fitTimer_->start(); });
  connect(model_, &InboxModel::loadingChanged, this, [this] {
    updateCount();
    // Each load ends with widths for what it brought.
    if (!model_->loading() && !userWidths_) fitTimer_->start();
  });
  connect(model_, &InboxModel::notice, this, &InboxView::notice);
  connect(model_, &InboxModel::loadFailed, this, [this](const QString& text) {
    count_->setText(q(fmt::format(texts::inbox::kErrRead, text.toStdString())));
  });
  // A row selected (a click, the arrow keys) shows in the pane.
  connect(table_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) {
            if (!current.isValid()) return;
            showRow(current.row());
            const InboxRow* r = model_->shownRow(current.row());
            if (r != nullptr && r->has(InboxRow::kUnread)) {
              readingId_ = std::string(r->field(InboxRow::Id));
              readTimer_->start();
            } else {
              readTimer_->stop();
            }
          });
  // Double-click and Enter: an invoice comes to the front; any other
  // message opens in the desktop's viewer.
  connect(table_, &QAbstractItemView::activated, this, [this](const QModelIndex& i) {
    if (i.data(InboxModel::KindRole).toString() == QLatin1String("zip")) {
      showRow(i.row(), true);
    } else {
      openRow(i.row());
    }
  });
  connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    const QModelIndex i = table_->indexAt(at);
    if (!i.isValid()) return;
    QMenu* menu = contextMenu(i.row());
    menu->popup(table_->viewport()->mapToGlobal(at));
  });
  connect(header, &QWidget::customContextMenuRequested, this, [this, header](const QPoint& at) {
    columnsMenu()->popup(header->mapToGlobal(at));
  });
  // Only a width the user drags (or double-clicks to fit) is the user's:
  // the header's own resizes (a new model, a section shown, a restore) and
  // the fitting here are not.
  header->viewport()->installEventFilter(this);
  connect(header, &QHeaderView::sectionResized, this, [this, header](int column, int, int size) {
    if (fitting_ || restoring_ || !dragging_ || column == InboxModel::DetaliiColumn) return;
    if (!userWidths_) {
      // From now on every width is the user's, as it stands.
      for (int c = 0; c < InboxModel::ColumnCount; ++c) want_[c] = header->sectionSize(c);
    }
    userWidths_ = true;
    want_[column] = size;
    stateChanged();
  });
  table_->viewport()->installEventFilter(this);
  connect(header, &QHeaderView::sectionMoved, this, &InboxView::stateChanged);
  connect(header, &QHeaderView::sortIndicatorChanged, this, &InboxView::stateChanged);
  connect(splitter_, &QSplitter::splitterMoved, this, &InboxView::stateChanged);
  connect(pane_, &MessagePane::titleChanged, paneWindow_, &QWidget::setWindowTitle);
  connect(openOutput_, &QPushButton::clicked, this, &InboxView::openOutputFolder);
  connect(export_, &QPushButton::clicked, this, &InboxView::exportCsv);

  paneWindow_->installEventFilter(this);
  for (int c = 0; c < InboxModel::ColumnCount; ++c) want_[c] = header->sectionSize(c);
  restoreViewState();
  applyQuickFilter();
  placePane();
  updateCount();
  updateTotals();
}

InboxView::~InboxView() { saveViewState(); }

bool InboxView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == table_->viewport() && event->type() == QEvent::Resize) {
    giveWay();
    return QWidget::eventFilter(watched, event);
  }
  if (watched == table_->horizontalHeader()->viewport()) {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
        dragging_ = true;
        break;
      case QEvent::MouseButtonRelease:
        dragging_ = false;
        giveWay();  // the user's widths, as far as they fit
        break;
      case QEvent::Leave:
      case QEvent::Hide:
        dragging_ = false;
        break;
      default:
        break;
    }
    return QWidget::eventFilter(watched, event);
  }
  if (watched == paneWindow_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize) &&
      paneWindow_->isVisible()) {
    stateChanged();
  }
  return QWidget::eventFilter(watched, event);
}

bool InboxView::paneDocked() const { return pane_->parentWidget() == splitter_; }

void InboxView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placePane();
}

void InboxView::placePane() {
  const bool dock = width() >= kDockWidth && height() >= kDockHeight;
  if (dock == paneDocked() && pane_->parentWidget() != this) return;
  if (dock) {
    splitter_->addWidget(pane_);
    splitter_->setStretchFactor(1, 2);
    pane_->show();
    paneWindow_->hide();
    if (savedSplitter_.isEmpty() || !splitter_->restoreState(savedSplitter_)) {
      const int w = splitter_->width();
      splitter_->setSizes({w * 11 / 20, w - w * 11 / 20});
    }
  } else {
    // Out of the splitter into its window, which opens with the next row
    // shown.
    paneWindow_->layout()->addWidget(pane_);
    pane_->show();
  }
}

void InboxView::updateCount() {
  std::string text = fmt::format(texts::inbox::kCount, model_->rowCount(), model_->totalCount());
  if (model_->loading()) text += texts::inbox::kLoading;
  count_->setText(q(text));
}

void InboxView::updateTotals() {
  const auto totals = model_->shownTotals();
  if (totals.empty() && totals.notCounted == 0) {
    totals_->setText(q(texts::inbox::kTotalsNone));
    return;
  }
  namespace t = texts::inbox_totals;
  std::string line;
  const auto add = [&](const char* format, const InboxModel::Sums& sums) {
    if (sums.empty()) return;
    if (!line.empty()) line += t::kGroupSeparator;
    line += fmt::format(fmt::runtime(format), sumsText(sums));
  };
  add(t::kReceived, totals.received);
  add(t::kSent, totals.sent);
  add(t::kOther, totals.other);
  if (totals.notCounted > 0) {
    line += t::kGroupSeparator;
    line += totals.notCounted == 1 ? std::string(t::kNotCountedOne)
                                   : fmt::format(fmt::runtime(t::kNotCounted), totals.notCounted);
  }
  totals_->setText(q(line));
}

void InboxView::resetColumnWidths() {
  userWidths_ = false;
  fitColumns();
  stateChanged();
}

void InboxView::fitColumns() {
  if (userWidths_) {
    giveWay();
    return;
  }
  QHeaderView* header = table_->horizontalHeader();
  const QFontMetrics head(header->font());
  // A cell's text as the table draws it: the row's own font (a new row is
  // bold), the style's margin at either side, the grid line. Measured with
  // the fonts' metrics, not a layout per cell: the GUI thread fits often.
  QFont boldFont = table_->font();
  boldFont.setBold(true);
  const QFontMetrics plain(table_->font());
  const QFontMetrics bold(boldFont);
  const int margins =
      2 * (table_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table_) + 1) +
      (table_->showGrid() ? 1 : 0) + 2;
  // The first rows stand for the rest: measuring 100,000 would cost more
  // than the widths are worth.
  const int rows = std::min(model_->rowCount(), 300);
  fitting_ = true;
  for (int c = 0; c < InboxModel::ColumnCount; ++c) {
    if (c == InboxModel::DetaliiColumn) continue;
    // Room for the sort arrow beside the title.
    int w = head.horizontalAdvance(model_->headerData(c, Qt::Horizontal).toString()) + 30;
    for (int r = 0; r < rows; ++r) {
      const QModelIndex i = model_->index(r, c);
      const QString text = i.data().toString();
      if (text.isEmpty()) continue;
      const bool isBold = i.data(Qt::FontRole).value<QFont>().bold();
      w = std::max(w, (isBold ? bold : plain).horizontalAdvance(text) + margins);
    }
    want_[c] = c == InboxModel::AmountColumn ? std::max(w, amountWidth())
                                             : std::clamp(w, 40, std::max(40, kMaxWidth[c]));
  }
  fitting_ = false;
  giveWay();
}

int InboxView::amountWidth() const {
  // The bold font of an unread row: the widest the text is drawn.
  QFont boldFont = table_->font();
  boldFont.setBold(true);
  const QFontMetrics bold(boldFont);
  const int margins =
      2 * (table_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table_) + 1) +
      (table_->showGrid() ? 1 : 0) + 2;
  int w = 0;
  for (const QString& text : model_->widestAmounts()) {
    w = std::max(w, bold.horizontalAdvance(text) + margins);
  }
  return w;
}

void InboxView::giveWay() {
  QHeaderView* h = table_->horizontalHeader();
  const int room = table_->viewport()->width();
  if (givingWay_ || room <= 0) return;
  using M = InboxModel;
  std::bitset<M::ColumnCount> show;
  std::array<int, M::ColumnCount> w = want_;
  for (int c = 0; c < M::ColumnCount; ++c) show[c] = !h->isSectionHidden(c) || gaveWay_[c];
  // Never an amount cut, whatever width it was given.
  w[M::AmountColumn] = std::max(w[M::AmountColumn], amountWidth());
  const auto total = [&] {
    int sum = 0;
    for (int c = 0; c < M::ColumnCount; ++c) {
      if (show[c] && c != M::DetaliiColumn) sum += w[c];
    }
    return sum;
  };
  if (show[M::DetaliiColumn] && total() + kMinDetails > room) show[M::DetaliiColumn] = false;
  for (int c : {M::PartyColumn, M::FirmColumn}) {
    if (show[c] && total() > room) w[c] = std::max(std::min(w[c], kMinName), w[c] - (total() - room));
  }
  for (int c : kGiveWayOrder) {
    if (show[c] && total() > room) show[c] = false;
  }
  if (show[M::PartyColumn] && total() > room) {
    w[M::PartyColumn] = std::max(40, w[M::PartyColumn] - (total() - room));
  }
  // What a hidden column left goes back to the names, up to their width.
  for (int c : {M::PartyColumn, M::FirmColumn}) {
    if (show[c] && total() < room) w[c] = std::min(want_[c], w[c] + (room - total()));
  }
  givingWay_ = true;
  fitting_ = true;
  for (int c = 0; c < M::ColumnCount; ++c) {
    const bool userHidden = h->isSectionHidden(c) && !gaveWay_[c];
    if (userHidden) continue;
    gaveWay_[c] = !show[c];
    if (h->isSectionHidden(c) != !show[c]) h->setSectionHidden(c, !show[c]);
    if (show[c] && c != M::DetaliiColumn && h->sectionSize(c) != w[c]) h->resizeSection(c, w[c]);
  }
  fitting_ = false;
  givingWay_ = false;
}

void InboxView::stateChanged() {
  if (!restoring_) saveTimer_->start();
}

void InboxView::restoreViewState() {
  restoring_ = true;
  ViewStateFile file(seams_.viewState);
  if (file.ignored()) {
    // Said in the window's log once it listens; the file is replaced by the
    // next save.
    const QString line = q(fmt::format(texts::kLogFileIgnored, *file.ignored()));
    QMetaObject::invokeMethod(this, [this, line] { emit notice(line); }, Qt::QueuedConnection);
  }
  if (!file.settings().allKeys().isEmpty()) {
    QSettings& s = file.settings();
    QHeaderView* header = table_->horizontalHeader();
    if (s.value(kKeyColumns).toString() == columnsSignature() &&
        header->restoreState(s.value(kKeyHeader).toByteArray())) {
      userWidths_ = s.value(kKeyUserWidths, false).toBool();
      gaveWay_.reset();
      for (int c = 0; c < InboxModel::ColumnCount; ++c) want_[c] = header->sectionSize(c);
      // The details take what is left, whatever the file says.
      header->setSectionResizeMode(InboxModel::DetaliiColumn, QHeaderView::Stretch);
      model_->sort(header->sortIndicatorSection(), header->sortIndicatorOrder());
    }
    savedSplitter_ = s.value(kKeySplitter).toByteArray();
    // The quick filters, as they were left (within the entries' range).
    const auto pick = [&](QComboBox* box, const char* key) {
      const int i = s.value(key, 0).toInt();
      box->setCurrentIndex(i >= 0 && i < box->count() ? i : 0);
    };
    pick(direction_, kKeyDirection);
    pick(period_, kKeyPeriod);
    const QString firm = s.value(kKeyFirm).toString();
    if (!firm.isEmpty()) {
      firm_->addItem(firm, firm);
      firm_->setCurrentIndex(firm_->count() - 1);
    }
    for (auto [edit, key] : {std::pair{from_, kKeyFrom}, std::pair{to_, kKeyTo}}) {
      const QDate d = QDate::fromString(s.value(key).toString(), Qt::ISODate);
      if (d.isValid()) edit->setDate(d);
    }
    unread_->setChecked(s.value(kKeyUnread, false).toBool());
    partnerCif_ = s.value(kKeyPartner).toString().toStdString();
    partnerName_ = s.value(kKeyPartnerName).toString().toStdString();
    paneGeometryKnown_ = paneWindow_->restoreGeometry(s.value(kKeyPaneWindow).toByteArray());
  }
  restoring_ = false;
}

void InboxView::saveViewState() {
  saveTimer_->stop();
  if (seams_.viewState.empty()) return;
  // What the file holds besides this view's values is kept.
  ViewStateFile file(seams_.viewState);
  QSettings& s = file.settings();
  s.setValue(kKeyColumns, columnsSignature());
  {
    // The header as the user left it: the columns that gave way for want
    // of room are shown in the file, and come back where there is room.
    QHeaderView* h = table_->horizontalHeader();
    fitting_ = true;
    for (int c = 0; c < InboxModel::ColumnCount; ++c) {
      if (gaveWay_[c]) h->setSectionHidden(c, false);
    }
    s.setValue(kKeyHeader, h->saveState());
    for (int c = 0; c < InboxModel::ColumnCount; ++c) {
      if (gaveWay_[c]) h->setSectionHidden(c, true);
    }
    fitting_ = false;
  }
  s.setValue(kKeyDirection, direction_->currentIndex());
  s.setValue(kKeyFirm, firm_->currentData().toString());
  s.setValue(kKeyPeriod, period_->currentIndex());
  s.setValue(kKeyFrom, from_->date().toString(Qt::ISODate));
  s.setValue(kKeyTo, to_->date().toString(Qt::ISODate));
  s.setValue(kKeyPartner, QString::fromStdString(partnerCif_));
  s.setValue(kKeyPartnerName, QString::fromStdString(partnerName_));
  s.setValue(kKeyUnread, unread_->isChecked());
  s.setValue(kKeyUserWidths, userWidths_);
  // The splitter's place is the one it had with the pane in it.
  if (paneDocked()) savedSplitter_ = splitter_->saveState();
  s.setValue(kKeySplitter, savedSplitter_);
  s.setValue(kKeyPaneWindow, paneWindow_->saveGeometry());
  // A view state that cannot be kept is only the default view next time.
  (void)file.save();
}

bool InboxView::open(const fs::path& p) {
  if (seams_.openUrl(QUrl::fromLocalFile(QString::fromStdString(p.string())))) return true;
  seams_.error(window(), q(fmt::format(texts::inbox::kErrOpen, p.string())));
  return false;
}

void InboxView::showRow(int row, bool raise) {
  const InboxRow* r = model_->shownRow(row);
  if (r == nullptr) return;
  PaneMessage m;
  m.message.DataCreare = r->field(InboxRow::Date);
  m.message.CIF = r->field(InboxRow::Cif);
  m.message.Tip = r->field(InboxRow::Tip);
  m.message.ID = r->field(InboxRow::Id);
  m.message.Detalii = r->field(InboxRow::Detalii);
  m.folder = model_->folderPath(row);
  m.kind = r->field(InboxRow::Kind);
  m.forwarded = r->has(InboxRow::kForwarded);
  pane_->showMessage(m);
  if (paneDocked()) return;
  if (!paneWindow_->isVisible()) {
    if (!paneGeometryKnown_) {
      paneGeometryKnown_ = true;
      // First time: a page's width, most of the screen's height, beside the
      // main window when there is room.
      QRect room = screen()->availableGeometry();
      const QSize size(std::min(860, room.width()), std::min(room.height() * 9 / 10, 1000));
      paneWindow_->resize(size);
      const QRect main = window()->frameGeometry();
      const int x = main.right() + size.width() <= room.right() ? main.right() + 1
                                                                : room.right() - size.width();
      paneWindow_->move(std::max(room.left(), x), room.top() + (room.height() - size.height()) / 2);
    }
    paneWindow_->show();
  }
  if (raise) {
    paneWindow_->raise();
    paneWindow_->activateWindow();
  }
}

void InboxView::openRow(int row) {
  const fs::path p = model_->filePath(row);
  if (!p.empty()) open(p);
}

void InboxView::openFolderOf(int row) {
  const fs::path p = model_->folderPath(row);
  if (!p.empty()) open(p);
}

void InboxView::copyPathOf(int row) {
  const fs::path p = model_->filePath(row);
  if (!p.empty()) QGuiApplication::clipboard()->setText(QString::fromStdString(p.string()));
}

QMenu* InboxView::contextMenu(int row) {
  namespace f = texts::inbox_filters;
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->addAction(q(texts::inbox::kOpen), this, [this, row] { openRow(row); });
  menu->addAction(q(texts::inbox::kOpenFolder), this, [this, row] { openFolderOf(row); });
  menu->addAction(q(texts::inbox::kCopyPath), this, [this, row] { copyPathOf(row); });
  menu->addSeparator();
  if (model_->unread(row)) {
    menu->addAction(q(f::kMarkRead), this, [this, row] { model_->setRead({row}, true); });
  } else {
    menu->addAction(q(f::kMarkUnread), this, [this, row] { model_->setRead({row}, false); });
  }
  menu->addAction(q(f::kMarkAllRead), model_, &InboxModel::setAllShownRead);
  if (const InboxRow* r = model_->shownRow(row);
      r != nullptr && !agent::CifDigits(r->field(InboxRow::PartyTaxId)).empty()) {
    const std::string cif = agent::CifDigits(r->field(InboxRow::PartyTaxId));
    const std::string name(r->field(InboxRow::Party));
    menu->addAction(q(f::kOnlyPartner), this, [this, cif, name] { setPartnerFilter(cif, name); });
  }
  return menu;
}

void InboxView::setPartnerFilter(const std::string& cif, const std::string& name) {
  partnerCif_ = cif;
  partnerName_ = name;
  applyQuickFilter();
}

void InboxView::applyQuickFilter() {
  InboxModel::QuickFilter f;
  if (direction_->currentIndex() > 0) {
    f.direction = static_cast<RowDirection>(direction_->currentIndex() - 1);
  }
  f.firm = firm_->currentData().toString().toStdString();
  const QDate today = QDate::currentDate();
  const QDate month(today.year(), today.month(), 1);
  const int period = period_->currentIndex();
  switch (period) {
    case ThisMonth:
      f.from = dayKey(month), f.to = dayKey(month.addMonths(1).addDays(-1));
      break;
    case LastMonth:
      f.from = dayKey(month.addMonths(-1)), f.to = dayKey(month.addDays(-1));
      break;
    case ThisQuarter: {
      const QDate first(today.year(), (today.month() - 1) / 3 * 3 + 1, 1);
      f.from = dayKey(first), f.to = dayKey(first.addMonths(3).addDays(-1));
      break;
    }
    case ThisYear:
      f.from = dayKey(QDate(today.year(), 1, 1)), f.to = dayKey(QDate(today.year(), 12, 31));
      break;
    case Interval:
      f.from = dayKey(from_->date()), f.to = dayKey(to_->date());
      break;
    default:
      break;
  }
  from_->setVisible(period == Interval);
  to_->setVisible(period == Interval);
  f.partner = partnerCif_;
  partner_->setVisible(!partnerCif_.empty());
  if (!partnerCif_.empty()) {
    // The partner's name from the invoice: outside text, as a cell shows it.
    const std::string who = partnerName_.empty() ? partnerCif_ : freeCell(partnerName_);
    partner_->setText(q(fmt::format(fmt::runtime(texts::inbox_filters::kPartner), who)));
  }
  f.onlyUnread = unread_->isChecked();
  model_->setQuickFilter(f);
  stateChanged();
}

void InboxView::updateFirms() {
  const auto unread = model_->unreadByFirm();
  const QString current = firm_->currentData().toString();
  const QSignalBlocker block(firm_);
  while (firm_->count() > 1) firm_->removeItem(1);
  int at = 0;
  const auto add = [&](const std::string& cif, int n) {
    // The firm's name as the table's cell shows it (the CIF until the
    // register names it).
    const std::string_view known = model_->firmNameOf(cif);
    const std::string name = known.empty() ? cif : freeCell(known);
    const std::string text =
        n > 0 ? fmt::format(fmt::runtime(texts::inbox_filters::kFirmUnread), name, n) : name;
    firm_->addItem(q(text), QString::fromStdString(cif));
    if (QString::fromStdString(cif) == current) at = firm_->count() - 1;
  };
  for (const auto& [cif, n] : unread) {
    if (!cif.empty()) add(cif, n);
  }
  // A firm chosen before its rows are in stays chosen.
  if (!current.isEmpty() && at == 0) add(current.toStdString(), 0);
  firm_->setCurrentIndex(at);
}

QMenu* InboxView::columnsMenu() {
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QHeaderView* header = table_->horizontalHeader();
  for (int c = 0; c < InboxModel::ColumnCount; ++c) {
    QAction* a = menu->addAction(q(texts::inbox::kColumns[c]));
    a->setCheckable(true);
    // The details column always shows: it takes what the others leave.
    a->setEnabled(c != InboxModel::DetaliiColumn);
    a->setChecked(!header->isSectionHidden(c) || gaveWay_[c]);
    connect(a, &QAction::toggled, this, [this, header, c](bool on) {
      fitting_ = true;
      gaveWay_[c] = false;
      header->setSectionHidden(c, !on);
      fitting_ = false;
      if (on && userWidths_) want_[c] = std::max(want_[c], 40);
      if (on && !userWidths_) fitColumns();
      stateChanged();
    });
  }
  menu->addSeparator();
  // Fitting back, after widths the user set.
  menu->addAction(q(texts::inbox::kFitColumns), this, &InboxView::resetColumnWidths);
  return menu;
}

void InboxView::openOutputFolder() {
  std::error_code ec;
  const fs::path abs = fs::absolute(model_->root(), ec);
  open(ec ? model_->root() : abs);
}

void InboxView::exportCsv() {
  const std::optional<QString> path = seams_.saveCsvPath(window());
  if (!path) return;
  const fs::path target = path->toStdString();
  if (auto r = writeCsv(target, model_->shownTable()); !r.ok()) {
    seams_.error(window(),
                 q(fmt::format(texts::inbox::kErrExport, target.string(), r.error().text())));
  }
}

}  // namespace kelvarin::app
