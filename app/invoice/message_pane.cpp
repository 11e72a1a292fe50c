#include "app/invoice/message_pane.hpp"

#include <fmt/format.h>

#include <QDir>
#include <QHBoxLayout>
#include <QMenu>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QPointer>
#include <QPrinter>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextDocument>
#include <QThread>
#include <QThreadPool>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <fstream>
#include <functional>

#include "app/firms/firm_register.hpp"
#include "app/invoice/invoice_html.hpp"
#include "app/invoice/print_pages.hpp"
#include "app/invoice/report_html.hpp"
#include "app/texts.hpp"
#include "util/outside_text.hpp"
#include "invoice/attachment.hpp"
#include "app/invoice/party_register.hpp"
#include "invoice/document.hpp"
#include "invoice/format.hpp"
#include "invoice/spv_report.hpp"
#include "store/reader.hpp"

namespace kelvarin::app {

namespace fs = std::filesystem;

namespace {

QString q(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QString plainPage(const char* text) {
  return QStringLiteral("<html><body><p>%1</p></body></html>").arg(q(text).toHtmlEscaped());
}

// A document of html, built on whichever thread calls this and handed to
// the GUI thread (gui): the import of a large invoice takes a while, and
// its layout then happens on screen, as far as the view shows.
QTextDocument* documentOf(const QString& html, QThread* gui) {
  auto* doc = new QTextDocument;
  doc->setHtml(html);
  if (gui != nullptr) doc->moveToThread(gui);
  return doc;
}

// The message's six fields from its meta.txt when it can be read whole,
// else those the table has (meta.txt is never trusted beyond its size cap).
anaf::Message readMeta(const PaneMessage& m) {
  std::ifstream in(m.folder / "meta.txt", std::ios::binary);
  if (!in) return m.message;
  std::string text(store::kMaxMetaBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  bool complete = false;
  anaf::Message parsed = store::ParseMeta(text, &complete);
  return complete ? parsed : m.message;
}

// A file name made of the invoice's number: what a file system takes.
std::string safeName(std::string_view number) {
  std::string out;
  for (char c : number) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == ' ';
    out += ok ? c : '-';
  }
  while (!out.empty() && (out.front() == '.' || out.front() == ' ')) out.erase(out.begin());
  return out.substr(0, 80);
}

// Lines in the first screenful of a long invoice.
constexpr std::size_t kFirstLines = 60;

}  // namespace

// What the worker hands back for one message.
struct MessagePane::Result {
  std::unique_ptr<QTextDocument> doc;
  bool invoice = false;
  bool partial = false;  // the first lines only; the whole follows
  QString html;          // of a whole invoice on paper: what its PDF is made of
  QString pageHeader;    // what each of its pages is headed by
  std::string number;
  std::string title;
  bool report = false;    // one of SPV's reports, printable as an invoice is
  std::string pdfName;    // a report's PDF's file name
  std::vector<invoice::Attachment> attachments;
  std::shared_ptr<const invoice::Document> document;  // of a whole invoice
  std::string checksKey;  // the parties' register lines in its HTML
};

namespace {

std::string keyOf(const PartyChecks& c) {
  return PartyRegisterHtml(c.seller) + '\n' + PartyRegisterHtml(c.buyer);
}

}  // namespace

MessagePane::MessagePane(const InboxSeams& seams, QWidget* parent)
    : QWidget(parent),
      seams_(seams),
      pool_(std::make_unique<QThreadPool>()),
      pdfPool_(std::make_unique<QThreadPool>()),
      filePool_(std::make_unique<QThreadPool>()) {
  // One reading at a time: a newer selection replaces a queued one, and one
  // under way is only let finish.
  pool_->setMaxThreadCount(1);
  filePool_->setMaxThreadCount(1);

  savePdf_ = new QPushButton(q(texts::pane::kSavePdf), this);
  print_ = new QPushButton(q(texts::pane::kPrint), this);
  openFile_ = new QPushButton(q(texts::pane::kOpenFile), this);
  openFolder_ = new QPushButton(q(texts::pane::kOpenFolder), this);
  attachments_ = new QToolButton(this);
  attachments_->setText(q(texts::attachments::kButton));
  attachments_->setPopupMode(QToolButton::InstantPopup);
  attachmentsMenu_ = new QMenu(attachments_);
  attachments_->setMenu(attachmentsMenu_);
  browser_ = new QTextBrowser(this);
  browser_->setOpenLinks(false);
  browser_->setOpenExternalLinks(false);
  // Nothing in a stored document may reach out: no images or styles are
  // fetched, whatever its HTML would ask for (it is built here, but cheap
  // to make sure).
  browser_->setSearchPaths({});

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->addWidget(savePdf_);
  buttons->addWidget(print_);
  buttons->addWidget(attachments_);
  buttons->addStretch(1);
  buttons->addWidget(openFile_);
  buttons->addWidget(openFolder_);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->addLayout(buttons);
  box->addWidget(browser_, 1);

  connect(savePdf_, &QPushButton::clicked, this, &MessagePane::savePdf);
  connect(print_, &QPushButton::clicked, this, &MessagePane::print);
  connect(openFile_, &QPushButton::clicked, this, &MessagePane::openFile);
  connect(openFolder_, &QPushButton::clicked, this, &MessagePane::openFolder);
  clearMessage();
}

MessagePane::~MessagePane() {
  pool_->clear();
  pool_->waitForDone();  // a reading under way posts to nothing after this
  pdfPool_->waitForDone();  // nor a PDF being written
  filePool_->waitForDone();  // nor an attachment; its temporary folder goes with the pane
}

bool MessagePane::workEndedBy(std::chrono::steady_clock::time_point deadline) {
  pool_->clear();
  const auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, ms.count()));
  };
  const bool read = pool_->waitForDone(left());
  return pdfPool_->waitForDone(left()) && read;
}

void MessagePane::setTitle(const QString& t) {
  if (t == title_) return;
  title_ = t;
  emit titleChanged(t);
}

// What the pane knew of the message it showed: gone before another is
// read, or none is.
void MessagePane::forgetShown() {
  invoiceShown_ = false;
  reportShown_ = false;
  number_.clear();
  html_.clear();
  pageHeader_.clear();
  setAttachments({});
  doc_.reset();
  registerFailed_ = false;
}

void MessagePane::clearMessage() {
  ++seq_;
  pool_->clear();
  hasMessage_ = false;
  reading_ = false;
  forgetShown();
  setDocument(documentOf(plainPage(texts::pane::kEmpty), nullptr));
  for (QPushButton* b : {savePdf_, print_, openFile_, openFolder_}) b->setEnabled(false);
  setTitle(QString());
}

void MessagePane::showMessage(const PaneMessage& m) {
  const std::uint64_t seq = ++seq_;
  current_ = m;
  hasMessage_ = true;
  forgetShown();
  savePdf_->setEnabled(false);
  print_->setEnabled(false);
  openFile_->setEnabled(true);
  openFolder_->setEnabled(true);
  const bool zip = m.kind == "zip";
  reading_ = true;
  if (zip) setDocument(documentOf(plainPage(texts::pane::kReading), nullptr));

  pool_->clear();
  QPointer<MessagePane> self(this);
  QThread* gui = thread();
  std::shared_ptr<agent::Firms> firms = firms_ ? firms_->firms() : nullptr;
  pool_->start([self, seq, m, zip, gui, firms] {
    auto r = std::make_shared<Result>();
    std::string html;
    MessageDetails details{readMeta(m), m.file().string(), m.forwarded};
    r->title = fmt::format(texts::pane::kWindowMessage, details.message.ID);
    if (zip) {
      auto doc = invoice::ReadFile(m.file());
      // What the register knows of the parties now; the rest comes later.
      const PartyChecks checks =
          doc.ok() ? CheckParties(doc.value(), firms.get(), false) : PartyChecks{};
      if (doc.ok() && doc.value().lines.size() > kFirstLines) {
        // A screenful first: the whole document takes a while to build.
        auto first = std::make_shared<Result>();
        first->doc.reset(documentOf(q(InvoiceHtml(doc.value(), kFirstLines, &checks)), gui));
        first->invoice = true;
        first->partial = true;
        QMetaObject::invokeMethod(
            self, [self, seq, first] { if (self) self->take(seq, first); }, Qt::QueuedConnection);
      }
      if (doc.ok()) {
        html = InvoiceHtml(doc.value(), SIZE_MAX, &checks);
        r->checksKey = keyOf(checks);
        r->invoice = true;
        r->number = doc.value().number;
        // The number and the seller's name come from the invoice: each
        // isolated, so that neither reorders the program's "nr." or the other.
        namespace outside = util::outside;
        const std::string number = outside::Plain(r->number, outside::Kind::Code).text;
        r->title = fmt::format(texts::pane::kWindowInvoice, invoice::TypeLabel(doc.value()), number);
        r->html = q(InvoiceHtml(doc.value(), SIZE_MAX, &checks, Medium::Paper));
        r->pageHeader = q(fmt::format(
            texts::print::kPageHeader, invoice::TypeLabel(doc.value()), number,
            outside::Plain(doc.value().seller.name, outside::Kind::Free).text));
        r->attachments = doc.value().attachments;
        r->document = std::make_shared<const invoice::Document>(std::move(doc).value());
      } else if (auto report = invoice::ReadSpvReport(m.file()); report.ok()) {
        // SPV's own report in place of an invoice: shown and printed as one.
        html = ReportHtml(report.value(), details);
        r->report = true;
        r->title = ReportTitle(report.value(), details);
        r->pdfName = fmt::format(fmt::runtime(texts::spv_report::kPdfName),
                                 report.value().uploadId.empty() ? details.message.ID
                                                                 : report.value().uploadId);
      } else {
        // The reader's own line says what could not be shown and why: the
        // report's, for a message that should hold one.
        html = DetailsHtml(details, IsReportMessage(details.message.Tip) ? report.error().text()
                                                                         : doc.error().text());
      }
    } else {
      html = DetailsHtml(details);
    }
    r->doc.reset(documentOf(q(html), gui));
    if (r->report) {
      r->html = q(html);
      r->pageHeader = q(r->title);
    }
    // The pane lives until the pool is done: self is valid when it is read
    // on the GUI thread, and the call is dropped if the pane went since.
    QMetaObject::invokeMethod(
        self, [self, seq, r] { if (self) self->take(seq, r); }, Qt::QueuedConnection);
  });
}

void MessagePane::setDocument(QTextDocument* doc) {
  QTextDocument* old = document_;
  doc->setParent(this);
  browser_->setDocument(doc);
  document_ = doc;
  delete old;
}

void MessagePane::take(std::uint64_t seq, std::shared_ptr<Result> r) {
  if (seq != seq_) return;  // a later selection is on its way
  invoiceShown_ = r->invoice;
  if (r->partial) {
    setDocument(r->doc.release());
    return;
  }
  reading_ = false;
  reportShown_ = r->report;
  number_ = std::move(r->number);
  pdfName_ = std::move(r->pdfName);
  html_ = std::move(r->html);
  pageHeader_ = std::move(r->pageHeader);
  setAttachments(std::move(r->attachments));
  // The whole document in place of its first lines, the view where it was.
  const int at = browser_->verticalScrollBar()->value();
  setDocument(r->doc.release());
  browser_->verticalScrollBar()->setValue(at);
  savePdf_->setEnabled(invoiceShown_ || reportShown_);
  print_->setEnabled((invoiceShown_ || reportShown_) && !printing_);
  setTitle(q(r->title));
  doc_ = std::move(r->document);
  checksShown_ = std::move(r->checksKey);
  emit shown();
  askRegister();
  // What arrived while the invoice was read shows now.
  refreshRegister();
}

void MessagePane::setFirmRegister(FirmRegister* firms) {
  firms_ = firms;
  connect(firms, &FirmRegister::changed, this, &MessagePane::refreshRegister);
}

void MessagePane::askRegister() {
  if (!firms_ || !doc_) return;
  const PartyChecks checks = CheckParties(*doc_, firms_->firms().get(), false);
  std::vector<registry::Query> queries;
  for (const auto* c : {&checks.seller, &checks.buyer}) {
    if (c->state != PartyCheck::State::Checking) continue;
    const invoice::Party& p = c->seller ? doc_->seller : doc_->buyer;
    queries.push_back({p.taxId, doc_->issueDate});
  }
  if (queries.empty()) return;
  QPointer<MessagePane> self(this);
  const std::uint64_t seq = seq_;
  // The answer arrives on the register's thread: only posted from there.
  firms_->firms()->ask(std::move(queries), [self, seq](agent::Firms::Asked a) {
    QMetaObject::invokeMethod(
        self,
        [self, seq, a] {
          if (!self || seq != self->seq_) return;
          self->registerFailed_ = a == agent::Firms::Asked::Failed;
          self->refreshRegister();
        },
        Qt::QueuedConnection);
  });
}

void MessagePane::refreshRegister() {
  if (!doc_ || reading_ || !firms_) return;
  const PartyChecks checks = CheckParties(*doc_, firms_->firms().get(), registerFailed_);
  std::string key = keyOf(checks);
  if (key == checksShown_) return;
  checksShown_ = key;
  // Built on the reading thread, as a long invoice takes a while.
  QPointer<MessagePane> self(this);
  QThread* gui = thread();
  const std::uint64_t seq = seq_;
  pool_->start([self, seq, gui, doc = doc_, checks] {
    auto r = std::make_shared<Result>();
    r->doc.reset(documentOf(q(InvoiceHtml(*doc, SIZE_MAX, &checks)), gui));
    r->html = q(InvoiceHtml(*doc, SIZE_MAX, &checks, Medium::Paper));
    QMetaObject::invokeMethod(
        self,
        [self, seq, r] {
          if (!self || seq != self->seq_ || self->reading_) return;
          const int at = self->browser_->verticalScrollBar()->value();
          self->html_ = r->html;
          self->setDocument(r->doc.release());
          self->browser_->verticalScrollBar()->setValue(at);
        },
        Qt::QueuedConnection);
  });
}

namespace {

// The invoice's HTML laid out on A4 pages and written as a PDF, on
// whichever thread writes. The file is complete or not there at all.
util::Result<void> writePdfFile(const QString& html, const QString& title, const QString& header,
                                const QString& path) {
  QSaveFile file(path);
  const bool existed = QFile::exists(path);
  if (!file.open(QIODevice::WriteOnly)) return util::Error(file.errorString().toStdString());
  if (!existed) file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  {
    QPdfWriter pdf(&file);
    pdf.setPageSize(QPageSize(QPageSize::A4));
    pdf.setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
    pdf.setResolution(300);
    pdf.setTitle(title);
    pdf.setCreator(QStringLiteral("Kelvarin"));
    if (!PaintPages(html, header, &pdf)) {
      file.cancelWriting();
      return util::Error("the PDF could not be painted");
    }
  }
  if (!file.commit()) return util::Error(file.errorString().toStdString());
  return {};
}

}  // namespace

util::Result<void> MessagePane::writePdf(const QString& path) const {
  if ((!invoiceShown_ && !reportShown_) || reading_) return util::Error("no invoice shown");
  return writePdfFile(html_, title_, pageHeader_, path);
}

void MessagePane::savePdf() {
  if ((!invoiceShown_ && !reportShown_) || reading_) return;
  const std::string name = safeName(number_);
  // A credit note is saved under its own kind: "Factura …" would file it
  // among the invoices.
  const bool credit = doc_ && doc_->creditNote();
  const QString suggested = QDir::home().filePath(
      reportShown_   ? q(safeName(pdfName_))
      : name.empty() ? q(credit ? texts::pane::kPdfNameCreditNone : texts::pane::kPdfNameNone)
                     : q(fmt::format(fmt::runtime(credit ? texts::pane::kPdfNameCredit
                                                         : texts::pane::kPdfName),
                                     name)));
  const std::optional<QString> path = seams_.savePdfPath(window(), suggested);
  if (!path) return;
  // A long invoice takes a second or two to lay out on pages: the window
  // stays usable meanwhile, and the button waits for the file.
  savePdf_->setEnabled(false);
  QPointer<MessagePane> self(this);
  pdfPool_->start([self, html = html_, title = title_, header = pageHeader_, path = *path] {
    auto r = writePdfFile(html, title, header, path);
    std::string error = r.ok() ? std::string() : r.error().text();
    QMetaObject::invokeMethod(
        self,
        [self, path, error] {
          if (self) self->pdfDone(path, error);
        },
        Qt::QueuedConnection);
  });
}

void MessagePane::pdfDone(const QString& path, const std::string& error) {
  savePdf_->setEnabled((invoiceShown_ || reportShown_) && !reading_);
  if (!error.empty()) {
    seams_.error(window(), q(fmt::format(texts::pane::kErrPdf, path.toStdString(), error)));
  }
  emit pdfWritten(error.empty());
}

void MessagePane::print() {
  if ((!invoiceShown_ && !reportShown_) || reading_ || printing_) return;
  // The dialog belongs to the GUI thread; the printer it set up is then
  // painted on a worker, which alone touches it from there on, so that a
  // long invoice's layout never holds the window.
  auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
  printer->setPageSize(QPageSize(QPageSize::A4));
  printer->setDocName(title_);
  if (!seams_.print(window(), *printer)) return;
  printing_ = true;
  print_->setEnabled(false);
  QPointer<MessagePane> self(this);
  pdfPool_->start([self, printer, html = html_, header = pageHeader_] {
    const bool ok =
        PaintPages(html, header, printer.get()) && printer->printerState() != QPrinter::Error;
    QMetaObject::invokeMethod(
        self,
        [self, ok] {
          if (self) self->printDone(ok);
        },
        Qt::QueuedConnection);
  });
}

void MessagePane::printDone(bool ok) {
  printing_ = false;
  print_->setEnabled((invoiceShown_ || reportShown_) && !reading_);
  if (!ok) seams_.error(window(), q(texts::pane::kErrPrint));
  emit printed(ok);
}

bool MessagePane::open(const fs::path& p) {
  if (seams_.openUrl(QUrl::fromLocalFile(QString::fromStdString(p.string())))) return true;
  seams_.error(window(), q(fmt::format(texts::pane::kErrOpen, p.string())));
  return false;
}

void MessagePane::openFile() {
  if (hasMessage_) open(current_.file());
}

void MessagePane::openFolder() {
  if (hasMessage_) open(current_.folder);
}

void MessagePane::setAttachments(std::vector<invoice::Attachment> list) {
  attachmentList_ = std::move(list);
  attachmentsMenu_->clear();
  attachments_->setVisible(!attachmentList_.empty());
  attachments_->setEnabled(!attachmentList_.empty());
  namespace a = texts::attachments;
  for (const invoice::Attachment& att : attachmentList_) {
    const std::string name = invoice::SafeAttachmentName(att);
    if (!att.embedded) {
      QAction* link = attachmentsMenu_->addAction(
          q(fmt::format(fmt::runtime(a::kLinkOnly), att.id.empty() ? att.uri : att.id)));
      link->setEnabled(false);
      continue;
    }
    QAction* open = attachmentsMenu_->addAction(q(fmt::format(fmt::runtime(a::kOpen), name)));
    const std::size_t index = att.index;
    if (invoice::ViewerMayOpen(att.mimeCode)) {
      connect(open, &QAction::triggered, this, [this, index] { openAttachment(index); });
    } else {
      // A type the desktop might run rather than show is only saved.
      open->setEnabled(false);
      open->setToolTip(q(fmt::format(fmt::runtime(a::kNotViewable), att.mimeCode)));
    }
    QAction* save = attachmentsMenu_->addAction(q(fmt::format(fmt::runtime(a::kSave), name)));
    connect(save, &QAction::triggered, this, [this, index] { saveAttachment(index); });
    attachmentsMenu_->addSeparator();
  }
}

namespace {

const invoice::Attachment* findAttachment(const std::vector<invoice::Attachment>& list,
                                          std::size_t index) {
  for (const invoice::Attachment& a : list) {
    if (a.index == index && a.embedded) return &a;
  }
  return nullptr;
}

}  // namespace

void MessagePane::openAttachment(std::size_t index) {
  const invoice::Attachment* att = findAttachment(attachmentList_, index);
  if (att == nullptr || !invoice::ViewerMayOpen(att->mimeCode) || !hasMessage_) return;
  QPointer<MessagePane> self(this);
  filePool_->start([this, self, file = current_.file(), index] {
    // The attachment goes in a folder of its own inside the pane's private
    // temporary folder (owner only), under its safe name.
    std::string error;
    QString path;
    if (!tempDir_) {
      tempDir_ = std::make_unique<QTemporaryDir>(QDir::temp().filePath(
          QStringLiteral("kelvarin-atasamente-XXXXXX")));
    }
    if (!tempDir_->isValid()) {
      error = tempDir_->errorString().toStdString();
    } else if (auto got = invoice::ReadAttachment(file, index); !got.ok()) {
      error = got.error().text();
    } else {
      const fs::path folder = fs::path(tempDir_->path().toStdString()) /
                              fmt::format("{}-{}", std::hash<std::string>{}(file.string()), index);
      std::error_code ec;
      fs::create_directories(folder, ec);
      const fs::path target = folder / got.value().name;
      auto written = invoice::WriteAttachment(target, got.value().bytes);
      if (!written.ok()) error = written.error().text();
      path = QString::fromStdString(target.string());
    }
    QMetaObject::invokeMethod(
        self, [self, path, error] { if (self) self->attachmentWritten(path, true, error); },
        Qt::QueuedConnection);
  });
}

void MessagePane::saveAttachment(std::size_t index) {
  const invoice::Attachment* att = findAttachment(attachmentList_, index);
  if (att == nullptr || !hasMessage_) return;
  const QString suggested = QDir::home().filePath(q(invoice::SafeAttachmentName(*att)));
  const std::optional<QString> path = seams_.saveAttachmentPath(window(), suggested);
  if (!path) return;
  QPointer<MessagePane> self(this);
  filePool_->start([self, file = current_.file(), index, path = *path] {
    std::string error;
    if (auto got = invoice::ReadAttachment(file, index); !got.ok()) {
      error = got.error().text();
    } else if (auto written =
                   invoice::WriteAttachment(fs::path(path.toStdString()), got.value().bytes);
               !written.ok()) {
      error = written.error().text();
    }
    QMetaObject::invokeMethod(
        self, [self, path, error] { if (self) self->attachmentWritten(path, false, error); },
        Qt::QueuedConnection);
  });
}

void MessagePane::attachmentWritten(const QString& path, bool open, const std::string& error) {
  if (!error.empty()) {
    seams_.error(window(), q(error));
    emit attachmentDone(false);
    return;
  }
  // The desktop's viewer for the declared (and checked) type, never the
  // program itself: nothing is run here.
  const bool ok = !open || seams_.openUrl(QUrl::fromLocalFile(path));
  if (!ok) seams_.error(window(), q(fmt::format(texts::pane::kErrOpen, path.toStdString())));
  emit attachmentDone(ok);
}

}  // namespace kelvarin::app
