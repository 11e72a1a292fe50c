// Token keys at work: TLS 1.2 handshakes with renegotiation against the SPV
// stand-in, signing from several threads, and what is left after the closer.
// Built twice: with a full SoftHSM, and (KELVARIN_NO_RAW_RSA=1) with one that,
// like many real tokens, cannot do raw RSA, so RSA-PSS is out of reach.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fixtures/pki.hpp"
#include "fixtures/softhsm.hpp"
#include "fixtures/spv_standin.hpp"
#include "helpers.hpp"
#include "net/client.hpp"
#include "token/token.hpp"

#ifndef KELVARIN_NO_RAW_RSA
#define KELVARIN_NO_RAW_RSA 0
#endif

namespace kelvarin::token {
namespace {

using testing::SpvAnswer;
using testing::SpvStandin;
using testing::SpvStandinOptions;
using testing::TestCert;

const char* const kPin = "246810";

class TokenSigning : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::SoftHsmOptions options;
    options.noRawRsa = KELVARIN_NO_RAW_RSA != 0;
    hsm_ = new testing::SoftHsm(options);
    hsm_->addToken("Semnare", kPin);
    const TestCert& ca = testing::TestPki::shared().ca;
    // Both keys are made on the token; only their public halves come out.
    for (const auto& [type, cn, id] : {std::tuple{"rsa:2048", "Token RSA", "01"},
                                       std::tuple{"EC:prime256v1", "Token EC", "02"}}) {
      testing::CertOptions o;
      o.cn = cn;
      o.clientAuth = true;
      o.publicKey = hsm_->generateKey("Semnare", kPin, type, id, cn);
      TestCert cert = testing::issue(o, ca);
      hsm_->importCert("Semnare", kPin, cert.der(), id, cn);
      (std::string(cn) == "Token RSA" ? rsa_ : ec_) = new TestCert(cert);
    }
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
    delete hsm_;
  }

  void SetUp() override {
    config::Config cfg;
    cfg.PKCS11Module = hsm_->module();
    cfg.TokenLabel = "Semnare";
    cfg.PIN = kPin;
    ::testing::internal::CaptureStdout();
    auto r = ClientCertificates(cfg);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << r.error().text();
    certs_ = std::move(*r);
    ASSERT_EQ(certs_.entries.size(), 2u);
  }
  void TearDown() override {
    if (certs_.closer) (void)certs_.closer();
  }

  const CertEntry& entry(const std::string& cn) const {
    for (const CertEntry& e : certs_.entries) {
      if (e.Subject == cn) return e;
    }
    throw std::runtime_error("no entry " + cn);
  }

  static net::Options clientOptions(const net::Credential& cred) {
    net::Options o;
    o.timeout = std::chrono::seconds(20);
    o.tls12Only = true;
    o.extraCaFile = testing::TestPki::shared().caFile;
    o.credential = cred;
    return o;
  }

  static testing::SoftHsm* hsm_;
  static TestCert *rsa_, *ec_;
  Certificates certs_;
};
testing::SoftHsm* TokenSigning::hsm_ = nullptr;
TestCert* TokenSigning::rsa_ = nullptr;
TestCert* TokenSigning::ec_ = nullptr;

TEST_F(TokenSigning, HandshakesWithRenegotiationUntilTheCloserRuns) {
  SpvStandinOptions so;
  so.mode = SpvStandinOptions::Mode::direct;
  so.renegotiateEveryRequest = true;
  SpvStandin server(so);
  server.acceptAny(true);
  server.answer("/a", SpvAnswer::json("{\"ok\":1}"));

  for (const TestCert* cert : {rsa_, ec_}) {
    SCOPED_TRACE(cert->subjectCn());
    server.clearRequests();
    net::Client client(clientOptions(entry(cert->subjectCn()).TLS));
    for (int i = 0; i < 3; ++i) {
      auto r = client.get(server.origin() + "/a");
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->status, 200);
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& req : reqs) {
      EXPECT_TRUE(req.renegotiated);
      EXPECT_EQ(req.presentedCertDer, cert->der());
      EXPECT_EQ(req.tlsVersion, "TLSv1.2");
    }
  }

  // After the closer the keys no longer sign: a new handshake fails, cleanly.
  ASSERT_TRUE(certs_.closer().ok());
  for (const TestCert* cert : {rsa_, ec_}) {
    net::Client client(clientOptions(entry(cert->subjectCn()).TLS));
    auto r = client.get(server.origin() + "/a");
    EXPECT_FALSE(r.ok()) << cert->subjectCn();
  }
}

TEST_F(TokenSigning, OneKeySignsFromSeveralThreadsAtOnce) {
  const CertEntry& r = entry("Token RSA");
  const CertEntry& e = entry("Token EC");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        std::string data = "thread " + std::to_string(t) + " round " + std::to_string(i);
        if (!testing::signsAndVerifies(r.TLS.key.get(), rsa_->cert.get(), data)) ++failures;
        if (!testing::signsAndVerifies(e.TLS.key.get(), ec_->cert.get(), data)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(TokenSigning, RsaPssNeedsRawRsa) {
  const CertEntry& r = entry("Token RSA");
  EXPECT_TRUE(testing::signsAndVerifies(r.TLS.key.get(), rsa_->cert.get(), "pkcs1"));
  EXPECT_EQ(testing::signsAndVerifies(r.TLS.key.get(), rsa_->cert.get(), "pss", true),
            KELVARIN_NO_RAW_RSA == 0);
}

}  // namespace
}  // namespace kelvarin::token
