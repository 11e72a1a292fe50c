/*
 * Builds the Romanian display strings of an invoice from the texts its document holds. Numbers
 * reach Decimal by two routes: FormatDecimal parses the text as it stands, FormatQuantity first
 * trims a DecimalView, and both hand the input back when it cannot be read. Amounts and
 * percentages are those results with a suffix. Dates, counties and addresses are treated as plain
 * text, by position or table lookup. No state is kept between calls.
 */
#include "invoice/format.hpp"

#include <fmt/format.h>

#include <optional>

#include "invoice/decimal.hpp"

namespace kelvarin::invoice {

namespace {

// Plain ASCII bounds, so the locale plays no part and a byte of a UTF-8 letter, negative where
// char is signed, is simply no digit.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Expects bare digits: a sign would be counted as one of them and shift the groups.
std::string grouped(std::string_view digits) {
  if (digits.empty()) return "0";
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A dot goes in where the digits left are a multiple of three: "1234567" gets one with 6 left
    // and one with 3 left, "1.234.567". Without i > 0, "123" would begin with a dot.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back('.');
    out.push_back(digits[i]);
  }
  return out;
}

// "5 linii", "20 de linii": Romanian puts "de" between a number whose last
// two digits are 00 or 20 to 99 and what it counts.
std::string count(std::size_t n, std::string_view what) {
  const std::size_t tail = n % 100;
  // 5000 has tail 0 and takes "de", 101 has tail 1 and does not. The n >= 20 test matters for 0
  // alone, whose tail is 0 too.
  const bool de = n >= 20 && (tail == 0 || tail >= 20);
  return fmt::format("{}{} {}", grouped(std::to_string(n)), de ? " de" : "", what);
}

}  // namespace

std::string FormatDecimal(std::string_view decimal, int minDecimals) {
  const auto d = Decimal::Parse(decimal);
  if (!d) return std::string(decimal);
  return d->romanian(minDecimals);
}

bool IsDecimal(std::string_view text) { return DecimalView::Read(text).has_value(); }

std::string FormatAmount(std::string_view value, std::string_view currency) {
  if (value.empty()) return {};
  // A value that is no decimal comes back unchanged and still gets its currency below.
  std::string out = FormatDecimal(value, 2);
  if (!currency.empty()) {
    out += ' ';
    out += currency;
  }
  return out;
}

std::string FormatAmount(const Amount& amount) {
  return FormatAmount(amount.value, amount.currency);
}

std::string FormatQuantity(std::string_view decimal) {
  // The view lets closing zeros go by shortening the fraction before any Decimal exists. The whole
  // part is not touched, so "1500" keeps its zeros.
  auto v = DecimalView::Read(decimal);
  if (!v) return std::string(decimal);
  while (!v->fraction.empty() && v->fraction.back() == '0') v->fraction.remove_suffix(1);
  return Decimal(*v).romanian();
}

std::string FormatPercent(std::string_view decimal) {
  if (decimal.empty()) return {};
  return FormatQuantity(decimal) + "%";
}

std::string FormatDate(std::string_view s) {
  // The length is tested first, so every index used below exists. Only the shape is checked, not
  // whether month and day exist.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::string(s);
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (!isDigit(s[i])) return std::string(s);
  }
  return fmt::format("{}.{}.{}", s.substr(8, 2), s.substr(5, 2), s.substr(0, 4));
}

// Codes match exactly, case included. The view returned points at a string literal, so it stays
// valid after the call.
std::string_view CountyName(std::string_view code) {
  struct Entry {
    std::string_view code, name;
  };
  static constexpr Entry kCounties[] = {
      {"RO-AB", "Alba"},      {"RO-AR", "Arad"},      {"RO-AG", "Argeș"},
      {"RO-BC", "Bacău"},     {"RO-BH", "Bihor"},     {"RO-BN", "Bistrița-Năsăud"},
      {"RO-BT", "Botoșani"},  {"RO-BV", "Brașov"},    {"RO-BR", "Brăila"},
      {"RO-B", "București"},  {"RO-BZ", "Buzău"},     {"RO-CS", "Caraș-Severin"},
      {"RO-CL", "Călărași"},  {"RO-CJ", "Cluj"},      {"RO-CT", "Constanța"},
      {"RO-CV", "Covasna"},   {"RO-DB", "Dâmbovița"}, {"RO-DJ", "Dolj"},
      {"RO-GL", "Galați"},    {"RO-GR", "Giurgiu"},   {"RO-GJ", "Gorj"},
      {"RO-HR", "Harghita"},  {"RO-HD", "Hunedoara"}, {"RO-IL", "Ialomița"},
      {"RO-IS", "Iași"},      {"RO-IF", "Ilfov"},     {"RO-MM", "Maramureș"},
      {"RO-MH", "Mehedinți"}, {"RO-MS", "Mureș"},     {"RO-NT", "Neamț"},
      {"RO-OT", "Olt"},       {"RO-PH", "Prahova"},   {"RO-SM", "Satu Mare"},
      {"RO-SJ", "Sălaj"},     {"RO-SB", "Sibiu"},     {"RO-SV", "Suceava"},
      {"RO-TR", "Teleorman"}, {"RO-TM", "Timiș"},     {"RO-TL", "Tulcea"},
      {"RO-VS", "Vaslui"},    {"RO-VL", "Vâlcea"},    {"RO-VN", "Vrancea"},
  };
  for (const Entry& e : kCounties) {
    if (e.code == code) return e.name;
  }
  return {};
}

std::string FormatAddress(const Address& a) {
  std::string out;
  // Puts the comma before a part, and only once something is written, so empty fields leave no
  // stray separators.
  auto add = [&](std::string_view part) {
    if (part.empty()) return;
    if (!out.empty()) out += ", ";
    out += part;
  };
  add(a.street);
  add(a.additionalStreet);
  // CIUS-RO names Bucharest's sectors "SECTOR1" to "SECTOR6".
  if (a.city.size() == 7 && a.city.compare(0, 6, "SECTOR") == 0 && isDigit(a.city[6])) {
    add("Sector " + a.city.substr(6));
  } else {
    add(a.city);
  }
  const std::string_view county = CountyName(a.county);
  // Bucharest is a municipality, not a county, so it goes without "jud.".
  if (a.county == "RO-B") {
    add(county);
  } else if (!county.empty()) {
    add("jud. " + std::string(county));
  } else {
    add(a.county);
  }
  add(a.postalCode);
  add(a.country == "RO" ? "România" : a.country);
  return out;
}

std::string TypeLabel(const Document& d) {
  if (d.typeCode.empty()) return d.typeName;
  return fmt::format("{} ({})", d.typeName, d.typeCode);
}

std::string LinesNotice(const Document& d) {
  if (!d.linesCut()) return {};
  // One line needs its own sentence, because count() is given the plural noun.
  if (d.lines.size() == 1) {
    return fmt::format("Este afișată doar prima linie din {}.",
                       grouped(std::to_string(d.lineCount)));
  }
  return fmt::format("Sunt afișate primele {} din {}.", count(d.lines.size(), "linii"),
                     grouped(std::to_string(d.lineCount)));
}

}  // namespace kelvarin::invoice
