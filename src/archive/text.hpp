// What the index writes into its full-text table and how a typed search
// becomes an FTS5 query: one set of rules for both, so that every form an
// accountant types of a date, an amount or a CIF meets the one token the
// index wrote for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvarin::archive::text {

// Lower case, the Romanian letters (comma and cedilla forms alike) as
// their base letters; everything else as it is (the tokenizer takes the
// other diacritics off).
std::string Fold(std::string_view s);

// The token of an amount: its digits without sign or grouping, "v" in
// place of the decimal mark, at least two decimals ("207042.35" and
// "207042.350" differ; "1500" is "1500v00"). Empty for a text that is not
// a decimal.
std::string AmountToken(std::string_view decimal);
// The tokens of a day and of its month: "d20261218", "m202612"; empty for
// a text that is not YYYY-MM-DD.
std::string DayToken(std::string_view isoDay);
std::string MonthToken(std::string_view isoDay);

// The FTS5 query for what was typed: each word a quoted prefix term (or
// the tokens of a date, an amount or a CIF), all of them required. Empty
// when nothing searchable was typed. Nothing typed can change the query's
// structure: quotes and operators become parts of terms or separators.
std::string FtsQuery(std::string_view typed);

// A message date as SPV or the store writes it ("dd.MM.yyyy HH:mm:ss",
// "yyyy-MM-dd HH:mm:ss", "yyyyMMddHHmm"...) as the number yyyyMMddHHmmss;
// 0 when it is not a date.
std::int64_t DateKey(std::string_view text);
// The day of such a key, "YYYY-MM-DD" (empty for 0).
std::string DayOfKey(std::int64_t key);
// Whether a text is a date "YYYY-MM-DD" (digits and dashes in place).
bool IsIsoDay(std::string_view s);

// A CIF for comparison: digits and letters upper case without blanks and
// without a leading "RO".
std::string NormalCif(std::string_view cif);

}  // namespace kelvarin::archive::text
