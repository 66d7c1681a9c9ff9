// cpolar and NATAPP: clients configured through a temporary file that holds the authtoken, whose
// free-text output announces the public address and the problems.
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "process/process.h"
#include "tunnel/internal/rules.h"
#include "tunnel/internal/run.h"
#include "tunnel/tunnel.h"

// Declared here because the raw process environment is handed to internal::cleanEnv, which filters
// it before each child starts.
extern char** environ;

namespace corvane::tunnel {

namespace {

// User-facing messages; each failure path below passes one to fail(), so the returned status and
// lastError_ carry the same text.
constexpr std::string_view kErrBadToken = "请填写所选服务商的有效 Authtoken";
constexpr std::string_view kErrBadTarget = "隧道只能转发本机 MCP 回环端口";
constexpr std::string_view kErrBadSubdomain = "cpolar 保留名称格式无效";
constexpr std::string_view kErrCpolarMissing =
    "未找到 cpolar 客户端：macOS 版 cpolar 没有 .pkg 安装包，官方方式是通过 Homebrew 安装（brew "
    "tap probezy/core && brew install cpolar）；安装完成后重新保存即可，本程序会自动在 "
    "/opt/homebrew/bin、/usr/local/bin 和 PATH 中查找 cpolar";
constexpr std::string_view kErrTempDir = "无法准备隧道临时配置";
constexpr std::string_view kErrTempDirMode = "无法保护隧道临时凭据目录";
constexpr std::string_view kErrConfigWrite = "无法写入隧道临时配置";
constexpr std::string_view kErrHTTPOnly =
    "NATAPP 已提供 HTTP 地址；ChatGPT 需要 HTTPS，请在支持 HTTPS 的套餐中开启后重连";

// "127.0.0.1:<port>" of an http://127.0.0.1:<port> target with nothing else; empty otherwise.
struct LoopbackTarget {
  std::string hostPort;
  // The port digits as written in the URL, e.g. "18927"; NATAPP output lines are compared against
  // it.
  std::string port;
};

bool parseLoopbackTarget(std::string_view local, LoopbackTarget& target) {
  auto parsed = boost::urls::parse_uri(local);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  if (url.scheme_id() != boost::urls::scheme::http) return false;
  if (url.host_type() != boost::urls::host_type::ipv4 || url.encoded_host() != "127.0.0.1") {
    return false;
  }
  if (!url.has_port() || url.port().empty()) return false;
  if (!url.encoded_path().empty() || url.has_userinfo() || url.has_query() || url.has_fragment()) {
    return false;
  }
  target.port = std::string(url.port());
  target.hostPort = "127.0.0.1:" + target.port;
  return true;
}

std::string tempRoot() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

// Removes the directory and its contents; errors are ignored because every caller has already
// decided its result.
void removeDir(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

// Checks every input before touching the filesystem, writes the token into a private config file,
// starts the client with that file, and only after a successful start commits cmd_, generation_
// and done_. A failure at any earlier step leaves those members unchanged and sets lastError_.
base::Status Manager::startProviderLocked(const std::string& mode, const std::string& token,
                                          const std::string& subdomain, const std::string& local) {
  // Stores the message as lastError_ and returns it as FailedPrecondition, so Start's status and
  // LastError() agree.
  auto fail = [&](std::string message) -> base::Status {
    lastError_ = message;
    return base::FailedPrecondition(std::move(message));
  };

  // Only letters, digits and _+=/- pass, so no quote or line break can reach the YAML
  // single-quoted value or the INI line the token is pasted into below.
  static const RE2 kTokenPattern("^[A-Za-z0-9_+=/\\-]+$");
  // One DNS label of 1 to 63 lower-case letters, digits and inner hyphens: "demo-1" passes;
  // "-demo", "Demo" and "demo_1" do not.
  static const RE2 kLabelPattern("^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$");
  if (!RE2::FullMatch(token, kTokenPattern)) return fail(std::string(kErrBadToken));
  LoopbackTarget target;
  if (!parseLoopbackTarget(local, target)) return fail(std::string(kErrBadTarget));
  // Every mode other than "cpolar" takes the NATAPP branches of this method.
  bool cpolar = mode == "cpolar";
  if (cpolar && !subdomain.empty() && !RE2::FullMatch(subdomain, kLabelPattern)) {
    return fail(std::string(kErrBadSubdomain));
  }
  std::string bin = providerBin(mode);
  if (bin.empty()) {
    if (cpolar) return fail(std::string(kErrCpolarMissing));
    return fail("未找到 " + mode + " 客户端，请将官方 " + mode +
                " 放到本程序目录、bin 目录，或 /usr/local/bin 等系统 PATH 目录");
  }

  // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so dir_template then
  // holds the real path.
  std::string dir_template = base::JoinPath(tempRoot(), "quillmere-" + mode + "-XXXXXX");
  if (::mkdtemp(dir_template.data()) == nullptr) return fail(std::string(kErrTempDir));
  const std::string dir = dir_template;
  // If owner-only access cannot be set, the fresh directory is removed at once so no credential
  // directory is left behind with a wider mode.
  if (::chmod(dir.c_str(), 0700) != 0) {
    removeDir(dir);
    return fail(std::string(kErrTempDirMode));
  }
  std::string config_path;
  std::string config;
  // cpolar reads YAML with its console UI, web interface, proxy and update check switched off;
  // NATAPP reads an INI [default] section that also sends its log to stdout, where the line
  // readers see it.
  if (cpolar) {
    config_path = base::JoinPath(dir, "config.yml");
    config = "authtoken: '" + token +
             "'\nconsole_ui: false\nweb_addr: false\nhttp_proxy: false\nupdate: false\n";
  } else {
    config_path = base::JoinPath(dir, "config.ini");
    config = "[default]\nauthtoken=" + token + "\nlog=stdout\nloglevel=INFO\nhttp_proxy=\n";
  }
  // Written with mode 0600; on failure the whole directory goes, so no partial file outlives the
  // attempt.
  if (!base::WriteFileAtomic(config_path, config, 0600, ".config-").ok()) {
    removeDir(dir);
    return fail(std::string(kErrConfigWrite));
  }

  // Computed for both modes but used only by cpolar: a blank providerRegion_ gives "cn_top"
  // without a reserved name and "cn" with one.
  std::string region = internal::cpolarRegion(subdomain, providerRegion_);
  std::vector<std::string> args;
  // cpolar gets the local target as its last argument; NATAPP gets only the config file and log
  // flags, so its forwarding target is not set here and onProviderLine checks the ports it reports
  // instead.
  if (cpolar) {
    args = {"http",        "-config=" + config_path, "-region=" + region,
            "-log=stdout", "-log-level=INFO",        "-inspect-addr=false",
            "-daemon=off", "-dashboard=off"};
    if (!subdomain.empty()) args.push_back("-subdomain=" + subdomain);
    args.push_back(target.hostPort);
  } else {
    args = {"-config=" + config_path, "-log=stdout", "-loglevel=INFO"};
  }

  // generation is the next value, but generation_ itself advances only once the child has started,
  // so a failed start leaves the current generation alone.
  auto run = std::make_shared<Run>();
  run->mode = mode;
  run->generation = generation_ + 1;
  run->localHostPort = target.hostPort;
  run->localPort = target.port;
  run->configDir = dir;
  // Both readers call this; the lambda's copy of run keeps the Run alive as long as either reader
  // exists.
  auto on_line = [this, run](std::string_view line) { onProviderLine(*run, line); };
  auto out_reader = std::make_shared<internal::LineReader>(on_line);
  auto err_reader = std::make_shared<internal::LineReader>(on_line);
  std::shared_ptr<process::Process> child =
      process::Program(base::Context::Background(), bin, std::move(args));
  child->SetEnv(internal::cleanEnv(environ));
  if (!binDir_.empty()) child->SetDir(binDir_);
  child->SetStdout([out_reader](std::string_view chunk) { out_reader->Feed(chunk); });
  child->SetStderr([err_reader](std::string_view chunk) { err_reader->Feed(chunk); });
  // A raw pointer: the Process is owned by cmd_ and by the wait task's copy of child.
  run->proc = child.get();
  if (auto st = child->Start(); !st.ok()) {
    removeDir(dir);
    // An error whose message starts with "pipe: " is returned unchanged without setting
    // lastError_; any other start error becomes the generic message.
    if (st.error().message().starts_with("pipe: ")) return st;
    return fail("无法启动 " + mode + " 客户端");
  }

  // fire_done cancels done once the wait task has seen the child exit and removed its directory.
  auto [done, fire_done] = base::Context::WithCancel(base::Context::Background());
  cmd_ = child;
  connected_ = false;
  wantRunning_ = true;
  generation_ = run->generation;
  done_ = done;

  std::string details;
  if (cpolar) {
    details = " · 地区 " + region;
    if (!subdomain.empty()) details += " · 固定名称 " + subdomain;
  }
  // Only mode, region, reserved name and local target are logged, never the token or the config
  // path.
  log("正在连接 " + mode + details + " · 本机目标 " + target.hostPort + "；凭据不会写入日志");

  // Wait task: once the child exits it flushes each stream's last unterminated line, deletes the
  // credential directory and fires done before taking mu_. It then stops unless this run is still
  // current; otherwise it clears the connection, keeps any specific error or sets a generic one,
  // and, unless wantRunning_ was cleared, logs the exit code and calls reconnect for this
  // generation.
  spawnTask([this, child, run, out_reader, err_reader, fire_done = fire_done] {
    (void)process::Wait(*child);
    out_reader->Finish();
    err_reader->Finish();
    removeDir(run->configDir);
    fire_done();
    bool want_running;
    std::string last_error;
    {
      std::lock_guard lock(mu_);
      if (!isCurrentLocked(*run)) return;
      cmd_.reset();
      connected_ = false;
      publicURL_.clear();
      if (lastError_.empty()) {
        lastError_ = run->mode + " 已断开，正在重连；请检查 Token、套餐或网络";
      }
      want_running = wantRunning_;
      last_error = lastError_;
    }
    if (!want_running) return;
    log(run->mode + " 客户端已退出（退出码 " + std::to_string(child->ExitCode()) +
        "），3 秒后尝试重新连接；" + last_error);
    reconnect(run->generation);
  });
  return base::Ok();
}

// Parses the line without the lock, then updates state under mu_ in a fixed order in which a later
// rule can override an earlier one; log lines and a possible Terminate happen after the lock is
// released.
void Manager::onProviderLine(Run& run, std::string_view line) {
  bool natapp = run.mode != "cpolar";
  std::string origin = internal::providerOrigin(run.mode, line);
  std::string mismatch = natapp ? internal::loopbackMismatch(line, run.localPort) : std::string();
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    // Lines from a superseded child, or lines arriving after a stop, change nothing.
    if (!isCurrentLocked(run) || !wantRunning_) return;
    // Kept so that an error is logged only when this line changed it.
    std::string error_before = lastError_;
    // Logged once per run, and only in cpolar mode.
    if (!natapp && !run.authenticated &&
        line.find("Authenticated with switch server") != std::string_view::npos) {
      run.authenticated = true;
      lines.push_back("cpolar 账号认证通过，正在连接隧道节点");
    }
    // NATAPP forwarding to another loopback port stops the tunnel for good: wantRunning_ is
    // cleared, so the wait task will not reconnect, and the child is terminated below.
    if (!mismatch.empty()) {
      lastError_ = "NATAPP 后台指向 " + mismatch + "，请改为 " + run.localHostPort +
                   " 后重连；本轮隧道已停止";
      connected_ = false;
      wantRunning_ = false;
      publicURL_.clear();
    } else if (!origin.empty()) {
      // The ready line is logged only for a new connection or a changed address, so repeated
      // announcements of the same URL stay quiet.
      if (!(connected_ && publicURL_ == origin)) {
        lines.push_back(run.mode + " HTTPS 隧道已就绪 · 本机目标 " + run.localHostPort +
                        "；可在 AI 连接页面复制接入地址");
      }
      publicURL_ = origin;
      connected_ = true;
      lastError_.clear();
    }
    if (natapp && line.find("http://") != std::string_view::npos && origin.empty() && !connected_ &&
        mismatch.empty()) {
      lastError_ = std::string(kErrHTTPOnly);
    }
    // Checked last, so a failure wins over an address found on the same line: a line holding both
    // an origin and "dial tcp" leaves connected_ false.
    if (std::string failure = internal::providerFailure(line); !failure.empty()) {
      lastError_ = failure;
      connected_ = false;
      publicURL_.clear();
    }
    if (!lastError_.empty() && lastError_ != error_before) {
      lines.push_back(run.mode + " 连接异常：" + lastError_);
    }
  }
  for (const auto& l : lines) log(l);
  // The wait task then finds wantRunning_ false and does not reconnect.
  if (!mismatch.empty()) (void)process::Terminate(*run.proc);
}

}  // namespace corvane::tunnel
