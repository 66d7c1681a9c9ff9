/*
 * Guards the start-up of a single running copy. Acquire takes an exclusive flock on a lock file
 * under the user's cache directory, polling until the context ends, and returns a function that
 * releases it. ReplaceIncludingLegacy probes each configured loopback address with a brief bind.
 * For each busy port, it asks lsof which processes listen there and ps who they are, and accepts
 * only processes of the same user whose executable is this program. Those are asked to quit where
 * requested, then sent SIGTERM and finally SIGKILL. Identity (PID, owner, start time, executable)
 * is checked again before every signal, and the function polls until the processes are gone.
 */
#include "instance/instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "instance/internal.h"
#include "platform/platform.h"

namespace corvane::instance {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);
// Each lsof or ps run is cut off after 2 s; kWaitLimit bounds each wait for processes to exit.
constexpr auto kToolTimeout = std::chrono::seconds(2);
constexpr auto kWaitLimit = std::chrono::seconds(3);

// Both halves are kept apart in the program text so that only the assembled record, below,
// carries the whole identifier.
constexpr char kRecordHead[] = "TESSELLON-BUILD-RECORD:";
constexpr char kRecordProgram[] = "program=corvane-backend;";
// gnu::used keeps the assembled record in the binary even though only BuildRecord refers to it;
// sameApplication searches executables for its leading part.
[[gnu::used]] constexpr char kEmbeddedRecord[] =
    "TESSELLON-BUILD-RECORD:program=corvane-backend;format=1;";

}  // namespace

std::string_view BuildRecord() { return kEmbeddedRecord; }

namespace internal {

base::Result<int> addressPort(const std::string& address) {
  auto split = base::SplitHostPort(address);
  if (!split) return split.error();
  bool loopback = split->host == "localhost";
  if (!loopback) {
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, split->host.c_str(), &v4) == 1) {
      loopback = (ntohl(v4.s_addr) >> 24) == 127;
    } else if (inet_pton(AF_INET6, split->host.c_str(), &v6) == 1) {
      loopback = IN6_IS_ADDR_LOOPBACK(&v6) ||
                 (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
  }
  if (!loopback) return base::InvalidArgument("只检查本机回环端口");
  const std::string& port = split->port;
  // Five digits at most keeps stoi from throwing or overflowing; the range check then rejects 0
  // and 65536–99999.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return base::InvalidArgument("无效的本机端口");
  }
  int value = std::stoi(port);
  if (value < 1 || value > 65535) return base::InvalidArgument("无效的本机端口");
  return value;
}

// Reads lsof's field output and keeps lines of the form p<digits>, so "p123\nx\np456" gives {123,
// 456}. Lines with other characters or more than nine digits are skipped, so stoi cannot overflow.
std::vector<int> parseListenerPIDs(std::string_view output) {
  std::vector<int> pids;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() < 2 || line[0] != 'p') continue;
    std::string_view digits = line.substr(1);
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    pids.push_back(std::stoi(std::string(digits)));
  }
  return pids;
}

// Expects uid, then a five-token start time ending in hh:mm:ss and a number, then the command,
// which may contain spaces; any other shape gives nullopt. Owner holds the uid as text.
std::optional<processInfo> parsePsLine(int pid, std::string_view output) {
  static const RE2 kPattern(
      R"(^\s*(\d+)\s+(\w+\s+\w+\s+\d+\s+\d\d:\d\d:\d\d\s+\d+)\s+(.+)$)");
  processInfo info;
  info.PID = pid;
  if (!RE2::FullMatch(base::TrimSpace(output), kPattern, &info.Owner, &info.Started,
                      &info.Executable)) {
    return std::nullopt;
  }
  return info;
}

base::Result<std::vector<int>> listenerPIDs(int port) {
  std::string lsof = platform::LsofPath();
  if (lsof.empty()) return base::NotFound("lsof not found");
  auto out = platform::RunTool(
      {lsof, "-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-Fp"}, {}, kToolTimeout);
  if (!out) return out.error();
  // lsof exits 1 with no output when nothing listens; that is an empty list, not an error.
  if (out->exit_code == 1 && out->out.empty()) return std::vector<int>{};
  if (out->exit_code != 0) return base::Internal("exit status " + std::to_string(out->exit_code));
  return parseListenerPIDs(out->out);
}

base::Result<std::optional<processInfo>> inspectProcess(int pid) {
  std::string ps = platform::PsPath();
  if (ps.empty()) return base::NotFound("ps not found");
  auto out = platform::RunTool({ps, "-p", std::to_string(pid), "-o", "uid=,lstart=,comm="},
                               {"LC_ALL=C"}, kToolTimeout);
  if (!out) return out.error();
  // Exit status 1 is taken as no such process, returned as an empty optional.
  if (out->exit_code == 1) return std::optional<processInfo>();
  if (out->exit_code != 0) return base::Internal("exit status " + std::to_string(out->exit_code));
  auto info = parsePsLine(pid, out->out);
  if (!info) return base::Internal("无法核验进程 " + std::to_string(pid) + " 的身份");
  info->Executable = platform::ProcessExecutable(pid, info->Executable);
  return info;
}

// Falls back from a fully resolved path to an absolute one, then to a lexically cleaned one, so
// paths that no longer exist can still be compared.
std::string canonical(const std::string& path) {
  if (path.empty()) return "";
  if (auto resolved = base::ResolvePath(path); resolved) return *resolved;
  auto abs = base::AbsPath(path);
  return abs ? *abs : base::CleanPath(path);
}

// A PID can be reused, so owner, start time and executable must also match; an empty executable
// never matches.
bool sameProcess(const processInfo& a, const processInfo& b) {
  return a.PID == b.PID && a.Owner == b.Owner && a.Started == b.Started &&
         !a.Executable.empty() && canonical(a.Executable) == canonical(b.Executable);
}

// Matches when both paths are the same after canonical(). Otherwise the other file's lowercased
// base name must be in the list, and both files must contain the record prefix; an unreadable file
// gives false.
bool sameApplication(const std::string& own_executable, const std::string& other_executable) {
  if (own_executable.empty() || other_executable.empty()) return false;
  if (canonical(own_executable) == canonical(other_executable)) return true;
  static const char* const kNames[] = {"corvane", "corvane.exe", "tessellon.exe",
                                       "ai-corvane.exe"};
  std::string name = base::ToLowerASCII(base::BaseName(other_executable));
  if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) return false;
  const std::string needle = std::string(kRecordHead) + kRecordProgram;
  for (const auto* path : {&own_executable, &other_executable}) {
    auto content = base::ReadFile(*path);
    if (!content || content->find(needle) == std::string::npos) return false;
  }
  return true;
}

}  // namespace internal

using internal::processInfo;

// Creates dir (0700) and the lock file (0600), then retries a non-blocking exclusive flock every
// 50 ms until it succeeds or ctx ends; EINTR retries at once. The lock lasts as long as the fd, so
// the returned function unlocks and closes it, and the shared int makes later calls do nothing.
base::Result<ReleaseFunc> acquireAt(const base::Context& ctx, const std::string& dir) {
  if (auto made = base::MakeDirs(dir, 0700); !made) return made.error();
  std::string path = base::JoinPath(dir, "desktop.lock");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError(errno, "open " + path);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      int err = errno;
      close(fd);
      return base::ErrnoError(err, "flock " + path);
    }
    if (ctx.WaitFor(kPollInterval)) {
      close(fd);
      return ctx.Err();
    }
  }
  auto held = std::make_shared<int>(fd);
  return ReleaseFunc([held] {
    if (*held < 0) return;
    flock(*held, LOCK_UN);
    close(*held);
    *held = -1;
  });
}

base::Result<ReleaseFunc> Acquire(const base::Context& ctx) {
  auto cache = platform::UserCacheDir();
  if (!cache) return cache.error();
  return acquireAt(ctx, base::JoinPath(*cache, "Tessellon/startup"));
}

namespace {

// True when nothing else holds the address: a brief listen succeeds.
bool canListen(const std::string& address) {
  auto split = base::SplitHostPort(address);
  if (!split) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // Only the first address getaddrinfo returns is tried.
  if (getaddrinfo(split->host.c_str(), split->port.c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  if (found != nullptr) {
    int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (fd >= 0) {
      // Set apart from socket(): macOS has no SOCK_CLOEXEC. Nothing runs children yet while
      // the start-up replacement tests its ports.
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      int one = 1;
      // SO_REUSEADDR lets the probe bind over lingering closed connections, so only an active
      // holder of the port counts as busy.
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ok = bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, 1) == 0;
      close(fd);
    }
  }
  freeaddrinfo(found);
  return ok;
}

// Inspects the process again before signalling: a process that has exited or no longer matches its
// recorded identity is left alone and counts as success, as does ESRCH when it exits in between.
base::Status stopVerified(const processInfo& info, bool force) {
  auto now = internal::inspectProcess(info.PID);
  if (!now) return now.error();
  if (!now->has_value() || !internal::sameProcess(info, **now)) return base::Ok();
  if (kill(info.PID, force ? SIGKILL : SIGTERM) != 0 && errno != ESRCH) {
    return base::ErrnoError(errno, "kill " + std::to_string(info.PID));
  }
  return base::Ok();
}

// Polls every 50 ms until no listed process still matches its recorded identity; an inspection
// error counts as not gone. Returns false when the limit passes or ctx ends.
bool waitGone(const base::Context& ctx, const std::vector<processInfo>& processes,
              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool all_gone = true;
    for (const auto& p : processes) {
      auto now = internal::inspectProcess(p.PID);
      if (!now || (now->has_value() && internal::sameProcess(p, **now))) {
        all_gone = false;
        break;
      }
    }
    if (all_gone) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (ctx.WaitFor(kPollInterval)) return false;
  }
}

std::string portText(int port) { return std::to_string(port); }

}  // namespace

base::Status ReplaceIncludingLegacy(const base::Context& ctx,
                                    const std::vector<std::string>& current,
                                    const std::vector<std::string>& legacy, const LogFunc& log,
                                    const std::vector<std::string>& quit_targets,
                                    const QuitRequestFunc& request_quit) {
  std::set<int> current_ports, legacy_ports;
  // Legacy addresses are validated too: any malformed or non-loopback address fails the call
  // before any port is probed.
  for (const auto* list : {&legacy, &current}) {
    for (const auto& address : *list) {
      auto port = internal::addressPort(address);
      if (!port) return port.error();
      (list == &legacy ? legacy_ports : current_ports).insert(*port);
    }
  }
  // A port in both lists counts as current, so its holder must be verifiable.
  auto legacy_only = [&](int port) {
    return legacy_ports.count(port) > 0 && current_ports.count(port) == 0;
  };

  std::set<int> busy;
  for (const auto* list : {&current, &legacy}) {
    for (const auto& address : *list) {
      // addressPort cannot fail here, since every address was checked above.
      if (!canListen(address)) busy.insert(*internal::addressPort(address));
    }
  }
  if (busy.empty()) return base::Ok();

  // Own identity supplies the owner and executable each holder is compared with, and the own PID,
  // which is never a target.
  auto self = internal::inspectProcess(getpid());
  if (!self || !self->has_value()) {
    base::Error err = self ? base::Internal("process gone") : self.error();
    return base::Wrap("无法核验当前进程", err);
  }
  const processInfo& me = **self;

  std::map<int, std::vector<processInfo>> held_by;  // port → verified earlier copies
  for (int port : busy) {
    auto pids = internal::listenerPIDs(port);
    // No listener found, or lsof unavailable: fatal for a current port before anything is stopped,
    // while a legacy-only port is left busy.
    if (!pids || pids->empty()) {
      if (legacy_only(port)) continue;
      return base::FailedPrecondition("端口 " + portText(port) +
                                      " 被占用，无法核验占用进程；未结束任何程序");
    }
    std::vector<processInfo> verified;
    int stranger = 0;
    // A single unverifiable PID, a PID of another user or of another program, or this process
    // itself marks the whole port as held by a stranger.
    for (int pid : *pids) {
      auto info = internal::inspectProcess(pid);
      if (!info || !info->has_value() || pid == me.PID || (*info)->Owner != me.Owner ||
          !internal::sameApplication(me.Executable, (*info)->Executable)) {
        stranger = pid;
        break;
      }
      verified.push_back(**info);
    }
    if (stranger != 0) {
      if (legacy_only(port)) continue;
      return base::FailedPrecondition("端口 " + portText(port) + " 被其他程序或无法核验的进程占用（PID " +
                                      std::to_string(stranger) + "），请先释放该端口");
    }
    held_by[port] = std::move(verified);
  }

  // A process listening on several ports is stopped once: entries are deduplicated by PID, in port
  // order.
  std::vector<processInfo> remembered;
  for (const auto& [port, list] : held_by) {
    for (const auto& p : list) {
      bool seen = std::any_of(remembered.begin(), remembered.end(),
                              [&](const processInfo& r) { return r.PID == p.PID; });
      if (!seen) remembered.push_back(p);
    }
  }

  // A quit request goes only to ports held by verified copies, and only while each copy still
  // matches; request_quit returning true adds the copy to the wait list.
  std::vector<processInfo> quitting;
  for (const auto& target : quit_targets) {
    auto port = internal::addressPort(target);
    if (!port || held_by.count(*port) == 0) continue;
    for (const auto& p : held_by[*port]) {
      auto now = internal::inspectProcess(p.PID);
      if (now && now->has_value() && internal::sameProcess(p, **now) && request_quit &&
          request_quit(ctx, target)) {
        quitting.push_back(p);
      }
    }
  }
  // The result is ignored: copies still running are handled by the signals below, and stopVerified
  // skips those already gone.
  if (!quitting.empty()) (void)waitGone(ctx, quitting, kWaitLimit);
  if (ctx.Done()) return ctx.Err();

  // Escalates: SIGTERM to all, a wait of up to 3 s, then SIGKILL to those still matching and
  // another wait; the call fails only if some still remain.
  for (const auto& p : remembered) {
    if (auto s = stopVerified(p, false); !s) return s;
  }
  if (waitGone(ctx, remembered, kWaitLimit)) {
    if (log) log("已退出占用端口的本程序旧实例");
    return base::Ok();
  }
  if (ctx.Done()) return ctx.Err();
  for (const auto& p : remembered) {
    if (auto s = stopVerified(p, true); !s) return s;
  }
  if (waitGone(ctx, remembered, kWaitLimit)) {
    if (log) log("旧实例未响应正常退出，已结束经核验的旧进程");
    return base::Ok();
  }
  return base::FailedPrecondition("旧实例未能退出，请手工退出后重试");
}

}  // namespace corvane::instance
