// The operating-system seam: what differs between macOS and Linux. Everything POSIX lives in
// the modules that use it; only the calls below have one implementation per platform.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace corvane::platform {

// Absolute path of the running program's executable.
base::Result<std::string> ExecutablePath();

// The user's home directory ($HOME, else the password database).
base::Result<std::string> HomeDir();

// The machine's hardware identifier in 8-4-4-4-12 hexadecimal form: IOPlatformUUID from
// `ioreg -rd1 -c IOPlatformExpertDevice` on macOS, /etc/machine-id on Linux.
// Errors: "read IOPlatformUUID: <reason>" when the tool cannot run, "IOPlatformUUID not found"
// when its output has no usable line (the Linux texts name the machine-id file instead).
base::Result<std::string> HardwareUUID();

// The IOPlatformUUID value of ioreg's output: the first line containing "IOPlatformUUID" that
// splits at "=" into exactly two parts, its value trimmed and unquoted. Empty when none.
std::string ParseIORegUUID(std::string_view output);
// A 32-hex-digit machine id written in 8-4-4-4-12 form; empty when text is not one.
std::string FormatMachineId(std::string_view text);

// Runs argv[0] (an absolute path) with the given arguments, no shell, and returns its standard
// output. Fails when it cannot start or exits with a non-zero status.
base::Result<std::string> RunCapture(const std::vector<std::string>& argv);

struct ToolOutput {
  int exit_code = 0;
  std::string out;
};

// Runs a system tool like RunCapture, with extra "NAME=value" entries added to the environment,
// and ends it (SIGKILL) when timeout passes. A non-zero exit status is a result, not an error;
// failing to start, a death by signal or the timeout are errors.
base::Result<ToolOutput> RunTool(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& extra_env,
                                 std::chrono::milliseconds timeout);

// Runs argv like RunTool, in a process group of its own, until it exits or ctx ends. When ctx
// ends, the whole group is killed at once and its output is awaited at most grace more; the
// error is then ctx.Err(). A death by signal for another reason is an error ("signal: N").
base::Result<ToolOutput> RunToolUntil(const base::Context& ctx,
                                      const std::vector<std::string>& argv,
                                      std::chrono::milliseconds grace);

// The system's folder chooser, asking with prompt: /usr/bin/osascript's "choose folder" on
// macOS, `zenity --file-selection --directory` (found on PATH) on Linux. Returns what the
// chooser printed, untrimmed; nothing when the user cancelled. When ctx ends first the chooser
// is killed at once and the error is ctx.Err(). Other errors: it cannot be found or started
// ("exec: ..."), or it fails ("exit status N", "signal: N").
base::Result<std::string> ChooseFolder(const base::Context& ctx, const std::string& prompt);

// Where the process-inspection tools live: /usr/sbin/lsof and /bin/ps on macOS; found on PATH
// on Linux. Empty when missing.
std::string LsofPath();
std::string PsPath();
// The executable of a same-user process. macOS: ps's comm column is already the path; Linux:
// /proc/PID/exe (ps prints only a short name there), empty when that cannot be read (another
// user's process, a process that has ended but was not reaped yet).
std::string ProcessExecutable(int pid, const std::string& ps_comm);

// The command that opens the control panel at url in a window of its own: the first installed
// Chromium-family browser as an 1180x820 app window with its own profile in profile_dir (macOS:
// Google Chrome, Microsoft Edge, Brave Browser in /Applications; Linux: chromium,
// chromium-browser, google-chrome on PATH), else the system's opener with the url (macOS
// /usr/bin/open, Linux xdg-open). Never empty.
std::vector<std::string> PanelWindowCommand(const std::string& url, const std::string& profile_dir);

// Looks name up in the folders of $PATH; empty when not found or not executable.
std::string LookPath(const std::string& name);

// The per-user cache directory: ~/Library/Caches on macOS; $XDG_CACHE_HOME or ~/.cache on Linux.
base::Result<std::string> UserCacheDir();

// Whether abs, a cleaned absolute path, names this program's own entries in the process file
// system or lies below them: /proc/self, /proc/thread-self, and /proc/<id> for the program's
// process id and the ids of its threads (Linux). Always false where there is no such file
// system (macOS).
bool IsOwnProcessEntry(std::string_view abs);

// One process of the system as this program sees it.
struct ProcessEntry {
  int pid = 0;
  int ppid = 0;
  bool ended = false;  // exited, waiting to be reaped by its parent
};

// Every process visible to this program (Linux: /proc; macOS: the kernel's process table).
// Empty when the table cannot be read.
std::vector<ProcessEntry> ListProcesses();

// Whether the environment that process pid started with holds entry ("NAME=value"). False when
// it cannot be read (another user's process, an ended one).
bool ProcessEnvironmentHas(int pid, std::string_view entry);

// Makes this program the parent of the processes its children leave behind when they exit
// (Linux: a child subreaper), so that those stay among its descendants instead of moving to the
// system's first process. Idempotent. False where the platform cannot do this (macOS).
bool AdoptOrphans();

// Children that this program waits for itself, as opposed to the orphans it adopts. Once
// AdoptOrphans succeeded, ReapAdopted collects every child that has ended and is not owned, so
// a child must be owned from its start until it has been reaped: spawn it while a ChildSpawn is
// held, Own its id before the hold ends, and Disown it once reaped. Holds on several threads
// do not exclude each other.
class ChildSpawn {
 public:
  ChildSpawn();
  ~ChildSpawn();
  ChildSpawn(const ChildSpawn&) = delete;
  ChildSpawn& operator=(const ChildSpawn&) = delete;
  void Own(int pid);
};
void Disown(int pid);

// Reaps the adopted orphans that have ended. Does nothing unless AdoptOrphans succeeded.
void ReapAdopted();

}  // namespace corvane::platform
