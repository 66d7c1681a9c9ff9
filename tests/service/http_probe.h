// A raw HTTP/1.1 exchange over a fresh loopback connection, with full control over the Host
// header, for the connection service's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "testing/net.h"

namespace corvane::service {

struct Reply {
  int status = 0;  // 0 when the exchange failed
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (base::EqualFoldASCII(n, name)) return v;
    }
    return "";
  }
};

struct Probe {
  Probe(std::string method, std::string path, std::string host = "",
        std::vector<std::string> headers = {}, std::string body = "")
      : method(std::move(method)),
        path(std::move(path)),
        host(std::move(host)),
        headers(std::move(headers)),
        body(std::move(body)) {}

  std::string method;
  std::string path;
  std::string host;                  // default "127.0.0.1:<port>"
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

// Sends probe with "Connection: close" and reads the answer to its end. A chunked body is
// returned with its framing.
inline Reply Exchange(int port, const Probe& probe) {
  Reply reply;
  int fd = corvane::testing::TcpSocket();
  if (fd < 0) return reply;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  std::string text = probe.method + " " + probe.path + " HTTP/1.1\r\nHost: " +
                     (probe.host.empty() ? "127.0.0.1:" + std::to_string(port) : probe.host) +
                     "\r\nConnection: close\r\n";
  for (const auto& h : probe.headers) text += h + "\r\n";
  if (!probe.body.empty() || probe.method == "POST") {
    text += "Content-Length: " + std::to_string(probe.body.size()) + "\r\n";
  }
  text += "\r\n" + probe.body;
  for (size_t sent = 0; sent < text.size();) {
    ssize_t n = corvane::testing::SendNoSignal(fd, text.data() + sent, text.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string in;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
  ::close(fd);

  size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos || in.compare(0, 9, "HTTP/1.1 ") != 0) return reply;
  reply.status = std::stoi(in.substr(9, 3));
  size_t line = in.find("\r\n") + 2;
  while (line < head_end) {
    size_t end = in.find("\r\n", line);
    std::string field = in.substr(line, end - line);
    size_t colon = field.find(':');
    if (colon != std::string::npos) {
      reply.headers.emplace_back(field.substr(0, colon),
                                 std::string(base::TrimSpace(field.substr(colon + 1))));
    }
    line = end + 2;
  }
  reply.body = in.substr(head_end + 4);
  return reply;
}

inline constexpr const char* kInitializeBody =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
    R"("capabilities":{},"clientInfo":{"name":"service-test","version":"1"}}})";

// An MCP initialize POST to path with the given extra headers.
inline Probe Initialize(const std::string& path, std::vector<std::string> headers = {}) {
  headers.push_back("Content-Type: application/json");
  headers.push_back("Accept: application/json, text/event-stream");
  return Probe{"POST", path, "", std::move(headers), kInitializeBody};
}

}  // namespace corvane::service
