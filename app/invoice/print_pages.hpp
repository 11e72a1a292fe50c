// A document put on paper the way an accountant files it: every page names
// the invoice at its top and says "pagina N din M" at its foot; a table's
// heading rows are drawn again at the top of each page the table runs onto;
// a table row is never cut across two pages (unless it alone is taller than
// a page), and a heading never ends a page without what it heads.
//
// The pages are cut here, not by QTextDocument's own pagination, which cuts
// a table row between its text lines and knows nothing of headings.
// Everything runs on the calling thread, which may be any thread: the
// device is painted there only (QPainter may paint on a QPrinter or a
// QPdfWriter outside the GUI thread).
#pragma once

#include <QString>
#include <vector>

class QPagedPaintDevice;
class QTextDocument;

namespace kelvarin::app {

// One page: the stretch [top, bottom) of the document laid out as one long
// page, and the heading rows [headTop, headBottom) drawn above it when the
// page begins inside a table (headTop == headBottom when none).
struct PageCut {
  double top = 0, bottom = 0;
  double headTop = 0, headBottom = 0;
};

// The pages of doc, already laid out at its text width and with no page
// height, for a body of bodyHeight.
std::vector<PageCut> CutPages(QTextDocument& doc, double bodyHeight);

// The HTML laid out on the device's pages and painted, header and page
// numbers included. False when the device could not be painted on (a
// printer that failed, a file that could not be opened).
bool PaintPages(const QString& html, const QString& header, QPagedPaintDevice* device);

}  // namespace kelvarin::app
