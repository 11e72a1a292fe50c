// The "Mesaje" tab on the offscreen platform: the table filled from a store
// in the background, its filter, its sorting, rows that a run adds, invoice
// summaries, the open actions and the CSV export read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QToolButton>
#include <QFont>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QMainWindow>
#include <QTabWidget>
#include <QSplitter>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "archive/archive.hpp"
#include "app/inbox/csv_export.hpp"
#include "app/inbox/inbox_view.hpp"
#include "app_support.hpp"
#include "fixtures/stall_probe.hpp"
#include "inbox_support.hpp"
#include "invoice/ubl.hpp"
#include "real_store.hpp"
#include "store/reader.hpp"
#include "store/store.hpp"

namespace kelvarin::app::test {
namespace {

using M = InboxModel;

// The inbox of a small accounting firm: two clients, the usual types.
const Message kMessages[] = {
    {"10.01.2025 09:15:00", "18435725", "",
     "Factura cu id_incarcare=4001 emisa de cif_emitent=27018360", "FACTURA", "5001"},
    {"02.01.2025 10:30:00", "18435725", "", "recipisa pentru CIF 18435725, tip D300", "RECIPISA",
     "5002"},
    {"15.01.2025 14:00:00", "36710483", "77", "raspuns la solicitarea nr. 77 - fisa sintetica",
     "RASPUNS SOLICITARE", "5003"},
    {"20.12.2024 08:00:00", "36710483", "", "notificare privind platile efectuate", "PLATA", "987"},
    {"05.01.2025 16:45:10", "36710483", "", "Țesături și accesorii — declarație", "DECLARATIE ",
     "5005"},
};

// Drags the right edge of a column's heading by dx, as a user's mouse does.
void dragColumnEdge(QHeaderView* h, int column, int dx) {
  QWidget* port = h->viewport();
  const QPoint edge(h->sectionViewportPosition(column) + h->sectionSize(column) - 1,
                    h->height() / 2);
  QTest::mousePress(port, Qt::LeftButton, {}, edge);
  QMouseEvent move(QEvent::MouseMove, edge + QPoint(dx, 0), port->mapToGlobal(edge + QPoint(dx, 0)),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(port, &move);
  QTest::mouseRelease(port, Qt::LeftButton, {}, edge + QPoint(dx, 0));
}

// The cells of the first rows, each cut by its column: text the table
// draws elided. Detalii takes what the others leave, and a name (the
// partner's, the firm's) longer than its column's cap, or in a table with
// no room left, is cut by design; an amount never.
QStringList cutCells(QTableView* t, int rows) {
  QHeaderView* h = t->horizontalHeader();
  const int margin = t->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, t) + 1;
  const int grid = t->showGrid() ? 1 : 0;
  int used = 0;
  for (int c = 0; c < h->count(); ++c) used += h->isSectionHidden(c) ? 0 : h->sectionSize(c);
  const bool full = used >= t->viewport()->width() - 1;
  QStringList cut;
  for (int r = 0; r < std::min(rows, t->model()->rowCount()); ++r) {
    for (int c = 0; c < t->model()->columnCount(); ++c) {
      if (h->isSectionHidden(c) || c == InboxModel::DetaliiColumn) continue;
      const QModelIndex i = t->model()->index(r, c);
      const QString text = i.data().toString();
      const QVariant font = i.data(Qt::FontRole);
      const QFontMetrics fm(font.isValid() ? font.value<QFont>() : t->font());
      const int room = h->sectionSize(c) - grid - 2 * margin;
      if (fm.horizontalAdvance(text) <= room) continue;
      const bool name = c == InboxModel::PartyColumn || c == InboxModel::FirmColumn;
      if (name && (full || h->sectionSize(c) >= 280)) continue;
      cut << QStringLiteral("%1/%2: \"%3\" needs %4, has %5")
                 .arg(r)
                 .arg(t->model()->headerData(c, Qt::Horizontal).toString(), text)
                 .arg(fm.horizontalAdvance(text))
                 .arg(room);
    }
  }
  return cut;
}

// The number's and the amount's columns, where they are hidden, reach past
// the table's right edge, or cut an amount of any row (bold or not).
QStringList outOfView(QTableView* t) {
  QHeaderView* h = t->horizontalHeader();
  const int margin = t->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, t) + 1;
  const int grid = t->showGrid() ? 1 : 0;
  QStringList out;
  for (int c : {InboxModel::NumberColumn, InboxModel::AmountColumn}) {
    const QString name = t->model()->headerData(c, Qt::Horizontal).toString();
    if (h->isSectionHidden(c)) {
      out << name + " hidden";
      continue;
    }
    const int right = h->sectionViewportPosition(c) + h->sectionSize(c);
    if (h->sectionViewportPosition(c) < 0 || right > t->viewport()->width()) {
      out << QStringLiteral("%1 at %2..%3 of %4")
                 .arg(name)
                 .arg(h->sectionViewportPosition(c))
                 .arg(right)
                 .arg(t->viewport()->width());
    }
  }
  QFont boldFont = t->font();
  boldFont.setBold(true);
  const QFontMetrics bold(boldFont);
  const int room = h->sectionSize(InboxModel::AmountColumn) - grid - 2 * margin;
  for (int r = 0; r < t->model()->rowCount(); ++r) {
    const QString text = t->model()->index(r, InboxModel::AmountColumn).data().toString();
    if (bold.horizontalAdvance(text) > room) {
      out << QStringLiteral("%1: \"%2\" needs %3, has %4")
                 .arg(r)
                 .arg(text)
                 .arg(bold.horizontalAdvance(text))
                 .arg(room);
    }
  }
  return out;
}

class InboxTest : public InboxFixture {
 protected:
  InboxView& make(bool fill = true) {
    if (fill) {
      invoice::test::Ubl u;
      u.supplier = {"SIGMA IT SOLUTIONS SRL", "RO27018360", "J08/2701/2010"};
      u.customer = {"ALFA DISTRIBUTIE SRL", "RO18435725", "J12/1843/2011"};
      u.payable = "12345.6";
      storeRaw(root, kMessages[0], "zip", invoiceZip(root / "x.zip", u), true);
      storeRaw(root, kMessages[1], "pdf", "%PDF-1.4 r", true);
      storeRaw(root, kMessages[2], "pdf", "%PDF-1.4 s");
      storeRaw(root, kMessages[3], "pdf", "%PDF-1.4 p", true);
      storeRaw(root, kMessages[4], "bin", "x");
    }
    return makeView();
  }
};

TEST_F(InboxTest, FillsFromTheStoreNewestFirstWithMarksAndSummaries) {
  InboxView& v = make();
  waitLoaded(5);
  EXPECT_EQ(columnTexts(M::IdColumn), (QStringList{"5003", "5001", "5005", "5002", "987"}));
  EXPECT_EQ(cell(0, M::DateColumn), q("15.01.2025 14:00"));
  EXPECT_EQ(cell(0, M::TipColumn), q("RASPUNS SOLICITARE"));
  EXPECT_EQ(columnTexts(M::ForwardedColumn), (QStringList{"", "✓", "", "✓", "✓"}));
  // Nothing read yet: every row is unread, and bold.
  for (int r = 0; r < 5; ++r) {
    EXPECT_TRUE(v.model()->index(r, 0).data(Qt::FontRole).value<QFont>().bold()) << r;
  }
  EXPECT_EQ(cell(2, M::CifColumn), q("36710483"));
  EXPECT_EQ(cell(2, M::DetaliiColumn), q("Țesături și accesorii — declarație"));
  EXPECT_EQ(v.countLabel()->text(), q("5 din 5 mesaje"));

  // The invoice's summary arrives from the background and is cached.
  ASSERT_TRUE(waitFor([&] { return !cell(1, M::PartyColumn).isEmpty(); }));
  EXPECT_EQ(cell(1, M::NumberColumn), q("FCT-2025-0042"));
  EXPECT_EQ(cell(1, M::IssueDateColumn), q("02.01.2025"));
  EXPECT_EQ(cell(1, M::PartyColumn), q("SIGMA IT SOLUTIONS SRL"));
  EXPECT_EQ(cell(1, M::PartyTaxIdColumn), q("RO27018360"));
  EXPECT_EQ(cell(1, M::AmountColumn), q("12.345,60 RON"));
  // A plain "FACTURA" in the customer's inbox: the invoice says it was received.
  EXPECT_EQ(cell(1, M::TipColumn), q("Factură primită"));
  EXPECT_EQ(v.model()->index(1, M::TipColumn).data(Qt::ToolTipRole).toString(), q("FACTURA"));
  // The firm's CIF until the register names it, and in its tooltip.
  EXPECT_EQ(cell(1, M::FirmColumn), q("18435725"));
  EXPECT_EQ(v.model()->index(1, M::FirmColumn).data(Qt::ToolTipRole).toString(),
            q("CIF 18435725"));
  EXPECT_FALSE(fs::exists(root / "18435725" / "FACTURA" / "5001" / "rezumat.json"));
  EXPECT_EQ(cell(0, M::AmountColumn), QString());
}

// Where the test's inbox keeps the archive's index, and the user's data.
fs::path cacheFolderOf(const std::string& home) { return fs::path(home) / ".cache" / "kelvarin"; }
fs::path dataFolderOf(const std::string& home) {
  return fs::path(home) / ".local" / "share" / "kelvarin";
}

// The table is drawn from the archive's index, in the cache folder, never
// beside the messages; the first start deletes the inbox cache earlier
// versions kept. A later start shows the index's rows, and the walk after
// it brings in what changed on disk meanwhile (gone, rewritten, new,
// marked). A damaged index is set aside, said once, and built again.
TEST_F(InboxTest, ALaterStartShowsTheIndexAndTheWalkCorrectsIt) {
  const fs::path oldCache = cacheFolderOf(home()) / "inbox-04e530655c5b0d94.bin";
  fs::create_directories(oldCache.parent_path());
  std::ofstream(oldCache) << "KLVINBOX";
  make();
  waitLoaded(5);
  ASSERT_TRUE(waitFor([&] { return !cell(1, M::PartyColumn).isEmpty(); }));
  EXPECT_FALSE(fs::exists(oldCache));
  view.reset();
  const fs::path index = archive::IndexPath(cacheFolderOf(home()), root);
  ASSERT_TRUE(fs::is_regular_file(index));
  // The message folders hold only what the store writes.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(e.is_directory() || name == "meta.txt" || name == "ingested.orvane" ||
                name.starts_with("mesaj."))
        << e.path();
  }

  fs::remove_all(store::Store(root).dir(kMessages[1]));
  Message changed = kMessages[2];
  changed.Detalii = "raspuns corectat";
  storeRaw(root, changed, "pdf", "%PDF-1.4 s", true);
  const Message added{"16.01.2025 07:00:00", "36710483", "", "sosit intre timp", "PLATA", "6000"};
  storeRaw(root, added, "pdf", "%PDF-1.4 n");

  make(false);
  ASSERT_TRUE(waitFor([&] {
    return !view->model()->loading() && view->model()->totalCount() == 5 &&
           columnTexts(M::IdColumn).size() == 5 && columnTexts(M::IdColumn)[0] == q("6000");
  })) << columnTexts(M::IdColumn).join(",").toStdString();
  EXPECT_EQ(columnTexts(M::IdColumn), (QStringList{"6000", "5003", "5001", "5005", "987"}));
  EXPECT_EQ(cell(1, M::DetaliiColumn), q("raspuns corectat"));
  EXPECT_EQ(cell(1, M::ForwardedColumn), q("✓"));
  EXPECT_EQ(cell(2, M::NumberColumn), q("FCT-2025-0042"));
  EXPECT_EQ(cell(2, M::PartyColumn), q("SIGMA IT SOLUTIONS SRL"));
  view.reset();

  // A damaged index: set aside with one line in the log, built anew.
  {
    std::fstream f(index, std::ios::in | std::ios::out | std::ios::binary);
    f.write("not an index at all", 19);
  }
  InboxView& v = make(false);
  QSignalSpy notices(&v, &InboxView::notice);
  waitLoaded(5);
  EXPECT_EQ(columnTexts(M::IdColumn), (QStringList{"6000", "5003", "5001", "5005", "987"}));
  ASSERT_TRUE(waitFor([&] { return cell(2, M::NumberColumn) == q("FCT-2025-0042"); }));
  ASSERT_EQ(notices.size(), 1);
  EXPECT_NE(notices.at(0).at(0).toString().toStdString().find(index.string()), std::string::npos)
      << notices.at(0).at(0).toString().toStdString();
}

// What the user read is the user's own data: in the data folder, by the
// message's id, kept when the index is built again from nothing.
TEST_F(InboxTest, WhatWasReadStaysReadWhenTheIndexIsBuiltAgain) {
  make();
  waitLoaded(5);
  ASSERT_EQ(cell(1, M::IdColumn), q("5001"));
  view->model()->setRead({1, 3}, true);
  view.reset();
  EXPECT_TRUE(fs::is_regular_file(dataFolderOf(home()) / archive::kReadStateFile));
  fs::remove(archive::IndexPath(cacheFolderOf(home()), root));
  make(false);
  waitLoaded(5);
  QStringList unread;
  ASSERT_TRUE(waitFor([&] {
    unread.clear();
    for (int r = 0; r < 5; ++r) {
      if (view->model()->unread(r)) unread << cell(r, M::IdColumn);
    }
    return unread == QStringList{"5003", "5005", "987"};
  })) << unread.join(",").toStdString();
  EXPECT_TRUE(fs::is_regular_file(archive::IndexPath(cacheFolderOf(home()), root)));
}

TEST_F(InboxTest, TheFilterMatchesCifTipIdAndDetaliiAsYouType) {
  InboxView& v = make();
  waitLoaded(5);
  struct Case {
    const char* typed;
    QStringList ids;
  };
  const Case cases[] = {
      {"3671", {"5003", "5005", "987"}},  // CIF
      {"recipisa", {"5002"}},             // tip, any case
      {"PLATI", {"987"}},                 // detalii, any case
      {"98", {"987"}},                    // id
      {"emisa de cif_emitent=2701", {"5001"}},
      {"nimic de gasit", {}},
      {"", {"5003", "5001", "5005", "5002", "987"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    v.filterEdit()->clear();
    QTest::keyClicks(v.filterEdit(), QString::fromUtf8(c.typed));
    EXPECT_EQ(columnTexts(M::IdColumn), c.ids);
    EXPECT_EQ(v.countLabel()->text(),
              QString("%1 din 5 mesaje").arg(static_cast<int>(c.ids.size())));
  }
  // Diacritics are matched as typed.
  v.filterEdit()->setText(q("Țesături"));
  EXPECT_EQ(columnTexts(M::IdColumn), QStringList{"5005"});
}

TEST_F(InboxTest, SortsByEveryColumnAndKeepsTheSelectedRow) {
  InboxView& v = make();
  waitLoaded(5);
  ASSERT_TRUE(waitFor([&] { return !columnTexts(M::PartyColumn).join("").isEmpty(); }));
  struct Case {
    int column;
    Qt::SortOrder order;
    QStringList ids;
  };
  const Case cases[] = {
      {M::DateColumn, Qt::AscendingOrder, {"987", "5002", "5005", "5001", "5003"}},
      {M::CifColumn, Qt::AscendingOrder, {"5002", "5001", "987", "5005", "5003"}},
      // Received invoices first, then the other documents by SPV's type.
      {M::TipColumn, Qt::AscendingOrder, {"5001", "5005", "987", "5003", "5002"}},
      {M::IdColumn, Qt::AscendingOrder, {"987", "5001", "5002", "5003", "5005"}},  // as numbers
      {M::IdColumn, Qt::DescendingOrder, {"5005", "5003", "5002", "5001", "987"}},
      {M::ForwardedColumn, Qt::DescendingOrder, {"5001", "5002", "987", "5003", "5005"}},
      {M::AmountColumn, Qt::DescendingOrder, {"5001", "5003", "5005", "5002", "987"}},
      {M::DetaliiColumn, Qt::AscendingOrder, {"5001", "987", "5003", "5002", "5005"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    v.table()->sortByColumn(c.column, c.order);
    EXPECT_EQ(columnTexts(M::IdColumn), c.ids);
  }
  // The selection follows its row through a new order and a filter.
  v.table()->sortByColumn(M::DateColumn, Qt::DescendingOrder);
  v.table()->selectRow(3);
  ASSERT_EQ(cell(3, M::IdColumn), q("5002"));
  v.table()->sortByColumn(M::IdColumn, Qt::AscendingOrder);
  v.filterEdit()->setText("18435725");
  const QModelIndexList sel = v.table()->selectionModel()->selectedRows();
  ASSERT_EQ(sel.size(), 1);
  EXPECT_EQ(sel.front().siblingAtColumn(M::IdColumn).data().toString(), q("5002"));
}

TEST_F(InboxTest, RowsOfTheRunAppearAtOnceUnreadAndForwardedWhenUploaded) {
  InboxView& v = make();
  waitLoaded(5);
  QSignalSpy inserted(v.model(), &QAbstractItemModel::rowsInserted);

  // What the pass reports as it stores a message and forwards it.
  invoice::test::Ubl u;
  u.currency = "EUR";
  u.payable = "99.5";
  const Message fresh{"16.01.2025 07:00:00", "36710483", "", "Factura noua", "FACTURA", "6001"};
  storeRaw(root, fresh, "zip", invoiceZip(root / "y.zip", u));
  agent::Event stored;
  stored.type = agent::Event::Type::MessageStored;
  stored.message = fresh;
  stored.file = store::Store(root).dir(fresh) / "mesaj.zip";
  stored.kind = "zip";
  v.model()->onEvent(stored);
  ASSERT_EQ(inserted.size(), 1);
  EXPECT_EQ(cell(0, M::IdColumn), q("6001"));
  EXPECT_EQ(cell(0, M::ForwardedColumn), QString());
  EXPECT_TRUE(v.model()->index(0, 0).data(Qt::FontRole).value<QFont>().bold());
  EXPECT_EQ(v.countLabel()->text(), q("6 din 6 mesaje"));
  ASSERT_TRUE(waitFor([&] { return !cell(0, M::AmountColumn).isEmpty(); }));
  EXPECT_EQ(cell(0, M::AmountColumn), q("99,50 EUR"));
  // The customer's own inbox: the other party is the supplier.
  EXPECT_EQ(cell(0, M::PartyColumn), q("ALFA DISTRIBUTIE SRL"));

  agent::Event forwarded;
  forwarded.type = agent::Event::Type::MessageForwarded;
  forwarded.message = fresh;
  v.model()->onEvent(forwarded);
  EXPECT_EQ(cell(0, M::ForwardedColumn), q("✓"));

  // A message that does not pass the filter is counted, not shown.
  v.filterEdit()->setText("recipisa");
  const Message other{"17.01.2025 07:00:00", "36710483", "", "alta", "PLATA", "6002"};
  storeRaw(root, other, "pdf", "%PDF");
  v.model()->addStored(other, store::Store(root).dir(other) / "mesaj.pdf", "pdf");
  EXPECT_EQ(v.countLabel()->text(), q("1 din 7 mesaje"));

  // Reading the store again adds nothing twice; what came meanwhile from
  // elsewhere is unread, what was read stays read.
  v.filterEdit()->clear();
  ASSERT_EQ(cell(1, M::IdColumn), q("6001"));
  v.model()->setRead({1}, true);
  const Message later{"18.01.2025 07:00:00", "18435725", "", "alta", "PLATA", "6003"};
  storeRaw(root, later, "pdf", "%PDF", true);
  v.refresh();
  waitLoaded(8);
  EXPECT_EQ(v.model()->totalCount(), 8);
  EXPECT_EQ(columnTexts(M::IdColumn).mid(0, 3), (QStringList{"6003", "6002", "6001"}));
  QList<bool> bold;
  for (int r = 0; r < 3; ++r) bold << v.model()->index(r, 0).data(Qt::FontRole).isValid();
  EXPECT_EQ(bold, (QList<bool>{true, true, false}));
  EXPECT_EQ(cell(0, M::ForwardedColumn), q("✓"));

  // What the run stored reaches the index too, its invoice with it.
  auto idx = archive::Reader::OpenFile(archive::IndexPath(cacheFolderOf(home()), root));
  ASSERT_TRUE(idx.ok());
  auto held = (*idx)->rowById("6001");
  ASSERT_TRUE(held.ok() && held->has_value());
  EXPECT_EQ((*held)->payable, "99.5");
  EXPECT_EQ((*idx)->count().value(), 8u);
}

TEST_F(InboxTest, OpensTheFileItsFolderTheOutputFolderAndCopiesThePath) {
  InboxView& v = make();
  waitLoaded(5);
  const fs::path folder = fs::absolute(root / "36710483" / "RASPUNS_SOLICITARE" / "5003");
  // Enter on a row, as double-click, activates it.
  v.table()->setFocus();
  v.table()->setCurrentIndex(v.model()->index(0, 0));
  QTest::keyClick(v.table(), Qt::Key_Return);
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened.back(),
            QUrl::fromLocalFile(QString::fromStdString((folder / "mesaj.pdf").string())));
  EXPECT_EQ(v.model()->index(0, 0).data(M::PathRole).toString().toStdString(),
            (folder / "mesaj.pdf").string());

  QMenu* menu = v.contextMenu(0);
  QStringList actions;
  for (QAction* a : menu->actions()) actions << a->text();
  EXPECT_EQ(actions, (QStringList{"Deschide", "Deschide folderul", "Copiază calea", "",
                                  "Marchează ca citit", "Marchează tot ca citit"}));
  menu->actions().at(1)->trigger();
  EXPECT_EQ(opened.back(), QUrl::fromLocalFile(QString::fromStdString(folder.string())));
  menu->actions().at(2)->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), (folder / "mesaj.pdf").string());
  delete menu;

  v.openOutputButton()->click();
  EXPECT_EQ(opened.back(),
            QUrl::fromLocalFile(QString::fromStdString(fs::absolute(root).string())));
  EXPECT_TRUE(errors.isEmpty());
  openAnswer = false;  // no application for the file
  v.openRow(1);
  ASSERT_EQ(errors.size(), 1);
  EXPECT_TRUE(errors.front().startsWith(q("nu pot deschide "))) << errors.front().toStdString();
}

// The fields of a CSV text as a spreadsheet reads them with `sep` between
// fields: a quote opens a quoted field only at the field's start (anywhere
// else it is a character of the field, so the line break after it ends the
// row).
std::vector<std::vector<std::string>> parseCsv(std::string_view t, char sep = ';') {
  std::vector<std::vector<std::string>> rows(1);
  std::string cell;
  bool quoted = false;
  bool fieldStart = true;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (quoted) {
      if (c == '"' && i + 1 < t.size() && t[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
      continue;
    }
    if (c == '"' && fieldStart) {
      quoted = true;
      fieldStart = false;
    } else if (c == sep) {
      rows.back().push_back(std::move(cell));
      cell.clear();
      fieldStart = true;
    } else if (c == '\n' || (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n')) {
      rows.back().push_back(std::move(cell));
      cell.clear();
      rows.emplace_back();
      if (c == '\r') ++i;
      fieldStart = true;
    } else {
      cell += c;
      fieldStart = false;
    }
  }
  // The last line ends with CRLF too.
  if (rows.back().empty() && cell.empty()) rows.pop_back();
  return rows;
}

TEST_F(InboxTest, ExportsTheShownRowsAsACsvThatReadsBack) {
  InboxView& v = make();
  waitLoaded(5);
  ASSERT_TRUE(waitFor([&] { return !cell(1, M::PartyColumn).isEmpty(); }));
  v.filterEdit()->setText("18435725");
  v.model()->setRead({1}, true);  // the receipt read, the invoice not
  const fs::path out = fs::path(home()) / "export.csv";
  saveAnswer = QString::fromStdString(out.string());
  v.exportButton()->click();
  ASSERT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();
  const std::string text = slurp(out);
  ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  const auto rows = parseCsv(std::string_view(text).substr(3));
  const fs::path inv = fs::absolute(root) / "18435725" / "FACTURA" / "5001" / "mesaj.zip";
  const fs::path rec = fs::absolute(root) / "18435725" / "RECIPISA" / "5002" / "mesaj.pdf";
  const std::vector<std::vector<std::string>> want = {
      {"Data creării", "CIF", "Tip", "Detalii", "ID", "Trimis", "Citit", "Nr. factură",
       "Data facturii", "Scadență", "Partener", "CIF partener", "Suma", "Moneda", "Fișier"},
      {"10.01.2025 09:15", "18435725", "FACTURA", std::string(kMessages[0].Detalii), "5001", "da",
       "", "FCT-2025-0042", "02.01.2025", "", "SIGMA IT SOLUTIONS SRL", "RO27018360", "12345,60",
       "RON", inv.lexically_normal().string()},
      {"02.01.2025 10:30", "18435725", "RECIPISA", std::string(kMessages[1].Detalii), "5002", "da",
       "da", "", "", "", "", "", "", "", rec.lexically_normal().string()},
  };
  EXPECT_EQ(rows, want);

  // A path that cannot be written: an error, nothing half-written.
  saveAnswer = QString::fromStdString((fs::path(home()) / "absent" / "x.csv").string());
  v.exportButton()->click();
  ASSERT_EQ(errors.size(), 1);
  EXPECT_FALSE(fs::exists(fs::path(home()) / "absent"));
  saveAnswer.reset();  // a cancelled dialog does nothing
  v.exportButton()->click();
  EXPECT_EQ(errors.size(), 1);
}

TEST(CsvText, QuotesEveryCellAndDefusesFormulas) {
  const std::vector<std::vector<std::string>> in = {
      {"simplu", "cu;punct", "cu \"ghilimele\"", "pe\ndouă rânduri", "", "ȘȚĂÎÂ"},
      {"=HYPERLINK(\"x\")", "+1", "@SUM(A1)", "-238,00", "-cmd", "\tx"},
      {"bad\xff", "1.190,00", "RO123", "0001", "a'b", " lead"},
  };
  const std::string text = csvText(in);
  EXPECT_EQ(
      text,
      "\xEF\xBB\xBF"
      "\"simplu\";\"cu;punct\";\"cu \"\"ghilimele\"\"\";\"pe\ndouă rânduri\";\"\";\"ȘȚĂÎÂ\"\r\n"
      "\"'=HYPERLINK(\"\"x\"\")\";\"'+1\";\"'@SUM(A1)\";\"-238,00\";\"'-cmd\";\"'\tx\"\r\n"
      "\"bad\xEF\xBF\xBD\";\"1.190,00\";\"RO123\";\"0001\";\"a'b\";\" lead\"\r\n");
  const auto back = parseCsv(std::string_view(text).substr(3));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], in[0]);
}

// A spreadsheet set to "," as its separator reads the quotes of a ";" file
// as text, so a line break inside a cell starts a new row there: every line
// of a cell is defused, not only its first.
TEST(CsvText, NoLineOfACellReadsAsAFormulaWithEitherSeparator) {
  const std::vector<std::vector<std::string>> in = {
      {"x", "a\n=HYPERLINK(\"http://rău\")", "b\r\n+1+1", "c\r@SUM(A1)", "d\n-cmd|x"},
      {"rând\n-238,00", "e\n\n=1", "f\n\tg", "=1\n=2", "pe\ndouă rânduri"},
  };
  const std::string text = csvText(in);
  const auto isFormula = [](std::string_view cell) {
    if (cell.empty()) return false;
    if (cell[0] == '-') return cell.find_first_not_of("-0123456789,.") != std::string_view::npos;
    return cell[0] == '=' || cell[0] == '+' || cell[0] == '@' || cell[0] == '\t' ||
           cell[0] == '\r';
  };
  for (const char sep : {';', ','}) {
    SCOPED_TRACE(std::string("separator ") + sep);
    const auto back = parseCsv(std::string_view(text).substr(3), sep);
    for (const auto& row : back) {
      for (const auto& cell : row) EXPECT_FALSE(isFormula(cell)) << cell;
    }
  }
  // With ";" each cell reads back whole: its text, with an apostrophe
  // before every line that would have been a formula.
  const auto back = parseCsv(std::string_view(text).substr(3));
  const std::vector<std::vector<std::string>> want = {
      {"x", "a\n'=HYPERLINK(\"http://rău\")", "b\r\n'+1+1", "c\r'@SUM(A1)", "d\n'-cmd|x"},
      {"rând\n-238,00", "e\n\n'=1", "f\n'\tg", "'=1\n'=2", "pe\ndouă rânduri"},
  };
  EXPECT_EQ(back, want);
}

TEST_F(InboxTest, AnOutputFolderThatCannotBeReadSaysSo) {
  InboxView& v = make(false);
  v.setRoot(fs::path(home()) / "absent");
  ASSERT_TRUE(waitFor([&] { return v.countLabel()->text().startsWith(q("nu pot citi")); }))
      << v.countLabel()->text().toStdString();
  EXPECT_EQ(v.model()->totalCount(), 0);
  // A folder chosen later is read in its place.
  v.setRoot(root);
  storeRaw(root, kMessages[1], "pdf", "x");
  v.refresh();
  ASSERT_TRUE(waitFor([&] { return v.model()->totalCount() == 1 && !v.model()->loading(); }));
}


TEST_F(InboxTest, ColumnsReadInOrderFitTheirTextAndDetailsTakeTheRest) {
  InboxView& v = make();
  v.resize(1300, 300);  // wide, too low for the pane beside the table
  ASSERT_TRUE(waitFor([&] { return v.width() == 1300; }));
  waitLoaded(5);
  ASSERT_TRUE(waitFor([&] { return !cell(1, M::PartyColumn).isEmpty(); }));
  QHeaderView* h = v.table()->horizontalHeader();
  QStringList shown;
  for (int visual = 0; visual < h->count(); ++visual) {
    const int c = h->logicalIndex(visual);
    if (!h->isSectionHidden(c)) shown << v.model()->headerData(c, Qt::Horizontal).toString();
  }
  EXPECT_EQ(shown, (QStringList{"Data creării", "Firmă", "Tip", "Partener", "Nr. factură",
                                "De plată", "Scadență", "Detalii"}));
  // Once the rows are in, no cell of a fitted column is cut.
  v.fitColumns();
  const QFontMetrics fm(v.table()->font());
  for (int c : {M::DateColumn, M::FirmColumn, M::TipColumn, M::PartyColumn, M::NumberColumn,
                M::AmountColumn, M::DueDateColumn}) {
    SCOPED_TRACE(c);
    for (const QString& text : columnTexts(c)) {
      EXPECT_GE(h->sectionSize(c), fm.horizontalAdvance(text)) << text.toStdString();
    }
    EXPECT_LE(h->sectionSize(c), 300);
  }
  // "Detalii" fills the width the others leave.
  int sum = 0;
  for (int c = 0; c < M::ColumnCount; ++c) sum += h->isSectionHidden(c) ? 0 : h->sectionSize(c);
  EXPECT_NEAR(sum, v.table()->viewport()->width(), 1);
  EXPECT_GT(h->sectionSize(M::DetaliiColumn), 200);

  // The header's menu shows a hidden column.
  QMenu* menu = v.columnsMenu();
  QAction* partnerCif = menu->actions().at(M::PartyTaxIdColumn);
  EXPECT_EQ(partnerCif->text(), q("CIF partener"));
  EXPECT_FALSE(partnerCif->isChecked());
  partnerCif->trigger();
  EXPECT_FALSE(h->isSectionHidden(M::PartyTaxIdColumn));
  EXPECT_GE(h->sectionSize(M::PartyTaxIdColumn), fm.horizontalAdvance(q("RO27018360")));
  delete menu;
}

TEST_F(InboxTest, KeepsColumnsSortAndSplitterBetweenRunsInItsOwnStateFile) {
  {
    InboxView& v = make();
    waitLoaded(5);
    QHeaderView* h = v.table()->horizontalHeader();
    h->moveSection(h->visualIndex(M::IdColumn), 0);
    // A width the program sets is not the user's; one the user drags is.
    h->resizeSection(M::PartyColumn, 333);
    EXPECT_FALSE(v.userWidths());
    dragColumnEdge(h, M::PartyColumn, 40);
    ASSERT_TRUE(v.userWidths());
    const int dragged = h->sectionSize(M::PartyColumn);
    ASSERT_EQ(dragged, 373);
    v.table()->sortByColumn(M::IdColumn, Qt::AscendingOrder);
    v.resize(1400, 700);  // the pane beside the table
    ASSERT_TRUE(waitFor([&] { return v.paneDocked(); }));
    v.splitter()->setSizes({900, 500});
    v.saveViewState();
    view.reset();
  }
  const fs::path state = fs::path(home()) / ".local/state/kelvarin/view-state.ini";
  ASSERT_TRUE(fs::exists(state));
  // Never the settings file, whose keys are fixed.
  EXPECT_FALSE(fs::exists(fs::path(home()) / ".config/kelvarin/config.json"));

  InboxView& v = makeView(QSize(1400, 700));
  waitLoaded(5);
  QHeaderView* h = v.table()->horizontalHeader();
  EXPECT_EQ(h->visualIndex(M::IdColumn), 0);
  EXPECT_EQ(h->sectionSize(M::PartyColumn), 373);  // the user's, not fitted again
  EXPECT_EQ(h->sortIndicatorSection(), M::IdColumn);
  EXPECT_EQ(columnTexts(M::IdColumn), (QStringList{"987", "5001", "5002", "5003", "5005"}));
  ASSERT_TRUE(waitFor([&] { return v.paneDocked(); }));
  EXPECT_NEAR(v.splitter()->sizes().at(0), 900, 8);
  // The header menu's last entry gives fitting back.
  QMenu* menu = v.columnsMenu();
  EXPECT_EQ(menu->actions().last()->text(), q("Potrivește lățimile după conținut"));
  menu->actions().last()->trigger();
  delete menu;
  EXPECT_FALSE(v.userWidths());
  EXPECT_LE(h->sectionSize(M::PartyColumn), 280);
  view.reset();

  // A state written for other columns is not applied.
  {
    QSettings s(QString::fromStdString(state.string()), QSettings::IniFormat);
    s.setValue("inbox/columns", "Data|CIF");
  }
  InboxView& w = makeView();
  waitLoaded(5);
  EXPECT_EQ(w.table()->horizontalHeader()->visualIndex(M::IdColumn), M::IdColumn);
  EXPECT_EQ(columnTexts(M::IdColumn).front(), q("5003"));  // newest first
}

// A first start in a fresh state folder, on a store shaped like a real one:
// the widths follow what the rows show, at both of the window's sizes, and
// nothing the program does marks them as the user's.
TEST_F(InboxFixture, OnAFreshStartEveryShownCellFitsItsColumn) {
  testing::writeRealStore(root, 80);
  writeSettings(R"({"output_dir": ")" + root.string() + R"("})");
  ASSERT_FALSE(fs::exists(viewStatePath()));
  int stored = 0;
  for (const QSize size : {QSize(760, 680), QSize(1440, 900)}) {
    SCOPED_TRACE(size.width());
    Window w = WindowTest::make("/probe/mod.so");
    w.main->resize(size);
    const int expected = 80 + stored;
    stored += 3;
    w.main->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main.get()));
    InboxView* v = w.ui->inbox;
    ASSERT_TRUE(waitFor([&] {
      return !v->model()->loading() && v->model()->totalCount() == expected &&
             // the newest invoice, under the rows earlier rounds stored
             !v->model()->index(expected - 80, M::AmountColumn).data().toString().isEmpty();
    }));
    // The fitting follows the load a moment later.
    EXPECT_TRUE(waitFor([&] { return cutCells(v->table(), 40).isEmpty(); }, 5000))
        << cutCells(v->table(), 40).join('\n').toStdString();
    EXPECT_FALSE(v->userWidths());
    // The number and the amount in view, whole, the invoice beside the
    // table where the window is wide: every amount of the table fits its
    // cell, by the font's metrics.
    if (size.width() >= 1440) {
      v->table()->selectRow(expected - 80);
      ASSERT_TRUE(waitFor([&] { return v->paneDocked(); }));
    }
    QApplication::processEvents();
    EXPECT_TRUE(waitFor([&] { return outOfView(v->table()).isEmpty(); }, 5000))
        << outOfView(v->table()).join('\n').toStdString();
    // A new load (the run's output folder chosen again) fits again.
    v->refresh();
    ASSERT_TRUE(waitFor([&] { return !v->model()->loading(); }));
    EXPECT_TRUE(waitFor([&] { return cutCells(v->table(), 40).isEmpty(); }, 5000));
    EXPECT_FALSE(v->userWidths());
    // Rows a run stores come unread, in bold, wider: the widths follow
    // them too.
    v->model()->setAllShownRead();
    for (int i = 0; i < 3; ++i) {
      const Message m{"29.01.2025 1" + std::to_string(i) + ":00:00", "36710483", "",
                      "Factura noua", "FACTURA PRIMITA", std::to_string(7000 + i + size.width())};
      storeRaw(root, m, "pdf", "%PDF-1.4 n");
      agent::Event stored;
      stored.type = agent::Event::Type::MessageStored;
      stored.message = m;
      stored.file = store::Store(root).dir(m) / "mesaj.pdf";
      stored.kind = "pdf";
      v->model()->onEvent(stored);
    }
    ASSERT_EQ(v->model()->totalCount(), expected + 3);
    int bold = 0;
    for (int r = 0; r < v->model()->rowCount(); ++r) {
      bold += v->model()->index(r, 0).data(Qt::FontRole).value<QFont>().bold() ? 1 : 0;
    }
    ASSERT_EQ(bold, 3);
    EXPECT_TRUE(waitFor([&] { return cutCells(v->table(), 40).isEmpty(); }, 5000))
        << cutCells(v->table(), 40).join('\n').toStdString();
    v->saveViewState();
    QSettings state(QString::fromStdString(viewStatePath().string()), QSettings::IniFormat);
    EXPECT_FALSE(state.value("inbox/widthsByUser", true).toBool());
  }
}

// What may stand where the view keeps its state or the inbox its cache: the
// table fills all the same (nothing waits on a FIFO, nothing huge is read),
// the log says once which file was ignored, what a link points to is never
// touched, and the next save puts a file of the program's own in its place.
TEST_F(InboxTest, AFileOfItsOwnInAFormItCannotUseIsIgnoredSaidAndReplaced) {
  const fs::path elsewhere = fs::path(home()) / "elsewhere.txt";
  const fs::path statePath = fs::path(home()) / ".local/state/kelvarin/view-state.ini";
  struct Form {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool replaced;  // a save can put a file there (not over a folder)
  };
  const Form forms[] = {
      {"a FIFO nobody writes", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       true},
      {"a link to someone else's file", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); },
       true},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "x"); }, false},
      {"a file of 2 GiB",
       [](const fs::path& p) {
         std::ofstream(p) << "x";
         fs::resize_file(p, std::uintmax_t{2} << 30);  // sparse
       },
       true},
  };
  make();
  waitLoaded(5);
  view.reset();
  const fs::path indexPath = archive::IndexPath(cacheFolderOf(home()), root);
  for (const fs::path& file : {statePath, indexPath}) {
    for (const Form& form : forms) {
      SCOPED_TRACE(file.filename().string() + ", " + form.name);
      std::ofstream(elsewhere) << "someone else's";
      fs::remove_all(file);
      form.make(file);
      InboxView& v = makeView();
      QSignalSpy notices(&v, &InboxView::notice);
      waitLoaded(5);
      ASSERT_TRUE(waitFor([&] { return notices.size() >= 1; }));
      QCoreApplication::processEvents();
      ASSERT_EQ(notices.size(), 1);
      const std::string line = notices.at(0).at(0).toString().toStdString();
      EXPECT_EQ(line.rfind("⚠ ", 0), 0u) << line;
      EXPECT_NE(line.find(file.string()), std::string::npos) << line;
      v.saveViewState();
      view.reset();  // the index is written before the reader ends
      EXPECT_EQ(slurp(elsewhere), "someone else's");
      if (form.replaced) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_LT(fs::file_size(file), 1u << 20);
      }
      fs::remove_all(file);
    }
  }
}

TEST_F(InboxTest, TotalsTheShownInvoicesExactlyReceivedAndSentApartWithCreditNotesNegative) {
  struct Doc {
    Message m;
    bool creditNoteRoot;
    const char* typeCode;  // empty: the root's own
    const char* currency;
    const char* payable;
  };
  const Doc docs[] = {
      {{"03.02.2025 10:00:00", "18435725", "", "factura", "FACTURA PRIMITA", "7001"}, false, "",
       "RON", "1190.00"},
      {{"04.02.2025 10:00:00", "18435725", "", "nota de credit", "FACTURA PRIMITA", "7002"}, true,
       "", "RON", "238.00"},
      // A corrective invoice written negative stays negative.
      {{"05.02.2025 10:00:00", "36710483", "", "stornare", "FACTURA TRIMISA", "7003"}, false, "",
       "RON", "-50.00"},
      {{"06.02.2025 10:00:00", "36710483", "", "in euro", "FACTURA PRIMITA", "7004"}, false, "",
       "EUR", "99.50"},
      // A credit note written negative is not turned positive.
      {{"07.02.2025 10:00:00", "36710483", "", "nota in euro", "FACTURA PRIMITA", "7005"}, true, "",
       "EUR", "-20.00"},
      // A credit note in Invoice form: known by its type code.
      {{"08.02.2025 10:00:00", "36710483", "", "nota 381", "FACTURA PRIMITA", "7006"}, false, "381",
       "RON", "1246.00"},
      // A decimal with its sign written: it counts as any other.
      {{"09.02.2025 10:00:00", "36710483", "", "cu plus", "FACTURA TRIMISA", "7007"}, false, "",
       "RON", "+100.00"},
      // Not a decimal: shown as written and marked, counted nowhere.
      {{"10.02.2025 10:00:00", "36710483", "", "cu virgula", "FACTURA PRIMITA", "7008"}, false, "",
       "RON", "12,34"},
      // A message whose type does not say the direction, with an amount of
      // three decimals (sorted by its text, not by whole hundredths).
      {{"11.02.2025 10:00:00", "36710483", "", "alt tip", "FACTURA", "7009"}, false, "", "RON",
       "5.005"},
  };
  for (const Doc& d : docs) {
    invoice::test::Ubl u;
    u.creditNote = d.creditNoteRoot;
    u.typeCode = d.typeCode;
    u.currency = d.currency;
    u.payable = d.payable;
    u.number = "NR-" + d.m.ID;
    storeRaw(root, d.m, "zip", invoiceZip(root / "t.zip", u));
  }
  storeRaw(root, kMessages[1], "pdf", "%PDF-1.4 r");
  InboxView& v = makeView();
  waitLoaded(10);
  ASSERT_TRUE(waitFor([&] { return columnTexts(M::AmountColumn).count(QString()) == 1; }));
  EXPECT_EQ(columnTexts(M::AmountColumn),
            (QStringList{"5,005 RON", "12,34 RON (nu este un număr)", "100,00 RON",
                         "-1.246,00 RON", "-20,00 EUR", "99,50 EUR", "-50,00 RON", "-238,00 RON",
                         "1.190,00 RON", ""}));
  struct Case {
    const char* filter;
    const char* line;
  };
  const Case cases[] = {
      // The plain "FACTURA" in the customer's inbox counts as received.
      {"", "Primite: 79,50 EUR; -288,995 RON · Trimise: 50,00 RON · o sumă nenumerică nu este "
           "adunată"},
      {"euro", "Primite: 79,50 EUR"},
      {"TRIMISA", "Trimise: 50,00 RON"},
      {"RECIPISA", "Nicio factură între mesajele afișate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    v.filterEdit()->setText(q(c.filter));
    // The line follows the rows shown, within a moment of a change.
    EXPECT_TRUE(waitFor([&] { return v.totalsLabel()->text() == q(c.line); }, 2000))
        << v.totalsLabel()->text().toStdString();
  }
  v.filterEdit()->clear();
  // The firm's quick filter: the totals follow it too.
  ASSERT_TRUE(waitFor([&] { return v.firmBox()->findData(q("18435725")) > 0; }));
  v.firmBox()->setCurrentIndex(v.firmBox()->findData(q("18435725")));
  EXPECT_TRUE(waitFor([&] { return v.totalsLabel()->text() == q("Primite: 952,00 RON"); }, 2000))
      << v.totalsLabel()->text().toStdString();
  v.firmBox()->setCurrentIndex(0);

  // Sorted by the amount as it counts: messages without an invoice, then
  // amounts that are no number, then by value, exactly.
  v.model()->sort(M::AmountColumn, Qt::AscendingOrder);
  EXPECT_EQ(columnTexts(M::IdColumn), (QStringList{"5002", "7008", "7006", "7002", "7003", "7005",
                                                   "7009", "7004", "7007", "7001"}));

  // The export writes the amount as it counts, as a spreadsheet reads a
  // number; the one that is no number stays text.
  const auto table = v.model()->shownTable();
  ASSERT_EQ(table.size(), 11u);
  const auto amountOf = [&](const char* id) {
    for (const auto& row : table) {
      if (row[4] == id) return row[12];
    }
    return std::string("?");
  };
  EXPECT_EQ(amountOf("7006"), "-1246,00");
  EXPECT_EQ(amountOf("7007"), "100,00");
  EXPECT_EQ(amountOf("7008"), "12,34 (nu este un număr)");
  EXPECT_EQ(amountOf("7002"), "-238,00");
}

// Where SPV's type is a plain "FACTURA", the invoice says which party is
// the user's firm: the totals, the "Tip" cell and the direction filter
// follow it. The quick filters narrow each other and the box's words, and
// are there again at the next start.
TEST_F(InboxTest, TheDirectionFromTheInvoiceAndTheQuickFiltersKeptBetweenRuns) {
  const QString today = QDate::currentDate().toString("dd.MM.yyyy") + " 08:00:00";
  struct Doc {
    Message m;
    const char* payable;  // empty: no invoice
  };
  const Doc docs[] = {
      // The supplier's inbox: sent; the customer's: received; a third
      // firm's, where the invoice names it as neither: received, as an
      // invoice's type says.
      {{"03.01.2025 10:00:00", "18435725", "", "emisa", "FACTURA", "8001"}, "2.00"},
      {{"04.01.2025 10:00:00", "36710483", "", "primita", "FACTURA", "8002"}, "1.00"},
      {{"05.01.2025 10:00:00", "44556677", "", "straina", "FACTURA", "8003"}, "3.00"},
      {{"06.02.2025 10:00:00", "18435725", "", "eroare", "ERORI FACTURA", "8004"}, ""},
      {{"07.02.2025 10:00:00", "36710483", "", "mesaj", "MESAJ CUMPARATOR PRIMIT", "8005"}, ""},
      {{today.toStdString(), "36710483", "", "recipisa", "RECIPISA", "8006"}, ""},
  };
  for (const Doc& d : docs) {
    if (*d.payable == '\0') {
      storeRaw(root, d.m, "pdf", "%PDF-1.4");
      continue;
    }
    invoice::test::Ubl u;
    u.payable = d.payable;
    u.number = "NR-" + d.m.ID;
    storeRaw(root, d.m, "zip", invoiceZip(root / "d.zip", u));
  }
  {
    InboxView& v = makeView();
    waitLoaded(6);
    ASSERT_TRUE(waitFor([&] { return columnTexts(M::AmountColumn).count(QString()) == 3; }));
    EXPECT_TRUE(waitFor([&] {
      return v.totalsLabel()->text() == q("Primite: 4,00 RON · Trimise: 2,00 RON");
    })) << v.totalsLabel()->text().toStdString();
    EXPECT_EQ(cell(rowOf("8001"), M::TipColumn), q("Factură trimisă"));
    EXPECT_EQ(cell(rowOf("8002"), M::TipColumn), q("Factură primită"));
    EXPECT_EQ(cell(rowOf("8003"), M::TipColumn), q("Factură primită"));
    EXPECT_EQ(cell(rowOf("8004"), M::TipColumn), q("Eroare SPV"));
    EXPECT_EQ(cell(rowOf("8005"), M::TipColumn), q("Mesaj cumpărător"));

    struct Case {
      int direction, period;
      QStringList ids;
      const char* totals;
    };
    const Case cases[] = {
        {1, 0, {"8003", "8002"}, "Primite: 4,00 RON"},
        {2, 0, {"8001"}, "Trimise: 2,00 RON"},
        {3, 0, {"8004"}, "Nicio factură între mesajele afișate"},
        {4, 0, {"8005"}, "Nicio factură între mesajele afișate"},
        {5, 0, {"8006"}, "Nicio factură între mesajele afișate"},
        {0, 1, {"8006"}, "Nicio factură între mesajele afișate"},  // this month
        {0, 0, {"8006", "8005", "8004", "8003", "8002", "8001"},
         "Primite: 4,00 RON · Trimise: 2,00 RON"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.ids.join(',').toStdString());
      v.directionBox()->setCurrentIndex(c.direction);
      v.periodBox()->setCurrentIndex(c.period);
      EXPECT_EQ(columnTexts(M::IdColumn), c.ids);
      EXPECT_TRUE(waitFor([&] { return v.totalsLabel()->text() == q(c.totals); }, 2000))
          << v.totalsLabel()->text().toStdString();
    }
    // An interval: the invoice's issue date (2 January), else the message's.
    v.periodBox()->setCurrentIndex(5);
    EXPECT_TRUE(v.fromEdit()->isVisibleTo(&v));
    v.fromEdit()->setDate(QDate(2025, 1, 1));
    v.toEdit()->setDate(QDate(2025, 1, 31));
    EXPECT_EQ(columnTexts(M::IdColumn), (QStringList{"8003", "8002", "8001"}));
    // The partner from a row's menu: the supplier of 8002, who is also the
    // other party of 8003; the button takes it off again.
    QMenu* menu = v.contextMenu(rowOf("8002"));
    QAction* only = nullptr;
    for (QAction* a : menu->actions()) {
      if (a->text() == q("Doar acest partener")) only = a;
    }
    ASSERT_NE(only, nullptr);
    only->trigger();
    delete menu;
    EXPECT_EQ(columnTexts(M::IdColumn), (QStringList{"8003", "8002"}));
    EXPECT_EQ(v.partnerButton()->text(), q("Partener: ALFA DISTRIBUTIE SRL ✕"));
    // The firm's filter counts its unread messages; a read one leaves
    // "only unread".
    EXPECT_TRUE(waitFor([&] {
      return v.firmBox()->itemText(v.firmBox()->findData(q("36710483"))) ==
             q("36710483 (3 necitite)");
    }));
    v.model()->setRead({rowOf("8002")}, true);
    EXPECT_TRUE(waitFor([&] {
      return v.firmBox()->itemText(v.firmBox()->findData(q("36710483"))) ==
             q("36710483 (2 necitite)");
    }));
    v.unreadBox()->setChecked(true);
    EXPECT_EQ(columnTexts(M::IdColumn), (QStringList{"8003"}));
    v.saveViewState();
    view.reset();
  }
  // The next start: the same filters, the same rows.
  InboxView& v = makeView();
  waitLoaded(6);
  EXPECT_EQ(v.periodBox()->currentIndex(), 5);
  EXPECT_EQ(v.fromEdit()->date(), QDate(2025, 1, 1));
  EXPECT_TRUE(v.unreadBox()->isChecked());
  EXPECT_TRUE(v.partnerButton()->isVisibleTo(&v));
  ASSERT_TRUE(waitFor([&] { return columnTexts(M::AmountColumn).count(QString()) == 0; }));
  v.partnerButton()->click();
  v.unreadBox()->setChecked(false);
  EXPECT_EQ(columnTexts(M::IdColumn), (QStringList{"8003", "8002", "8001"}));
  // Never in the settings file.
  EXPECT_FALSE(fs::exists(fs::path(home()) / ".config/kelvarin/config.json"));
}

// The search box: named for a screen reader, focused by Ctrl+F, cleared by
// Escape, several words narrowing, the invoice's own texts searched.
TEST_F(InboxTest, TheSearchBoxIsFoundByCtrlFAndItsWordsNarrow) {
  InboxView& v = make();
  waitLoaded(5);
  ASSERT_TRUE(waitFor([&] { return !cell(1, M::PartyColumn).isEmpty(); }));
  EXPECT_EQ(v.filterEdit()->accessibleName(), q("Caută"));
  EXPECT_TRUE(v.filterEdit()->placeholderText().contains(q("partener")));
  v.activateWindow();
  v.table()->setFocus();
  QTest::keyClick(v.table(), Qt::Key_F, Qt::ControlModifier);
  EXPECT_TRUE(waitFor([&] { return v.filterEdit()->hasFocus(); }));
  const struct {
    const char* typed;
    QStringList ids;
  } cases[] = {
      {"sigma", {"5001"}},           // the partner's name, any case
      {"FCT-2025-0042", {"5001"}},   // the invoice's number
      {"12345", {"5001"}},           // the amount as written
      {"01.2025 18435725", {"5001", "5002"}},  // a month and a CIF narrow
      {"sigma recipisa", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    v.filterEdit()->setText(q(c.typed));
    EXPECT_EQ(columnTexts(M::IdColumn), c.ids);
  }
  // What only the index's search reads: an amount as an accountant types
  // it, a day, diacritics left aside; the table follows its answer.
  const struct {
    const char* typed;
    QStringList ids;
  } indexed[] = {
      {"12.345,60", {"5001"}},
      {"12345,6", {"5001"}},
      {"02.01.2025", {"5001", "5002"}},  // the invoice's day, and the receipt's
      {"tesaturi", {"5005"}},
  };
  for (const auto& c : indexed) {
    SCOPED_TRACE(c.typed);
    v.filterEdit()->setText(q(c.typed));
    EXPECT_TRUE(waitFor([&] { return columnTexts(M::IdColumn) == c.ids; }))
        << columnTexts(M::IdColumn).join(",").toStdString();
  }
  // (The table's focus showed its first row in the pane's own window.)
  v.activateWindow();
  v.filterEdit()->setFocus();
  ASSERT_TRUE(waitFor([&] { return v.filterEdit()->hasFocus(); }));
  QTest::keyClick(v.filterEdit(), Qt::Key_Escape);
  EXPECT_EQ(v.filterEdit()->text(), QString());
  EXPECT_EQ(v.model()->rowCount(), 5);
}

// A row shown for a second becomes read (no longer bold); the row's menu
// marks it unread again, and the store of read state hears of each.
TEST_F(InboxTest, ARowShownForASecondIsReadAndItsMenuMarksItUnread) {
  InboxView& v = make();
  waitLoaded(5);
  QSignalSpy marked(v.model(), &InboxModel::readMarked);
  const auto bold = [&](int row) {
    return v.model()->index(row, 0).data(Qt::FontRole).value<QFont>().bold();
  };
  v.table()->selectRow(2);
  EXPECT_TRUE(bold(2));
  ASSERT_TRUE(waitFor([&] { return !bold(2); }, 3000));
  ASSERT_EQ(marked.size(), 1);
  EXPECT_EQ(marked.front().at(1).toBool(), true);
  QMenu* menu = v.contextMenu(2);
  QAction* unread = nullptr;
  for (QAction* a : menu->actions()) {
    if (a->text() == q("Marchează ca necitit")) unread = a;
  }
  ASSERT_NE(unread, nullptr);
  unread->trigger();
  delete menu;
  EXPECT_TRUE(bold(2));
  v.markAllReadButton()->click();
  for (int r = 0; r < 5; ++r) EXPECT_FALSE(bold(r)) << r;
}

// The GUI thread never waits for the index: not while it is first built
// from a store of real-shaped messages, nor while the box's words are
// searched in it, nor while a run's messages are written into it. (The
// thread's own CPU time between two ticks of a 1 ms timer, which a loaded
// machine does not stretch; the benchmark has the figures at 100,000.)
TEST_F(InboxFixture, TheWindowNeverWaitsForTheIndex) {
  testing::writeRealStore(root, 1500, 3);
  testing::StallProbe probe;
  probe.start();
  InboxView& v = makeView(QSize(1400, 700));
  ASSERT_TRUE(waitFor([&] {
    return !v.model()->loading() && v.model()->totalCount() == 1500;
  }, 60000)) << v.model()->totalCount();
  probe.stop();
  EXPECT_LT(probe.longestCpuMs(), 50.0) << "building";

  probe.start();
  v.filterEdit()->setFocus();
  QTest::keyClicks(v.filterEdit(), q("sigma 1.190"), Qt::NoModifier, 20);
  ASSERT_TRUE(waitFor([&] { return v.model()->rowCount() < 1500; }));
  QTest::qWait(300);  // the index's answer
  probe.stop();
  EXPECT_LT(probe.longestCpuMs(), 50.0) << "searching";
  v.filterEdit()->clear();

  probe.start();
  for (int i = 0; i < 20; ++i) {
    const Message m{"30.01.2025 10:00:00", "36710483", "", "nou", "RECIPISA",
                    std::to_string(90000 + i)};
    storeRaw(root, m, "pdf", "%PDF-1.4");
    agent::Event e;
    e.type = agent::Event::Type::MessageStored;
    e.message = m;
    e.file = store::Store(root).dir(m) / "mesaj.pdf";
    e.kind = "pdf";
    v.model()->onEvent(e);
    QTest::qWait(5);
  }
  ASSERT_TRUE(waitFor([&] { return v.model()->totalCount() == 1520; }));
  QTest::qWait(300);  // the index's rows back
  probe.stop();
  EXPECT_LT(probe.longestCpuMs(), 50.0) << "storing";
}

TEST_F(InboxTest, InvisibleCharactersReorderNoCellAndNoExportedField) {
  const std::string rlo = "\xE2\x80\xAE";  // U+202E
  const Message m{"03.02.2025 10:00:00", "36710483", "",
                  "Factura " + rlo + "LRS emisa de ALFA", "FACTURA PRIMITA", "7101"};
  invoice::test::Ubl u;
  u.number = "FV-" + rlo + "0001-2025";
  u.supplier.name = "ALFA " + rlo + "LRS";
  u.supplier.vatId = "RO" + rlo + "18435725";
  storeRaw(root, m, "zip", invoiceZip(root / "s.zip", u));
  InboxView& v = makeView();
  waitLoaded(1);
  ASSERT_TRUE(waitFor([&] { return !cell(0, M::PartyColumn).isEmpty(); }));
  EXPECT_EQ(cell(0, M::NumberColumn), q("FV-0001-2025"));
  EXPECT_EQ(cell(0, M::PartyColumn), q("ALFA [U+202E]LRS"));
  EXPECT_EQ(cell(0, M::PartyTaxIdColumn), q("RO18435725"));
  EXPECT_EQ(cell(0, M::DetaliiColumn), q("Factura [U+202E]LRS emisa de ALFA"));
  EXPECT_EQ(cell(0, M::AmountColumn), q("1.190,00 RON"));
  const auto table = v.model()->shownTable();
  ASSERT_EQ(table.size(), 2u);
  for (const std::string& field : table[1]) {
    EXPECT_EQ(field.find(rlo), std::string::npos) << field;
  }
  EXPECT_EQ(table[1][3], "Factura [U+202E]LRS emisa de ALFA");
  EXPECT_EQ(table[1][7], "FV-0001-2025");
}

// Every class of invisible character Unicode knows, not only the bidi
// controls: out of the number, shown in the names, in the table and in the
// exported table alike; a line break in SPV's details folds into a space.
TEST_F(InboxTest, EveryInvisibleClassIsOutOfTheCodesAndShownInTheNames) {
  struct Case {
    const char* id;
    const char* hidden;  // UTF-8
    const char* shown;   // as the name shows it
  };
  const Case cases[] = {
      {"7201", "\u00AD", "[U+00AD]"},  {"7202", "\u034F", "[U+034F]"},
      {"7203", "\u115F", "[U+115F]"},  {"7204", "\u180E", "[U+180E]"},
      {"7205", "\u3164", "[U+3164]"},  {"7206", "\uFE0F", "[U+FE0F]"},
      {"7207", "\U000E0041", "[U+E0041]"},
  };
  for (const Case& c : cases) {
    const Message m{"03.02.2025 10:00:00", "36710483", "",
                    std::string("Factura\nde la ALFA") + c.hidden, "FACTURA PRIMITA", c.id};
    invoice::test::Ubl u;
    u.number = std::string("FV-") + c.hidden + "0001-2025";
    u.supplier.name = std::string("ALFA ") + c.hidden + "SRL";
    storeRaw(root, m, "zip", invoiceZip(root / (std::string(c.id) + ".zip"), u));
  }
  InboxView& v = makeView();
  waitLoaded(std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const int row = rowOf(q(c.id));
    ASSERT_GE(row, 0);
    ASSERT_TRUE(waitFor([&] { return !cell(row, M::PartyColumn).isEmpty(); }));
    EXPECT_EQ(cell(row, M::NumberColumn), q("FV-0001-2025"));
    EXPECT_EQ(cell(row, M::PartyColumn).toStdString(), std::string("ALFA ") + c.shown + "SRL");
    EXPECT_EQ(cell(row, M::DetaliiColumn).toStdString(),
              std::string("Factura de la ALFA") + c.shown);
    const auto exported = v.model()->shownTable();
    for (const auto& fields : exported) {
      for (const std::string& field : fields) {
        EXPECT_EQ(field.find(c.hidden), std::string::npos) << field;
      }
    }
  }
}
}  // namespace
}  // namespace kelvarin::app::test

namespace kelvarin::app::test {
namespace {

// The filter's search against the plain one, over every length and offset
// around its eight-byte steps and the bytes its case folding confuses.
TEST(InboxFilter, ContainsFoldedAgreesWithAPlainSearch) {
  const auto plain = [](std::string hay, const std::string& needle) {
    for (char& c : hay) c = lowerAscii(c);
    return hay.find(needle) != std::string::npos;
  };
  const std::string alphabet = "aAbB@`{[09 \x00\xC8\x99-";
  std::mt19937 rng(11);
  for (int n = 0; n < 20000; ++n) {
    std::string hay(rng() % 24, 'x');
    for (char& c : hay) c = alphabet[rng() % alphabet.size()];
    std::string needle(1 + rng() % 4, 'x');
    for (char& c : needle) c = lowerAscii(alphabet[rng() % alphabet.size()]);
    if (rng() % 2 && hay.size() >= needle.size()) {
      hay.replace(rng() % (hay.size() - needle.size() + 1), needle.size(), needle);
    }
    ASSERT_EQ(containsFolded(hay, needle), plain(hay, needle))
        << "hay=" << ::testing::PrintToString(hay)
        << " needle=" << ::testing::PrintToString(needle);
  }
  EXPECT_TRUE(containsFolded("RASPUNS SOLICITARE", "solicitare"));
  EXPECT_FALSE(containsFolded("@", "`"));
  EXPECT_TRUE(containsFolded("", ""));
}

}  // namespace
}  // namespace kelvarin::app::test
