// The "Mesaje" tab: the inbox table with its filter, its count of shown and
// total rows and the totals of the shown invoices, the pane that shows the
// selected message (the invoice itself for an e-Factura message), and the
// ways to open a message, its folder and the output folder, and to export
// the shown rows as CSV.
//
// The pane sits beside the table when the tab is wide and tall enough to
// read both; otherwise (as at the window's first size, where the tab is a
// strip under the form) it is a window of its own. The columns' order,
// widths, sort, the splitter and that window's place are kept between runs
// in the program's own state file, never in the settings.
#pragma once

#include <QByteArray>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/inbox/inbox_model.hpp"
#include "app/inbox/inbox_seams.hpp"
#include "app/invoice/message_pane.hpp"

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSplitter;
class QTableView;
class QTimer;
class QUrl;

namespace kelvarin::app {

namespace texts::inbox {
inline constexpr const char* kTab = "Mesaje";
inline constexpr const char* kFilterPlaceholder = "Caută după CIF, tip, id sau detalii";
inline constexpr const char* kCount = "{} din {} mesaje";
inline constexpr const char* kLoading = " — se citesc mesajele…";
inline constexpr const char* kOpenOutput = "Deschide folderul de ieșire";
inline constexpr const char* kExport = "Exportă CSV…";
inline constexpr const char* kExportTitle = "Exportă CSV";
inline constexpr const char* kExportName = "mesaje.csv";
inline constexpr const char* kOpen = "Deschide";
inline constexpr const char* kOpenFolder = texts::pane::kOpenFolder;
inline constexpr const char* kCopyPath = "Copiază calea";
inline constexpr const char* kErrOpen = texts::pane::kErrOpen;
inline constexpr const char* kErrExport = "nu am putut salva {}: {}";
inline constexpr const char* kErrRead = "nu pot citi folderul de ieșire: {}";
// The line under the table: the shown invoices' payable amounts.
inline constexpr const char* kTotalsNone = "Nicio factură între mesajele afișate";
}  // namespace texts::inbox

class InboxView : public QWidget {
  Q_OBJECT

 public:
  explicit InboxView(InboxSeams seams = {}, QWidget* parent = nullptr);
  ~InboxView() override;

  InboxModel* model() const { return model_; }
  QTableView* table() const { return table_; }
  QLineEdit* filterEdit() const { return filter_; }
  QLabel* countLabel() const { return count_; }
  QLabel* totalsLabel() const { return totals_; }
  QPushButton* openOutputButton() const { return openOutput_; }
  QPushButton* exportButton() const { return export_; }
  QSplitter* splitter() const { return splitter_; }
  MessagePane* pane() const { return pane_; }
  // The pane's own window, used when the tab is too small to hold it.
  QWidget* paneWindow() const { return paneWindow_; }
  // True when the pane sits beside the table.
  bool paneDocked() const;

  // Shows the store under root (read in the background).
  void setRoot(const std::filesystem::path& root) { model_->setRoot(root); }
  // Reads it again, marking what is new.
  void refresh() { model_->refresh(); }

  // The actions on a shown row.
  void openRow(int row);
  void openFolderOf(int row);
  void copyPathOf(int row);
  // Shows the row in the pane; raise brings the pane's window to the front
  // (Enter, double click) rather than leaving the focus in the table.
  void showRow(int row, bool raise = false);
  // The context menu of a shown row (the caller shows or triggers it).
  QMenu* contextMenu(int row);
  // The header's menu: a check for each column to show or hide it.
  QMenu* columnsMenu();
  void openOutputFolder();
  void exportCsv();

  // Fits the columns' widths to what they show (the first rows), unless the
  // user has set them.
  void fitColumns();
  // Writes the view's state now (it is also written shortly after each
  // change and when the view goes).
  void saveViewState();

 signals:
  // A line for the window's log: a file of the view's own (its state, the
  // inbox's cache) stood there in a form it cannot use, and was ignored.
  void notice(const QString& line);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void updateCount();
  void updateTotals();
  bool open(const std::filesystem::path& p);
  // Puts the pane beside the table or in its own window, as the size says.
  void placePane();
  void restoreViewState();
  void stateChanged();

  InboxSeams seams_;
  InboxModel* model_;
  QTableView* table_;
  QLineEdit* filter_;
  QLabel* count_;
  QLabel* totals_;
  QPushButton* openOutput_;
  QPushButton* export_;
  QSplitter* splitter_;
  MessagePane* pane_;
  QWidget* paneWindow_;
  QTimer* fitTimer_;
  QTimer* saveTimer_;
  bool fitting_ = false;      // the widths being set here, not by the user
  bool userWidths_ = false;   // the user has set a width: no more fitting
  bool restoring_ = true;     // until the saved state is applied
  QByteArray savedSplitter_;       // the splitter's state with the pane in it
  bool paneGeometryKnown_ = false;  // the pane's window was placed before
};

}  // namespace kelvarin::app
