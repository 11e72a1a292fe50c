/*
 * Turns sheets of text cells into a workbook through libxlsxwriter and puts it in place of the
 * target in one step. WriteXlsx checks the shape of every sheet first, then goes through the
 * sheets one at a time: name, column widths, header, rows, filter, totals. Each cell passes
 * through writeCell, which parses it as its column's type asks and falls back to text when that
 * fails, and the report counts such cells. The workbook is built under a temporary name in the
 * target's folder, closed, flushed and only then renamed, so an error before the rename leaves the
 * target as it was.
 */
#include "report/xlsx.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "invoice/decimal.hpp"
#include "util/fd.hpp"
#include "util/flush.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace kelvarin::report {

namespace fs = std::filesystem;
using util::Error;
using util::Result;

// Works on the digits as one integer and divides once by a power of ten: "207042.350" drops its
// trailing zero, becomes 20704235 over 100, and gives 207042.35.
std::optional<double> SpreadsheetNumber(std::string_view text) {
  const auto v = invoice::DecimalView::Read(text);
  if (!v) return std::nullopt;
  std::string_view fraction = v->fraction;
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  std::string digits(v->whole);
  digits += fraction;
  // Leading zeros do not count as significant: "0.00123" gives the digits "000123", of which three
  // count. A text of zeros alone returns here as plain 0, without its sign.
  const std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return 0.0;
  // Fifteen digits always survive a double and back; a spreadsheet shows
  // at most that many.
  if (digits.size() - lead > 15) return std::nullopt;
  // At most fifteen significant digits are left, so m stays below 10^15: it cannot overflow, and
  // it converts to a double exactly because it is under 2^53.
  std::uint64_t m = 0;
  for (const char c : digits) m = m * 10 + static_cast<std::uint64_t>(c - '0');
  // Both exact, so the one rounding of the division gives the double
  // nearest to the decimal (no locale, no strtod).
  double p = 1;
  for (std::size_t i = 0; i < fraction.size(); ++i) p *= 10;
  if (fraction.size() > 22) return std::nullopt;  // 10^k no longer exact
  const double x = static_cast<double>(m) / p;
  return v->negative ? -x : x;
}

namespace {

// Closes the workbook on the early returns, where the result of the close no longer matters; the
// normal path releases the pointer and closes it itself to see the error.
struct WorkbookClose {
  void operator()(lxw_workbook* wb) const {
    if (wb) workbook_close(wb);
  }
};

// A date "YYYY-MM-DD" that exists, from 1900 (a spreadsheet's first).
std::optional<lxw_datetime> dateOf(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // Gives -1 for anything but digits, which the range checks on year, month and day then refuse.
  auto num = [&](std::size_t at, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const int y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (y < 1900 || m < 1 || m > 12 || d < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024-02-29 passes, while 2023-02-29 and 1900-02-29 do not: a century is a leap year only when
  // 400 divides it.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  lxw_datetime dt{};
  dt.year = y;
  dt.month = m;
  dt.day = d;
  return dt;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so "ță" is 2 and not 4.
std::size_t charsOf(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A spreadsheet's cell holds at most 32,767 characters.
constexpr std::size_t kMaxCellChars = 32000;

// The cut keeps an overlong text under the library's limit; past it the write would return an
// error, and WriteXlsx would give up the whole file for one cell.
std::string cellText(std::string_view s) {
  std::string t = util::toValidUtf8(s);
  if (charsOf(t) > kMaxCellChars) t = std::string(util::truncateChars(t, kMaxCellChars)) + "…";
  return t;
}

// A sheet's name as a spreadsheet takes it: no []:*?/\, at most 31
// characters, no apostrophe at either end, not blank, unique.
std::string sheetName(std::string_view want, std::set<std::string>& taken, std::size_t index) {
  std::string n = util::toValidUtf8(want);
  for (char& c : n) {
    if (std::string_view("[]:*?/\\").find(c) != std::string_view::npos) c = '_';
  }
  // The cut comes before the apostrophe checks, because shortening the name can leave an
  // apostrophe at its new end.
  n = std::string(util::truncateChars(n, 31));
  if (!n.empty() && n.front() == '\'') n.front() = '_';
  if (!n.empty() && n.back() == '\'') n.back() = '_';
  if (util::trimSpace(n).empty()) n = "Foaie " + std::to_string(index + 1);
  // Names that differ only in case clash in a spreadsheet, so the set holds them in lower case.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string unique = n;
  // The suffix must fit within the 31 characters too, so the base is cut again for each try: "
  // (2)" leaves 27 characters for it. The fallback name also goes through this loop, since a
  // caller may already have used it.
  for (int k = 2; taken.count(lower(unique)); ++k) {
    const std::string tail = " (" + std::to_string(k) + ")";
    unique = std::string(util::truncateChars(n, 31 - tail.size())) + tail;
  }
  taken.insert(lower(unique));
  return unique;
}

std::string tempName(const fs::path& file) {
  std::random_device rd;
  const std::uint64_t r = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return fmt::format(".tmp-{}-{:016x}", file.filename().string(), r);
}

// The pointers belong to the workbook, which frees them when it is closed; they must not be used
// after that or with another workbook.
struct Formats {
  lxw_format* header = nullptr;
  lxw_format* amount = nullptr;
  lxw_format* amountLong = nullptr;  // an amount with more than two decimals
  lxw_format* date = nullptr;
  lxw_format* totalText = nullptr;
  lxw_format* totalAmount = nullptr;
  lxw_format* totalAmountLong = nullptr;
  lxw_format* totalNumber = nullptr;
  lxw_format* totalDate = nullptr;
};

Formats makeFormats(lxw_workbook* wb) {
  Formats f;
  f.header = workbook_add_format(wb);
  format_set_bold(f.header);
  format_set_bottom(f.header, LXW_BORDER_THIN);
  auto numbered = [wb](const char* pattern, bool bold) {
    lxw_format* x = workbook_add_format(wb);
    if (pattern) format_set_num_format(x, pattern);
    if (bold) format_set_bold(x);
    return x;
  };
  f.amount = numbered("#,##0.00", false);
  // Two decimals are always shown and up to eight more only when present, so 12.345 appears with
  // all three.
  f.amountLong = numbered("#,##0.00########", false);
  f.date = numbered("dd.mm.yyyy", false);
  f.totalText = numbered(nullptr, true);
  f.totalAmount = numbered("#,##0.00", true);
  f.totalAmountLong = numbered("#,##0.00########", true);
  f.totalNumber = numbered(nullptr, true);
  f.totalDate = numbered("dd.mm.yyyy", true);
  return f;
}

// Writes one cell; false when it could not be what its column says and
// went in as text.
bool writeCell(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, ColumnType type,
               const std::string& text, const Formats& f, bool total, lxw_error& error) {
  // An empty cell writes nothing, leaves error as it was and does not count as kept as text.
  if (text.empty()) return true;
  switch (type) {
    case ColumnType::Amount:
    case ColumnType::Number:
      if (const auto x = SpreadsheetNumber(text)) {
        lxw_format* fmt = nullptr;
        if (type == ColumnType::Amount) {
          const auto v = invoice::DecimalView::Read(text);
          // Trailing zeros do not make an amount long: "12.3400" keeps the two-decimal format,
          // "12.345" takes the longer one. Reading v without a check is sound here, since
          // SpreadsheetNumber has already read the same text.
          std::string_view frac = v->fraction;
          while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
          const bool longer = frac.size() > 2;  // shown whole, never rounded away
          fmt = total ? (longer ? f.totalAmountLong : f.totalAmount)
                      : (longer ? f.amountLong : f.amount);
        } else {
          fmt = total ? f.totalNumber : nullptr;
        }
        error = worksheet_write_number(ws, r, c, *x, fmt);
        return true;
      }
      break;
    case ColumnType::Date:
      if (auto d = dateOf(text)) {
        error = worksheet_write_datetime(ws, r, c, &*d, total ? f.totalDate : f.date);
        return true;
      }
      break;
    case ColumnType::Text:
      error = worksheet_write_string(ws, r, c, cellText(text).c_str(), total ? f.totalText : nullptr);
      return true;
  }
  // Reached by amounts, numbers and dates that did not parse. They go in as string cells, so the
  // reader still sees what was given.
  error = worksheet_write_string(ws, r, c, cellText(text).c_str(), total ? f.totalText : nullptr);
  return false;
}

Error lxwError(lxw_error e, std::string_view step) {
  return Error(fmt::format("{}: {}", step, lxw_strerror(e)), "xlsx");
}

}  // namespace

Result<XlsxReport> WriteXlsx(const fs::path& file, const std::vector<Sheet>& sheets) {
  // All sheets are checked before anything is created. The later loops rely on this: they index
  // columns by a cell's position in its row, and count columns in the library's narrow column
  // type.
  for (const Sheet& s : sheets) {
    if (s.columns.empty()) return Error(fmt::format("sheet {}: no columns", s.name), "xlsx");
    if (s.columns.size() > 16384) return Error(fmt::format("sheet {}: too many columns", s.name), "xlsx");
    // The 2 stands for the header and the totals row, and is counted even when there are no
    // totals.
    if (s.rows.size() + 2 > 1048576) return Error(fmt::format("sheet {}: too many rows", s.name), "xlsx");
    for (std::size_t i = 0; i < s.rows.size(); ++i) {
      if (s.rows[i].size() > s.columns.size()) {
        return Error(fmt::format("sheet {}, row {}: {} cells for {} columns", s.name, i + 1,
                                 s.rows[i].size(), s.columns.size()),
                     "xlsx");
      }
    }
    if (s.totals.size() > s.columns.size()) {
      return Error(fmt::format("sheet {}, totals: {} cells for {} columns", s.name, s.totals.size(),
                               s.columns.size()),
                   "xlsx");
    }
  }
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // The temporary file has to share the target's folder, because a rename cannot cross file
  // systems.
  const fs::path temp = folder / tempName(file);
  // Must be declared before the workbook: on an early return the workbook is destroyed first, and
  // closing it may still write the file, which is then removed here. In the other order the file
  // could be left behind.
  struct Cleanup {
    const fs::path& p;
    bool keep = false;
    ~Cleanup() {
      if (!keep) ::unlink(p.c_str());
    }
  } cleanup{temp};

  XlsxReport report;
  {
    lxw_workbook_options options{};
    // Rows go to a temporary file as they are written: a year's journal
    // does not sit in memory twice.
    options.constant_memory = LXW_TRUE;
    std::unique_ptr<lxw_workbook, WorkbookClose> wb(workbook_new_opt(temp.c_str(), &options));
    if (!wb) return Error(fmt::format("creating the workbook {}", file.string()), "xlsx");
    const Formats f = makeFormats(wb.get());
    std::set<std::string> taken;
    for (std::size_t si = 0; si < sheets.size(); ++si) {
      const Sheet& s = sheets[si];
      const std::string name = sheetName(s.name, taken, si);
      lxw_worksheet* ws = workbook_add_worksheet(wb.get(), name.c_str());
      if (!ws) return Error(fmt::format("adding the sheet {}", name), "xlsx");
      const auto cols = static_cast<lxw_col_t>(s.columns.size());

      // Widths first (a spreadsheet's file gives them before the rows).
      for (lxw_col_t c = 0; c < cols; ++c) {
        const Column& col = s.columns[c];
        double w = col.width;
        if (w <= 0) {
          std::size_t widest = charsOf(col.title) + 2;  // and the filter's button
          auto fit = [&](const std::vector<std::string>& row) {
            if (c >= row.size()) return;
            std::size_t n = charsOf(row[c]);
            if (col.type == ColumnType::Date) n = 10;
            // "207042.35" has 9 characters and is given 9 + 3 + 1 = 13, room for the group marks
            // and for decimals that the format adds.
            if (col.type == ColumnType::Amount) n += n / 3 + 1;  // group marks, decimals
            widest = std::max(widest, n);
          };
          for (const auto& row : s.rows) fit(row);
          fit(s.totals);
          // The limits apply to fitted widths only; a width set by the caller is used as it is.
          w = std::clamp(static_cast<double>(widest) + 1, 6.0, 60.0);
        }
        if (lxw_error e = worksheet_set_column(ws, c, c, w, nullptr); e != LXW_NO_ERROR) {
          return lxwError(e, "setting a column's width");
        }
      }
      worksheet_freeze_panes(ws, 1, 0);

      lxw_error e = LXW_NO_ERROR;
      for (lxw_col_t c = 0; c < cols; ++c) {
        e = worksheet_write_string(ws, 0, c, cellText(s.columns[c].title).c_str(), f.header);
        if (e != LXW_NO_ERROR) return lxwError(e, "writing the header");
      }
      // Shared by the data rows and the totals, so both count in the report, while the header does
      // not. Blank cells are not counted.
      auto writeRow = [&](lxw_row_t r, const std::vector<std::string>& row, bool total) -> Result<void> {
        for (lxw_col_t c = 0; c < row.size(); ++c) {
          if (!writeCell(ws, r, c, s.columns[c].type, row[c], f, total, e)) ++report.keptAsText;
          if (e != LXW_NO_ERROR) return lxwError(e, fmt::format("writing row {}", r + 1));
          if (!row[c].empty()) ++report.cells;
        }
        return {};
      };
      // Row 0 is the header. Rows must be written in increasing order, since in constant-memory
      // mode the library discards a row once a later one is begun.
      lxw_row_t r = 1;
      for (const auto& row : s.rows) {
        if (auto w = writeRow(r++, row, false); !w) return w.error();
      }
      if (!s.rows.empty()) {
        // The range ends at the last data row, so the totals below it are not filtered. With 3
        // rows it covers rows 0 to 3, and the totals are in row 4.
        e = worksheet_autofilter(ws, 0, 0, static_cast<lxw_row_t>(s.rows.size()), cols - 1);
        if (e != LXW_NO_ERROR) return lxwError(e, "setting the filter");
      }
      if (!s.totals.empty()) {
        if (auto w = writeRow(r, s.totals, true); !w) return w.error();
      }
    }
    // A workbook needs at least one sheet, so an empty list gives a file with one blank sheet.
    if (sheets.empty()) workbook_add_worksheet(wb.get(), nullptr);
    // The library puts the file together at this point, so a full disk may show only in this
    // result. It frees the workbook even on failure, hence the release: the deleter must not close
    // it again.
    const lxw_error closed = workbook_close(wb.release());
    if (closed != LXW_NO_ERROR) {
      return lxwError(closed, fmt::format("writing {}", file.string()));
    }
  }
  // On the disk before it shows under its name.
  {
    // Without this flush a crash soon after the rename could leave the target's name on incomplete
    // contents, with the old file already gone.
    util::Fd fd(::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.ok()) return util::sysError("open", temp, errno);
    if (const int err = util::flush(fd.get(), util::Flush::durable); err != 0) {
      return util::sysError("flush", temp, err);
    }
    ::fchmod(fd.get(), 0600);
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) return util::sysError("rename", file, errno);
  // From here the temporary name no longer exists, so there is nothing to remove.
  cleanup.keep = true;
  // Flushing the folder makes the rename itself last through a crash. A failure here is not
  // reported, because the new file is already in place.
  util::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.ok()) (void)util::flush(dir.get(), util::Flush::durable);
  return report;
}

}  // namespace kelvarin::report
