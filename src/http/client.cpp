/*
 * Sends one HTTP/1.1 request per call over its own connection, driving it with a private Asio
 * io_context run on the calling thread. Do parses the URL into a Target, fetches the shared TLS
 * context (built once per Client), then spawns an Exchange coroutine that resolves, connects,
 * optionally runs the TLS handshake, writes the request and reads the answer. A timer and the
 * caller's context can end the exchange early; both only close its socket on the io_context, and
 * the recorded abort reason then decides the error Do returns. Errors carry the method and URL as
 * a prefix.
 */
#include "http/client.h"

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <mutex>
#include <optional>

#include "base/strings.h"

namespace corvane::http {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Completions return error codes in tuples instead of throwing, so each step turns its own error
// into a message.
constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
constexpr std::uint32_t kMaxResponseHeader = 64 * 1024;

// host_header and host differ for IPv6: "[::1]:8443" is sent in Host, while "::1" is resolved and
// verified.
struct Target {
  bool tls = false;
  std::string host;         // for resolving, IPv6 without brackets
  std::string host_header;  // as written in the URL, with a non-default port
  std::string port;
  std::string path_and_query;
};

base::Result<Target> parseTarget(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return base::InvalidArgument("invalid URL");
  Target t;
  std::string scheme = base::ToLowerASCII(url->scheme());
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return base::InvalidArgument("unsupported protocol scheme " + base::Quote(url->scheme()));
  }
  if (url->has_userinfo()) return base::InvalidArgument("URL with user information");
  t.host = url->host_address();
  if (t.host.empty()) return base::InvalidArgument("URL without host");
  t.port = url->has_port() && url->port_number() != 0 ? std::string(url->port())
                                                      : (t.tls ? "443" : "80");
  t.host_header = url->has_port() && url->port_number() != 0
                      ? std::string(url->encoded_host_and_port())
                      : std::string(url->encoded_host());
  t.path_and_query = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
  if (url->has_query()) t.path_and_query += "?" + std::string(url->encoded_query());
  return t;
}

// The server-name extension is only set for names, since an address in it is not allowed by TLS.
bool isIPAddress(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// Everything one exchange needs, living on the calling thread's stack while its private
// io_context runs.
class Exchange {
 public:
  enum class Abort { kNone, kTimeout, kCancelled };

  Exchange(ssl::context* tls, const Target& target, const ClientRequest& request,
           std::size_t body_limit)
      : tls_(tls), target_(target), request_(request), body_limit_(body_limit) {}

  net::io_context ioc;
  // Written on the io_context and read by Do after run returns.
  std::atomic<Abort> aborted{Abort::kNone};

  // On the io_context: ends the exchange by closing its socket.
  void AbortWith(Abort why) {
    if (result) return;  // finished already; a late timer or cancellation changes nothing
    Abort none = Abort::kNone;
    // The first reason wins: a cancellation after a timeout still reports the timeout.
    aborted.compare_exchange_strong(none, why);
    error_code ec;
    resolver_.cancel();
    // Closing the socket makes the pending read or write complete with an error, which ends the
    // coroutine.
    socket_.close(ec);
  }

  // Any exception from the coroutine becomes a kUnavailable failure, so result is always set
  // unless an abort pre-empts it.
  net::awaitable<void> Run() {
    try {
      co_await run();
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }

  std::optional<base::Result<ClientResponse>> result;

 private:
  // The first failure is kept; later ones are dropped.
  void fail(std::string why) {
    if (!result) result.emplace(base::Error(base::Code::kUnavailable, std::move(why)));
  }

  net::awaitable<void> run() {
    auto [rerr, endpoints] = co_await resolver_.async_resolve(target_.host, target_.port, kAsTuple);
    if (rerr) co_return fail("dial tcp: lookup " + target_.host + ": " + rerr.message());
    auto [cerr, ep] = co_await net::async_connect(socket_, endpoints, kAsTuple);
    if (cerr)
      co_return fail("dial tcp " + target_.host + ":" + target_.port + ": " + cerr.message());
    error_code ec;
    // Best effort; a failure here is ignored.
    socket_.set_option(tcp::no_delay(true), ec);
    if (!target_.tls) co_return co_await talk(socket_);
    // The TLS stream wraps a reference to socket_, so AbortWith closing socket_ also ends the
    // handshake and TLS reads.
    ssl::stream<tcp::socket&> stream(socket_, *tls_);
    if (!isIPAddress(target_.host) &&
        !SSL_set_tlsext_host_name(stream.native_handle(), target_.host.c_str())) {
      co_return fail("tls: cannot set server name");
    }
    // Both the certificate chain and the host name are checked against target_.host.
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(target_.host));
    auto [herr] = co_await stream.async_handshake(ssl::stream_base::client, kAsTuple);
    if (herr) co_return fail("tls: " + herr.message());
    co_await talk(stream);
  }

  template <typename Stream>
  net::awaitable<void> talk(Stream& stream) {
    bhttp::request<bhttp::string_body> req;
    req.method_string(request_.method);
    req.target(target_.path_and_query);
    req.version(11);
    req.set(bhttp::field::host, target_.host_header);
    req.set(bhttp::field::user_agent, "corvane/" CORVANE_VERSION);
    for (const auto& [name, value] : request_.header.fields()) {
      std::string clean(value);
      // CR and LF become spaces, so a caller's value cannot start an extra header line.
      for (char& c : clean) {
        if (c == '\r' || c == '\n') c = ' ';
      }
      req.insert(name, clean);
    }
    // Set after the caller's fields, so it replaces any Connection field they passed; each
    // exchange uses its connection once.
    req.set(bhttp::field::connection, "close");
    req.body() = request_.body;
    // POST and PUT always get a Content-Length, even "0" for an empty body; a GET without a body
    // gets none.
    if (!request_.body.empty() || request_.method == "POST" || request_.method == "PUT") {
      req.prepare_payload();
    }
    auto [werr, wn] = co_await bhttp::async_write(stream, req, kAsTuple);
    if (werr) co_return fail("write request: " + werr.message());

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.header_limit(kMaxResponseHeader);
    // No parser limit: the loop below counts bytes itself so that a large body is truncated rather
    // than failing.
    parser.body_limit(boost::none);
    if (request_.method == "HEAD") parser.skip(true);
    auto [rerr, rn] = co_await bhttp::async_read_header(stream, buffer, parser, kAsTuple);
    if (rerr) co_return fail("read response: " + rerr.message());

    ClientResponse res;
    res.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) {
      res.header.Add(std::string_view(field.name_string()), std::string_view(field.value()));
    }
    // Each read fills at most one chunk; got is what the parser wrote. With body_limit 20000, two
    // full chunks make 32768 bytes, so the body is cut to 20000 and marked truncated; exactly
    // 20000 bytes would not be marked.
    std::array<char, 16384> chunk;
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [berr, bn] = co_await bhttp::async_read(stream, buffer, parser, kAsTuple);
      std::size_t got = chunk.size() - parser.get().body().size;
      res.body.append(chunk.data(), got);
      if (res.body.size() > body_limit_) {
        res.body.resize(body_limit_);
        res.body_truncated = true;
        break;
      }
      // need_buffer only means the chunk is full; the loop supplies a fresh one.
      if (berr == bhttp::error::need_buffer) continue;
      // A TLS peer closing without close_notify still ends a body delimited by end of stream, if
      // the parser accepts the EOF.
      if (berr == ssl::error::stream_truncated && parser.need_eof()) {
        error_code eof_err;
        parser.put_eof(eof_err);
        if (!eof_err) break;
      }
      if (berr) co_return fail("read response body: " + berr.message());
    }
    result.emplace(std::move(res));
  }

  ssl::context* tls_;
  // Both refer to objects in Do's frame, which outlive the Exchange.
  const Target& target_;
  const ClientRequest& request_;
  std::size_t body_limit_;
  // Declared after ioc, so ioc is constructed before the resolver and socket that use it.
  tcp::resolver resolver_{ioc};
  tcp::socket socket_{ioc};
};

}  // namespace

struct Client::Impl {
  ClientOptions options;
  std::once_flag tls_once;
  std::unique_ptr<ssl::context> tls;  // set once, on the first https request
  std::optional<base::Error> tls_error;

  // The TLS settings, built when first needed: loading the system's trust store is slow, and
  // most clients never speak TLS.
  ssl::context* TLS() {
    // Concurrent first https requests build the context once; a trust-store error is kept and
    // returned by every later https call of this Client.
    std::call_once(tls_once, [this] {
      tls = std::make_unique<ssl::context>(ssl::context::tls_client);
      error_code ec;
      // Refuses SSL 2/3 and TLS 1.0/1.1, leaving TLS 1.2 and above.
      tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1,
                       ec);
      if (options.ca_file.empty()) {
        tls->set_default_verify_paths(ec);
      } else {
        tls->load_verify_file(options.ca_file, ec);
      }
      if (ec)
        tls_error = base::Error(base::Code::kUnavailable, "tls: trust store: " + ec.message());
    });
    return tls_error ? nullptr : tls.get();
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

Client::~Client() = default;

base::Result<ClientResponse> Client::Do(const base::Context& ctx, const ClientRequest& request,
                                        std::size_t body_limit) {
  std::string prefix = request.method + " " + request.url + ": ";
  auto wrap = [&](const base::Error& err) {
    return base::Error(err.code(), prefix + err.message());
  };
  auto target = parseTarget(request.url);
  if (!target) return wrap(target.error());
  ssl::context* tls = nullptr;
  // The TLS context is only built for https targets.
  if (target->tls && !(tls = impl_->TLS())) return wrap(*impl_->tls_error);
  // A context already ended fails before any connection is opened.
  if (ctx.Done()) return wrap(ctx.Err());

  Exchange ex(tls, *target, request, body_limit);
  net::steady_timer timer(ex.ioc);
  // A zero timeout arms no timer; only the caller's context can end the exchange then.
  if (impl_->options.timeout.count() > 0) {
    timer.expires_after(impl_->options.timeout);
    timer.async_wait([&ex](error_code ec) {
      // A cancelled wait reports an error and does nothing.
      if (!ec) ex.AbortWith(Exchange::Abort::kTimeout);
    });
  }
  // Cancelling the timer when the coroutine ends lets ioc.run return at once instead of waiting
  // for the timer to expire.
  net::co_spawn(ex.ioc, ex.Run(), [&timer](std::exception_ptr) {
    error_code ec;
    timer.cancel();
  });
  // A cancellation callback may still be running after its registration is dropped, so it
  // reaches the exchange only through this gate, which is shut before the exchange ends.
  struct Gate {
    std::mutex mu;
    Exchange* ex;  // guarded by mu
  };
  auto gate = std::make_shared<Gate>();
  gate->ex = &ex;
  auto stop = ctx.OnCancel([gate] {
    std::lock_guard lock(gate->mu);
    if (!gate->ex) return;
    // The abort is posted, so it runs on the thread inside ioc.run and never touches the socket
    // from the cancelling thread.
    net::post(gate->ex->ioc, [ex = gate->ex] { ex->AbortWith(Exchange::Abort::kCancelled); });
  });
  // Blocks the calling thread until the coroutine and the timer are both finished.
  ex.ioc.run();
  // Drop the registration first, then shut the gate; after the gate is shut no callback can reach
  // ex.
  stop.Reset();
  {
    std::lock_guard lock(gate->mu);
    gate->ex = nullptr;
  }
  // An abort reason outranks the error left by the closed socket, so a timeout reports
  // kDeadlineExceeded rather than a read failure.
  switch (ex.aborted.load()) {
    case Exchange::Abort::kTimeout:
      return wrap(base::Error(base::Code::kDeadlineExceeded, "request timeout"));
    case Exchange::Abort::kCancelled:
      // The context's own error when it has ended, a generic cancellation otherwise.
      return wrap(ctx.Done() ? ctx.Err() : base::Cancelled("context canceled"));
    case Exchange::Abort::kNone:
      break;
  }
  if (!ex.result) return wrap(base::Internal("no result"));
  if (!*ex.result) return wrap(ex.result->error());
  return std::move(*ex.result);
}

// Method stays GET and no headers are added.
base::Result<ClientResponse> Client::Get(const base::Context& ctx, std::string_view url,
                                         std::size_t body_limit) {
  ClientRequest request;
  request.url = std::string(url);
  return Do(ctx, request, body_limit);
}

base::Result<ClientResponse> Client::Post(const base::Context& ctx, std::string_view url,
                                          std::string_view content_type, std::string body,
                                          std::size_t body_limit, Headers header) {
  ClientRequest request;
  request.method = "POST";
  request.url = std::string(url);
  request.header = std::move(header);
  // Replaces any Content-Type in header.
  if (!content_type.empty()) request.header.Set("Content-Type", content_type);
  request.body = std::move(body);
  return Do(ctx, request, body_limit);
}

}  // namespace corvane::http
