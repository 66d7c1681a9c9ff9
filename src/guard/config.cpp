#include "guard/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "base/crypto.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "guard/audit.h"
#include "platform/platform.h"
#include "secretstore/secretstore.h"

namespace corvane::guard {

namespace {

constexpr std::string_view kSecretPathForbidden = "/\\ ?#\t\n";
constexpr size_t kMinSecretPathBytes = 24;
constexpr size_t kSecretPathRandomBytes = 24;

// Credentials as they sit in the file: protected, beside the (normally empty) plain keys.
struct ProtectedTokens {
  std::string tunnel;
  std::string cpolar;
  std::string natapp;
};

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string resolveStateFile(const std::string& data_dir, const std::string& exe_dir,
                             const std::string& name) {
  std::string in_data = base::JoinPath(data_dir, name);
  if (FileExists(in_data)) return in_data;
  if (!exe_dir.empty()) {
    std::string beside = base::JoinPath(exe_dir, name);
    if (FileExists(beside)) return beside;
  }
  return in_data;
}

// Decoding mirrors the file format: missing or null keys keep the value already in cfg; a value
// of the wrong type makes the whole document invalid.
template <typename T>
bool Take(const base::Json& obj, const char* key, T& field) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (!it->is_number_integer()) return false;
    if (it->is_number_unsigned() &&
        it->template get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return false;
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else {
    if (!it->is_array() ||
        !std::all_of(it->begin(), it->end(), [](const auto& v) { return v.is_string(); })) {
      return false;
    }
  }
  field = it->template get<T>();
  return true;
}

const char* TypeName(const base::Json& value) {
  if (value.is_number_integer()) return "integer";
  return value.type_name();
}

bool DecodeStored(const base::Json& obj, Config& cfg, ProtectedTokens& tokens) {
  return obj.is_object() && DecodeConfig(obj, cfg).ok() &&
         Take(obj, "tunnel_token_dpapi", tokens.tunnel) &&
         Take(obj, "cpolar_token_dpapi", tokens.cpolar) &&
         Take(obj, "natapp_token_dpapi", tokens.natapp);
}

bool OnlyBytesFrom(std::string_view s, std::string_view allowed) {
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

// A blank token keeps the stored one unless the clear flag asks for its removal.
std::string CompleteToken(const std::string& given, bool clear, const std::string& stored) {
  if (clear) return "";
  if (base::IsBlank(given)) return std::string(base::TrimSpace(stored));
  return std::string(base::TrimSpace(given));
}

}  // namespace

base::Status DecodeConfig(const base::Json& obj, Config& cfg) {
  if (!obj.is_object()) {
    return base::InvalidArgument(std::string("json: cannot decode ") + TypeName(obj) +
                                 " into the settings");
  }
  const char* bad_key = nullptr;
  const char* wanted = nullptr;
  auto take = [&](const char* key, const char* type, auto& value) {
    if (bad_key == nullptr && !Take(obj, key, value)) {
      bad_key = key;
      wanted = type;
    }
  };
  take("strict_whitelist_mode", "boolean", cfg.StrictWhitelistMode);
  take("file_tools_enabled", "boolean", cfg.FileToolsEnabled);
  take("terminal_tools_enabled", "boolean", cfg.TerminalToolsEnabled);
  take("high_risk_tools_enabled", "boolean", cfg.HighRiskToolsEnabled);
  take("workspace_whitelist", "list of strings", cfg.WorkspaceWhitelist);
  take("workspace_confirmed", "boolean", cfg.WorkspaceConfirmed);
  take("dangerous_command_blocking", "boolean", cfg.DangerousCommandBlocking);
  take("port", "integer", cfg.Port);
  take("dashboard_port", "integer", cfg.DashboardPort);
  take("secret_path", "string", cfg.SecretPath);
  take("allow_legacy_token", "boolean", cfg.AllowLegacyToken);
  take("tunnel_mode", "string", cfg.TunnelMode);
  take("tunnel_token", "string", cfg.TunnelToken);
  take("custom_domain", "string", cfg.CustomDomain);
  take("clear_tunnel_token", "boolean", cfg.ClearTunnelToken);
  take("cpolar_token", "string", cfg.CpolarToken);
  take("natapp_token", "string", cfg.NatappToken);
  take("cpolar_subdomain", "string", cfg.CpolarSubdomain);
  take("cpolar_region", "string", cfg.CpolarRegion);
  take("natapp_target_port", "integer", cfg.NatappTargetPort);
  take("clear_cpolar_token", "boolean", cfg.ClearCpolarToken);
  take("clear_natapp_token", "boolean", cfg.ClearNatappToken);
  if (bad_key != nullptr) {
    return base::InvalidArgument(std::string("json: cannot decode ") + TypeName(obj.at(bad_key)) +
                                 " into \"" + bad_key + "\" of type " + wanted);
  }
  return base::Ok();
}

base::OrderedJson ConfigToJson(const Config& cfg) {
  base::OrderedJson j;
  j["strict_whitelist_mode"] = cfg.StrictWhitelistMode;
  j["file_tools_enabled"] = cfg.FileToolsEnabled;
  j["terminal_tools_enabled"] = cfg.TerminalToolsEnabled;
  j["high_risk_tools_enabled"] = cfg.HighRiskToolsEnabled;
  j["workspace_whitelist"] = base::OrderedJson::array();
  for (const auto& dir : cfg.WorkspaceWhitelist) j["workspace_whitelist"].push_back(dir);
  j["workspace_confirmed"] = cfg.WorkspaceConfirmed;
  j["dangerous_command_blocking"] = cfg.DangerousCommandBlocking;
  j["port"] = cfg.Port;
  j["dashboard_port"] = cfg.DashboardPort;
  j["secret_path"] = cfg.SecretPath;
  j["allow_legacy_token"] = cfg.AllowLegacyToken;
  j["tunnel_mode"] = cfg.TunnelMode;
  if (!cfg.TunnelToken.empty()) j["tunnel_token"] = cfg.TunnelToken;
  j["custom_domain"] = cfg.CustomDomain;
  if (cfg.ClearTunnelToken) j["clear_tunnel_token"] = true;
  if (!cfg.CpolarToken.empty()) j["cpolar_token"] = cfg.CpolarToken;
  if (!cfg.NatappToken.empty()) j["natapp_token"] = cfg.NatappToken;
  if (!cfg.CpolarSubdomain.empty()) j["cpolar_subdomain"] = cfg.CpolarSubdomain;
  if (!cfg.CpolarRegion.empty()) j["cpolar_region"] = cfg.CpolarRegion;
  if (cfg.NatappTargetPort != 0) j["natapp_target_port"] = cfg.NatappTargetPort;
  if (cfg.ClearCpolarToken) j["clear_cpolar_token"] = true;
  if (cfg.ClearNatappToken) j["clear_natapp_token"] = true;
  return j;
}

Environment Environment::FromProcess() {
  Environment env;
  env.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
  return env;
}

Manager::Manager(ManagerOptions options)
    : env_(std::move(options.env)), reload_interval_(options.reload_interval) {}

base::Result<std::unique_ptr<Manager>> Manager::NewManager(ManagerOptions options) {
  std::unique_ptr<Manager> m(new Manager(std::move(options)));

  std::string exe_dir = m->env_.executable_dir;
  if (exe_dir.empty()) {
    if (auto exe = platform::ExecutablePath(); exe) exe_dir = base::DirName(*exe);
  }
  std::string data_dir = m->env_.getenv("HALYARD_DATA_DIR");
  if (data_dir.empty()) {
    auto home = platform::HomeDir();
    data_dir = home ? base::JoinPath(*home, ".halyard") : ".halyard";
  }
  auto abs = base::AbsPath(data_dir);
  m->dataDir_ = abs ? *abs : base::CleanPath(data_dir);
  (void)base::MakeDirs(m->dataDir_, 0700);  // a failure shows up in later writes

  {
    std::unique_lock lock(m->mu_);
    m->cfg_ = m->defaultConfig();
    m->publishLocked();
  }
  m->configFile_ = resolveStateFile(m->dataDir_, exe_dir, "config.json");
  m->auditFile_ = resolveStateFile(m->dataDir_, exe_dir, "audit.log");
  m->audit_ = std::make_unique<AuditFile>(m->auditFile_);
  m->reload();

  Config current = m->Get();
  if (current.SecretPath.empty() || current.SecretPath == "mcp") {
    auto secret = base::RandomHex(kSecretPathRandomBytes);
    if (!secret) return base::Wrap("save config", secret.error());
    current.SecretPath = *secret;
    if (auto saved = m->Save(current); !saved) return base::Wrap("save config", saved.error());
  }

  m->reload_thread_ = std::thread([raw = m.get()] { raw->reloadLoop(); });
  return m;
}

Manager::~Manager() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (reload_thread_.joinable()) reload_thread_.join();
}

void Manager::reloadLoop() {
  std::unique_lock lock(stop_mu_);
  while (!stop_cv_.wait_for(lock, reload_interval_, [this] { return stopping_; })) {
    lock.unlock();
    reload();
    lock.lock();
  }
}

Config Manager::defaultConfig() const {
  Config cfg;
  applyEnvironment(cfg);
  return cfg;
}

void Manager::applyEnvironment(Config& cfg) const {
  std::string legacy = env_.getenv("MCP_ALLOW_LEGACY_TOKEN");
  if (legacy == "1" || base::EqualFoldASCII(legacy, "true")) cfg.AllowLegacyToken = true;
  if (auto v = env_.getenv("CLOUDFLARE_TUNNEL_MODE"); !v.empty()) cfg.TunnelMode = v;
  if (auto v = env_.getenv("CLOUDFLARE_TUNNEL_TOKEN"); !v.empty()) cfg.TunnelToken = v;
  if (auto v = env_.getenv("CLOUDFLARE_CUSTOM_DOMAIN"); !v.empty()) cfg.CustomDomain = v;
}

void Manager::reload() {
  uint64_t seen_generation;
  {
    std::shared_lock lock(mu_);
    seen_generation = generation_;
  }
  auto text = base::ReadFile(configFile_);
  if (!text) return;
  auto json = base::ParseJson(*text);
  if (!json) return;
  Config next = defaultConfig();
  ProtectedTokens stored;
  if (!DecodeStored(*json, next, stored)) return;

  auto unprotect = [](const std::string& value) {
    auto plain = secretstore::Unprotect(value);
    return plain ? *plain : std::string();
  };
  if (!stored.cpolar.empty()) next.CpolarToken = unprotect(stored.cpolar);
  if (!stored.natapp.empty()) next.NatappToken = unprotect(stored.natapp);
  const bool needs_conversion = (!next.TunnelToken.empty() && stored.tunnel.empty()) ||
                                (!next.CpolarToken.empty() && stored.cpolar.empty()) ||
                                (!next.NatappToken.empty() && stored.natapp.empty());
  if (!stored.tunnel.empty()) next.TunnelToken = unprotect(stored.tunnel);
  applyEnvironment(next);

  bool changed;
  {
    std::unique_lock lock(mu_);
    // A Save that landed while the file was being read wins over what was read.
    if (generation_ != seen_generation) return;
    changed = !(cfg_ == next);
    cfg_ = next;
    if (changed) publishLocked();
  }
  if (changed) listeners_.Notify();

  if (needs_conversion) {
    Config full;
    {
      std::shared_lock lock(mu_);
      full = cfg_;
    }
    if (!Save(full).ok()) {
      std::unique_lock lock(mu_);
      cfg_.TunnelToken.clear();
      cfg_.CpolarToken.clear();
      cfg_.NatappToken.clear();
      publishLocked();
    }
  }
}

std::shared_ptr<const Config> Manager::Snapshot() const {
  std::shared_lock lock(mu_);
  return effective_;
}

Config Manager::Get() const { return *Snapshot(); }

void Manager::publishLocked() {
  auto effective = std::make_shared<Config>(cfg_);
  if (!effective->WorkspaceConfirmed) effective->WorkspaceWhitelist.clear();
  effective_ = std::move(effective);
}

std::optional<std::vector<std::string>> Manager::PendingWorkspaceWhitelist() const {
  std::shared_lock lock(mu_);
  if (cfg_.WorkspaceConfirmed || cfg_.WorkspaceWhitelist.empty()) return std::nullopt;
  return cfg_.WorkspaceWhitelist;
}

base::Status Manager::AuthorizeWorkspace(const std::vector<std::string>& dirs) {
  Config cfg = Get();
  const bool was_confirmed = cfg.WorkspaceConfirmed;
  cfg.WorkspaceConfirmed = true;
  cfg.WorkspaceWhitelist = dirs;
  if (!was_confirmed) cfg.StrictWhitelistMode = true;
  return Save(std::move(cfg));
}

base::Status Manager::Save(Config next) {
  std::unique_lock lock(mu_);
  const Config& current = cfg_;

  if (next.Port < 1 || next.Port > 65535 || next.DashboardPort < 1 || next.DashboardPort > 65535) {
    return base::InvalidArgument("端口必须在 1–65535 之间");
  }
  if (next.Port == next.DashboardPort) {
    return base::InvalidArgument("控制面板与连接服务不能使用同一端口");
  }
  const bool unchanged_secret = !next.SecretPath.empty() && next.SecretPath == current.SecretPath;
  if ((!unchanged_secret && next.SecretPath.size() < kMinSecretPathBytes) ||
      next.SecretPath.find_first_of(kSecretPathForbidden) != std::string::npos) {
    return base::InvalidArgument("连接路径至少 24 位，不能包含空格或路径分隔符");
  }
  if (!next.WorkspaceConfirmed && !current.WorkspaceConfirmed && next.WorkspaceWhitelist.empty()) {
    next.WorkspaceWhitelist = current.WorkspaceWhitelist;
  }
  std::vector<std::string> whitelist;
  for (const auto& entry : next.WorkspaceWhitelist) {
    std::string trimmed(base::TrimSpace(entry));
    if (trimmed.empty()) continue;
    if (!base::IsAbsPath(trimmed)) return base::InvalidArgument("白名单目录必须为绝对路径");
    if (!IsDirectory(trimmed)) return base::InvalidArgument("白名单目录不存在: " + trimmed);
    whitelist.push_back(base::CleanPath(trimmed));
  }
  next.WorkspaceWhitelist = std::move(whitelist);

  if (next.TunnelMode.empty()) next.TunnelMode = "quick";
  if (std::find(std::begin(kTunnelModes), std::end(kTunnelModes), next.TunnelMode) ==
      std::end(kTunnelModes)) {
    return base::InvalidArgument("不支持的隧道服务商");
  }

  next.CpolarToken = CompleteToken(next.CpolarToken, next.ClearCpolarToken, current.CpolarToken);
  next.NatappToken = CompleteToken(next.NatappToken, next.ClearNatappToken, current.NatappToken);
  for (const auto* token : {&next.CpolarToken, &next.NatappToken}) {
    if (token->find_first_of("\r\n\t") != std::string::npos) {
      return base::InvalidArgument("隧道 Token 不能包含换行或制表符");
    }
  }
  next.ClearCpolarToken = false;
  next.ClearNatappToken = false;

  next.CpolarSubdomain = std::string(base::TrimSpace(next.CpolarSubdomain));
  if (next.CpolarSubdomain.size() > 63 ||
      !OnlyBytesFrom(next.CpolarSubdomain, "abcdefghijklmnopqrstuvwxyz0123456789-")) {
    return base::InvalidArgument("cpolar 保留名称只能包含小写字母、数字与连字符，最多 63 位");
  }
  next.CpolarRegion = std::string(base::TrimSpace(next.CpolarRegion));
  if (next.CpolarRegion.size() > 32 ||
      !OnlyBytesFrom(next.CpolarRegion, "abcdefghijklmnopqrstuvwxyz0123456789_")) {
    return base::InvalidArgument(
        "cpolar 地区参数只能包含小写字母、数字与下划线，例如 cn_top、cn、us");
  }

  next.TunnelToken = CompleteToken(next.TunnelToken, next.ClearTunnelToken, current.TunnelToken);
  next.ClearTunnelToken = false;
  next.CustomDomain = std::string(base::TrimSpace(next.CustomDomain));

  ProtectedTokens sealed;
  struct {
    const std::string& plain;
    std::string& out;
    const char* failure;
  } const protections[] = {
      {next.TunnelToken, sealed.tunnel, "隧道凭据安全保存失败"},
      {next.CpolarToken, sealed.cpolar, "cpolar 凭据安全保存失败"},
      {next.NatappToken, sealed.natapp, "NATAPP 凭据安全保存失败"},
  };
  for (const auto& p : protections) {
    auto value = secretstore::Protect(p.plain);
    if (!value) return base::Wrap(p.failure, value.error());
    p.out = *value;
  }

  Config written = next;
  written.TunnelToken.clear();
  written.CpolarToken.clear();
  written.NatappToken.clear();
  base::OrderedJson doc = ConfigToJson(written);
  if (!sealed.tunnel.empty()) doc["tunnel_token_dpapi"] = sealed.tunnel;
  if (!sealed.cpolar.empty()) doc["cpolar_token_dpapi"] = sealed.cpolar;
  if (!sealed.natapp.empty()) doc["natapp_token_dpapi"] = sealed.natapp;
  if (auto w = base::WriteFileAtomic(configFile_, base::EncodeFile(doc), 0600, ".config-"); !w) {
    return w;
  }

  cfg_ = std::move(next);
  publishLocked();
  ++generation_;
  lock.unlock();
  listeners_.Notify();
  return base::Ok();
}

uint64_t Manager::AddChangeListener(std::function<void()> fn) {
  return listeners_.Add(std::move(fn));
}

void Manager::RemoveChangeListener(uint64_t id) { listeners_.Remove(id); }

}  // namespace corvane::guard
