// Drives an http::Server without a listener: each exchange hands the server one end of a fresh
// socket pair, writes the request bytes into the other end, half-closes it and collects the
// answer until the server closes the connection.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/server.h"

namespace corvane::fuzz {

// A server stuck this long without closing the connection counts as a hang.
inline constexpr std::chrono::seconds kExchangeLimit{20};

// A server that closes early shows as a failed send, never as SIGPIPE.
#if defined(__linux__)
inline constexpr int kNoSignal = MSG_NOSIGNAL;
#else
inline constexpr int kNoSignal = 0;
#endif

// Everything server answers to request on one connection.
inline std::string Exchange(http::Server& server, std::string_view request) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  if (!server.ServeConnection(fds[1])) std::abort();
  int fd = fds[0];
#if !defined(__linux__)
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string answer;
  size_t sent = 0;
  bool writing = true;
  if (request.empty()) {
    shutdown(fd, SHUT_WR);
    writing = false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      std::fprintf(stderr, "http exchange: no end of the answer after %lld s\n",
                   static_cast<long long>(kExchangeLimit.count()));
      std::abort();
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) std::abort();
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, kNoSignal);
      if (n > 0) sent += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == request.size()) {
        shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  close(fd);
  return answer;
}

// Aborts unless answer is empty or a run of responses each starting with an HTTP/1.1 status
// line; only the first is checked, since a body may hold anything.
inline void CheckAnswer(std::string_view answer) {
  if (answer.empty()) return;
  if (answer.size() < 13 || answer.substr(0, 9) != "HTTP/1.1 " || answer[12] != ' ' ||
      answer[9] < '1' || answer[9] > '9' || answer[10] < '0' || answer[10] > '9' ||
      answer[11] < '0' || answer[11] > '9' || answer.find("\r\n\r\n") == std::string_view::npos) {
    std::fprintf(stderr, "http exchange: malformed answer\n");
    std::abort();
  }
}

}  // namespace corvane::fuzz
