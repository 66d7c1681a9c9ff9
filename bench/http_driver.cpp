// corvane-bench-http: tools/call throughput and latency of an MCP server over streamable HTTP.
//
//   corvane-bench-http --url http://127.0.0.1:PORT/PATH --tool NAME [--args JSON]
//                      [--connections C] [--seconds S] [--warmup S] [--protocol legacy|modern]
//                      [--beside-command CMD]
//
// Initializes one session (its Mcp-Session-Id and negotiated version go on every later
// request; modern: no session, every request carries its _meta and the headers mirroring it),
// then C threads, each with its own keep-alive connection, post tools/call requests
// back to back. Calls that start after the warm-up and end within the measured seconds count.
// Answers may be JSON or an event stream, with a length or chunked. Prints one line of
// key=value pairs: calls_per_s, p50_ms, p99_ms, mean_ms, count, errors.
//
// --beside-command runs one execute_command call of CMD (in the same session) on a connection
// of its own from the start to the end of the measurement, to show whether a blocking call
// holds the others back; beside_running=1 says that it was still running at the end.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "http_connection.h"

namespace {

using namespace corvane::bench;

// A tool call answered with a result that is not an error.
bool goodCall(const Response& r) {
  return r.status == 200 && r.body.find("\"result\"") != std::string::npos &&
         r.body.find("\"isError\":true") == std::string::npos;
}

// The headers of a modern tools/call request, which mirror its method and tool name.
std::string modernHeaders(std::string_view tool) {
  return "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: " +
         std::string(tool) + "\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  // A server that closes a connection shows as a failed send, not as the driver's end.
  ::signal(SIGPIPE, SIG_IGN);
  std::string url, tool, arguments = "{}", beside_command;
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
    else if (arg == "--beside-command")
      beside_command = value;
    else if (arg == "--protocol" && (value == std::string_view("legacy") ||
                                     value == std::string_view("modern")))
      modern = value == std::string_view("modern");
    else
      Die("unknown option " + std::string(arg));
  }
  Endpoint endpoint;
  if (!ParseURL(url, endpoint) || tool.empty() || connections < 1) {
    Die("usage: corvane-bench-http --url http://IPv4:PORT/PATH --tool NAME [--args JSON] "
        "[--connections C] [--seconds S] [--warmup S] [--protocol legacy|modern] "
        "[--beside-command CMD]");
  }
  const std::string& path = endpoint.path;

  std::string session_headers;
  if (modern) {
    session_headers = modernHeaders(tool);
    Connection setup(endpoint);
    Response r;
    if (!setup.Post(path, session_headers, ToolCall(1, tool, arguments, true), r) ||
        !goodCall(r)) {
      Die("tools/call failed: status " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    }
  } else {
    Connection setup(endpoint);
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

  std::atomic<bool> beside_ended = false;
  std::unique_ptr<Connection> beside_connection;
  std::thread beside;
  if (!beside_command.empty()) {
    beside_connection = std::make_unique<Connection>(endpoint);
    beside = std::thread([&] {
      Response r;
      std::string args = nlohmann::json{{"command", beside_command}}.dump();
      (void)beside_connection->Post(path,
                                    modern ? modernHeaders("execute_command") : session_headers,
                                    ToolCall(999, "execute_command", args, modern), r);
      beside_ended = true;
    });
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
      Connection connection(endpoint);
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
  const bool beside_running = beside.joinable() && !beside_ended;
  if (beside.joinable()) {
    beside_connection->Cut();
    beside.join();
  }

  Summary s = Summarize(std::move(latencies));
  std::printf("calls_per_s=%.1f ", static_cast<double>(s.count) / seconds);
  PrintSummary("", s);
  if (!beside_command.empty()) std::printf(" beside_running=%d", beside_running ? 1 : 0);
  std::printf(" errors=%ld\n", errors.load());
  return errors.load() > 0 ? 1 : 0;
}
