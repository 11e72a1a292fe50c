// Text from outside through each kind of place, tried as a hostile sender
// would: every class of control and invisible character, right-to-left
// letters in a number, markup, line breaks and a very long value.
#include "util/outside_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/text.hpp"

namespace kelvarin::util::outside {
namespace {

std::string utf8(char32_t c) {
  std::string s;
  appendRune(s, c);
  return s;
}

// The characters of s, decoded.
std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    out.push_back(r.value);
    i += r.width;
  }
  return out;
}

std::size_t chars(std::string_view s) { return runes(s).size(); }

// Between its isolates: the value's text must hold no control of its own
// that could reach past them.
void expectIsolated(const std::string& shown, Kind kind) {
  const std::string_view open = kind == Kind::Code ? kLri : kFsi;
  ASSERT_EQ(shown.rfind(open, 0), 0u) << shown;
  ASSERT_GE(shown.size(), open.size() + kPdi.size());
  ASSERT_EQ(shown.substr(shown.size() - kPdi.size()), kPdi) << shown;
  const std::string inner = shown.substr(open.size(), shown.size() - open.size() - kPdi.size());
  for (char32_t c : runes(inner)) {
    // The code's own marks after right-to-left letters are the one control
    // allowed inside; they keep the typed order and close nothing.
    if (kind == Kind::Code && c == 0x200E) continue;
    EXPECT_FALSE(isBidiControl(c)) << std::hex << static_cast<unsigned>(c) << " in " << shown;
    EXPECT_FALSE(isDefaultIgnorable(c)) << std::hex << static_cast<unsigned>(c) << " in " << shown;
    EXPECT_FALSE(c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029) << shown;
  }
}

TEST(OutsideText, TheSetsComeFromTheUnicodeData) {
  struct Case {
    char32_t c;
    bool ignorable, control, rtl;
  };
  const Case cases[] = {
      {0x00AD, true, false, false},  {0x034F, true, false, false}, {0x115F, true, false, false},
      {0x180E, true, false, false},  {0x200B, true, false, false}, {0x200E, true, true, false},
      {0x200F, true, true, true},   {0x202A, true, true, false},  {0x202E, true, true, false},
      {0x2066, true, true, false},   {0x2069, true, true, false},  {0x3164, true, false, false},
      {0xFE0F, true, false, false},  {0xE0041, true, false, false}, {0x061C, true, true, true},
      {0x0639, false, false, true},  {0x05D0, false, false, true}, {0x0660, false, false, false},
      {'A', false, false, false},    {0x0219, false, false, false}, {0x1F600, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << static_cast<unsigned>(c.c));
    EXPECT_EQ(isDefaultIgnorable(c.c), c.ignorable);
    EXPECT_EQ(isBidiControl(c.c), c.control);
    EXPECT_EQ(isStrongRtl(c.c), c.rtl);
  }
}

// Each invisible or steering character, in a code and in a name.
TEST(OutsideText, EveryInvisibleClassIsTakenOutOfACodeAndShownInAName) {
  const char32_t hostile[] = {0x00AD, 0x034F, 0x115F, 0x180E, 0x200B, 0x200C, 0x200D,
                              0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E,
                              0x2066, 0x2067, 0x2068, 0x2069, 0x3164, 0xFE0F, 0xE0041,
                              0x061C, 0xFEFF, 0x0007, 0x001B, 0x007F, 0x009B};
  for (char32_t c : hostile) {
    SCOPED_TRACE(testing::Message() << std::hex << static_cast<unsigned>(c));
    const std::string number = "FV-" + utf8(c) + "2025-0001";
    const Shown code = Plain(number, Kind::Code);
    expectIsolated(code.text, Kind::Code);
    EXPECT_EQ(code.text, std::string(kLri) + "FV-2025-0001" + std::string(kPdi));
    EXPECT_TRUE(code.controls);
    EXPECT_TRUE(code.warn());

    const std::string name = "ALFA" + utf8(c) + " SRL";
    const Shown free = Plain(name, Kind::Free);
    expectIsolated(free.text, Kind::Free);
    EXPECT_NE(free.text.find("[U+"), std::string::npos) << free.text;
    EXPECT_TRUE(free.controls);
  }
  // A clean value is left as it is and warns of nothing.
  const Shown clean = Plain("ȘTEFĂNESCU ȚESĂTORIE SRL", Kind::Free);
  EXPECT_EQ(clean.text, std::string(kFsi) + "ȘTEFĂNESCU ȚESĂTORIE SRL" + std::string(kPdi));
  EXPECT_FALSE(clean.warn());
  EXPECT_FALSE(clean.cut);
}

TEST(OutsideText, RightToLeftLettersInACodeWarnAndKeepTheTypedOrder) {
  struct Case {
    const char* name;
    std::string value;
    Kind kind;
    bool mixed;
  };
  const Case cases[] = {
      {"an Arabic letter before the number", "ع2025-0001", Kind::Code, true},
      {"a Hebrew letter inside", "FV-2025-א001", Kind::Code, true},
      {"all Arabic", "عبد", Kind::Code, false},
      {"a Hebrew name is no code", "שלום בע\"מ", Kind::Free, false},
      {"Latin only", "FV-2025-0001", Kind::Code, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Shown s = Plain(c.value, c.kind);
    expectIsolated(s.text, c.kind);
    EXPECT_EQ(s.mixedDirection, c.mixed);
    EXPECT_EQ(s.warn(), c.mixed);
    // Nothing dropped but the marks: every character of the value is there,
    // in order.
    std::vector<char32_t> kept;
    for (char32_t r : runes(s.text)) {
      if (r != 0x200E && r != 0x2066 && r != 0x2068 && r != 0x2069) kept.push_back(r);
    }
    EXPECT_EQ(kept, runes(c.value));
  }
  // Each right-to-left letter of a code is followed by a left-to-right mark,
  // so "2025" cannot be drawn before it.
  EXPECT_EQ(Clean("ع2025", Kind::Code).text, "ع\u200E2025");
}

TEST(OutsideText, LineBreaksFoldIntoSpacesInOneLinePlaces) {
  const std::string fake = "ALFA SRL\nCIF invalid\r\n\u2028BETA\r";
  const Shown s = Plain(fake, Kind::Free);
  expectIsolated(s.text, Kind::Free);
  EXPECT_EQ(s.text, std::string(kFsi) + "ALFA SRL CIF invalid  BETA" + std::string(kPdi));
  // The view keeps the lines of a note, each isolated on its own.
  const Shown html = Html("a\nb<i>", Kind::Free, kWhole, true);
  EXPECT_EQ(html.text, std::string(kFsi) + "a" + std::string(kPdi) + "<br>" + std::string(kFsi) +
                           "b&lt;i&gt;" + std::string(kPdi));
}

TEST(OutsideText, MarkupIsEscapedWhereItWouldBeRead) {
  const std::string hostile =
      "<b>ACME</b> <i>SRL</i> <a href=\"https://x.example/\">aici</a> <img src='x'> & Co";
  struct Case {
    const char* place;
    Shown shown;
    bool escaped;
  };
  const Case cases[] = {
      {"notification with body-markup", NotificationBody(hostile, Kind::Free, true), true},
      {"notification without", NotificationBody(hostile, Kind::Free, false), false},
      {"html", Html(hostile, Kind::Free), true},
      {"plain", Plain(hostile, Kind::Free), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    if (c.escaped) {
      EXPECT_EQ(c.shown.text.find('<'), std::string::npos) << c.shown.text;
      EXPECT_EQ(c.shown.text.find('"'), std::string::npos) << c.shown.text;
      EXPECT_EQ(c.shown.text.find('\''), std::string::npos) << c.shown.text;
      EXPECT_NE(c.shown.text.find("&lt;b&gt;ACME&lt;/b&gt;"), std::string::npos) << c.shown.text;
      EXPECT_NE(c.shown.text.find("&amp; Co"), std::string::npos) << c.shown.text;
    } else {
      EXPECT_NE(c.shown.text.find("<b>ACME</b>"), std::string::npos) << c.shown.text;
    }
  }
}

TEST(OutsideText, ALongValueIsCappedWithAnEllipsisAndWholeWhereAsked) {
  const std::string huge(10000, 'N');
  const Shown capped = Plain(huge, Kind::Free);
  expectIsolated(capped.text, Kind::Free);
  EXPECT_TRUE(capped.cut);
  // 120 characters, the ellipsis and the two isolates.
  EXPECT_EQ(chars(capped.text), kNameCap + 1 + 2);
  EXPECT_NE(capped.text.find("N…"), std::string::npos);
  const Shown whole = Plain(huge, Kind::Free, kWhole);
  EXPECT_FALSE(whole.cut);
  EXPECT_EQ(chars(whole.text), huge.size() + 2);
  // Characters, not bytes: Romanian letters are not cut in half.
  std::string ro;
  for (int i = 0; i < 200; ++i) ro += "ș";
  const Shown r = Clean(ro, Kind::Free, 10);
  EXPECT_EQ(r.text, "șșșșșșșșșș…");
  // A name of nothing but invisible characters shows what was there, capped
  // all the same.
  std::string hidden;
  for (int i = 0; i < 5000; ++i) hidden += "\u200F";
  const Shown h = Plain(hidden, Kind::Free);
  EXPECT_TRUE(h.controls);
  EXPECT_LE(chars(h.text), kNameCap + 3);
  // Invalid bytes show as U+FFFD.
  EXPECT_EQ(Clean("A\xff" "B", Kind::Code).text, "A\uFFFDB");
  EXPECT_EQ(Plain("", Kind::Free).text, "");
}

}  // namespace
}  // namespace kelvarin::util::outside
