#include "app/invoice/print_pages.hpp"

#include <fmt/format.h>

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextTable>
#include <algorithm>

#include "app/texts.hpp"

namespace kelvarin::app {

namespace {

struct Span {
  double top = 0, bottom = 0;
};

// A piece of the document that a page takes whole when it can: one text
// line of a paragraph, or one table row. Its text lines are where it may
// still be cut when it alone is taller than a page.
struct Unit {
  double top = 0, bottom = 0;
  std::vector<Span> lines;
  bool glueNext = false;  // a heading, or a table's heading rows: never last on a page
  int head = -1;          // the table whose heading rows a page starting here repeats
};

void addLines(QAbstractTextDocumentLayout* layout, const QTextBlock& b, std::vector<Span>& out) {
  const QTextLayout* tl = b.layout();
  if (tl == nullptr || !b.isVisible()) return;
  const double origin = layout->blockBoundingRect(b).top();
  for (int i = 0; i < tl->lineCount(); ++i) {
    const QTextLine line = tl->lineAt(i);
    out.push_back({origin + line.y(), origin + line.y() + line.height()});
  }
}

Unit unitOf(std::vector<Span> lines) {
  Unit u;
  if (lines.empty()) return u;
  std::sort(lines.begin(), lines.end(), [](const Span& a, const Span& b) { return a.top < b.top; });
  u.top = lines.front().top;
  u.bottom = lines.front().bottom;
  for (const Span& s : lines) u.bottom = std::max(u.bottom, s.bottom);
  u.lines = std::move(lines);
  return u;
}

// The text lines of one table row: every cell that starts in it, nested
// tables included.
std::vector<Span> rowLines(QTextDocument& doc, QTextTable* table, int row) {
  std::vector<Span> lines;
  QAbstractTextDocumentLayout* layout = doc.documentLayout();
  for (int c = 0; c < table->columns(); ++c) {
    const QTextTableCell cell = table->cellAt(row, c);
    if (!cell.isValid() || cell.row() != row || cell.column() != c) continue;
    for (QTextBlock b = doc.findBlock(cell.firstPosition());
         b.isValid() && b.position() <= cell.lastPosition(); b = b.next()) {
      addLines(layout, b, lines);
    }
  }
  return lines;
}

// Where a page may end between two units: halfway through the space
// between them (a row's border, a paragraph's margin).
double between(const Unit& a, const Unit& b) { return std::max(a.bottom, (a.bottom + b.top) / 2); }

}  // namespace

std::vector<PageCut> CutPages(QTextDocument& doc, double bodyHeight) {
  QAbstractTextDocumentLayout* layout = doc.documentLayout();
  const double end = layout->documentSize().height();  // lays the whole document out
  std::vector<Unit> units;
  std::vector<Span> heads;
  for (QTextFrame::iterator it = doc.rootFrame()->begin(); !it.atEnd(); ++it) {
    if (QTextFrame* frame = it.currentFrame()) {
      auto* table = qobject_cast<QTextTable*>(frame);
      if (table == nullptr) {
        // No such frames in an invoice; whatever one holds stays together.
        std::vector<Span> lines;
        for (QTextBlock b = doc.findBlock(frame->firstPosition());
             b.isValid() && b.position() <= frame->lastPosition(); b = b.next()) {
          addLines(layout, b, lines);
        }
        if (!lines.empty()) units.push_back(unitOf(std::move(lines)));
        continue;
      }
      const int rows = table->rows();
      const int headRows = std::clamp(table->format().headerRowCount(), 0, std::max(0, rows - 1));
      int head = -1;
      for (int r = 0; r < rows; ++r) {
        Unit u = unitOf(rowLines(doc, table, r));
        if (u.lines.empty()) continue;
        // The heading rows go with the first row under them; the rows after
        // it bring the heading rows back on a page of their own.
        u.glueNext = r < headRows;
        if (r == headRows && headRows > 0) {
          heads.push_back({layout->frameBoundingRect(table).top(), between(units.back(), u)});
          head = static_cast<int>(heads.size()) - 1;
        } else if (r > headRows) {
          u.head = head;
        }
        units.push_back(std::move(u));
      }
      continue;
    }
    const QTextBlock b = it.currentBlock();
    std::vector<Span> lines;
    addLines(layout, b, lines);
    const bool heading = b.blockFormat().headingLevel() > 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      Unit u = unitOf({lines[i]});
      // A heading ends no page: it goes with the first line after it.
      u.glueNext = heading;
      units.push_back(std::move(u));
    }
  }

  std::vector<PageCut> pages;
  double top = 0;
  std::size_t i = 0;
  while (i < units.size()) {
    PageCut page;
    page.top = top;
    double room = bodyHeight;
    if (const int h = units[i].head; h >= 0 && heads[h].bottom <= top) {
      const double headHeight = heads[h].bottom - heads[h].top;
      if (headHeight < bodyHeight / 2) {
        page.headTop = heads[h].top;
        page.headBottom = heads[h].bottom;
        room -= headHeight;
      }
    }
    // Whole units, a heading always with what follows it.
    std::size_t j = i;
    while (j < units.size()) {
      std::size_t g = j;
      while (units[g].glueNext && g + 1 < units.size()) ++g;
      if (units[g].bottom - top > room) break;
      j = g + 1;
    }
    if (j > i) {
      page.bottom = j < units.size() ? between(units[j - 1], units[j]) : std::max(end, top);
    } else {
      // Not even the first of them fits a page: cut it between its text
      // lines, as low as the page allows; a single line taller than a page
      // is cut where the page ends.
      std::vector<Span> lines;
      std::size_t g = i;
      while (units[g].glueNext && g + 1 < units.size()) ++g;
      for (std::size_t k = i; k <= g; ++k) {
        for (const Span& s : units[k].lines) {
          if (s.bottom > top) lines.push_back(s);
        }
      }
      std::sort(lines.begin(), lines.end(),
                [](const Span& a, const Span& b) { return a.top < b.top; });
      double cut = top + room;
      double reach = top;  // the lowest bottom of the lines so far
      for (std::size_t k = 0; k < lines.size(); ++k) {
        reach = std::max(reach, lines[k].bottom);
        if (reach - top > room) break;
        if (k + 1 < lines.size() && lines[k + 1].top >= reach) {
          cut = (reach + lines[k + 1].top) / 2;
        }
      }
      if (cut <= top) cut = top + room;
      page.bottom = cut;
      while (i < units.size() && units[i].bottom <= cut) ++i;
      j = i;
    }
    top = page.bottom;
    i = j;
    pages.push_back(page);
  }
  if (pages.empty()) pages.push_back({0, std::max(end, 1.0), 0, 0});
  return pages;
}

namespace {

// The stretch [top, bottom) of the laid-out document drawn at y: only the
// text lines inside it are drawn at all, so nothing shows twice in the
// file's text.
void drawStretch(QPainter& painter, QTextDocument& doc, double top, double bottom, double y,
                 double width) {
  painter.save();
  painter.translate(0, y - top);
  // A hair inside the stretch: a line that ends where it begins is not
  // drawn again.
  const QRectF clip(0, top + 0.01, width, std::max(0.0, bottom - top - 0.02));
  painter.setClipRect(clip);
  QAbstractTextDocumentLayout::PaintContext ctx;
  ctx.clip = clip;
  ctx.palette.setColor(QPalette::Text, Qt::black);
  doc.documentLayout()->draw(&painter, ctx);
  painter.restore();
}

}  // namespace

bool PaintPages(const QString& html, const QString& header, QPagedPaintDevice* device) {
  QPainter painter;
  if (!painter.begin(device)) return false;
  const double width = device->width();
  const double height = device->height();

  QFont small;
  small.setPointSizeF(8);
  const QFontMetricsF fm(small, device);
  const double band = fm.height() * 2;  // the header's line and the space under it

  QTextDocument doc;
  // Laid out with the device's metrics, not the screen's: what is measured
  // is what is drawn.
  doc.documentLayout()->setPaintDevice(device);
  doc.setDocumentMargin(0);
  doc.setHtml(html);
  doc.setTextWidth(width);
  const std::vector<PageCut> pages = CutPages(doc, std::max(height - 2 * band, band));

  for (std::size_t k = 0; k < pages.size(); ++k) {
    if (k > 0 && !device->newPage()) return false;
    const PageCut& p = pages[k];
    painter.setFont(small);
    painter.setPen(QColor(0x55, 0x55, 0x55));
    painter.drawText(QRectF(0, 0, width, fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     fm.elidedText(header, Qt::ElideRight, width));
    const double rule = fm.height() * 1.25;
    painter.drawLine(QPointF(0, rule), QPointF(width, rule));
    double y = band;
    if (p.headBottom > p.headTop) {
      drawStretch(painter, doc, p.headTop, p.headBottom, y, width);
      y += p.headBottom - p.headTop;
    }
    drawStretch(painter, doc, p.top, p.bottom, y, width);
    // The foot last, so that the page's text also reads in this order.
    const std::string footer = fmt::format(texts::print::kPageFooter, k + 1, pages.size());
    painter.setFont(small);
    painter.setPen(QColor(0x55, 0x55, 0x55));
    painter.drawText(QRectF(0, height - fm.height(), width, fm.height()),
                     Qt::AlignRight | Qt::AlignVCenter, QString::fromStdString(footer));
  }
  return painter.end();
}

}  // namespace kelvarin::app
