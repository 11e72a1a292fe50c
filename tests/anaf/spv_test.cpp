// The SPV client against the local stand-in over real TLS 1.2: the gateway's
// certificate flow, the calls, and every error text a user may read.
#include <gtest/gtest.h>

#include "anaf/spv.hpp"
#include "fixtures/pki.hpp"
#include "fixtures/spv_standin.hpp"

namespace kelvarin::anaf {
namespace {

using testing::credentialOf;
using testing::SpvAnswer;
using testing::SpvStandin;
using testing::SpvStandinOptions;
using testing::TestCert;
using testing::TestPki;
using Mode = SpvStandinOptions::Mode;

const TestPki& pki() { return TestPki::shared(); }

Endpoint endpointOf(const SpvStandin& server,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  Endpoint e;
  e.baseUrl = server.baseUrl();
  e.extraCaFile = pki().caFile;
  e.timeout = timeout;
  return e;
}

// Builds a new client on each call, and with it a new session: two calls with the same certificate
// go through the gateway flow twice.
std::unique_ptr<Client> clientFor(const SpvStandin& server, const TestCert& cert) {
  return New(credentialOf(cert, {pki().ca}), endpointOf(server));
}

const Message kReceipt{"20.12.2017 12:00:00",
                       "8000000000",
                       "",
                       "recipisa pentru CIF 8000000000",
                       "RECIPISA",
                       "100000000"};
const Message kPayment{"21.12.2017 08:01:02", "8000000000", "4711", "plata", "PLATA", "100000001"};
const Message kOther{"22.12.2017 09:00:00", "8000000001", "", "alt CIF",
                     "DECLARATIE ",         "100000002"};
// The bytes after the first line are not valid UTF-8, so a download that passed through text
// repair would no longer compare equal.
const std::string kPdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3 binary\n";
// 3004 bytes, mostly NUL, so code that took the body for a C string would cut it after four.
const std::string kZip = std::string("PK\x03\x04", 4) + std::string(3000, '\0');

// The last argument is the age in days, which the list calls are measured against. For CIF
// 8000000000, 50 days reach the receipt (2) and the payment (40), 5 days only the receipt, and 1
// day neither. The third message belongs to another CIF and shows up only when no CIF is asked
// for.
void addMessages(SpvStandin& server) {
  server.addMessage(kReceipt, kPdf, 2);
  server.addMessage(kPayment, kZip, 40);
  server.addMessage(kOther, "plain bytes", 1);
}

// The first call pays for the whole certificate flow: the list request, /my.policy with a
// renegotiation that presents the certificate, the nonce hop, and the list request again. The
// later calls ride on the session cookie gained there.
TEST(SpvClient, GatewayFlowThenServedOnTheSession) {
  SpvStandin server;  // gateway mode
  TestCert cert = pki().client("Firma SRL");
  server.acceptCert(cert);
  addMessages(server);
  auto client = clientFor(server, cert);

  auto list = client->ListMessages(50, "8000000000");
  ASSERT_TRUE(list.ok()) << list.error().text();
  EXPECT_EQ(*list, (std::vector<Message>{kReceipt, kPayment}));
  auto recent = client->ListMessages(5, "8000000000");
  ASSERT_TRUE(recent.ok()) << recent.error().text();
  EXPECT_EQ(*recent, (std::vector<Message>{kReceipt}));
  auto all = client->ListMessages(60, "");
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_EQ(all->size(), 3u);

  auto pdf = client->Download("100000000");
  ASSERT_TRUE(pdf.ok()) << pdf.error().text();
  EXPECT_EQ(pdf->data, kPdf);
  EXPECT_EQ(pdf->kind, "pdf");
  auto zip = client->Download("100000001");
  ASSERT_TRUE(zip.ok()) << zip.error().text();
  EXPECT_EQ(zip->data, kZip);
  EXPECT_EQ(zip->kind, "zip");
  auto bin = client->Download("100000002");
  ASSERT_TRUE(bin.ok()) << bin.error().text();
  EXPECT_EQ(bin->kind, "bin");
  auto missing = client->Download("999");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "descarcare 999: Nu aveti dreptul sa descarcati acest mesaj");

  auto reqs = server.requests();
  // Stops before the entries 0 to 3 are read if the flow was shorter than four requests.
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/SPVWS2/rest/listaMesaje?cif=8000000000&zile=50");
  EXPECT_EQ(reqs[0].cookie, "");
  EXPECT_EQ(reqs[1].target, "/my.policy");
  EXPECT_TRUE(reqs[1].renegotiated);
  EXPECT_EQ(reqs[1].presentedCertDer, cert.der());
  EXPECT_EQ(reqs[2].path, "/my.policy_nonce");
  EXPECT_EQ(reqs[3].target, reqs[0].target);
  // Four requests for the first list, then two more lists and four downloads at one each, ten in
  // all. The refused download 999 counts too.
  EXPECT_EQ(reqs.size(), 4u + 6u) << "after the flow every call is one request";
  // Entry 3 is the repeated list request, the first one to carry the session cookie.
  for (std::size_t i = 3; i < reqs.size(); ++i) {
    EXPECT_FALSE(reqs[i].renegotiated) << reqs[i].target;
    EXPECT_TRUE(reqs[i].cookieValue("MRHSession").has_value()) << reqs[i].target;
    EXPECT_EQ(reqs[i].sessionCertDer, cert.der());
  }
  EXPECT_EQ(server.renegotiations(), 1);
}

// The keys go out sorted, cif before zile, and an empty CIF leaves its key out altogether. The
// number of days is passed on unchecked, as the -1 shows.
TEST(SpvClient, QueryKeysInByteOrderAndEscaped) {
  SpvStandin server(SpvStandinOptions{.mode = Mode::plain});
  auto client = New({}, endpointOf(server));
  struct Case {
    std::int64_t days;
    std::string cif;
    std::string target;
  } cases[] = {
      {30, "123", "/SPVWS2/rest/listaMesaje?cif=123&zile=30"},
      {30, "", "/SPVWS2/rest/listaMesaje?zile=30"},
      {5, "RO 12/3", "/SPVWS2/rest/listaMesaje?cif=RO+12%2F3&zile=5"},
      {-1, "ă", "/SPVWS2/rest/listaMesaje?cif=%C4%83&zile=-1"},
  };
  // The answers are dropped on purpose: only the targets the server recorded matter here.
  for (const auto& c : cases) (void)client->ListMessages(c.days, c.cif);
  (void)client->Download("a b/c");
  auto targets = server.targets();
  ASSERT_EQ(targets.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(targets[i], cases[i].target);
  EXPECT_EQ(targets[4], "/SPVWS2/rest/descarcare?id=a+b%2Fc");
}

TEST(SpvClient, AnswersOfTheService) {
  SpvStandin server(SpvStandinOptions{.mode = Mode::plain});
  addMessages(server);
  server.denyCif("9000000000");
  auto client = New({}, endpointOf(server));

  // The newest message of this CIF is two days old, so a one day window finds nothing.
  auto none = client->ListMessages(1, "8000000000");
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE(none->empty()) << "\"Nu exista mesaje\" is an empty list";

  auto denied = client->ListMessages(5, "9000000000");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().text(),
            "listaMesaje: ANAF error: Nu veti drept sa solictati informatii despre CIF=9000000000");
}

// Without a CIF the target is just zile and its number, so the day count picks which prepared
// answer is served. The hint about the certificate belongs to 302, 401 and 403; 404 and 500 give
// the bare status.
TEST(SpvClient, HttpStatusesAndBrokenAnswers) {
  SpvStandin server(SpvStandinOptions{.mode = Mode::plain});
  const std::string base = "/SPVWS2/rest";
  server.answer(base + "/listaMesaje?zile=1", SpvAnswer::html("<p>moved</p>", 302));
  server.answer(base + "/listaMesaje?zile=2", SpvAnswer::html("no", 401));
  server.answer(base + "/listaMesaje?zile=3", SpvAnswer::html("no", 403));
  server.answer(base + "/listaMesaje?zile=4", SpvAnswer::html("no", 404));
  // With status 200 the body {} would read as an empty list, so this case shows that the status is
  // looked at before the body.
  server.answer(base + "/listaMesaje?zile=5", SpvAnswer::json("{}", 500));
  // The status is fine and only the body breaks off, so the failure has to be told as one of
  // reading, with the transport's error kept as its cause.
  SpvAnswer cut = SpvAnswer::json(std::string(4000, 'x'));
  cut.cutAfter = 100;
  server.answer(base + "/descarcare?id=7", cut);
  SpvAnswer late = SpvAnswer::json("{}");
  late.stall = std::chrono::seconds(30);
  server.answer(base + "/listaMesaje?zile=6", late);

  const std::string cert =
      " — the client certificate was not accepted (is it the one enrolled in SPV for this CIF?)";
  struct Case {
    std::int64_t days;
    std::string text;
  } cases[] = {
      {1, "GET /listaMesaje?zile=1: HTTP 302" + cert},
      {2, "GET /listaMesaje?zile=2: HTTP 401" + cert},
      {3, "GET /listaMesaje?zile=3: HTTP 403" + cert},
      {4, "GET /listaMesaje?zile=4: HTTP 404"},
      {5, "GET /listaMesaje?zile=5: HTTP 500"},
  };
  auto client = New({}, endpointOf(server));
  for (const auto& c : cases) {
    auto r = client->ListMessages(c.days, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
  }

  auto body = client->Download("7");
  ASSERT_FALSE(body.ok());
  const util::Error& e = body.error();
  EXPECT_EQ(e.text().rfind("GET /descarcare?id=7: reading body: ", 0), 0u) << e.text();
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->kind(), net::kBody);
  EXPECT_EQ(e.text(), "GET /descarcare?id=7: reading body: " + e.cause()->text());

  // The answer stalls for 30 seconds and this client waits 300 milliseconds, so the wait must end
  // on the client's side. It needs its own client because the timeout is part of the endpoint.
  auto quick = New({}, endpointOf(server, std::chrono::milliseconds(300)));
  auto timedOut = quick->ListMessages(6, "");
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(timedOut.error().is(net::kTimeout));
  ASSERT_NE(timedOut.error().cause(), nullptr);
  EXPECT_EQ(timedOut.error().text(),
            "GET /listaMesaje?zile=6: " + timedOut.error().cause()->text());
}

// A failed exchange names the call by its path and query. The host, port and base path stay out of
// the text.
TEST(SpvClient, ExchangeFailuresNameThePathOnly) {
  int port;
  {
    SpvStandin gone(SpvStandinOptions{.mode = Mode::plain});
    port = gone.port();
  }
  Endpoint e;
  e.baseUrl = "https://127.0.0.1:" + std::to_string(port) + "/SPVWS2/rest";
  e.extraCaFile = pki().caFile;
  e.timeout = std::chrono::seconds(5);
  auto client = New({}, e);
  auto r = client->ListMessages(5, "1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("GET /listaMesaje?cif=1&zile=5: ", 0), 0u) << r.error().text();
  EXPECT_EQ(r.error().text().find("127.0.0.1:" + std::to_string(port) + "/SPVWS2"),
            std::string::npos);
  EXPECT_TRUE(r.error().is(net::kExchange));

  SpvStandinOptions tls13;
  tls13.mode = Mode::plain;
  tls13.tls13Only = true;
  SpvStandin modern(tls13);
  // The client is a temporary that lasts to the end of this statement, while the result outlives
  // it.
  auto refused = New({}, endpointOf(modern))->ListMessages(5, "");
  ASSERT_FALSE(refused.ok()) << "TLS 1.2 exactly";
  EXPECT_TRUE(refused.error().is(net::kExchange));
}

// A certificate the gateway does not accept and no certificate at all end on the same web page. It
// is not an HTTP error, so the text comes from the non-JSON check in the list reader.
TEST(SpvClient, RefusedOrMissingCertificateEndsOnTheHangupPage) {
  SpvStandin server;
  TestCert enrolled = pki().client("Enrolled");
  TestCert stranger = pki().client("Stranger", testing::KeyKind::Rsa2048);
  server.acceptCert(enrolled);
  addMessages(server);
  // The two spaces after the last colon and the one at the end come from the snippet, which turns
  // the tags around the page's text into spaces.
  const std::string expected =
      "listaMesaje: răspuns ne-JSON (content-type \"text/html; charset=utf-8\") — de obicei "
      "certificatul nu a fost acceptat / CIF neînrolat. Răspuns:  Acces respins Certificatul nu "
      "a fost prezentat Accesul la serviciu necesita un certificat digital calificat. ";

  auto refused = clientFor(server, stranger)->ListMessages(5, "8000000000");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), expected);

  auto missing = New({}, endpointOf(server))->ListMessages(5, "8000000000");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), expected);

  auto accepted = clientFor(server, enrolled)->ListMessages(5, "8000000000");
  EXPECT_TRUE(accepted.ok()) << accepted.error().text();
  // The stranger and the enrolled client each presented a certificate; the client without one
  // added nothing to the count.
  EXPECT_EQ(server.certificatesReceived(), 2);
}

// Two clients use one server in turn, first, second, first, to show that the second login neither
// borrows nor disturbs the session of the first.
TEST(SpvClient, SessionsBelongToOneClient) {
  SpvStandin server;
  TestCert a = pki().client("A");
  TestCert b = pki().client("B");
  server.acceptCert(a);
  server.acceptCert(b);
  addMessages(server);
  auto first = clientFor(server, a);
  auto second = clientFor(server, b);
  ASSERT_TRUE(first->ListMessages(60, "").ok());
  ASSERT_TRUE(second->ListMessages(60, "").ok());
  ASSERT_TRUE(first->ListMessages(60, "").ok());

  auto reqs = server.requests();
  // Each client went through the certificate flow on its own; the sessions
  // carry their own certificates.
  ASSERT_EQ(reqs.size(), 9u);
  EXPECT_EQ(reqs[4].cookie, "") << "the second client starts without cookies";
  EXPECT_EQ(reqs[5].presentedCertDer, b.der());
  EXPECT_EQ(reqs[7].sessionCertDer, b.der());
  EXPECT_EQ(reqs[8].sessionCertDer, a.der());
  EXPECT_NE(reqs[7].cookieValue("MRHSession"), reqs[8].cookieValue("MRHSession"));
}

// The server interrupts the session in three ways at different intervals, so that over the twelve
// calls the interruptions also fall together. The caller must notice none of it.
TEST(SpvClient, MidSessionRenegotiationsHopsAndClosedConnections) {
  SpvStandinOptions so;
  so.renegotiateEvery = 2;
  so.nonceHopEvery = 3;
  so.closeAfterAnswers = 2;  // and without close_notify
  SpvStandin server(so);
  TestCert cert = pki().client("Firma SRL");
  server.acceptCert(cert);
  addMessages(server);
  auto client = clientFor(server, cert);
  for (int i = 0; i < 6; ++i) {
    auto r = client->ListMessages(60, "8000000000");
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().text();
    // Three messages are stored, but one belongs to another CIF.
    EXPECT_EQ(r->size(), 2u);
    auto d = client->Download("100000000");
    ASSERT_TRUE(d.ok()) << i << ": " << d.error().text();
    EXPECT_EQ(d->data, kPdf);
  }
  // A lower bound only, since the exact number depends on how the intervals fall together; more
  // than three proves that it kept happening after the first login.
  EXPECT_GT(server.renegotiations(), 3);
  // Equal counts mean that no renegotiation went by without the client presenting its certificate.
  EXPECT_EQ(server.renegotiations(), server.certificatesReceived());
  EXPECT_GT(server.connections(), 3);
}

}  // namespace
}  // namespace kelvarin::anaf
