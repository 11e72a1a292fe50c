// The log: the exact "→ " entries in call order, batching at most once per
// period, the box that keeps only the newest lines, the rotated file with a
// local time on every line, a log folder that cannot be written, and the
// button that opens the full log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QSignalSpy>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/inbox/inbox_view.hpp"
#include "app/log/log_file.hpp"
#include "app/log/log_view.hpp"
#include "app/texts.hpp"
#include "app_support.hpp"
#include "fixtures/env_guard.hpp"

namespace kelvarin::app::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// Every line of the file: a local time with milliseconds and offset, a space,
// then the line as the window shows it.
const std::regex kStamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4} (.*)$)");

std::vector<std::string> withoutStamps(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : splitLines(text)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, kStamped)) << l;
    out.push_back(m.size() > 1 ? m[1].str() : l);
  }
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  std::unique_ptr<LogView> make(LogView::Options o = {}) {
    if (o.dir.empty()) o.dir = dir_.file("log");
    return std::make_unique<LogView>(&parent_, o);
  }
  fs::path logDir() const { return dir_.file("log"); }

  kelvarin::testing::TempDir dir_;
  QWidget parent_;
};

TEST_F(LogTest, EntriesKeepTheirArrowAndCallOrderInTheBoxAndTheFile) {
  auto view = make();
  view->append("Găsite 2 token-uri");
  view->append("");
  view->append("două\nrânduri");
  auto fn = view->appender();
  // Two threads: each one's entries stay in its call order.
  std::thread a([&] {
    for (int i = 0; i < 500; ++i) view->append("a " + std::to_string(i));
  });
  std::thread b([&] {
    for (int i = 0; i < 500; ++i) fn("b " + std::to_string(i));
  });
  a.join();
  b.join();
  ASSERT_TRUE(waitFor([&] { return view->widget()->blockCount() == 1004; }, 10000));
  EXPECT_FALSE(view->timerRunning());

  const std::vector<std::string> shown = splitLines(view->widget()->toPlainText().toStdString());
  ASSERT_EQ(shown.size(), 1004u);
  EXPECT_EQ(shown[0], "→ Găsite 2 token-uri");
  EXPECT_EQ(shown[1], "→ ");
  EXPECT_EQ(shown[2], "→ două");
  EXPECT_EQ(shown[3], "rânduri");
  int nextA = 0;
  int nextB = 0;
  for (std::size_t i = 4; i < shown.size(); ++i) {
    if (shown[i].rfind("→ a ", 0) == 0) {
      EXPECT_EQ(shown[i], "→ a " + std::to_string(nextA++));
    } else {
      EXPECT_EQ(shown[i], "→ b " + std::to_string(nextB++));
    }
  }
  EXPECT_EQ(nextA, 500);
  EXPECT_EQ(nextB, 500);

  // The file has the same lines in the same order, each one stamped.
  EXPECT_EQ(withoutStamps(readFile(view->filePath())), shown);

  // Entries still waiting when the view goes are written, not lost.
  view->append("ultima");
  view.reset();
  fn("după fereastră");  // dropped, not a crash
  const std::vector<std::string> file = withoutStamps(readFile(logDir() / "kelvarin.log"));
  ASSERT_EQ(file.size(), 1005u);
  EXPECT_EQ(file.back(), "→ ultima");
}

// A value from outside inside a line (an SPV type, a firm's name, a file
// name) can neither reorder the program's words after it nor hide in it:
// the box shows its bidi controls and invisible characters by their code;
// the file keeps the line exactly, as the record of what was said.
TEST_F(LogTest, ControlsFromOutsideAreShownByTheirCodeInTheBoxAndKeptInTheFile) {
  struct Case {
    std::string line, shown;
  };
  const Case cases[] = {
      {"✓ 5001 [FACTURA\u202E PRIMITA] → fișier", "→ ✓ 5001 [FACTURA[U+202E] PRIMITA] → fișier"},
      {"firma \u2067ALFA\u200F SRL", "→ firma [U+2067]ALFA[U+200F] SRL"},
      {"ascuns\u00AD\u200B\U000E0041 aici", "→ ascuns[U+00AD][U+200B][U+E0041] aici"},
      {"  ✗ respins:\ttab", "→   ✗ respins:\ttab"},
  };
  auto view = make();
  for (const Case& c : cases) view->append(c.line);
  view->flush();
  const std::vector<std::string> shown = splitLines(view->widget()->toPlainText().toStdString());
  ASSERT_EQ(shown.size(), std::size(cases));
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], cases[i].shown);
  const std::vector<std::string> file = withoutStamps(readFile(view->filePath()));
  ASSERT_EQ(file.size(), std::size(cases));
  for (std::size_t i = 0; i < file.size(); ++i) EXPECT_EQ(file[i], "→ " + cases[i].line);
}

TEST_F(LogTest, LinesAtAnyPaceReachTheBoxAtMostOncePerPeriod) {
  auto view = make();
  QSignalSpy appends(view->widget()->document(), &QTextDocument::contentsChange);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 300; ++i) {
      view->append("mesaj " + std::to_string(i));
      std::this_thread::sleep_for(1ms);
    }
    done = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return done && view->widget()->blockCount() == 300; }, 20000));
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  worker.join();
  // One append (one change of the document) per started period at most,
  // however the lines trickle in.
  const auto periods = elapsed / 50ms + 2;
  EXPECT_LE(appends.count(), periods) << "periods " << periods;
  EXPECT_LT(appends.count(), 300);
  // Idle: no timer left running.
  QTest::qWait(120);
  EXPECT_FALSE(view->timerRunning());
  // An isolated line after a quiet spell shows without waiting for a period.
  view->append("singur");
  drain();
  EXPECT_TRUE(view->widget()->toPlainText().endsWith("→ singur"));
}

TEST_F(LogTest, TheBoxKeepsTheNewestLinesAndTheFileKeepsThemAll) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> batches;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"fewer than the cap", {{"1", "2"}, {"3"}}, {"→ 1", "→ 2", "→ 3"}},
      {"one batch over the cap", {{"1", "2", "3", "4", "5", "6", "7"}}, {"→ 4", "→ 5", "→ 6", "→ 7"}},
      {"batches over the cap", {{"1", "2", "3"}, {"4", "5"}, {"6"}}, {"→ 3", "→ 4", "→ 5", "→ 6"}},
      {"a two-line entry counts twice", {{"1", "2", "3"}, {"4\n4b", "5"}}, {"→ 3", "→ 4", "4b", "→ 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logDir());
    LogView::Options o;
    o.maxLines = 4;
    auto view = make(o);
    std::vector<std::string> all;
    for (const auto& batch : c.batches) {
      for (const std::string& l : batch) {
        view->append(l);
        const std::vector<std::string> lines = splitLines("→ " + l);
        all.insert(all.end(), lines.begin(), lines.end());
      }
      view->flush();
    }
    EXPECT_EQ(splitLines(view->widget()->toPlainText().toStdString()), c.shown);
    EXPECT_EQ(view->widget()->blockCount(), static_cast<int>(c.shown.size()));
    EXPECT_EQ(withoutStamps(readFile(view->filePath())), all);
  }

  // A big box lets a twentieth more gather, then drops back to its size.
  fs::remove_all(logDir());
  LogView::Options o;
  o.maxLines = 40;
  auto view = make(o);
  for (int i = 1; i <= 40; ++i) view->append(std::to_string(i));
  view->flush();
  view->append("41");
  view->append("42");
  view->flush();
  EXPECT_EQ(view->widget()->blockCount(), 42);
  view->append("43");
  view->flush();
  const std::vector<std::string> shown = splitLines(view->widget()->toPlainText().toStdString());
  ASSERT_EQ(shown.size(), 40u);
  EXPECT_EQ(shown.front(), "→ 4");
  EXPECT_EQ(shown.back(), "→ 43");
}

TEST(LogFileTest, TimestampsAreLocalWithMillisecondsAndOffset) {
  using namespace std::chrono;
  {
    kelvarin::testing::EnvGuard tz("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4");
    ::tzset();
    const sys_days winter = year{2026} / December / 16;
    const sys_days summer = year{2026} / July / 1;
    EXPECT_EQ(localTimestamp(winter + 6h + 50min + 57s + 5ms), "2026-12-16 08:50:57.005 +0200");
    EXPECT_EQ(localTimestamp(summer + 21h + 59min + 59s + 999ms),
              "2026-07-02 00:59:59.999 +0300");
  }
  ::tzset();
}

// The file's stamps are worked out once per second and patched with the
// milliseconds: each must still be the entry's own, across seconds and across
// the autumn clock change (01:00 UTC, 04:00 summer time back to 03:00).
TEST(LogFileTest, EachLineOfABatchHasItsOwnTimeAcrossSecondsAndAClockChange) {
  using namespace std::chrono;
  std::optional<kelvarin::testing::EnvGuard> tz(std::in_place, "TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4");
  ::tzset();
  const sys_days day = year{2026} / October / 25;
  struct Case {
    system_clock::time_point at;
    const char* stamp;
  };
  const Case cases[] = {
      {day + 0h + 59min + 58s + 7ms, "2026-10-25 03:59:58.007 +0300"},
      {day + 0h + 59min + 58s + 990ms, "2026-10-25 03:59:58.990 +0300"},
      {day + 0h + 59min + 59s + 0ms, "2026-10-25 03:59:59.000 +0300"},
      {day + 0h + 59min + 59s + 999ms, "2026-10-25 03:59:59.999 +0300"},
      {day + 1h + 0min + 0s + 0ms, "2026-10-25 03:00:00.000 +0200"},
      {day + 1h + 0min + 0s + 45ms, "2026-10-25 03:00:00.045 +0200"},
      {day + 0h + 59min + 58s + 7ms, "2026-10-25 03:59:58.007 +0300"},  // back again
  };
  kelvarin::testing::TempDir tmp;
  LogFile file(fs::path(tmp.path()) / "log");
  std::vector<LogEntry> batch;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    batch.push_back({cases[i].at, "linia " + std::to_string(i)});
  }
  ASSERT_TRUE(file.write(batch).ok());
  ASSERT_TRUE(file.write({{cases[0].at, "alt lot"}}).ok());
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    expected.push_back(std::string(cases[i].stamp) + " → linia " + std::to_string(i));
  }
  expected.push_back(std::string(cases[0].stamp) + " → alt lot");
  EXPECT_EQ(splitLines(readFile(file.path())), expected);
  tz.reset();
  ::tzset();
}

TEST(LogFileTest, RotationKeepsTheNewestFilesEachUnderItsSize) {
  kelvarin::testing::TempDir tmp;
  const fs::path dir = fs::path(tmp.path()) / "stare" / "kelvarin";
  LogFile file(dir, {400, 3});
  EXPECT_FALSE(fs::exists(dir));  // nothing is made before the first line
  std::vector<std::string> written;
  for (int batch = 0; batch < 20; ++batch) {
    std::vector<LogEntry> entries;
    for (int i = 0; i < 3; ++i) {
      const std::string line = "linia " + std::to_string(batch * 3 + i);
      entries.push_back({std::chrono::system_clock::now(), line});
      written.push_back("→ " + line);
    }
    ASSERT_TRUE(file.write(entries).ok());
  }
  // Mode of a private folder and file.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(fs::exists(dir / "kelvarin.log.2"));
  EXPECT_FALSE(fs::exists(dir / "kelvarin.log.3"));
  std::vector<std::string> kept;
  for (const char* name : {"kelvarin.log.2", "kelvarin.log.1", "kelvarin.log"}) {
    EXPECT_LE(fs::file_size(dir / name), 400u) << name;
    const std::vector<std::string> lines = withoutStamps(readFile(dir / name));
    kept.insert(kept.end(), lines.begin(), lines.end());
  }
  // The three files hold the newest lines, consecutive and in order.
  ASSERT_FALSE(kept.empty());
  ASSERT_LT(kept.size(), written.size());
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), written.end() - kept.size()));

  // A new file object (the next program run) goes on in the same file.
  LogFile again(dir, {400, 3});
  ASSERT_TRUE(again.write({{std::chrono::system_clock::now(), "din nou"}}).ok());
  EXPECT_EQ(withoutStamps(readFile(dir / "kelvarin.log")).back(), "→ din nou");
}

// A log file grown huge (by something else, or sparse) is never read and
// never grown further: the first line a run writes goes to a new file, the
// huge one moved aside as the oldest rotation would be.
TEST(LogFileTest, AHugeFileIsRotatedAwayBeforeTheFirstLine) {
  kelvarin::testing::TempDir tmp;
  const fs::path dir = fs::path(tmp.path()) / "kelvarin";
  fs::create_directories(dir);
  {
    std::ofstream(dir / "kelvarin.log") << "x";
  }
  fs::resize_file(dir / "kelvarin.log", std::uintmax_t{2} << 30);  // sparse
  LogFile file(dir);
  ASSERT_TRUE(file.write({{std::chrono::system_clock::now(), "prima"}}).ok());
  EXPECT_EQ(withoutStamps(readFile(dir / "kelvarin.log")), std::vector<std::string>{"→ prima"});
  EXPECT_EQ(fs::file_size(dir / "kelvarin.log.1"), std::uintmax_t{2} << 30);
}

// A log folder that cannot be written: the box says so once, keeps every
// line, and the file is tried again with each batch.
TEST_F(LogTest, AFolderThatCannotBeWrittenIsOneLineInTheBox) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> breakIt;
    std::function<void(const fs::path& dir)> mendIt;
  };
  const Case cases[] = {
      {"a file where the folder goes",
       [](const fs::path& dir) { kelvarin::testing::writeFile(dir.string(), "x"); },
       [](const fs::path& dir) { fs::remove(dir); }},
      // Not followed, so not even written to the full disk it points at;
      // what a link points to is never touched.
      {"a link where the file goes (to a full disk)",
       [](const fs::path& dir) {
         fs::create_directories(dir);
         fs::create_symlink("/dev/full", dir / "kelvarin.log");
       },
       [](const fs::path& dir) { fs::remove(dir / "kelvarin.log"); }},
      // Refused at once: opening it to write would wait for a reader.
      {"a FIFO where the file goes",
       [](const fs::path& dir) {
         fs::create_directories(dir);
         ASSERT_EQ(::mkfifo((dir / "kelvarin.log").c_str(), 0600), 0);
       },
       [](const fs::path& dir) { fs::remove(dir / "kelvarin.log"); }},
      {"a folder where the file goes",
       [](const fs::path& dir) { fs::create_directories(dir / "kelvarin.log"); },
       [](const fs::path& dir) { fs::remove(dir / "kelvarin.log"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logDir());
    c.breakIt(logDir());
    auto view = make();
    view->append("unu");
    view->flush();
    view->append("doi");
    view->flush();
    const std::vector<std::string> shown =
        splitLines(view->widget()->toPlainText().toStdString());
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0], "→ unu");
    const std::string warn = std::string("→ ") + texts::kLogFileFailed;
    EXPECT_EQ(shown[1].rfind(warn.substr(0, warn.find("{}")), 0), 0u) << shown[1];
    EXPECT_EQ(shown[2], "→ doi");

    // Mended, the next batch reaches the file.
    c.mendIt(logDir());
    view->append("trei");
    view->flush();
    EXPECT_EQ(withoutStamps(readFile(logDir() / "kelvarin.log")),
              std::vector<std::string>{"→ trei"});
  }
}

// The box in the shown window.
class LogInWindowTest : public WindowTest {
 protected:
  // The window with its "Jurnal" tab in front (the inbox's is, at first).
  Window make(std::optional<std::string> probe = std::nullopt) {
    Window w = WindowTest::make(std::move(probe));
    w.ui->tabs->setCurrentWidget(journalTab(w));
    return w;
  }
  static QWidget* journalTab(Window& w) {
    for (int i = 0; i < w.ui->tabs->count(); ++i) {
      if (w.ui->tabs->widget(i)->isAncestorOf(w.ui->logBox)) return w.ui->tabs->widget(i);
    }
    return nullptr;
  }
  static void logLines(Window& w, int from, int count) {
    for (int i = from; i < from + count; ++i) w.ui->logLine("mesaj " + std::to_string(i));
    drain();
    w.ui->logView->flush();
    drain();
  }
  // The newest line is whole inside the box's view.
  static bool newestLineInView(QPlainTextEdit* box) {
    return box->viewport()->rect().contains(box->cursorRect()) &&
           box->cursorForPosition(box->cursorRect().center()).blockNumber() ==
               box->blockCount() - 1;
  }
};

// Lines that come while the box is out of sight (a hidden window, another
// tab) do not scroll it; when it is shown again it ends at its newest line.
TEST_F(LogInWindowTest, ABoxOutOfSightEndsAtItsNewestLineWhenShownAgain) {
  struct Case {
    const char* name;
    std::function<void(Window&)> putAway;
    std::function<void(Window&)> bringBack;
  };
  const Case cases[] = {
      {"a hidden window", [](Window& w) { w.main->hide(); }, [](Window& w) { w.main->show(); }},
      {"another tab", [](Window& w) { w.ui->tabs->setCurrentWidget(w.ui->inbox); },
       [](Window& w) { w.ui->tabs->setCurrentWidget(journalTab(w)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window w = make("");
    w.main->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main.get()));
    QPlainTextEdit* box = w.ui->logBox;
    logLines(w, 0, 300);
    ASSERT_TRUE(newestLineInView(box));
    c.putAway(w);
    drain();
    ASSERT_FALSE(box->isVisible());
    for (int batch = 1; batch <= 5; ++batch) logLines(w, batch * 1000, 400);
    c.bringBack(w);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main.get()));
    EXPECT_TRUE(waitFor([&] { return newestLineInView(box); }, 5000));
    EXPECT_EQ(box->document()->lastBlock().text().toStdString(), "→ mesaj 5399");
  }
}

// Following the newest line, the scroll bar's handle stays at the bottom at
// its least length: batches leave it as it is painted. A bar whose handle
// moves or changes length is painted again.
TEST_F(LogInWindowTest, TheScrollBarIsRepaintedWhenItLooksDifferentOnly) {
  Window w = make("");
  w.main->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main.get()));
  QScrollBar* bar = w.ui->logBox->verticalScrollBar();
  struct Paints : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++count;
      return false;
    }
  } paints;
  bar->installEventFilter(&paints);
  auto paintedAfter = [&](const std::function<void()>& change) {
    paints.count = 0;
    change();
    QTest::qWait(20);
    drain();
    return paints.count;
  };
  // From a few lines to a long box: the handle appears, then shrinks.
  EXPECT_GT(paintedAfter([&] { logLines(w, 0, 40); }), 0);
  EXPECT_GT(paintedAfter([&] { logLines(w, 40, 3000); }), 0);
  // At its least length and at the bottom, more batches change nothing seen.
  logLines(w, 3040, 3000);
  EXPECT_EQ(paintedAfter([&] {
              for (int b = 0; b < 10; ++b) logLines(w, 10000 + b * 500, 500);
            }),
            0);
  EXPECT_EQ(bar->value(), bar->maximum());
  // The user scrolls up: the handle moves. Back at the end, it follows.
  EXPECT_GT(paintedAfter([&] { bar->setValue(0); }), 0);
  EXPECT_GT(paintedAfter([&] { bar->setValue(bar->maximum()); }), 0);
  logLines(w, 20000, 10);
  EXPECT_EQ(bar->value(), bar->maximum());
}

// The view follows new lines only while it shows the last one: scrolled up
// to read, it stays on the same lines (also when the oldest lines drop off
// the box) and leaves the caret and a selection alone; scrolled back to the
// end, it follows again. Out of sight, it keeps what it was doing.
TEST_F(LogInWindowTest, TheViewFollowsNewLinesOnlyWhileAtTheBottom) {
  Window w = make("");
  w.main->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main.get()));
  QPlainTextEdit* box = w.ui->logBox;
  QScrollBar* bar = box->verticalScrollBar();
  auto topLine = [&] {
    return box->cursorForPosition(QPoint(0, 0)).block().text().toStdString();
  };
  logLines(w, 0, 400);
  ASSERT_TRUE(newestLineInView(box));

  bar->setValue(bar->maximum() / 2);
  drain();
  const std::string reading = topLine();
  QTextCursor selection(box->document()->findBlockByNumber(bar->value()));
  selection.select(QTextCursor::LineUnderCursor);
  box->setTextCursor(selection);
  const QString selected = box->textCursor().selectedText();
  bar->setValue(bar->maximum() / 2);  // where the user left it
  drain();
  logLines(w, 1000, 300);
  EXPECT_EQ(topLine(), reading);
  EXPECT_EQ(box->textCursor().selectedText(), selected);
  EXPECT_FALSE(newestLineInView(box));

  // Hidden and shown again, the view is still where the user left it.
  w.main->hide();
  drain();
  logLines(w, 2000, 50);
  w.main->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main.get()));
  drain();
  EXPECT_EQ(topLine(), reading);

  bar->setValue(bar->maximum());
  drain();
  logLines(w, 3000, 300);
  EXPECT_TRUE(newestLineInView(box));
  EXPECT_EQ(box->document()->lastBlock().text().toStdString(), "→ mesaj 3299");
}

// The oldest lines that drop off a full box do not move a view that stays.
TEST_F(LogInWindowTest, AViewThatStaysKeepsItsLinesWhenTheOldestDropOff) {
  QMainWindow main;
  LogView::Options o;
  o.dir = home() + "/log";
  o.maxLines = 200;  // a twentieth more gather before the oldest go
  auto* view = new LogView(&main, o);
  main.setCentralWidget(view->widget());
  main.resize(600, 400);
  main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
  QPlainTextEdit* box = view->widget();
  auto log = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) view->append("linia " + std::to_string(i));
    view->flush();
    drain();
  };
  auto topLine = [&] {
    return box->cursorForPosition(QPoint(0, 0)).block().text().toStdString();
  };
  log(0, 200);
  box->verticalScrollBar()->setValue(150);
  drain();
  const std::string reading = topLine();
  log(200, 40);  // past the slack: the oldest lines are cut
  ASSERT_LT(box->blockCount(), 240);
  EXPECT_EQ(topLine(), reading);
}

// The last lines, those the following view shows, keep their shaped glyphs
// for the next paint; no more than about a screenful of lines ever does, and
// none while the box is out of sight.
TEST_F(LogInWindowTest, OnlyAScreenfulOfLinesKeepsItsGlyphs) {
  Window w = make("");
  w.main->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main.get()));
  QPlainTextEdit* box = w.ui->logBox;
  auto keeping = [&] {
    int n = 0;
    for (QTextBlock b = box->document()->firstBlock(); b.isValid(); b = b.next()) {
      if (b.layout()->cacheEnabled()) ++n;
    }
    return n;
  };
  const int screenful = box->viewport()->height() / box->fontMetrics().lineSpacing() + 2;
  for (int batch = 0; batch < 30; ++batch) logLines(w, batch * 100, 1 + batch * 7 % 100);
  EXPECT_GT(keeping(), 0);
  EXPECT_LE(keeping(), screenful);
  w.main->hide();
  drain();
  logLines(w, 5000, 50);
  EXPECT_EQ(keeping(), 0);
  w.main->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.main.get()));
  logLines(w, 6000, 5);
  EXPECT_GT(keeping(), 0);
  EXPECT_LE(keeping(), screenful);
}

// The button beside the run buttons opens the full log.
class FullLogButtonTest : public WindowTest {};

TEST_F(FullLogButtonTest, OpensTheFileOrItsFolderAndReportsAViewerThatFails) {
  Window w = make("");
  QPushButton* button = nullptr;
  for (auto* b : w.main->findChildren<QPushButton*>()) {
    if (b->text() == QString::fromUtf8("Deschide jurnalul complet")) button = b;
  }
  ASSERT_NE(button, nullptr);
  const fs::path dir = fs::path(home()) / ".local" / "state" / "kelvarin";
  std::vector<fs::path> opened;
  bool answer = true;
  w.ui->logView->opener = [&](const fs::path& p) {
    opened.push_back(p);
    return answer;
  };

  button->click();  // nothing logged yet: the folder
  w.ui->log("Găsite {} token-uri", 1);
  button->click();  // the waiting line is written first, then the file
  ASSERT_EQ(opened, (std::vector<fs::path>{dir, dir / "kelvarin.log"}));
  EXPECT_EQ(withoutStamps(readFile(dir / "kelvarin.log")),
            std::vector<std::string>{"→ Găsite 1 token-uri"});
  EXPECT_TRUE(w.dialogs->errors.isEmpty());

  answer = false;
  button->click();
  ASSERT_EQ(w.dialogs->errors.size(), 1);
  EXPECT_EQ(w.dialogs->errors.front().toStdString(),
            "nu pot deschide jurnalul complet: " + (dir / "kelvarin.log").string());
  EXPECT_EQ(w.log(), "→ Găsite 1 token-uri");
}

}  // namespace
}  // namespace kelvarin::app::test
