// corvane-bench-sessions: the memory a program keeps for MCP sessions that clients open over
// streamable HTTP and then abandon without a DELETE.
//
//   corvane-bench-sessions --url http://127.0.0.1:PORT/PATH [--bearer TOKEN] [--sessions N]
//                          [--connections C] -- PROGRAM [ARGS...]
//
// Starts PROGRAM (standard input and output on /dev/null, standard error kept), waits until the
// URL accepts connections, and opens one session that stays in use: it is pinged after every
// hundred others. C connections then open N sessions (initialize and
// notifications/initialized) and leave them. Finally PROGRAM is stopped with SIGTERM and
// waited for. Prints one line of key=value pairs: sessions, seconds, open_errors, live_errors
// (answers to the session in use other than 200), exit_status, and peak_rss_kib, the
// program's peak resident set size as the system reports it for a child that was waited for.
#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "http_connection.h"

namespace {

using namespace corvane::bench;

// Opens a session on connection; its header lines for later requests, empty on failure.
std::string openSession(Connection& connection, const std::string& path,
                        const std::string& auth) {
  Response r;
  if (!connection.Post(path, auth, kInitialize, r) || r.status != 200 || r.session_id.empty()) {
    return {};
  }
  std::string headers = auth + "Mcp-Session-Id: " + r.session_id + "\r\n";
  if (!connection.Post(path, headers, kInitialized, r) || r.status >= 300) return {};
  return headers;
}

long peakChildRSSKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
#ifdef __APPLE__
  return usage.ru_maxrss / 1024;  // bytes there
#else
  return usage.ru_maxrss;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, bearer;
  long sessions = 10000;
  int connections = 4;
  std::vector<std::string> program;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      program.assign(argv + i + 1, argv + argc);
      break;
    }
    if (i + 1 >= argc) Die("option " + std::string(arg) + " needs a value");
    const char* value = argv[++i];
    if (arg == "--url")
      url = value;
    else if (arg == "--bearer")
      bearer = value;
    else if (arg == "--sessions")
      sessions = std::atol(value);
    else if (arg == "--connections")
      connections = std::atoi(value);
    else
      Die("unknown option " + std::string(arg));
  }
  Endpoint endpoint;
  if (!ParseURL(url, endpoint) || program.empty() || sessions < 0 || connections < 1) {
    Die("usage: corvane-bench-sessions --url http://IPv4:PORT/PATH [--bearer TOKEN] "
        "[--sessions N] [--connections C] -- PROGRAM [ARGS...]");
  }
  const std::string auth = bearer.empty() ? "" : "Authorization: Bearer " + bearer + "\r\n";

  Child child = Spawn(program, false, false);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!Reachable(endpoint)) {
    if (Clock::now() > deadline) {
      ::kill(child.pid, SIGKILL);
      Reap(child);
      Die("the program did not start listening at " + url);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  Connection live_connection(endpoint);
  const std::string live = openSession(live_connection, endpoint.path, auth);
  if (live.empty()) Die("the session kept in use could not be opened");
  std::mutex live_mu;
  std::atomic<long> live_errors = 0, open_errors = 0, next = 0;
  const auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      Connection connection(endpoint);
      for (long n = next++; n < sessions; n = next++) {
        if (openSession(connection, endpoint.path, auth).empty()) open_errors.fetch_add(1);
        if (n % 100 != 99) continue;
        std::lock_guard lock(live_mu);
        Response r;
        if (!live_connection.Post(endpoint.path, live, R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
                                  r) ||
            r.status != 200) {
          live_errors.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = Millis(Clock::now() - begin) / 1000;

  ::kill(child.pid, SIGTERM);
  const int status = Reap(child, std::chrono::seconds(30));
  std::printf(
      "sessions=%ld seconds=%.2f open_errors=%ld live_errors=%ld exit_status=%d "
      "peak_rss_kib=%ld\n",
      sessions, seconds, open_errors.load(), live_errors.load(),
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), peakChildRSSKiB());
  return open_errors.load() + live_errors.load() > 0 ? 1 : 0;
}
