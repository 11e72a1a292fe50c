// Makes the pictures of the window as it is used day to day, for docs/: saved
// settings (the form folded), a store of 80 messages shaped like a real one
// (all but the newest six read), the newest invoice (20 lines) selected; at 1440×900 with the invoice
// beside the table, and at the first size, 760×680. Prints what each size
// shows: the inbox rows in sight, and how many of the invoice's lines the
// pane shows without scrolling. Not a test; run it under a real X server for
// the platform's own look:
//   xvfb-run -a -s '-screen 0 1600x1000x24' build/tests/app/app_screenshot_window
//       docs/window-1440.png docs/window-760.png
#include <QApplication>
#include <QHeaderView>
#include <QMainWindow>
#include <QPixmap>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/inbox/inbox_view.hpp"
#include "app/invoice/message_pane.hpp"
#include "app/window.hpp"
#include "fixtures/pki.hpp"
#include "real_store.hpp"

using namespace kelvarin;
namespace fs = std::filesystem;

namespace {

// Rows of the table wholly in sight.
int rowsInSight(QTableView* t) {
  return t->viewport()->height() / t->verticalHeader()->defaultSectionSize();
}

// The invoice's lines ("… lot N") whose text is wholly in the pane's sight
// with the document at its top.
int linesInSight(QTextBrowser* b, int lines) {
  b->verticalScrollBar()->setValue(0);
  int n = 0;
  for (int i = 1; i <= lines; ++i) {
    const QTextCursor c =
        b->document()->find(QRegularExpression(QStringLiteral("lot %1\\b").arg(i)));
    if (c.isNull()) continue;
    const QRect r = b->cursorRect(c);
    if (r.top() >= 0 && r.bottom() <= b->viewport()->height()) ++n;
  }
  return n;
}

bool shoot(QMainWindow& win, app::UI& ui, QSize size, const char* out) {
  win.resize(size);
  QTest::qWait(400);  // the layout, the fitted widths, the pane's place
  app::InboxView* inbox = ui.inbox;
  const bool docked = inbox->paneDocked();
  if (docked) {
    if (!QTest::qWaitFor([&] { return !inbox->pane()->reading(); }, 20000)) return false;
    QTest::qWait(200);
  }
  std::printf("%dx%d: %d inbox rows in sight; the invoice %s", size.width(), size.height(),
              rowsInSight(inbox->table()), docked ? "beside the table" : "in its own window");
  if (docked) std::printf(", %d of its 20 lines in sight", linesInSight(inbox->pane()->browser(), 20));
  std::printf("\n");
  return win.grab().save(QString::fromLocal8Bit(out), "PNG");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <window-1440.png> <window-760.png>\n", argv[0]);
    return 2;
  }
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", home.file(".config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", home.file(".local/state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", home.file(".cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", home.file(".local/share").c_str(), 1);
  QApplication app(argc, argv);

  const fs::path root = home.file("Facturi SPV");
  testing::writeRealStore(root, 80, 20);
  fs::create_directories(home.file(".config/kelvarin"));
  std::ofstream(home.file(".config/kelvarin/config.json"))
      << R"({"zile": 30, "cifs": ["36710483", "40512377", "18435725"], "interval_minutes": 15,)"
      << R"( "output_dir": ")" << root.string() << R"("})";

  QMainWindow win;
  app::UI* ui = app::buildWindow(win);
  win.resize(1440, 900);
  win.show();
  if (!QTest::qWaitForWindowExposed(&win)) return 1;
  app::InboxView* inbox = ui->inbox;
  if (!QTest::qWaitFor([&] { return !inbox->model()->loading() && inbox->model()->rowCount() == 80; },
                       30000)) {
    return 1;
  }
  QTest::qWait(500);  // the fitted widths
  // Read all but the newest few, which stay bold.
  std::vector<int> read;
  for (int r = 6; r < inbox->model()->rowCount(); ++r) read.push_back(r);
  inbox->model()->setRead(read, true);
  inbox->table()->setCurrentIndex(inbox->model()->index(0, 0));
  if (!shoot(win, *ui, QSize(1440, 900), argv[1])) return 1;
  inbox->paneWindow()->hide();
  if (!shoot(win, *ui, QSize(760, 680), argv[2])) return 1;
  inbox->paneWindow()->hide();
  return 0;
}
