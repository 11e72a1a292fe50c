#include "app/inbox/inbox_view.hpp"

#include "app/firms/firm_register.hpp"

#include <fmt/format.h>

#include <QClipboard>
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
constexpr int kMaxWidth[InboxModel::ColumnCount] = {
    // date, CIF, type, partner, number, amount
    150, 120, 210, 280, 170, 170,
    // details, id, forwarded, new, issue date, partner's CIF, firm
    0, 130, 70, 60, 110, 140, 260};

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
  auto update = [this, firms] {
    const auto names = firms->firms()->names();
    model_->setFirmNames(std::unordered_map<std::string, std::string>(names.begin(), names.end()));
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
  filter_->setClearButtonEnabled(true);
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
  header->hideSection(InboxModel::IssueDateColumn);
  header->hideSection(InboxModel::PartyTaxIdColumn);
  // The firm's name reads beside its CIF.
  header->moveSection(header->visualIndex(InboxModel::FirmColumn),
                      header->visualIndex(InboxModel::CifColumn) + 1);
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
  connect(model_, &InboxModel::countsChanged, this, [this] {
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
            if (current.isValid()) showRow(current.row());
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
  connect(header, &QHeaderView::sectionResized, this, [this](int column, int, int) {
    if (fitting_ || restoring_ || !dragging_ || column == InboxModel::DetaliiColumn) return;
    userWidths_ = true;
    stateChanged();
  });
  connect(header, &QHeaderView::sectionMoved, this, &InboxView::stateChanged);
  connect(header, &QHeaderView::sortIndicatorChanged, this, &InboxView::stateChanged);
  connect(splitter_, &QSplitter::splitterMoved, this, &InboxView::stateChanged);
  connect(pane_, &MessagePane::titleChanged, paneWindow_, &QWidget::setWindowTitle);
  connect(openOutput_, &QPushButton::clicked, this, &InboxView::openOutputFolder);
  connect(export_, &QPushButton::clicked, this, &InboxView::exportCsv);

  paneWindow_->installEventFilter(this);
  restoreViewState();
  placePane();
  updateCount();
  updateTotals();
}

InboxView::~InboxView() { saveViewState(); }

bool InboxView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == table_->horizontalHeader()->viewport()) {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
        dragging_ = true;
        break;
      case QEvent::MouseButtonRelease:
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
  if (userWidths_) return;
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
    header->resizeSection(c, std::clamp(w, 40, std::max(40, kMaxWidth[c])));
  }
  fitting_ = false;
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
      // The details take what is left, whatever the file says.
      header->setSectionResizeMode(InboxModel::DetaliiColumn, QHeaderView::Stretch);
      model_->sort(header->sortIndicatorSection(), header->sortIndicatorOrder());
    }
    savedSplitter_ = s.value(kKeySplitter).toByteArray();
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
  s.setValue(kKeyHeader, table_->horizontalHeader()->saveState());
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
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->addAction(q(texts::inbox::kOpen), this, [this, row] { openRow(row); });
  menu->addAction(q(texts::inbox::kOpenFolder), this, [this, row] { openFolderOf(row); });
  menu->addAction(q(texts::inbox::kCopyPath), this, [this, row] { copyPathOf(row); });
  return menu;
}

QMenu* InboxView::columnsMenu() {
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QHeaderView* header = table_->horizontalHeader();
  for (int c = 0; c < InboxModel::ColumnCount; ++c) {
    QAction* a = menu->addAction(q(texts::inbox::kColumns[c]));
    a->setCheckable(true);
    a->setChecked(!header->isSectionHidden(c));
    // The details column always shows: it takes what the others leave.
    a->setEnabled(c != InboxModel::DetaliiColumn);
    connect(a, &QAction::toggled, this, [this, header, c](bool on) {
      fitting_ = true;
      header->setSectionHidden(c, !on);
      fitting_ = false;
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
