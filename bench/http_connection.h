// A blocking keep-alive HTTP/1.1 client connection for the benchmark drivers: just enough to
// post JSON-RPC messages to an MCP endpoint and read the answers back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cctype>
#include <string>
#include <string_view>

#include "bench_util.h"

namespace corvane::bench {

// Where a driver sends its requests: only what the benchmarks use, http://IPv4:PORT/PATH.
struct Endpoint {
  sockaddr_in address{};
  std::string host;  // IPv4:PORT, for the Host header
  std::string path;
};

inline bool ParseURL(std::string_view url, Endpoint& endpoint) {
  constexpr std::string_view kScheme = "http://";
  if (url.rfind(kScheme, 0) != 0) return false;
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  endpoint.host = std::string(rest.substr(0, slash));
  // A URL with no slash after the host gets the root path, so path always starts with "/".
  endpoint.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  size_t colon = endpoint.host.rfind(':');
  if (colon == std::string::npos) return false;
  endpoint.address.sin_family = AF_INET;
  // htons puts the port in network byte order, as sockaddr_in requires.
  endpoint.address.sin_port =
      htons(static_cast<uint16_t>(std::atoi(endpoint.host.c_str() + colon + 1)));
  return ::inet_pton(AF_INET, endpoint.host.substr(0, colon).c_str(),
                     &endpoint.address.sin_addr) == 1;
}

// Whether something accepts connections at the endpoint now.
inline bool Reachable(const Endpoint& endpoint) {
  // Opens a fresh socket only to try connect and closes it at once; a refused connection gives
  // false.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address),
                             sizeof endpoint.address) == 0;
  ::close(fd);
  return connected;
}

struct Response {
  int status = 0;
  std::string session_id;
  std::string body;
};

// Only text is lowered, so prefix must be given in lower case; callers also compare the name's
// length so that the match is exact.
inline bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Also drops a trailing carriage return along with spaces and tabs.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// One keep-alive HTTP/1.1 connection with blocking reads and writes.
class Connection {
 public:
  // Dies when the connection cannot be made, so an object that exists is always connected.
  explicit Connection(const Endpoint& endpoint) : host_(endpoint.host) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&endpoint.address),
                             sizeof endpoint.address)) {
      Die(std::string("connect: ") + std::strerror(errno));
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Ends the connection; a Post in progress on another thread fails.
  void Cut() { ::shutdown(fd_, SHUT_RDWR); }

  // Posts body to path; false when the connection failed or the answer was malformed.
  bool Post(const std::string& path, std::string_view headers, std::string_view body,
            Response& response) {
    // request_ is reused, so its allocation carries over between posts.
    request_.clear();
    request_ += "POST " + path + " HTTP/1.1\r\nHost: " + host_ +
                "\r\nContent-Type: application/json\r\n"
                "Accept: application/json, text/event-stream\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n";
    // Each extra header must end in CRLF itself; the CRLF that follows ends the header block.
    request_.append(headers);
    request_ += "\r\n";
    request_.append(body);
    if (!sendAll(request_)) return false;
    return readResponse(response);
  }

 private:
  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Appends whatever one recv returns; false on end of stream or error.
  bool fill() {
    char chunk[65536];
    ssize_t n;
    do n = ::recv(fd_, chunk, sizeof chunk, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    in_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Up to and without the next CRLF, consumed.
  bool line(std::string& out) {
    size_t end;
    // The search starts at pos_, so bytes received beyond the last response are used before
    // reading again.
    while ((end = in_.find("\r\n", pos_)) == std::string::npos) {
      if (!fill()) return false;
    }
    out.assign(in_, pos_, end - pos_);
    pos_ = end + 2;
    return true;
  }

  // Appends to out rather than replacing it, which lets chunks accumulate in one body.
  bool take(size_t n, std::string& out) {
    while (in_.size() - pos_ < n) {
      if (!fill()) return false;
    }
    out.append(in_, pos_, n);
    pos_ += n;
    return true;
  }

  bool readResponse(Response& response) {
    response = Response{};
    std::string text;
    // In "HTTP/1.1 200 OK" the code starts at offset 9; a line under 12 characters cannot hold a
    // three-digit code.
    if (!line(text) || text.size() < 12) return false;
    response.status = std::atoi(text.c_str() + 9);
    long length = -1;
    bool chunked = false;
    for (;;) {
      if (!line(text)) return false;
      if (text.empty()) break;
      size_t colon = text.find(':');
      if (colon == std::string::npos) return false;
      std::string_view name(text.data(), colon);
      std::string_view value = trim(std::string_view(text).substr(colon + 1));
      // "content-length" is 14 characters long, so the size check rules out longer header names
      // that only start with it.
      if (startsWithNoCase(name, "content-length") && name.size() == 14) {
        length = std::atol(std::string(value).c_str());
      } else if (startsWithNoCase(name, "transfer-encoding") && name.size() == 17) {
        chunked = value.find("chunked") != std::string_view::npos;
      } else if (startsWithNoCase(name, "mcp-session-id") && name.size() == 14) {
        response.session_id = value;
      }
    }
    bool ok = true;
    if (chunked) {
      for (;;) {
        if (!line(text)) return false;
        // The chunk size is hexadecimal: "1a" gives 26. Parsing stops at any ";" extension.
        size_t size = std::strtoul(text.c_str(), nullptr, 16);
        if (size == 0) {
          // Trailers, if any, end with an empty line.
          do ok = line(text);
          while (ok && !text.empty());
          break;
        }
        std::string crlf;
        // Every chunk is followed by a CRLF, which is read into a scratch string and dropped.
        if (!take(size, response.body) || !take(2, crlf)) return false;
      }
    } else if (length > 0) {
      ok = take(static_cast<size_t>(length), response.body);
    }
    // Drops the consumed bytes so that in_ holds only what belongs to the next response.
    in_.erase(0, pos_);
    pos_ = 0;
    return ok;
  }

  int fd_ = -1;
  const std::string host_;
  std::string request_;
  std::string in_;
  size_t pos_ = 0;
};

}  // namespace corvane::bench
