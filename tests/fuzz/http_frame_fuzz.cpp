// Feeds arbitrary bytes to the HTTP server frame as one client connection: request lines,
// header fields, bodies by length or chunked, pipelined requests, 100-continue and early ends.
// The handler behaves like the product's handlers: it reads the decoded query and the header
// fields, reads the body through a limit (small, large, or not at all, as the path asks), and
// answers at once, as a stream, or with a declared length. Whatever comes back must be empty or
// start with an HTTP/1.1 status line, and the server must never stop answering.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/server.h"
#include "http_exchange.h"

namespace {

namespace http = corvane::http;

void handle(http::Request& r, http::ResponseWriter& w) {
  std::string echo = std::string(r.Method()) + " " + std::string(r.Path()) + "\n";
  if (auto query = r.Query(); query) {
    for (const auto& [name, value] : query->entries()) echo += name + "=" + value + "\n";
  }
  for (const auto& [name, value] : r.Header().fields()) echo += name + ": " + value + "\n";
  const std::string_view path = r.Path();
  if (!path.starts_with("/unread")) {
    auto body = r.ReadBody(path.starts_with("/large") ? 1 << 20 : 64);
    if (!body) {
      http::WriteError(w, http::IsBodyTooLarge(body.error()) ? 413 : 400, body.error().message());
      return;
    }
    echo += *body;
  }
  if (path.starts_with("/stream")) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Flush();
    (void)w.Write("data: " + std::to_string(echo.size()) + "\n\n");
    (void)w.Flush();
  } else if (path.starts_with("/length")) {
    w.Header().Set("Content-Length", std::to_string(echo.size() / 2));
  } else if (path.starts_with("/status")) {
    w.WriteHeader(static_cast<int>(echo.size() % 1000));
  }
  (void)w.Write(echo);
}

http::Server& server() {
  static http::Server* s =
      new http::Server(handle, http::ServerSettings{.read_header_timeout = std::chrono::seconds(5),
                                                    .read_timeout = std::chrono::seconds(5),
                                                    .write_timeout = std::chrono::seconds(10),
                                                    .idle_timeout = std::chrono::seconds(5),
                                                    .max_header_bytes = 4096});
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string answer = corvane::fuzz::Exchange(
      server(), std::string_view(reinterpret_cast<const char*>(data), size));
  corvane::fuzz::CheckAnswer(answer);
  return 0;
}
