// What a failure means to the user, in one Romanian sentence chosen from its
// kind (util::Fault), never from the error's text. The error's own text stays
// as it is, after the sentence or under "Detalii".
#pragma once

#include <QString>

#include "util/error.hpp"

namespace kelvarin::app {

// The sentence for a failure that ended a run (texts::fault); kOther for a
// fault of no sentence of its own.
QString faultSentence(util::Fault fault);

}  // namespace kelvarin::app
