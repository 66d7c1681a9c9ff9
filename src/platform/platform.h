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

}  // namespace corvane::platform
