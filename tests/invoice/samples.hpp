// Whole e-Factura documents written as other programs write them, for the
// invoice document's and the summary's tests: every field the view shows,
// and the shapes that tripped the summary before (a national tax number
// before the VAT id, a buyer with no VAT id, a comment and a line break
// inside a name, a foreign currency with its VAT in RON).
#pragma once

#include <string>
#include <string_view>

namespace kelvarin::invoice::test {

// An invoice in EUR with its VAT also in RON: a supplier whose first
// PartyTaxScheme is its national tax number (scheme "TAX") and only then
// its VAT id, a public buyer without a VAT id whose CIF sits in a
// PartyTaxScheme with an empty scheme, a document-level allowance and
// charge, two VAT rates, three lines (one with its own allowance), a
// prepayment and a rounding, two payment means and terms.
inline constexpr std::string_view kForeignInvoice = R"(<?xml version="1.0" encoding="UTF-8"?>
<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2"
 xmlns:cac="urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2"
 xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2">
 <cbc:CustomizationID>urn:cen.eu:en16931:2017#compliant#urn:efactura.mfinante.ro:CIUS-RO:1.0.1</cbc:CustomizationID>
 <cbc:ID>EXP 2025/0117</cbc:ID>
 <cbc:IssueDate>2025-03-14</cbc:IssueDate>
 <cbc:DueDate>2025-04-13</cbc:DueDate>
 <cbc:InvoiceTypeCode>380</cbc:InvoiceTypeCode>
 <cbc:Note>Conform contract 12/2024.</cbc:Note>
 <cbc:Note>Curs BNR 4,9763 lei/EUR
  din 13.03.2025</cbc:Note>
 <cbc:TaxPointDate>2025-03-14</cbc:TaxPointDate>
 <cbc:DocumentCurrencyCode>EUR</cbc:DocumentCurrencyCode>
 <cbc:TaxCurrencyCode>RON</cbc:TaxCurrencyCode>
 <cbc:BuyerReference>REF-ACH-88</cbc:BuyerReference>
 <cac:InvoicePeriod><cbc:StartDate>2025-02-01</cbc:StartDate><cbc:EndDate>2025-02-28</cbc:EndDate></cac:InvoicePeriod>
 <cac:OrderReference><cbc:ID>CMD-4471</cbc:ID></cac:OrderReference>
 <cac:ContractDocumentReference><cbc:ID>12/2024</cbc:ID></cac:ContractDocumentReference>
 <cac:AccountingSupplierParty>
  <cac:Party>
   <cac:PartyIdentification><cbc:ID>GLN 5940000000001</cbc:ID></cac:PartyIdentification>
   <cac:PartyName><cbc:Name>Gama Logistic</cbc:Name></cac:PartyName>
   <cac:PostalAddress>
    <cbc:StreetName>Bd. Iuliu Maniu nr. 7</cbc:StreetName>
    <cbc:AdditionalStreetName>Corp B, et. 3</cbc:AdditionalStreetName>
    <cbc:CityName>SECTOR6</cbc:CityName>
    <cbc:PostalZone>061072</cbc:PostalZone>
    <cbc:CountrySubentity>RO-B</cbc:CountrySubentity>
    <cac:Country><cbc:IdentificationCode>RO</cbc:IdentificationCode></cac:Country>
   </cac:PostalAddress>
   <cac:PartyTaxScheme><cbc:CompanyID>24806552</cbc:CompanyID><cac:TaxScheme><cbc:ID>TAX</cbc:ID></cac:TaxScheme></cac:PartyTaxScheme>
   <cac:PartyTaxScheme><cbc:CompanyID>RO24806552</cbc:CompanyID><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:PartyTaxScheme>
   <cac:PartyLegalEntity>
    <cbc:RegistrationName>GAMA <!-- denumire din ONRC -->LOGISTIC
     INTERNATIONAL SRL</cbc:RegistrationName>
    <cbc:CompanyID>J40/12001/2008</cbc:CompanyID>
    <cbc:CompanyLegalForm>Capital social 200 lei</cbc:CompanyLegalForm>
   </cac:PartyLegalEntity>
   <cac:Contact><cbc:Name>Ioana Pop</cbc:Name><cbc:Telephone>0721 000 111</cbc:Telephone><cbc:ElectronicMail>facturi@gama.example</cbc:ElectronicMail></cac:Contact>
  </cac:Party>
 </cac:AccountingSupplierParty>
 <cac:AccountingCustomerParty>
  <cac:Party>
   <cac:PostalAddress>
    <cbc:StreetName>Str. Memorandumului nr. 28</cbc:StreetName>
    <cbc:CityName>Cluj-Napoca</cbc:CityName>
    <cbc:PostalZone>400114</cbc:PostalZone>
    <cbc:CountrySubentity>RO-CJ</cbc:CountrySubentity>
    <cac:Country><cbc:IdentificationCode>RO</cbc:IdentificationCode></cac:Country>
   </cac:PostalAddress>
   <cac:PartyTaxScheme><cbc:CompanyID>4305857</cbc:CompanyID><cac:TaxScheme><cbc:ID/></cac:TaxScheme></cac:PartyTaxScheme>
   <cac:PartyLegalEntity><cbc:RegistrationName><![CDATA[MUNICIPIUL CLUJ-NAPOCA]]> &amp; <![CDATA[SERVICII]]></cbc:RegistrationName></cac:PartyLegalEntity>
  </cac:Party>
 </cac:AccountingCustomerParty>
 <cac:PaymentMeans>
  <cbc:PaymentMeansCode>42</cbc:PaymentMeansCode>
  <cbc:PaymentID>EXP 2025/0117</cbc:PaymentID>
  <cac:PayeeFinancialAccount>
   <cbc:ID>RO49AAAA1B31007593840000</cbc:ID>
   <cbc:Name>GAMA LOGISTIC INTERNATIONAL SRL</cbc:Name>
   <cac:FinancialInstitutionBranch><cbc:ID>AAAAROBU</cbc:ID></cac:FinancialInstitutionBranch>
  </cac:PayeeFinancialAccount>
 </cac:PaymentMeans>
 <cac:PaymentMeans><cbc:PaymentMeansCode>10</cbc:PaymentMeansCode></cac:PaymentMeans>
 <cac:PaymentTerms><cbc:Note>30 de zile de la emitere</cbc:Note></cac:PaymentTerms>
 <cac:AllowanceCharge>
  <cbc:ChargeIndicator>false</cbc:ChargeIndicator>
  <cbc:AllowanceChargeReasonCode>95</cbc:AllowanceChargeReasonCode>
  <cbc:AllowanceChargeReason>Discount volum</cbc:AllowanceChargeReason>
  <cbc:MultiplierFactorNumeric>5</cbc:MultiplierFactorNumeric>
  <cbc:Amount currencyID="EUR">100.00</cbc:Amount>
  <cbc:BaseAmount currencyID="EUR">2000.00</cbc:BaseAmount>
  <cac:TaxCategory><cbc:ID>S</cbc:ID><cbc:Percent>19</cbc:Percent><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:TaxCategory>
 </cac:AllowanceCharge>
 <cac:AllowanceCharge>
  <cbc:ChargeIndicator>true</cbc:ChargeIndicator>
  <cbc:AllowanceChargeReasonCode>FC</cbc:AllowanceChargeReasonCode>
  <cbc:AllowanceChargeReason>Transport</cbc:AllowanceChargeReason>
  <cbc:Amount currencyID="EUR">50.00</cbc:Amount>
  <cac:TaxCategory><cbc:ID>S</cbc:ID><cbc:Percent>19</cbc:Percent><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:TaxCategory>
 </cac:AllowanceCharge>
 <cac:TaxTotal>
  <cbc:TaxAmount currencyID="EUR">370.50</cbc:TaxAmount>
  <cac:TaxSubtotal>
   <cbc:TaxableAmount currencyID="EUR">1950.00</cbc:TaxableAmount>
   <cbc:TaxAmount currencyID="EUR">370.50</cbc:TaxAmount>
   <cac:TaxCategory><cbc:ID>S</cbc:ID><cbc:Percent>19.00</cbc:Percent><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:TaxCategory>
  </cac:TaxSubtotal>
  <cac:TaxSubtotal>
   <cbc:TaxableAmount currencyID="EUR">500.00</cbc:TaxableAmount>
   <cbc:TaxAmount currencyID="EUR">0.00</cbc:TaxAmount>
   <cac:TaxCategory><cbc:ID>E</cbc:ID><cbc:Percent>0</cbc:Percent><cbc:TaxExemptionReasonCode>VATEX-EU-132-1G</cbc:TaxExemptionReasonCode><cbc:TaxExemptionReason>Scutit conform art. 292 alin. (2) lit. g)</cbc:TaxExemptionReason><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:TaxCategory>
  </cac:TaxSubtotal>
 </cac:TaxTotal>
 <cac:TaxTotal><cbc:TaxAmount currencyID="RON">1843.72</cbc:TaxAmount></cac:TaxTotal>
 <cac:LegalMonetaryTotal>
  <cbc:LineExtensionAmount currencyID="EUR">2500.00</cbc:LineExtensionAmount>
  <cbc:TaxExclusiveAmount currencyID="EUR">2450.00</cbc:TaxExclusiveAmount>
  <cbc:TaxInclusiveAmount currencyID="EUR">2820.50</cbc:TaxInclusiveAmount>
  <cbc:AllowanceTotalAmount currencyID="EUR">100.00</cbc:AllowanceTotalAmount>
  <cbc:ChargeTotalAmount currencyID="EUR">50.00</cbc:ChargeTotalAmount>
  <cbc:PrepaidAmount currencyID="EUR">1000.00</cbc:PrepaidAmount>
  <cbc:PayableRoundingAmount currencyID="EUR">-0.50</cbc:PayableRoundingAmount>
  <cbc:PayableAmount currencyID="EUR">1820.00</cbc:PayableAmount>
 </cac:LegalMonetaryTotal>
 <cac:InvoiceLine>
  <cbc:ID>1</cbc:ID>
  <cbc:Note>Livrat 03.03.2025</cbc:Note>
  <cbc:InvoicedQuantity unitCode="H87">12.000</cbc:InvoicedQuantity>
  <cbc:LineExtensionAmount currencyID="EUR">1200.00</cbc:LineExtensionAmount>
  <cac:Item>
   <cbc:Description>Palet EUR, lemn tratat
    termic</cbc:Description>
   <cbc:Name>Paleți EPAL 1200x800</cbc:Name>
   <cac:SellersItemIdentification><cbc:ID>PAL-EUR-1</cbc:ID></cac:SellersItemIdentification>
   <cac:ClassifiedTaxCategory><cbc:ID>S</cbc:ID><cbc:Percent>19</cbc:Percent><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:ClassifiedTaxCategory>
  </cac:Item>
  <cac:Price><cbc:PriceAmount currencyID="EUR">100.00</cbc:PriceAmount></cac:Price>
 </cac:InvoiceLine>
 <cac:InvoiceLine>
  <cbc:ID>2</cbc:ID>
  <cbc:InvoicedQuantity unitCode="HUR">8.5</cbc:InvoicedQuantity>
  <cbc:LineExtensionAmount currencyID="EUR">800.00</cbc:LineExtensionAmount>
  <cac:InvoicePeriod><cbc:StartDate>2025-02-01</cbc:StartDate><cbc:EndDate>2025-02-28</cbc:EndDate></cac:InvoicePeriod>
  <cac:AllowanceCharge><cbc:ChargeIndicator>false</cbc:ChargeIndicator><cbc:AllowanceChargeReason>Reducere fidelitate</cbc:AllowanceChargeReason><cbc:Amount currencyID="EUR">50.00</cbc:Amount></cac:AllowanceCharge>
  <cac:Item>
   <cbc:Name>Manipulare marfă</cbc:Name>
   <cac:ClassifiedTaxCategory><cbc:ID>S</cbc:ID><cbc:Percent>19</cbc:Percent><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:ClassifiedTaxCategory>
  </cac:Item>
  <cac:Price><cbc:PriceAmount currencyID="EUR">100.0000</cbc:PriceAmount><cbc:BaseQuantity unitCode="HUR">1</cbc:BaseQuantity></cac:Price>
 </cac:InvoiceLine>
 <cac:InvoiceLine>
  <cbc:ID>3</cbc:ID>
  <cbc:InvoicedQuantity unitCode="C62">1</cbc:InvoicedQuantity>
  <cbc:LineExtensionAmount currencyID="EUR">500.00</cbc:LineExtensionAmount>
  <cac:Item>
   <cbc:Name>Curs instruire SSM</cbc:Name>
   <cac:ClassifiedTaxCategory><cbc:ID>E</cbc:ID><cbc:Percent>0</cbc:Percent><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:ClassifiedTaxCategory>
  </cac:Item>
  <cac:Price><cbc:PriceAmount currencyID="EUR">500</cbc:PriceAmount></cac:Price>
 </cac:InvoiceLine>
</Invoice>
)";

// A credit note with a prefixed root element, after a byte-order mark,
// that corrects an earlier invoice; its due date is in PaymentMeans, as a
// credit note has no cbc:DueDate. The supplier is outside VAT: its CIF is
// its legal registration.
inline constexpr std::string_view kCreditNote =
    "\xEF\xBB\xBF"
    R"(<?xml version="1.0" encoding="UTF-8"?>
<ubl:CreditNote xmlns:ubl="urn:oasis:names:specification:ubl:schema:xsd:CreditNote-2"
 xmlns:a="urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2"
 xmlns:b="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2">
 <b:CustomizationID>urn:cen.eu:en16931:2017#compliant#urn:efactura.mfinante.ro:CIUS-RO:1.0.1</b:CustomizationID>
 <b:ID>STORNO-7</b:ID>
 <b:IssueDate>2025-01-20</b:IssueDate>
 <b:CreditNoteTypeCode>381</b:CreditNoteTypeCode>
 <b:DocumentCurrencyCode>RON</b:DocumentCurrencyCode>
 <a:BillingReference><a:InvoiceDocumentReference><b:ID>FCT-2025-0042</b:ID><b:IssueDate>2025-01-02</b:IssueDate></a:InvoiceDocumentReference></a:BillingReference>
 <a:AccountingSupplierParty><a:Party>
  <a:PartyLegalEntity><b:RegistrationName>Ionescu Ana PFA</b:RegistrationName><b:CompanyID>27018360</b:CompanyID></a:PartyLegalEntity>
 </a:Party></a:AccountingSupplierParty>
 <a:AccountingCustomerParty><a:Party>
  <a:PartyTaxScheme><b:CompanyID>RO36710483</b:CompanyID><a:TaxScheme><b:ID>VAT</b:ID></a:TaxScheme></a:PartyTaxScheme>
  <a:PartyLegalEntity><b:RegistrationName>BETA SERVICII CONTABILE SRL</b:RegistrationName><b:CompanyID>J22/3671/2016</b:CompanyID></a:PartyLegalEntity>
 </a:Party></a:AccountingCustomerParty>
 <a:PaymentMeans><b:PaymentMeansCode>30</b:PaymentMeansCode><b:PaymentDueDate>2025-02-19</b:PaymentDueDate></a:PaymentMeans>
 <a:TaxTotal><b:TaxAmount currencyID="RON">38.00</b:TaxAmount>
  <a:TaxSubtotal><b:TaxableAmount currencyID="RON">200.00</b:TaxableAmount><b:TaxAmount currencyID="RON">38.00</b:TaxAmount><a:TaxCategory><b:ID>S</b:ID><b:Percent>19</b:Percent><a:TaxScheme><b:ID>VAT</b:ID></a:TaxScheme></a:TaxCategory></a:TaxSubtotal>
 </a:TaxTotal>
 <a:LegalMonetaryTotal>
  <b:LineExtensionAmount currencyID="RON">200.00</b:LineExtensionAmount>
  <b:TaxExclusiveAmount currencyID="RON">200.00</b:TaxExclusiveAmount>
  <b:TaxInclusiveAmount currencyID="RON">238.00</b:TaxInclusiveAmount>
  <b:PayableAmount currencyID="RON">238.00</b:PayableAmount>
 </a:LegalMonetaryTotal>
 <a:CreditNoteLine><b:ID>1</b:ID><b:CreditedQuantity unitCode="H87">2</b:CreditedQuantity><b:LineExtensionAmount currencyID="RON">200.00</b:LineExtensionAmount>
  <a:Item><b:Name>Hartie copiator A4, retur</b:Name><a:ClassifiedTaxCategory><b:ID>S</b:ID><b:Percent>19</b:Percent><a:TaxScheme><b:ID>VAT</b:ID></a:TaxScheme></a:ClassifiedTaxCategory></a:Item>
  <a:Price><b:PriceAmount currencyID="RON">100.00</b:PriceAmount></a:Price>
 </a:CreditNoteLine>
</ubl:CreditNote>
)";

// The same correction as a corrected invoice of negative amounts (type
// 384), as some programs issue it instead of a credit note.
inline std::string negativeCorrectiveInvoice() {
  // The text starts right behind the opening parenthesis because an XML declaration is only
  // allowed at the very beginning of a document; a line break before it would make the sample
  // malformed. The minus sits on the quantity and the price stays positive: -2 * 100.00 = -200.00,
  // 19% VAT on it is -38.00, and together they make -238.00. Change one of these figures and the
  // others have to follow. They mirror kCreditNote, whose amounts are the same without the sign.
  // The billing reference names the corrected invoice by number alone, with no issue date, and the
  // tax total has no breakdown by rate.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2"
 xmlns:cac="urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2"
 xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2">
 <cbc:ID>FCT-2025-0050</cbc:ID>
 <cbc:IssueDate>2025-01-20</cbc:IssueDate>
 <cbc:InvoiceTypeCode>384</cbc:InvoiceTypeCode>
 <cbc:DocumentCurrencyCode>RON</cbc:DocumentCurrencyCode>
 <cac:BillingReference><cac:InvoiceDocumentReference><cbc:ID>FCT-2025-0042</cbc:ID></cac:InvoiceDocumentReference></cac:BillingReference>
 <cac:AccountingSupplierParty><cac:Party>
  <cac:PartyTaxScheme><cbc:CompanyID>RO18435725</cbc:CompanyID><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:PartyTaxScheme>
  <cac:PartyLegalEntity><cbc:RegistrationName>ALFA DISTRIBUTIE SRL</cbc:RegistrationName></cac:PartyLegalEntity>
 </cac:Party></cac:AccountingSupplierParty>
 <cac:AccountingCustomerParty><cac:Party>
  <cac:PartyTaxScheme><cbc:CompanyID>RO36710483</cbc:CompanyID><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:PartyTaxScheme>
  <cac:PartyLegalEntity><cbc:RegistrationName>BETA SERVICII CONTABILE SRL</cbc:RegistrationName></cac:PartyLegalEntity>
 </cac:Party></cac:AccountingCustomerParty>
 <cac:TaxTotal><cbc:TaxAmount currencyID="RON">-38.00</cbc:TaxAmount></cac:TaxTotal>
 <cac:LegalMonetaryTotal>
  <cbc:LineExtensionAmount currencyID="RON">-200.00</cbc:LineExtensionAmount>
  <cbc:TaxExclusiveAmount currencyID="RON">-200.00</cbc:TaxExclusiveAmount>
  <cbc:TaxInclusiveAmount currencyID="RON">-238.00</cbc:TaxInclusiveAmount>
  <cbc:PayableAmount currencyID="RON">-238.00</cbc:PayableAmount>
 </cac:LegalMonetaryTotal>
 <cac:InvoiceLine><cbc:ID>1</cbc:ID><cbc:InvoicedQuantity unitCode="H87">-2</cbc:InvoicedQuantity><cbc:LineExtensionAmount currencyID="RON">-200.00</cbc:LineExtensionAmount>
  <cac:Item><cbc:Name>Hartie copiator A4, retur</cbc:Name><cac:ClassifiedTaxCategory><cbc:ID>S</cbc:ID><cbc:Percent>19</cbc:Percent><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:ClassifiedTaxCategory></cac:Item>
  <cac:Price><cbc:PriceAmount currencyID="RON">100.00</cbc:PriceAmount></cac:Price>
 </cac:InvoiceLine>
</Invoice>
)";
}

}  // namespace kelvarin::invoice::test
