// The test PKI must make certificates a real TLS stack accepts; a subtle
// mistake here would make every later TLS test meaningless.
#include "fixtures/pki.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>

namespace kelvarin::testing {
namespace {

// Verifies leaf against the roots, with the intermediates, for a purpose.
int verify(const TestCert& leaf, const std::vector<TestCert>& roots,
           const std::vector<TestCert>& intermediates = {}, int purpose = X509_PURPOSE_SSL_CLIENT,
           const char* host = nullptr) {
  X509_STORE* store = X509_STORE_new();
  for (const auto& r : roots) X509_STORE_add_cert(store, r.cert.get());
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const auto& i : intermediates) sk_X509_push(chain, i.cert.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.cert.get(), chain);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  if (host != nullptr) X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host, 0);
  int rc = X509_verify_cert(ctx);
  int err = rc == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(chain);
  X509_STORE_free(store);
  return err;
}

TEST(TestPki, SharedServerAndClientsChainToTheCa) {
  const TestPki& pki = TestPki::shared();
  EXPECT_EQ(&pki, &TestPki::shared());
  EXPECT_EQ(verify(pki.server, {pki.ca}, {}, X509_PURPOSE_SSL_SERVER, "localhost"), X509_V_OK);
  EXPECT_EQ(verify(pki.server, {pki.ca}, {}, X509_PURPOSE_SSL_SERVER, "example.org"),
            X509_V_ERR_HOSTNAME_MISMATCH);
  for (KeyKind kind : {KeyKind::EcP256, KeyKind::Rsa2048}) {
    TestCert c = pki.client("Ion Popescu", kind);
    EXPECT_EQ(c.subjectCn(), "Ion Popescu");
    EXPECT_EQ(verify(c, {pki.ca}), X509_V_OK);
    EXPECT_EQ(verify(c, {pki.ca}, {}, X509_PURPOSE_SSL_SERVER), X509_V_ERR_INVALID_PURPOSE);
    EXPECT_EQ(EVP_PKEY_get_base_id(c.key.get()),
              kind == KeyKind::Rsa2048 ? EVP_PKEY_RSA : EVP_PKEY_EC);
  }
  ASSERT_TRUE(std::filesystem::exists(pki.caFile));
}

TEST(TestPki, EncodingsRoundTrip) {
  TestCert c = TestPki::shared().client("Maria Ionescu");
  EXPECT_EQ(X509_cmp(parseDer(c.der()).get(), c.cert.get()), 0);
  EXPECT_EQ(c.pem().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  std::string keyPem = c.keyPem();
  EXPECT_EQ(keyPem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  BIO* bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* back = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(back, c.key.get()), 1);
  EVP_PKEY_free(back);
  EXPECT_EQ(c.sha256Hex().size(), 64u);

  net::Credential cred = credentialOf(c, {TestPki::shared().ca});
  ASSERT_EQ(cred.chainDer.size(), 2u);
  EXPECT_EQ(cred.chainDer[0], c.der());
  EXPECT_EQ(cred.chainDer[1], TestPki::shared().ca.der());
  EXPECT_EQ(cred.key, c.key);
}

TEST(TestPki, OptionsShapeTheCertificate) {
  const TestPki& pki = TestPki::shared();
  auto tokenKey = generateKey(KeyKind::EcP256);
  CertOptions o;
  o.cn = "Token";
  o.publicKey = tokenKey;
  o.noKeyUsage = true;
  o.clientAuthTwice = true;
  o.serialHex = "0A1B";
  o.validDays = -1;
  TestCert c = issue(o, pki.ca);
  EXPECT_EQ(c.key, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(c.cert.get()), tokenKey.get()), 1);
  EXPECT_EQ(X509_get_key_usage(c.cert.get()), UINT32_MAX);  // no extension
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(c.cert.get())), 0x0A1B);
  EXPECT_EQ(verify(c, {pki.ca}), X509_V_ERR_CERT_HAS_EXPIRED);
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(c.cert.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  EXPECT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);

  CertOptions n;
  n.cn = "hidden";
  n.org = "Firma SRL";
  n.noCn = true;
  EXPECT_EQ(makeSelfSigned(n).subjectCn(), "");
}

TEST(TestPki, CrossSignedCas) {
  CertOptions a;
  a.cn = "CA A";
  a.ca = true;
  CertOptions b = a;
  b.cn = "CA B";
  TestCert caA = makeSelfSigned(a);
  TestCert caB = makeSelfSigned(b);
  CertOptions aByB = a;
  aByB.publicKey = caA.key;
  TestCert crossA = issue(aByB, caB);  // A's key and name, signed by B
  CertOptions leafOpts;
  leafOpts.cn = "leaf";
  leafOpts.clientAuth = true;
  TestCert leaf = issue(leafOpts, caA);
  EXPECT_EQ(verify(leaf, {caB}, {crossA}), X509_V_OK);

  // A name that does not match the signing key does not verify.
  TestCert odd =
      issueWithIssuerName(leafOpts, X509_get_subject_name(caA.cert.get()), caB.key.get());
  EXPECT_NE(verify(odd, {caA}), X509_V_OK);
}

TEST(TempDir, RemovesReadOnlyTrees) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    std::filesystem::create_directories(dir.file("a/b"));
    writeFile(dir.file("a/b/f"), "x");
    chmod(dir.file("a/b/f").c_str(), 0400);
    chmod(dir.file("a/b").c_str(), 0500);
    chmod(dir.file("a").c_str(), 0500);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kelvarin::testing
