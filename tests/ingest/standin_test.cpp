// The ingest stand-in itself: the upload tests read what it recorded, so its
// HTTP framing and form parsing must be right on their own.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fixtures/ingest_standin.hpp"

namespace kelvarin::testing {
namespace {

using namespace std::chrono_literals;

// A bare TCP client, to send exactly the bytes a test wants.
class RawClient {
 public:
  // A failed connect leaves fd_ at -1 instead of failing the test here, because gtest's ASSERT
  // macros cannot be used in a constructor. Tests that depend on the connection check connected()
  // first.
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      // Keeps the destructor from closing the same descriptor number twice, which could hit a
      // descriptor opened since.
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // A fatal assertion here returns from this helper, not from the calling test, so the test
  // carries on after a failed send.
  void send(const std::string& s) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the whole test process. A short send also counts as a failure.
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Reads until `n` answers whose bodies have a Content-Length are complete,
  // or the peer closes.
  std::string readAnswers(int n) {
    std::string in;
    char buf[4096];
    // After each recv the whole buffer is parsed again from its start, so an answer may be split
    // anywhere between two reads. recv has no timeout: if fewer than n answers come and the peer
    // stays open, this blocks.
    for (;;) {
      int done = 0;
      std::size_t pos = 0;
      for (;;) {
        std::size_t end = in.find("\r\n\r\n", pos);
        if (end == std::string::npos) break;
        std::string head = in.substr(pos, end - pos);
        // An answer without Content-Length counts as having an empty body. The header name is
        // matched with exactly this case and one space.
        std::size_t len = 0;
        if (auto cl = head.find("Content-Length: "); cl != std::string::npos)
          len = std::stoul(head.substr(cl + 16));
        // The 4 is the blank line's CRLFCRLF. If the body has not fully arrived, this leaves the
        // inner loop to read more.
        if (in.size() < end + 4 + len) break;
        pos = end + 4 + len;
        // An interim 100 is stepped over but not counted. For "100, 201, 500" with n = 2, the loop
        // ends after the 500, and the returned text still includes the 100.
        if (head.rfind("HTTP/1.1 100", 0) != 0) ++done;
      }
      if (done >= n) return in;
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return in;
      in.append(buf, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_ = -1;
};

// One body that holds the awkward cases together: text before the first delimiter and after the
// last, an empty value, a header name in lower case, an escaped quote in a filename, and data with
// a line that is one character short of the delimiter.
const std::string kForm =
    "preamble to ignore\r\n"
    "--b0und\r\n"
    "Content-Disposition: form-data; name=\"tip\"\r\n"
    "\r\n"
    "FACTURA PRIMITA\r\n"
    "--b0und\r\n"
    "Content-Disposition: form-data; name=\"detalii\"\r\n"
    "\r\n"
    "\r\n"
    "--b0und\r\n"
    "content-disposition: form-data; name=\"file\"; filename=\"a\\\"b.zip\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "PK\x03\x04\r\n--b0un\r\n"
    "--b0und--\r\n"
    "epilogue";

TEST(FormParse, ReadsPartsInOrderWithTheirHeaders) {
  std::vector<FormField> parts;
  // The result is an error that is empty on success. The media type is in mixed case and the
  // boundary is quoted, so both spellings must be accepted.
  auto err = parseForm("Multipart/Form-Data; boundary=\"b0und\"", kForm, parts);
  ASSERT_FALSE(err) << *err;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "tip");
  EXPECT_EQ(parts[0].value, "FACTURA PRIMITA");
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[0].contentType, "");
  EXPECT_EQ(parts[1].name, "detalii");
  EXPECT_EQ(parts[1].value, "");
  EXPECT_EQ(parts[2].name, "file");
  EXPECT_EQ(parts[2].filename, "a\"b.zip");
  EXPECT_EQ(parts[2].contentType, "application/octet-stream");
  // The CRLF inside the data stays in the value, while the CRLF right before the real delimiter
  // belongs to the delimiter and is dropped.
  EXPECT_EQ(parts[2].value, std::string("PK\x03\x04\r\n--b0un"));
}

TEST(FormParse, RefusesWhatIsNotAWellFormedForm) {
  struct Case {
    const char* what;
    std::string contentType;
    std::string body;
  };
  const Case cases[] = {
      {"not a form", "application/json", "{}"},
      {"no boundary", "multipart/form-data", kForm},
      {"boundary absent from the body", "multipart/form-data; boundary=other", kForm},
      {"no closing delimiter", "multipart/form-data; boundary=b0und",
       "--b0und\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx"},
      {"part without name", "multipart/form-data; boundary=b0und",
       "--b0und\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b0und--\r\n"},
      {"part without disposition", "multipart/form-data; boundary=b0und",
       "--b0und\r\nContent-Type: text/plain\r\n\r\nx\r\n--b0und--\r\n"},
  };
  for (const auto& c : cases) {
    std::vector<FormField> parts;
    EXPECT_TRUE(parseForm(c.contentType, c.body, parts)) << c.what;
    // A refused form must leave no parts behind, even where a part had already begun, as in the
    // case with no closing delimiter.
    EXPECT_TRUE(parts.empty()) << c.what;
  }
}

TEST(IngestStandin, ChunkedBodyExpectContinueAndKeepAlive) {
  auto s = IngestStandin::plain();
  // The queued answer serves the first request; with the queue then empty, the second one falls
  // back to the default 500.
  s->enqueue(IngestAnswer::make(201, "first"));
  s->setDefault(IngestAnswer::make(500, "later"));
  RawClient c(s->port());
  ASSERT_TRUE(c.connected());

  const std::string body = kForm;
  std::string chunked;
  // Pieces of seven bytes make the form's delimiters straddle chunk borders. A full piece is
  // framed as "7;ext=1", CRLF, the bytes, CRLF; the last piece may be shorter, so its own size is
  // printed.
  for (std::size_t i = 0; i < body.size(); i += 7) {
    std::string piece = body.substr(i, 7);
    chunked += fmt::format("{:x};ext=1\r\n{}\r\n", piece.size(), piece);
  }
  // The zero-size chunk ends the body, and a trailer field follows it that must not leak into the
  // body or into the next request.
  chunked += "0\r\nX-Trailer: t\r\n\r\n";
  c.send(
      "POST /api/v1/spv/ingest?x=1 HTTP/1.1\r\nHost: h\r\n"
      "content-type: multipart/form-data; boundary=b0und\r\n"
      "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n"
      "Authorization: Bearer \r\n\r\n" +
      chunked);
  c.send("GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  std::string answers = c.readAnswers(2);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(answers.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n", 0), 0u)
      << answers;
  EXPECT_NE(answers.find("\r\n\r\nfirstHTTP/1.1 500 "), std::string::npos) << answers;

  auto rs = s->requests();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].method, "POST");
  EXPECT_EQ(rs[0].path, "/api/v1/spv/ingest");
  EXPECT_TRUE(rs[0].chunked);
  EXPECT_EQ(rs[0].body, body);
  EXPECT_EQ(rs[0].formError, "");
  EXPECT_EQ(rs[0].partNames(), (std::vector<std::string>{"tip", "detalii", "file"}));
  EXPECT_EQ(rs[0].headers.get("CONTENT-TYPE"), "multipart/form-data; boundary=b0und");
  EXPECT_EQ(rs[0].headers.get("authorization"), "Bearer");
  // get() gives the value without its trailing space, while line keeps the header as it was sent.
  EXPECT_EQ(rs[0].headers.find("Authorization")->line, "Authorization: Bearer ");
  EXPECT_EQ(rs[1].method, "GET");
  EXPECT_EQ(rs[1].connection, rs[0].connection);
  EXPECT_EQ(s->connectionCount(), 1u);
}

TEST(IngestStandin, HandlerComesBeforeQueueAndStallHoldsTheAnswer) {
  auto s = IngestStandin::plain();
  s->enqueue(IngestAnswer::make(202));
  // Returning nullopt passes the request on to the queue. The queued 202 must therefore still be
  // there for /other after /slow was answered by the handler.
  s->setHandler([](const IngestRequest& r) -> std::optional<IngestAnswer> {
    if (r.path == "/slow") return IngestAnswer::make(200, "ok", IngestAnswer::Fault::stall);
    return std::nullopt;
  });
  RawClient slow(s->port());
  slow.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  // Without this wait, /other could arrive first and the test would not show that a stalled
  // connection leaves others served.
  ASSERT_TRUE(s->waitForRequests(1, 10s));
  RawClient other(s->port());
  other.send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(other.readAnswers(1).find("HTTP/1.1 202 "), std::string::npos);
  // Must come before the read on slow: readAnswers would otherwise block on the answer being held.
  s->releaseStalled();
  EXPECT_NE(slow.readAnswers(1).find("\r\n\r\nok"), std::string::npos);
}

}  // namespace
}  // namespace kelvarin::testing
