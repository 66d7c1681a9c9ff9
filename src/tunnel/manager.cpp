/*
 * Starts, watches and restarts the tunnel client child. Start turns its arguments into a mode,
 * token, domain and local address. startLocked then does one of three things: it hands provider
 * modes to startProviderLocked, it enables local-only mode, or it launches cloudflared with a
 * cleaned environment and feeds its stderr through a LineReader into onCloudflareLine. Each launch
 * gets a Run whose generation is one above the current one. The line watchers and the waiter task
 * act only while that Run is still current, so output from a replaced child changes nothing. When
 * a current child exits and running is still wanted, reconnect retries after
 * options_.reconnect_delay on a task counted by spawnTask.
 */
#include <thread>
#include <utility>

#include "base/strings.h"
#include "process/process.h"
#include "tunnel/internal/rules.h"
#include "tunnel/internal/run.h"
#include "tunnel/provider_facts.h"
#include "tunnel/tunnel.h"

extern char** environ;

namespace corvane::tunnel {

namespace {

constexpr std::string_view kErrCloudflaredMissing =
    "未找到 cloudflared，请安装 cloudflared 或将其放置在程序目录中";
constexpr std::string_view kErrCustomNeedsToken = "自定义隧道模式需要填写 Cloudflare Tunnel Token";
constexpr std::string_view kErrReconnecting = "隧道已断开，正在尝试重新连接...";

bool isModeName(std::string_view mode) {
  return mode == "quick" || mode == "custom" || mode == "none" || mode == "cpolar" ||
         mode == "natapp";
}

// The custom domain as a public URL: used unchanged with a scheme, else as an https host.
std::string customDomainURL(const std::string& domain) {
  if (domain.starts_with("http://") || domain.starts_with("https://")) return domain;
  return "https://" + domain;
}

// A Start error whose message begins with "pipe: " is returned unchanged and is not recorded in
// lastError_.
bool isPipeFailure(const base::Error& err) { return err.message().starts_with("pipe: "); }

}  // namespace

Manager::Manager(std::string bin_dir, LogFunc on_log, ManagerOptions options)
    : binDir_(std::move(bin_dir)), onLog_(std::move(on_log)), options_(options) {}

// Stop comes first so that no new restart is scheduled; then the destructor waits for every
// spawned task, because each one captures this.
Manager::~Manager() {
  Stop();
  std::unique_lock lock(tasksMu_);
  tasksCv_.wait(lock, [&] { return runningTasks_ == 0; });
}

void Manager::log(const std::string& line) const {
  if (onLog_) onLog_(line);
}

// The count rises before the thread exists, so the destructor cannot see zero while a task is
// about to run.
void Manager::spawnTask(std::function<void()> task) {
  {
    std::lock_guard lock(tasksMu_);
    ++runningTasks_;
  }
  std::thread([this, task = std::move(task)]() mutable {
    task();
    // Drop what the task holds (a child, a run) before the destructor may proceed.
    task = nullptr;
    std::lock_guard lock(tasksMu_);
    --runningTasks_;
    tasksCv_.notify_all();
  }).detach();
}

// The first argument is lowered only for the mode test. For example, {"CPOLAR", "t", "d", "", " us
// "} gives mode cpolar, the default local address and region "us". An unknown first argument "abc"
// gives custom mode with token "abc".
base::Status Manager::Start(const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  if (cmd_) return base::Ok();
  std::string mode = "quick", token, domain, local(kDefaultLocalAddr);
  if (!args.empty() && !args[0].empty()) {
    std::string first = base::ToLowerASCII(args[0]);
    if (isModeName(first)) {
      mode = first;
      if (args.size() > 1) token = args[1];
      if (args.size() > 2) domain = args[2];
      if (args.size() > 3 && !args[3].empty()) local = args[3];
    } else {
      mode = "custom";
      token = args[0];
      if (args.size() > 1) domain = args[1];
    }
  }
  providerRegion_ = args.size() > 4 ? std::string(base::TrimSpace(args[4])) : std::string();
  return startLocked(mode, token, domain, local);
}

base::Status Manager::startLocked(const std::string& mode, const std::string& token,
                                  const std::string& domain, const std::string& local) {
  if (cmd_) return base::Ok();
  // Local-only mode starts no child and leaves wantRunning_ false, so nothing ever reconnects it.
  mode_ = mode.empty() ? "quick" : mode;
  token_ = token;
  customDomain_ = domain;
  localAddr_ = local.empty() ? std::string(kDefaultLocalAddr) : local;
  lastError_.clear();
  publicURL_.clear();

  if (mode_ == "cpolar" || mode_ == "natapp") {
    return startProviderLocked(mode_, token_, customDomain_, localAddr_);
  }
  if (mode_ == "none") {
    connected_ = true;
    publicURL_ = localAddr_;
    wantRunning_ = false;
    log("本地模式已启用（未启动 Cloudflare 隧道）: " + localAddr_);
    return base::Ok();
  }
  // The message is stored so that LastError reports the failure.
  auto fail = [&](std::string message) -> base::Status {
    lastError_ = message;
    return base::FailedPrecondition(std::move(message));
  };

  std::string bin = cloudflaredBin();
  if (bin.empty()) return fail(std::string(kErrCloudflaredMissing));
  std::vector<std::string> args;
  if (mode_ == "quick") {
    args = {"tunnel", "--url", localAddr_};
    log("正在启动 Cloudflare 快速无需注册隧道 (" + std::string(kQuickTunnelDomain) + ")...");
  } else if (mode_ == "custom") {
    if (token_.empty()) return fail(std::string(kErrCustomNeedsToken));
    args = {"tunnel", "--protocol", "auto", "run"};
    if (!customDomain_.empty()) publicURL_ = customDomainURL(customDomain_);
    log("正在启动自有 Cloudflare 隧道...");
  } else {
    return fail("未知的隧道模式: " + mode_);
  }

  auto run = std::make_shared<Run>();
  run->mode = mode_;
  // The new generation is committed only after Start succeeds, so a failed attempt keeps the
  // current generation and a pending retry still matches.
  run->generation = generation_ + 1;
  // The waiter shares this reader and calls Finish after Wait, so a last line without a line feed
  // is still interpreted.
  auto reader = std::make_shared<internal::LineReader>(
      [this, run](std::string_view line) { onCloudflareLine(*run, line); });
  std::shared_ptr<process::Process> child =
      process::Program(base::Context::Background(), bin, std::move(args));
  std::vector<std::string> env = internal::cleanEnv(environ);
  // cleanEnv has already removed any inherited TUNNEL_TOKEN variables, so this is the only token
  // the child sees.
  if (mode_ == "custom") env.push_back("TUNNEL_TOKEN=" + token_);
  child->SetEnv(std::move(env));
  if (!binDir_.empty()) child->SetDir(binDir_);
  child->SetStderr([reader](std::string_view chunk) { reader->Feed(chunk); });
  run->proc = child.get();
  if (auto st = child->Start(); !st.ok()) {
    if (isPipeFailure(st.error())) return st;
    return fail("无法启动 cloudflared 客户端: " + st.error().message());
  }

  auto [done, fire_done] = base::Context::WithCancel(base::Context::Background());
  cmd_ = child;
  done_ = done;
  connected_ = false;
  wantRunning_ = true;
  generation_ = run->generation;

  // done fires before mu_ is taken, so Stop can wait on it without holding the lock. A replaced
  // run returns here without touching state. reconnect locks mu_ itself, which is why it runs
  // after the lock is released.
  spawnTask([this, child, run, reader, fire_done = fire_done] {
    base::Status waited = process::Wait(*child);
    reader->Finish();
    fire_done();
    bool want_running;
    {
      std::lock_guard lock(mu_);
      if (!isCurrentLocked(*run)) return;
      cmd_.reset();
      connected_ = false;
      if (!waited.ok()) lastError_ = std::string(kErrReconnecting);
      want_running = wantRunning_;
    }
    if (want_running) reconnect(run->generation);
  });
  return base::Ok();
}

// Stop clears cmd_ and raises generation_, so every earlier run fails this test.
bool Manager::isCurrentLocked(const Run& run) const {
  return cmd_.get() == run.proc && generation_ == run.generation;
}

void Manager::onCloudflareLine(const Run& run, std::string_view line) {
  if (run.mode == "quick") {
    if (std::string url = internal::quickTunnelURL(line); !url.empty()) {
      {
        std::lock_guard lock(mu_);
        if (isCurrentLocked(run)) publicURL_ = url;
      }
      log("快速无需注册隧道已分配公网地址: " + url);
    }
  }
  if (line.find("Registered tunnel connection") != std::string_view::npos ||
      line.find("Connection registered") != std::string_view::npos) {
    {
      std::lock_guard lock(mu_);
      if (isCurrentLocked(run)) {
        connected_ = true;
        if (mode_ == "custom" && !customDomain_.empty()) {
          publicURL_ = customDomainURL(customDomain_);
        }
      }
    }
    log("Cloudflare 隧道边缘节点已成功连通");
  }
}

// The flag, together with the notification, wakes a pending timer task so that it returns without
// restarting.
void Manager::cancelReconnectLocked() {
  if (reconnectT_) {
    reconnectT_->cancelled = true;
    reconnectT_.reset();
    reconnectCv_.notify_all();
  }
}

// A later Stop or a newer child makes this call do nothing. If the restart fails, the task
// schedules another attempt with the same generation, which is still current because a failed
// start leaves it unchanged.
void Manager::reconnect(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (!wantRunning_ || generation_ != generation) return;
  cancelReconnectLocked();
  auto timer = std::make_shared<ReconnectTimer>();
  reconnectT_ = timer;
  auto deadline = std::chrono::steady_clock::now() + options_.reconnect_delay;
  spawnTask([this, timer, generation, deadline] {
    std::unique_lock lock(mu_);
    if (reconnectCv_.wait_until(lock, deadline, [&] { return timer->cancelled; })) return;
    if (reconnectT_ == timer) reconnectT_.reset();
    if (!wantRunning_ || generation_ != generation) return;
    base::Status started = startLocked(mode_, token_, customDomain_, localAddr_);
    lock.unlock();
    if (!started.ok()) reconnect(generation);
  });
}

// Raising the generation under the lock stops the old waiter and any timer from restarting.
// Termination and the wait happen outside the lock. When no child was running, as in local-only
// mode, Stop returns without logging.
void Manager::Stop() {
  std::shared_ptr<process::Process> child;
  base::Context done = base::Context::Background();
  std::string mode;
  {
    std::lock_guard lock(mu_);
    wantRunning_ = false;
    ++generation_;
    cancelReconnectLocked();
    child = std::move(cmd_);
    cmd_.reset();
    done = done_;
    mode = mode_;
    connected_ = false;
    token_.clear();
    publicURL_.clear();
  }
  if (!child) return;
  (void)process::Terminate(*child);
  done.Wait();
  log(mode + " 隧道已主动停止");
}

bool Manager::Connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

std::string Manager::LastError() const {
  std::lock_guard lock(mu_);
  return lastError_;
}

std::string Manager::PublicURL() const {
  std::lock_guard lock(mu_);
  return publicURL_;
}

std::string Manager::Mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

// The search order and the checks are those of internal::findClient: the program directory first,
// then the fixed directories, then PATH.
std::string Manager::cloudflaredBin() const {
  return internal::findClient(binDir_, "cloudflared", std::getenv("PATH"));
}

std::string Manager::providerBin(std::string_view name) const {
  return internal::findClient(binDir_, name, std::getenv("PATH"));
}

}  // namespace corvane::tunnel
