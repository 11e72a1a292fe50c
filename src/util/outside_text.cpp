/*
 * Turns a raw value into text for one kind of place. Clean decodes it rune by rune, folding
 * spaces, dropping or spelling out hidden characters and cutting at the cap; Plain isolates that
 * result, and NotificationBody and Html escape last. The order matters: Clean would take isolate
 * marks for hidden characters, and a cap applied after escaping could split an entity. LogText
 * works apart from these and neither folds, caps nor isolates.
 */
#include "util/outside_text.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

#include "util/text.hpp"

namespace kelvarin::util::outside {

namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "util/unicode_tables.inc"

// Binary search for the last range starting at or below c, so the table must be sorted and free of
// overlaps. With ranges 10-20 and 30-40, c = 25 lands on 10-20 and fails the check against its
// end.
template <std::size_t N>
bool inRanges(const CodeRange (&table)[N], char32_t c) {
  const auto* end = std::end(table);
  const auto* it = std::upper_bound(std::begin(table), end, c,
                                    [](char32_t v, const CodeRange& r) { return v < r.first; });
  if (it == std::begin(table)) return false;
  --it;
  return c <= it->last;
}

// Kept after each right-to-left letter of a code: the digits and letters
// that follow then stay in the order they were typed.
constexpr char32_t kLrm = 0x200E;

bool isLineBreak(char32_t c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void appendShown(std::string& out, char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "[U+%04X]", static_cast<unsigned>(c));
  out += buf;
}

std::string isolate(std::string_view text, Kind kind) {
  // An empty value stays empty instead of becoming a bare pair of marks.
  if (text.empty()) return {};
  std::string out;
  out.reserve(text.size() + 6);
  out += kind == Kind::Code ? kLri : kFsi;
  out += text;
  out += kPdi;
  return out;
}

// The value's lines, at every kind of line break (CR LF counts as one).
std::vector<std::string_view> splitLines(std::string_view s) {
  // Views into s, never an empty list: an empty s gives one empty line, and a final line break
  // adds an empty last line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.valid && isLineBreak(r.value)) {
      lines.push_back(s.substr(start, i - start));
      i += r.width;
      if (r.value == '\r' && i < s.size() && s[i] == '\n') ++i;
      start = i;
      continue;
    }
    i += r.width;
  }
  lines.push_back(s.substr(start));
  return lines;
}

}  // namespace

bool isDefaultIgnorable(char32_t c) { return inRanges(kDefaultIgnorable, c); }
bool isBidiControl(char32_t c) { return inRanges(kBidiControl, c); }
bool isStrongRtl(char32_t c) { return inRanges(kStrongRtl, c); }

Shown Clean(std::string_view value, Kind kind, std::size_t cap) {
  Shown s;
  std::string& out = s.text;
  out.reserve(std::min<std::size_t>(value.size(), cap == kWhole ? value.size() : cap * 4) + 8);
  bool rtl = false, other = false;
  std::size_t chars = 0;
  // Spaces are held back until something follows them: none at either end.
  std::size_t pendingSpaces = 0;
  // All or nothing: the held spaces and the new item fit together or neither is written, so a
  // marker is never split. With cap 3, "ab cd" stops at c (2 + 1 + 1 > 3) and gives "ab…", the
  // ellipsis coming on top of the cap.
  const auto put = [&](auto&& append, std::size_t width) {
    if (cap != kWhole && chars + pendingSpaces + width > cap) {
      s.cut = true;
      return false;
    }
    if (chars > 0) out.append(pendingSpaces, ' ');
    if (chars > 0) chars += pendingSpaces;
    pendingSpaces = 0;
    append();
    chars += width;
    return true;
  };
  for (std::size_t i = 0; i < value.size();) {
    const Rune r = decodeRune(value, i);
    const std::string_view bytes = value.substr(i, r.width);
    i += r.width;
    const char32_t c = r.valid ? r.value : kReplacementChar;
    // Tested before isControl, which also matches tab, LF and CR and would report them as hidden.
    if (c == '\t' || c == ' ' || isLineBreak(c)) {
      // CR LF folds into one space, as any other line break.
      if (c == '\r' && i < value.size() && value[i] == '\n') ++i;
      ++pendingSpaces;
      continue;
    }
    const bool hidden = isControl(c) || isBidiControl(c) || isDefaultIgnorable(c);
    if (hidden) {
      s.controls = true;
      if (kind == Kind::Code) continue;
      if (!put([&] { appendShown(out, c); }, 8)) break;
      continue;
    }
    const bool strongRtl = isStrongRtl(c);
    rtl = rtl || strongRtl;
    // Digits and punctuation count as other too, so one right-to-left letter beside a digit sets
    // mixedDirection in a code.
    other = other || !strongRtl;
    const bool ok = put(
        [&] {
          if (r.valid) {
            out += bytes;
          } else {
            appendRune(out, kReplacementChar);
          }
          // Not counted in the width of 1: the cap measures the value's own characters.
          if (strongRtl && kind == Kind::Code) appendRune(out, kLrm);
        },
        1);
    if (!ok) break;
  }
  if (s.cut) out += kEllipsis;
  s.mixedDirection = kind == Kind::Code && rtl && other;
  return s;
}

std::string LogText(std::string_view line) {
  const bool plain = std::all_of(line.begin(), line.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return (u >= 0x20 && u < 0x7F) || ch == '\n' || ch == '\t';
  });
  if (plain) return std::string(line);
  std::string out;
  out.reserve(line.size() + 16);
  for (std::size_t i = 0; i < line.size();) {
    const Rune r = decodeRune(line, i);
    const std::string_view bytes = line.substr(i, r.width);
    i += r.width;
    const char32_t c = r.valid ? r.value : kReplacementChar;
    // Must come first, since both are controls and would be spelled out below. CR has no such
    // exception and shows as [U+000D].
    if (c == '\n' || c == '\t') {
      out += static_cast<char>(c);
    } else if (isControl(c) || isBidiControl(c) || isDefaultIgnorable(c) || isLineBreak(c)) {
      appendShown(out, c);
    } else if (r.valid) {
      out += bytes;
    } else {
      appendRune(out, kReplacementChar);
    }
  }
  return out;
}

Shown Plain(std::string_view value, Kind kind, std::size_t cap) {
  Shown s = Clean(value, kind, cap);
  s.text = isolate(s.text, kind);
  return s;
}

Shown NotificationBody(std::string_view value, Kind kind, bool markup, std::size_t cap) {
  Shown s = Plain(value, kind, cap);
  if (markup) s.text = EscapeMarkup(s.text);
  return s;
}

Shown Html(std::string_view value, Kind kind, std::size_t cap, bool lines) {
  if (!lines) {
    Shown s = Plain(value, kind, cap);
    s.text = EscapeMarkup(s.text);
    return s;
  }
  // The cap applies to each line separately, and a flag raised by one line marks the whole result.
  Shown all;
  bool first = true;
  for (std::string_view line : splitLines(value)) {
    const Shown one = Plain(line, kind, cap);
    if (!first) all.text += "<br>";
    first = false;
    all.text += EscapeMarkup(one.text);
    all.controls = all.controls || one.controls;
    all.mixedDirection = all.mixedDirection || one.mixedDirection;
    all.cut = all.cut || one.cut;
  }
  return all;
}

// A single pass, so the ampersands it adds are not escaped again; a second call on the output
// would escape them. Bytes of multi-byte UTF-8 characters match no case and pass unchanged.
std::string EscapeMarkup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace kelvarin::util::outside
