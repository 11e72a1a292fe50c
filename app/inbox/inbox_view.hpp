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
#include <bitset>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/inbox/inbox_model.hpp"
#include "app/inbox/inbox_seams.hpp"
#include "app/invoice/message_pane.hpp"
#include "app/texts.hpp"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSplitter;
class QTableView;
class QTimer;
class QToolButton;
class QUrl;

namespace kelvarin::app {

class InboxView : public QWidget {
  Q_OBJECT

 public:
  explicit InboxView(InboxSeams seams = {}, QWidget* parent = nullptr);
  ~InboxView() override;

  InboxModel* model() const { return model_; }
  QTableView* table() const { return table_; }
  QLineEdit* filterEdit() const { return filter_; }
  // The quick filters.
  QComboBox* directionBox() const { return direction_; }
  QComboBox* firmBox() const { return firm_; }
  QComboBox* periodBox() const { return period_; }
  QDateEdit* fromEdit() const { return from_; }
  QDateEdit* toEdit() const { return to_; }
  QToolButton* partnerButton() const { return partner_; }
  QCheckBox* unreadBox() const { return unread_; }
  QPushButton* markAllReadButton() const { return markAll_; }
  // Shows only the partner of this CIF (its name for the filter's button);
  // empty: every partner.
  void setPartnerFilter(const std::string& cif, const std::string& name);
  // The columns the rule of giving way hid for want of room (not the
  // user's choice, which the header's menu keeps).
  std::bitset<InboxModel::ColumnCount> gaveWay() const { return gaveWay_; }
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
  // The firms' names for the table and their state for the invoice view,
  // kept up to date as the register answers.
  void setFirmRegister(FirmRegister* firms);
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
  // The header's menu: a check for each column to show or hide it, and
  // fitting the widths back.
  QMenu* columnsMenu();
  void openOutputFolder();
  void exportCsv();

  // Fits the columns' widths to what they show (the first rows), unless the
  // user has set them.
  void fitColumns();
  // Forgets the widths the user set and fits them again (the header's menu).
  void resetColumnWidths();
  // True once the user has dragged a column's width.
  bool userWidths() const { return userWidths_; }
  // Writes the view's state now (it is also written shortly after each
  // change and when the view goes).
  void saveViewState();

 signals:
  // A line for the window's log: a file of the view's own (its state, the
  // archive's index) stood there in a form it cannot use, and was ignored.
  void notice(const QString& line);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void updateCount();
  void updateTotals();
  // The firm filter's entries, with their counts of unread.
  void updateFirms();
  // The quick filters' widgets into the model's filter (and the state file).
  void applyQuickFilter();
  // Hides or shrinks the columns that do not fit, by the rule; shows again
  // those that fit once more.
  void giveWay();
  // The width the amount's column needs for the widest amount shown.
  int amountWidth() const;
  bool open(const std::filesystem::path& p);
  // Puts the pane beside the table or in its own window, as the size says.
  void placePane();
  void restoreViewState();
  void stateChanged();

  InboxSeams seams_;
  InboxModel* model_;
  QTableView* table_;
  QLineEdit* filter_;
  QComboBox* direction_;
  QComboBox* firm_;
  QComboBox* period_;
  QDateEdit* from_;
  QDateEdit* to_;
  QToolButton* partner_;
  QCheckBox* unread_;
  QPushButton* markAll_;
  std::string partnerCif_, partnerName_;
  QTimer* firmsTimer_;
  // A row shown this long becomes read.
  QTimer* readTimer_;
  std::string readingId_;  // the SPV id of the row the timer is for
  // The width each column has when there is room: fitted, or the user's.
  std::array<int, InboxModel::ColumnCount> want_{};
  std::bitset<InboxModel::ColumnCount> gaveWay_;
  bool givingWay_ = false;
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
  bool dragging_ = false;     // a mouse button is down on the header
  bool restoring_ = true;     // until the saved state is applied
  QByteArray savedSplitter_;       // the splitter's state with the pane in it
  bool paneGeometryKnown_ = false;  // the pane's window was placed before
};

}  // namespace kelvarin::app
