#include "archive/text.hpp"

#include <fmt/format.h>

#include <vector>

#include "invoice/decimal.hpp"
#include "invoice/invoice.hpp"
#include "util/text.hpp"

namespace kelvarin::archive::text {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// A character that the tokenizer keeps inside a word: ASCII letters and
// digits, and the letters beyond ASCII (the symbols and punctuation blocks
// split words, as unicode61 splits them).
bool wordRune(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c < 0xC0 || c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;  // punctuation, symbols, arrows
  if (c >= 0x3000 && c <= 0x303F) return false;
  if (c >= 0xFE00 && c <= 0xFE6F) return false;
  if (c >= 0xFF00 && c <= 0xFF20) return false;
  if (c >= 0xFFF0) return false;
  return true;
}

// The term of one word: quoted (a quote inside doubled, though words
// never hold one), a prefix unless exact.
void term(std::string& out, std::string_view word, bool prefix) {
  out += '"';
  for (char c : word) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  if (prefix) out += '*';
}

// d.m.yyyy, d/m/yyyy, yyyy-mm-dd: "YYYY-MM-DD"; else empty.
std::string typedDay(std::string_view w) {
  int d = 0, m = 0, y = 0;
  auto num = [](std::string_view s, int& v) {
    if (!allDigits(s)) return false;
    v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return true;
  };
  const std::size_t a = w.find_first_of("./-");
  if (a == std::string_view::npos) return {};
  const char sep = w[a];
  const std::size_t b = w.find(sep, a + 1);
  if (b == std::string_view::npos || w.find(sep, b + 1) != std::string_view::npos) return {};
  const std::string_view p1 = w.substr(0, a), p2 = w.substr(a + 1, b - a - 1), p3 = w.substr(b + 1);
  if (sep == '-') {
    if (p1.size() != 4 || p2.empty() || p2.size() > 2 || p3.empty() || p3.size() > 2) return {};
    if (!num(p1, y) || !num(p2, m) || !num(p3, d)) return {};
  } else {
    if (p1.empty() || p1.size() > 2 || p2.empty() || p2.size() > 2 || p3.size() != 4) return {};
    if (!num(p1, d) || !num(p2, m) || !num(p3, y)) return {};
  }
  if (m < 1 || m > 12 || d < 1 || d > 31) return {};
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// m.yyyy, m/yyyy, yyyy-mm: "YYYY-MM"; else empty.
std::string typedMonth(std::string_view w) {
  const std::size_t a = w.find_first_of("./-");
  if (a == std::string_view::npos || w.find_first_of("./-", a + 1) != std::string_view::npos) {
    return {};
  }
  std::string_view mm = w.substr(0, a), yy = w.substr(a + 1);
  if (w[a] == '-') std::swap(mm, yy);
  if (!allDigits(mm) || !allDigits(yy) || mm.size() > 2 || yy.size() != 4) return {};
  const int m = std::stoi(std::string(mm));
  if (m < 1 || m > 12) return {};
  return fmt::format("{}-{:02}", yy, m);
}

// Digits grouped by "." in threes after a first group of one to three.
bool groupedInteger(std::string_view s) {
  std::size_t at = s.find('.');
  if (at == std::string_view::npos || at == 0 || at > 3 || !allDigits(s.substr(0, at))) {
    return false;
  }
  while (at != std::string_view::npos) {
    const std::size_t next = s.find('.', at + 1);
    const std::string_view group =
        s.substr(at + 1, (next == std::string_view::npos ? s.size() : next) - at - 1);
    if (group.size() != 3 || !allDigits(group)) return false;
    at = next;
  }
  return true;
}

std::string stripZeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return std::string(digits);
}

// The terms of an amount as typed; empty when the word is not one. Each
// is an FTS5 expression.
std::string typedAmount(std::string_view w) {
  if (!w.empty() && (w.front() == '-' || w.front() == '+')) w.remove_prefix(1);
  if (w.empty() || !isDigit(w.front())) return {};
  for (char c : w) {
    if (!isDigit(c) && c != '.' && c != ',') return {};
  }
  std::string out;
  const std::size_t comma = w.find(',');
  if (comma != std::string_view::npos) {
    // Romanian: "," the decimal mark, "." between thousands.
    const std::string_view whole = w.substr(0, comma), frac = w.substr(comma + 1);
    if (frac.find_first_of(".,") != std::string_view::npos) return {};
    if (whole.find('.') != std::string_view::npos && !groupedInteger(whole)) return {};
    std::string digits;
    for (char c : whole) {
      if (c != '.') digits += c;
    }
    if (digits.empty()) return {};
    term(out, stripZeros(digits) + "v" + std::string(frac), true);
    return out;
  }
  const std::size_t dot = w.find('.');
  if (dot == std::string_view::npos) return {};
  if (w.find('.', dot + 1) != std::string_view::npos) {
    // "1.234.567": thousands only.
    if (!groupedInteger(w)) return {};
    std::string digits;
    for (char c : w) {
      if (c != '.') digits += c;
    }
    term(out, stripZeros(digits) + "v", true);
    return out;
  }
  const std::string_view whole = w.substr(0, dot), frac = w.substr(dot + 1);
  const std::string decimal = stripZeros(whole) + "v" + std::string(frac);
  if (frac.size() == 3 && whole.size() <= 3) {
    // "207.042": thousands as the table shows them, or three decimals.
    out += '(';
    term(out, stripZeros(std::string(whole) + std::string(frac)) + "v", true);
    out += " OR ";
    term(out, decimal, true);
    out += ')';
    return out;
  }
  term(out, decimal, true);
  return out;
}

}  // namespace

std::string Fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    const util::Rune r = util::decodeRune(s, i);
    char base = 0;
    switch (r.value) {
      case U'ș': case U'ş': case U'Ș': case U'Ş': base = 's'; break;
      case U'ț': case U'ţ': case U'Ț': case U'Ţ': base = 't'; break;
      case U'ă': case U'Ă': case U'â': case U'Â': base = 'a'; break;
      case U'î': case U'Î': base = 'i'; break;
      default: break;
    }
    if (base != 0) {
      out += base;
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

std::string AmountToken(std::string_view decimal) {
  const auto d = invoice::Decimal::Parse(decimal);
  if (!d) return {};
  std::string t = d->abs().romanian(2, false);  // "207042,35"
  for (char& c : t) {
    if (c == ',') c = 'v';
  }
  return t;
}

bool IsIsoDay(std::string_view s) {
  return s.size() == 10 && allDigits(s.substr(0, 4)) && s[4] == '-' &&
         allDigits(s.substr(5, 2)) && s[7] == '-' && allDigits(s.substr(8, 2));
}

std::string DayToken(std::string_view d) {
  if (!IsIsoDay(d)) return {};
  return fmt::format("d{}{}{}", d.substr(0, 4), d.substr(5, 2), d.substr(8, 2));
}

std::string MonthToken(std::string_view d) {
  if (!IsIsoDay(d)) return {};
  return fmt::format("m{}{}", d.substr(0, 4), d.substr(5, 2));
}

std::string FtsQuery(std::string_view typed) {
  std::vector<std::string> parts;
  // Words are what lies between blanks; quotes and brackets around them
  // are not part of them.
  const std::string folded = Fold(typed);
  std::string_view rest = folded;
  while (!rest.empty()) {
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n' ||
                               rest[i] == '\r')) {
      ++i;
    }
    rest.remove_prefix(i);
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t' && rest[end] != '\n' &&
           rest[end] != '\r') {
      ++end;
    }
    std::string_view w = rest.substr(0, end);
    rest.remove_prefix(end);
    while (!w.empty() && std::string_view("\"'()[]{}<>;:!?*,.").find(w.front()) !=
                             std::string_view::npos) {
      w.remove_prefix(1);
    }
    while (!w.empty() && std::string_view("\"'()[]{}<>;:!?*,.").find(w.back()) !=
                             std::string_view::npos) {
      w.remove_suffix(1);
    }
    if (w.empty()) continue;
    std::string p;
    if (const std::string day = typedDay(w); !day.empty()) {
      term(p, DayToken(day), false);
    } else if (const std::string month = typedMonth(w); !month.empty()) {
      term(p, MonthToken(month + "-01"), false);
    } else if (std::string amount = typedAmount(w); !amount.empty()) {
      p = std::move(amount);
    } else if (w.size() > 2 && w.substr(0, 2) == "ro" && allDigits(w.substr(2))) {
      term(p, w.substr(2), true);  // a CIF with "RO": the index has its digits
    } else {
      // Any other word: its runs of letters and digits, each a prefix.
      std::size_t at = 0;
      std::string run;
      auto flush = [&] {
        if (run.empty()) return;
        if (!p.empty()) p += " AND ";
        term(p, run, true);
        run.clear();
      };
      while (at < w.size()) {
        const util::Rune r = util::decodeRune(w, at);
        if (r.valid && wordRune(r.value)) {
          run.append(w.substr(at, r.width));
        } else {
          flush();
        }
        at += r.width;
      }
      flush();
    }
    if (!p.empty()) parts.push_back(std::move(p));
  }
  std::string q;
  for (const std::string& p : parts) {
    if (!q.empty()) q += " AND ";
    q += p;
  }
  return q;
}

std::int64_t DateKey(std::string_view t) {
  t = util::trimSpace(t);
  auto at = [&](std::size_t pos, std::size_t n) -> int {
    if (pos + n > t.size()) return -1;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (!isDigit(t[i])) return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  int y = -1, mo = -1, d = -1, h = 0, mi = 0, s = 0;
  std::size_t timeAt = std::string_view::npos;
  if (t.size() >= 10 && t[2] == '.' && t[5] == '.') {
    d = at(0, 2), mo = at(3, 2), y = at(6, 4);
    timeAt = 11;
  } else if (t.size() >= 10 && t[4] == '-' && t[7] == '-') {
    y = at(0, 4), mo = at(5, 2), d = at(8, 2);
    timeAt = 11;
  } else if (allDigits(t) && (t.size() == 8 || t.size() == 12 || t.size() == 14)) {
    y = at(0, 4), mo = at(4, 2), d = at(6, 2);
    if (t.size() >= 12) h = at(8, 2), mi = at(10, 2);
    if (t.size() == 14) s = at(12, 2);
  }
  if (timeAt != std::string_view::npos && t.size() >= timeAt + 5) {
    h = at(timeAt, 2), mi = at(timeAt + 3, 2);
    if (t.size() >= timeAt + 8) s = at(timeAt + 6, 2);
  }
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      s < 0 || s > 60) {
    return 0;
  }
  return ((((std::int64_t{y} * 100 + mo) * 100 + d) * 100 + h) * 100 + mi) * 100 + s;
}

std::string DayOfKey(std::int64_t key) {
  if (key <= 0) return {};
  const std::int64_t day = key / 1000000;
  return fmt::format("{:04}-{:02}-{:02}", day / 10000, day / 100 % 100, day % 100);
}

std::string NormalCif(std::string_view cif) { return invoice::normalTaxId(cif); }

}  // namespace kelvarin::archive::text
