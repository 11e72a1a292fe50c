// Romanian tax identifiers (CIF, also called CUI) as the register knows
// them: digits only, without "RO", their last digit a check digit. A CIF
// that fails the check is never sent anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::registry {

// The CIF of a text as people write it: blanks around and inside, an "RO"
// in front (any case) and a leading zero are taken away. Nothing when what
// is left is not 2 to 10 digits whose check digit holds.
std::optional<std::string> NormalCif(std::string_view typed);

// Whether digits (2 to 10 of them, no prefix) end in the right check digit:
// the other digits, aligned right on the key 753217532, weighted, summed,
// times 10 modulo 11 (10 counts as 0).
bool CheckDigitHolds(std::string_view digits);

// A party's tax identifier on an invoice: a Romanian CIF (with or without
// "RO"), a foreign VAT number (two other letters in front: not the
// register's to know), or neither.
enum class TaxIdKind { Cif, Foreign, Invalid };
TaxIdKind KindOfTaxId(std::string_view id);

}  // namespace kelvarin::registry
