// Real-shaped UBL 2.1 documents and e-Factura ZIPs for the invoice, reader and
// inbox tests and the inbox benchmark, written with libzip itself.
#pragma once

#include <fmt/format.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelvarin::invoice::test {

struct Party {
  std::string name;     // written as it is: markup inside is kept
  std::string vatId;    // PartyTaxScheme/CompanyID; empty: no tax scheme
  std::string legalId;  // PartyLegalEntity/CompanyID
  // A national tax number in a PartyTaxScheme of its own (scheme "TAX"),
  // written before the VAT one, as some programs do; empty: none.
  std::string nationalId = {};
};

struct Ubl {
  bool creditNote = false;
  std::string number = "FCT-2025-0042";
  std::string issueDate = "2025-01-02";
  std::string currency = "RON";
  std::string payable = "1190.00";
  Party supplier{"ALFA DISTRIBUTIE SRL", "RO18435725", "J12/1843/2011"};
  Party customer{"BETA SERVICII CONTABILE SRL", "RO36710483", "J22/3671/2016"};
  int lines = 2;
  bool full = true;            // addresses, payment means, tax totals, notes
  std::string prefix = "cbc";  // "" puts cbc elements in the default namespace
  std::string typeCode;        // empty: 380, or 381 for a credit note
  std::string taxCurrency;     // TaxCurrencyCode and a VAT total in it; empty: none
  std::string rootPrefix;      // "ubl" writes <ubl:Invoice xmlns:ubl=...>
  bool bom = false;            // a UTF-8 byte-order mark before the declaration
  // An attached PDF of this many random bytes (base64 in the XML), as
  // e-Factura invoices often carry one; 0: none.
  std::size_t attachmentBytes = 0;
};

// An attachment's base64 text: n bytes' worth of random characters.
inline std::string randomBase64(std::size_t n, unsigned seed) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out((n + 2) / 3 * 4, 'A');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = abc[x & 63];
  }
  return out;
}

inline std::string party(const Party& p, bool full) {
  std::string x = "      <cac:Party>\n";
  if (full) {
    x += "        <cac:PostalAddress><cbc:StreetName>Str. Fabricii nr. 12</cbc:StreetName>"
         "<cbc:CityName>Cluj-Napoca</cbc:CityName><cac:Country><cbc:IdentificationCode>RO"
         "</cbc:IdentificationCode></cac:Country></cac:PostalAddress>\n";
  }
  if (!p.nationalId.empty()) {
    x += fmt::format(
        "        <cac:PartyTaxScheme><cbc:CompanyID>{}</cbc:CompanyID><cac:TaxScheme><cbc:ID>TAX"
        "</cbc:ID></cac:TaxScheme></cac:PartyTaxScheme>\n",
        p.nationalId);
  }
  if (!p.vatId.empty()) {
    x += fmt::format(
        "        <cac:PartyTaxScheme><cbc:CompanyID>{}</cbc:CompanyID><cac:TaxScheme><cbc:ID>VAT"
        "</cbc:ID></cac:TaxScheme></cac:PartyTaxScheme>\n",
        p.vatId);
  }
  x += fmt::format(
      "        <cac:PartyLegalEntity><cbc:RegistrationName>{}</cbc:RegistrationName>"
      "<cbc:CompanyID>{}</cbc:CompanyID></cac:PartyLegalEntity>\n",
      p.name, p.legalId);
  return x + "      </cac:Party>\n";
}

inline std::string ublXml(const Ubl& u) {
  const char* root = u.creditNote ? "CreditNote" : "Invoice";
  const char* line = u.creditNote ? "CreditNoteLine" : "InvoiceLine";
  const char* qty = u.creditNote ? "CreditedQuantity" : "InvoicedQuantity";
  const std::string rootName = u.rootPrefix.empty() ? root : u.rootPrefix + ":" + root;
  const std::string rootXmlns = u.rootPrefix.empty() ? "xmlns" : "xmlns:" + u.rootPrefix;
  std::string x = fmt::format(
      "{3}<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<{4} {5}=\"urn:oasis:names:specification:ubl:schema:xsd:{0}-2\"\n"
      "  xmlns:cac=\"urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2\"\n"
      "  xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\">\n"
      "  <cbc:CustomizationID>urn:cen.eu:en16931:2017#compliant#urn:efactura.mfinante.ro:CIUS-RO:"
      "1.0.1</cbc:CustomizationID>\n"
      "  <cbc:ID>{1}</cbc:ID>\n  <cbc:IssueDate>{2}</cbc:IssueDate>\n",
      root, u.number, u.issueDate, u.bom ? "\xEF\xBB\xBF" : "", rootName, rootXmlns);
  if (u.full) {
    x += fmt::format("  <cbc:{0}TypeCode>{1}</cbc:{0}TypeCode>\n", root,
                     !u.typeCode.empty() ? u.typeCode
                     : u.creditNote      ? "381"
                                         : "380");
    x += "  <cbc:Note>Plata in 30 de zile; penalitati 0,1% pe zi de intarziere</cbc:Note>\n";
  }
  x += fmt::format("  <cbc:DocumentCurrencyCode>{}</cbc:DocumentCurrencyCode>\n", u.currency);
  if (!u.taxCurrency.empty()) {
    x += fmt::format("  <cbc:TaxCurrencyCode>{}</cbc:TaxCurrencyCode>\n", u.taxCurrency);
  }
  if (u.attachmentBytes > 0) {
    x +=
        "  <cac:AdditionalDocumentReference><cbc:ID>factura.pdf</cbc:ID><cac:Attachment>"
        "<cbc:EmbeddedDocumentBinaryObject mimeCode=\"application/pdf\" "
        "filename=\"factura.pdf\">" +
        randomBase64(u.attachmentBytes, static_cast<unsigned>(std::hash<std::string>{}(u.number))) +
        "</cbc:EmbeddedDocumentBinaryObject></cac:Attachment></cac:AdditionalDocumentReference>\n";
  }
  x += "  <cac:AccountingSupplierParty>\n" + party(u.supplier, u.full) +
       "  </cac:AccountingSupplierParty>\n";
  x += "  <cac:AccountingCustomerParty>\n" + party(u.customer, u.full) +
       "  </cac:AccountingCustomerParty>\n";
  if (u.full) {
    x += "  <cac:PaymentMeans><cbc:PaymentMeansCode>42</cbc:PaymentMeansCode>"
         "<cac:PayeeFinancialAccount><cbc:ID>RO49AAAA1B31007593840000</cbc:ID>"
         "</cac:PayeeFinancialAccount></cac:PaymentMeans>\n";
    x += fmt::format(
        "  <cac:TaxTotal><cbc:TaxAmount currencyID=\"{0}\">190.00</cbc:TaxAmount>"
        "<cac:TaxSubtotal><cbc:TaxableAmount currencyID=\"{0}\">1000.00</cbc:TaxableAmount>"
        "<cbc:TaxAmount currencyID=\"{0}\">190.00</cbc:TaxAmount><cac:TaxCategory><cbc:ID>S"
        "</cbc:ID><cbc:Percent>19.00</cbc:Percent><cac:TaxScheme><cbc:ID>VAT</cbc:ID>"
        "</cac:TaxScheme></cac:TaxCategory></cac:TaxSubtotal></cac:TaxTotal>\n",
        u.currency);
  }
  if (!u.taxCurrency.empty()) {
    x += fmt::format(
        "  <cac:TaxTotal><cbc:TaxAmount currencyID=\"{}\">945.51</cbc:TaxAmount>"
        "</cac:TaxTotal>\n",
        u.taxCurrency);
  }
  x += fmt::format(
      "  <cac:LegalMonetaryTotal>\n"
      "    <cbc:LineExtensionAmount currencyID=\"{0}\">1000.00</cbc:LineExtensionAmount>\n"
      "    <cbc:TaxExclusiveAmount currencyID=\"{0}\">1000.00</cbc:TaxExclusiveAmount>\n"
      "    <cbc:TaxInclusiveAmount currencyID=\"{0}\">{1}</cbc:TaxInclusiveAmount>\n"
      "    <cbc:PayableAmount currencyID=\"{0}\">{1}</cbc:PayableAmount>\n"
      "  </cac:LegalMonetaryTotal>\n",
      u.currency, u.payable);
  for (int i = 1; i <= u.lines; ++i) {
    x += fmt::format(
        "  <cac:{0}><cbc:ID>{2}</cbc:ID><cbc:{1} unitCode=\"H87\">{2}.000</cbc:{1}>"
        "<cbc:LineExtensionAmount currencyID=\"{3}\">{2}00.00</cbc:LineExtensionAmount>"
        "<cac:Item><cbc:Name>Hartie copiator A4 80g/mp, top 500 coli, lot {2}</cbc:Name>"
        "<cac:ClassifiedTaxCategory><cbc:ID>S</cbc:ID><cbc:Percent>19.00</cbc:Percent>"
        "<cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:ClassifiedTaxCategory>"
        "</cac:Item><cac:Price><cbc:PriceAmount currencyID=\"{3}\">100.00</cbc:PriceAmount>"
        "</cac:Price></cac:{0}>\n",
        line, qty, i, u.currency);
  }
  x += fmt::format("</{}>\n", rootName);
  if (u.prefix.empty()) {
    // The same document with the basic components in the default namespace
    // of their own element: every "cbc:" dropped and declared where used.
    std::string out;
    for (std::size_t i = 0; i < x.size();) {
      if (x.compare(i, 5, "<cbc:") == 0) {
        const std::size_t end = x.find_first_of(" >", i + 5);
        out += "<" + x.substr(i + 5, end - i - 5) +
               " xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\"";
        i = end;
      } else if (x.compare(i, 6, "</cbc:") == 0) {
        out += "</";
        i += 6;
      } else {
        out += x[i++];
      }
    }
    return out;
  }
  return x;
}

inline std::string signatureXml() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo/>"
         "<ds:SignatureValue>AAAA</ds:SignatureValue></ds:Signature>\n";
}

// A ZIP file of the entries (name, bytes), deflated, as libzip writes it.
inline void writeZip(const std::filesystem::path& file,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    if (src == nullptr || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(src);
      zip_discard(z);
      throw std::runtime_error("zip_file_add failed");
    }
  }
  if (zip_close(z) != 0) {
    zip_discard(z);
    throw std::runtime_error("zip_close failed");
  }
}

// The download of an e-Factura message: the invoice and its signature.
inline void writeEfactura(const std::filesystem::path& file, const std::string& xml,
                          const std::string& uploadId = "4123456789") {
  writeZip(file, {{uploadId + ".xml", xml}, {"semnatura_" + uploadId + ".xml", signatureXml()}});
}

}  // namespace kelvarin::invoice::test
