/*
 * Strips a typed tax identifier down to its digits and accepts it only when the last digit agrees
 * with a weighted sum of the others. NormalCif strips and leaves length and digit checks to
 * CheckDigitHolds; KindOfTaxId looks at letters only when NormalCif gives nothing.
 */
#include "registry/cif.hpp"

namespace kelvarin::registry {

bool CheckDigitHolds(std::string_view digits) {
  if (digits.size() < 2 || digits.size() > 10) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  static constexpr std::string_view kKey = "753217532";
  const std::string_view body = digits.substr(0, digits.size() - 1);
  // The body is aligned on the key's right end, as if padded with zeros.
  const std::size_t skip = kKey.size() - body.size();
  int sum = 0;
  for (std::size_t i = 0; i < body.size(); ++i) sum += (body[i] - '0') * (kKey[skip + i] - '0');
  // For "124" the body "12" meets the weights 3 and 2: 3 + 4 = 7, and 70 % 11 = 4, the last digit.
  int control = sum * 10 % 11;
  // "60" gives 6 * 2 = 12 and 120 % 11 = 10, so its 0 holds.
  if (control == 10) control = 0;
  return control == digits.back() - '0';
}

std::optional<std::string> NormalCif(std::string_view typed) {
  std::string s;
  for (char c : typed) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    s.push_back(c);
  }
  if (s.size() >= 2 && (s[0] == 'R' || s[0] == 'r') && (s[1] == 'O' || s[1] == 'o')) s.erase(0, 2);
  while (s.size() > 1 && s.front() == '0') s.erase(0, 1);
  if (!CheckDigitHolds(s)) return std::nullopt;
  return s;
}

TaxIdKind KindOfTaxId(std::string_view id) {
  if (NormalCif(id)) return TaxIdKind::Cif;
  std::string s;
  for (char c : id)
    if (c != ' ' && c != '\t') s.push_back(c);
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (s.size() > 2 && letter(s[0]) && letter(s[1])) {
    const bool ro = (s[0] == 'R' || s[0] == 'r') && (s[1] == 'O' || s[1] == 'o');
    // An "RO" number whose check failed above is Invalid, not Foreign.
    if (!ro) return TaxIdKind::Foreign;
  }
  return TaxIdKind::Invalid;
}

}  // namespace kelvarin::registry
