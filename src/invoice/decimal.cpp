/*
 * Does sign-and-magnitude decimal arithmetic on strings of digits, so no binary float and no fixed
 * width limits a value. A text is first checked and split into views of its whole and decimal
 * digits; a Decimal then owns those digits in one string, with a scale that says where the point
 * falls. Comparing and printing go back through such a view, while sums pad both operands to one
 * layout before working digit by digit. Operations that build or move digits end in normalize(),
 * which restores the digit count and sign rules the others count on.
 */
#include "invoice/decimal.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kelvarin::invoice {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True for an empty text too, which lets a missing fraction count as zero and a lone dropped 5
// count as an exact half.
bool allZeros(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

std::string_view withoutTrailingZeros(std::string_view s) {
  while (!s.empty() && s.back() == '0') s.remove_suffix(1);
  return s;
}

// A string comparison may return any positive or negative int; Compare promises exactly -1, 0 or
// 1.
int sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// The magnitudes, by value.
int compareMagnitude(const DecimalView& a, const DecimalView& b) {
  // Holds only because a view's whole part has no leading zeros: more digits then means a larger
  // number, and with equal lengths text order is numeric order.
  if (a.whole.size() != b.whole.size()) return a.whole.size() < b.whole.size() ? -1 : 1;
  if (const int c = a.whole.compare(b.whole); c != 0) return sign(c);
  // With the zeros that end them dropped, the shorter of two equal starts
  // is the smaller: the longer goes on with a digit that is not zero.
  return sign(withoutTrailingZeros(a.fraction).compare(withoutTrailingZeros(b.fraction)));
}

// Both magnitudes as digit strings of one length and one scale.
struct Aligned {
  std::string a, b;
  int scale;
};

// Pads the whole parts on the left and the fractions on the right: 12.5 and 3.075 become "12500"
// and "03075" with scale 3.
Aligned align(const DecimalView& x, const DecimalView& y) {
  const std::size_t scale = std::max(x.fraction.size(), y.fraction.size());
  const std::size_t whole = std::max(x.whole.size(), y.whole.size());
  auto pad = [&](const DecimalView& v) {
    std::string out(whole - v.whole.size(), '0');
    out += v.whole;
    out += v.fraction;
    out.append(scale - v.fraction.size(), '0');
    return out;
  };
  return {pad(x), pad(y), static_cast<int>(scale)};
}

// a + b, both of one length; one digit longer.
std::string addDigits(const std::string& a, const std::string& b) {
  std::string out(a.size() + 1, '0');
  int carry = 0;
  for (std::size_t i = a.size(); i-- > 0;) {
    const int d = (a[i] - '0') + (b[i] - '0') + carry;
    out[i + 1] = static_cast<char>('0' + d % 10);
    carry = d / 10;
  }
  out[0] = static_cast<char>('0' + carry);
  return out;
}

// a - b with a >= b, both of one length.
std::string subtractDigits(const std::string& a, const std::string& b) {
  // A borrow left after the first digit would be lost, so callers must pass the larger magnitude
  // as a.
  std::string out(a.size(), '0');
  int borrow = 0;
  for (std::size_t i = a.size(); i-- > 0;) {
    int d = (a[i] - '0') - (b[i] - '0') - borrow;
    borrow = d < 0 ? 1 : 0;
    if (d < 0) d += 10;
    out[i] = static_cast<char>('0' + d);
  }
  return out;
}

// Adds one to a digit string, which may grow by a digit.
void increment(std::string& digits) {
  // Nines turn to zero until another digit takes the one: "199" becomes "200", and "99" runs out
  // of digits and becomes "100".
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

std::string grouped(std::string_view digits, bool group) {
  if (digits.empty()) return "0";
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A point goes before a digit when the digits left, itself included, are a multiple of three:
    // "1234567" gets them at i = 1 and i = 4.
    if (group && i > 0 && (digits.size() - i) % 3 == 0) out.push_back('.');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace

std::optional<DecimalView> DecimalView::Read(std::string_view s) {
  DecimalView d;
  bool minus = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    minus = s[0] == '-';
    s.remove_prefix(1);
  }
  // Without a point, substr(0, npos) takes the whole text. A second point stays in the fraction
  // and fails the digit check.
  const std::size_t point = s.find('.');
  std::string_view whole = s.substr(0, point);
  if (point != std::string_view::npos) d.fraction = s.substr(point + 1);
  if (whole.empty() && d.fraction.empty()) return std::nullopt;
  if (!std::all_of(whole.begin(), whole.end(), isDigit) ||
      !std::all_of(d.fraction.begin(), d.fraction.end(), isDigit)) {
    return std::nullopt;
  }
  while (!whole.empty() && whole[0] == '0') whole.remove_prefix(1);
  d.whole = whole;
  // Needs whole and fraction already set, since isZero() reads them; "-0.00" comes out as not
  // negative.
  d.negative = minus && !d.isZero();
  return d;
}

bool DecimalView::isZero() const { return whole.empty() && allZeros(fraction); }

std::optional<long long> DecimalView::scaled(int decimals) const {
  // Zeros at the end don't count against the limit: 1.500 with 2 decimals still gives 150.
  const std::string_view frac = withoutTrailingZeros(fraction);
  // 17 digits in all stay below 2^63 whatever they are.
  if (decimals < 0 || frac.size() > static_cast<std::size_t>(decimals) ||
      whole.size() + static_cast<std::size_t>(decimals) > 17) {
    return std::nullopt;
  }
  long long v = 0;
  for (char c : whole) v = v * 10 + (c - '0');
  for (int i = 0; i < decimals; ++i) {
    v = v * 10 + (static_cast<std::size_t>(i) < frac.size() ? frac[static_cast<std::size_t>(i)] - '0' : 0);
  }
  return negative ? -v : v;
}

int Compare(const DecimalView& a, const DecimalView& b) {
  // A zero is never negative, so differing signs settle the order without looking at digits.
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  const int m = compareMagnitude(a, b);
  return a.negative ? -m : m;
}

Decimal::Decimal(const DecimalView& v) : negative_(v.negative), scale_(static_cast<int>(v.fraction.size())) {
  digits_.assign(v.whole);
  digits_ += v.fraction;
  normalize();
}

std::optional<Decimal> Decimal::Parse(std::string_view text) {
  const auto v = DecimalView::Read(text);
  if (!v) return std::nullopt;
  return Decimal(*v);
}

// Pads before it strips: "5" with scale 2 becomes "005" (0.05), and "00012" with scale 1 becomes
// "12" (1.2). Zeros among the decimals stay, as they carry the scale. The sign of a zero is
// cleared last, so -0 can't arise from a sum or a rounding.
void Decimal::normalize() {
  const std::size_t keep = static_cast<std::size_t>(scale_) + 1;
  if (digits_.size() < keep) digits_.insert(0, keep - digits_.size(), '0');
  std::size_t lead = 0;
  while (digits_.size() - lead > keep && digits_[lead] == '0') ++lead;
  digits_.erase(0, lead);
  if (isZero()) negative_ = false;
}

bool Decimal::isZero() const { return allZeros(digits_); }

// The views point into digits_, so they hold only while this Decimal lives and is unchanged. The
// zero kept before the point is dropped here, as compareMagnitude needs.
DecimalView Decimal::view() const {
  DecimalView v;
  const std::string_view all(digits_);
  v.whole = all.substr(0, all.size() - static_cast<std::size_t>(scale_));
  while (!v.whole.empty() && v.whole[0] == '0') v.whole.remove_prefix(1);
  v.fraction = all.substr(all.size() - static_cast<std::size_t>(scale_));
  v.negative = negative_;
  return v;
}

Decimal Decimal::operator-() const {
  Decimal out = *this;
  out.negative_ = !negative_ && !isZero();
  return out;
}

Decimal Decimal::abs() const {
  Decimal out = *this;
  out.negative_ = false;
  return out;
}

Decimal operator+(const Decimal& x, const Decimal& y) {
  const DecimalView a = x.view(), b = y.view();
  const Aligned al = align(a, b);
  Decimal out;
  out.scale_ = al.scale;
  if (a.negative == b.negative) {
    out.digits_ = addDigits(al.a, al.b);
    out.negative_ = a.negative;
  } else if (compareMagnitude(a, b) >= 0) {
    out.digits_ = subtractDigits(al.a, al.b);
    out.negative_ = a.negative;
  } else {
    out.digits_ = subtractDigits(al.b, al.a);
    out.negative_ = b.negative;
  }
  out.normalize();
  return out;
}

Decimal operator-(const Decimal& a, const Decimal& b) { return a + (-b); }

Decimal operator*(const Decimal& x, const Decimal& y) {
  const std::string& a = x.digits_;
  const std::string& b = y.digits_;
  // Columns gather raw products first and carries are settled afterwards. 1.5 * 0.25 multiplies
  // "15" by "025" into "00375" with scale 1 + 2, which is 0.375.
  std::vector<int> acc(a.size() + b.size(), 0);
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      acc[i + j + 1] += (a[i] - '0') * (b[j] - '0');
    }
  }
  for (std::size_t k = acc.size(); k-- > 1;) {
    acc[k - 1] += acc[k] / 10;
    acc[k] %= 10;
  }
  Decimal out;
  out.digits_.resize(acc.size());
  for (std::size_t k = 0; k < acc.size(); ++k) out.digits_[k] = static_cast<char>('0' + acc[k]);
  out.scale_ = x.scale_ + y.scale_;
  out.negative_ = x.negative_ != y.negative_;
  out.normalize();
  return out;
}

Decimal Decimal::shifted(int n) const {
  Decimal out = *this;
  if (n >= 0) {
    // Moving right uses up decimals before adding zeros: 1.5 shifted by 3 drops its one decimal,
    // then gains two zeros, giving 1500.
    const int fromScale = std::min(n, out.scale_);
    out.scale_ -= fromScale;
    out.digits_.append(static_cast<std::size_t>(n - fromScale), '0');
  } else {
    // The scale may now exceed the digits held; normalize() adds the zeros, so 5 shifted by -2
    // becomes "005", or 0.05.
    out.scale_ += -n;
  }
  out.normalize();
  return out;
}

Decimal Decimal::roundedHalfUp(int decimals) const {
  if (decimals < 0) decimals = 0;
  Decimal out = *this;
  if (scale_ <= decimals) {
    out.digits_.append(static_cast<std::size_t>(decimals - scale_), '0');
    out.scale_ = decimals;
    out.normalize();
    return out;
  }
  // At least one whole digit is held, so cut is never 0, and here scale_ exceeds decimals, so
  // dropped is never empty.
  const std::size_t cut = digits_.size() - static_cast<std::size_t>(scale_ - decimals);
  const std::string_view dropped = std::string_view(digits_).substr(cut);
  out.digits_.resize(cut);
  out.scale_ = decimals;
  // How the dropped digits stand to one half of the last digit kept.
  int half = 0;
  if (dropped[0] != '5') {
    half = dropped[0] > '5' ? 1 : -1;
  } else {
    half = allZeros(dropped.substr(1)) ? 0 : 1;
  }
  // Towards +∞: a positive half goes up in size, a negative one down.
  if (half > 0 || (half == 0 && !negative_)) increment(out.digits_);
  out.normalize();
  return out;
}

std::string Decimal::text() const {
  const DecimalView v = view();
  std::string out = negative_ ? "-" : "";
  out += v.whole.empty() ? std::string_view("0") : v.whole;
  if (!v.fraction.empty()) {
    out += '.';
    out += v.fraction;
  }
  return out;
}

// Only adds zeros, never rounds: with minDecimals 2, 12.5 gives "12,50" and 1.234 keeps its three
// decimals.
std::string Decimal::romanian(int minDecimals, bool group) const {
  const DecimalView v = view();
  std::string out = negative_ ? "-" : "";
  out += grouped(v.whole, group);
  std::string decimals(v.fraction);
  if (static_cast<int>(decimals.size()) < minDecimals) {
    decimals.append(static_cast<std::size_t>(minDecimals) - decimals.size(), '0');
  }
  if (!decimals.empty()) out += "," + decimals;
  return out;
}

}  // namespace kelvarin::invoice
