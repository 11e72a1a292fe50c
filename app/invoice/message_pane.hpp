// The pane beside the inbox table: the invoice of an e-Factura message,
// read from its stored ZIP on a worker thread and shown as a document that
// also prints and becomes a PDF; for any other message, its details and a
// way to open its file. Reading never changes the store.
#pragma once

#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "anaf/message.hpp"
#include "app/inbox/inbox_seams.hpp"
#include "util/error.hpp"

class QLabel;
class QPushButton;
class QTextBrowser;
class QTextDocument;
class QThreadPool;

namespace kelvarin::app {

namespace texts::pane {
inline constexpr const char* kEmpty = "Alege un mesaj din tabel.";
inline constexpr const char* kReading = "Se citește factura…";
inline constexpr const char* kSavePdf = "Salvează PDF…";
inline constexpr const char* kPrint = "Tipărește…";
inline constexpr const char* kOpenFile = "Deschide fișierul";
inline constexpr const char* kOpenFolder = "Deschide folderul";
inline constexpr const char* kErrOpen = "nu pot deschide {}";
inline constexpr const char* kSavePdfTitle = "Salvează factura ca PDF";
inline constexpr const char* kPdfName = "Factura {}.pdf";
inline constexpr const char* kPdfNameNone = "Factura.pdf";
inline constexpr const char* kErrPdf = "nu am putut salva {}: {}";
inline constexpr const char* kErrPrint = "tipărirea nu a reușit";
inline constexpr const char* kWindowInvoice = "{} nr. {}";
inline constexpr const char* kWindowMessage = "Mesaj SPV {}";
}  // namespace texts::pane

// One stored message as the table knows it: what the pane falls back on
// when its meta.txt cannot be read.
struct PaneMessage {
  anaf::Message message;
  std::filesystem::path folder;
  std::string kind;
  bool forwarded = false;

  std::filesystem::path file() const { return folder / ("mesaj." + kind); }
};

class MessagePane : public QWidget {
  Q_OBJECT

 public:
  explicit MessagePane(const InboxSeams& seams, QWidget* parent = nullptr);
  ~MessagePane() override;

  // Shows the message: at once its details, or for a ZIP the invoice once
  // it is read. A reading still under way for an earlier message is
  // dropped when it ends.
  void showMessage(const PaneMessage& m);
  // Back to the empty pane.
  void clearMessage();

  // True from showMessage until what it read is shown.
  bool reading() const { return reading_; }
  // True while an invoice (not details, not an error) is shown, its first
  // lines at least.
  bool invoiceShown() const { return invoiceShown_; }
  // "Factură nr. …" or "Mesaj SPV …": the title of the pane's own window.
  const QString& title() const { return title_; }

  // Writes the shown invoice as an A4 PDF with page numbers, on the calling
  // thread; the file is complete or not there at all.
  util::Result<void> writePdf(const QString& path) const;
  // "Salvează PDF…" (the file written on a worker; pdfWritten says when)
  // and "Tipărește…".
  void savePdf();
  void print();
  void openFile();
  void openFolder();

  // The program ends: a reading not begun is dropped, and the reading and
  // PDFs under way are waited for until the deadline at most. False when
  // some are still under way then: they are left to the process's end.
  bool workEndedBy(std::chrono::steady_clock::time_point deadline);

  QTextBrowser* browser() const { return browser_; }
  QPushButton* savePdfButton() const { return savePdf_; }
  QPushButton* printButton() const { return print_; }
  QPushButton* openFileButton() const { return openFile_; }
  QPushButton* openFolderButton() const { return openFolder_; }

 signals:
  // The reading of an invoice (or its failure) is on screen.
  void shown();
  void titleChanged(const QString& title);
  // A PDF asked for by "Salvează PDF…" is written (or failed, and the
  // error was shown).
  void pdfWritten(bool ok);

 private:
  struct Result;
  void take(std::uint64_t seq, std::shared_ptr<Result> r);
  void setTitle(const QString& t);
  // Shows doc (taking it), dropping the document shown before.
  void setDocument(QTextDocument* doc);
  bool open(const std::filesystem::path& p);
  void pdfDone(const QString& path, const std::string& error);

  const InboxSeams& seams_;
  std::unique_ptr<QThreadPool> pool_;
  std::unique_ptr<QThreadPool> pdfPool_;
  QTextBrowser* browser_;
  QTextDocument* document_ = nullptr;
  QPushButton* savePdf_;
  QPushButton* print_;
  QPushButton* openFile_;
  QPushButton* openFolder_;
  PaneMessage current_;
  bool hasMessage_ = false;
  std::uint64_t seq_ = 0;
  bool reading_ = false;
  bool invoiceShown_ = false;
  std::string number_;  // of the shown invoice, for the PDF's name
  QString html_;        // of the shown invoice, for its PDF
  QString title_;
};

}  // namespace kelvarin::app
