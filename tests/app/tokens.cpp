/*
 * Builds one set of tokens in a constructor and hands each caller the same object through a
 * function-local static, so slots and certificates stay fixed for the process.
 */
#include "tokens.hpp"

namespace kelvarin::app::test {

namespace {

struct Made : AppTokens {
  Made() {
    const testing::TestPki& pki = testing::TestPki::shared();
    testing::CertOptions opts;
    opts.clientAuth = true;
    opts.digitalSignature = true;
    abcSlot = hsm.addToken("ABC", kAbcPin);
    opts.cn = "Contabil ABC";
    abcCert = hsm.addClient("ABC", kAbcPin, opts, &pki.ca, "01");
    xyzSlot = hsm.addToken("XYZ", kXyzPin);
    opts.cn = "Contabil XYZ";
    xyzCert = hsm.addClient("XYZ", kXyzPin, opts, &pki.ca, "02");
    // Same label but different PINs; neither slot is kept.
    hsm.addToken("DUP", "1111");
    hsm.addToken("DUP", "2222");
  }
};

}  // namespace

AppTokens& appTokens() {
  static Made tokens;
  return tokens;
}

}  // namespace kelvarin::app::test
