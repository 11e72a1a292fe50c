// The "Mesaje" tab: the inbox table with its filter, its count of shown and
// total rows, and the ways to open a message, its folder and the output
// folder, and to export the shown rows as CSV.
#pragma once

#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/inbox_model.hpp"

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTableView;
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
inline constexpr const char* kOpenFolder = "Deschide folderul";
inline constexpr const char* kCopyPath = "Copiază calea";
inline constexpr const char* kErrOpen = "nu pot deschide {}";
inline constexpr const char* kErrExport = "nu am putut salva {}: {}";
inline constexpr const char* kErrRead = "nu pot citi folderul de ieșire: {}";
}  // namespace texts::inbox

// What the view takes from outside; empty members mean the desktop's own.
struct InboxSeams {
  std::function<bool(const QUrl&)> openUrl;                     // QDesktopServices
  std::function<std::optional<QString>(QWidget*)> saveCsvPath;  // QFileDialog
  std::function<void(QWidget*, const QString&)> error;          // QMessageBox
};

class InboxView : public QWidget {
  Q_OBJECT

 public:
  explicit InboxView(InboxSeams seams = {}, QWidget* parent = nullptr);

  InboxModel* model() const { return model_; }
  QTableView* table() const { return table_; }
  QLineEdit* filterEdit() const { return filter_; }
  QLabel* countLabel() const { return count_; }
  QPushButton* openOutputButton() const { return openOutput_; }
  QPushButton* exportButton() const { return export_; }

  // Shows the store under root (read in the background).
  void setRoot(const std::filesystem::path& root) { model_->setRoot(root); }
  // Reads it again, marking what is new.
  void refresh() { model_->refresh(); }

  // The actions on a shown row.
  void openRow(int row);
  void openFolderOf(int row);
  void copyPathOf(int row);
  // The context menu of a shown row (the caller shows or triggers it).
  QMenu* contextMenu(int row);
  void openOutputFolder();
  void exportCsv();

 private:
  void updateCount();
  bool open(const std::filesystem::path& p);

  InboxSeams seams_;
  InboxModel* model_;
  QTableView* table_;
  QLineEdit* filter_;
  QLabel* count_;
  QPushButton* openOutput_;
  QPushButton* export_;
};

}  // namespace kelvarin::app
