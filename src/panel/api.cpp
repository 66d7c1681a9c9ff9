// The JSON routes behind the panel page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "base/strings.h"
#include "base/utf8.h"
#include "panel/internal.h"
#include "platform/platform.h"

namespace corvane::panel::internal {

namespace {

// ReadObject passes this to ReadBody as the limit; when ReadBody yields nothing, dispatchAPI
// answers with the invalid-content failure.
constexpr size_t kMaxBodyBytes = 65536;
// AuditTail keeps only this much of the file's end: a 200000-byte log yields its last 65536 bytes,
// read from offset 134464.
constexpr off_t kAuditTailBytes = 65536;
// Both Recent and RecentRecords receive this bound, so /api/logs carries at most 500 lines and at
// most 500 records.
constexpr int kLogEntries = 500;
constexpr std::string_view kProtocolVersion = CORVANE_VERSION;
constexpr auto kChooserPrompt = "选择允许 AI 访问的工作目录";

// Every route refusal after dispatch goes out as status 400 with ok false, so the page reads the
// reason from the body rather than from the status alone.
void Fail(http::ResponseWriter& w, std::string_view message) {
  base::OrderedJson answer;
  answer["ok"] = false;
  answer["message"] = message;
  WriteJSON(w, 400, answer);
}

// The message key is left out entirely when empty; stopService and decideOAuth answer this way.
void Succeed(http::ResponseWriter& w, std::string_view message = {}) {
  base::OrderedJson answer;
  answer["ok"] = true;
  if (!message.empty()) answer["message"] = message;
  WriteJSON(w, 200, answer);
}

// The body as a JSON object of at most kMaxBodyBytes; null counts as an object without keys.
// Whatever follows the first JSON value is not looked at.
std::optional<base::Json> ReadObject(http::Request& r) {
  // When ReadBody yields nothing, the request counts as invalid, the same as malformed JSON.
  auto text = r.ReadBody(kMaxBodyBytes);
  if (!text) return std::nullopt;
  // Stream extraction parses one value and stops, which is why trailing text is never examined.
  std::istringstream in(*text);
  base::Json value;
  try {
    in >> value;
  } catch (const base::Json::exception&) {
    return std::nullopt;
  }
  if (value.is_null()) return base::Json::object();
  if (!value.is_object()) return std::nullopt;
  return value;
}

// stat follows symlinks, so a link to a directory counts; a missing path or any stat failure
// counts as not a directory.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The last kAuditTailBytes of the file, each run of invalid UTF-8 (a character cut at the
// start, for one) replaced by one U+FFFD. A missing file reads as empty.
base::Result<std::string> AuditTail(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any child process started while it is open.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file is treated as empty, so /api/audit answers ok with empty text before any
    // audit entry exists; other open errors become failures.
    if (errno == ENOENT) return std::string();
    return base::ErrnoError(errno, "open " + path);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return base::ErrnoError(err, "stat " + path);
  }
  // Clamped at 0 for short files: a 1000-byte file is read from offset 0, the loop stops at end of
  // file with got = 1000, and the buffer is resized to that.
  off_t offset = std::max<off_t>(0, st.st_size - kAuditTailBytes);
  std::string data(static_cast<size_t>(kAuditTailBytes), '\0');
  size_t got = 0;
  while (got < data.size()) {
    // pread takes an explicit offset, so each pass reads the remainder at offset + got without any
    // shared seek position.
    ssize_t n = pread(fd, data.data() + got, data.size() - got, offset + static_cast<off_t>(got));
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return base::ErrnoError(err, "read " + path);
    }
    // End of file comes early when the file is shorter than the buffer or shrank after fstat; the
    // resize below covers both cases.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  data.resize(got);
  return base::ToValidUTF8(data);
}

}  // namespace

// Runs only after Serve has checked Host, Origin and token. The three GET paths are matched first,
// and any other method on them gets 405. Every other path must be POST with an object body before
// its name is matched. So an unknown path gets 405 on GET, the invalid-content failure on a bad
// body, and 404 only on a well-formed POST.
void PanelHandler::dispatchAPI(http::Request& r, http::ResponseWriter& w) const {
  const std::string_view path = r.Path();
  const std::string_view method = r.Method();
  if (path == "/api/status" || path == "/api/logs" || path == "/api/audit") {
    if (method != "GET") return http::WriteError(w, 405, "Method not allowed");
    if (path == "/api/status") return status(w);
    if (path == "/api/logs") return logs(w);
    return audit(w);
  }
  if (method != "POST") return http::WriteError(w, 405, "Method not allowed");
  // The body is read for every POST, including routes that ignore it such as choose-folder and
  // service start. Those too need an object or null body.
  auto body = ReadObject(r);
  if (!body) return Fail(w, "请求内容无效");
  if (path == "/api/config") return saveConfig(*body, w);
  if (path == "/api/workspace/authorize") return authorizeWorkspace(*body, w);
  if (path == "/api/fs/choose-folder") return chooseFolder(r, w);
  if (path == "/api/oauth/decision") return decideOAuth(*body, w);
  if (path == "/api/service/start") return startService(w);
  if (path == "/api/service/stop") return stopService(w);
  if (path == "/api/app/quit") return quit(w);
  http::WriteError(w, 404, "404 page not found");
}

// Works on a copy of the config: it records whether each token is set, then clears them, so
// ConfigToJson never sees a stored credential.
void PanelHandler::status(http::ResponseWriter& w) const {
  guard::Config cfg = s_.manager.Get();
  const bool custom = !cfg.TunnelToken.empty();
  const bool cpolar = !cfg.CpolarToken.empty();
  const bool natapp = !cfg.NatappToken.empty();
  cfg.TunnelToken.clear();
  cfg.CpolarToken.clear();
  cfg.NatappToken.clear();

  base::OrderedJson doc;
  doc["ok"] = true;
  doc["version"] = kProtocolVersion;
  doc["display_version"] = kDisplayVersion;
  doc["service"] = base::OrderedJson(s_.service.Snapshot());
  doc["config"] = guard::ConfigToJson(cfg);
  auto pending = s_.manager.PendingWorkspaceWhitelist();
  // Serialized as JSON null when the manager has no pending whitelist.
  doc["pending_workspace_whitelist"] =
      pending ? base::OrderedJson(*pending) : base::OrderedJson(nullptr);
  // This duplicates providers.custom below.
  doc["tunnel_token_configured"] = custom;
  base::OrderedJson providers;
  providers["custom"] = custom;
  providers["cpolar"] = cpolar;
  providers["natapp"] = natapp;
  doc["provider_tokens_configured"] = std::move(providers);
  WriteJSON(w, 200, doc);
}

void PanelHandler::logs(http::ResponseWriter& w) const {
  base::OrderedJson lines = base::OrderedJson::array();
  base::OrderedJson records = base::OrderedJson::array();
  // Without a log buffer, both arrays stay empty and the answer is still ok.
  if (s_.logs != nullptr) {
    for (auto& line : s_.logs->Recent(kLogEntries)) lines.push_back(std::move(line));
    for (const auto& record : s_.logs->RecentRecords(kLogEntries)) {
      records.push_back(record.ToJson());
    }
  }
  base::OrderedJson answer;
  answer["ok"] = true;
  answer["lines"] = std::move(lines);
  answer["records"] = std::move(records);
  WriteJSON(w, 200, answer);
}

void PanelHandler::audit(http::ResponseWriter& w) const {
  auto text = AuditTail(s_.manager.AuditPath());
  // An open, stat or read failure reaches the page as a 400 whose message names the failing step
  // and the path.
  if (!text) return Fail(w, text.error().message());
  base::OrderedJson answer;
  answer["ok"] = true;
  answer["text"] = std::move(*text);
  WriteJSON(w, 200, answer);
}

// DecodeConfig writes into a copy of the current config, and a decode error stops the route before
// anything is saved.
void PanelHandler::saveConfig(const base::Json& body, http::ResponseWriter& w) const {
  guard::Config next = s_.manager.Get();
  if (auto st = guard::DecodeConfig(body, next); !st) return Fail(w, st.error().message());
  // Directories are granted only through the authorize route, whatever this body says.
  guard::Config current = s_.manager.Get();
  next.WorkspaceWhitelist = std::move(current.WorkspaceWhitelist);
  next.WorkspaceConfirmed = current.WorkspaceConfirmed;
  if (auto st = s_.manager.Save(std::move(next)); !st) return Fail(w, st.error().message());
  // By now the config is already stored, so a failed restart answers 400 with config_saved true;
  // the page can tell the settings stuck even though the service did not restart.
  if (auto st = s_.service.RestartIfRunning(); !st) {
    base::OrderedJson answer;
    answer["ok"] = false;
    answer["config_saved"] = true;
    answer["message"] = st.error().message();
    return WriteJSON(w, 400, answer);
  }
  Succeed(w, "设置已保存；控制面板端口修改在下次启动生效");
}

// The list key must be present. Null stands for an empty list, and a null entry becomes an empty
// string passed on as is. Any other entry type rejects the whole request. The list is checked
// before confirmation, which must be the literal true.
void PanelHandler::authorizeWorkspace(const base::Json& body, http::ResponseWriter& w) const {
  auto list = body.find("workspace_whitelist");
  if (list == body.end() || !(list->is_null() || list->is_array())) {
    return Fail(w, "目录列表无效");
  }
  std::vector<std::string> dirs;
  if (list->is_array()) {
    for (const auto& entry : *list) {
      if (entry.is_null()) {
        dirs.emplace_back();
      } else if (entry.is_string()) {
        dirs.push_back(entry.get<std::string>());
      } else {
        return Fail(w, "目录列表无效");
      }
    }
  }
  auto confirm = body.find("confirm");
  if (confirm == body.end() || !confirm->is_boolean() || !confirm->get<bool>()) {
    return Fail(w, "必须明确确认目录访问权限");
  }
  if (auto st = s_.manager.AuthorizeWorkspace(dirs); !st) return Fail(w, st.error().message());
  // AuthorizeWorkspace has already stored the directories, so a restart failure here reports 400
  // while the grant stays in effect.
  if (auto st = s_.service.RestartIfRunning(); !st) return Fail(w, st.error().message());
  Succeed(w, "目录权限已确认");
}

void PanelHandler::chooseFolder(http::Request& r, http::ResponseWriter& w) const {
  auto canceled = [&w] {
    base::OrderedJson answer;
    answer["ok"] = true;
    answer["path"] = "";
    answer["canceled"] = true;
    WriteJSON(w, 200, answer);
  };
  // The deadline is derived from the request's context, so the chooser ends either when
  // chooser_limit passes or when the client goes away.
  auto [ctx, cancel] = base::Context::WithTimeout(r.Context(), s_.chooser_limit);
  // Runs cancel on every return path, releasing the timeout as soon as the chooser returns.
  struct CancelOnReturn {
    base::CancelFunc cancel;
    ~CancelOnReturn() { cancel(); }
  } release{cancel};
  auto out = platform::ChooseFolder(ctx, kChooserPrompt);
  if (!out) {
    // Checked before the deadline, so a client that disconnected gets the canceled answer rather
    // than a timeout message.
    if (r.Context().Done()) return canceled();
    if (ctx.DeadlineExceeded()) return Fail(w, "目录选择已超时，请重试或手工输入完整路径");
    return Fail(w, "无法打开目录选择器，请手工输入完整路径: " + out.error().message());
  }
  std::string path(base::TrimSpace(*out));
  // After trimming, an empty result means the dialog was dismissed, which is not treated as an
  // error.
  if (path.empty()) return canceled();
  if (!IsDirectory(path)) return Fail(w, "请选择有效的本机目录");
  base::OrderedJson answer;
  answer["ok"] = true;
  answer["path"] = path;
  answer["canceled"] = false;
  WriteJSON(w, 200, answer);
}

void PanelHandler::decideOAuth(const base::Json& body, http::ResponseWriter& w) const {
  auto id = body.find("request_id");
  auto allow = body.find("allow");
  // Both fields need exact JSON types: a numeric request_id or an allow of 1 is rejected before
  // the service is asked.
  if (id == body.end() || !id->is_string() || allow == body.end() || !allow->is_boolean()) {
    return Fail(w, "连接授权请求无效");
  }
  if (auto st = s_.service.DecideQuickOAuth(id->get<std::string>(), allow->get<bool>()); !st) {
    return Fail(w, st.error().message());
  }
  Succeed(w);
}

void PanelHandler::startService(http::ResponseWriter& w) const {
  if (auto st = s_.service.Start(); !st) return Fail(w, st.error().message());
  Succeed(w, "连接服务已启动，隧道正在连接");
}

void PanelHandler::stopService(http::ResponseWriter& w) const {
  // Stop reports no status, so this route always answers ok.
  s_.service.Stop();
  Succeed(w);
}

void PanelHandler::quit(http::ResponseWriter& w) const {
  // Without a stop callback, the route refuses before Quit, so the service is left running.
  if (!s_.stop) return Fail(w, "此运行方式不支持退出");
  s_.service.Quit();
  base::OrderedJson answer;
  answer["ok"] = true;
  answer["message"] = "已停止服务和本程序启动的进程，正在退出";
  std::string text = base::EncodeWire(answer) + "\n";
  // The whole answer goes out before the program starts to end, so the caller gets it even if
  // the shutdown that follows closes the connection.
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  // A Content-Length lets the client see a complete answer without waiting for the connection to
  // close.
  w.Header().Set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(200);
  (void)w.Write(text);
  (void)w.Flush();
  // stop runs on this request thread after the flush, so it must not wait for this request to
  // finish.
  s_.stop();
}

}  // namespace corvane::panel::internal
