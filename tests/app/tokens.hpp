// The SoftHSM tokens of the window tests, made once per test process before
// the module is first loaded: "ABC" and "XYZ" with a client certificate of
// the shared test PKI each, and two tokens both labelled "DUP".
#pragma once

#include <string>

#include "fixtures/pki.hpp"
#include "fixtures/softhsm.hpp"

namespace kelvarin::app::test {

inline constexpr const char* kAbcPin = "1234";
inline constexpr const char* kXyzPin = "5678";

struct AppTokens {
  testing::SoftHsm hsm;
  unsigned long abcSlot = 0;
  unsigned long xyzSlot = 0;
  testing::TestCert abcCert;
  testing::TestCert xyzCert;
};

AppTokens& appTokens();

}  // namespace kelvarin::app::test
