// Amounts, quantities, rates and dates of an invoice as a Romanian reader
// writes them: "1.234,56 RON", "2,5", "19%", "02.01.2025". The digits are the
// document's own: nothing is rounded or converted through a binary float, so
// what is shown is exactly what was signed. A text that is not a decimal (or
// not a date) is returned as it is, so nothing is ever hidden.
#pragma once

#include <string>
#include <string_view>

#include "invoice/document.hpp"

namespace kelvarin::invoice {

// A decimal with "." between thousands and "," before the decimals, its
// sign kept ("-1.234,5"); at least minDecimals decimals (zeros added), and
// every decimal written kept. A leading "+" is dropped.
std::string FormatDecimal(std::string_view decimal, int minDecimals = 0);

// An amount with two decimals at least and its currency: "1.234,56 RON",
// "-238,00 RON". An empty amount gives an empty text.
std::string FormatAmount(const Amount& amount);
std::string FormatAmount(std::string_view value, std::string_view currency);

// A quantity or a rate without the zeros that end its decimals: "3.000" →
// "3", "2.50" → "2,5", "1500" → "1.500".
std::string FormatQuantity(std::string_view decimal);

// A VAT rate: "19.00" → "19%", "5.5" → "5,5%"; empty for an empty text.
std::string FormatPercent(std::string_view decimal);

// A date "YYYY-MM-DD" as "DD.MM.YYYY"; any other text as it is.
std::string FormatDate(std::string_view isoDate);

// "Factură", "Notă de credit"... with the code: "Factură corectată (384)".
std::string TypeLabel(const Document& d);

// The line that says when not every line is shown:
// "Sunt afișate primele 5.000 de linii din 1.000.000."; empty when all are.
std::string LinesNotice(const Document& d);

}  // namespace kelvarin::invoice
