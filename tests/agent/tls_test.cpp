// The peers the clients refuse, each with a clear error and before a byte of
// the request is sent: a server that speaks only TLS 1.3 (to SPV's client,
// which speaks TLS 1.2 exactly) or only TLS 1.1, a certificate for another
// host name, and one from an authority nobody trusts. A server that gets it
// right is answered, so each refusal is the client's own doing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "anaf/spv.hpp"
#include "fixtures/pki.hpp"
#include "ingest/ingest.hpp"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;
using testing::CertOptions;
using testing::TestCert;
using testing::TestPki;

// One TLS server on 127.0.0.1 with a fixed protocol range and certificate.
// It answers every request that gets through the handshake with an empty
// SPV list, and counts the handshakes that completed and the requests read.
struct PeerOptions {
  int minVersion = TLS1_2_VERSION;
  int maxVersion = TLS1_2_VERSION;
  bool securityLevel0 = false;  // offer what OpenSSL 3 refuses by default (TLS 1.1)
  TestCert cert = TestPki::shared().server;
  std::vector<TestCert> chain{};
};

class TlsPeer {
 public:
  explicit TlsPeer(const PeerOptions& o) {
    // A client that hangs up mid-answer must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr) throw std::runtime_error("SSL_CTX_new");
    if (o.securityLevel0) {
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    }
    if (SSL_CTX_set_min_proto_version(ctx_, o.minVersion) != 1 ||
        SSL_CTX_set_max_proto_version(ctx_, o.maxVersion) != 1 ||
        SSL_CTX_use_certificate(ctx_, o.cert.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, o.cert.key.get()) != 1) {
      throw std::runtime_error("server TLS settings refused");
    }
    for (const auto& c : o.chain) SSL_CTX_add1_chain_cert(ctx_, c.cert.get());

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { acceptLoop(); });
  }

  ~TlsPeer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept()
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int handshakes() const { return handshakes_.load(); }
  int requests() const { return requests_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // A client that stalls cannot hold the test.
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      std::string in;
      char buf[4096];
      std::size_t end = std::string::npos;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      if (end != std::string::npos) {
        ++requests_;
        // Read a request body through, so the answer never races its upload.
        std::size_t want = 0;
        for (const char* name : {"\r\ncontent-length:", "\r\nContent-Length:"}) {
          if (auto at = in.find(name); at != std::string::npos) {
            want = std::stoul(in.substr(at + std::string(name).size()));
          }
        }
        while (in.size() < end + 4 + want) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
        }
        const std::string body = R"({"mesaje":[]})";
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
    }
    ERR_clear_error();
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> handshakes_{0};
  std::atomic<int> requests_{0};
};

// The TLS version a plain OpenSSL client with the given range agrees on with
// the peer (no verification, security level 0), or "" when none.
std::string handshakeWith(const TlsPeer& peer, int version) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(peer.port()));
  std::string agreed;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      agreed = SSL_get_version(ssl);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
  ERR_clear_error();
  ::close(fd);
  SSL_CTX_free(ctx);
  return agreed;
}

// A certificate from the shared CA for a name that is not 127.0.0.1.
TestCert otherHost() {
  CertOptions o;
  o.cn = "other.example";
  o.dnsNames = {"other.example"};
  o.serverAuth = true;
  return testing::issue(o, TestPki::shared().ca);
}

// A certificate for 127.0.0.1 from a CA the clients were not told to trust.
struct Untrusted {
  TestCert ca;
  TestCert server;
};
Untrusted untrusted() {
  CertOptions ca;
  ca.cn = "Kelvarin Rogue CA";
  ca.ca = true;
  Untrusted u{testing::makeSelfSigned(ca), {}};
  CertOptions s;
  s.cn = "localhost";
  s.dnsNames = {"localhost"};
  s.ipAddresses = {"127.0.0.1"};
  s.serverAuth = true;
  u.server = testing::issue(s, u.ca);
  return u;
}

util::Result<std::vector<anaf::Message>> listFrom(const TlsPeer& peer) {
  const TestCert client = TestPki::shared().client("Firma TLS SRL");
  auto spv =
      anaf::New(testing::credentialOf(client, {TestPki::shared().ca}),
                anaf::Endpoint{peer.origin() + "/SPVWS2/rest", TestPki::shared().caFile, 10s});
  return spv->ListMessages(30, "");
}

util::Result<void> pushTo(const TlsPeer& peer) {
  auto push = ingest::New(peer.origin() + "/api/v1/spv/ingest", "tls-test-key",
                          ingest::Endpoint{TestPki::shared().caFile, 10s});
  anaf::Message m;
  m.ID = "3001";
  return push->Push("PK\x03\x04", "zip", m);
}

struct Refusal {
  const char* name;
  PeerOptions peer;
  // Words the transport's own text shows for the cause.
  std::vector<std::string> cause;
};

std::vector<Refusal> refusals() {
  const Untrusted rogue = untrusted();
  return {
      {"TLS 1.1 only", {TLS1_1_VERSION, TLS1_1_VERSION, true}, {"SSL routines"}},
      {"certificate for another host", {.cert = otherHost()}, {"host name", "127.0.0.1"}},
      {"certificate from an untrusted CA",
       {.cert = rogue.server, .chain = {rogue.ca}},
       {"SSL certificate problem"}},
  };
}

void expectClear(const util::Error& e, std::string_view prefix, const Refusal& r) {
  EXPECT_EQ(e.text().rfind(prefix, 0), 0u) << r.name << ": " << e.text();
  EXPECT_GT(e.text().size(), prefix.size() + 5) << r.name << ": the cause is missing";
  EXPECT_TRUE(e.is(net::kExchange)) << r.name << ": " << e.text();
  for (const auto& word : r.cause) {
    EXPECT_NE(e.text().find(word), std::string::npos) << r.name << ": " << e.text();
  }
}

TEST(TlsPeers, ARightServerIsAnsweredByBothClients) {
  TlsPeer peer(PeerOptions{});
  auto listed = listFrom(peer);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_TRUE(listed->empty());
  auto pushed = pushTo(peer);
  EXPECT_TRUE(pushed.ok()) << pushed.error().text();
  EXPECT_EQ(peer.requests(), 2);
}

TEST(TlsPeers, TheTls11ServerReallyOffersTls11) {
  TlsPeer peer(PeerOptions{TLS1_1_VERSION, TLS1_1_VERSION, true});
  EXPECT_EQ(handshakeWith(peer, TLS1_1_VERSION), "TLSv1.1");
  EXPECT_EQ(handshakeWith(peer, TLS1_2_VERSION), "");
}

TEST(TlsPeers, SpvClientRefusesEachWrongPeerWithAClearError) {
  for (const Refusal& r : refusals()) {
    TlsPeer peer(r.peer);
    auto listed = listFrom(peer);
    ASSERT_FALSE(listed.ok()) << r.name;
    expectClear(listed.error(), "GET /listaMesaje?zile=30: ", r);
    EXPECT_EQ(peer.requests(), 0) << r.name << ": a request went out";
  }
}

TEST(TlsPeers, IngestClientRefusesEachWrongPeerWithAClearError) {
  for (const Refusal& r : refusals()) {
    TlsPeer peer(r.peer);
    auto pushed = pushTo(peer);
    ASSERT_FALSE(pushed.ok()) << r.name;
    expectClear(pushed.error(), "ingest POST: ", r);
    EXPECT_EQ(peer.requests(), 0) << r.name << ": the upload went out";
  }
}

// SPV is met with TLS 1.2 exactly; a server that will not go below 1.3 gets
// no handshake.
TEST(TlsPeers, SpvClientRefusesATls13OnlyServer) {
  TlsPeer peer(PeerOptions{TLS1_3_VERSION, TLS1_3_VERSION});
  EXPECT_EQ(handshakeWith(peer, TLS1_3_VERSION), "TLSv1.3");
  auto listed = listFrom(peer);
  ASSERT_FALSE(listed.ok());
  expectClear(listed.error(),
              "GET /listaMesaje?zile=30: ", Refusal{"TLS 1.3 only", {}, {"protocol version"}});
  EXPECT_EQ(peer.requests(), 0);
}

// The ingest client keeps the TLS layer's own version range, so TLS 1.3 is
// fine there.
TEST(TlsPeers, IngestClientTalksToATls13OnlyServer) {
  TlsPeer peer(PeerOptions{TLS1_3_VERSION, TLS1_3_VERSION});
  auto pushed = pushTo(peer);
  EXPECT_TRUE(pushed.ok()) << pushed.error().text();
  EXPECT_EQ(peer.requests(), 1);
}

}  // namespace
}  // namespace kelvarin
