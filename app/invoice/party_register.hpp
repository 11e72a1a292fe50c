// Under each party of an invoice: what ANAF's register says of it on the
// invoice's issue date, as a few lines of the invoice's HTML. Qt-free.
#pragma once

#include <string>
#include <string_view>

#include "invoice/document.hpp"
#include "registry/firm.hpp"

namespace kelvarin::agent {
class Firms;
}

namespace kelvarin::app {

struct PartyCheck {
  enum class State {
    None,      // nothing to say: no tax id, no date, a foreign VAT number, no register
    Off,       // the register is turned off
    Invalid,   // the tax id is no CIF: never asked about
    Checking,  // asked, not answered yet
    Failed,    // asked, and the register did not answer
    Known,     // the register's answer for the date
  };
  State state = State::None;
  registry::Firm firm;       // when Known
  std::string invoiceName;   // the name the invoice gives the party
  bool seller = true;
};

struct PartyChecks {
  PartyCheck seller;
  PartyCheck buyer;

  // Whether a party waits for the register's answer.
  bool checking() const {
    return seller.state == PartyCheck::State::Checking ||
           buyer.state == PartyCheck::State::Checking;
  }
};

// The parties' state as far as the register is known now (from memory):
// Checking where it must still be asked, Failed instead when `failed`.
PartyChecks CheckParties(const invoice::Document& d, const agent::Firms* firms, bool failed);

// The lines under one party; empty when there is nothing to say.
std::string PartyRegisterHtml(const PartyCheck& c);

// Names compared as people read them: case, Romanian diacritics (both
// comma and cedilla forms), punctuation and blanks left aside.
bool SameFirmName(std::string_view a, std::string_view b);

}  // namespace kelvarin::app
