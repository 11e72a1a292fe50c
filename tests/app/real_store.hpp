// A store shaped like an accountant's after a month: e-Factura invoices
// received and sent (long firm names, RO tax ids, amounts from a few lei to
// hundreds of thousands, euros beside lei, credit notes), receipts and
// answers as PDFs. For the window's tests and its pictures.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "fixtures/stored_messages.hpp"

namespace kelvarin::testing {

// Writes count messages under root, newest first in time; the first is an
// invoice received with `firstLines` lines.
inline void writeRealStore(const std::filesystem::path& root, int count = 80, int firstLines = 20) {
  struct Firm {
    const char* name;
    const char* cif;
    const char* reg;
  };
  static const Firm firms[] = {
      {"SIGMA IT SOLUTIONS SRL", "RO27018360", "J08/2701/2010"},
      {"ALFA DISTRIBUTIE SRL", "RO18435725", "J12/1843/2011"},
      {"KAPPA CONSTRUCT SRL", "RO40512377", "J12/4051/2019"},
      {"COMPANIA NATIONALA DE TRANSPORTURI FEROVIARE SA", "RO11054821", "J40/1105/1998"},
      {"ELECTRICA FURNIZARE SA", "RO28909028", "J40/7425/2011"},
      {"DELTA LOGISTIC & EXPEDITII INTERNATIONALE SRL", "RO33105962", "J23/3310/2014"},
      {"ZETA MED CLINIC SRL", "RO6859662", "J05/685/1995"},
  };
  static const char* amounts[] = {"782179.40", "4165.00",  "238.00",   "-729.00", "1190.00",
                                  "35.70",     "12999.99", "98765.43", "0.50",    "150000.00"};
  const Firm self{"OMEGA BIROTICA SRL", "RO36710483", "J40/3671/2016"};
  const std::filesystem::path scratch = root / ".scratch.zip";
  std::filesystem::create_directories(root);
  for (int i = 0; i < count; ++i) {
    const int day = 28 - (i * 27 / count);
    char date[32];
    std::snprintf(date, sizeof date, "%02d.01.2025 %02d:%02d:00", day, 18 - i % 10, (i * 7) % 60);
    const std::string id = std::to_string(5004400 - i);
    const std::string cif = i % 5 == 4 ? "40512377" : "36710483";
    if (i % 9 == 8) {
      storeRaw(root,
               {date, cif, "", "recipisa pentru CIF " + cif + ", tip D300", "RECIPISA", id},
               "pdf", "%PDF-1.4 r", true);
      continue;
    }
    const Firm& other = firms[i % (sizeof firms / sizeof firms[0])];
    const bool sent = i % 4 == 3;
    invoice::test::Ubl u;
    u.number = (sent ? "OMG-2025-" : "F-") + std::to_string(1000 + i);
    u.issueDate = "2025-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day);
    u.payable = amounts[i % (sizeof amounts / sizeof amounts[0])];
    u.creditNote = u.payable == "238.00";
    u.currency = i % 6 == 5 ? "EUR" : "RON";
    u.lines = i == 0 ? firstLines : 1 + i % 4;
    u.supplier = sent ? invoice::test::Party{self.name, self.cif, self.reg}
                      : invoice::test::Party{other.name, other.cif, other.reg};
    u.customer = sent ? invoice::test::Party{other.name, other.cif, other.reg}
                      : invoice::test::Party{self.name, self.cif, self.reg};
    const std::string detalii =
        sent ? "Factura cu id_incarcare=" + id + " emisa de cif_emitent=" + cif
             : "Factura cu id_incarcare=" + id + " emisa de cif_emitent=" + (other.cif + 2) +
                   " pentru cif_beneficiar=" + cif;
    storeRaw(root, {date, cif, "", detalii, sent ? "FACTURA TRIMISA" : "FACTURA PRIMITA", id},
             "zip", invoiceZip(scratch, u), i % 3 != 0);
  }
}

}  // namespace kelvarin::testing
