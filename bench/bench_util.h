// Small helpers shared by the whole-program benchmark drivers: timing, percentiles, children
// with pipes, line-at-a-time reading and the key=value lines the drivers print.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <libproc.h>
#include <mach/mach_time.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace corvane::bench {

using Clock = std::chrono::steady_clock;

inline double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

[[noreturn]] inline void Die(std::string_view message) {
  std::fprintf(stderr, "bench: %.*s\n", static_cast<int>(message.size()), message.data());
  std::exit(1);
}

struct Summary {
  double p50 = 0, p99 = 0, mean = 0;
  size_t count = 0;
};

// Nearest-rank percentiles of samples in milliseconds.
inline Summary Summarize(std::vector<double> ms) {
  Summary s;
  s.count = ms.size();
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  auto rank = [&](double p) {
    size_t i = static_cast<size_t>(p * static_cast<double>(ms.size()) + 0.999999);
    return ms[std::clamp<size_t>(i, 1, ms.size()) - 1];
  };
  s.p50 = rank(0.50);
  s.p99 = rank(0.99);
  s.mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  return s;
}

inline void PrintSummary(const char* prefix, const Summary& s) {
  std::printf("%sp50_ms=%.4f %sp99_ms=%.4f %smean_ms=%.4f %scount=%zu", prefix, s.p50, prefix,
              s.p99, prefix, s.mean, prefix, s.count);
}

// A child process; in/out are the write end of its standard input and the read end of its
// standard output, or -1 when it inherits ours (out goes to /dev/null then).
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

// Starts argv (looked up in PATH). With pipes, standard input and output are pipes to us;
// otherwise input is /dev/null and output is /dev/null. Standard error is kept unless
// quiet_stderr.
inline Child Spawn(const std::vector<std::string>& argv, bool pipes, bool quiet_stderr) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
  if (pipes) {
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) Die("pipe");
    // The child keeps only the ends it is given as standard input and output.
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (quiet_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  Child child;
  int err = ::posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) Die("cannot start " + argv[0] + ": " + std::strerror(err));
  if (pipes) {
    ::close(to_child[0]);
    ::close(from_child[1]);
    child.in = to_child[1];
    child.out = from_child[0];
  }
  return child;
}

// Waits for the child; kills it when it has not ended within the grace period.
inline int Reap(Child& child, std::chrono::milliseconds grace = std::chrono::seconds(5)) {
  if (child.in >= 0) ::close(child.in);
  auto deadline = Clock::now() + grace;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid) break;
    if (done < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
      break;
    }
    ::usleep(1000);
  }
  if (child.out >= 0) ::close(child.out);
  child = Child{};
  return status;
}

inline void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die(std::string("write: ") + std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads newline-terminated lines from a descriptor with one growing buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) { buffer_.resize(1 << 16); }

  // The next line without its line feed, valid until the next call; nothing at end of input.
  std::optional<std::string_view> Next() {
    if (consumed_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + consumed_, filled_ - consumed_);
      filled_ -= consumed_;
      scanned_ = scanned_ > consumed_ ? scanned_ - consumed_ : 0;
      consumed_ = 0;
    }
    for (;;) {
      if (const void* nl = std::memchr(buffer_.data() + scanned_, '\n', filled_ - scanned_)) {
        size_t end = static_cast<const char*>(nl) - buffer_.data();
        consumed_ = end + 1;
        scanned_ = 0;
        return std::string_view(buffer_.data(), end);
      }
      scanned_ = filled_;
      if (filled_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
      ssize_t n = ::read(fd_, buffer_.data() + filled_, buffer_.size() - filled_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      filled_ += static_cast<size_t>(n);
    }
  }

 private:
  const int fd_;
  std::string buffer_;
  size_t filled_ = 0;
  size_t consumed_ = 0;  // bytes of the line last returned, dropped on the next call
  size_t scanned_ = 0;   // bytes already searched for a line feed
};

// The next reply of a server that must still be talking; notifications it sends on its own
// are passed over.
inline std::string_view ReplyLine(LineReader& reader) {
  for (;;) {
    auto line = reader.Next();
    if (!line) Die("the server closed its output");
    if (line->find(R"("method":"notifications/)") == std::string_view::npos) return *line;
  }
}

// A running child's resident memory in KiB; 0 where the system does not tell.
struct Memory {
  long peak_kib = 0;
  long resident_kib = 0;
};

#if defined(__linux__)
// The value of "Name:" in /proc/PID/status in KiB, 0 when unreadable.
inline long ProcStatusKiB(pid_t pid, const char* name) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  char line[256];
  long value = 0;
  size_t len = std::strlen(name);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, name, len) == 0 && line[len] == ':') {
      value = std::strtol(line + len + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value;
}

inline Memory ChildMemory(pid_t pid) {
  return {ProcStatusKiB(pid, "VmHWM"), ProcStatusKiB(pid, "VmRSS")};
}

// A running child's processor time (user and system, all threads) in milliseconds; -1 when
// unreadable.
inline double ChildCpuMillis(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char text[1024];
  size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  // The fields after the command name, which is in parentheses and may hold anything.
  const char* rest = std::strrchr(text, ')');
  if (!rest) return -1;
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                  &stime) != 2) {
    return -1;
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
#elif defined(__APPLE__)
// macOS keeps no peak resident size for a running process; its peak footprint (resident plus
// compressed, without shared pages) is the nearest figure.
inline Memory ChildMemory(pid_t pid) {
  rusage_info_v4 info{};
  if (::proc_pid_rusage(pid, RUSAGE_INFO_V4, reinterpret_cast<rusage_info_t*>(&info)) != 0) {
    return {};
  }
  return {static_cast<long>(info.ri_lifetime_max_phys_footprint / 1024),
          static_cast<long>(info.ri_resident_size / 1024)};
}

inline double ChildCpuMillis(pid_t pid) {
  rusage_info_v4 info{};
  if (::proc_pid_rusage(pid, RUSAGE_INFO_V4, reinterpret_cast<rusage_info_t*>(&info)) != 0) {
    return -1;
  }
  mach_timebase_info_data_t base{};
  mach_timebase_info(&base);
  double ticks = static_cast<double>(info.ri_user_time + info.ri_system_time);
  return ticks * base.numer / base.denom / 1e6;
}
#else
inline Memory ChildMemory(pid_t) { return {}; }
inline double ChildCpuMillis(pid_t) { return -1; }
#endif

inline constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"corvane-bench","version":"1"}}})";
inline constexpr std::string_view kInitialized =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// What every request of the per-request protocol generation (2026-07-28) carries in params.
inline constexpr std::string_view kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"corvane-bench","version":"1"},)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";
// That generation's first request in place of initialize.
inline const std::string kDiscover =
    R"({"jsonrpc":"2.0","id":0,"method":"server/discover","params":{)" + std::string(kModernMeta) +
    "}}";

// The request line of tools/call number id with the given tool and arguments (a JSON text);
// modern: with the per-request _meta.
inline std::string ToolCall(long id, std::string_view tool, std::string_view arguments,
                            bool modern = false) {
  std::string out = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                    R"(,"method":"tools/call","params":{"name":")";
  out.append(tool);
  out += R"(","arguments":)";
  out.append(arguments);
  if (modern) {
    out += ',';
    out.append(kModernMeta);
  }
  out += "}}";
  return out;
}

}  // namespace corvane::bench
