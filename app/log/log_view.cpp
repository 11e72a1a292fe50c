#include "app/log/log_view.hpp"

#include <QDesktopServices>
#include <QEvent>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>
#include <QUrl>
#include <algorithm>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/post.hpp"
#include "app/texts.hpp"
#include "util/fs.hpp"
#include "util/outside_text.hpp"

namespace kelvarin::app {

// What the callers' threads share with the view: the entries on their way to
// the GUI thread. The view closes the mailbox under the lock as it goes, so
// no entry is taken after it wrote the last ones to the file.
struct LogView::Queue {
  std::mutex mu;
  std::shared_ptr<Mailbox<LogView>> mailbox;
  std::vector<LogEntry> pending;
  bool posted = false;  // a schedule() is queued or the timer is armed

  void append(std::string line) {
    LogEntry e{std::chrono::system_clock::now(), std::move(line)};
    {
      std::lock_guard lock(mu);
      if (!mailbox->open()) return;
      pending.push_back(std::move(e));
      if (posted) return;  // the coming batch takes this entry too
      posted = true;
    }
    mailbox->post([](LogView& view) { view.schedule(); });
  }
};

// A scroll bar whose repaints can be held back while the box takes a batch.
// Following the newest line, the handle stays at the bottom, as short as it
// gets, yet each batch sets a new range and then a new value, and each of
// those would repaint the bar, and the page behind it, into the same pixels.
// Held, the bar repaints once at the end, and only if it looks different.
class LogScrollBar : public QScrollBar {
 public:
  explicit LogScrollBar(QWidget* parent) : QScrollBar(Qt::Vertical, parent) {}

  void hold() {
    // A style whose bars fade in on each change (macOS) keeps doing so.
    held_ = style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, this) == 0;
  }

  void release() {
    if (!held_) return;
    held_ = false;
    if (changed_ && look() != painted_) QScrollBar::sliderChange(SliderValueChange);
    changed_ = false;
  }

 protected:
  void sliderChange(SliderChange change) override {
    if (held_ && change != SliderOrientationChange) {
      changed_ = true;
      return;
    }
    QScrollBar::sliderChange(change);
  }

  void paintEvent(QPaintEvent* event) override {
    painted_ = look();
    QScrollBar::paintEvent(event);
  }

 private:
  // What a change of range, page or value can alter in the picture: where
  // the handle is, and which arrows are at their end.
  struct Look {
    QRect handle;
    bool atMin = false;
    bool atMax = false;
    bool operator==(const Look&) const = default;
  };

  Look look() const {
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    return {style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, this),
            opt.sliderValue <= opt.minimum || opt.sliderPosition <= opt.minimum,
            opt.sliderValue >= opt.maximum || opt.sliderPosition >= opt.maximum};
  }

  bool held_ = false;
  bool changed_ = false;
  std::optional<Look> painted_;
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
  auto* bar = new LogScrollBar(box);
  box->setVerticalScrollBar(bar);
  bar_ = bar;
  // The box's own handling of a click beside the handle (a page of visual
  // lines) was tied to the bar it made.
  QObject::connect(bar, SIGNAL(actionTriggered(int)), box,
                   SLOT(_q_verticalScrollbarActionTriggered(int)));
  box_ = box;
  box->installEventFilter(this);

  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &LogView::flush);
  queue_->mailbox = makeMailbox(this);
}

LogView::~LogView() {
  // What is still waiting belongs in the full log.
  std::vector<LogEntry> rest;
  {
    std::lock_guard lock(queue_->mu);
    queue_->mailbox->close();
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
    ++lines;
    for (auto nl = l.find('\n'); nl != std::string::npos; nl = l.find('\n', nl + 1)) ++lines;
  }
  std::string text;
  for (std::size_t i = first; i < entries.size(); ++i) {
    if (i > first) text += '\n';
    text += "→ ";
    // Through the log's door: an SPV type, a file name or a firm's name in
    // a line never reorders or hides the words around it.
    text += util::outside::LogText(entries[i].line);
  }
  // The box's own scrolling, with its viewport painting, measures the jump
  // from the old top line to the new one by laying out every line between
  // them; with painting held back it just moves, and the one repaint at the
  // end lays out only the lines it shows.
  QWidget* viewport = box_->viewport();
  const bool painting = viewport->updatesEnabled();
  if (painting) viewport->setUpdatesEnabled(false);
  if (bar_ != nullptr) bar_->hold();
  // Make room first. Left to the document, the trim walks a cursor over every
  // dropped line and lays each one out (text shaping included) just to
  // delete it; a cut between two positions lays out nothing. Each cut also
  // makes the document copy its whole text, so the oldest lines go in
  // slices of a twentieth of the box, not one batch at a time.
  QTextDocument* doc = box_->document();
  // The view follows the newest line only while it is at the bottom (or was,
  // when it went out of sight); scrolled up, it stays on what the user reads.
  const bool visible = box_->isVisible();
  const bool follow = visible ? atBottom() : followWhenShown_;
  QScrollBar* bar = box_->verticalScrollBar();
  const int top = bar->value();
  const int linesBefore = follow ? 0 : doc->lineCount();
  const int had = doc->isEmpty() ? 0 : doc->blockCount();
  const int excess = had + lines - options_.maxLines;
  if (excess > slack() && excess >= had) {
    doc->clear();
    cached_ = 0;
  } else if (excess > slack()) {
    QTextCursor cut(doc);
    cut.setPosition(doc->findBlockByNumber(excess).position(), QTextCursor::KeepAnchor);
    cut.removeSelectedText();
  }
  // Lines cut from the top move the text up under a view that stays.
  const int cutLines = follow ? 0 : linesBefore - doc->lineCount();
  const int window = visible ? linesInView() : 0;
  dropShapesLeavingTheWindow(window, lines);
  // The first entry starts the box; each later one goes on a new line. The
  // box is told of the whole batch once, at the end of the edit, and lays
  // out only the last lines, those it shows.
  QTextCursor end(doc);
  end.beginEditBlock();
  end.movePosition(QTextCursor::End);
  if (!doc->isEmpty()) end.insertBlock();
  end.insertText(QString::fromStdString(text));
  cached_ = 0;
  for (QTextBlock b = doc->lastBlock(); b.isValid() && cached_ < window; b = b.previous()) {
    b.layout()->setCacheEnabled(true);
    ++cached_;
  }
  end.endEditBlock();
  if (follow) {
    // The caret stays after the newest line. One already there has moved on
    // with the text; moving it again would lay out the last line to place it.
    const QTextCursor caret = box_->textCursor();
    if (caret.hasSelection() || !caret.atEnd()) box_->setTextCursor(end);
    // A box out of sight (a hidden window, another tab) is scrolled once,
    // when it is shown again.
    if (visible) {
      bar->setValue(bar->maximum());
      box_->ensureCursorVisible();
    } else {
      scrollWhenShown_ = true;
    }
  } else {
    // The caret (and a selection the user made) stays where it is: moving
    // it would scroll the view to it.
    bar->setValue(std::max(0, top - cutLines));
  }
  if (bar_ != nullptr) bar_->release();
  if (painting) viewport->setUpdatesEnabled(true);
}

int LogView::linesInView() const {
  return box_->viewport()->height() / std::max(1, box_->fontMetrics().lineSpacing()) + 2;
}

// A line is shaped (its glyphs found and placed) to be laid out, and shaped
// again to be painted, unless its layout keeps the glyphs. The last lines of
// the box, those a following view shows, keep them (show() marks them); a
// line that falls out of that window drops them here, so the box holds glyphs
// for about a screenful of lines. Called before `adding` lines are appended,
// with the window they will make: the last `window` lines (none while the box
// is out of sight).
void LogView::dropShapesLeavingTheWindow(int window, int adding) {
  QTextDocument* doc = box_->document();
  const int count = doc->isEmpty() ? 0 : doc->blockCount();
  const int staying = count + adding - window;  // the first line left in the window
  for (int n = std::max(0, count - cached_); n < std::min(count, staying); ++n) {
    QTextLayout* layout = doc->findBlockByNumber(n).layout();
    if (layout == nullptr || !layout->cacheEnabled()) continue;
    layout->setCacheEnabled(false);
    // Drops the glyphs with the laid-out lines; the box lays the line out
    // again if it is ever shown.
    layout->setText(QString());
  }
}

bool LogView::atBottom() const {
  const QScrollBar* bar = box_->verticalScrollBar();
  return bar->value() >= bar->maximum();
}

bool LogView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == box_.data() && event->type() == QEvent::Hide) {
    followWhenShown_ = atBottom();
  }
  if (watched == box_.data() && event->type() == QEvent::Show && scrollWhenShown_) {
    scrollWhenShown_ = false;
    // After the box has taken its shown size and Qt's own handling of the
    // show, so the newest line ends at the bottom edge.
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (!box_.isNull() && box_->isVisible()) box_->ensureCursorVisible();
        },
        Qt::QueuedConnection);
  }
  return QObject::eventFilter(watched, event);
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
