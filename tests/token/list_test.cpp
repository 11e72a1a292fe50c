// Token discovery: the raw PKCS#11 listing against a fake module (for what a
// real token cannot show) and against SoftHSM tokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/pki.hpp"
#include "fixtures/softhsm.hpp"
#include "helpers.hpp"
#include "token/context.hpp"
#include "token/internal.hpp"
#include "token/pkcs11_raw.hpp"
#include "token/token.hpp"

namespace kelvarin::token {
namespace {

using testing::FakeModule;

TEST(Pkcs11Error, NamesEveryStandardValueAndNothingElse) {
  struct Case {
    CK_RV rv;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0x0, "pkcs11: 0x0: CKR_OK"},
      {0xA0, "pkcs11: 0xA0: CKR_PIN_INCORRECT"},
      {0x191, "pkcs11: 0x191: CKR_CRYPTOKI_ALREADY_INITIALIZED"},
      {0x1B, "pkcs11: 0x1B: CKR_ACTION_PROHIBITED"},
      {0xF0, "pkcs11: 0xF0: CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
      {0x1B5, "pkcs11: 0x1B5: CKR_EXCEEDED_MAX_ITERATIONS"},
      {0x1B9, "pkcs11: 0x1B9: CKR_PUBLIC_KEY_INVALID"},
      {0x200, "pkcs11: 0x200: CKR_FUNCTION_REJECTED"},
      {0x80000000, "pkcs11: 0x80000000: CKR_VENDOR_DEFINED"},
      // Values the standard leaves unnamed.
      {0x4, "pkcs11: 0x4: "},
      {0x1C0, "pkcs11: 0x1C0: "},
      {0x80000001, "pkcs11: 0x80000001: "},
  };
  for (const Case& c : cases) {
    util::Error e = pkcs11Error(c.rv);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_TRUE(e.is(kPkcs11));
  }
}

TEST(TrimLabel, RemovesTrailingBlanksAndNulsOnly) {
  auto field = [](std::string s, char fill) {
    s.resize(32, fill);
    return s;
  };
  std::string nulsThenBlanks = "Mix";
  nulsThenBlanks.append(4, '\0');
  struct Case {
    std::string field;
    std::string want;
  };
  const std::vector<Case> cases = {
      {field("Token", ' '), "Token"},
      {field("Token", '\0'), "Token"},
      {field(nulsThenBlanks, ' '), "Mix"},
      {field(std::string("A \0 B", 5), ' '), std::string("A \0 B", 5)},
      {field("  Lead", ' '), "  Lead"},
      {field("Tab\t", ' '), "Tab\t"},
      {field("", ' '), ""},
      {field("", '\0'), ""},
      {field("Ăla șî țară", ' '), "Ăla șî țară"},
      {std::string(32, 'x'), std::string(32, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(trimLabel(c.field), c.want);
}

TEST(List, ModulesThatCannotBeLoaded) {
  testing::TempDir dir;
  std::string text = dir.file("module.so");
  testing::writeFile(text, "not a shared library\n");
  const std::vector<std::string> paths = {
      dir.file("missing.so"),
      text,
      dir.path(),  // a folder
      KELVARIN_NO_FUNCTION_LIST_PATH,
  };
  for (const std::string& path : paths) {
    auto r = List(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().text(), "could not load PKCS#11 module \"" + path + "\"");
  }
}

TEST(List, FakeModuleLabelsInSlotOrderWithoutUnreadableSlot) {
  FakeModule fake("labels");
  auto r = List(FakeModule::path());
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::vector<TokenInfo> want = {
      {7, "Padded"}, {3, "Nul"}, {9, "Mix"}, {12, "  Lead\t"}, {20, ""}, {21, "\xff\xfeX"},
  };
  EXPECT_EQ(*r, want);
  EXPECT_EQ(fake.inits(), 1);
  EXPECT_EQ(fake.finals(), 1);
  EXPECT_FALSE(fake.initialized());

  // The module was finalised, so a second call initialises it again.
  auto again = List(FakeModule::path());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, want);
  EXPECT_EQ(fake.inits(), 2);
  EXPECT_EQ(fake.finals(), 2);
}

TEST(List, NoTokenIsAnEmptyListWithoutError) {
  FakeModule fake("empty");
  auto r = List(FakeModule::path());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(fake.initialized());
}

TEST(List, FailuresAndWhatIsFinalised) {
  struct Case {
    std::string scenario;
    std::string text;
    int finals;  // C_Finalize calls the failure leaves behind
  };
  const std::vector<Case> cases = {
      // A failed initialisation is never followed by C_Finalize.
      {"init-fails", "initialising PKCS#11 module: pkcs11: 0x6: CKR_FUNCTION_FAILED", 0},
      {"slotlist-fails", "listing slots: pkcs11: 0x30: CKR_DEVICE_ERROR", 1},
  };
  for (const Case& c : cases) {
    FakeModule fake(c.scenario);
    auto r = List(FakeModule::path());
    ASSERT_FALSE(r.ok()) << c.scenario;
    EXPECT_EQ(r.error().text(), c.text);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_TRUE(r.error().cause()->is(kPkcs11));
    EXPECT_EQ(fake.finals(), c.finals) << c.scenario;
    EXPECT_FALSE(fake.initialized()) << c.scenario;
  }
}

TEST(List, ModuleHeldElsewhereIsLeftInitialised) {
  FakeModule fake("labels");
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  ASSERT_EQ(fake.fn()->C_Initialize(&args), CKR_OK);
  auto r = List(FakeModule::path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "initialising PKCS#11 module: pkcs11: 0x191: CKR_CRYPTOKI_ALREADY_INITIALIZED");
  EXPECT_TRUE(fake.initialized());
  EXPECT_EQ(fake.finals(), 0);
}

TEST(CollectAllCerts, SkipsObjectsThatCannotBeReadOrParsed) {
  testing::TempDir dir;
  testing::CertOptions opts;
  opts.cn = "Collected";
  testing::TestCert cert = testing::makeSelfSigned(opts);
  std::string certFile = dir.file("cert.der");
  testing::writeFile(certFile, cert.der());
  setenv("KELVARIN_FAKE_P11_CERT", certFile.c_str(), 1);
  FakeModule fake("certs");
  auto r = collectAllCerts(FakeModule::path(), 4);
  unsetenv("KELVARIN_FAKE_P11_CERT");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Objects: valid, empty, not DER, unreadable, valid, valid plus a byte.
  ASSERT_EQ(r->size(), 2u);
  for (const auto& x : *r) EXPECT_EQ(X509_cmp(x.get(), cert.cert.get()), 0);
  EXPECT_FALSE(fake.initialized());
}

TEST(CollectAllCerts, Failures) {
  struct Case {
    std::string scenario;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"init-fails", "init: pkcs11: 0x6: CKR_FUNCTION_FAILED"},
      {"session-fails", "open session: pkcs11: 0xE0: CKR_TOKEN_NOT_PRESENT"},
      {"findinit-fails", "find init: pkcs11: 0x6: CKR_FUNCTION_FAILED"},
  };
  for (const Case& c : cases) {
    FakeModule fake(c.scenario);
    auto r = collectAllCerts(FakeModule::path(), 4);
    ASSERT_FALSE(r.ok()) << c.scenario;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_FALSE(fake.initialized()) << c.scenario;
  }
  auto missing = collectAllCerts("/nonexistent/module.so", 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "could not load PKCS#11 module \"/nonexistent/module.so\"");
}

TEST(ContextOpen, FailuresLeaveNothingOpen) {
  struct Case {
    std::string scenario;
    std::string path;
    unsigned long slot;
    bool heldElsewhere;
    std::string text;
  };
  const std::string fake = FakeModule::path();
  const std::vector<Case> cases = {
      {"labels", "/nonexistent/module.so", 1, false,
       "failed to create module context: failed to open module"},
      {"init-fails", fake, 7, false,
       "failed to create module context: failed to initialize module: pkcs11: 0x6: "
       "CKR_FUNCTION_FAILED"},
      {"labels", fake, 7, true,
       "failed to create module context: failed to initialize module: pkcs11: 0x191: "
       "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
      {"slotlist-fails", fake, 7, false, "failed to list PKCS#11 slots"},
      {"empty", fake, 7, false, "could not find PKCS#11 token: no token in slot 7"},
      {"labels", fake, 99, false, "could not find PKCS#11 token: no token in slot 99"},
      {"session-fails", fake, 4, false,
       "failed to create long term session: pkcs11: 0xE0: CKR_TOKEN_NOT_PRESENT"},
      {"certs", fake, 4, false,
       "failed to log into long term session: pkcs11: 0xA0: CKR_PIN_INCORRECT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario + " slot " + std::to_string(c.slot));
    FakeModule module(c.scenario);
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    if (c.heldElsewhere) {
      ASSERT_EQ(module.fn()->C_Initialize(&args), CKR_OK);
    }
    auto r = Context::open(c.path, c.slot, "1234");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(module.initialized(), c.heldElsewhere);
    EXPECT_EQ(module.finals(), c.heldElsewhere ? 0 : module.inits());
  }
}

// SoftHSM: real tokens, each with its own slot identifier.
class SoftHsmList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hsm_ = new testing::SoftHsm();
    slotA_ = hsm_->addToken("Alfa", "1234");
    slotB_ = hsm_->addToken("Beta SRL", "1234");
    testing::CertOptions opts;
    opts.cn = "Client Alfa";
    opts.clientAuth = true;
    cert_ = new testing::TestCert(hsm_->addClient("Alfa", "1234", opts, nullptr, "01"));
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete hsm_;
  }
  static testing::SoftHsm* hsm_;
  static testing::TestCert* cert_;
  static unsigned long slotA_, slotB_;
};
testing::SoftHsm* SoftHsmList::hsm_ = nullptr;
testing::TestCert* SoftHsmList::cert_ = nullptr;
unsigned long SoftHsmList::slotA_ = 0;
unsigned long SoftHsmList::slotB_ = 0;

TEST_F(SoftHsmList, EveryTokenWithItsSlotAndTwiceInARow) {
  for (int round = 0; round < 2; ++round) {
    auto r = List(hsm_->module());
    ASSERT_TRUE(r.ok()) << r.error().text();
    // SoftHSM also shows its free slot, with a token that has no label yet.
    std::vector<TokenInfo> labelled;
    for (const TokenInfo& t : *r) {
      if (!t.Label.empty()) labelled.push_back(t);
    }
    ASSERT_EQ(labelled.size(), 2u);
    for (const TokenInfo& t : labelled) {
      if (t.Label == "Alfa")
        EXPECT_EQ(t.ID, slotA_);
      else
        EXPECT_EQ(t, (TokenInfo{slotB_, "Beta SRL"}));
    }
  }
}

TEST_F(SoftHsmList, WhileAContextHoldsTheModuleListFailsAndTheContextKeepsSigning) {
  auto ctx = Context::open(hsm_->module(), slotA_, "1234");
  ASSERT_TRUE(ctx.ok()) << ctx.error().text();
  auto creds = (*ctx)->pairedCredentials();
  ASSERT_TRUE(creds.ok()) << creds.error().text();
  ASSERT_EQ(creds->size(), 1u);
  EVP_PKEY* key = (*creds)[0].key.get();
  ASSERT_TRUE(testing::signsAndVerifies(key, cert_->cert.get(), "before"));

  auto r = List(hsm_->module());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "initialising PKCS#11 module: pkcs11: 0x191: CKR_CRYPTOKI_ALREADY_INITIALIZED");
  EXPECT_TRUE(testing::signsAndVerifies(key, cert_->cert.get(), "after"));

  ASSERT_TRUE((*ctx)->close().ok());
  // Closed: the module is finalised, the key no longer signs, List works.
  EXPECT_FALSE(testing::signsAndVerifies(key, cert_->cert.get(), "closed"));
  auto after = List(hsm_->module());
  EXPECT_TRUE(after.ok()) << after.error().text();
}

TEST_F(SoftHsmList, ContextsOnOneModuleShareItUntilTheLastCloses) {
  auto first = Context::open(hsm_->module(), slotA_, "1234");
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = Context::open(hsm_->module(), slotB_, "1234");
  ASSERT_TRUE(second.ok()) << second.error().text();
  auto again = Context::open(hsm_->module(), slotA_, "1234");
  ASSERT_TRUE(again.ok()) << again.error().text();

  auto creds = (*again)->pairedCredentials();
  ASSERT_TRUE(creds.ok()) << creds.error().text();
  ASSERT_EQ(creds->size(), 1u);
  EVP_PKEY* key = (*creds)[0].key.get();

  ASSERT_TRUE((*first)->close().ok());
  ASSERT_TRUE((*second)->close().ok());
  // The module stays initialised for the context still open, which signs.
  EXPECT_FALSE(List(hsm_->module()).ok());
  EXPECT_TRUE(testing::signsAndVerifies(key, cert_->cert.get(), "shared"));

  again->reset();  // dropping the last context closes it
  EXPECT_FALSE(testing::signsAndVerifies(key, cert_->cert.get(), "gone"));
  auto after = List(hsm_->module());
  EXPECT_TRUE(after.ok()) << after.error().text();
}

}  // namespace
}  // namespace kelvarin::token
