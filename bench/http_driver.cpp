// corvane-bench-http: tools/call throughput and latency of an MCP server over streamable HTTP.
//
//   corvane-bench-http --url http://127.0.0.1:PORT/PATH --tool NAME [--args JSON]
//                      [--connections C] [--seconds S] [--warmup S] [--protocol legacy|modern]
//
// Initializes one session (its Mcp-Session-Id and negotiated version go on every later
// request; modern: no session, every request carries its _meta and the headers mirroring it),
// then C threads, each with its own keep-alive connection, post tools/call requests
// back to back. Calls that start after the warm-up and end within the measured seconds count.
// Answers may be JSON or an event stream, with a length or chunked. Prints one line of
// key=value pairs: calls_per_s, p50_ms, p99_ms, mean_ms, count, errors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

using namespace corvane::bench;

struct Response {
  int status = 0;
  std::string session_id;
  std::string body;
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// One keep-alive HTTP/1.1 connection with blocking reads and writes.
class Connection {
 public:
  Connection(const sockaddr_in& address, std::string host) : host_(std::move(host)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address)) {
      Die(std::string("connect: ") + std::strerror(errno));
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Posts body to path; false when the connection failed or the answer was malformed.
  bool Post(const std::string& path, std::string_view headers, std::string_view body,
            Response& response) {
    request_.clear();
    request_ += "POST " + path + " HTTP/1.1\r\nHost: " + host_ +
                "\r\nContent-Type: application/json\r\n"
                "Accept: application/json, text/event-stream\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n";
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
    while ((end = in_.find("\r\n", pos_)) == std::string::npos) {
      if (!fill()) return false;
    }
    out.assign(in_, pos_, end - pos_);
    pos_ = end + 2;
    return true;
  }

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
        size_t size = std::strtoul(text.c_str(), nullptr, 16);
        if (size == 0) {
          // Trailers, if any, end with an empty line.
          do ok = line(text);
          while (ok && !text.empty());
          break;
        }
        std::string crlf;
        if (!take(size, response.body) || !take(2, crlf)) return false;
      }
    } else if (length > 0) {
      ok = take(static_cast<size_t>(length), response.body);
    }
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

// A tool call answered with a result that is not an error.
bool goodCall(const Response& r) {
  return r.status == 200 && r.body.find("\"result\"") != std::string::npos &&
         r.body.find("\"isError\":true") == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  // A server that closes a connection shows as a failed send, not as the driver's end.
  ::signal(SIGPIPE, SIG_IGN);
  std::string url, tool, arguments = "{}";
  bool modern = false;
  int connections = 1;
  double seconds = 3, warmup = 0.5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    const char* value = argv[i + 1];
    if (arg == "--url")
      url = value;
    else if (arg == "--tool")
      tool = value;
    else if (arg == "--args")
      arguments = value;
    else if (arg == "--connections")
      connections = std::atoi(value);
    else if (arg == "--seconds")
      seconds = std::atof(value);
    else if (arg == "--warmup")
      warmup = std::atof(value);
    else if (arg == "--protocol" && (value == std::string_view("legacy") ||
                                     value == std::string_view("modern")))
      modern = value == std::string_view("modern");
    else
      Die("unknown option " + std::string(arg));
  }
  // Only what the benchmarks use: http://IPv4:PORT/PATH.
  constexpr std::string_view kScheme = "http://";
  if (url.rfind(kScheme, 0) != 0 || tool.empty() || connections < 1) {
    Die("usage: corvane-bench-http --url http://HOST:PORT/PATH --tool NAME [--args JSON] "
        "[--connections C] [--seconds S] [--warmup S] [--protocol legacy|modern]");
  }
  std::string rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string host = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = host.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(host.c_str() + colon + 1)));
  if (colon == std::string::npos ||
      ::inet_pton(AF_INET, host.substr(0, colon).c_str(), &address.sin_addr) != 1) {
    Die("the host must be an IPv4 address with a port");
  }

  std::string session_headers;
  if (modern) {
    session_headers = "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: " +
                      tool + "\r\n";
    Connection setup(address, host);
    Response r;
    if (!setup.Post(path, session_headers, ToolCall(1, tool, arguments, true), r) ||
        !goodCall(r)) {
      Die("tools/call failed: status " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    }
  } else {
    Connection setup(address, host);
    Response r;
    if (!setup.Post(path, "", kInitialize, r) || r.status != 200 || r.session_id.empty()) {
      Die("initialize failed: status " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    }
    std::string version = "2025-06-18";
    if (size_t at = r.body.find("\"protocolVersion\":\""); at != std::string::npos) {
      at += 19;
      version = r.body.substr(at, r.body.find('"', at) - at);
    }
    session_headers =
        "Mcp-Session-Id: " + r.session_id + "\r\nMCP-Protocol-Version: " + version + "\r\n";
    if (!setup.Post(path, session_headers, kInitialized, r) || r.status >= 300) {
      Die("notifications/initialized failed: status " + std::to_string(r.status));
    }
    if (!setup.Post(path, session_headers, ToolCall(1, tool, arguments), r) || !goodCall(r)) {
      Die("tools/call failed: status " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    }
  }

  const auto begin = Clock::now();
  const auto measure_from =
      begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  const auto measure_to = measure_from + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
  std::mutex mu;
  std::vector<double> latencies;  // guarded by mu
  std::atomic<long> errors = 0;
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      Connection connection(address, host);
      std::vector<double> mine;
      Response r;
      for (long n = 0;; ++n) {
        auto start = Clock::now();
        if (start >= measure_to) break;
        std::string body = ToolCall(1000000L * (c + 1) + n, tool, arguments, modern);
        bool ok = connection.Post(path, session_headers, body, r) && goodCall(r);
        auto end = Clock::now();
        if (!ok) {
          errors.fetch_add(1);
          break;
        }
        if (start >= measure_from && end <= measure_to) mine.push_back(Millis(end - start));
      }
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();

  Summary s = Summarize(std::move(latencies));
  std::printf("calls_per_s=%.1f ", static_cast<double>(s.count) / seconds);
  PrintSummary("", s);
  std::printf(" errors=%ld\n", errors.load());
  return errors.load() > 0 ? 1 : 0;
}
