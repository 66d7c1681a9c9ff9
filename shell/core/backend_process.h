// The backend as a plain child of the shell: started with the given arguments and environment,
// watched by one waiter task that reports how it ended, stopped by signals sent to it alone.
//
// The child is reaped only under the object's lock, after which no signal is sent to its id, so
// a signal never reaches an unrelated process that reused the id. It inherits no descriptor of the
// shell beyond the standard three. On Linux the child is also bound to the shell's life (it
// receives SIGTERM if the shell ends without stopping it); elsewhere the shell stops it on every
// way out it can see, and a backend left by a killed shell is replaced by the next one started.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace corvane::shell {

struct ExitStatus {
  bool signaled = false;  // ended by a signal rather than by exiting
  int code = 0;           // the exit status, or the number of the signal
};

class BackendProcess {
 public:
  // Starts path with args (argv[0] is path) and exactly the environment env ("NAME=value").
  // Call it from a thread that lives as long as the shell: on Linux the child's parent-death
  // signal follows the thread that started it. on_exit runs once, on the waiter task, after the
  // child was reaped; it must not destroy this object. Errors: the system's text for a failed start
  // (for example a path that is not executable), with the errno set.
  static base::Result<std::unique_ptr<BackendProcess>> Start(
      const std::string& path, const std::vector<std::string>& args,
      const std::vector<std::string>& env, std::function<void(ExitStatus)> on_exit);

  // Kills a child that still runs, then waits for the waiter task.
  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool IsRunning() const;
  std::optional<ExitStatus> Exit() const;

  // Sends sig to the child unless it has already been reaped.
  void Signal(int sig);
  // Waits until the child has ended or timeout passed; true when it has ended.
  bool WaitFor(std::chrono::milliseconds timeout);
  void Wait();

 private:
  BackendProcess(pid_t pid, std::function<void(ExitStatus)> on_exit);
  void waitLoop();

  const pid_t pid_;
  const std::function<void(ExitStatus)> on_exit_;
  mutable std::mutex mu_;
  std::condition_variable ended_cv_;
  std::optional<ExitStatus> exit_;  // guarded by mu_
  std::thread waiter_;
};

}  // namespace corvane::shell
