// Loopback helpers for tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace corvane::testing {

// A loopback TCP port that was free a moment ago.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// An IPv4 TCP socket that closes on exec (macOS has no SOCK_CLOEXEC, so the flag is set apart).
// -1 on failure.
inline int TcpSocket() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// accept() of a connection that closes on exec.
inline int AcceptConnection(int listener) {
  int fd = accept(listener, nullptr, nullptr);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// send() that fails with EPIPE instead of raising SIGPIPE when the peer has gone.
inline ssize_t SendNoSignal(int fd, const void* data, size_t size) {
#if defined(__linux__)
  return send(fd, data, size, MSG_NOSIGNAL);
#else
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  return send(fd, data, size, 0);
#endif
}

}  // namespace corvane::testing
