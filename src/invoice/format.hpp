// Amounts, quantities, rates and dates of an invoice as a Romanian reader
// writes them: "1.234,56 RON", "2,5", "19%", "02.01.2025". The digits are the
// document's own, read as exact decimals (decimal.hpp): nothing is rounded
// or converted through a binary float, so what is shown is exactly what was
// signed. A text that is not a decimal (or not a date) is returned as it is,
// so nothing is ever hidden; IsDecimal tells the caller to mark it.
#pragma once

#include <string>
#include <string_view>

#include "invoice/document.hpp"

namespace kelvarin::invoice {

// A decimal with "." between thousands and "," before the decimals, its
// sign kept ("-1.234,5"); at least minDecimals decimals (zeros added), and
// every decimal written kept. A leading "+" and leading zeros are dropped.
std::string FormatDecimal(std::string_view decimal, int minDecimals = 0);

// True when the text is a decimal as UBL writes one ("+100.00", "007",
// ".5"); false for "12,34", "NaN", "1e3" or an empty text.
bool IsDecimal(std::string_view text);

// An amount with two decimals at least and its currency: "1.234,56 RON",
// "-238,00 RON". An empty amount gives an empty text. The one formatter of
// money: the invoice view, the inbox's cells and totals and its CSV all
// write amounts through it.
std::string FormatAmount(const Amount& amount);
std::string FormatAmount(std::string_view value, std::string_view currency);

// A quantity or a rate without the zeros that end its decimals: "3.000" →
// "3", "2.50" → "2,5", "1500" → "1.500".
std::string FormatQuantity(std::string_view decimal);

// A VAT rate: "19.00" → "19%", "5.5" → "5,5%"; empty for an empty text.
std::string FormatPercent(std::string_view decimal);

// A date "YYYY-MM-DD" as "DD.MM.YYYY"; any other text as it is.
std::string FormatDate(std::string_view isoDate);

// The county of a CIUS-RO address (ISO 3166-2:RO): "RO-CJ" → "Cluj",
// "RO-B" → "București"; empty for a code not known.
std::string_view CountyName(std::string_view code);

// An address on one line, as a Romanian reader writes it: "Bd. Iuliu Maniu
// nr. 7, Corp B, Sector 6, București, 061072, România" or "Str. X 1,
// Cluj-Napoca, jud. Cluj, 400114, România". A code not known is shown as
// written; a country other than Romania by its code.
std::string FormatAddress(const Address& a);

// "Factură", "Notă de credit"... with the code: "Factură corectată (384)".
std::string TypeLabel(const Document& d);

// The line that says when not every line is shown:
// "Sunt afișate primele 5.000 de linii din 1.000.000."; empty when all are.
std::string LinesNotice(const Document& d);

}  // namespace kelvarin::invoice
