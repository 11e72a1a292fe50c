// Exact decimals for the amounts, quantities and rates of an invoice. A
// document's amounts are decimal texts ("1234.50", "+100", "-0.5", "007",
// ".5", "12."); reading them into a binary float would change their digits
// and make sums that do not add up where the document's do. Every figure the
// program shows, sorts, adds up or checks goes through this type: digits are
// kept as written, sums and differences are exact, and a value is rounded
// only where a rule of the invoice's standard says so.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::invoice {

// A decimal text read in place, without copying: its sign and its digits as
// views into the text. Cheap enough to be made again at every comparison of
// a sort.
struct DecimalView {
  bool negative = false;      // never true for a zero
  std::string_view whole;     // the whole part's digits, no leading zeros ("" for 0)
  std::string_view fraction;  // the decimals as written, trailing zeros kept

  // The decimal in a text, as an XML Schema decimal is written: an optional
  // sign, digits with an optional point among or after them (at least one
  // digit in all), nothing else: no blanks, no exponent, no group marks.
  // Nothing for any other text ("1,5", "1e3", "NaN", "", "-", ".").
  static std::optional<DecimalView> Read(std::string_view text);

  bool isZero() const;
  // The value times 10^decimals when that is a whole number that fits 64
  // bits (1234.5 with 2 decimals: 123450); nothing otherwise. An exact key
  // for sorting most amounts as integers.
  std::optional<long long> scaled(int decimals) const;
};

// -1, 0 or 1 as a is below, equal to or above b, by value ("1.5" == "01.50").
int Compare(const DecimalView& a, const DecimalView& b);

class Decimal {
 public:
  Decimal() = default;  // zero
  explicit Decimal(const DecimalView& v);

  // The decimal in a text (see DecimalView::Read); nothing for any other.
  static std::optional<Decimal> Parse(std::string_view text);

  bool negative() const { return negative_; }
  bool isZero() const;
  // The decimals it carries: "12.50" has 2, "3" none. Sums carry the most of
  // their terms'.
  int scale() const { return scale_; }
  DecimalView view() const;

  Decimal operator-() const;
  Decimal abs() const;
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  Decimal& operator+=(const Decimal& b) { return *this = *this + b; }
  Decimal& operator-=(const Decimal& b) { return *this = *this - b; }

  // The value times ten to the power n: shifted(-2) divides by 100, exactly.
  Decimal shifted(int n) const;
  // Rounded to `decimals` decimals, a half going up (towards +∞), as the
  // invoice standard's formal rules round: 2.345 → 2.35, -2.345 → -2.34.
  // The result carries exactly `decimals` decimals.
  Decimal roundedHalfUp(int decimals) const;

  // By value: 1.5 equals 1.50.
  friend bool operator==(const Decimal& a, const Decimal& b) {
    return Compare(a.view(), b.view()) == 0;
  }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    return Compare(a.view(), b.view()) <=> 0;
  }

  // Plain: "-1234.50", its decimals kept.
  std::string text() const;
  // As a Romanian reader writes it: "-1.234,50"; at least minDecimals
  // decimals (zeros added), every decimal it carries kept; without the "."
  // between thousands when grouped is false ("-1234,50", for a spreadsheet).
  std::string romanian(int minDecimals = 0, bool grouped = true) const;

 private:
  bool negative_ = false;
  // The magnitude's digits, the last scale_ of them decimals; at least
  // scale_ + 1 digits and no leading zero beyond that.
  std::string digits_ = "0";
  int scale_ = 0;

  void normalize();
};

}  // namespace kelvarin::invoice
