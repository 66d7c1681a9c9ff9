// The persisted settings record and its owner.
//
// Manager owns config.json: it decides where the data directory and the state files live,
// loads the file at start and re-reads it every five seconds, validates and writes every change
// atomically, keeps tunnel credentials on disk only in protected form, generates the secret
// segment of the MCP endpoint path and holds the workspace whitelist as pending or confirmed.
// Every component reads settings through Get.
//
// Thread-safety: all methods are safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/listeners.h"
#include "base/result.h"

namespace corvane::guard {

struct AuditEntry;  // audit.h
class AuditFile;    // audit.h

inline constexpr int64_t kDefaultPort = 18927;
inline constexpr int64_t kDefaultDashboardPort = 18926;
inline constexpr const char* kTunnelModes[] = {"none", "quick", "custom", "cpolar", "natapp"};

// Fields in declaration order, which is also the key order of config.json.
struct Config {
  bool StrictWhitelistMode = true;
  bool FileToolsEnabled = true;
  bool TerminalToolsEnabled = true;
  bool HighRiskToolsEnabled = false;
  std::vector<std::string> WorkspaceWhitelist;
  bool WorkspaceConfirmed = false;
  bool DangerousCommandBlocking = true;
  int64_t Port = kDefaultPort;
  int64_t DashboardPort = kDefaultDashboardPort;
  std::string SecretPath;
  bool AllowLegacyToken = false;
  std::string TunnelMode = "quick";
  std::string TunnelToken;
  std::string CustomDomain;
  bool ClearTunnelToken = false;
  std::string CpolarToken;
  std::string NatappToken;
  std::string CpolarSubdomain;
  std::string CpolarRegion;
  int64_t NatappTargetPort = 0;
  bool ClearCpolarToken = false;
  bool ClearNatappToken = false;

  bool operator==(const Config&) const = default;
};

// Decodes the settings keys of obj over cfg: a key that is present replaces cfg's value, an
// absent or null key keeps it, unknown keys are ignored. Error (kInvalidArgument) naming the
// first key whose value has the wrong type (no value is quoted); cfg may then be partly updated.
base::Status DecodeConfig(const base::Json& obj, Config& cfg);

// The JSON object of a Config with its snake_case keys, optional keys omitted as stored.
base::OrderedJson ConfigToJson(const Config& cfg);

// Where the process's settings come from; tests substitute their own.
struct Environment {
  // The value of an environment variable, empty when unset.
  std::function<std::string(const std::string&)> getenv;
  // The folder holding the running executable; empty means "ask the platform".
  std::string executable_dir;

  static Environment FromProcess();
};

struct ManagerOptions {
  Environment env = Environment::FromProcess();
  std::chrono::milliseconds reload_interval = std::chrono::seconds(5);
};

class Manager {
 public:
  // Resolves the paths, loads config.json, makes sure a secret path exists (generating and
  // saving one when it is empty or "mcp") and starts the reload task. Fails with
  // "save config: <reason>" when that first save fails.
  static base::Result<std::unique_ptr<Manager>> NewManager(ManagerOptions options = {});

  // Stops and joins the reload task.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The effective settings as one immutable snapshot, shared by every reader until the next
  // change replaces it. While the whitelist is not confirmed its WorkspaceWhitelist is empty.
  std::shared_ptr<const Config> Snapshot() const;
  // A copy of Snapshot(), for callers that change it (Save takes a whole Config).
  Config Get() const;

  // Validates and completes cfg, writes it atomically and makes it effective. On failure
  // returns the user-facing message (or the file system's error) and changes nothing. A blank
  // credential keeps the stored one; the Clear* flags remove it.
  base::Status Save(Config cfg);

  // The stored entries while the whitelist is pending; nothing when confirmed or empty.
  std::optional<std::vector<std::string>> PendingWorkspaceWhitelist() const;

  // Makes dirs the confirmed whitelist (the first confirmation also turns strict mode on).
  base::Status AuthorizeWorkspace(const std::vector<std::string>& dirs);

  const std::string& DataDir() const { return dataDir_; }
  const std::string& AuditPath() const { return auditFile_; }
  const std::string& ConfigPath() const { return configFile_; }

  // Calls fn after every change of the settings in force (Save, AuthorizeWorkspace, a reload
  // that read something new), on the thread that made it and after it took effect. fn must
  // return quickly and must not add or remove listeners. Returns the id RemoveChangeListener
  // takes; once that returns, fn neither runs nor is running.
  uint64_t AddChangeListener(std::function<void()> fn);
  void RemoveChangeListener(uint64_t id);

  // Re-reads config.json; invalid or unreadable files leave the settings as they are. Run by
  // the reload task; public so that callers needing an immediate refresh can trigger one.
  void reload();

  // Tool policy under a fresh snapshot (tool_policy.h has the rules).
  bool ToolVisible(std::string_view name) const;
  bool ToolAllowed(std::string_view name, const base::Json& arguments) const;

  // Audit log (audit.h). LogAudit redacts Target, Reason, ClientName and ClientVersion, fills
  // an empty Timestamp with the current UTC time and appends the record to AuditPath(); it
  // never fails visibly. RedactAuditText hides the configured secrets and credential patterns.
  void LogAudit(AuditEntry entry) const;
  std::string RedactAuditText(std::string_view text) const;

 private:
  explicit Manager(ManagerOptions options);
  Config defaultConfig() const;
  void applyEnvironment(Config& cfg) const;
  void reloadLoop();
  // Replaces the snapshot after cfg_ changed. mu_ held exclusively.
  void publishLocked();

  const Environment env_;
  const std::chrono::milliseconds reload_interval_;
  // Constant after construction.
  std::string configFile_;
  std::string auditFile_;
  std::string dataDir_;
  std::unique_ptr<AuditFile> audit_;  // at auditFile_

  mutable std::shared_mutex mu_;
  Config cfg_;                               // guarded by mu_
  std::shared_ptr<const Config> effective_;  // guarded by mu_; cfg_ as readers see it
  uint64_t generation_ = 0;  // guarded by mu_; bumped by every Save

  base::Listeners listeners_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_
  std::thread reload_thread_;
};

}  // namespace corvane::guard
