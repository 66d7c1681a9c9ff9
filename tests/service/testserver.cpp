// corvane-service-testserver: a connection service driven over standard input, for end-to-end
// tests.
//
//   corvane-service-testserver [--addr HOST:PORT] [--no-tunnel] [--program-dir DIR]
//                              [--reconnect-delay-ms N] [--key-ca-file PEM]
//                              [--session-idle-ms N]
//
// The settings come from config.json in HALYARD_DATA_DIR as usual; tunnel clients are looked up
// in DIR first. The service is started at once, and the first line on standard output is
// {"start": "" or the error text, "status": the status document}. Then one command per line on
// standard input, each answered with one JSON line:
//   status                 → the status document
//   decide ID allow|deny   → {"error": ""} or {"error": text}
//   start | stop           → {"error": ""} or {"error": text}
//   quit (or end of input) → {"error": ""}, then the service quits and the program exits
// Tunnel progress lines go to standard error. SIGINT or SIGTERM quit as well.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "guard/config.h"
#include "service/service.h"

namespace {

using namespace corvane;

int fail(std::string_view message) {
  std::cerr << "corvane-service-testserver: " << message << '\n';
  return 1;
}

void reply(const base::Json& value) { std::cout << base::EncodeWire(value) << std::endl; }

base::Json errorReply(const base::Status& st) {
  return base::Json{{"error", st ? "" : st.error().message()}};
}

// Written to by the SIGINT/SIGTERM handler.
int signal_pipe[2] = {-1, -1};

void onStopSignal(int) {
  char byte = 1;
  (void)!::write(signal_pipe[1], &byte, 1);
}

// Reads standard input line by line until end of input or a stop signal.
class LineReader {
 public:
  // False at end of input or once a stop signal came.
  bool Next(std::string& line) {
    for (;;) {
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      if (eof_) return false;
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0) continue;
      if (fds[1].revents != 0) return false;
      char chunk[4096];
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n <= 0) {
        eof_ = true;
        if (!buffer_.empty()) buffer_ += '\n';
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  std::string buffer_;
  bool eof_ = false;
};

int run(int argc, char** argv) {
  std::string address, program_dir, key_ca_file;
  bool no_tunnel = false;
  int reconnect_ms = 3000;
  int64_t session_idle_ms = std::chrono::milliseconds(mcp::kHTTPSessionIdleTimeout).count();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--no-tunnel") {
      no_tunnel = true;
    } else if (arg == "--addr" && i + 1 < argc) {
      address = argv[++i];
    } else if (arg == "--program-dir" && i + 1 < argc) {
      program_dir = argv[++i];
    } else if (arg == "--reconnect-delay-ms" && i + 1 < argc) {
      reconnect_ms = std::stoi(argv[++i]);
    } else if (arg == "--key-ca-file" && i + 1 < argc) {
      key_ca_file = argv[++i];
    } else if (arg == "--session-idle-ms" && i + 1 < argc) {
      session_idle_ms = std::stoll(argv[++i]);
    } else {
      return fail(
          "usage: corvane-service-testserver [--addr HOST:PORT] [--no-tunnel] "
          "[--program-dir DIR] [--reconnect-delay-ms N] [--key-ca-file PEM] "
          "[--session-idle-ms N]");
    }
  }

  auto manager = guard::Manager::NewManager();
  if (!manager) return fail(manager.error().message());
  if (::pipe(signal_pipe) != 0) return fail("pipe failed");
  for (int fd : signal_pipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto service = service::Service::New(
      **manager, address, no_tunnel, [](const std::string& line) { std::cerr << line << '\n'; },
      service::Options{program_dir, std::chrono::milliseconds(reconnect_ms), key_ca_file,
                       std::chrono::milliseconds(session_idle_ms)});
  base::Status started = service->Start();
  reply({{"start", started ? "" : started.error().message()}, {"status", service->Snapshot()}});

  LineReader reader;
  for (std::string line; reader.Next(line);) {
    std::istringstream words(line);
    std::string command, id, decision;
    words >> command;
    if (command == "status") {
      reply(service->Snapshot());
    } else if (command == "decide" && (words >> id >> decision) &&
               (decision == "allow" || decision == "deny")) {
      reply(errorReply(service->DecideQuickOAuth(id, decision == "allow")));
    } else if (command == "start") {
      reply(errorReply(service->Start()));
    } else if (command == "stop") {
      service->Stop();
      reply(errorReply(base::Ok()));
    } else if (command == "quit") {
      break;
    } else if (!command.empty()) {
      reply({{"error", "unknown command: " + line}});
    }
  }
  service->Quit();
  reply(errorReply(base::Ok()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
