/*
 * Turns the kind of a failure into the one sentence the user reads, through a single switch from
 * util::Fault to a texts::fault constant. Kinds for which the user is told the same thing share a
 * case, and the result depends on nothing but the kind passed in.
 */
#include "app/fault_text.hpp"

#include "app/texts.hpp"

namespace kelvarin::app {

QString faultSentence(util::Fault fault) {
  using util::Fault;
  namespace t = texts::fault;
  // Stays in place for Fault::None and for a value outside the enumerators. The switch has no
  // default, so a compiler that checks enum switches can point out a kind added without a case.
  const char* text = t::kOther;
  switch (fault) {
    case Fault::Unreachable:
    case Fault::Timeout:
      text = t::kUnreachable;
      break;
    case Fault::Untrusted:
      text = t::kUntrusted;
      break;
    case Fault::NoAnswer:
    case Fault::Cut:
    case Fault::ServerError:
    case Fault::ServiceUnanswered:
      text = t::kNoAnswer;
      break;
    case Fault::NoneAnswered:
      text = t::kNoHandshake;
      break;
    case Fault::TlsUnspoken:
      text = t::kTlsUnspoken;
      break;
    case Fault::TlsRefused:
    case Fault::CertRefused:
    case Fault::NotJson:
    case Fault::NotEnrolled:
      text = t::kCertRefused;
      break;
    case Fault::TooLarge:
      text = t::kTooLarge;
      break;
    case Fault::HttpStatus:
    case Fault::AnafError:
      text = t::kAnafError;
      break;
    case Fault::AnafNoRights:
      text = t::kNoRights;
      break;
    case Fault::NoModule:
      text = t::kNoModule;
      break;
    case Fault::NoToken:
    case Fault::TokenAbsent:
      text = t::kNoToken;
      break;
    case Fault::PinRefused:
    case Fault::PinRefusedLow:
    case Fault::PinRefusedFinalTry:
      text = t::kPinRefused;
      break;
    // Grouped with the locked PIN, not with the refusals above: the user reads kPinLocked here,
    // not kPinRefused.
    case Fault::PinRefusedLocked:
    case Fault::PinLocked:
      text = t::kPinLocked;
      break;
    case Fault::PinFinalTry:
      text = t::kPinFinalTry;
      break;
    case Fault::TokenHung:
      text = t::kTokenHung;
      break;
    case Fault::Store:
      text = t::kStore;
      break;
    case Fault::IngestKeyRefused:
      text = t::kIngestKey;
      break;
    case Fault::IngestRefused:
      text = t::kIngest;
      break;
    case Fault::Stopped:
      text = t::kStopped;
      break;
    case Fault::None:
      break;
  }
  return QString::fromUtf8(text);
}

}  // namespace kelvarin::app
