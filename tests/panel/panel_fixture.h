// A panel served on a real loopback listener, with a fake connection service, a Manager on a
// fresh data folder holding distinctive tunnel credentials, and a raw-socket client that can
// send any Host, Origin or body. Every answer received is checked in TearDown for the
// credentials.
#pragma once

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "guard/config.h"
#include "http/http_testing.h"
#include "panel/dashboard.h"
#include "panel/internal.h"
#include "testing/temp_dir.h"

namespace corvane::panel::testing {

using namespace std::chrono_literals;
using corvane::testing::TempDir;
using http::testing::RawConn;

// Distinctive values saved into the config so that TearDown can search every raw answer for them;
// none may ever appear.
inline constexpr const char* kTunnelToken = "eyJ-TUNNEL-CRED-7f3a9c";
inline constexpr const char* kCpolarToken = "CPOLAR-CRED-51be02d";
inline constexpr const char* kNatappToken = "NATAPP-CRED-9d44e1a";

// Counts calls by name and returns errors set by the test, so tests can see what the panel asked
// for and force failures.
class FakeService : public ConnectionService {
 public:
  // Always reports a running state with a fixed URL, whatever was called before.
  base::Json Snapshot() override {
    count("Snapshot");
    return {{"running", true}, {"public_url", "https://fake.example"}};
  }
  base::Status Start() override {
    count("Start");
    std::lock_guard lock(mu_);
    // Once set, the error is returned by every later call; nothing clears it.
    return start_error_ ? base::Status(*start_error_) : base::Ok();
  }
  void Stop() override { count("Stop"); }
  void Quit() override { count("Quit"); }
  base::Status RestartIfRunning() override {
    count("RestartIfRunning");
    std::lock_guard lock(mu_);
    return restart_error_ ? base::Status(*restart_error_) : base::Ok();
  }
  base::Status DecideQuickOAuth(const std::string& id, bool allow) override {
    count("DecideQuickOAuth");
    std::lock_guard lock(mu_);
    // The decision is recorded even when an error is returned.
    decisions_.emplace_back(id, allow);
    return decide_error_ ? base::Status(*decide_error_) : base::Ok();
  }

  int Calls(const std::string& name) {
    std::lock_guard lock(mu_);
    // operator[] inserts zero for an unseen name, so a method never called reads 0.
    return calls_[name];
  }
  std::vector<std::pair<std::string, bool>> Decisions() {
    std::lock_guard lock(mu_);
    return decisions_;
  }
  void FailStart(std::string text) { set(start_error_, std::move(text)); }
  void FailRestart(std::string text) { set(restart_error_, std::move(text)); }
  void FailDecide(std::string text) { set(decide_error_, std::move(text)); }

 private:
  void count(const std::string& name) {
    std::lock_guard lock(mu_);
    ++calls_[name];
  }
  // Each failure is stored as an InvalidArgument error carrying the given text.
  void set(std::optional<base::Error>& slot, std::string text) {
    std::lock_guard lock(mu_);
    slot = base::InvalidArgument(std::move(text));
  }

  // Calls arrive from the server's threads while the test reads counts, so one mutex covers all
  // the state.
  std::mutex mu_;
  std::map<std::string, int> calls_;                                       // guarded by mu_
  std::vector<std::pair<std::string, bool>> decisions_;                    // guarded by mu_
  std::optional<base::Error> start_error_, restart_error_, decide_error_;  // guarded by mu_
};

// A status of 0 means the raw text did not start with an HTTP/1.1 status line or had no blank line
// ending the head.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // Expects a lower-case name; an absent header reads as empty.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  // A body that is not JSON yields a default Json value instead of an error.
  base::Json Json() const {
    auto parsed = base::ParseJson(body);
    return parsed.ok() ? *parsed : base::Json();
  }
  // Empty unless the body is a JSON object whose message is a string.
  std::string Message() const {
    auto j = Json();
    return j.is_object() && j.contains("message") && j["message"].is_string()
               ? j["message"].get<std::string>()
               : "";
  }
};

// Parses one HTTP/1.1 answer (Content-Length, chunked or up to the close).
inline Reply ParseReply(const std::string& raw) {
  Reply reply;
  size_t head_end = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) return reply;
  // The status is the three characters after "HTTP/1.1 ".
  reply.status = std::stoi(raw.substr(9, 3));
  // Header lines start after the status line; each is split at its first colon, the name
  // lower-cased, leading spaces dropped from the value; a repeated name keeps its last value.
  size_t line = raw.find("\r\n") + 2;
  while (line < head_end) {
    size_t end = raw.find("\r\n", line);
    std::string field = raw.substr(line, end - line);
    size_t colon = field.find(':');
    std::string name = field.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers[name] = value;
    line = end + 2;
  }
  std::string rest = raw.substr(head_end + 4);
  // Content-Length takes precedence over chunked; with "Content-Length: 5" and "hello world" after
  // the head, the body is "hello".
  if (reply.headers.count("content-length")) {
    reply.body = rest.substr(0, std::stoul(reply.headers["content-length"]));
  } else if (reply.Header("transfer-encoding") == "chunked") {
    size_t at = 0;
    for (;;) {
      size_t eol = rest.find("\r\n", at);
      if (eol == std::string::npos) break;
      // Each chunk opens with a hex size line, then data, then CRLF, so the next size starts 2 +
      // size + 2 past this line's end; "5\r\nhello\r\n0\r\n\r\n" yields "hello", and size 0 ends
      // the loop.
      size_t size = std::stoul(rest.substr(at, eol - at), nullptr, 16);
      if (size == 0) break;
      reply.body += rest.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
  } else {
    // With neither header the body runs to the close, which every request asks for with
    // Connection: close.
    reply.body = rest;
  }
  return reply;
}

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  bool send_body = false;  // POST bodies are sent even when empty
  // When false, the X-Corvane-Token header is left out.
  bool token = true;
  std::optional<std::string> host;  // default: 127.0.0.1:<port>; "" sends no Host (HTTP/1.0)
  std::vector<std::pair<std::string, std::string>> headers;
};

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override { StartPanel(); }

  // Stops the server first so no answer arrives during the scan, then searches each recorded raw
  // answer, headers included, for every credential.
  void TearDown() override {
    StopPanel();
    std::lock_guard lock(replies_mu_);
    for (const auto& raw : replies_) {
      for (const char* secret : {kTunnelToken, kCpolarToken, kNatappToken}) {
        EXPECT_EQ(raw.find(secret), std::string::npos) << "credential in answer:\n" << raw;
      }
    }
  }

  // Writes config.json before the Manager reads it (StartPanel again afterwards).
  void WriteConfig(const std::string& json) { data_.Write("config.json", json); }

  // Rebuilds everything: stops any running server and drops the Manager, so a test can call it
  // again after WriteConfig or with other options. The Manager finds its data folder through an
  // environment lookup that answers only HALYARD_DATA_DIR, and the credentials are saved through
  // it so the panel reads them from config.
  void StartPanel(internal::DashboardOptions options = {}, bool with_stop = true,
                  bool with_logs = true) {
    StopPanel();
    manager_.reset();
    guard::ManagerOptions mo;
    std::string dir = data_.path();
    mo.env.getenv = [dir](const std::string& name) {
      return name == "HALYARD_DATA_DIR" ? dir : std::string();
    };
    mo.env.executable_dir = exe_.path();
    mo.reload_interval = std::chrono::hours(1);
    auto m = guard::Manager::NewManager(std::move(mo));
    ASSERT_TRUE(m.ok()) << m.error().message();
    manager_ = std::move(*m);
    guard::Config cfg = manager_->Get();
    cfg.TunnelToken = kTunnelToken;
    cfg.CpolarToken = kCpolarToken;
    cfg.NatappToken = kNatappToken;
    ASSERT_TRUE(manager_->Save(cfg).ok());

    std::vector<std::function<void()>> stops;
    // with_stop false passes no stop callback and with_logs false passes a null log buffer, for
    // tests of a panel without them.
    if (with_stop) stops.push_back([this] { OnStop(); });
    // Port 0 lets the system choose a free port, read back from the listener.
    auto panel = internal::NewDashboard(*manager_, service_, "127.0.0.1:0",
                                        with_logs ? &logs_ : nullptr, std::move(stops), options);
    ASSERT_TRUE(panel.ok()) << panel.error().message();
    port_ = panel->listener.port();
    server_ = std::move(panel->server);
    // Serve runs on its own thread until Shutdown in StopPanel; its result is ignored.
    serving_ = std::thread(
        [this, l = std::move(panel->listener)]() mutable { (void)server_->Serve(std::move(l)); });
    // The first fetch checks that the panel serves its page and captures the 48-hex-digit token
    // embedded in it; this request goes out with an empty token header because token_ is still
    // empty.
    Reply page = Send({});
    ASSERT_EQ(page.status, 200);
    ASSERT_TRUE(
        RE2::PartialMatch(page.body, R"re(const corvaneToken = "([a-f0-9]{48})")re", &token_));
  }

  // Does nothing when no server runs; otherwise allows 3 seconds for open answers before joining
  // the serving thread.
  void StopPanel() {
    if (!server_) return;
    (void)server_->Shutdown(std::chrono::steady_clock::now() + 3s);
    serving_.join();
    server_.reset();
  }

  // Run by the stop callback the panel receives; subclasses override it to observe stop requests.
  virtual void OnStop() {}

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  // An empty host turns the request line into HTTP/1.0 with no Host header. Extra headers follow
  // the token, and Content-Type and Content-Length are added for POST or when send_body is set, so
  // an empty body still sends Content-Length: 0.
  std::string Raw(const Call& call) const {
    std::string req = call.method + " " + call.target + " HTTP/1.1\r\n";
    std::string host = call.host.value_or(Host());
    if (!host.empty()) {
      req += "Host: " + host + "\r\n";
    } else {
      req.replace(req.find("HTTP/1.1"), 8, "HTTP/1.0");
    }
    req += "Connection: close\r\n";
    if (call.token) req += "X-Corvane-Token: " + token_ + "\r\n";
    for (const auto& [name, value] : call.headers) req += name + ": " + value + "\r\n";
    if (call.send_body || call.method == "POST") {
      req += "Content-Type: application/json\r\n";
      req += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
    }
    return req + "\r\n" + call.body;
  }

  // Each call uses a fresh connection read until the server closes it; the raw answer is recorded
  // for the TearDown scan before it is parsed.
  Reply Send(const Call& call) {
    RawConn conn(port_);
    EXPECT_TRUE(conn.connected());
    conn.Send(Raw(call));
    EXPECT_TRUE(conn.ReadUntilClosed());
    Record(conn.received());
    return ParseReply(conn.received());
  }

  Reply Get(const std::string& target, bool token = true) {
    return Send({.method = "GET", .target = target, .token = token});
  }
  Reply Post(const std::string& target, const std::string& body = "{}") {
    return Send({.method = "POST", .target = target, .body = body});
  }

  // Locked so tests sending from several threads can record at once.
  void Record(const std::string& raw) {
    std::lock_guard lock(replies_mu_);
    replies_.push_back(raw);
  }

  TempDir data_;
  TempDir exe_;
  FakeService service_;
  // Capacity 500, handed to the panel unless with_logs is false.
  LogBuffer logs_{500};
  std::unique_ptr<guard::Manager> manager_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  uint16_t port_ = 0;
  // Filled by StartPanel from the served page.
  std::string token_;

  std::mutex replies_mu_;
  std::vector<std::string> replies_;  // guarded by replies_mu_
};

}  // namespace corvane::panel::testing
