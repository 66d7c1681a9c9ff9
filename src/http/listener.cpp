/*
 * Opens a TCP listening socket for a host:port text and wraps its descriptor in a move-only
 * Listener that closes it when destroyed unless ReleaseFd hands it over. Listen parses the port,
 * picks an endpoint (IPv4 any-address for an empty host, a literal address, or the first resolver
 * result), then opens, binds and listens through a temporary acceptor before detaching the raw
 * descriptor from it.
 */
#include "http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

#include "http/io.h"

namespace corvane::http {

namespace net = internal::net;
using internal::error_code;
using internal::tcp;

Listener::Listener(Listener&& other) noexcept { *this = std::move(other); }

Listener& Listener::operator=(Listener&& other) noexcept {
  // Without this check a self-move would close the very descriptor it is about to keep.
  if (this != &other) {
    Close();
    // other is left at -1, so its destructor and Close do nothing.
    fd_ = std::exchange(other.fd_, -1);
    address_ = std::move(other.address_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Listener::ReleaseFd() { return std::exchange(fd_, -1); }

base::Result<Listener> Listen(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return base::Error(base::Code::kUnavailable,
                       "listen tcp " + std::string(address) + ": " + std::string(why));
  };
  auto split = base::SplitHostPort(address);
  if (!split) return fail(split.error().message());
  unsigned port = 0;
  const std::string& port_text = split->port;
  // Rejects empty text, trailing characters such as "80x", a sign, and values above 65535; "08080"
  // still parses as 8080.
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || perr != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return fail("invalid port");
  }
  net::io_context ioc;
  error_code ec;
  tcp::endpoint endpoint;
  if (split->host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
  } else if (auto ip = net::ip::make_address(split->host, ec); !ec) {
    endpoint = tcp::endpoint(ip, static_cast<uint16_t>(port));
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(split->host, port_text, ec);
    if (ec) return fail(ec.message());
    if (results.empty()) return fail("no address");
    endpoint = results.begin()->endpoint();
  }
  tcp::acceptor acceptor(ioc);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket: " + ec.message());
  // Close-on-exec keeps a program started through exec from inheriting the listening socket.
  internal::SetCloseOnExec(acceptor.native_handle());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt: " + ec.message());
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind: " + ec.message());
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message());
  auto local = acceptor.local_endpoint(ec);
  if (ec) return fail(ec.message());
  // After release the acceptor's destructor no longer closes the socket, so the Listener becomes
  // its only owner.
  int fd = acceptor.release(ec);
  if (ec) return fail(ec.message());
  Listener listener;
  listener.fd_ = fd;
  // Uses the bound local endpoint rather than the requested one, so port 0 reports the port the
  // system chose.
  listener.address_ = internal::EndpointText(local);
  listener.port_ = local.port();
  return listener;
}

}  // namespace corvane::http
