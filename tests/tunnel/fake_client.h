// Fixture for tunnel-manager tests: a program directory holding the fake client under the
// names the manager looks for, the scenario files it plays, what it recorded, and the manager's
// log lines.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/program.h"
#include "testing/temp_dir.h"
#include "tunnel/tunnel.h"

namespace corvane::tunnel {

// Distinctive parts of the tokens used in tests; no log line may ever contain them.
inline constexpr const char* kSecretMark = "Zq9SECRET";

inline std::string FixturePath(const std::string& name) {
  const char* dir = std::getenv("CORVANE_SOURCE_DIR");
  return std::string(dir ? dir : ".") + "/tests/fixtures/" + name;
}

// Polls cond until it holds or timeout passes; true when it held.
template <typename Cond>
bool Eventually(Cond cond, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Sets an environment variable for one scope (tests run one at a time; no manager is alive
// across the change).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old) old_ = old;
    had_ = old != nullptr;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

class FakeClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    manager_.reset();
    for (const auto& line : Logs()) EXPECT_EQ(line.find(kSecretMark), std::string::npos) << line;
  }

  // Puts the fake client into the program directory as name.
  void Install(const std::string& name) {
    std::filesystem::copy_file(FixturePath("fake_tunnel_client.sh"), bin_ / name,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod((bin_ / name).c_str(), 0755);
  }
  void Uninstall(const std::string& name) { std::filesystem::remove(bin_ / name); }
  void Scenario(const std::string& scenario, int start = 0) {
    bin_.Write(start == 0 ? "scenario" : "scenario." + std::to_string(start), scenario + "\n");
  }
  void WriteFile(const std::string& name, const std::string& content) { bin_.Write(name, content); }

  Manager& Make(std::chrono::milliseconds delay = std::chrono::milliseconds(100)) {
    manager_ = std::make_unique<Manager>(
        bin_.path(),
        [this](const std::string& line) {
          std::lock_guard lock(log_mu_);
          logs_.push_back(line);
        },
        ManagerOptions{delay});
    return *manager_;
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(log_mu_);
    return logs_;
  }
  int CountLogs(const std::string& part) {
    int n = 0;
    for (const auto& line : Logs()) n += line.find(part) != std::string::npos;
    return n;
  }
  bool WaitLog(const std::string& part) {
    return Eventually([&] { return CountLogs(part) > 0; });
  }

  int Starts() {
    std::string text = testing::ReadAll(bin_ / "starts");
    return text.empty() ? 0 : std::stoi(text);
  }
  bool WaitStarts(int n) {
    return Eventually([&] { return Starts() >= n && Exists("pid." + std::to_string(n)); });
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(bin_ / name); }
  std::vector<std::string> RecordedLines(const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(testing::ReadAll(bin_ / name));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> Args(int start = 1) {
    // Written just before the pid file; wait for the latter.
    Eventually([&] { return Exists("pid." + std::to_string(start)); });
    return RecordedLines("args." + std::to_string(start));
  }
  std::vector<std::string> Env(int start = 1) {
    Eventually([&] { return Exists("pid." + std::to_string(start)); });
    return RecordedLines("env." + std::to_string(start));
  }
  pid_t Pid(int start = 1) {
    Eventually([&] { return Exists("pid." + std::to_string(start)); });
    return static_cast<pid_t>(std::stol(testing::ReadAll(bin_ / ("pid." + std::to_string(start)))));
  }

  testing::TempDir bin_;
  std::unique_ptr<Manager> manager_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

// True when pid no longer runs: gone, or a zombie waiting for its (new) parent to reap it.
inline bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
#if defined(__linux__)
  std::string stat = testing::ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
#else
  // ps prints the state letters, a zombie's first; it fails once the process is gone.
  auto ps = testing::RunProgram({"/bin/ps", "-o", "stat=", "-p", std::to_string(pid)});
  size_t state = ps.out.find_first_not_of(" \t");
  return ps.exit_code != 0 || (state != std::string::npos && ps.out[state] == 'Z');
#endif
}

}  // namespace corvane::tunnel
