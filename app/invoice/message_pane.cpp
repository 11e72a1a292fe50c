#include "app/invoice/message_pane.hpp"

#include <fmt/format.h>

#include <QDir>
#include <QHBoxLayout>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QPointer>
#include <QPrinter>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextDocument>
#include <QThread>
#include <QThreadPool>
#include <QUrl>
#include <QVBoxLayout>
#include <fstream>

#include "app/invoice/invoice_html.hpp"
#include "invoice/document.hpp"
#include "invoice/format.hpp"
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
  QString html;          // of a whole invoice: what its PDF is made of
  std::string number;
  std::string title;
};

MessagePane::MessagePane(const InboxSeams& seams, QWidget* parent)
    : QWidget(parent),
      seams_(seams),
      pool_(std::make_unique<QThreadPool>()),
      pdfPool_(std::make_unique<QThreadPool>()) {
  // One reading at a time: a newer selection replaces a queued one, and one
  // under way is only let finish.
  pool_->setMaxThreadCount(1);

  savePdf_ = new QPushButton(q(texts::pane::kSavePdf), this);
  print_ = new QPushButton(q(texts::pane::kPrint), this);
  openFile_ = new QPushButton(q(texts::pane::kOpenFile), this);
  openFolder_ = new QPushButton(q(texts::pane::kOpenFolder), this);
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

void MessagePane::clearMessage() {
  ++seq_;
  pool_->clear();
  hasMessage_ = false;
  reading_ = false;
  invoiceShown_ = false;
  number_.clear();
  html_.clear();
  setDocument(documentOf(plainPage(texts::pane::kEmpty), nullptr));
  for (QPushButton* b : {savePdf_, print_, openFile_, openFolder_}) b->setEnabled(false);
  setTitle(QString());
}

void MessagePane::showMessage(const PaneMessage& m) {
  const std::uint64_t seq = ++seq_;
  current_ = m;
  hasMessage_ = true;
  invoiceShown_ = false;
  number_.clear();
  html_.clear();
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
  pool_->start([self, seq, m, zip, gui] {
    auto r = std::make_shared<Result>();
    std::string html;
    MessageDetails details{readMeta(m), m.file().string(), m.forwarded};
    r->title = fmt::format(texts::pane::kWindowMessage, details.message.ID);
    if (zip) {
      auto doc = invoice::ReadFile(m.file());
      if (doc.ok() && doc.value().lines.size() > kFirstLines) {
        // A screenful first: the whole document takes a while to build.
        auto first = std::make_shared<Result>();
        first->doc.reset(documentOf(q(InvoiceHtml(doc.value(), kFirstLines)), gui));
        first->invoice = true;
        first->partial = true;
        QMetaObject::invokeMethod(
            self, [self, seq, first] { if (self) self->take(seq, first); }, Qt::QueuedConnection);
      }
      if (doc.ok()) {
        html = InvoiceHtml(doc.value());
        r->invoice = true;
        r->number = doc.value().number;
        r->title =
            fmt::format(texts::pane::kWindowInvoice, invoice::TypeLabel(doc.value()), r->number);
      } else {
        // The reader's own line says what could not be shown and why.
        html = DetailsHtml(details, doc.error().text());
      }
    } else {
      html = DetailsHtml(details);
    }
    r->doc.reset(documentOf(q(html), gui));
    if (r->invoice) r->html = q(html);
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
  number_ = std::move(r->number);
  html_ = std::move(r->html);
  // The whole document in place of its first lines, the view where it was.
  const int at = browser_->verticalScrollBar()->value();
  setDocument(r->doc.release());
  browser_->verticalScrollBar()->setValue(at);
  savePdf_->setEnabled(invoiceShown_);
  print_->setEnabled(invoiceShown_);
  setTitle(q(r->title));
  emit shown();
}

namespace {

// The invoice's HTML laid out on A4 pages and written as a PDF: built here,
// on whichever thread writes, from the same HTML the pane shows. The file
// is complete or not there at all.
util::Result<void> writePdfFile(const QString& html, const QString& title, const QString& path) {
  QTextDocument doc;
  doc.setHtml(html);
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
    // The document has no page size, so print() lays it out on the page
    // and numbers the pages at their foot.
    doc.print(&pdf);
  }
  if (!file.commit()) return util::Error(file.errorString().toStdString());
  return {};
}

}  // namespace

util::Result<void> MessagePane::writePdf(const QString& path) const {
  if (!invoiceShown_ || reading_) return util::Error("no invoice shown");
  return writePdfFile(html_, title_, path);
}

void MessagePane::savePdf() {
  if (!invoiceShown_ || reading_) return;
  const std::string name = safeName(number_);
  const QString suggested = QDir::home().filePath(
      name.empty() ? q(texts::pane::kPdfNameNone)
                   : q(fmt::format(texts::pane::kPdfName, name)));
  const std::optional<QString> path = seams_.savePdfPath(window(), suggested);
  if (!path) return;
  // A long invoice takes a second or two to lay out on pages: the window
  // stays usable meanwhile, and the button waits for the file.
  savePdf_->setEnabled(false);
  QPointer<MessagePane> self(this);
  pdfPool_->start([self, html = html_, title = title_, path = *path] {
    auto r = writePdfFile(html, title, path);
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
  savePdf_->setEnabled(invoiceShown_ && !reading_);
  if (!error.empty()) {
    seams_.error(window(), q(fmt::format(texts::pane::kErrPdf, path.toStdString(), error)));
  }
  emit pdfWritten(error.empty());
}

void MessagePane::print() {
  if (!invoiceShown_) return;
  QPrinter printer(QPrinter::HighResolution);
  printer.setPageSize(QPageSize(QPageSize::A4));
  printer.setDocName(title_);
  if (!seams_.print(window(), printer)) return;
  browser_->document()->print(&printer);
  if (printer.printerState() == QPrinter::Error) seams_.error(window(), q(texts::pane::kErrPrint));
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

}  // namespace kelvarin::app
