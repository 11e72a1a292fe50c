// The HTTP layer against a real local TLS server: certificates asked for by
// renegotiation, cookies, redirects, time-outs, compression and the sorting
// of failures.
#include "net/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "fixtures/ingest_standin.hpp"
#include "fixtures/pki.hpp"
#include "fixtures/spv_standin.hpp"

namespace kelvarin::net {
namespace {

using testing::credentialOf;
using testing::KeyKind;
using testing::SpvAnswer;
using testing::SpvRequest;
using testing::SpvStandin;
using testing::SpvStandinOptions;
using testing::TestCert;
using testing::TestPki;
using Mode = SpvStandinOptions::Mode;

const TestPki& pki() { return TestPki::shared(); }

// Options that fit the local test server: its CA is trusted through extraCaFile, and TLS is held
// at 1.2 because renegotiation, which several tests depend on, no longer exists in TLS 1.3. Twenty
// seconds is a ceiling, so that a hung exchange fails rather than blocks the run.
Options baseOptions() {
  Options o;
  o.timeout = std::chrono::seconds(20);
  o.tls12Only = true;
  o.extraCaFile = pki().caFile;
  o.cookieJar = true;
  return o;
}

Options withCert(const TestCert& cert) {
  Options o = baseOptions();
  o.credential = credentialOf(cert, {pki().ca});
  return o;
}

SpvStandinOptions mode(Mode m) {
  SpvStandinOptions o;
  o.mode = m;
  return o;
}

TEST(Client, PresentsItsCertificateOnEveryRenegotiation) {
  for (KeyKind kind : {KeyKind::EcP256, KeyKind::Rsa2048}) {
    SCOPED_TRACE(kind == KeyKind::EcP256 ? "EC" : "RSA");
    TestCert cert = pki().client("Firma SRL", kind);
    SpvStandinOptions so = mode(Mode::direct);
    // The certificate must be presented again at each renegotiation, not once per connection.
    // Three requests have to arrive on connection 1, each with its own renegotiation and the same
    // certificate; a client that opened a new connection instead would fail the last check of the
    // loop below.
    so.renegotiateEveryRequest = true;
    SpvStandin server(so);
    server.acceptCert(cert);
    server.answer("/a", SpvAnswer::json("{\"ok\":1}"));

    Client client(withCert(cert));
    for (int i = 0; i < 3; ++i) {
      auto r = client.get(server.origin() + "/a");
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->contentType, "application/json");
      EXPECT_EQ(r->body, "{\"ok\":1}");
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& req : reqs) {
      EXPECT_TRUE(req.renegotiated);
      EXPECT_EQ(req.presentedCertDer, cert.der());
      // PKCS#1 v1.5 for RSA, never PSS: tokens without raw RSA cannot sign PSS.
      EXPECT_EQ(req.clientSignature, kind == KeyKind::EcP256 ? "id-ecPublicKey" : "rsaEncryption");
      EXPECT_EQ(req.tlsVersion, "TLSv1.2");
      EXPECT_EQ(req.connection, 1u) << "the connection is kept and reused";
    }
  }
}

TEST(Client, PresentsItsCertificateWhateverAuthoritiesTheServerNames) {
  testing::CertOptions otherCa;
  otherCa.cn = "Some Other CA";
  otherCa.ca = true;
  SpvStandinOptions so = mode(Mode::direct);
  // The server's request for a certificate names just this CA, which did not issue the client's. A
  // TLS client may hold its certificate back in that case; here it must be sent all the same.
  so.clientCas = {testing::makeSelfSigned(otherCa)};
  SpvStandin server(so);
  TestCert cert = pki().client("Firma SRL");
  server.acceptCert(cert);
  server.answer("/a", SpvAnswer::json("{}"));
  Client client(withCert(cert));
  auto r = client.get(server.origin() + "/a");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(server.requests().at(0).presentedCertDer, cert.der());
}

TEST(Client, RenegotiationWithoutCertificateFailsAsExchange) {
  SpvStandin server(mode(Mode::direct));
  // The server would take whatever certificate came, so the failure below is due to the client
  // having none to send.
  server.acceptAny(true);
  server.answer("/a", SpvAnswer::json("{}"));
  Client client(baseOptions());
  auto r = client.get(server.origin() + "/a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), kExchange);
  EXPECT_NE(r.error().text().find("handshake failure"), std::string::npos) << r.error().text();
  // The server's alert is its answer, not a connection lost.
  EXPECT_EQ(r.error().fault(), util::Fault::TlsRefused);
  // The client has its failure before the stand-in has finished the exchange.
  ASSERT_TRUE(server.waitForRequests(1));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].renegotiated);
  EXPECT_EQ(server.renegotiations(), 1);
  EXPECT_EQ(server.certificatesReceived(), 0);
}

TEST(Client, CredentialProblemsAreReportedNotHidden) {
  SpvStandin server(mode(Mode::plain));
  server.answer("/a", SpvAnswer::json("{}"));
  TestCert a = pki().client("A");
  TestCert b = pki().client("B");

  // Each copy starts from a sound credential and has one part spoilt, so the error text can be
  // tied to that part. In the text, chain entries are counted from 1: chainDer[0] is "certificate
  // #1".
  Credential mismatched = credentialOf(a);
  mismatched.key = b.key;
  Credential garbage = credentialOf(a);
  garbage.chainDer[0] = "not a certificate";
  Credential keyless = credentialOf(a);
  keyless.key = nullptr;
  struct Case {
    const char* name;
    Credential cred;
    const char* text;
  } cases[] = {
      {"key of another certificate", mismatched, "client certificate key"},
      {"chain not DER", garbage, "certificate #1 of the chain is not valid DER"},
      {"no key", keyless, "client certificate: no private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = baseOptions();
    o.credential = c.cred;
    Client client(o);
    // The constructor reports nothing; a credential that cannot be used comes out as the error of
    // the first request.
    auto r = client.get(server.origin() + "/a");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), kExchange);
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
  }
}

TEST(Client, ServerIsVerifiedAgainstTrustedCas) {
  SpvStandin server(mode(Mode::plain));
  server.answer("/a", SpvAnswer::json("{}"));
  testing::TempDir dir;
  testing::writeFile(dir.file("empty.pem"), "nothing here\n");
  testing::CertOptions otherCa;
  otherCa.cn = "Other CA";
  otherCa.ca = true;
  testing::writeFile(dir.file("other.pem"), testing::makeSelfSigned(otherCa).pem());

  struct Case {
    const char* name;
    std::string caFile;
    const char* text;  // nullptr: succeeds
  } cases[] = {
      {"test CA", pki().caFile, nullptr},
      {"system store only", "", "certificate"},
      {"another CA", dir.file("other.pem"), "certificate"},
      {"file without certificates", dir.file("empty.pem"), "no PEM certificate"},
      {"missing file", dir.file("missing.pem"), "cannot open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = baseOptions();
    // An empty extraCaFile leaves the system's own CAs, which do not know the test CA, so that
    // case fails on verification. The last two cases fail on the file itself: one that holds no
    // certificate or cannot be opened is an error, not something to pass over.
    o.extraCaFile = c.caFile;
    Client client(o);
    auto r = client.get(server.origin() + "/a");
    if (c.text == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), kExchange);
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
  }
}

TEST(Client, CookiesStayWithTheirClient) {
  SpvStandin server(mode(Mode::plain));
  SpvAnswer set = SpvAnswer::json("{}");
  set.headers = {"Set-Cookie: S=abc; path=/; secure", "Set-Cookie: T=1; path=/"};
  server.answer("/set", set);
  server.answer("/next", SpvAnswer::json("{}"));

  Client first(baseOptions());
  Client second(baseOptions());
  Options noJarOptions = baseOptions();
  noJarOptions.cookieJar = false;
  Client noJar(noJarOptions);
  // The order matters: requests are recorded in the order made, so reqs[0] and reqs[1] are the two
  // /set calls, and reqs[2], [3] and [4] are /next from first, second and noJar.
  ASSERT_TRUE(first.get(server.origin() + "/set").ok());
  ASSERT_TRUE(noJar.get(server.origin() + "/set").ok());
  ASSERT_TRUE(first.get(server.origin() + "/next").ok());
  ASSERT_TRUE(second.get(server.origin() + "/next").ok());
  ASSERT_TRUE(noJar.get(server.origin() + "/next").ok());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[2].cookieValue("S"), "abc");
  EXPECT_EQ(reqs[2].cookieValue("T"), "1");
  EXPECT_EQ(reqs[3].cookie, "") << "another client's jar";
  EXPECT_EQ(reqs[4].cookie, "") << "a client without a jar";
  auto jar = first.cookies();
  std::sort(jar.begin(), jar.end());
  EXPECT_EQ(jar, (std::vector<std::string>{"S=abc", "T=1"}));
  EXPECT_TRUE(second.cookies().empty());
}

TEST(Client, FollowsTenRedirectsAndFailsOnTheEleventh) {
  SpvStandin server(mode(Mode::plain));
  // /hop/N redirects to /hop/N-1; /hop/0 answers. The cookie set on the way
  // must travel along.
  server.handle([](const SpvRequest& req) -> std::optional<SpvAnswer> {
    if (req.path.rfind("/hop/", 0) != 0) return std::nullopt;
    int n = std::stoi(req.path.substr(5));
    if (n == 0) return SpvAnswer::json("{\"cookie\":\"" + req.cookie + "\"}");
    SpvAnswer a = SpvAnswer::redirect("/hop/" + std::to_string(n - 1));
    // Set on the answer of hop 3, the cookie can reach hops 2, 1 and 0; hop 0 puts what it
    // received into its body, which is how the test sees it.
    if (n == 3) a.headers.push_back("Set-Cookie: hop=3; path=/");
    return a;
  });
  Client client(baseOptions());
  // From /hop/10 the redirects go 10 to 9 and on down to 1 to 0, ten in all, and then comes the
  // answer. From /hop/11 there is one more, and the client gives up with an error instead of
  // returning the last redirect.
  auto ten = client.get(server.origin() + "/hop/10");
  ASSERT_TRUE(ten.ok()) << ten.error().text();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "{\"cookie\":\"hop=3\"}");

  auto eleven = client.get(server.origin() + "/hop/11");
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().kind(), kExchange);
  EXPECT_NE(eleven.error().text().find("redirect"), std::string::npos) << eleven.error().text();
}

TEST(Client, RedirectWithoutLocationIsTheFinalAnswer) {
  SpvStandin server(mode(Mode::plain));
  SpvAnswer a = SpvAnswer::html("<p>moved</p>", 302);
  server.answer("/a", a);
  SpvAnswer none = SpvAnswer::json("gone", 404);
  // No Content-Type header is sent; the client must give an empty contentType, not fail.
  none.contentType = std::nullopt;
  server.answer("/none", none);
  Client client(baseOptions());
  auto r = client.get(server.origin() + "/a");
  // A 302 without a target and a 404 are both results, not errors: the exchange was completed, and
  // what the status means is left to the caller.
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "<p>moved</p>");
  auto n = client.get(server.origin() + "/none");
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(n->status, 404);
  EXPECT_EQ(n->contentType, "");
  EXPECT_EQ(n->body, "gone");
}

TEST(Client, TimeOutCoversTheWholeExchange) {
  SpvStandin server(mode(Mode::plain));
  SpvAnswer late = SpvAnswer::json("{}");
  late.stall = std::chrono::seconds(30);
  server.answer("/late", late);
  SpvAnswer slowBody = SpvAnswer::json("{\"a\":1}");
  slowBody.stallBody = std::chrono::seconds(30);
  server.answer("/slow-body", slowBody);

  server.answer("/quick", SpvAnswer::json("{}"));

  Options o = baseOptions();
  o.timeout = std::chrono::milliseconds(300);
  Client client(o);
  auto r = client.get(server.origin() + "/late");
  ASSERT_FALSE(r.ok());
  // The kind is kExchange when the headers have not come and kBody when the time runs out after
  // them; kTimeout holds in both, so a caller can tell a time-out from other failures of the same
  // kind.
  EXPECT_EQ(r.error().kind(), kExchange);
  EXPECT_TRUE(r.error().is(kTimeout));
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();

  // The headers come at once on a connection already open; the body never.
  Options roomy = baseOptions();
  // Two seconds, not 300 milliseconds, leave room for connecting and the TLS handshake in the
  // first request, on whose connection /slow-body then runs.
  roomy.timeout = std::chrono::seconds(2);
  Client second(roomy);
  ASSERT_TRUE(second.get(server.origin() + "/quick").ok());
  auto b = second.get(server.origin() + "/slow-body");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind(), kBody);
  EXPECT_TRUE(b.error().is(kTimeout));
}

// The run's stop reaches an exchange under way, before its answer or in the
// middle of its body, within a second; once stopped, no exchange begins.
TEST(Client, AStopEndsTheExchangeUnderWayWithinASecond) {
  SpvStandin server(mode(Mode::plain));
  SpvAnswer late = SpvAnswer::json("{}");
  late.stall = std::chrono::seconds(30);
  server.answer("/late", late);
  SpvAnswer slowBody = SpvAnswer::json("{\"a\":1}");
  slowBody.stallBody = std::chrono::seconds(30);
  server.answer("/slow-body", slowBody);
  server.answer("/quick", SpvAnswer::json("{}"));
  struct Case {
    const char* path;
    std::string_view kind;
  };
  const Case cases[] = {{"/late", kExchange}, {"/slow-body", kBody}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::stop_source stop;
    Client client(baseOptions());
    client.watch(stop.get_token());
    // This request opens the connection, so the time measured below holds no connecting or
    // handshake. It also shows that watching a token does not disturb a normal request.
    ASSERT_TRUE(client.get(server.origin() + "/quick").ok());
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.request_stop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = client.get(server.origin() + c.path);
    const auto took = std::chrono::steady_clock::now() - t0;
    // Joined before the ASSERT, which returns from the test when it fails; destroying a thread
    // that is still joinable ends the process.
    stopper.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fault(), util::Fault::Stopped) << r.error().text();
    EXPECT_EQ(r.error().kind(), c.kind);
    // The stop comes 300 ms after the thread starts, then the client has one second, with another
    // 300 ms of slack for a busy machine.
    EXPECT_LT(took, std::chrono::milliseconds(1300 + 300));
    // Stopped for good: the next exchange does not even connect.
    const int before = server.connections();
    auto again = client.get(server.origin() + "/quick");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().fault(), util::Fault::Stopped);
    EXPECT_EQ(server.connections(), before);
  }
}

TEST(Client, RefusesAServerThatSpeaksOnlyTls13) {
  SpvStandinOptions so = mode(Mode::plain);
  so.tls13Only = true;
  SpvStandin server(so);
  server.answer("/a", SpvAnswer::json("{}"));
  Client tls12(baseOptions());
  auto r = tls12.get(server.origin() + "/a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), kExchange);
  EXPECT_NE(r.error().text().find("protocol version"), std::string::npos) << r.error().text();
  // The alert came before any certificate was asked for: the TLS spoken is
  // refused, not a certificate.
  EXPECT_EQ(r.error().fault(), util::Fault::TlsUnspoken);

  Options any = baseOptions();
  any.tls12Only = false;
  Client client(any);
  auto ok = client.get(server.origin() + "/a");
  EXPECT_TRUE(ok.ok()) << ok.error().text();
}

TEST(Client, DecodesGzipAndChunkedAnswers) {
  SpvStandin server(mode(Mode::plain));
  std::string big(100000, 'x');
  SpvAnswer gz = SpvAnswer::json(big);
  gz.gzip = true;
  server.answer("/gz", gz);
  SpvAnswer chunked = SpvAnswer::json("{\"c\":true}");
  chunked.chunked = true;
  server.answer("/chunked", chunked);
  Client client(baseOptions());
  auto r = client.get(server.origin() + "/gz");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, big);
  EXPECT_NE(server.requests()[0].header("Accept-Encoding").find("gzip"), std::string::npos);
  auto c = client.get(server.origin() + "/chunked");
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->body, "{\"c\":true}");

  // Raw codings as a server may send them.
  struct Case {
    const char* path;
    std::string body;
    const char* encoding;
    std::string expected;
  } cases[] = {
      {"/two-members", testing::gzipBytes("first ") + testing::gzipBytes("second"), "gzip",
       "first second"},
      {"/upper-case", testing::gzipBytes("abc"), "GZIP", "abc"},
      {"/empty", "", "gzip", ""},
      {"/other-coding", "raw bytes", "br", "raw bytes"},
  };
  for (const auto& k : cases) {
    SpvAnswer a = SpvAnswer::json(k.body);
    a.headers = {std::string("Content-Encoding: ") + k.encoding};
    server.answer(k.path, a);
  }
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = client.get(server.origin() + k.path);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // A gzip body may consist of several members one after another, and decoding must go on after
    // the first. Coding names ignore case, an empty body is not a broken gzip stream, and a coding
    // the client does not decode is handed over as it came.
    EXPECT_EQ(r->body, k.expected);
  }
}

TEST(Client, BodyThatBreaksOffIsABodyError) {
  SpvStandin server(mode(Mode::plain));
  SpvAnswer cut = SpvAnswer::json(std::string(5000, 'a'));
  cut.cutAfter = 1000;
  server.answer("/cut", cut);
  SpvAnswer longer = SpvAnswer::json("short");
  // Announces 100 bytes and sends 5. With the connection closed the client learns at once that the
  // rest is missing; on an open one it would wait until its time-out, and the last check of the
  // loop would fail.
  longer.contentLength = 100;
  longer.close = true;
  server.answer("/longer", longer);
  SpvAnswer chunkCut = SpvAnswer::json(std::string(5000, 'c'));
  chunkCut.chunked = true;
  chunkCut.cutAfter = 10;
  server.answer("/chunk-cut", chunkCut);
  SpvAnswer gzCut = SpvAnswer::json(std::string(5000, 'g'));
  gzCut.gzip = true;
  gzCut.cutAfter = 10;
  server.answer("/gz-cut", gzCut);
  SpvAnswer badGzip = SpvAnswer::json("not gzip at all");
  badGzip.headers = {"Content-Encoding: gzip"};
  server.answer("/bad-gzip", badGzip);
  // Content-Length matches what is sent, but the gzip stream inside stops
  // short: the answer is cut all the same.
  std::string whole = testing::gzipBytes(std::string(5000, 'h'));
  // A gzip member ends with eight bytes of checksum and length. Without the last 6 the compressed
  // data is still whole and just this trailer is short, so the client has to insist on the end of
  // the stream, not merely on having decoded some data.
  SpvAnswer shortGzip = SpvAnswer::json(whole.substr(0, whole.size() - 6));
  shortGzip.headers = {"Content-Encoding: gzip"};
  server.answer("/short-gzip", shortGzip);
  // Bytes after the end that do not begin another member are an error, unlike the two joined
  // members that the test above decodes.
  SpvAnswer gzipTail = SpvAnswer::json(whole + "trailing");
  gzipTail.headers = {"Content-Encoding: gzip"};
  server.answer("/gzip-tail", gzipTail);

  Client client(baseOptions());
  for (const char* path :
       {"/cut", "/longer", "/chunk-cut", "/gz-cut", "/bad-gzip", "/short-gzip", "/gzip-tail"}) {
    SCOPED_TRACE(path);
    auto r = client.get(server.origin() + path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), kBody) << r.error().text();
    EXPECT_FALSE(r.error().is(kTimeout));
  }
}

TEST(Client, CompleteAnswerOnAConnectionClosedWithoutCloseNotify) {
  for (bool closeNotify : {false, true}) {
    SCOPED_TRACE(closeNotify ? "with close_notify" : "without close_notify");
    SpvStandinOptions so = mode(Mode::plain);
    // The server hangs up after each answer, so three requests need three connections. An answer
    // that arrived whole must not become an error because close_notify is missing.
    so.closeAfterAnswers = 1;
    so.closeNotify = closeNotify;
    SpvStandin server(so);
    server.answer("/a", SpvAnswer::json("{\"whole\":true}"));
    Client client(baseOptions());
    for (int i = 0; i < 3; ++i) {
      auto r = client.get(server.origin() + "/a");
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->body, "{\"whole\":true}");
    }
    EXPECT_EQ(server.connections(), 3);
  }
}

TEST(Client, RetriesARequestWhoseReusedConnectionDied) {
  // Every reused connection is closed as the request comes: each request
  // after the first dies once and must be sent again on a new connection,
  // however long the client has lived.
  SpvStandinOptions so = mode(Mode::plain);
  so.dropReused = true;
  SpvStandin server(so);
  server.answer("/a", SpvAnswer::json("{}"));
  Client client(baseOptions());
  for (int i = 0; i < 10; ++i) {
    auto r = client.get(server.origin() + "/a");
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().text();
  }
  // Request 1 opens connection 1. Request 2 reuses it, is dropped and goes out again on connection
  // 2, which request 3 then reuses, and so on: ten requests make ten connections and nine drops.
  EXPECT_EQ(server.connections(), 10);
  auto reqs = server.requests();
  EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](const SpvRequest& r) { return r.dropped; }),
            9);
}

TEST(Client, NoProxyUnlessAskedForAndNeverForLoopback) {
  SpvStandin server(mode(Mode::plain));
  server.answer("/a", SpvAnswer::json("{}"));
  // A plain HTTP endpoint that records what reaches it plays the proxy.
  auto proxy = kelvarin::testing::IngestStandin::plain();
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy->port());
  ::setenv("https_proxy", proxyUrl.c_str(), 1);
  ::setenv("http_proxy", proxyUrl.c_str(), 1);
  ::setenv("no_proxy", "", 1);
  // Made while the proxy variables are set, but without proxyFromEnvironment: they must have no
  // effect on it.
  Client direct(baseOptions());
  auto r = direct.get(server.origin() + "/a");
  Options env = baseOptions();
  env.proxyFromEnvironment = true;
  Client viaEnv(env);
  // This machine's own endpoints go straight, as Go's environment proxy has it.
  auto loop = viaEnv.get(server.origin() + "/a");
  // Any other host goes through the proxy (which answers without any lookup).
  auto far = viaEnv.get("http://ingest.kelvarin.invalid/api");
  ::unsetenv("https_proxy");
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  // Checked after the variables are removed: they belong to the whole process, and an ASSERT
  // failing earlier would leave them set for later tests.
  EXPECT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(loop.ok()) << loop.error().text();
  ASSERT_TRUE(far.ok()) << far.error().text();
  // One request at the proxy: the far one. Had either request to the server gone that way, there
  // would be more. A proxy is sent the full URL as target, and names under .invalid do not
  // resolve, so a direct attempt could not have been answered.
  ASSERT_EQ(proxy->requestCount(), 1u);
  EXPECT_EQ(proxy->requests()[0].target, "http://ingest.kelvarin.invalid/api");
}

TEST(Client, PostsAMultipartForm) {
  SpvStandin server(mode(Mode::plain));
  server.answer("/up", SpvAnswer::json("{\"stored\":true}", 201));
  Client client(baseOptions());
  // The length is given because the data holds a zero byte, at which a plain C string would end: 8
  // characters, the zero, 0xff and 7 more make 17.
  std::string file("%PDF-1.4\0\xff binary", 17);
  // A part is name, content, file name and type. Parts with an empty file name and type must go
  // out without filename and Content-Type, and an empty value must still be sent as a part.
  std::vector<FormPart> parts{
      {"anaf_message_id", "123", "", ""},
      {"detalii", "factură nr. 1", "", ""},
      {"empty", "", "", ""},
      {"file", file, "mesaj.pdf", "application/octet-stream"},
  };
  auto r = client.postForm(server.origin() + "/up", parts, {"Authorization: Bearer k3y"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"stored\":true}");

  // A GET after the POST is a plain GET again.
  server.answer("/after", SpvAnswer::json("{}"));
  ASSERT_TRUE(client.get(server.origin() + "/after").ok());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const SpvRequest& post = reqs[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.header("Authorization"), "Bearer k3y");
  // libcurl can add "Expect: 100-continue" to a POST and wait for the server's reply before
  // sending the body; the header must be absent here.
  EXPECT_EQ(post.header("Expect"), "");
  std::string ct = post.header("Content-Type");
  ASSERT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u) << ct;
  // The boundary is chosen by the sender, so it is taken from the header and the expected body is
  // built around it, then compared byte for byte.
  std::string boundary = ct.substr(std::string("multipart/form-data; boundary=").size());
  std::string expected =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"anaf_message_id\"\r\n\r\n123\r\n"
      "--" +
      boundary +
      "\r\nContent-Disposition: form-data; name=\"detalii\"\r\n\r\nfactură nr. 1\r\n"
      "--" +
      boundary +
      "\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n"
      "--" +
      boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"mesaj.pdf\""
      "\r\nContent-Type: application/octet-stream\r\n\r\n" +
      file +
      "\r\n"
      "--" +
      boundary + "--\r\n";
  EXPECT_EQ(post.body, expected);
  // The method and body of the POST must not linger in the client for its next request.
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
}

// The program refuses to start with a libcurl on another TLS library; the
// build here must pass its own check.
TEST(Client, LibcurlDoesTlsWithOpenSsl) { EXPECT_TRUE(RequireOpenSslBackend().ok()); }

}  // namespace
}  // namespace kelvarin::net
