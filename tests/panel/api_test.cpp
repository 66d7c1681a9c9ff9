// The JSON routes, against a real panel, Manager and data folder.
#include <sys/stat.h>

#include "panel_fixture.h"

namespace corvane::panel::testing {
namespace {

using http::testing::Latch;

class ApiTest : public PanelTest {
 protected:
  // Reads the config the Manager holds now, so a test can see what a route actually saved.
  guard::Config Stored() { return manager_->Get(); }
};

TEST_F(ApiTest, DispatchByMethodAndPath) {
  // A GET to any unrouted /api path gets 405, while an unknown POST path gets 404. A trailing
  // slash counts as a different path, and HEAD returns an empty body.
  const struct {
    Call call;
    int status;
    std::string body;
  } cases[] = {
      {{.method = "GET", .target = "/api/config"}, 405, "Method not allowed\n"},
      {{.method = "PUT", .target = "/api/config", .body = "{}", .send_body = true},
       405,
       "Method not allowed\n"},
      {{.method = "POST", .target = "/api/status", .body = "{}"}, 405, "Method not allowed\n"},
      {{.method = "DELETE", .target = "/api/logs"}, 405, "Method not allowed\n"},
      {{.method = "HEAD", .target = "/api/status"}, 405, ""},
      {{.method = "GET", .target = "/api/nothing"}, 405, "Method not allowed\n"},
      {{.method = "POST", .target = "/api/nothing", .body = "{}"}, 404, "404 page not found\n"},
      {{.method = "POST", .target = "/api/service/stop/", .body = "{}"},
       404,
       "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.target);
    Reply r = Send(c.call);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Routing refusals are plain text, unlike the JSON errors that routes send for bad bodies.
    if (c.status != 200) {
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    }
  }
  // No case reached the stop handler, including the POST with a trailing slash.
  EXPECT_EQ(service_.Calls("Stop"), 0);
}

TEST_F(ApiTest, BodyMustBeOneJSONObjectWithinTheLimit) {
  // The body must decode as a JSON object, or null, with valid UTF-8. Text after the first value
  // is ignored. The size limit lies between the 65000- and 70000-byte paddings.
  const struct {
    std::string body;
    bool accepted;
  } cases[] = {
      {"", false},
      {"{", false},
      {"[]", false},
      {"[{}]", false},
      {"\"text\"", false},
      {"42", false},
      {"true", false},
      {"{\"a\":1,}", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"pad\":\"" + std::string(70000, 'x') + "\"}", false},
      {"{}", true},
      {"null", true},
      {" {\"unknown\": [1, 2]} ", true},
      {"{} and then anything", true},
      {"{\"pad\":\"" + std::string(65000, 'x') + "\"}", true},
  };
  // Expected Stop calls, checked after every request, so a refused body that still reached Stop
  // fails on its own case.
  int stops = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    Reply r = Post("/api/service/stop", c.body);
    if (c.accepted) {
      ++stops;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
      // Every bad body gets the same fixed JSON message, no matter what kind of bad it is.
      EXPECT_EQ(r.Json(), base::Json({{"ok", false}, {"message", "请求内容无效"}}));
    }
    EXPECT_EQ(service_.Calls("Stop"), stops);
  }
  // The body is read before an unknown path is refused.
  EXPECT_EQ(Post("/api/nothing", "").status, 400);
}

TEST_F(ApiTest, StatusTellsOnlyWhetherCredentialsExist) {
  Reply r = Get("/api/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  ASSERT_EQ(r.body.back(), '\n');
  base::Json doc = r.Json();
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["version"], "1.0.1");
  EXPECT_EQ(doc["display_version"], "1.01");
  EXPECT_EQ(doc["service"],
            base::Json({{"running", true}, {"public_url", "https://fake.example"}}));
  EXPECT_EQ(doc["tunnel_token_configured"], true);
  EXPECT_EQ(doc["provider_tokens_configured"],
            base::Json({{"custom", true}, {"cpolar", true}, {"natapp", true}}));
  // Credentials appear only as booleans. None of the token fields are copied into the returned
  // config.
  for (const char* key : {"tunnel_token", "cpolar_token", "natapp_token"}) {
    EXPECT_FALSE(doc["config"].contains(key)) << key;
  }
  EXPECT_EQ(doc["config"]["secret_path"], Stored().SecretPath);
  EXPECT_EQ(doc["config"]["dashboard_port"], 18926);

  // Clearing two stored tokens flips only those two flags, and the remaining one stays true.
  guard::Config cfg = Stored();
  cfg.ClearCpolarToken = true;
  cfg.ClearNatappToken = true;
  ASSERT_TRUE(manager_->Save(cfg).ok());
  doc = Get("/api/status").Json();
  EXPECT_EQ(doc["provider_tokens_configured"],
            base::Json({{"custom", true}, {"cpolar", false}, {"natapp", false}}));
}

TEST_F(ApiTest, PendingDirectoriesUntilConfirmed) {
  std::string dir = data_.Mkdir("work");
  // A whitelist saved without confirmation is reported as pending, and the effective whitelist
  // shows as empty.
  WriteConfig(R"({"workspace_whitelist":[")" + dir + R"("],"workspace_confirmed":false})");
  StartPanel();
  base::Json doc = Get("/api/status").Json();
  EXPECT_EQ(doc["config"]["workspace_whitelist"], base::Json::array());
  EXPECT_EQ(doc["config"]["workspace_confirmed"], false);
  EXPECT_EQ(doc["pending_workspace_whitelist"], base::Json::array({dir}));

  Reply r = Post("/api/workspace/authorize",
                 base::Json({{"workspace_whitelist", {dir}}, {"confirm", true}}).dump());
  EXPECT_EQ(r.status, 200) << r.body;
  doc = Get("/api/status").Json();
  EXPECT_EQ(doc["config"]["workspace_whitelist"], base::Json::array({dir}));
  // Once confirmed, the pending field turns null rather than an empty array.
  EXPECT_TRUE(doc["pending_workspace_whitelist"].is_null());
}

TEST_F(ApiTest, LogsOldestFirstAndEmptyListsWithoutABuffer) {
  // With no entries, both arrays are present and empty.
  base::Json empty = Get("/api/logs").Json();
  EXPECT_EQ(
      empty,
      base::Json({{"ok", true}, {"lines", base::Json::array()}, {"records", base::Json::array()}}));
  logs_.Add("first");
  logs_.Add("second <b>");
  base::Json doc = Get("/api/logs").Json();
  ASSERT_EQ(doc["lines"].size(), 2u);
  // Index 0 is the first line added, so the oldest comes first. Each line ends with the message,
  // and the record timestamps end in Z.
  EXPECT_TRUE(doc["lines"][0].get<std::string>().ends_with(" first"));
  EXPECT_EQ(doc["records"][1]["message"], "second <b>");
  EXPECT_TRUE(doc["records"][1]["timestamp"].get<std::string>().ends_with("Z"));

  // A panel built without a log buffer gives the same empty answer, byte for byte.
  StartPanel({}, true, /*with_logs=*/false);
  Reply r = Get("/api/logs");
  EXPECT_EQ(r.body, "{\"ok\":true,\"lines\":[],\"records\":[]}\n");
}

TEST_F(ApiTest, AuditShowsTheRepairedTail) {
  // With no audit file, the text is empty and the answer is still ok.
  EXPECT_EQ(Get("/api/audit").body, "{\"ok\":true,\"text\":\"\"}\n");

  std::string content = std::string(100000, 'a') + "\n{\"tool\":\"last\",\"target\":\"<x>\"}\n";
  // Only the last 65536 bytes are shown, so the expected text uses the same cut on the written
  // content.
  std::string tail = content.substr(content.size() - 65536);
  data_.Write("audit.log", content);
  ASSERT_EQ(manager_->AuditPath(), data_ / "audit.log");

  Reply r = Get("/api/audit");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\\u003cx\\u003e"), std::string::npos);
  std::string text = r.Json()["text"];
  EXPECT_EQ(text, tail);

  // 65537 bytes: the tail starts with the second byte of "é".
  std::string cut = "é" + std::string(65535, 'a');
  data_.Write("audit.log", cut);
  text = Get("/api/audit").Json()["text"].get<std::string>();
  EXPECT_EQ(text, "\xEF\xBF\xBD" + std::string(65535, 'a'));

  std::remove((data_ / "audit.log").c_str());
  // A directory in place of the log makes reading fail. The 400 message names the file.
  data_.Mkdir("audit.log");
  Reply unreadable = Get("/api/audit");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(unreadable.Json()["ok"], false);
  EXPECT_NE(unreadable.Message().find("audit.log"), std::string::npos);
}

TEST_F(ApiTest, ConfigMergesSavesAndRestarts) {
  // The unknown "bogus" key is ignored, and fields that are not sent keep their stored values.
  Reply r = Post("/api/config", R"({"high_risk_tools_enabled":true,"port":18000,"bogus":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(),
            base::Json({{"ok", true}, {"message", "设置已保存；控制面板端口修改在下次启动生效"}}));
  guard::Config cfg = Stored();
  EXPECT_TRUE(cfg.HighRiskToolsEnabled);
  EXPECT_EQ(cfg.Port, 18000);
  EXPECT_TRUE(cfg.FileToolsEnabled);
  EXPECT_EQ(cfg.TunnelToken, kTunnelToken);  // blank credentials keep the stored ones
  // A successful save restarts the service once, if it is running.
  EXPECT_EQ(service_.Calls("RestartIfRunning"), 1);

  // The save happens before the restart, so a failed restart still leaves port 18001 stored and
  // reports config_saved true.
  service_.FailRestart("重启失败");
  r = Post("/api/config", R"({"port":18001})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json(), base::Json({{"ok", false}, {"config_saved", true}, {"message", "重启失败"}}));
  EXPECT_EQ(Stored().Port, 18001);
}

TEST_F(ApiTest, ConfigRefusalsChangeNothing) {
  const guard::Config before = Stored();
  // Cases with an empty message fail in decoding (wrong type, fraction, overflow), and any text
  // will do. The rest pass decoding and fail a check with a fixed message. 18926 is the dashboard
  // port.
  const struct {
    std::string body;
    std::string message;  // empty: any decoder text
  } cases[] = {
      {R"({"port":"18000"})", ""},
      {R"({"port":1.5})", ""},
      {R"({"port":18446744073709551615})", ""},
      {R"({"strict_whitelist_mode":"false"})", ""},
      {R"({"workspace_whitelist":"/tmp"})", ""},
      {R"({"tunnel_token":123})", ""},
      {R"({"port":0})", "端口必须在 1–65535 之间"},
      {R"({"port":18926})", "控制面板与连接服务不能使用同一端口"},
      {R"({"tunnel_mode":"ftp"})", "不支持的隧道服务商"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Post("/api/config", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json()["ok"], false);
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message);
    } else {
      EXPECT_FALSE(r.Message().empty());
    }
    // A refused body never leaves part of itself saved, and never triggers a restart.
    EXPECT_EQ(Stored(), before);
  }
  EXPECT_EQ(service_.Calls("RestartIfRunning"), 0);
}

TEST_F(ApiTest, ConfigNeverGrantsDirectories) {
  std::string dir = data_.Mkdir("granted");
  std::string other = data_.Mkdir("smuggled");
  // This runs once with nothing confirmed and once after a grant. In both runs, /api/config
  // ignores whitelist and confirmation fields but applies strict_whitelist_mode from the same
  // body.
  for (bool confirmed_first : {false, true}) {
    SCOPED_TRACE(confirmed_first);
    if (confirmed_first) {
      ASSERT_TRUE(manager_->AuthorizeWorkspace({dir}).ok());
    }
    const guard::Config before = Stored();
    const auto pending = manager_->PendingWorkspaceWhitelist();
    Reply r = Post("/api/config", base::Json({{"workspace_whitelist", {other}},
                                              {"workspace_confirmed", true},
                                              {"strict_whitelist_mode", false}})
                                      .dump());
    EXPECT_EQ(r.status, 200) << r.body;
    guard::Config after = Stored();
    EXPECT_EQ(after.WorkspaceWhitelist, before.WorkspaceWhitelist);
    EXPECT_EQ(after.WorkspaceConfirmed, before.WorkspaceConfirmed);
    EXPECT_EQ(manager_->PendingWorkspaceWhitelist(), pending);
    EXPECT_FALSE(after.StrictWhitelistMode);
  }
}

TEST_F(ApiTest, AuthorizeNeedsAListAndAnExplicitConfirmation) {
  std::string dir = data_.Mkdir("project");
  // The list is checked before the confirmation, so {"confirm":true} still gets the list message.
  // The list must be an array of strings, and confirm must be the boolean true.
  const struct {
    std::string body;
    std::string message;
  } refusals[] = {
      {R"({})", "目录列表无效"},
      {R"({"confirm":true})", "目录列表无效"},
      {R"({"workspace_whitelist":"/tmp","confirm":true})", "目录列表无效"},
      {R"({"workspace_whitelist":{"a":"/tmp"},"confirm":true})", "目录列表无效"},
      {R"({"workspace_whitelist":["/tmp",3],"confirm":true})", "目录列表无效"},
      {R"({"workspace_whitelist":[]})", "必须明确确认目录访问权限"},
      {R"({"workspace_whitelist":[],"confirm":"true"})", "必须明确确认目录访问权限"},
      {R"({"workspace_whitelist":[],"confirm":1})", "必须明确确认目录访问权限"},
      {R"({"workspace_whitelist":[],"confirm":false})", "必须明确确认目录访问权限"},
      {R"({"workspace_whitelist":[],"confirm":null})", "必须明确确认目录访问权限"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body);
    Reply r = Post("/api/workspace/authorize", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json(), base::Json({{"ok", false}, {"message", c.message}}));
    EXPECT_FALSE(Stored().WorkspaceConfirmed);
  }

  // A directory that does not exist is refused before anything is saved or restarted.
  Reply missing =
      Post("/api/workspace/authorize",
           base::Json({{"workspace_whitelist", {data_ / "absent"}}, {"confirm", true}}).dump());
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.Message().find("白名单目录不存在"), std::string::npos);
  EXPECT_FALSE(Stored().WorkspaceConfirmed);
  EXPECT_EQ(service_.Calls("RestartIfRunning"), 0);

  Reply granted = Post("/api/workspace/authorize",
                       base::Json({{"workspace_whitelist", {dir}}, {"confirm", true}}).dump());
  EXPECT_EQ(granted.status, 200);
  EXPECT_EQ(granted.Json(), base::Json({{"ok", true}, {"message", "目录权限已确认"}}));
  EXPECT_EQ(Stored().WorkspaceWhitelist, std::vector<std::string>{dir});
  EXPECT_TRUE(Stored().WorkspaceConfirmed);
  EXPECT_EQ(service_.Calls("RestartIfRunning"), 1);

  // A null list is accepted as an empty whitelist, and the grant still counts as confirmed.
  Reply emptied =
      Post("/api/workspace/authorize", R"({"workspace_whitelist":null,"confirm":true})");
  EXPECT_EQ(emptied.status, 200);
  EXPECT_TRUE(Stored().WorkspaceWhitelist.empty());
  EXPECT_TRUE(Stored().WorkspaceConfirmed);

  // The restart comes after the save, so the list is stored even though the request answers 400.
  service_.FailRestart("服务重启失败");
  Reply restart = Post("/api/workspace/authorize",
                       base::Json({{"workspace_whitelist", {dir}}, {"confirm", true}}).dump());
  EXPECT_EQ(restart.status, 400);
  EXPECT_EQ(restart.Message(), "服务重启失败");
  EXPECT_EQ(Stored().WorkspaceWhitelist, std::vector<std::string>{dir});
}

TEST_F(ApiTest, OAuthDecisionNeedsTextAndBoolean) {
  // request_id must be a string and allow must be a boolean. A missing field or any other type
  // gets the same message, and the service is never called.
  for (const char* body :
       {R"({})", R"({"request_id":"r1"})", R"({"allow":true})",
        R"({"request_id":"r1","allow":"true"})", R"({"request_id":"r1","allow":1})",
        R"({"request_id":7,"allow":true})", R"({"request_id":null,"allow":true})",
        R"({"request_id":"r1","allow":null})"}) {
    SCOPED_TRACE(body);
    Reply r = Post("/api/oauth/decision", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Message(), "连接授权请求无效");
  }
  EXPECT_EQ(service_.Calls("DecideQuickOAuth"), 0);

  EXPECT_EQ(Post("/api/oauth/decision", R"({"request_id":"r1","allow":true})").body,
            "{\"ok\":true}\n");
  EXPECT_EQ(Post("/api/oauth/decision", R"({"request_id":"r2","allow":false})").status, 200);
  // A failing decision is still passed to the service, which records r3, and its error text is
  // returned as the message.
  service_.FailDecide("授权请求不存在或已过期");
  Reply expired = Post("/api/oauth/decision", R"({"request_id":"r3","allow":true})");
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(expired.Message(), "授权请求不存在或已过期");
  EXPECT_EQ(service_.Decisions(),
            (std::vector<std::pair<std::string, bool>>{{"r1", true}, {"r2", false}, {"r3", true}}));
}

TEST_F(ApiTest, ServiceStartAndStop) {
  Reply started = Post("/api/service/start");
  EXPECT_EQ(started.Json(),
            base::Json({{"ok", true}, {"message", "连接服务已启动，隧道正在连接"}}));
  // A refused start still counts as a Start call, which brings the total to two.
  service_.FailStart("请先在控制面板确认允许访问的目录");
  Reply refused = Post("/api/service/start");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Message(), "请先在控制面板确认允许访问的目录");
  EXPECT_EQ(Post("/api/service/stop").body, "{\"ok\":true}\n");
  EXPECT_EQ(service_.Calls("Start"), 2);
  EXPECT_EQ(service_.Calls("Stop"), 1);
}

// Counts OnStop calls and holds each one on its latch until the test opens it.
class QuitTest : public ApiTest {
 protected:
  void OnStop() override {
    stop_calls_.fetch_add(1);
    // Holds the request thread until the caller has read the whole answer.
    answer_read_.Wait();
  }
  // Atomic because OnStop runs on the request thread while the test reads the count.
  std::atomic<int> stop_calls_{0};
  Latch answer_read_;
};

// OnStop blocks until the test has read the full answer, so receiving it proves the reply is sent
// before the callback returns.
TEST_F(QuitTest, AnswersBeforeTheStopCallbackEnds) {
  RawConn conn(port_);
  conn.Send(Raw({.method = "POST", .target = "/api/app/quit", .body = "{}"}));
  const std::string message = "已停止服务和本程序启动的进程，正在退出";
  ASSERT_TRUE(conn.ReadUntil(message + "\"}\n"));
  Record(conn.received());
  EXPECT_EQ(ParseReply(conn.received()).status, 200);
  EXPECT_EQ(service_.Calls("Quit"), 1);
  EXPECT_TRUE(http::testing::Eventually([&] { return stop_calls_.load() == 1; }));
  // Releases the request thread held in OnStop.
  answer_read_.Open();
}

TEST_F(QuitTest, WithoutAStopCallbackNothingHappens) {
  StartPanel({}, /*with_stop=*/false);
  // With no stop callback, quitting is refused, and neither Quit nor OnStop runs.
  Reply r = Post("/api/app/quit");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json(), base::Json({{"ok", false}, {"message", "此运行方式不支持退出"}}));
  EXPECT_EQ(service_.Calls("Quit"), 0);
  EXPECT_EQ(stop_calls_.load(), 0);
  answer_read_.Open();
}

}  // namespace
}  // namespace corvane::panel::testing
