/*
 * Writes the request body and reads the answer body back into Firm records. Small helpers read
 * JSON fields leniently: an absent key or an unexpected type gives an empty text, a false flag or
 * an empty group, so one odd field does not lose the whole answer. ParseAnswer is strict only
 * about the outer shape, then matches each entry to a query of the batch, so its firms carry the
 * batch's own CIFs and dates.
 */
#include "registry/firm.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "registry/cif.hpp"
#include "util/text.hpp"

namespace kelvarin::registry {

namespace {

using Json = nlohmann::json;

// A text field as the service writes it: a string (blanks around taken
// away, " " meaning nothing), a number written out, anything else empty.
std::string text(const Json& o, const char* key) {
  // find on an array or a plain value gives end(), but the helpers settle the type first so that a
  // lookup is made only on an object.
  if (!o.is_object()) return {};
  const auto it = o.find(key);
  if (it == o.end()) return {};
  if (it->is_string()) return std::string(util::trimSpace(it->get_ref<const std::string&>()));
  // A numeric field keeps its digits as text, 40 becoming "40"; a fraction, a boolean or null
  // falls through to empty.
  if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
  return {};
}

// A flag: true, or the text "true" (older answers wrote some flags so).
bool flag(const Json& o, const char* key) {
  if (!o.is_object()) return false;
  const auto it = o.find(key);
  if (it == o.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) {
    const std::string_view s = util::trimSpace(it->get_ref<const std::string&>());
    return s == "true" || s == "TRUE" || s == "True";
  }
  return false;
}

const Json& group(const Json& o, const char* key) {
  // Callers keep the returned reference, so the stand-by object must outlive the call. Being an
  // empty object, it makes the text and flag calls that follow find no key.
  static const Json kNone = Json::object();
  if (!o.is_object()) return kNone;
  const auto it = o.find(key);
  return it != o.end() && it->is_object() ? *it : kNone;
}

// A CIF as the answer gives it (a number, or a text): its digits.
std::string cifOf(const Json& v) {
  std::string s;
  if (v.is_number_unsigned() || v.is_number_integer()) {
    s = v.dump();
  } else if (v.is_string()) {
    s = v.get<std::string>();
  } else if (v.is_object()) {
    const auto it = v.find("cui");
    // An entry may wrap its CIF in an object; the same rules then apply to the inner value.
    if (it != v.end()) return cifOf(*it);
  }
  // The same cleaning that Lookup gave the queries, so both sides compare as equal strings. A
  // value that is no valid CIF becomes empty and matches no checked query.
  return NormalCif(s).value_or(std::string());
}

VatPeriod period(const Json& p) {
  // Built by position, so the order must stay that of VatPeriod's fields: from, to, cancelled,
  // note.
  return VatPeriod{text(p, "data_inceput_ScpTVA"), text(p, "data_sfarsit_ScpTVA"),
                   text(p, "data_anul_imp_ScpTVA"), text(p, "mesaj_ScpTVA")};
}

}  // namespace

bool Firm::deregistered() const {
  if (!deregisteredOn.empty()) return true;
  // The state is free text with more around the word, hence a search inside it and not a
  // comparison.
  return registrationState.find("RADIERE") != std::string::npos ||
         registrationState.find("RADIAT") != std::string::npos;
}

// Puts the values in unescaped, so it relies on CIFs and dates that need no JSON quoting. Two
// queries give [{"cui":124,"data":"2024-01-31"},{"cui":60,"data":"2024-01-31"}], and an empty
// batch gives [].
std::string EncodeRequest(const std::vector<Query>& batch) {
  std::string out = "[";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // The CIF is digits only (checked before), so it is a number as it is;
    // the date is ours (YYYY-MM-DD).
    out += fmt::format("{}{{\"cui\":{},\"data\":\"{}\"}}", i == 0 ? "" : ",", batch[i].cif,
                       batch[i].date);
  }
  out += "]";
  return out;
}

namespace {

bool IsNotFoundAnswer(const Json& root) {
  if (!root.is_object()) return false;
  const auto notFound = root.find("notFound");
  if (notFound == root.end() || !notFound->is_array() || notFound->empty()) return false;
  const auto found = root.find("found");
  // An answer that names even one firm in "found" is not of this kind and is judged by its "cod"
  // as usual.
  return found == root.end() || (found->is_array() && found->empty());
}

}  // namespace

bool IsNotFoundAnswer(std::string_view body) {
  // A body that does not parse becomes a discarded value, which is no object, so the answer is
  // false and nothing is thrown.
  return IsNotFoundAnswer(Json::parse(body, nullptr, /*allow_exceptions=*/false));
}

util::Result<std::vector<Firm>> ParseAnswer(std::string_view body, const std::vector<Query>& batch,
                                            std::int64_t fetchedAt) {
  Json root = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) {
    return util::Error(
        fmt::format("answer is not JSON: {}", util::quote(util::truncateChars(body, 200))),
        std::string(kMalformed));
  }
  // When no CIF asked is known, the service answers 404 with its usual
  // lists, "found" empty: an answer, whatever its code says.
  const bool allNotFound = IsNotFoundAnswer(root);
  // The service's own failure: a code other than 200, with its message.
  if (const auto cod = root.find("cod"); !allNotFound && cod != root.end() &&
                                         cod->is_number() && cod->get<double>() != 200) {
    // dump writes the code as the service sent it, whether whole or fractional.
    return util::Error(fmt::format("ANAF error {}: {}", cod->dump(),
                                   util::truncateChars(text(root, "message"), 300)),
                       std::string(kAnafError));
  }
  const auto found = root.find("found");
  const auto notFound = root.find("notFound");
  const bool hasFound = found != root.end() && found->is_array();
  const bool hasNotFound = notFound != root.end() && notFound->is_array();
  // One list is enough; an error is given only when neither is an array. Two empty lists are a
  // valid answer with no firms.
  if (!hasFound && !hasNotFound) {
    return util::Error(fmt::format("answer without \"found\" or \"notFound\": {}",
                                   util::quote(util::truncateChars(body, 200))),
                       std::string(kMalformed));
  }
  // Finds the query an entry answers. An entry without a date takes the first query with its CIF;
  // one with a date must match both, so the same CIF asked on two dates keeps its answers apart.
  auto asked = [&](const std::string& cif, const std::string& date) {
    for (const Query& q : batch)
      if (q.cif == cif && (date.empty() || q.date == date)) return &q;
    return static_cast<const Query*>(nullptr);
  };

  std::vector<Firm> out;
  if (hasFound) {
    for (const Json& f : *found) {
      const Json& general = group(f, "date_generale");
      Firm firm;
      // Indexing a const object with a key it lacks is undefined, so contains comes first; the
      // null used otherwise ends as an empty CIF.
      firm.cif = cifOf(general.contains("cui") ? general["cui"] : Json());
      const Query* q = asked(firm.cif, text(general, "data"));
      if (q == nullptr) continue;  // not one we asked about
      firm.date = q->date;
      firm.found = true;
      firm.fetchedAt = fetchedAt;
      firm.name = text(general, "denumire");
      firm.address = text(general, "adresa");
      firm.tradeRegister = text(general, "nrRegCom");
      firm.registrationState = text(general, "stare_inregistrare");
      firm.eFactura = flag(general, "statusRO_e_Factura");
      firm.eFacturaSince = text(general, "data_inreg_Reg_RO_e_Factura");

      const Json& vat = group(f, "inregistrare_scop_Tva");
      firm.vatPayer = flag(vat, "scpTVA");
      if (const auto p = vat.find("perioade_TVA"); p != vat.end()) {
        // The periods may come as a list or as one bare object; both fill the same vector, and any
        // other type leaves it empty.
        if (p->is_array()) {
          for (const Json& e : *p) firm.vatPeriods.push_back(period(e));
        } else if (p->is_object()) {
          firm.vatPeriods.push_back(period(*p));
        }
      }
      const Json& onPayment = group(f, "inregistrare_RTVAI");
      firm.vatOnPayment = flag(onPayment, "statusTvaIncasare");
      firm.vatOnPaymentFrom = text(onPayment, "dataInceputTvaInc");
      firm.vatOnPaymentTo = text(onPayment, "dataSfarsitTvaInc");

      const Json& inactive = group(f, "stare_inactiv");
      firm.inactive = flag(inactive, "statusInactivi");
      firm.inactiveSince = text(inactive, "dataInactivare");
      firm.reactivatedOn = text(inactive, "dataReactivare");
      firm.deregisteredOn = text(inactive, "dataRadiere");

      firm.splitVat = flag(group(f, "inregistrare_SplitTVA"), "statusSplitTVA");
      out.push_back(std::move(firm));
    }
  }
  if (hasNotFound) {
    for (const Json& n : *notFound) {
      const std::string cif = cifOf(n);
      // Entries here are matched by CIF alone, so one entry gives a firm for each date asked: 124
      // asked on two dates yields two records. found stays false, and the texts stay empty.
      for (const Query& q : batch) {
        if (q.cif != cif) continue;
        Firm firm;
        firm.cif = cif;
        firm.date = q.date;
        firm.fetchedAt = fetchedAt;
        out.push_back(std::move(firm));
      }
    }
  }
  return out;
}

}  // namespace kelvarin::registry
