#include "util/text.hpp"

#include <array>
#include <cstdio>

#include "util/outside_text.hpp"

namespace kelvarin::util {

Rune decodeRune(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const Rune invalid{kReplacementChar, 1, false};
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t c;
  char32_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return invalid;
  }
  if (pos + need >= s.size()) return invalid;
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(pos + i);
    const char32_t l = i == 1 ? lo : 0x80;
    const char32_t h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return invalid;
    c = (c << 6) | (b & 0x3F);
  }
  return {c, need + 1, true};
}

void appendRune(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.width));
    } else {
      appendRune(out, kReplacementChar);
    }
    i += r.width;
  }
  return out;
}

bool isSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const Rune r = decodeRune(s, start);
    if (!r.valid || !isSpace(r.value)) break;
    start += r.width;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    std::size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    const Rune r = decodeRune(s, p);
    if (!r.valid || p + r.width != end) {
      // The last byte is not the end of a valid character: nothing to trim.
      break;
    }
    if (!isSpace(r.value)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

namespace {

// Characters Go's unicode.IsPrint rejects beyond the controls: the space
// separators other than U+0020, format characters, private use and
// non-characters. Unassigned code points are treated as printable.
bool isPrint(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0x20) return true;
  if (isSpace(c)) return false;
  if (c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F ||
      c == 0x8E2 || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
      (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
      (c >= 0xFFF9 && c <= 0xFFFB) || c == 0x110BD || c == 0x110CD ||
      (c >= 0x13430 && c <= 0x1343F) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
      (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F)) {
    return false;
  }
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (c >= 0xF0000) return false;
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::array<char, 16> buf{};
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (!r.valid) {
      std::snprintf(buf.data(), buf.size(), "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf.data();
      i += 1;
      continue;
    }
    const char32_t c = r.value;
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\a': out += "\\a"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\v': out += "\\v"; break;
      default:
        if (isPrint(c)) {
          out.append(s.substr(i, r.width));
        } else if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf.data(), buf.size(), "\\x%02x", static_cast<unsigned>(c));
          out += buf.data();
        } else if (c < 0x10000) {
          std::snprintf(buf.data(), buf.size(), "\\u%04x", static_cast<unsigned>(c));
          out += buf.data();
        } else {
          std::snprintf(buf.data(), buf.size(), "\\U%08x", static_cast<unsigned>(c));
          out += buf.data();
        }
    }
    i += r.width;
  }
  out += '"';
  return out;
}

std::string_view truncateChars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += decodeRune(s, i).width;
  return s.substr(0, i);
}

namespace {

// The fraction of v / 10^prec (".5", trailing zeros dropped, empty when
// none), as Go's fmtFrac does; *rest receives the whole part.
std::string fracText(std::uint64_t v, int prec, std::uint64_t* rest) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  *rest = v;
  return digits;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  std::uint64_t u = neg ? std::uint64_t(0) - static_cast<std::uint64_t>(ns)
                        : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second: the largest of ns, µs, ms that fits.
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::uint64_t whole;
    const std::string frac = fracText(u, prec, &whole);
    out = std::to_string(whole) + frac + unit;
  } else {
    std::uint64_t whole;
    const std::string frac = fracText(u, 9, &whole);
    const std::uint64_t secs = whole % 60;
    whole /= 60;
    out = std::to_string(secs) + frac + "s";
    if (whole > 0) {
      const std::uint64_t mins = whole % 60;
      whole /= 60;
      out = std::to_string(mins) + "m" + out;
      if (whole > 0) out = std::to_string(whole) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

bool isFormatControl(char32_t c) {
  // Unicode's own sets (generated from its data), not a hand list: every
  // Default_Ignorable_Code_Point (soft hyphens, fillers, variation
  // selectors, tags...) and every bidi control.
  return outside::isDefaultIgnorable(c) || outside::isBidiControl(c);
}

namespace {

// Every such character lies beyond ASCII: most texts have none and are
// returned at once.
bool mayHoldFormatControls(std::string_view s) {
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) return true;
  }
  return false;
}

template <class F>
std::string mapFormatControls(std::string_view s, F&& replace) {
  if (!mayHoldFormatControls(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.valid && isFormatControl(r.value)) {
      replace(out, r.value);
    } else {
      out.append(s.data() + i, r.width);
    }
    i += r.width;
  }
  return out;
}

}  // namespace

std::string dropFormatControls(std::string_view s) {
  return mapFormatControls(s, [](std::string&, char32_t) {});
}

std::string showFormatControls(std::string_view s) {
  return mapFormatControls(s, [](std::string& out, char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "[U+%04X]", static_cast<unsigned>(c));
    out += buf;
  });
}

bool hasFormatControls(std::string_view s) {
  if (!mayHoldFormatControls(s)) return false;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.valid && isFormatControl(r.value)) return true;
    i += r.width;
  }
  return false;
}

}  // namespace kelvarin::util
