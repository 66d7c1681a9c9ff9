// A stand-in for corvane in the shell's tests. It serves a tiny panel page on 127.0.0.1 and is
// steered by its environment:
//   FAKE_BACKEND_PORT        port to serve on; no serving when unset
//   FAKE_BACKEND_PID_HEADER  "own" (default): X-Tessellon-PID is this process's id; "none": no
//                            header; anything else: that value
//   FAKE_BACKEND_EXIT_AFTER_MS, FAKE_BACKEND_EXIT_CODE  exit by itself after a while
//   FAKE_BACKEND_EXIT_ONCE   a file: only the copy that creates it exits by itself
//   FAKE_BACKEND_IGNORE_TERM "1": SIGTERM is logged and otherwise ignored
//   FAKE_BACKEND_LOG         file that receives "start <pid> <args...>", "term <pid>" lines
// Without FAKE_BACKEND_IGNORE_TERM a SIGTERM ends it with status 0, as the real program does.
//
// Two helper modes for test scripts: "--free-port" prints a free loopback port; "--panel-pid
// PORT" prints the X-Tessellon-PID of the answer to GET / on that port (nothing when none).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/fake_frontend.h"
#include "testing/net.h"

namespace {

int g_log_fd = -1;
bool g_ignore_term = false;
char g_term_line[64];
size_t g_term_len = 0;

void onTerm(int) {
  if (g_log_fd >= 0) {
    ssize_t ignored = write(g_log_fd, g_term_line, g_term_len);
    (void)ignored;
  }
  if (!g_ignore_term) _exit(0);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void logLine(const std::string& line) {
  if (g_log_fd < 0) return;
  std::string l = line + "\n";
  ssize_t ignored = write(g_log_fd, l.data(), l.size());
  (void)ignored;
}

void answer(int fd, const std::string& pid_header) {
  // Read the request head (small requests only), then answer and close.
  std::string request;
  char buf[2048];
  for (int i = 0; i < 50 && request.find("\r\n\r\n") == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  std::string body =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>fake panel</title></head>"
      "<body><h1>fake panel " +
      std::to_string(getpid()) + "</h1></body></html>";
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n";
  if (!pid_header.empty()) head += "X-Tessellon-PID: " + pid_header + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  std::string all = head + body;
  ssize_t ignored = write(fd, all.data(), all.size());
  (void)ignored;
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--free-port") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return 1;
    }
    std::printf("%d\n", ntohs(addr.sin_port));
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--panel-pid") {
    auto answer = corvane::shell::testing::LoopbackGet(
        std::string("http://127.0.0.1:") + argv[2] + "/", std::chrono::milliseconds(500));
    if (answer.pid_header) std::printf("%s\n", answer.pid_header->c_str());
    return 0;
  }
  std::string log_path = env("FAKE_BACKEND_LOG");
  if (!log_path.empty()) {
    g_log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  g_ignore_term = env("FAKE_BACKEND_IGNORE_TERM") == "1";
  std::string term = "term " + std::to_string(getpid()) + "\n";
  g_term_len = std::min(term.size(), sizeof g_term_line);
  std::memcpy(g_term_line, term.data(), g_term_len);
  signal(SIGTERM, onTerm);
  signal(SIGPIPE, SIG_IGN);

  std::string start = "start " + std::to_string(getpid());
  for (int i = 1; i < argc; ++i) start += std::string(" ") + argv[i];
  logLine(start);

  std::string pid_mode = env("FAKE_BACKEND_PID_HEADER");
  std::string pid_header = pid_mode.empty() || pid_mode == "own" ? std::to_string(getpid())
                           : pid_mode == "none"                  ? std::string()
                                                                 : pid_mode;

  int listener = -1;
  if (std::string port = env("FAKE_BACKEND_PORT"); !port.empty()) {
    listener = corvane::testing::TcpSocket();
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 16) != 0) {
      logLine("bind-failed " + std::to_string(getpid()));
      close(listener);
      listener = -1;
    }
  }

  auto started = std::chrono::steady_clock::now();
  std::string exit_after = env("FAKE_BACKEND_EXIT_AFTER_MS");
  if (std::string once = env("FAKE_BACKEND_EXIT_ONCE"); !once.empty()) {
    int fd = open(once.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      exit_after.clear();
    else
      close(fd);
  }
  for (;;) {
    if (!exit_after.empty() && std::chrono::steady_clock::now() - started >=
                                   std::chrono::milliseconds(std::atoi(exit_after.c_str()))) {
      return std::atoi(env("FAKE_BACKEND_EXIT_CODE").c_str());
    }
    if (listener < 0) {
      usleep(20 * 1000);
      continue;
    }
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      int fd = corvane::testing::AcceptConnection(listener);
      if (fd >= 0) answer(fd, pid_header);
    }
  }
}
