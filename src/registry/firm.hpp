// A firm as ANAF's public register of VAT payers describes it on one date,
// and the service's request and answer in their published JSON shape:
// a POST of [{"cui": 12345678, "data": "YYYY-MM-DD"}, ...] and an answer
// {"cod": 200, "message": "SUCCESS", "found": [...], "notFound": [...]} in
// which each firm found has its groups date_generale,
// inregistrare_scop_Tva, inregistrare_RTVAI, stare_inactiv and
// inregistrare_SplitTVA.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kelvarin::registry {

// One period of VAT registration (perioade_TVA).
struct VatPeriod {
  std::string from;       // data_inceput_ScpTVA
  std::string to;         // data_sfarsit_ScpTVA
  std::string cancelled;  // data_anul_imp_ScpTVA
  std::string note;       // mesaj_ScpTVA

  bool operator==(const VatPeriod&) const = default;
};

struct Firm {
  std::string cif;   // digits, without "RO"
  std::string date;  // the date asked about, YYYY-MM-DD
  // The register knows the CIF; false: it was in the answer's "notFound".
  bool found = false;
  // When this answer was had (seconds since 1970, UTC).
  std::int64_t fetchedAt = 0;

  // date_generale
  std::string name;               // denumire
  std::string address;            // adresa
  std::string tradeRegister;      // nrRegCom
  std::string registrationState;  // stare_inregistrare ("INREGISTRAT din data ...")
  bool eFactura = false;          // statusRO_e_Factura
  std::string eFacturaSince;      // data_inreg_Reg_RO_e_Factura

  // inregistrare_scop_Tva
  bool vatPayer = false;  // scpTVA, on the date asked
  std::vector<VatPeriod> vatPeriods;

  // inregistrare_RTVAI: VAT on payment ("TVA la încasare")
  bool vatOnPayment = false;       // statusTvaIncasare
  std::string vatOnPaymentFrom;    // dataInceputTvaInc
  std::string vatOnPaymentTo;      // dataSfarsitTvaInc

  // stare_inactiv
  bool inactive = false;         // statusInactivi
  std::string inactiveSince;     // dataInactivare
  std::string reactivatedOn;     // dataReactivare
  std::string deregisteredOn;    // dataRadiere

  // inregistrare_SplitTVA
  bool splitVat = false;  // statusSplitTVA

  // Deregistered: a date of deregistration, or a state that says so.
  bool deregistered() const;

  bool operator==(const Firm&) const = default;
};

// One CIF (digits) and the date it is asked about.
struct Query {
  std::string cif;
  std::string date;  // YYYY-MM-DD

  bool operator==(const Query&) const = default;
};

// The request's body: the queries in order, each CIF as a JSON number.
std::string EncodeRequest(const std::vector<Query>& batch);

// Error kinds of an answer that is not the register's list.
inline constexpr std::string_view kMalformed = "registry-malformed";  // not the published shape
inline constexpr std::string_view kAnafError = "registry-anaf";  // ANAF's own error ("cod" not 200)

// The firms of an answer body: those found, then those not found (found
// false, the date taken from the query of that CIF in the batch). A CIF the
// batch did not ask about is left out. An error of kind kAnafError when the
// service said it failed, kMalformed when the body is not its answer.
// The service's answer when none of the CIFs asked is known (it comes with
// HTTP 404): "notFound" lists them and "found" is empty or absent.
bool IsNotFoundAnswer(std::string_view body);

util::Result<std::vector<Firm>> ParseAnswer(std::string_view body, const std::vector<Query>& batch,
                                            std::int64_t fetchedAt);

}  // namespace kelvarin::registry
