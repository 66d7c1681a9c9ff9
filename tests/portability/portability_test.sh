#!/usr/bin/env bash
# The portability check on a planted tree: it names each Linux-only use outside the Linux
# folders by file and line, and none that a __linux__ branch, a comment or those folders hold.
set -euo pipefail
check="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/portability.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/app" "$tree/src/platform/linux" "$tree/shell/gtk" "$tree/tests/net"

cat >"$tree/src/app/net.cpp" <<'CPP'
#include <sys/socket.h>
// accept4 named in a comment is no use of it
int AcceptGuarded(int fd) {
#ifdef __linux__
  return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
  return accept(fd, nullptr, nullptr);
#endif
}
int AcceptPlanted(int fd) { return accept4(fd, nullptr, nullptr, 0); }
const char* kStat = "/proc/self/stat";
/* a block comment over
   pipe2(fds, O_CLOEXEC) */
#if defined(__GLIBC__)
int OnlyGlibc(int* fds) { return pipe2(fds, 0); }
#endif
const char* kRaw = R"(a "quoted" // text)"; int epfd = epoll_create1(0);
CPP
cat >"$tree/tests/net/probe.h" <<'CPP'
#include <sys/socket.h>
inline long Send(int fd, const char* p, unsigned long n) { return send(fd, p, n, MSG_NOSIGNAL); }
CPP
printf '#include <sys/prctl.h>\nint f() { return accept4(0, 0, 0, 0); }\n' \
  >"$tree/src/platform/linux/net.cpp"
printf 'int g() { return prctl(0); }\n' >"$tree/shell/gtk/front.cpp"

expect_findings() {
  local want=$1 out status=0
  out=$("$check" "$tree" 2>/dev/null) || status=$?
  local got
  got=$(printf '%s\n' "$out" | grep -o '^[^:]*:[0-9]*' | tr '\n' ' ' || true)
  if [[ -n $want && $status -ne 1 ]] || [[ -z $want && $status -ne 0 ]] || [[ "$got" != "$want" ]]; then
    echo "expected findings [$want] and status $([[ -n $want ]] && echo 1 || echo 0);" \
         "got [$got] and status $status:" >&2
    printf '%s\n' "$out" >&2
    exit 1
  fi
}

expect_findings "src/app/net.cpp:10 src/app/net.cpp:11 src/app/net.cpp:17 tests/net/probe.h:2 "

# With the planted lines made portable the check passes.
grep -v -e AcceptPlanted -e kStat -e kRaw "$tree/src/app/net.cpp" >"$tree/net.cpp"
mv "$tree/net.cpp" "$tree/src/app/net.cpp"
# A macOS header whose name holds /proc is no use of the Linux file system.
printf '#include <sys/socket.h>\n#include <sys/proc.h>\n' >"$tree/tests/net/probe.h"
expect_findings ""
echo "portability check: planted uses found, clean tree passes"
