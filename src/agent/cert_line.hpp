// The log line that introduces one client certificate before the trial.
#pragma once

#include <cstddef>
#include <string>

#include "token/token.hpp"

namespace kelvarin::agent {

// "cert #N: CN="…" emitent="…" expiră=YYYY-MM-DD utilizare=[…]", the date in
// UTC as the certificate states it.
std::string certLine(std::size_t number, const token::CertEntry& e);

}  // namespace kelvarin::agent
