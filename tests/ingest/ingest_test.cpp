// The ingest client against a real local endpoint: what arrives on the wire,
// and which answers count as success.
#include "ingest/ingest.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>

#include "fixtures/ingest_standin.hpp"
#include "fixtures/pki.hpp"

namespace kelvarin::ingest {
namespace {

using namespace std::chrono_literals;
using testing::IngestAnswer;
using testing::IngestRequest;
using testing::IngestStandin;

// The names are compared as a set in expectForm, so their order here is free. fieldOf needs a
// matching branch for a name added here, because a name it doesn't know falls through to Detalii.
const std::vector<std::string> kTextParts = {"anaf_message_id", "tip",           "cif",
                                             "data_creare",     "id_solicitare", "detalii"};

// The six values differ from one another, so a client that swaps two parts fails the comparison in
// expectForm. Detalii carries double quotes and non-ASCII letters to show that the text goes out
// without escaping or re-encoding.
anaf::Message sampleMessage() {
  anaf::Message m;
  m.DataCreare = "202403151230";
  m.CIF = "RO12345678";
  m.IDSolicit = "5012345678";
  m.Detalii = "Factura cu id_incarcare=5012345678 emisă de cif_emitent=8000000000 pentru \"ŞĂŢÎÂ\"";
  m.Tip = "FACTURA PRIMITA";
  m.ID = "3001234567";
  return m;
}

// Sets the timeout and leaves the other members at their defaults; the HTTPS tests add extraCaFile
// on top. The 20 s default is meant not to matter, and tests that expect a slow or failing
// exchange pass a shorter one.
Endpoint plainEndpoint(std::chrono::milliseconds timeout = 20s) {
  Endpoint e;
  e.timeout = timeout;
  return e;
}

// Every byte value, and the shapes a multipart reader could mistake for a
// boundary.
std::string binaryData() {
  // One round adds 256 + 20 = 276 bytes, so 2048 rounds give 565,248 bytes.
  std::string d;
  for (int round = 0; round < 2048; ++round) {
    // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
    for (int b = 0; b < 256; ++b) d += static_cast<char>(b);
    d += "\r\n--\r\n--boundary--\r\n";
  }
  return d;
}

// Maps a part name on the wire to the message field it must carry. The last return also serves
// unknown names, so a wrong name can pass the value check; the comparison of names at the end of
// expectForm catches it.
std::string fieldOf(const anaf::Message& m, const std::string& part) {
  if (part == "anaf_message_id") return m.ID;
  if (part == "tip") return m.Tip;
  if (part == "cif") return m.CIF;
  if (part == "data_creare") return m.DataCreare;
  if (part == "id_solicitare") return m.IDSolicit;
  return m.Detalii;
}

// The six text parts in any order, each raw and without Content-Type or
// filename, then the file.
void expectForm(const IngestRequest& r, const anaf::Message& m, const std::string& data,
                const std::string& fileName) {
  // A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_EQ(r.formError, "");
  // Must stay fatal: the code below indexes parts 0 to 6 without another check.
  ASSERT_EQ(r.parts.size(), 7u) << ::testing::PrintToString(r.partNames());
  std::set<std::string> seen;
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& p = r.parts[i];
    // A set drops duplicates, so a part sent twice in place of another leaves five names and fails
    // the comparison after the loop.
    seen.insert(p.name);
    EXPECT_EQ(p.value, fieldOf(m, p.name)) << p.name;
    EXPECT_EQ(p.contentType, "") << p.name;
    // The filename has to be absent; an empty one would fail here too.
    EXPECT_FALSE(p.filename) << p.name;
  }
  EXPECT_EQ(seen, std::set<std::string>(kTextParts.begin(), kTextParts.end()));
  const auto& f = r.parts[6];
  EXPECT_EQ(f.name, "file");
  EXPECT_EQ(f.filename, fileName);
  EXPECT_EQ(f.contentType, "application/octet-stream");
  // Compared with == inside EXPECT_TRUE so that a mismatch prints the two sizes instead of half a
  // megabyte of binary data, as EXPECT_EQ would.
  EXPECT_TRUE(f.value == data) << "file bytes differ (" << f.value.size() << " received, "
                               << data.size() << " sent)";
}

// An empty URL yields a null client, which callers must check before Push. An empty key still
// yields a client. Nothing is pushed here, so the address in the second line is not contacted.
TEST(IngestNew, NoClientWithoutUrl) {
  EXPECT_EQ(New("", "key", plainEndpoint()), nullptr);
  EXPECT_NE(New("http://127.0.0.1:1/x", "", plainEndpoint()), nullptr);
}

TEST(IngestPush, SendsTheSixFieldsThenTheFileWithTheKey) {
  auto s = IngestStandin::plain();
  auto c = New(s->url(), "k3y-Ab_9", plainEndpoint());
  ASSERT_NE(c, nullptr);
  const auto m = sampleMessage();
  const std::string data = binaryData();

  // Both pushes go through the same client, one after the other, so rs[0] is the zip and rs[1] the
  // pdf.
  auto res = c->Push(data, "zip", m);
  ASSERT_TRUE(res) << res.error().text();
  res = c->Push("%PDF-1.7", "pdf", m);
  ASSERT_TRUE(res) << res.error().text();

  auto rs = s->requests();
  ASSERT_EQ(rs.size(), 2u);
  const auto& r = rs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/spv/ingest");
  // The body is whole before it is sent, so it goes with its length.
  EXPECT_FALSE(r.chunked);
  // Guards against a length computed from something other than the finished body, such as the file
  // without the multipart framing.
  EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(r.body.size()));
  // Checked before the next line, which dereferences the result of find.
  EXPECT_EQ(r.headers.count("Authorization"), 1u);
  EXPECT_EQ(r.headers.find("Authorization")->line, "Authorization: Bearer k3y-Ab_9");
  const std::string ct = r.headers.get("Content-Type").value_or("");
  // rfind with position 0 can match at the start alone, so this is a prefix test that doesn't scan
  // the rest.
  EXPECT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u) << ct;
  expectForm(r, m, data, "mesaj.zip");
  expectForm(rs[1], m, "%PDF-1.7", "mesaj.pdf");
  // A fresh boundary for every request.
  EXPECT_NE(rs[1].headers.get("Content-Type"), ct);
}

TEST(IngestPush, EdgeValuesArriveAsGiven) {
  struct Case {
    const char* what;
    std::string key;
    anaf::Message message;
    std::string kind;
    std::string authLine;
    std::string fileName;
  };
  // The file name is "mesaj." plus the kind as given: "bin" must come out as "mesaj.bin", so kinds
  // are not limited to zip and pdf.
  const Case cases[] = {
      {"empty key: the header still goes, Bearer and a space", "", sampleMessage(), "zip",
       "Authorization: Bearer ", "mesaj.zip"},
      {"empty fields: six empty parts", "k", anaf::Message{}, "bin", "Authorization: Bearer k",
       "mesaj.bin"},
      {"a kind the store read from disk", "k", sampleMessage(), "xml", "Authorization: Bearer k",
       "mesaj.xml"},
      {"fields with spaces at the ends and line breaks stay raw", "k",
       anaf::Message{" 2024 ", "  RO1 ", "\t7", "rând 1\r\nrând 2\n", " X ", " 9 "}, "pdf",
       "Authorization: Bearer k", "mesaj.pdf"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto s = IngestStandin::plain();
    auto c = New(s->url(), tc.key, plainEndpoint());
    ASSERT_NE(c, nullptr);
    auto res = c->Push("data", tc.kind, tc.message);
    ASSERT_TRUE(res) << res.error().text();
    auto rs = s->requests();
    ASSERT_EQ(rs.size(), 1u);
    ASSERT_NE(rs[0].headers.find("Authorization"), nullptr);
    // Compares the whole raw line, which makes the trailing space after "Bearer" visible when the
    // key is empty.
    EXPECT_EQ(rs[0].headers.find("Authorization")->line, tc.authLine);
    expectForm(rs[0], tc.message, "data", tc.fileName);
  }
}

TEST(IngestPush, OnlyA2xxAnswerIsSuccess) {
  // The first 339 bytes are ASCII, so substr(0, 300) below is also 300 characters: 299 times 'x'
  // and one 'a'.
  const std::string longBody = std::string(299, 'x') + std::string(40, 'a') + "ăîșțâ";
  std::string cyrillicish;
  // Each letter takes two bytes in UTF-8, so the body is 350 characters in 700 bytes. The expected
  // error keeps 300 letters, 600 bytes; a cut counted in bytes would keep 150 and fail.
  for (int i = 0; i < 350; ++i) cyrillicish += "ă";
  std::string first300;
  for (int i = 0; i < 300; ++i) first300 += "ă";
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {200, "ok", ""},
      {201, "{\"id\":1}", ""},
      {204, "", ""},
      {299, "", ""},
      {400, "{\"error\":\"lipsește cif\"}", "ingest POST: HTTP 400: {\"error\":\"lipsește cif\"}"},
      {500, "", "ingest POST: HTTP 500: "},
      {500, cyrillicish, "ingest POST: HTTP 500: " + first300},
      {503, longBody, "ingest POST: HTTP 503: " + longBody.substr(0, 300)},
      {302, "moved", "ingest POST: HTTP 302: moved"},  // a redirect without Location
      {409, "already have it", "ingest POST: HTTP 409: already have it"},
  };
  auto s = IngestStandin::plain();
  auto c = New(s->url(), "key", plainEndpoint());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    // Exactly one answer is queued per push. A retry would take an extra request and show up in
    // the final count.
    s->enqueue(IngestAnswer::make(tc.status, tc.body));
    auto res = c->Push("x", "zip", sampleMessage());
    if (tc.error.empty()) {
      EXPECT_TRUE(res) << res.error().text();
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text(), tc.error);
    }
  }
  EXPECT_EQ(s->requestCount(), std::size(cases));  // never retried
}

// The status is the answer: a body past the kept cap (here without end) is
// cut there, so a 2xx stays a success and the upload is not sent again on
// every pass; an error status still shows the body's start.
TEST(IngestPush, ABodyWithoutEndIsCutAndTheStatusCounts) {
  auto s = IngestStandin::plain();
  auto c = New(s->url(), "key", plainEndpoint());
  s->enqueue(IngestAnswer::make(200, "", IngestAnswer::Fault::endless));
  auto ok = c->Push("x", "zip", sampleMessage());
  EXPECT_TRUE(ok) << ok.error().text();
  // The body begins with 4096 known bytes before it goes on without end, so the error text can be
  // checked exactly.
  s->enqueue(IngestAnswer::make(503, std::string(4096, 'b'), IngestAnswer::Fault::endless));
  auto refused = c->Push("x", "zip", sampleMessage());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "ingest POST: HTTP 503: " + std::string(300, 'b'));
  // A body past the cap with a Content-Length of its own, too.
  s->enqueue(IngestAnswer::make(201, std::string(net::limits::kIngestAnswer + 10, 'c')));
  auto long201 = c->Push("x", "zip", sampleMessage());
  EXPECT_TRUE(long201) << long201.error().text();
  // After a cut answer the next upload goes through as usual.
  s->enqueue(IngestAnswer::make(200, "ok"));
  EXPECT_TRUE(c->Push("x", "zip", sampleMessage()));
  // Four pushes, four requests: cutting a body must not cause a resend.
  EXPECT_EQ(s->requestCount(), 4u);
}

TEST(IngestPush, TheKeyNeverAppearsInAnError) {
  // The key is 24 characters long and starts with a recognisable piece that the check below
  // searches for.
  const std::string key = "sk_live_0123456789abcdef";
  auto s = IngestStandin::plain();
  // An endpoint that echoes the Authorization header, with the key across the
  // 300-character cut.
  s->setHandler([](const IngestRequest& r) -> std::optional<IngestAnswer> {
    std::string auth = r.headers.get("Authorization").value_or("");
    // 270 dots, 11 characters of "bad token: " and 7 of "Bearer " put the key at offset 288. A cut
    // at 300 would leave its first 12 characters, "sk_live_0123", so removing the key after the
    // cut by searching for it whole would miss this piece.
    return IngestAnswer::make(401, std::string(270, '.') + "bad token: " + auth + " / " + auth);
  });
  auto c = New(s->url(), key, plainEndpoint());
  auto res = c->Push("x", "zip", sampleMessage());
  ASSERT_FALSE(res);
  // Searches for the start of the key, not the whole of it, so that a truncated key is found as
  // well.
  EXPECT_EQ(res.error().text().find("sk_live"), std::string::npos) << res.error().text();
  EXPECT_EQ(res.error().text().rfind("ingest POST: HTTP 401: ....", 0), 0u);
}

// A port on 127.0.0.1 where nothing listens: bound, never listening, so no
// other process can take it while the test runs.
class ClosedPort {
 public:
  // The port in the zeroed address is 0, which makes the kernel pick a free one at bind.
  // getsockname then reads the choice back, and ntohs turns it from network into host byte order.
  // A connection to a bound TCP socket that doesn't listen is refused.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket gives the port up, so the object must outlive the push that relies on it.
  ~ClosedPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(IngestPush, AnExchangeThatFailsIsWrapped) {
  ClosedPort closed;
  auto c =
      New(fmt::format("http://127.0.0.1:{}/ingest", closed.port()), "secret-key", plainEndpoint());
  auto res = c->Push("x", "zip", sampleMessage());
  ASSERT_FALSE(res);
  const auto& e = res.error();
  EXPECT_EQ(e.text().rfind("ingest POST: ", 0), 0u) << e.text();
  // Fatal because the next line dereferences the cause.
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.text(), "ingest POST: " + e.cause()->text());
  // Asked of the outer error, so wrapping must not hide the kind of failure from callers.
  EXPECT_TRUE(e.is(net::kExchange)) << e.text();
  EXPECT_EQ(e.text().find("secret-key"), std::string::npos);
}

TEST(IngestPush, AnAnswerThatTakesTooLongFailsAtTheTimeout) {
  auto s = IngestStandin::plain();
  s->setDefault(IngestAnswer::make(200, "late", IngestAnswer::Fault::stall));
  auto c = New(s->url(), "k", plainEndpoint(300ms));
  // steady_clock is not moved by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  auto res = c->Push("x", "zip", sampleMessage());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text().rfind("ingest POST: ", 0), 0u) << res.error().text();
  EXPECT_TRUE(res.error().is(net::kTimeout)) << res.error().text();
  // Far above the 300 ms timeout to tolerate a busy machine, yet below plainEndpoint's 20 s
  // default, so a client that ignored the given timeout for that default would fail.
  EXPECT_LT(took, 10s);
  // Under load the stand-in may read the request only after the client gave up.
  EXPECT_TRUE(s->waitForRequests(1));
  EXPECT_EQ(s->requestCount(), 1u);
}

TEST(IngestPush, AnAnswerCutShortIsAFailure) {
  // The status line came, the body broke off: the HTTP layer reports no
  // status then, so the upload counts as failed and is offered again.
  auto s = IngestStandin::plain();
  // Unlike the endless body, which the client itself cuts, this one is ended early by the server;
  // here even a 200 doesn't make the push a success.
  s->setDefault(IngestAnswer::make(200, "accepted, id 42", IngestAnswer::Fault::closeMidBody));
  auto c = New(s->url(), "k", plainEndpoint());
  auto res = c->Push("x", "zip", sampleMessage());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text().rfind("ingest POST: ", 0), 0u) << res.error().text();
  EXPECT_TRUE(res.error().is(net::kBody)) << res.error().text();
}

TEST(IngestPush, AUrlThatDoesNotParseFailsBeforeSending) {
  // An unclosed bracket, an empty scheme, a port above 65535, a space in the host and no scheme at
  // all.
  const char* urls[] = {"http://[::1/x", "://no-scheme", "http://127.0.0.1:99999999/x",
                        "http://exa mple.org/", "127.0.0.1/ingest"};
  for (const char* u : urls) {
    SCOPED_TRACE(u);
    auto c = New(u, "the-key", plainEndpoint(2s));
    // New still returns a client for these URLs; the parse error comes out of Push.
    auto res = c->Push("x", "zip", sampleMessage());
    ASSERT_FALSE(res);
    const std::string& t = res.error().text();
    EXPECT_EQ(t.rfind("parse \"", 0), 0u) << t;
    // Parse errors stand without the "ingest POST: " prefix that failures of the exchange carry.
    EXPECT_EQ(t.find("ingest POST"), std::string::npos) << t;
    EXPECT_EQ(t.find("the-key"), std::string::npos) << t;
  }
}

TEST(IngestPush, OnlyHttpAndHttpsAreUsed) {
  auto s = IngestStandin::plain();
  const std::string hostPort = fmt::format("127.0.0.1:{}", s->port());
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"ftp://" + hostPort + "/x", "ingest POST: unsupported protocol scheme \"ftp\""},
      {"file:///etc/hostname", "ingest POST: unsupported protocol scheme \"file\""},
      {"gopher://" + hostPort + "/", "ingest POST: unsupported protocol scheme \"gopher\""},
      // In clear only to this machine: anywhere else the key and the
      // invoices would cross the network readable.
      {"http://ingest.orvane.example/api",
       "ingest POST: plain http to \"ingest.orvane.example\" refused: use https (plain http "
       "only to this machine)"},
      {"http://10.0.0.1/api",
       "ingest POST: plain http to \"10.0.0.1\" refused: use https (plain http only to this "
       "machine)"},
  };
  for (const auto& tc : cases) {
    auto c = New(tc.url, "k", plainEndpoint(2s));
    auto res = c->Push("x", "zip", sampleMessage());
    ASSERT_FALSE(res) << tc.url;
    EXPECT_EQ(res.error().text(), tc.error);
  }
  // Upper-case scheme letters are the same scheme.
  auto c = New("HTTP://" + hostPort + "/up", "k", plainEndpoint());
  auto res = c->Push("x", "zip", sampleMessage());
  EXPECT_TRUE(res) << res.error().text();
  // Loopback by name is plain too.
  auto byName = New(fmt::format("http://localhost:{}/up", s->port()), "k", plainEndpoint());
  res = byName->Push("x", "zip", sampleMessage());
  EXPECT_TRUE(res) << res.error().text();
  // Just the upper-case scheme and the localhost push may have arrived; the refused URLs add
  // nothing.
  ASSERT_EQ(s->requestCount(), 2u);
  EXPECT_EQ(s->requests()[0].path, "/up");
}

TEST(IngestPush, AKeyThatWouldBreakTheHeaderIsRefused) {
  auto s = IngestStandin::plain();
  // The second key needs its length, 7, spelled out: built from the literal alone, the string
  // would stop at the NUL and become the valid key "abc".
  for (const std::string& key :
       {std::string("abc\r\nX-Injected: 1"), std::string("abc\0def", 7), std::string("abc\ndef")}) {
    auto c = New(s->url(), key, plainEndpoint());
    auto res = c->Push("x", "zip", sampleMessage());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "ingest POST: invalid header field value for \"Authorization\"");
  }
  // The refusal comes before anything is sent. A line break let through would end the
  // Authorization line and turn the rest of the key into a header of its own.
  EXPECT_EQ(s->requestCount(), 0u);
}

TEST(IngestPush, HttpsWithTheTestCa) {
  auto s = IngestStandin::secure();
  Endpoint e = plainEndpoint();
  // Makes the test CA, which the client would not otherwise know, acceptable for this endpoint.
  e.extraCaFile = testing::TestPki::shared().caFile;
  auto c = New(s->url(), "k", e);
  const auto m = sampleMessage();
  auto res = c->Push("PK\x03\x04", "zip", m);
  ASSERT_TRUE(res) << res.error().text();
  auto rs = s->requests();
  ASSERT_EQ(rs.size(), 1u);
  // Shows that the request really came over TLS and not through a fallback to plain HTTP.
  EXPECT_TRUE(rs[0].tls);
  expectForm(rs[0], m, "PK\x03\x04", "mesaj.zip");
}

TEST(IngestPush, AnUntrustedServerIsRefused) {
  // Names, address and server usage all fit the URL, which leaves the missing trust as the reason
  // for the refusal.
  testing::CertOptions o;
  o.cn = "127.0.0.1";
  o.ipAddresses = {"127.0.0.1"};
  o.dnsNames = {"localhost"};
  o.serverAuth = true;
  const auto self = testing::makeSelfSigned(o);
  IngestStandin::Options so;
  so.tls = true;
  so.cert = self.cert;
  so.key = self.key;
  IngestStandin s(so);

  Endpoint e = plainEndpoint();
  e.extraCaFile = testing::TestPki::shared().caFile;  // trusts the test CA, not this one
  auto c = New(s.url(), "k", e);
  auto res = c->Push("x", "zip", sampleMessage());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text().rfind("ingest POST: ", 0), 0u) << res.error().text();
  EXPECT_NE(res.error().text().find("certificate"), std::string::npos) << res.error().text();
  // The handshake has to fail before the request goes out, so neither the key nor the file reaches
  // this server.
  EXPECT_EQ(s.requestCount(), 0u);
}

}  // namespace
}  // namespace kelvarin::ingest
