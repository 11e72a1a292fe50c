#include "app/inbox_view.hpp"

#include <fmt/format.h>

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QUrl>
#include <QVBoxLayout>

#include "app/csv_export.hpp"

namespace kelvarin::app {

namespace fs = std::filesystem;

namespace {
QString q(const char* s) { return QString::fromUtf8(s); }
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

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

  filter_ = new QLineEdit(this);
  filter_->setPlaceholderText(q(texts::inbox::kFilterPlaceholder));
  filter_->setClearButtonEnabled(true);
  count_ = new QLabel(this);
  openOutput_ = new QPushButton(q(texts::inbox::kOpenOutput), this);
  export_ = new QPushButton(q(texts::inbox::kExport), this);

  table_ = new QTableView(this);
  table_->setModel(model_);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setWordWrap(false);
  table_->setAlternatingRowColors(true);
  table_->setContextMenuPolicy(Qt::CustomContextMenu);
  // Rows of one height and no row header: a table of 100,000 rows lays out
  // without measuring each one.
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
  table_->horizontalHeader()->setSortIndicator(InboxModel::DateColumn, Qt::DescendingOrder);
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setSortingEnabled(true);
  table_->setColumnWidth(InboxModel::DetaliiColumn, 260);

  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  top->addWidget(filter_, 1);
  top->addWidget(count_);
  top->addWidget(openOutput_);
  top->addWidget(export_);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->addLayout(top);
  box->addWidget(table_, 1);

  connect(filter_, &QLineEdit::textChanged, model_, &InboxModel::setFilter);
  connect(model_, &InboxModel::countsChanged, this, &InboxView::updateCount);
  connect(model_, &InboxModel::loadingChanged, this, &InboxView::updateCount);
  connect(model_, &InboxModel::loadFailed, this, [this](const QString& text) {
    count_->setText(q(fmt::format(texts::inbox::kErrRead, text.toStdString())));
  });
  // Double-click and Enter both activate a row.
  connect(table_, &QAbstractItemView::activated, this,
          [this](const QModelIndex& i) { openRow(i.row()); });
  connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    const QModelIndex i = table_->indexAt(at);
    if (!i.isValid()) return;
    QMenu* menu = contextMenu(i.row());
    menu->popup(table_->viewport()->mapToGlobal(at));
  });
  connect(openOutput_, &QPushButton::clicked, this, &InboxView::openOutputFolder);
  connect(export_, &QPushButton::clicked, this, &InboxView::exportCsv);
  updateCount();
}

void InboxView::updateCount() {
  std::string text = fmt::format(texts::inbox::kCount, model_->rowCount(), model_->totalCount());
  if (model_->loading()) text += texts::inbox::kLoading;
  count_->setText(q(text));
}

bool InboxView::open(const fs::path& p) {
  if (seams_.openUrl(QUrl::fromLocalFile(QString::fromStdString(p.string())))) return true;
  seams_.error(window(), q(fmt::format(texts::inbox::kErrOpen, p.string())));
  return false;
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
