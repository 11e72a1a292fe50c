#include "app/log_view.hpp"

#include <QDesktopServices>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>
#include <QUrl>
#include <algorithm>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/texts.hpp"
#include "util/fs.hpp"

namespace kelvarin::app {

// What the callers' threads share with the view: the entries on their way to
// the GUI thread. `view` is cleared under the lock when the view goes, so a
// post never reaches a destroyed object.
struct LogView::Queue {
  std::mutex mu;
  LogView* view = nullptr;
  std::vector<LogEntry> pending;
  bool posted = false;  // a schedule() is queued or the timer is armed

  void append(std::string line) {
    LogEntry e{std::chrono::system_clock::now(), std::move(line)};
    std::lock_guard lock(mu);
    if (view == nullptr) return;
    pending.push_back(std::move(e));
    if (posted) return;  // the coming batch takes this entry too
    posted = true;
    LogView* target = view;
    QMetaObject::invokeMethod(target, [target] { target->schedule(); }, Qt::QueuedConnection);
  }
};

LogView::LogView(QWidget* parentWidget, Options options)
    : QObject(parentWidget), options_(std::move(options)), queue_(std::make_shared<Queue>()),
      file_(options_.dir.empty() ? defaultLogDir() : options_.dir, options_.limits) {
  auto* box = new QPlainTextEdit(parentWidget);
  box->setReadOnly(true);
  box->setUndoRedoEnabled(false);
  // The box holds the newest lines; the file holds them all. The document's
  // own limit only backs up the cuts in show().
  box->setMaximumBlockCount(options_.maxLines + slack());
  box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  box->setWordWrapMode(QTextOption::WordWrap);
  box_ = box;

  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &LogView::flush);
  queue_->view = this;
}

LogView::~LogView() {
  // What is still waiting belongs in the full log.
  std::vector<LogEntry> rest;
  {
    std::lock_guard lock(queue_->mu);
    queue_->view = nullptr;
    rest.swap(queue_->pending);
  }
  (void)file_.write(rest);
}

void LogView::append(std::string line) { queue_->append(std::move(line)); }

std::function<void(std::string)> LogView::appender() const {
  return [queue = queue_](std::string line) { queue->append(std::move(line)); };
}

void LogView::schedule() {
  if (timer_.isActive()) return;
  const auto since = std::chrono::steady_clock::now() - lastFlush_;
  if (since >= options_.batch) {
    flush();
    return;
  }
  timer_.start(std::chrono::ceil<std::chrono::milliseconds>(options_.batch - since));
}

void LogView::flush() {
  timer_.stop();
  std::vector<LogEntry> entries;
  {
    std::lock_guard lock(queue_->mu);
    entries.swap(queue_->pending);
    queue_->posted = false;
  }
  lastFlush_ = std::chrono::steady_clock::now();
  if (entries.empty()) return;

  if (auto written = file_.write(entries); !written) {
    // Said once per failing spell; the file is tried again with every batch.
    if (!fileFailing_) {
      fileFailing_ = true;
      entries.push_back({std::chrono::system_clock::now(),
                         fmt::format(texts::kLogFileFailed, written.error().text())});
    }
  } else {
    fileFailing_ = false;
  }
  show(entries);
#ifdef __GLIBC__
  // A burst (a blocked GUI thread, a flood of lines) leaves megabytes of
  // freed lines in the allocator's arenas; give them back to the system, so
  // the program's size follows the box, not the worst burst it has seen.
  if (entries.size() >= 10000) {
    entries = {};
    ::malloc_trim(0);
  }
#endif
}

void LogView::show(std::vector<LogEntry>& entries) {
  if (box_.isNull()) return;
  // Entries the box would drop at once are not added at all: walk back from
  // the newest until the box is full.
  std::size_t first = entries.size();
  int lines = 0;
  while (first > 0 && lines < options_.maxLines) {
    --first;
    const std::string& l = entries[first].line;
    lines += 1 + static_cast<int>(std::count(l.begin(), l.end(), '\n'));
  }
  std::string text;
  for (std::size_t i = first; i < entries.size(); ++i) {
    if (i > first) text += '\n';
    text += "→ ";
    text += entries[i].line;
  }
  // Make room first. Left to the document, the trim walks a cursor over every
  // dropped line and lays each one out (text shaping included) just to
  // delete it; a cut between two positions lays out nothing. Each cut also
  // makes the document copy its whole text, so the oldest lines go in
  // slices of a twentieth of the box, not one batch at a time.
  QTextDocument* doc = box_->document();
  const int had = doc->isEmpty() ? 0 : doc->blockCount();
  const int excess = had + lines - options_.maxLines;
  if (excess > slack() && excess >= had) {
    doc->clear();
  } else if (excess > slack()) {
    QTextCursor cut(doc);
    cut.setPosition(doc->findBlockByNumber(excess).position(), QTextCursor::KeepAnchor);
    cut.removeSelectedText();
  }
  // The first entry starts the box; each later one goes on a new line.
  box_->appendPlainText(QString::fromStdString(text));
  QTextCursor caret = box_->textCursor();
  caret.movePosition(QTextCursor::End);
  box_->setTextCursor(caret);
  box_->ensureCursorVisible();
}

std::filesystem::path LogView::filePath() const { return file_.path(); }

bool LogView::openFullLog() {
  flush();
  std::filesystem::path target = file_.path();
  if (!std::filesystem::exists(target)) {
    target = file_.dir();
    if (target.empty() || !util::mkdirAll(target)) return false;
  }
  if (opener) return opener(target);
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(target.string())));
}

}  // namespace kelvarin::app
