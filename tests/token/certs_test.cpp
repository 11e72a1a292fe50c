// Client certificates: chain building and descriptions on their own, the PEM
// path, and the token path against SoftHSM tokens and the fake module.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures/pki.hpp"
#include "fixtures/softhsm.hpp"
#include "helpers.hpp"
#include "token/internal.hpp"
#include "token/pkcs11_raw.hpp"
#include "token/token.hpp"

namespace kelvarin::token {
namespace {

using testing::CertOptions;
using testing::TestCert;

// Keeps the given order, so comparing the result with a chain checks which certificates are in it
// and also their sequence.
std::vector<std::string> dersOf(const std::vector<const TestCert*>& certs) {
  std::vector<std::string> out;
  for (const TestCert* c : certs) out.push_back(c->der());
  return out;
}

CertOptions caOptions(const std::string& cn) {
  CertOptions o;
  o.cn = cn;
  o.ca = true;
  return o;
}

// Sets no key usage flag. The PEM test still expects digitalSignature from such options, while
// Describe shows that setting only keyEncipherment or nonRepudiation does not bring it along.
CertOptions clientOptions(const std::string& cn) {
  CertOptions o;
  o.cn = cn;
  o.clientAuth = true;
  return o;
}

// --- chainFor ---------------------------------------------------------------

TEST(ChainFor, WalksIssuersByNameAndNeverAddsARoot) {
  TestCert root = testing::makeSelfSigned(caOptions("Root"));
  TestCert inter = testing::issue(caOptions("Intermediate"), root);
  TestCert leaf = testing::issue(clientOptions("Leaf"), inter);
  TestCert selfSigned = testing::makeSelfSigned(clientOptions("Alone"));
  TestCert underRoot = testing::issue(clientOptions("Under root"), root);
  // Same subject as the intermediate, issued by another CA: the pool's order
  // decides which one is taken.
  TestCert otherRoot = testing::makeSelfSigned(caOptions("Other root"));
  // The leaf was issued by inter, yet the last case expects this twin in the chain: the issuer
  // name decides, not the signature.
  TestCert interTwin = testing::issue(caOptions("Intermediate"), otherRoot);

  struct Case {
    std::string name;
    const TestCert* leaf;
    std::vector<const TestCert*> pool;
    std::vector<const TestCert*> want;
  };
  // In the first case the leaf's issuer name finds inter, and inter's finds root. Root is
  // self-signed and ends the walk without being added, which leaves two entries. The leaf's own
  // copy in the pool is not repeated.
  const std::vector<Case> cases = {
      {"whole chain in pool", &leaf, {&root, &leaf, &inter}, {&leaf, &inter}},
      {"intermediate missing", &leaf, {&root}, {&leaf}},
      {"empty pool", &leaf, {}, {&leaf}},
      {"self-signed client", &selfSigned, {&root, &inter}, {&selfSigned}},
      {"issued by the root", &underRoot, {&inter, &root}, {&underRoot}},
      {"first match in pool order", &leaf, {&interTwin, &inter, &root}, {&leaf, &interTwin}},
  };
  for (const Case& c : cases) {
    std::vector<std::shared_ptr<X509>> pool;
    for (const TestCert* p : c.pool) pool.push_back(p->cert);
    EXPECT_EQ(chainFor(c.leaf->cert.get(), pool), dersOf(c.want)) << c.name;
  }
}

// The pool forms a loop: the certificate named Cross A names Cross B as issuer, and the reverse.
// No self-signed certificate is there to end the walk, so only the step limit does.
TEST(ChainFor, TwoIntermediatesIssuingEachOtherStopAfterEightSteps) {
  // These two self-signed certificates only lend their names and keys to the cross certificates.
  // They stay out of the pool, because either one would be a root at which the walk could stop.
  TestCert a = testing::makeSelfSigned(caOptions("Cross A"));
  TestCert b = testing::makeSelfSigned(caOptions("Cross B"));
  TestCert aByB = testing::issueWithIssuerName(caOptions("Cross A"),
                                               X509_get_subject_name(b.cert.get()), b.key.get());
  TestCert bByA = testing::issueWithIssuerName(caOptions("Cross B"),
                                               X509_get_subject_name(a.cert.get()), a.key.get());
  TestCert leaf = testing::issue(clientOptions("Client"), a);
  auto chain = chainFor(leaf.cert.get(), {bByA.cert, aByB.cert});
  // Nine is the leaf plus eight issuers. A change to the limit in chainFor has to change this
  // number too.
  ASSERT_EQ(chain.size(), 9u);
  EXPECT_EQ(chain[0], leaf.der());
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // The leaf names Cross A as issuer, so aByB lands at 1, 3, 5 and 7, and bByA at 2, 4, 6 and 8.
    EXPECT_EQ(chain[i], i % 2 == 1 ? aByB.der() : bByA.der()) << i;
  }
}

TEST(NameText, IsTheRfc2253Form) {
  CertOptions o = clientOptions("Ion, \"Popescu\"");
  o.org = "Firma SRL";
  TestCert c = testing::makeSelfSigned(o);
  // The RFC 2253 form puts a backslash before the comma and the quotes inside a value. Without the
  // C++ escapes, the expected common name reads Ion\, \"Popescu\".
  EXPECT_EQ(nameText(X509_get_subject_name(c.cert.get())), "O=Firma SRL,CN=Ion\\, \\\"Popescu\\\"");
}

// --- describe ---------------------------------------------------------------

TEST(Describe, UsageNamesInOrder) {
  // Takes the options by value, so setting the name here leaves the caller's copy alone.
  // Self-signing is enough because only the usage text is looked at.
  auto usage = [](CertOptions o) {
    o.cn = "U";
    TestCert c = testing::makeSelfSigned(o);
    return describe(testing::credentialOf(c)).Usage;
  };
  CertOptions signing;
  signing.digitalSignature = signing.nonRepudiation = true;
  signing.clientAuth = true;
  EXPECT_EQ(usage(signing), "digitalSignature,nonRepudiation,clientAuth");

  // With neither a key usage nor an extended usage, the result must be an empty string, with no
  // stray comma.
  CertOptions none;
  none.noKeyUsage = true;
  EXPECT_EQ(usage(none), "");

  // Extended usages follow the key usage names and are listed as often as they occur in the
  // certificate, so a repeated one is not merged.
  CertOptions twice;
  twice.keyEncipherment = true;
  twice.clientAuthTwice = true;
  EXPECT_EQ(usage(twice), "keyEncipherment,clientAuth,clientAuth");

  CertOptions server;
  server.nonRepudiation = true;
  server.serverAuth = true;  // other usages are not named
  EXPECT_EQ(usage(server), "nonRepudiation");

  CertOptions ca = caOptions("CA");
  ca.noKeyUsage = false;  // keyCertSign and cRLSign only
  EXPECT_EQ(usage(ca), "");
}

// The serial is expected as lower-case hex with leading zeros dropped digit by digit, not byte by
// byte: 0A1B becomes a1b. The 20-digit case needs more than 64 bits, so the conversion cannot go
// through a built-in integer. A negative serial keeps its minus sign.
TEST(Describe, NamesSerialAndEndOfValidity) {
  struct Case {
    std::string serialHex;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"0A1B", "a1b"},  // decimal 2587
      {"FF", "ff"},    {"00FF", "ff"}, {"01", "1"}, {"0123456789ABCDEF0123", "123456789abcdef0123"},
      {"-0A", "-a"},
  };
  TestCert issuer = testing::makeSelfSigned(caOptions("Emitent Test"));
  for (const Case& c : cases) {
    CertOptions o = clientOptions("Ion Popescu");
    o.serialHex = c.serialHex;
    // This is 6 May 2031, 07:08:09. Every field has a different value, so mixing up two of them,
    // such as day and month, would fail the comparison.
    o.notAfter = std::chrono::sys_days{std::chrono::year{2031} / 5 / 6} + std::chrono::hours{7} +
                 std::chrono::minutes{8} + std::chrono::seconds{9};
    TestCert cert = testing::issue(o, issuer);
    CertEntry e = describe(testing::credentialOf(cert));
    EXPECT_EQ(e.Serial, c.want) << c.serialHex;
    EXPECT_EQ(e.Subject, "Ion Popescu");
    EXPECT_EQ(e.Issuer, "Emitent Test");
    EXPECT_EQ(e.NotAfter, *o.notAfter);
  }

  // Subject holds the common name alone. When there is none it stays empty, and the organisation
  // is not used instead.
  CertOptions noCn = clientOptions("");
  noCn.noCn = true;
  noCn.org = "Fara CN";
  EXPECT_EQ(describe(testing::credentialOf(testing::makeSelfSigned(noCn))).Subject, "");
}

// A certificate that cannot be read is not an error for describe: the credential is passed through
// unchanged and the descriptive fields keep their empty values.
TEST(Describe, OnlyTheCredentialWhenTheFirstCertificateIsMissingOrBroken) {
  TestCert good = testing::makeSelfSigned(clientOptions("Bun"));
  // The third chain is valid DER with one extra byte, which must count as broken. The fourth has a
  // good certificate in second place, which must not be described in place of the first.
  for (std::vector<std::string> chain : std::vector<std::vector<std::string>>{
           {}, {"not DER"}, {good.der() + "x"}, {"not DER", good.der()}}) {
    net::Credential cred;
    cred.chainDer = chain;
    cred.key = good.key;
    CertEntry e = describe(cred);
    EXPECT_EQ(e.TLS.chainDer, chain);
    EXPECT_EQ(e.TLS.key, good.key);
    EXPECT_EQ(e.Subject, "");
    EXPECT_EQ(e.Issuer, "");
    EXPECT_EQ(e.Serial, "");
    EXPECT_EQ(e.Usage, "");
    EXPECT_EQ(e.NotAfter, kZeroTime);
  }
}

// --- choice of source and the PEM path -------------------------------------

class PemFiles : public ::testing::Test {
 protected:
  // Runs before each test of this fixture. The chain file holds the leaf first and then the
  // intermediate, the order the loaded chain must keep, and the root is left out of it.
  void SetUp() override {
    root = testing::makeSelfSigned(caOptions("PEM Root"));
    inter = testing::issue(caOptions("PEM Intermediate"), root);
    CertOptions o = clientOptions("PEM Client");
    o.keyKind = testing::KeyKind::Rsa2048;
    leaf = testing::issue(o, inter);
    chainFile = dir.file("chain.pem");
    keyFile = dir.file("key.pem");
    testing::writeFile(chainFile, leaf.pem() + inter.pem());
    testing::writeFile(keyFile, leaf.keyPem());
  }

  // An empty string leaves that setting unset, which NoSourceUnlessBothFilesOrAModule relies on.
  config::Config pemConfig(const std::string& cert, const std::string& key) {
    config::Config cfg;
    cfg.CertFile = cert;
    cfg.KeyFile = key;
    return cfg;
  }

  testing::TempDir dir;
  TestCert root, inter, leaf;
  std::string chainFile, keyFile;
};

TEST_F(PemFiles, OneEntryWithTheFilesChainAndNoCloser) {
  auto r = ClientCertificates(pemConfig(chainFile, keyFile));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // No module is opened on the PEM path, so closer stays empty. A caller that may get either
  // source has to test it before calling it.
  EXPECT_FALSE(r->closer);
  ASSERT_EQ(r->entries.size(), 1u);
  const CertEntry& e = r->entries[0];
  EXPECT_EQ(e.TLS.chainDer, dersOf({&leaf, &inter}));
  ASSERT_NE(e.TLS.leaf, nullptr);
  EXPECT_EQ(X509_cmp(e.TLS.leaf.get(), leaf.cert.get()), 0);
  // Signs with the loaded key and verifies with the original leaf, which shows that the key works
  // and belongs to that certificate.
  EXPECT_TRUE(testing::signsAndVerifies(e.TLS.key.get(), leaf.cert.get(), "pem"));
  EXPECT_EQ(e.Subject, "PEM Client");
  EXPECT_EQ(e.Issuer, "PEM Intermediate");
  EXPECT_EQ(e.Usage, "digitalSignature,clientAuth");
}

// Each case has a single thing wrong and compares the whole message, so a change of wording in the
// loader has to be made here too.
TEST_F(PemFiles, FailuresAreClearErrors) {
  TestCert stranger = testing::makeSelfSigned(clientOptions("Stranger"));
  std::string onlyKey = dir.file("only-key.pem");
  testing::writeFile(onlyKey, leaf.keyPem());
  std::string strangerKey = dir.file("stranger-key.pem");
  testing::writeFile(strangerKey, stranger.keyPem());
  std::string broken = dir.file("broken.pem");
  // AAAA is valid base64 for three zero bytes. The PEM block is therefore found and decoded, and
  // the failure comes from parsing the certificate inside it, hence the number 1 in the message.
  testing::writeFile(broken, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  std::string encrypted = dir.file("encrypted.pem");
  {
    BIO* bio = BIO_new(BIO_s_mem());
    // With no callback, OpenSSL takes the last argument as the passphrase itself, a
    // zero-terminated string. The parameter is not const, hence the cast.
    PEM_write_bio_PKCS8PrivateKey(bio, leaf.key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                  const_cast<char*>("secret"));
    char* data = nullptr;
    // The returned pointer refers to memory owned by the BIO, so the bytes must be written out
    // before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    testing::writeFile(encrypted, std::string(data, static_cast<std::size_t>(n)));
    BIO_free(bio);
  }
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  struct Case {
    std::string cert, key, text;
  };
  const std::vector<Case> cases = {
      {dir.file("none.pem"), keyFile,
       "reading certificate file " + q(dir.file("none.pem")) + ": No such file or directory"},
      {onlyKey, keyFile, "no certificate found in " + q(onlyKey)},
      {broken, keyFile, "certificate 1 in " + q(broken) + " does not parse"},
      {chainFile, dir.file("none.pem"),
       "reading key file " + q(dir.file("none.pem")) + ": No such file or directory"},
      {chainFile, chainFile, "no private key found in " + q(chainFile)},
      {chainFile, strangerKey,
       "the private key in " + q(strangerKey) + " does not belong to the certificate in " +
           q(chainFile)},
  };
  for (const Case& c : cases) {
    auto r = ClientCertificates(pemConfig(c.cert, c.key));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
  auto enc = ClientCertificates(pemConfig(chainFile, encrypted));
  ASSERT_FALSE(enc.ok());
  // Calling rfind with position 0 makes this a prefix test. The reason after the colon is left
  // open and only shown if the test fails.
  EXPECT_EQ(enc.error().text().rfind("cannot read the private key in " + q(encrypted) + ": ", 0),
            0u)
      << enc.error().text();
}

// Half of a PEM pair counts as no source at all and gives the same message as an empty
// configuration.
TEST_F(PemFiles, NoSourceUnlessBothFilesOrAModule) {
  for (const config::Config& cfg :
       {pemConfig("", ""), pemConfig(chainFile, ""), pemConfig("", keyFile)}) {
    auto r = ClientCertificates(cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "no certificate source: set pkcs11_module (token) or cert_file/key_file (PEM)");
  }
  // A module path wins over the PEM files, even one that cannot be loaded.
  config::Config both = pemConfig(chainFile, keyFile);
  // Nothing creates missing.so, while the PEM pair is valid. Getting the module error shows that
  // the PEM files are not used as a fallback.
  both.PKCS11Module = dir.file("missing.so");
  auto r = ClientCertificates(both);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "opening PKCS#11 module \"" + both.PKCS11Module +
                                  "\": could not load PKCS#11 module \"" + both.PKCS11Module +
                                  "\" (is the token plugged in?)");
}

// --- the token path ---------------------------------------------------------

const char* const kPin = "1234";

// The tokens and certificates are created once and shared by all tests of this suite, so a test
// must not alter them. Each test must also leave the module uninitialised, or the next listing
// would fail.
class TokenCertificates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hsm_ = new testing::SoftHsm();
    root_ = new TestCert(testing::makeSelfSigned(caOptions("Test Root")));
    inter_ = new TestCert(testing::issue(caOptions("Test Intermediate"), *root_));

    // "Firma": an RSA client under the intermediate, an EC client under the
    // root, the two CAs, a key without certificate and a certificate
    // without key.
    slots_["Firma"] = hsm_->addToken("Firma", kPin);
    CertOptions rsa = clientOptions("Ion Popescu");
    rsa.keyKind = testing::KeyKind::Rsa2048;
    rsa.digitalSignature = rsa.nonRepudiation = true;
    rsa.serialHex = "0A1B";
    rsaClient_ = new TestCert(hsm_->addClient("Firma", kPin, rsa, inter_, "01"));
    ecClient_ =
        new TestCert(hsm_->addClient("Firma", kPin, clientOptions("Maria Ionescu"), root_, "02"));
    hsm_->importKey("Firma", kPin, testing::generateKey(testing::KeyKind::EcP256).get(), "03",
                    "key alone");
    hsm_->importCert("Firma", kPin, testing::issue(clientOptions("Fara Cheie"), *inter_).der(),
                     "04", "cert alone");
    hsm_->importCert("Firma", kPin, inter_->der(), "a1", "intermediate");
    hsm_->importCert("Firma", kPin, root_->der(), "a2", "root");

    // "Doar Certificate": certificates only.
    slots_["Doar Certificate"] = hsm_->addToken("Doar Certificate", kPin);
    hsm_->importCert("Doar Certificate", kPin, inter_->der(), "01", "intermediate");
    // This client's key is on "Firma", not here, so no certificate on this token has a key to pair
    // with.
    hsm_->importCert("Doar Certificate", kPin, rsaClient_->der(), "02", "client");

    // "Autosemnat": a self-signed client certificate.
    slots_["Autosemnat"] = hsm_->addToken("Autosemnat", kPin);
    // A null issuer makes addClient produce a self-signed certificate.
    selfSigned_ = new TestCert(
        hsm_->addClient("Autosemnat", kPin, clientOptions("Autosemnat"), nullptr, "01"));

    // "Ed": an Ed25519 key beside a usable one.
    slots_["Ed"] = hsm_->addToken("Ed", kPin);
    hsm_->addClient("Ed", kPin, clientOptions("Ed Client"), root_, "01");
    hsm_->generateKeyPair("Ed", kPin, "EC:edwards25519", "02", "ed25519");
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works if the setup stopped before filling
    // every pointer.
    for (TestCert* c : {root_, inter_, rsaClient_, ecClient_, selfSigned_}) delete c;
    delete hsm_;
  }

  static config::Config tokenConfig(const std::string& label, const std::string& pin = kPin) {
    config::Config cfg;
    cfg.PKCS11Module = hsm_->module();
    cfg.TokenLabel = label;
    cfg.PIN = pin;
    return cfg;
  }

  // ClientCertificates with its standard output.
  static util::Result<Certificates> run(const config::Config& cfg, std::string& out) {
    ::testing::internal::CaptureStdout();
    auto r = ClientCertificates(cfg);
    // Fetching the text also ends the capture, so it is done before the result is returned,
    // whether the call succeeded or not.
    out = ::testing::internal::GetCapturedStdout();
    return r;
  }

  // The token lines, as printed for the module's current tokens.
  static std::string tokenLines() {
    // The expected text is built from a live listing, so the tests do not depend on slot numbers
    // or token order. Call it only while no open Certificates holds the module, because List has
    // to initialise it.
    auto tokens = List(hsm_->module());
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
    // here and the check below returns early.
    EXPECT_TRUE(tokens.ok());
    std::string lines;
    if (!tokens.ok()) return lines;
    for (const TokenInfo& t : *tokens) {
      lines += "   token slot=" + std::to_string(t.ID) + " label=\"" + t.Label + "\"\n";
    }
    return lines;
  }

  // Nothing holds the module: a raw listing initialises it.
  static void expectModuleFree() {
    auto r = List(hsm_->module());
    EXPECT_TRUE(r.ok()) << r.error().text();
  }

  // The pointer refers into the entries of c and is valid only while c lives unchanged. It is null
  // when no subject matches.
  static const CertEntry* bySubject(const Certificates& c, const std::string& cn) {
    for (const CertEntry& e : c.entries) {
      if (e.Subject == cn) return &e;
    }
    return nullptr;
  }

  static testing::SoftHsm* hsm_;
  // Maps each label to the slot addToken returned. The wrong PIN test needs the number for its
  // expected message.
  static std::map<std::string, unsigned long> slots_;
  static TestCert *root_, *inter_, *rsaClient_, *ecClient_, *selfSigned_;
};
testing::SoftHsm* TokenCertificates::hsm_ = nullptr;
std::map<std::string, unsigned long> TokenCertificates::slots_;
TestCert* TokenCertificates::root_ = nullptr;
TestCert* TokenCertificates::inter_ = nullptr;
TestCert* TokenCertificates::rsaClient_ = nullptr;
TestCert* TokenCertificates::ecClient_ = nullptr;
TestCert* TokenCertificates::selfSigned_ = nullptr;

TEST_F(TokenCertificates, ByLabelEveryPairedKeyWithItsChainAndACloser) {
  // Taken before the loop, while the module is free. Inside the loop it stays in use until closer
  // has run.
  const std::string lines = tokenLines();
  for (int run = 0; run < 2; ++run) {  // after the closer, a new call works again
    std::string out;
    // The loop counter hides the method of the same name, hence the explicit this.
    auto r = this->run(tokenConfig("Firma"), out);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(out, lines);
    ASSERT_EQ(r->entries.size(), 2u);  // no entry for the lone key or the lone certificate
    ASSERT_TRUE(r->closer);

    const CertEntry* rsa = bySubject(*r, "Ion Popescu");
    ASSERT_NE(rsa, nullptr);
    // The intermediate has no key on the token, yet it appears here: certificates without keys get
    // no entry of their own but still serve to build chains.
    EXPECT_EQ(rsa->TLS.chainDer, dersOf({rsaClient_, inter_}));
    EXPECT_EQ(rsa->Issuer, "Test Intermediate");
    EXPECT_EQ(rsa->Serial, "a1b");
    EXPECT_EQ(rsa->Usage, "digitalSignature,nonRepudiation,clientAuth");
    ASSERT_NE(rsa->TLS.leaf, nullptr);
    EXPECT_EQ(X509_cmp(rsa->TLS.leaf.get(), rsaClient_->cert.get()), 0);
    EXPECT_TRUE(testing::signsAndVerifies(rsa->TLS.key.get(), rsaClient_->cert.get(), "rsa"));
    // The same RSA key must also produce PSS signatures, which TLS 1.3 requires for RSA client
    // certificates.
    EXPECT_TRUE(testing::signsAndVerifies(rsa->TLS.key.get(), rsaClient_->cert.get(), "pss", true));

    const CertEntry* ec = bySubject(*r, "Maria Ionescu");
    ASSERT_NE(ec, nullptr);
    EXPECT_EQ(ec->TLS.chainDer, dersOf({ecClient_}));  // the root is never sent
    EXPECT_EQ(ec->Issuer, "Test Root");
    EXPECT_TRUE(testing::signsAndVerifies(ec->TLS.key.get(), ecClient_->cert.get(), "ec"));

    ASSERT_TRUE(r->closer().ok());
    EXPECT_TRUE(r->closer().ok());  // a second call does nothing
    // The key object outlives the session on the token. Signing with it after the close must fail
    // cleanly, not crash.
    EXPECT_FALSE(testing::signsAndVerifies(ec->TLS.key.get(), ecClient_->cert.get(), "closed"));
    expectModuleFree();
  }
}

// Which token comes first is left to the module, so the test reads it from the listing and checks
// the outcome that belongs to it.
TEST_F(TokenCertificates, WithoutLabelTheFirstTokenListed) {
  auto tokens = List(hsm_->module());
  ASSERT_TRUE(tokens.ok());
  ASSERT_FALSE(tokens->empty());
  const std::string first = tokens->front().Label;
  const std::string lines = tokenLines();
  std::string out;
  auto r = run(tokenConfig(""), out);
  EXPECT_EQ(out, lines);
  if (first == "Firma") {
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->entries.size(), 2u);
  } else if (first == "Autosemnat") {
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->entries.size(), 1u);
    EXPECT_EQ(r->entries[0].Subject, "Autosemnat");
  } else if (first == "Ed") {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "listing token certificates: unsupported key type: 40");
  } else {
    // Only "Doar Certificate" is left here, and it fails because none of its certificates has a
    // key.
    ASSERT_FALSE(r.ok()) << "first token " << first;
  }
  // Only a successful result has a closer to call. After a failure, ClientCertificates must
  // already have released the module itself, which the next check confirms.
  if (r.ok()) {
    ASSERT_TRUE(r->closer().ok());
  }
  expectModuleFree();
}

TEST_F(TokenCertificates, LabelMustMatchExactly) {
  // These differ from "Firma" by case, by a missing last letter or by a trailing space, and the
  // last one matches nothing. None may select a token.
  for (const std::string label : {"firma", "FIRMA", "Firm", "Firma ", "Nope"}) {
    std::string out;
    auto r = run(tokenConfig(label), out);
    ASSERT_FALSE(r.ok()) << label;
    EXPECT_EQ(r.error().text(),
              "no token with label \"" + label + "\" (available: see list above)");
    // The message points to the list above, so the token lines must be printed even when the label
    // is not found.
    EXPECT_EQ(out, tokenLines());
    expectModuleFree();
  }
}

TEST_F(TokenCertificates, WrongPinThenTheRightOne) {
  std::string out;
  auto r = run(tokenConfig("Firma", "0000"), out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "opening token (slot " + std::to_string(slots_["Firma"]) +
                "): failed to log into long term session: pkcs11: 0xA0: CKR_PIN_INCORRECT (is "
                "the PIN correct?)");
  // The PKCS#11 kind must still be recognisable after the slot and PIN hint have been wrapped
  // around the error.
  EXPECT_TRUE(r.error().is(kPkcs11));
  expectModuleFree();

  // A failed login must leave nothing behind that blocks the next attempt in the same process.
  auto ok = run(tokenConfig("Firma"), out);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  ASSERT_TRUE(ok->closer().ok());
}

TEST_F(TokenCertificates, SelfSignedClientIsItsOwnChain) {
  std::string out;
  auto r = run(tokenConfig("Autosemnat"), out);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->entries.size(), 1u);
  // Self-signed issuers are left out of chains, but the client certificate itself is kept even
  // when it is self-signed.
  EXPECT_EQ(r->entries[0].TLS.chainDer, dersOf({selfSigned_}));
  EXPECT_EQ(r->entries[0].Issuer, "Autosemnat");
  ASSERT_TRUE(r->closer().ok());
}

TEST_F(TokenCertificates, CertificatesWithoutKeysCloseTheContext) {
  std::string out;
  auto r = run(tokenConfig("Doar Certificate"), out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "no certificate with a matching private key found on the token");
  expectModuleFree();
}

// The token also holds a usable client pair, but a single key of an unsupported type makes the
// whole call fail; the usable entry is not returned alone.
TEST_F(TokenCertificates, AnUnsupportedKeyTypeFailsTheListing) {
  std::string out;
  auto r = run(tokenConfig("Ed"), out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "listing token certificates: unsupported key type: 40");
  expectModuleFree();
}

// --- the token path against the fake module --------------------------------

TEST(TokenPathFake, NoTokenAndUnreadableCertificates) {
  const std::string path = testing::FakeModule::path();
  config::Config cfg;
  cfg.PKCS11Module = path;
  cfg.PIN = "1234";
  {
    testing::FakeModule fake("empty");
    auto r = ClientCertificates(cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "no token present in PKCS#11 module \"" + path + "\" (plug in the USB token)");
    // Even when there is no token to open, the module must be finalised before the error is
    // returned.
    EXPECT_FALSE(fake.initialized());
  }
  struct Case {
    std::string scenario, warning, error;
  };
  // Reading the chain and opening the token fail separately. In the second case the read ends with
  // 0x6, which is only printed as a warning; the call goes on to the login, and its 0xA0 becomes
  // the returned error.
  const std::vector<Case> cases = {
      {"session-fails", "open session: pkcs11: 0xE0: CKR_TOKEN_NOT_PRESENT",
       "opening token (slot 4): failed to create long term session: pkcs11: 0xE0: "
       "CKR_TOKEN_NOT_PRESENT (is the PIN correct?)"},
      {"findinit-fails", "find init: pkcs11: 0x6: CKR_FUNCTION_FAILED",
       "opening token (slot 4): failed to log into long term session: pkcs11: 0xA0: "
       "CKR_PIN_INCORRECT (is the PIN correct?)"},
  };
  for (const Case& c : cases) {
    testing::FakeModule fake(c.scenario);
    ::testing::internal::CaptureStdout();
    auto r = ClientCertificates(cfg);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "   token slot=4 label=\"Fake token\"\n"
              "   (avertisment: nu am putut citi lanțul de pe token: " +
                  c.warning + ")\n");
    ASSERT_FALSE(r.ok()) << c.scenario;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_FALSE(fake.initialized()) << c.scenario;
    // Equal counts show that each initialisation along the way was paired with a finalisation,
    // which the final state alone would not prove.
    EXPECT_EQ(fake.inits(), fake.finals()) << c.scenario;
  }
}

}  // namespace
}  // namespace kelvarin::token
