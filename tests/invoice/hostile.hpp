// Invoices shaped to hurt a viewer: one repeated group by the hundred
// thousand, or every text at its longest. Each stays inside the reader's
// caps on bytes (16 MB of XML) and elements, so the reader takes it and the
// view has to cope. For the invoice view's test and its stall benchmark.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ubl.hpp"

namespace kelvarin::invoice::test {

// A number of up to five digits that differs from one i to the next.
inline std::string scrambled(std::size_t i) {
  return std::to_string((i * 2654435761u + 12345u) % 100000u);
}

// xml with n copies of piece put in before the first anchor, each "#" in
// a copy made a number of its own: so varied that the e-Factura ZIP of it
// stays under the reader's cap on how far an entry may inflate.
inline std::string repeatBefore(std::string xml, std::string_view anchor, std::string_view piece,
                                std::size_t n) {
  const std::size_t at = xml.find(anchor);
  if (at == std::string::npos) return xml;
  std::string many;
  many.reserve((piece.size() + 4) * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (char c : piece) {
      if (c == '#') {
        many += scrambled(i);
      } else {
        many += c;
      }
    }
  }
  xml.insert(at, many);
  return xml;
}

inline std::string manyAllowances(std::size_t n) {
  Ubl u;
  u.number = "ATAC-REDUCERI";
  // The smallest allowance there is, so that 200,000 of them fit.
  return repeatBefore(ublXml(u), "  <cac:LegalMonetaryTotal>",
                      "<cac:AllowanceCharge><cbc:Amount>#</cbc:Amount></cac:AllowanceCharge>", n);
}

inline std::string manyVatRows(std::size_t n) {
  Ubl u;
  u.number = "ATAC-TVA";
  return repeatBefore(ublXml(u), "</cac:TaxTotal>",
                      "<cac:TaxSubtotal><cbc:TaxableAmount>#</cbc:TaxableAmount><cbc:TaxAmount>"
                      "0.19</cbc:TaxAmount><cac:TaxCategory><cbc:ID>S</cbc:ID><cbc:Percent>19"
                      "</cbc:Percent></cac:TaxCategory></cac:TaxSubtotal>",
                      n);
}

inline std::string manyPaymentMeans(std::size_t n) {
  Ubl u;
  u.number = "ATAC-PLATA";
  return repeatBefore(ublXml(u), "  <cac:LegalMonetaryTotal>",
                      "<cac:PaymentMeans><cbc:PaymentID>#</cbc:PaymentID></cac:PaymentMeans>",
                      n);
}

inline std::string manyNotes(std::size_t n) {
  Ubl u;
  u.number = "ATAC-NOTE";
  return repeatBefore(ublXml(u), "  <cbc:DocumentCurrencyCode>", "<cbc:Note>Nota #</cbc:Note>", n);
}

// n lines whose name, description and note are each a text of `chars`
// characters, words of a real catalogue repeated.
inline std::string longTexts(std::size_t n, std::size_t chars) {
  Ubl u;
  u.number = "ATAC-TEXTE";
  u.lines = 0;
  static const char* const words[] = {"hartie", "copiator", "alb", "extra", "80", "g/mp",
                                      "format", "A4", "top", "coli", "palet", "folie"};
  std::string lines;
  for (std::size_t i = 1; i <= n; ++i) {
    std::string text;
    for (std::size_t w = i; text.size() < chars; ++w) {
      text += words[(w * 2654435761u >> 7) % std::size(words)];
      text += ' ';
      text += scrambled(w);
      text += ' ';
    }
    text.resize(chars);
    lines += fmt::format(
        "<cac:InvoiceLine><cbc:ID>{0}</cbc:ID><cbc:Note>{1}</cbc:Note>"
        "<cbc:InvoicedQuantity unitCode=\"H87\">1</cbc:InvoicedQuantity>"
        "<cbc:LineExtensionAmount currencyID=\"RON\">1.00</cbc:LineExtensionAmount>"
        "<cac:Item><cbc:Description>{1}</cbc:Description><cbc:Name>{1}</cbc:Name></cac:Item>"
        "<cac:Price><cbc:PriceAmount currencyID=\"RON\">1.00</cbc:PriceAmount></cac:Price>"
        "</cac:InvoiceLine>",
        i, text);
  }
  return repeatBefore(ublXml(u), "</Invoice>", lines, 1);
}

inline std::string manyLines(int n) {
  Ubl u;
  u.number = "ATAC-LINII";
  u.lines = n;
  return ublXml(u);
}

struct HostileInvoice {
  std::string name;
  std::string xml;
};

// The shapes of the benchmark: each the worst of its kind that fits.
inline std::vector<HostileInvoice> hostileInvoices() {
  return {
      {"allowances_1000", manyAllowances(1000)},
      {"allowances_200000", manyAllowances(200000)},
      {"vat_rows_50000", manyVatRows(50000)},
      {"payment_means_150000", manyPaymentMeans(150000)},
      {"notes_200000", manyNotes(200000)},
      {"long_texts_1200_lines", longTexts(1200, 4096)},
      {"lines_20000", manyLines(20000)},
  };
}

}  // namespace kelvarin::invoice::test
