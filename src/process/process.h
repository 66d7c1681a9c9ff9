// Child processes in process groups of their own, and a bounded output buffer.
//
// Every child starts as the leader of a new process group. Stopping a child always kills the
// whole group with SIGKILL, so nothing it started is left behind. Its other descendants die with
// it too: those that left the group (setsid) while their parents still run are found by
// parentage, and those whose parents exited by the environment entry kFamilyVariable, which every
// child gets and its descendants inherit. On Linux the program adopts such orphans (a child
// subreaper) and reaps them; on macOS they move to launchd and are found among its children as
// long as their environment can be read. A process that both left its parents and dropped the
// entry is out of reach. A child is bound to the context it was prepared with: when the context
// ends before the child has exited, the group is killed. Descriptors are close-on-exec, and the
// child receives only its three standard streams.
//
//   auto proc = process::Command(ctx, "make test");
//   process::Buffer output(8000);
//   proc->SetDir(home);
//   proc->SetCombinedOutput(output.Sink());
//   if (auto st = proc->Start(); !st.ok()) return st;
//   base::Status result = process::Wait(*proc);  // also kills what is left of the group
//   std::string text = output.Text();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace corvane::process {

inline constexpr const char* kPreferredShell = "/bin/zsh";
inline constexpr const char* kFallbackShell = "/bin/sh";
inline constexpr const char* kShellOption = "-c";
// How long Wait keeps reading output after the child has exited (or its context has ended)
// while processes it left running still hold the output pipes.
inline constexpr std::chrono::seconds kWaitDelay{2};

// The environment variable that marks a child and everything it starts; each child gets a
// value of its own (kFamilyIdBytes random bytes in hexadecimal), replacing any inherited one.
inline constexpr std::string_view kFamilyVariable = "CORVANE_FAMILY";
inline constexpr size_t kFamilyIdBytes = 16;

inline constexpr std::string_view kTruncationMarker = "\n[输出达到上限，后续输出已省略]";
// Wait's error when the child exited successfully but its output was still held open by
// processes it left running after kWaitDelay.
inline constexpr std::string_view kWaitDelayMessage = "exec: WaitDelay expired before I/O complete";

// Receives a child's output, one chunk at a time, on the process's copying thread. Must not
// throw; blocking in it stalls the child once the pipe is full.
using OutputSink = std::function<void(std::string_view chunk)>;

// Bounded output buffer: keeps the first `limit` bytes written and notes whether any byte had
// to be dropped. A limit of 0 keeps nothing.
//
// Thread-safety: all methods are safe for concurrent use.
class Buffer {
 public:
  explicit Buffer(size_t limit) : limit_(limit) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Keeps as much of bytes as fits and returns bytes.size(): the writer never fails or stalls
  // because the buffer is full.
  size_t Write(std::string_view bytes);

  // Everything kept, each maximal run of invalid UTF-8 replaced by one U+FFFD, followed by
  // kTruncationMarker when bytes were dropped. Does not consume the content.
  std::string Text() const;

  // A sink writing into this buffer. The buffer must outlive the process using the sink.
  OutputSink Sink() {
    return [this](std::string_view chunk) { Write(chunk); };
  }

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::string data_;        // guarded by mu_
  bool truncated_ = false;  // guarded by mu_
};

// The write end of a child's standard-input pipe, owned by the caller.
//
// Thread-safety: Write and Close must not run concurrently with each other (callers serialise
// them, for instance under a session lock).
class Stdin {
 public:
  Stdin() = default;
  explicit Stdin(int fd) : fd_(fd) {}
  Stdin(Stdin&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Stdin& operator=(Stdin&& other) noexcept;
  ~Stdin() { Close(); }

  // Writes all of bytes; an empty input writes nothing and succeeds. Blocks while the pipe is
  // full. Fails with "write: Broken pipe" once the child's end is closed (never raising
  // SIGPIPE) and with "write: Bad file descriptor" after Close.
  base::Status Write(std::string_view bytes);
  // Closes the pipe, so the child reads end-of-file. Idempotent.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

namespace internal {
struct ProcessState;
}

// A prepared child process: configure it, then Start it once; then Wait for it exactly once.
// Destroying a started process that was not waited for kills its group and reaps it.
//
// Thread-safety: the setters and StdinPipe belong to the preparing thread before Start. Once
// started, Wait may run on one thread while Terminate, Pid and ExitCode run on others.
class Process {
 public:
  Process(base::Context ctx, std::string path, std::vector<std::string> args);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const std::string& Path() const { return path_; }
  // The arguments after the program name.
  const std::vector<std::string>& Args() const { return args_; }

  // Working directory of the child; empty (the default) means the program's own.
  void SetDir(std::string dir) { dir_ = std::move(dir); }
  // The child's environment as "NAME=value" entries; without this call it inherits the
  // program's environment.
  void SetEnv(std::vector<std::string> env);
  // Where standard output and standard error go. Unset streams go to /dev/null. With
  // SetCombinedOutput both streams share one pipe, so their order is the order of writing.
  void SetStdout(OutputSink sink) { stdout_ = std::move(sink); }
  void SetStderr(OutputSink sink) { stderr_ = std::move(sink); }
  void SetCombinedOutput(OutputSink sink);
  // Creates a pipe for standard input and returns its write end (otherwise the child reads
  // /dev/null). REQUIRES: called at most once, before Start.
  base::Result<Stdin> StdinPipe();

  // Starts the child in a new process group and begins copying its output; the sinks are
  // called on the copying thread until Wait returns. Fails, starting nothing, with the
  // context's error when the context has already ended, "exec: already started" on a second
  // call, "chdir <dir>: <reason>" for an unusable working directory, or "fork/exec <path>:
  // <reason>" when the program cannot run.
  base::Status Start();

  // The child's process id; 0 before a successful Start.
  pid_t Pid() const;
  // The exit status after Wait; -1 when the child was killed by a signal or has not been
  // waited for.
  int ExitCode() const;

 private:
  friend base::Status Wait(Process& proc);
  friend base::Status Terminate(Process& proc);

  base::Status wait();

  const base::Context ctx_;
  const std::string path_;
  const std::vector<std::string> args_;
  // Set before Start by the preparing thread.
  std::string dir_;
  bool inherit_env_ = true;
  std::vector<std::string> env_;
  OutputSink stdout_;
  OutputSink stderr_;
  bool combined_ = false;
  int stdin_read_fd_ = -1;

  // Shared with the context's cancellation callback, which may outlive this object briefly.
  std::shared_ptr<internal::ProcessState> state_;
};

// A process running command_line through the shell: kPreferredShell if it exists, else
// kFallbackShell, with the arguments kShellOption and command_line unchanged.
std::unique_ptr<Process> Command(const base::Context& ctx, std::string_view command_line);

// A process running the program at path directly with args (after the program name).
std::unique_ptr<Process> Program(const base::Context& ctx, std::string path,
                                 std::vector<std::string> args);

// preferred if that path can be examined, else fallback.
std::string ChooseShell(const std::string& preferred, const std::string& fallback);

// Waits for the child to exit and for its output to be copied (giving up on output kWaitDelay
// after the exit), then Terminates it so no member of its group survives. Returns "exit status
// N" for a non-zero exit, "signal: killed" (or the signal's name) when a signal ended it, and
// kWaitDelayMessage when it exited successfully while its pipes stayed held; success otherwise.
// "exec: not started" / "exec: Wait was already called" on misuse.
base::Status Wait(Process& proc);

// Kills the child's whole process group with SIGKILL. Success without doing anything when the
// process was never started or has already been reaped by Wait; otherwise the kill's error.
base::Status Terminate(Process& proc);

}  // namespace corvane::process
