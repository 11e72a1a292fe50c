// One message as SPV lists it. The fields are SPV's text, never parsed or
// altered; the record is passed whole.
#pragma once

#include <string>

namespace kelvarin::anaf {

struct Message {
  std::string DataCreare;  // "data_creare"
  std::string CIF;  // "cif"
  std::string IDSolicit;  // "id_solicitare"
  std::string Detalii;  // "detalii"
  std::string Tip;  // "tip"
  std::string ID;  // "id"

  bool operator==(const Message&) const = default;
};

}  // namespace kelvarin::anaf
