// The pane beside the inbox table: the invoice of an e-Factura message,
// read from its stored ZIP on a worker thread and shown as a document that
// also prints and becomes a PDF; for any other message, its details and a
// way to open its file. Reading never changes the store.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <vector>

#include "anaf/message.hpp"
#include "app/inbox/inbox_seams.hpp"
#include "invoice/document.hpp"
#include "util/error.hpp"
#include "app/texts.hpp"

class QLabel;
class QMenu;
class QTemporaryDir;
class QToolButton;
class QPushButton;
class QTextBrowser;
class QTextDocument;
class QThreadPool;

namespace kelvarin::invoice {
struct Document;
}

namespace kelvarin::app {

class FirmRegister;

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
  // Where the parties' state on the invoice's date comes from; the view
  // shows what is known at once and fills in the rest as it arrives.
  void setFirmRegister(FirmRegister* firms);

  // True from showMessage until what it read is shown.
  bool reading() const { return reading_; }
  // True while an invoice (not details, not an error) is shown, its first
  // lines at least.
  bool invoiceShown() const { return invoiceShown_; }
  // True while one of SPV's own reports (a rejected upload's errors, a
  // buyer's message) is shown in place of an invoice.
  bool reportShown() const { return reportShown_; }
  // "Factură nr. …" or "Mesaj SPV …": the title of the pane's own window.
  const QString& title() const { return title_; }

  // Writes the shown invoice as an A4 PDF, every page naming the invoice
  // and numbered "pagina N din M", on the calling thread; the file is
  // complete or not there at all.
  util::Result<void> writePdf(const QString& path) const;
  // "Salvează PDF…" (the file written on a worker; pdfWritten says when)
  // and "Tipărește…" (the dialog here, the pages painted on a worker;
  // printed says when).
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
  // "Atașamente": a menu with each attachment of the shown invoice, to
  // open with the desktop's viewer or save where the user picks.
  QToolButton* attachmentsButton() const { return attachments_; }
  QMenu* attachmentsMenu() const { return attachmentsMenu_; }

  // The attachment (invoice::Attachment::index) of the shown invoice,
  // decoded and written on a worker: into a private temporary folder and
  // handed to the desktop's viewer, or where the user picks. attachmentDone
  // says when.
  void openAttachment(std::size_t index);
  void saveAttachment(std::size_t index);

 signals:
  // The reading of an invoice (or its failure) is on screen.
  void shown();
  void titleChanged(const QString& title);
  // A PDF asked for by "Salvează PDF…" is written (or failed, and the
  // error was shown).
  void pdfWritten(bool ok);
  // A printout asked for by "Tipărește…" is painted (or failed, and the
  // error was shown).
  void printed(bool ok);
  // An attachment asked for is written and, to open, handed to the viewer
  // (or failed, and the error was shown).
  void attachmentDone(bool ok);

 private:
  struct Result;
  void take(std::uint64_t seq, std::shared_ptr<Result> r);
  void setTitle(const QString& t);
  // Shows doc (taking it), dropping the document shown before.
  void forgetShown();
  void setDocument(QTextDocument* doc);
  bool open(const std::filesystem::path& p);
  void pdfDone(const QString& path, const std::string& error);
  void printDone(bool ok);
  void setAttachments(std::vector<invoice::Attachment> list);
  void attachmentWritten(const QString& path, bool open, const std::string& error);
  // Asks the register about the shown invoice's parties it does not know.
  void askRegister();
  // Shows the invoice again when what the register says of it changed.
  void refreshRegister();

  const InboxSeams& seams_;
  std::unique_ptr<QThreadPool> pool_;
  std::unique_ptr<QThreadPool> pdfPool_;
  QTextBrowser* browser_;
  QTextDocument* document_ = nullptr;
  QPushButton* savePdf_;
  QPushButton* print_;
  QPushButton* openFile_;
  QPushButton* openFolder_;
  QToolButton* attachments_;
  QMenu* attachmentsMenu_;
  std::vector<invoice::Attachment> attachmentList_;
  // Attachments are taken out one at a time, on this pool's thread, which
  // alone touches tempDir_ (made there when first needed).
  std::unique_ptr<QThreadPool> filePool_;
  std::unique_ptr<QTemporaryDir> tempDir_;
  PaneMessage current_;
  bool hasMessage_ = false;
  std::uint64_t seq_ = 0;
  bool reading_ = false;
  bool invoiceShown_ = false;
  bool reportShown_ = false;
  std::string pdfName_;  // of a shown report's PDF
  std::string number_;  // of the shown invoice, for the PDF's name
  QString html_;        // of the shown invoice on paper, for its PDF and printout
  QString pageHeader_;  // what each of its pages is headed by
  bool printing_ = false;
  QString title_;
  QPointer<FirmRegister> firms_;
  std::shared_ptr<const invoice::Document> doc_;  // of the shown invoice
  bool registerFailed_ = false;  // the register did not answer about it
  std::string checksShown_;      // the parties' lines the shown invoice has
};

}  // namespace kelvarin::app
