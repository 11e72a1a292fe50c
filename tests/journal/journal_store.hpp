// A month of a firm's invoices of real shape, stored as the program stores
// them: three VAT rates (one written "21.00"), an exempt line, a credit
// note, an invoice in EUR with its VAT in RON, an invoice delivered twice
// and one whose total is written wrong; and what must stay out of December's
// purchase journal (November, a sent invoice, another firm's).
#pragma once

#include <filesystem>
#include <string>

#include "fixtures/stored_messages.hpp"
#include "journal/invoice_xml.hpp"

namespace kelvarin::journal::test {

inline constexpr const char* kFirm = "36710483";

inline void Put(const std::filesystem::path& root, const std::string& id, const std::string& tip,
                const Doc& d, const std::string& cif = kFirm) {
  const anaf::Message m{d.issueDate.substr(8, 2) + "." + d.issueDate.substr(5, 2) + "." +
                            d.issueDate.substr(0, 4) + " 10:00:00",
                        cif,
                        "5" + id,
                        "Factura " + d.number,
                        tip,
                        id};
  kelvarin::testing::storeRaw(root, m, "xml", Xml(d));
}

inline void FillDecember(const std::filesystem::path& root) {
  const Party alfa{"ALFA DISTRIBUTIE SRL", "RO18435725"};
  const Party stefan{"ȘTEFAN CONSTRUCȚII SRL", "RO24680135"};
  const Party hansa{"HANSA MASCHINEN GMBH", "DE811907980"};
  const Party sigma{"SIGMA IT SOLUTIONS SRL", "RO44556677"};
  const Party beta{"BETA SERVICII CONTABILE SRL", "RO36710483"};

  Doc r1{false,
         "ALF-101",
         "2026-12-03",
         "RON",
         alfa,
         beta,
         {{"S", "21", "1000.00"}, {"S", "11", "200.00"}}};
  Put(root, "2001", "FACTURA PRIMITA", r1);
  Doc r2{false,
         "STF-9",
         "2026-12-05",
         "RON",
         stefan,
         beta,
         {{"S", "19", "500.00"}, {"E", "0", "300.00"}}};
  Put(root, "2002", "FACTURA PRIMITA", r2);
  Doc r3{true, "ALF-NC-3", "2026-12-10", "RON", alfa, beta, {{"S", "21", "100.00"}}};
  Put(root, "2003", "FACTURA PRIMITA", r3);
  Doc r4{false, "HM-2026-55", "2026-12-12", "EUR", hansa, beta, {{"S", "21", "1000.00"}}};
  r4.taxCurrency = "RON";
  r4.vatInTax = "1068.27";
  Put(root, "2004", "FACTURA", r4);
  Doc r5{false, "STF-77", "2026-12-15", "RON", stefan, beta, {{"S", "21", "50.00"}}};
  Put(root, "2005", "FACTURA PRIMITA", r5);
  Put(root, "2006", "FACTURA PRIMITA", r5);  // the same invoice, a second message
  Doc r7{false, "SIG-5", "2026-12-20", "RON", sigma, beta, {{"S", "21.00", "10.00"}}};
  r7.inclusiveOverride = "12.20";  // 10.00 + 2.10 is 12.10
  Put(root, "2007", "FACTURA PRIMITA", r7);

  // Outside December's purchases.
  Doc nov{false, "ALF-99", "2026-11-30", "RON", alfa, beta, {{"S", "21", "400.00"}}};
  Put(root, "2008", "FACTURA PRIMITA", nov);
  Doc sale{false, "BET-12", "2026-12-04", "RON", beta, alfa, {{"S", "21", "300.00"}}};
  Put(root, "2009", "FACTURA TRIMISA", sale);
  Doc other{false,
            "ALF-102",
            "2026-12-04",
            "RON",
            alfa,
            {"GAMMA PRODUCTIE SA", "RO11223344"},
            {{"S", "21", "700.00"}}};
  Put(root, "2010", "FACTURA PRIMITA", other, "11223344");
}

}  // namespace kelvarin::journal::test
