// Text from outside (SPV's messages, an invoice, the register, a file name)
// on its way to a person: one function per kind of place, and no other way
// to show such a text. Each value is isolated from its neighbours, so a
// right-to-left letter or an unterminated override in one value can never
// reorder the program's own words or the next value (UTS #55, "Trojan
// Source"):
//
//   - free text (names, notes, SPV's details) goes between FSI and PDI, its
//     bidi controls and invisible characters shown as "[U+202E]";
//   - codes (numbers, CIFs, IBANs, dates, amounts) go between LRI and PDI,
//     with every Default_Ignorable_Code_Point and bidi control taken out and
//     their right-to-left letters kept in the order they were typed.
//
// One-line places fold line breaks into spaces and cap the length with an
// ellipsis. What was found is reported, so the caller shows a warning.
// The character sets come from the Unicode data (scripts/gen-unicode-tables).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvarin::util::outside {

// Unicode's sets, from the generated tables.
bool isDefaultIgnorable(char32_t c);
bool isBidiControl(char32_t c);
// Bidi class R or AL.
bool isStrongRtl(char32_t c);

// What a value is.
enum class Kind {
  Free,  // a name, a note, a message: shown as written
  Code,  // a number, code, CIF, IBAN, date or amount: every character counts
};

// The isolates wrapped around each value.
inline constexpr std::string_view kFsi = "\u2068";
inline constexpr std::string_view kLri = "\u2066";
inline constexpr std::string_view kPdi = "\u2069";
inline constexpr std::string_view kEllipsis = "…";

// A name on screen: at most this many characters (the whole in its
// tooltip).
inline constexpr std::size_t kNameCap = 120;
// No cap: the whole value (tooltips, the invoice view's own fields).
inline constexpr std::size_t kWhole = 0;

struct Shown {
  std::string text;
  // Bidi controls or invisible characters were in the value (taken out of
  // a code, shown in a free text).
  bool controls = false;
  // A code that mixes right-to-left letters with others ("ع2025-0001").
  bool mixedDirection = false;
  // Shortened to its cap.
  bool cut = false;

  // The caller shows a warning beside the value.
  bool warn() const { return controls || mixedDirection; }
};

// The value cleaned for one line, not yet isolated or escaped: what the
// functions below build on, and what a search or a comparison should see.
Shown Clean(std::string_view value, Kind kind, std::size_t cap = kNameCap);

// Plain text for a label, a cell or a tooltip (cap kWhole): one line,
// isolated.
Shown Plain(std::string_view value, Kind kind, std::size_t cap = kNameCap);

// A desktop notification's body: as Plain, escaped for the markup subset
// of desktop notifications when the server announces "body-markup" (markup
// true), left plain otherwise.
Shown NotificationBody(std::string_view value, Kind kind, bool markup,
                       std::size_t cap = kNameCap);

// HTML for the invoice view and the PDF: isolated and escaped. One line
// (folded, capped) unless lines is true, when each line of the value is
// isolated on its own and the lines are joined with <br>.
Shown Html(std::string_view value, Kind kind, std::size_t cap = kWhole, bool lines = false);

// The log's view: a line as written (spaces, tabs and line feeds kept, as
// the program's own lines are laid out with them), with every bidi
// control, invisible and control character shown as "[U+202E]", so that a
// value inside a line can neither reorder the program's words around it
// nor hide in it. The log's file keeps the line exactly.
std::string LogText(std::string_view line);

// & < > " ' as entities: for text that is already cleaned and isolated.
std::string EscapeMarkup(std::string_view s);

}  // namespace kelvarin::util::outside
