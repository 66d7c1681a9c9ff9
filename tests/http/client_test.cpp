/*
 * Tests the HTTP client against live local servers: a TestServer for plain HTTP, and a TlsServer
 * built on Boost.Asio and Beast that presents a self-signed certificate from MakeCertificate for
 * HTTPS. Each test starts a server, calls Client Get, Post or Do with a body limit, and checks the
 * status, headers, body, truncation flag or error code and message it gets back. Timeouts and
 * cancellation are checked from both ends: the client's error, and a Latch the handler opens once
 * its request context ends. The same MakeCertificate result feeds both TlsServer and the CA file
 * the trusting client loads, so the client can only verify the server if both hold the same
 * certificate.
 */
#include "http/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/http_testing.h"
#include "testing/temp_dir.h"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using testing::Latch;
using testing::TestServer;

namespace net = boost::asio;
namespace bhttp = boost::beast::http;

// The handler counts hits on /target and answers every other path with 302 to /target. A zero
// count at the end shows the client handed back the 302 instead of requesting the Location.
TEST(Client, ReturnsRedirectsWithoutFollowingThem) {
  std::atomic<int> target_hits{0};
  TestServer ts([&](Request& r, ResponseWriter& w) {
    if (r.Path() == "/target") {
      ++target_hits;
      (void)w.Write("target");
      return;
    }
    w.Header().Set("Location", "/target");
    w.WriteHeader(302);
  });
  // Proxy settings of the environment are not used: the request still goes straight through.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  // Both spellings point at port 9 on loopback. If the client used either one, the request would
  // not reach the test server, so a 302 from it shows a direct connection.
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  Client client;
  // The last argument is the limit in bytes on the response body the client keeps, as
  // KeepsAtMostTheBodyLimit shows.
  auto res = client.Get(base::Context::Background(), ts.url("/start"), 1024);
  // The variables are removed right after the call, before any assertion can return early, so
  // later tests in the same process do not inherit them.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->header.Get("Location"), "/target");
  EXPECT_EQ(target_hits, 0);
}

// The handler echoes Content-Type, the custom token header and the body, joined with '|'. It uses
// "?" when the body cannot be read, so one string shows all three arrived.
TEST(Client, SendsPostBodiesAndHeaders) {
  TestServer ts([](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody(1024);
    (void)w.Write(std::string(r.Header().Get("Content-Type")) + "|" +
                  std::string(r.Header().Get("X-Corvane-Token")) + "|" + (body ? *body : "?"));
  });
  Client client;
  Headers extra;
  extra.Set("X-Corvane-Token", "abc");
  // Extra headers come after the body limit. Here the content type "application/json" is passed
  // separately and still arrives as Content-Type.
  auto res = client.Post(base::Context::Background(), ts.url("/api/app/quit"), "application/json",
                         "{}", 4096, extra);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "application/json|abc|{}");
}

TEST(Client, KeepsAtMostTheBodyLimit) {
  TestServer ts([](Request& r, ResponseWriter& w) {
    // The path gives the body length: "/300000" gives 300000 'b' bytes and "/0" gives an empty
    // body. std::stoi throws on a non-numeric path, so every case path starts with digits.
    std::string body(static_cast<std::size_t>(std::stoi(std::string(r.Path().substr(1)))), 'b');
    // Flushing before any write commits the headers without a Content-Length, so the body arrives
    // chunked and the client only finds it too long while reading.
    if (r.RawQuery() == "stream") {
      (void)w.Flush();  // chunked
    }
    (void)w.Write(body);
  });
  Client client;
  struct Case {
    std::string path;
    std::size_t limit;
    std::size_t want_size;
    bool truncated;
  };
  // A body exactly at the limit is not truncated ("/10" with limit 10 keeps 10 bytes, false). One
  // byte over keeps 10 and sets truncated. The chunked 300000-byte stream keeps 1000 bytes under a
  // limit of 1000, and keeps all of it under a limit of 300000.
  const Case cases[] = {
      {"/10", 10, 10, false},
      {"/11", 10, 10, true},
      {"/0", 10, 0, false},
      {"/300000", 1 << 20, 300000, false},
      {"/300000?stream", 1000, 1000, true},
      {"/300000?stream", 300000, 300000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
    auto res = client.Get(base::Context::Background(), ts.url(c.path), c.limit);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->body.size(), c.want_size);
    EXPECT_EQ(res->body_truncated, c.truncated);
  }
}

// The handler never answers and waits up to 10 s for its context to end. The 500 ms client timeout
// must fail the call and also reach the server side, which opens the latch.
TEST(Client, TimeLimitEndsTheExchangeAndTheHandlersContext) {
  Latch cancelled;
  TestServer ts([&](Request& r, ResponseWriter& w) {
    if (r.Context().WaitFor(10s)) cancelled.Open();
  });
  Client client({.timeout = 500ms, .ca_file = {}});
  auto res = client.Get(base::Context::Background(), ts.url(), 1024);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().code(), base::Code::kDeadlineExceeded);
  // Client errors read "METHOD URL: reason", and a timeout has the reason "request timeout".
  EXPECT_EQ(res.error().message(), "GET " + ts.url() + ": request timeout");
  EXPECT_TRUE(cancelled.Wait());
}

TEST(Client, CallersCancellationReachesTheHandlersContext) {
  Latch started, cancelled;
  TestServer ts([&](Request& r, ResponseWriter& w) {
    started.Open();
    if (r.Context().WaitFor(10s)) cancelled.Open();
  });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The canceller waits for started, so the cancel happens while the handler holds the request
  // rather than before it was sent.
  std::thread canceller([&, cancel = cancel] {
    started.Wait();
    cancel();
  });
  Client client;
  auto res = client.Get(ctx, ts.url(), 1024);
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().code(), base::Code::kCancelled);
  // Caller cancellation maps to kCancelled with the reason "context canceled", which is distinct
  // from the kDeadlineExceeded the time limit gives.
  EXPECT_EQ(res.error().message(), "GET " + ts.url() + ": context canceled");
  EXPECT_TRUE(cancelled.Wait());

  auto again = client.Get(ctx, ts.url(), 1024);  // already cancelled: nothing is sent
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), base::Code::kCancelled);
}

// Each URL is refused with kInvalidArgument: an unsupported scheme, text that is not a URL,
// userinfo in the authority, and a relative path.
TEST(Client, RefusesWhatItCannotFetch) {
  Client client;
  for (const char* url :
       {"ftp://127.0.0.1/x", "not a url", "http://user:pw@127.0.0.1/", "/relative"}) {
    SCOPED_TRACE(url);
    auto res = client.Get(base::Context::Background(), url, 10);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().code(), base::Code::kInvalidArgument);
  }
  auto listener = Listen("127.0.0.1:0");  // bound, then closed: nothing listens on the port
  ASSERT_TRUE(listener.ok());
  std::string url = "http://" + listener->address() + "/";
  listener->Close();
  auto refused = client.Get(base::Context::Background(), url, 10);
  ASSERT_FALSE(refused.ok());
  // A refused connection is kUnavailable, and the message still starts with the method and URL.
  EXPECT_EQ(refused.error().code(), base::Code::kUnavailable);
  EXPECT_TRUE(refused.error().message().starts_with("GET " + url + ": "))
      << refused.error().message();
}

// A self-signed certificate for the IP address 127.0.0.1 only.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// Builds an X509v3 certificate (version field 2) with a P-256 key and serial 1. It is valid from
// one hour ago (-3600 s) to one day ahead (86400 s). Subject and issuer are the same name and the
// certificate is signed with its own key using SHA-256, so it can act as its own CA file.
TestCertificate MakeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("corvane test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Passing x as both issuer and subject makes the extension context describe a self-signed
  // certificate.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, key, EVP_sha256());

  // Copies the memory BIO's PEM text into a string and then frees the BIO, so each BIO is passed
  // here once.
  auto to_text = [](BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, n);
    BIO_free(bio);
    return text;
  };
  TestCertificate out;
  BIO* cert_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, x);
  out.cert_pem = to_text(cert_bio);
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = to_text(key_bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Answers every TLS connection on 127.0.0.1 with 200 "tls ok" until destroyed.
class TlsServer {
 public:
  explicit TlsServer(const TestCertificate& cert)
      : tls_(net::ssl::context::tls_server), acceptor_(ioc_) {
    tls_.use_certificate_chain(net::buffer(cert.cert_pem));
    tls_.use_private_key(net::buffer(cert.key_pem), net::ssl::context::pem);
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket makes the blocking accept in serve fail with an error.
  // serve then returns, so join can finish.
  ~TlsServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  // Handles one connection at a time: accept, TLS handshake, read one request, write one answer,
  // TLS shutdown. A failed handshake, such as when the client rejects the certificate, or a failed
  // read skips to the next connection. Only an accept error ends the loop.
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      net::ip::tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      net::ssl::stream<net::ip::tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(net::ssl::stream_base::server, ec);
      if (ec) continue;
      boost::beast::flat_buffer buffer;
      bhttp::request<bhttp::string_body> req;
      bhttp::read(stream, buffer, req, ec);
      if (ec) continue;
      // In Beast, 11 stands for HTTP/1.1.
      bhttp::response<bhttp::string_body> res(bhttp::status::ok, 11);
      // The body echoes the Host header the client sent, so the test can check that the port was
      // included.
      res.body() = "tls ok " + std::string(req[bhttp::field::host]);
      res.prepare_payload();
      bhttp::write(stream, res, ec);
      stream.shutdown(ec);
    }
  }

  // ioc_ is declared first because acceptor_ is built from it in the constructor's initializer
  // list.
  net::io_context ioc_;
  net::ssl::context tls_;
  net::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(Client, FetchesOverTLSAndVerifiesThePeer) {
  TestCertificate cert = MakeCertificate();
  corvane::testing::TempDir dir;
  std::string ca_file = dir.Write("ca.pem", cert.cert_pem);
  TlsServer server(cert);
  std::string port = std::to_string(server.port());

  Client trusting({.timeout = 10s, .ca_file = ca_file});
  auto res =
      trusting.Get(base::Context::Background(), "https://127.0.0.1:" + port + "/certs", 1024);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "tls ok 127.0.0.1:" + port);

  // The certificate names 127.0.0.1 only.
  auto wrong_name =
      trusting.Get(base::Context::Background(), "https://localhost:" + port + "/", 1024);
  ASSERT_FALSE(wrong_name.ok());
  // The certificate is trusted but does not name localhost, so the failure comes from TLS, and its
  // message carries the "tls: " prefix.
  EXPECT_NE(wrong_name.error().message().find("tls: "), std::string::npos)
      << wrong_name.error().message();

  // With an empty ca_file, the client does not have this self-signed certificate to check against.
  // Verification fails, which is reported as kUnavailable.
  Client system_store({.timeout = 10s, .ca_file = {}});
  auto untrusted =
      system_store.Get(base::Context::Background(), "https://127.0.0.1:" + port + "/", 1024);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().code(), base::Code::kUnavailable);
  EXPECT_NE(untrusted.error().message().find("certificate verify failed"), std::string::npos)
      << untrusted.error().message();

  // A ca_file path that does not exist makes the request fail. Only the failure is checked, not
  // its code.
  Client missing_store({.ca_file = dir / "missing.pem"});
  auto no_store =
      missing_store.Get(base::Context::Background(), "https://127.0.0.1:" + port + "/", 1024);
  EXPECT_FALSE(no_store.ok());
}

}  // namespace
}  // namespace corvane::http
