// Whether a document's totals add up: the sums EN 16931 asks of every
// invoice (the rules BR-CO-10 to BR-CO-17, and the VAT breakdown's taxable
// amounts against the lines, allowances and charges of each VAT category
// and rate), checked in exact decimals. The document is never changed: what
// does not add up is only reported, for a warning above the figures as
// written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "invoice/decimal.hpp"
#include "invoice/document.hpp"

namespace kelvarin::invoice {

// The sum that does not add up.
enum class Sum {
  Lines,            // BR-CO-10: total of the lines = Σ line net amounts
  Allowances,       // BR-CO-11: allowance total = Σ document allowances
  Charges,          // BR-CO-12: charge total = Σ document charges
  WithoutVat,       // BR-CO-13: without VAT = lines − allowances + charges
  Vat,              // BR-CO-14: VAT total = Σ VAT breakdown amounts
  WithVat,          // BR-CO-15: with VAT = without VAT + VAT total
  Payable,          // BR-CO-16: payable = with VAT − prepaid + rounding
  Taxable,          // without VAT = Σ the breakdown's taxable amounts
  CategoryTaxable,  // a breakdown row's taxable amount = its category's lines
                    //   + charges − allowances (BR-S-08, BR-Z-08, BR-AE-08...)
  CategoryVat,      // BR-CO-17: a row's VAT = taxable × rate / 100, to 2 decimals
};

struct Mismatch {
  Sum sum;
  std::string_view rule;  // "BR-CO-10"...
  Decimal written;        // what the document says
  Decimal computed;       // what its parts come to
  std::string currency;   // of the written amount
  // The VAT breakdown row, for CategoryTaxable and CategoryVat.
  std::string vatCategory;
  std::string vatPercent;

  // What the document says beyond its parts: written − computed.
  Decimal difference() const { return written - computed; }
};

// The sums of the document that do not add up, in the order above (rows of
// the VAT breakdown in document order); empty when all do. A sum is checked
// only where the document writes its total, and only when every amount it
// takes is a decimal: one that is not is shown as written and counts
// nowhere. A computed sum is rounded to two decimals, half up, as the rules'
// formal form rounds; nothing else is rounded.
std::vector<Mismatch> CheckTotals(const Document& d);

}  // namespace kelvarin::invoice
