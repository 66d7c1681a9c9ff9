// Fuzzes the control panel as its listener serves it: arbitrary bytes on one connection reach
// the HTTP frame, the Host, Origin and token checks, the static files and the JSON API with its
// bodies and query parameters, backed by a real settings owner in a scratch data directory. The
// panel token is fixed here ("{token}" in an input stands for it, "{host}" for the accepted
// Host), so inputs get past the checks. Every answer, the frame's own refusals included, must
// carry the panel's security headers, and a stored tunnel credential must never appear in one.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "guard/config.h"
#include "http_exchange.h"
#include "panel/internal.h"
#include "panel/log_buffer.h"

namespace {

namespace panel = corvane::panel;
namespace guard = corvane::guard;
using corvane::base::Json;
using corvane::base::Status;

constexpr std::string_view kToken = "00112233445566778899aabbccddeeff0011223344556677";
constexpr std::string_view kHost = "127.0.0.1:18926";
constexpr std::string_view kCredential = "fuzzstoredcredential7f3a";

class FakeService : public panel::ConnectionService {
 public:
  Json Snapshot() override { return {{"running", false}, {"oauth_pending", Json::array()}}; }
  Status Start() override { return corvane::base::FailedPrecondition("连接服务启动失败: fuzz"); }
  void Stop() override {}
  void Quit() override {}
  Status RestartIfRunning() override { return corvane::base::Ok(); }
  Status DecideQuickOAuth(const std::string&, bool) override {
    return corvane::base::FailedPrecondition("Quick OAuth 服务未运行");
  }
};

struct Panel {
  std::string dir;
  std::unique_ptr<guard::Manager> manager;
  FakeService service;
  panel::LogBuffer logs{64};
  std::unique_ptr<panel::internal::PanelHandler> handler;
  std::unique_ptr<corvane::http::Server> server;
};

Panel& thePanel() {
  static Panel* p = [] {
    auto* made = new Panel;
    char tmpl[] = "/tmp/panel-fuzz-XXXXXX";
    made->dir = mkdtemp(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(thePanel().dir, ec);
    });
    // The folder chooser finds no program to run.
    std::filesystem::create_directory(made->dir + "/bin");
    setenv("PATH", (made->dir + "/bin").c_str(), 1);

    guard::Environment env;
    const std::string dir = made->dir;
    env.getenv = [dir](const std::string& name) {
      return name == "HALYARD_DATA_DIR" ? dir : std::string();
    };
    env.executable_dir = dir;
    auto manager =
        guard::Manager::NewManager({.env = env, .reload_interval = std::chrono::hours(24)});
    if (!manager) std::abort();
    made->manager = std::move(*manager);
    guard::Config cfg = made->manager->Get();
    cfg.TunnelMode = "cpolar";
    cfg.CpolarToken = std::string(kCredential);
    if (!made->manager->Save(cfg)) std::abort();
    made->logs.Add("fuzz log line");

    const panel::internal::EmbeddedFile* page_file = nullptr;
    std::map<std::string, std::string_view, std::less<>> assets;
    for (const auto& file : panel::internal::WebFiles()) {
      if (file.path == "dashboard.html") page_file = &file;
      if (file.path.starts_with("assets/")) {
        assets.emplace(std::string(file.path.substr(7)), file.data);
      }
    }
    if (page_file == nullptr) std::abort();
    auto page = panel::PageTemplate::Parse(page_file->data);
    if (!page) std::abort();
    made->handler = std::make_unique<panel::internal::PanelHandler>(
        panel::internal::PanelHandler::Setup{.manager = *made->manager,
                                             .service = made->service,
                                             .logs = &made->logs,
                                             .stop = [] {},
                                             .token = std::string(kToken),
                                             .port = "18926",
                                             .page = std::move(*page),
                                             .assets = std::move(assets),
                                             .chooser_limit = std::chrono::seconds(5)});
    made->server = std::make_unique<corvane::http::Server>(
        [h = made->handler.get()](corvane::http::Request& r, corvane::http::ResponseWriter& w) {
          h->Serve(r, w);
        },
        corvane::http::ServerSettings{.read_header_timeout = std::chrono::seconds(5),
                                      .read_timeout = std::chrono::seconds(5),
                                      .write_timeout = std::chrono::seconds(10),
                                      .idle_timeout = std::chrono::seconds(5),
                                      .max_header_bytes = 16384,
                                      .frame_answer_headers = made->handler->securityHeaders()});
    return made;
  }();
  return *p;
}

std::string replaceAll(std::string text, std::string_view name, std::string_view value) {
  for (size_t at = text.find(name); at != std::string::npos;
       at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
  return text;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "panel_api: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Panel& p = thePanel();
  std::string request(reinterpret_cast<const char*>(data), size);
  request = replaceAll(replaceAll(std::move(request), "{token}", kToken), "{host}", kHost);
  std::string answer = corvane::fuzz::Exchange(*p.server, request);
  corvane::fuzz::CheckAnswer(answer);
  if (answer.empty()) return 0;
  std::string_view head = std::string_view(answer).substr(0, answer.find("\r\n\r\n"));
  if (head.find("\r\nX-Frame-Options: DENY") == std::string_view::npos ||
      head.find("\r\nContent-Security-Policy: ") == std::string_view::npos) {
    fail("an answer without the security headers");
  }
  if (answer.find(kCredential) != std::string::npos &&
      request.find(kCredential) == std::string::npos) {
    fail("the stored credential appeared in an answer");
  }
  return 0;
}
