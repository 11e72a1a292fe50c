// An e-Factura invoice with lines of several VAT rates and categories, its
// VAT breakdown and totals made from them in exact decimals (or written
// wrong on purpose), for the journals' tests and benchmark.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "invoice/decimal.hpp"

namespace kelvarin::journal::test {

// Category and percent together choose the VAT group a line is added to. The amounts are kept as
// text so the XML shows them exactly as given, but net and percent must be valid decimals, since
// Xml dereferences the parse results unchecked.
struct Line {
  std::string category;  // "S", "E"...
  std::string percent;   // as written ("21", "21.00"); "0" for the exempt ones
  std::string net;       // LineExtensionAmount
};

// Both strings go into the XML unescaped, so an ampersand in a name has to be written as &amp; by
// the caller.
struct Party {
  std::string name, vatId;
};

struct Doc {
  bool creditNote = false;
  std::string number = "F-1";
  std::string issueDate = "2026-12-01";
  std::string currency = "RON";
  Party supplier{"ALFA DISTRIBUTIE SRL", "RO18435725"};
  Party customer{"BETA SERVICII CONTABILE SRL", "RO36710483"};
  std::vector<Line> lines;
  // When this is empty, neither TaxCurrencyCode nor the second TaxTotal is written, and vatInTax
  // is ignored.
  std::string taxCurrency = {};        // BT-6; empty: none
  std::string vatInTax = {};           // BT-111
  // The text replaces PayableAmount too, while the net and VAT totals stay computed, so the
  // document contradicts itself only in its final sums.
  std::string inclusiveOverride = {};  // a TaxInclusiveAmount written wrong; empty: the right one
};

inline std::string partyXml(const Party& p) {
  return fmt::format(
      "<cac:Party><cac:PartyTaxScheme><cbc:CompanyID>{1}</cbc:CompanyID><cac:TaxScheme>"
      "<cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:PartyTaxScheme><cac:PartyLegalEntity>"
      "<cbc:RegistrationName>{0}</cbc:RegistrationName></cac:PartyLegalEntity></cac:Party>",
      p.name, p.vatId);
}

// Works in two passes: the lines are first summed into VAT groups and totals, then the XML is
// written from those, because the breakdown and totals come before the lines in the document.
inline std::string Xml(const Doc& d) {
  using invoice::Decimal;
  const char* root = d.creditNote ? "CreditNote" : "Invoice";
  struct Group {
    std::string category, percent;
    Decimal taxable, tax;
  };
  // A vector keeps the groups in the order their first line appears, and the subtotals are written
  // in that order.
  std::vector<Group> groups;
  Decimal net;
  for (const Line& l : d.lines) {
    const Decimal amount = *Decimal::Parse(l.net);
    net += amount;
    Group* g = nullptr;
    for (Group& x : groups) {
      // Rates are compared as decimals and not as text, and a group keeps the spelling of its
      // first line for the breakdown. At most one group can match, since a new one is made only
      // when none did.
      if (x.category == l.category && *Decimal::Parse(x.percent) == *Decimal::Parse(l.percent)) {
        g = &x;
      }
    }
    // Adding a group may move the vector's storage, so this pointer is looked up afresh for each
    // line and must not be kept across iterations.
    if (g == nullptr) g = &groups.emplace_back(Group{l.category, l.percent, {}, {}});
    g->taxable += amount;
  }
  Decimal vat;
  for (Group& g : groups) {
    // Shifting by -2 divides by 100: 1000.00 at 21 gives 21000, then 210.00. Rounding is done once
    // per group: two lines of 0.12 at 21% give 0.0504, so 0.05, where rounding each line would
    // give 0.06.
    g.tax = (g.taxable * *Decimal::Parse(g.percent)).shifted(-2).roundedHalfUp(2);
    // Adds amounts already rounded, so the VAT total equals the sum of the subtotals exactly.
    vat += g.tax;
  }
  const std::string inclusive =
      d.inclusiveOverride.empty() ? (net + vat).roundedHalfUp(2).text() : d.inclusiveOverride;
  // The root's name also completes the default namespace, so a credit note gets CreditNote-2 along
  // with its own type element and code 381.
  std::string x = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<{0} "
      "xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:{0}-2\" "
      "xmlns:cac=\"urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2\" "
      "xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\">"
      "<cbc:CustomizationID>urn:cen.eu:en16931:2017#compliant#urn:efactura.mfinante.ro:CIUS-RO:"
      "1.0.1</cbc:CustomizationID><cbc:ID>{1}</cbc:ID><cbc:IssueDate>{2}</cbc:IssueDate>"
      "<cbc:{3}TypeCode>{4}</cbc:{3}TypeCode><cbc:DocumentCurrencyCode>{5}"
      "</cbc:DocumentCurrencyCode>",
      root, d.number, d.issueDate, d.creditNote ? "CreditNote" : "Invoice",
      d.creditNote ? "381" : "380", d.currency);
  if (!d.taxCurrency.empty()) {
    x += fmt::format("<cbc:TaxCurrencyCode>{}</cbc:TaxCurrencyCode>", d.taxCurrency);
  }
  x += "<cac:AccountingSupplierParty>" + partyXml(d.supplier) + "</cac:AccountingSupplierParty>";
  x += "<cac:AccountingCustomerParty>" + partyXml(d.customer) + "</cac:AccountingCustomerParty>";
  // This TaxTotal is left open for the subtotals and closed after the loop.
  x += fmt::format("<cac:TaxTotal><cbc:TaxAmount currencyID=\"{}\">{}</cbc:TaxAmount>", d.currency,
                   vat.roundedHalfUp(2).text());
  // Any category other than "S" gets the exemption reason code, whatever its rate.
  for (const Group& g : groups) {
    x += fmt::format(
        "<cac:TaxSubtotal><cbc:TaxableAmount currencyID=\"{0}\">{1}</cbc:TaxableAmount>"
        "<cbc:TaxAmount currencyID=\"{0}\">{2}</cbc:TaxAmount><cac:TaxCategory><cbc:ID>{3}"
        "</cbc:ID><cbc:Percent>{4}</cbc:Percent>{5}<cac:TaxScheme><cbc:ID>VAT</cbc:ID>"
        "</cac:TaxScheme></cac:TaxCategory></cac:TaxSubtotal>",
        d.currency, g.taxable.roundedHalfUp(2).text(), g.tax.text(), g.category, g.percent,
        g.category == "S"
            ? ""
            : "<cbc:TaxExemptionReasonCode>VATEX-EU-132</cbc:TaxExemptionReasonCode>");
  }
  x += "</cac:TaxTotal>";
  if (!d.taxCurrency.empty()) {
    // The amount in the tax currency is the caller's text, not converted from the computed VAT,
    // and has no subtotals.
    x += fmt::format(
        "<cac:TaxTotal><cbc:TaxAmount currencyID=\"{}\">{}</cbc:TaxAmount></cac:TaxTotal>",
        d.taxCurrency, d.vatInTax);
  }
  // Net serves as both the line sum and the tax-exclusive amount, since the document has no
  // allowances or charges; likewise the inclusive amount is also what is payable.
  x += fmt::format(
      "<cac:LegalMonetaryTotal><cbc:LineExtensionAmount currencyID=\"{0}\">{1}"
      "</cbc:LineExtensionAmount><cbc:TaxExclusiveAmount currencyID=\"{0}\">{1}"
      "</cbc:TaxExclusiveAmount><cbc:TaxInclusiveAmount currencyID=\"{0}\">{2}"
      "</cbc:TaxInclusiveAmount><cbc:PayableAmount currencyID=\"{0}\">{2}</cbc:PayableAmount>"
      "</cac:LegalMonetaryTotal>",
      d.currency, net.roundedHalfUp(2).text(), inclusive);
  const char* lineTag = d.creditNote ? "CreditNoteLine" : "InvoiceLine";
  const char* qty = d.creditNote ? "CreditedQuantity" : "InvoicedQuantity";
  int n = 0;
  for (const Line& l : d.lines) {
    // The quantity is fixed at 1, so the unit price can repeat the line's net amount.
    x += fmt::format(
        "<cac:{0}><cbc:ID>{1}</cbc:ID><cbc:{2} unitCode=\"H87\">1</cbc:{2}>"
        "<cbc:LineExtensionAmount currencyID=\"{3}\">{4}</cbc:LineExtensionAmount><cac:Item>"
        "<cbc:Name>Articol {1}</cbc:Name><cac:ClassifiedTaxCategory><cbc:ID>{5}</cbc:ID>"
        "<cbc:Percent>{6}</cbc:Percent><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme>"
        "</cac:ClassifiedTaxCategory></cac:Item><cac:Price><cbc:PriceAmount currencyID=\"{3}\">"
        "{4}</cbc:PriceAmount></cac:Price></cac:{0}>",
        lineTag, ++n, qty, d.currency, l.net, l.category, l.percent);
  }
  x += fmt::format("</{}>\n", root);
  return x;
}

}  // namespace kelvarin::journal::test
