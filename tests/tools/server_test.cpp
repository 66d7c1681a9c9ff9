/*
 * Drives the tool server end to end by sending MCP JSON-RPC messages through the ToolServerTest
 * fixture, and checks the results in the replies and in audit.log. The tests cover the tool list
 * and how it follows the saved settings, the gate that refuses calls before any handler runs, and
 * the dangerous-command check. Probe handlers registered with add show whether a handler was
 * reached and which arguments it got. Audit and CallRecords read back activity records and
 * tools/call records, and the tests rely on their order: started, then the call record, then
 * finished. CoreToolsTest confirms a workspace and enables high-risk tools so that the real file
 * and command tools run.
 */
#include "tools/server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "guard/tool_policy.h"
#include "tools/fixture.h"

namespace corvane::tools {
namespace {

using base::Json;

TEST_F(ToolServerTest, IdentityAndToolList) {
  // The reply's serverInfo and its listChanged capability are what this test checks; the requested
  // protocol version only has to be accepted.
  Json init = Send("initialize", {{"protocolVersion", "2025-06-18"}});
  EXPECT_EQ(init["result"]["serverInfo"], Json::parse(R"({"name":"Tessellon","version":"1.0.1"})"));
  EXPECT_EQ(init["result"]["capabilities"]["tools"]["listChanged"], true);

  // The tool list by name, in the order sent.
  auto list = [&] {
    // names keeps the reply's order, so the check can catch both a missing tool and a wrong order;
    // by_name lets the test compare whole tool descriptors.
    std::vector<std::string> names;
    std::map<std::string, Json> by_name;
    Json reply = Send("tools/list", Json::object());
    for (const Json& tool : reply["result"]["tools"]) {
      names.push_back(tool["name"]);
      by_name[tool["name"]] = tool;
    }
    return std::make_pair(names, by_name);
  };
  auto [names, tools] = list();
  // These are the default settings shown by get_config: strict whitelist mode on and high-risk
  // off. The fourteen names come back in byte order.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "create_directory", "edit_block", "force_terminate", "get_config",
                       "get_file_info", "list_allowed_directories", "list_directory",
                       "list_sessions", "move_file", "read_file", "read_multiple_files",
                       "read_process_output", "start_search", "write_file"}));

  // get_config, list_allowed_directories and execute_command all carry exactly this hint set,
  // while read_file has its own read-only hints.
  Json defaults = Json::parse(
      R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true})");
  // Shared by get_config and list_sessions, which take no parameters.
  Json no_params = Json::parse(R"({"type":"object","properties":{}})");
  EXPECT_EQ(tools["get_config"],
            (Json{{"name", "get_config"},
                  {"description", "Get the current security configuration (non-sensitive view)."},
                  {"inputSchema", no_params},
                  {"annotations", defaults}}));
  EXPECT_EQ(tools["list_allowed_directories"]["annotations"], defaults);
  EXPECT_EQ(tools["read_file"], Json::parse(R"({"name":"read_file",
      "description":"Read contents from files and URLs.",
      "inputSchema":{"type":"object","required":["path"],
                     "properties":{"path":{"type":"string","description":"Path to the file to read"}}},
      "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":false,
                     "openWorldHint":true}})"));
  EXPECT_EQ(tools["write_file"]["description"], "Write or append to file contents.");
  EXPECT_EQ(tools["write_file"]["inputSchema"]["required"], Json::parse(R"(["path","content"])"));

  // The save goes through the manager; the next tools/list call reflects it without the server
  // being rebuilt.
  guard::Config cfg = manager_->Get();
  cfg.HighRiskToolsEnabled = true;
  ASSERT_TRUE(manager_->Save(cfg).ok());
  std::tie(names, tools) = list();
  // Seventeen is the default fourteen plus execute_command, start_process and
  // interact_with_process. The last two must be listed, because the loop at the descriptions table
  // reads them from this same map.
  EXPECT_EQ(names.size(), 17u);
  const Json& execute = tools["execute_command"];
  EXPECT_EQ(execute["description"],
            "HIGH-RISK: Execute an arbitrary shell command on the user\xE2\x80\x99s machine. Only "
            "available when the owner enables the high-risk switch. Destructive commands are "
            "blocked.");
  EXPECT_EQ(execute["inputSchema"]["properties"]["timeout_ms"]["type"], "number");
  EXPECT_EQ(execute["annotations"], defaults);

  // The file and session tools as clients see them.
  const std::pair<std::string, std::string> descriptions[] = {
      {"create_directory", "Create a directory inside the workspace."},
      {"get_file_info", "Get file metadata."},
      {"read_multiple_files", "Read multiple workspace files."},
      {"move_file", "Move a file within a workspace root."},
      {"edit_block", "Apply surgical edits to files."},
      {"start_search", "Search file names or text inside a workspace; returns bounded results."},
      {"start_process", "Start a new terminal process with interactive capabilities."},
      {"read_process_output", "Read output from a process started by this application."},
      {"interact_with_process", "Send input to a running process and read its output."},
      {"force_terminate", "Terminate a process session created by this application."},
      {"list_sessions", "List process sessions created by this application."},
  };
  // tools is a std::map, so a name missing from the list would be default-inserted as null and
  // this comparison would fail, not be skipped.
  for (const auto& [name, description] : descriptions) {
    EXPECT_EQ(tools[name]["description"], description) << name;
  }
  EXPECT_EQ(tools["get_file_info"]["inputSchema"],
            Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}},
                            "required":["path"]})"));
  EXPECT_EQ(tools["read_multiple_files"]["inputSchema"],
            Json::parse(R"({"type":"object","required":["paths"],
                "properties":{"paths":{"type":"array","items":{"type":"string"}}}})"));
  EXPECT_EQ(tools["edit_block"]["inputSchema"],
            Json::parse(R"({"type":"object","required":["file_path","old_string","new_string"],
                "properties":{"file_path":{"type":"string"},"old_string":{"type":"string"},
                              "new_string":{"type":"string"},
                              "expected_replacements":{"type":"number"}}})"));
  EXPECT_EQ(tools["start_search"]["inputSchema"]["required"], Json::parse(R"(["path","pattern"])"));
  EXPECT_EQ(tools["start_process"]["inputSchema"],
            Json::parse(R"({"type":"object","required":["command"],
                "properties":{"command":{"type":"string"},"directory":{"type":"string"},
                              "timeout_ms":{"type":"number"}}})"));
  EXPECT_EQ(tools["interact_with_process"]["inputSchema"]["required"],
            Json::parse(R"(["session_id","input"])"));
  EXPECT_EQ(tools["list_sessions"]["inputSchema"], no_params);
}

TEST_F(ToolServerTest, ConfigurationViews) {
  bool is_error = true;
  // Null arguments are accepted. With no confirmed workspace the whitelist line still ends in a
  // newline and a two-space indent.
  EXPECT_EQ(
      CallText("get_config", nullptr, &is_error),
      "strict_whitelist_mode=true\nfile_tools_enabled=true\nterminal_tools_enabled=true\n"
      "high_risk_tools_enabled=false\ndangerous_command_blocking=true\nworkspace_whitelist=\n  ");
  EXPECT_FALSE(is_error);
  // list_allowed_directories ignores its arguments: even a string is accepted, and with nothing
  // confirmed it lists nothing.
  EXPECT_EQ(CallText("list_allowed_directories", "not an object"), "");

  // A pending whitelist is not shown; a confirmed one is.
  guard::Config cfg = manager_->Get();
  // Saving a whitelist only makes it pending; the view at the next call stays empty until
  // AuthorizeWorkspace confirms it.
  cfg.WorkspaceWhitelist = {data_.Mkdir("pending")};
  cfg.DangerousCommandBlocking = false;
  ASSERT_TRUE(manager_->Save(cfg).ok());
  EXPECT_EQ(CallText("list_allowed_directories", Json::object()), "");
  std::string a = data_.Mkdir("a"), b = data_.Mkdir("b");
  // The confirmed directories are listed one per line, in the order they were confirmed.
  ASSERT_TRUE(manager_->AuthorizeWorkspace({a, b}).ok());
  EXPECT_EQ(CallText("list_allowed_directories", Json::object()), a + "\n" + b);
  // Each whitelist entry appears after a newline and two spaces, and the blocking flag saved
  // earlier shows up as false.
  EXPECT_EQ(
      CallText("get_config", Json::object()),
      "strict_whitelist_mode=true\nfile_tools_enabled=true\nterminal_tools_enabled=true\n"
      "high_risk_tools_enabled=false\ndangerous_command_blocking=false\nworkspace_whitelist=\n  " +
          a + "\n  " + b);
}

// A test-only tool registered through add: counts its calls and answers with its arguments.
struct Probe {
  // Every handler copy made by handler() captures this, so a Probe registered under several names
  // counts all of their calls in one place.
  int calls = 0;
  Handler handler() {
    return [this](const base::Context&, const Json& args,
                  const CallPaths&) -> base::Result<mcp::CallToolResult> {
      ++calls;
      // A "fail" key with any value makes the handler return an Internal error; its message
      // becomes the tool's error text.
      if (args.contains("fail")) return base::Internal("it broke");
      // The handler echoes the arguments it received, so a test can see what the server passed on
      // after its own processing.
      return mcp::TextResult(args.dump());
    };
  }
};

TEST_F(ToolServerTest, AddedToolsAlwaysEndInAToolResult) {
  Confirm({work_.path()});
  Probe probe;
  // Adding under an existing name replaces list_sessions. The third requiredPath argument becomes
  // the required property in the listed schema, as checked at the end.
  server_->add("list_sessions", probe.handler(), requiredPath("ignored", "Probe.", "path"));
  bool is_error = false;
  // A handler error becomes a tool result with isError set, not a JSON-RPC error. The required
  // path was absent, yet the handler still ran.
  EXPECT_EQ(CallText("list_sessions", {{"fail", true}}, &is_error), "it broke");
  EXPECT_TRUE(is_error);
  // Array arguments reach the handler as an empty object, so its echo is "{}".
  EXPECT_EQ(CallText("list_sessions", Json::array({1, 2}), &is_error), "{}")
      << "non-object arguments count as none";
  EXPECT_FALSE(is_error);

  // Each of the two calls left exactly one tools/call record, in call order. With no path
  // argument, the record has no target field.
  std::vector<Json> calls = CallRecords();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["verdict"], "ERROR");
  EXPECT_EQ(calls[1]["verdict"], "ALLOWED");
  EXPECT_EQ(calls[1]["tool"], "list_sessions");
  EXPECT_FALSE(calls[1].contains("target"));

  Json listed, reply = Send("tools/list", Json::object());
  for (const Json& tool : reply["result"]["tools"]) {
    if (tool["name"] == "list_sessions") listed = tool;
  }
  EXPECT_EQ(
      listed["inputSchema"],
      Json::parse(
          R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"));
}

TEST_F(ToolServerTest, ToolListFollowsTheSettings) {
  Probe probe;
  // Registering a name does not show it: list_processes and start_process stay out of the default
  // list below.
  server_->add("read_process_output", probe.handler(), requiredPath("", "Read.", "session_id"));
  server_->add("edit_block", probe.handler(), requiredPath("", "Registered text.", "file_path"));
  server_->add("move_file", probe.handler(), requiredPath("", "Move.", "source"));
  server_->add("list_processes", probe.handler(), requiredPath("", "Hidden in strict mode.", "x"));
  server_->add("start_process", probe.handler(), requiredPath("", "High risk.", "command"));
  auto names = [&] {
    std::vector<std::string> out;
    Json reply = Send("tools/list", Json::object());
    for (const Json& tool : reply["result"]["tools"]) out.push_back(tool["name"]);
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(), (Names{"create_directory", "edit_block", "force_terminate", "get_config",
                            "get_file_info", "list_allowed_directories", "list_directory",
                            "list_sessions", "move_file", "read_file", "read_multiple_files",
                            "read_process_output", "start_search", "write_file"}));

  // In the sorted default list, index 1 is edit_block and index 8 is move_file.
  Json tools = Send("tools/list", Json::object())["result"]["tools"];
  // Identical to the default hints except that openWorldHint is false.
  const Json write_hints = Json::parse(
      R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":false})");
  // edit_block keeps its usual description despite the "Registered text." it was added with, while
  // move_file shows "Move.". The listed description therefore does not always come from the
  // registration.
  EXPECT_EQ(tools[1]["description"], "Apply surgical edits to files.");
  EXPECT_EQ(tools[1]["annotations"], write_hints);
  EXPECT_EQ(tools[8]["description"], "Move.");
  EXPECT_EQ(tools[8]["annotations"], write_hints);

  // With file tools off, five tools remain: the two configuration views and three session tools,
  // whether built in or replaced by probes.
  Configure([](guard::Config& cfg) { cfg.FileToolsEnabled = false; });
  EXPECT_EQ(names(), (Names{"force_terminate", "get_config", "list_allowed_directories",
                            "list_sessions", "read_process_output"}));
  Configure([](guard::Config& cfg) {
    cfg.FileToolsEnabled = true;
    cfg.StrictWhitelistMode = false;
    cfg.HighRiskToolsEnabled = true;
  });
  // Eighteen names: the default fourteen plus execute_command, interact_with_process,
  // list_processes and start_process. list_processes shows only once strict mode is off.
  EXPECT_EQ(names(), (Names{"create_directory", "edit_block", "execute_command", "force_terminate",
                            "get_config", "get_file_info", "interact_with_process",
                            "list_allowed_directories", "list_directory", "list_processes",
                            "list_sessions", "move_file", "read_file", "read_multiple_files",
                            "read_process_output", "start_process", "start_search", "write_file"}));
}

TEST_F(ToolServerTest, ClientsAreToldOnceWhenTheVisibleToolsChange) {
  std::atomic<int> told{0};
  // The listener counts notifications from any thread, hence the atomic; it is removed at the end
  // of the test.
  const uint64_t listener = server_->mcp().AddToolsChangedListener([&] { ++told; });
  // Polls every 5 ms for up to 5 seconds. The result is true only if the count is exactly n, so an
  // extra notification also fails.
  auto told_reaches = [&](int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (told < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return told == n;
  };
  // What did not happen cannot be awaited: give the watcher several settle times to err.
  auto quiet = [] { std::this_thread::sleep_for(Server::kSettleTime * 6); };

  // A save that shows the same tools tells nobody.
  Configure([](guard::Config& cfg) { cfg.DangerousCommandBlocking = false; });
  // The blocking flag does not change which tools are visible, so the save must produce no
  // notification.
  quiet();
  EXPECT_EQ(told, 0);

  // A burst of saves is one change.
  Configure([](guard::Config& cfg) { cfg.FileToolsEnabled = false; });
  Configure([](guard::Config& cfg) { cfg.StrictWhitelistMode = false; });
  // Three saves in quick succession each change visibility, yet the test expects exactly one
  // notification.
  Configure([](guard::Config& cfg) { cfg.HighRiskToolsEnabled = true; });
  EXPECT_TRUE(told_reaches(1));
  quiet();
  EXPECT_EQ(told, 1);

  // With file tools off, strict mode shows the same tools; file tools change them.
  Configure([](guard::Config& cfg) { cfg.StrictWhitelistMode = true; });
  // Between the two saves a workspace is confirmed, then turning file tools back on changes the
  // visible set and brings the count to two.
  ASSERT_TRUE(manager_->AuthorizeWorkspace({work_.path()}).ok());
  Configure([](guard::Config& cfg) { cfg.FileToolsEnabled = true; });
  EXPECT_TRUE(told_reaches(2));
  quiet();
  EXPECT_EQ(told, 2);

  // An edit of the file counts once the reload has read it.
  Json stored = Json::parse(testing::ReadAll(manager_->ConfigPath()));
  // The file is edited directly on disk. The fixture sets the reload interval to an hour, so the
  // explicit reload is what picks up the change.
  stored["terminal_tools_enabled"] = false;
  data_.Write("config.json", stored.dump());
  manager_->reload();
  EXPECT_TRUE(told_reaches(3));
  EXPECT_FALSE(manager_->Get().TerminalToolsEnabled);

  // A closed server tells nobody.
  server_->Close();
  // After Close, a change in visibility must notify no one; quiet gives the watcher time to make
  // that mistake.
  Configure([](guard::Config& cfg) { cfg.TerminalToolsEnabled = true; });
  quiet();
  EXPECT_EQ(told, 3);
  server_->mcp().RemoveToolsChangedListener(listener);
}

TEST_F(ToolServerTest, HiddenToolsAnswerLikeUnknownOnes) {
  Confirm({work_.path()});
  Probe probe;
  server_->add("list_processes", probe.handler(), requiredPath("", "Hidden.", "x"));
  // A registered but hidden tool and an unknown name get the same -32602 error and the same
  // message form, so a client cannot tell them apart.
  for (const std::string name : {"list_processes", "no_such_tool"}) {
    SCOPED_TRACE(name);
    Json reply = Send("tools/call", {{"name", name}, {"arguments", Json::object()}});
    EXPECT_FALSE(reply.contains("result"));
    EXPECT_EQ(reply["error"]["code"], -32602);
    EXPECT_EQ(reply["error"]["message"], "tool '" + name + "' not found: tool not found");
  }
  EXPECT_EQ(probe.calls, 0);
  // The call was rejected before the handler and before anything was written, so audit.log holds
  // no activity records either.
  EXPECT_TRUE(Audit().empty()) << "no middleware and no gate ran";

  // A tool the gate finds hidden (the filter saw other settings) gets the stronger text.
  auto refusal = server_->checkGate("list_processes", Json::object());
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->is_error);
  EXPECT_EQ(refusal->content[0].text, kHiddenToolRefusal);
  std::vector<Json> calls = CallRecords();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["verdict"], "BLOCKED_PERMISSION");
  EXPECT_EQ(calls[0]["reason"], "Tool category disabled or tool not exposed");
  EXPECT_EQ(calls[0]["tool"], "list_processes");
}

TEST_F(ToolServerTest, GateRefusesBeforeTheHandler) {
  Probe probe;
  server_->add("move_file", probe.handler(), requiredPath("", "Move.", "source"));
  server_->add("read_multiple_files", probe.handler(), requiredPath("", "Read.", "paths"));
  server_->add("start_process", probe.handler(), requiredPath("", "Start.", "command"));
  const std::string inside = work_.Write("in.txt", "x");
  // A path under the data directory rather than the workspace; it does not need to exist.
  const std::string outside = data_.Mkdir("elsewhere") + "/x";

  // No confirmed workspace: refused first, with no record of the gate.
  bool is_error = false;
  // With no confirmed workspace the call is refused with kNoWorkspaceRefusal before the gate runs,
  // so no tools/call record is written.
  EXPECT_EQ(CallText("move_file", {{"source", inside}, {"destination", inside}}, &is_error),
            kNoWorkspaceRefusal);
  EXPECT_TRUE(is_error);
  EXPECT_TRUE(CallRecords().empty());
  std::vector<Json> audit = Audit();
  // Only the started and finished activity records exist. The finished record carries a general
  // error reason, not the refusal text.
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1]["phase"], "finished");
  EXPECT_EQ(audit[1]["verdict"], "ERROR");
  EXPECT_EQ(audit[1]["reason"], "操作失败或被安全策略拒绝，请查看安全审计记录");

  Confirm({work_.path()});
  Configure([](guard::Config& cfg) { cfg.HighRiskToolsEnabled = true; });
  // The refusal puts the offending path between curly quotes, then names the whitelist.
  const std::string refused_prefix = "[目录白名单拦截]\n操作路径 ‘";
  const std::string refused_suffix =
      "’ 不在当前允许的工作空间白名单内！\n已允许的访问目录：" + work_.path();
  struct Case {
    std::string tool;
    Json args;
    std::string text;    // expected refusal
    std::string target;  // of the gate's record
  };
  // move_file is checked on its destination, and read_multiple_files reports the first path
  // outside the workspace. Control characters pass verbatim into both the text and the record.
  // Missing, non-string or non-object arguments cannot be confined, so they get kStrictModeRefusal
  // with no target.
  const Case cases[] = {
      {"move_file",
       {{"source", inside}, {"destination", outside}},
       refused_prefix + outside + refused_suffix,
       outside},
      {"read_multiple_files",
       {{"paths", {inside, outside, "/etc/passwd"}}},
       refused_prefix + outside + refused_suffix,
       outside},
      {"start_process",
       {{"command", "ls"}, {"directory", "/etc"}},
       refused_prefix + "/etc" + refused_suffix,
       "/etc"},
      {"move_file",
       {{"source", inside}, {"destination", "/tmp/\x01\n\"x\"\t"}},
       refused_prefix + "/tmp/\x01\n\"x\"\t" + refused_suffix,
       "/tmp/\x01\n\"x\"\t"},
      {"move_file", {{"destination", inside}}, std::string(kStrictModeRefusal), ""},
      {"move_file", {{"source", 7}, {"destination", inside}}, std::string(kStrictModeRefusal), ""},
      {"move_file", "not an object", std::string(kStrictModeRefusal), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Counting before each call proves that each case adds exactly one record.
    size_t before = CallRecords().size();
    Json reply = Send("tools/call", {{"name", c.tool}, {"arguments", c.args}});
    EXPECT_EQ(reply["result"]["content"][0]["text"], Json(c.text));
    EXPECT_EQ(reply["result"]["isError"], true);
    std::vector<Json> calls = CallRecords();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back()["verdict"], "BLOCKED_WHITELIST");
    EXPECT_EQ(calls.back()["tool"], c.tool);
    // A record without a target compares as empty, which matches the cases that expect none.
    EXPECT_EQ(calls.back().value("target", ""), c.target);
    // The reason depends only on whether the gate found a target path.
    EXPECT_EQ(calls.back()["reason"], c.target.empty()
                                          ? "Tool cannot be safely confined to the workspace in "
                                            "strict mode"
                                          : "Target path outside configured workspace whitelist");
  }
  // None of the refused cases reached the handler.
  EXPECT_EQ(probe.calls, 0);

  // With both paths inside the workspace, the gate lets the call through and the probe echoes its
  // arguments.
  EXPECT_EQ(
      CallText("move_file", {{"source", inside}, {"destination", work_ / "new.txt"}}, &is_error),
      Json({{"destination", work_ / "new.txt"}, {"source", inside}}).dump());
  EXPECT_FALSE(is_error);
  EXPECT_EQ(CallRecords().back()["verdict"], "ALLOWED");

  // The whitelist named in the refusal is every entry, joined.
  std::string second = work_.Mkdir("second");
  Confirm({work_.path(), second});
  // Every confirmed entry is named, joined by "; " in the order they were confirmed.
  EXPECT_EQ(CallText("start_process", {{"command", "ls"}, {"directory", "/etc"}}),
            refused_prefix + "/etc’ 不在当前允许的工作空间白名单内！\n已允许的访问目录：" +
                work_.path() + "; " + second);
}

TEST_F(ToolServerTest, DangerousCommands) {
  Confirm({work_.path()});
  const auto now = Server::Clock::now();
  // 2 << 20 is 2,097,152, so the command is about two megabytes and its record must be cut.
  const std::string huge = "rm -rf / " + std::string(2 << 20, 'x');
  // checkDangerous is called directly with an explicit time instead of going through a tool call.
  auto refusal = server_->checkDangerous("execute_command", huge, now);
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->is_error);
  EXPECT_EQ(refusal->content[0].text, kDangerousRefusal);
  std::vector<Json> calls = CallRecords();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["verdict"], "BLOCKED_DANGEROUS");
  // The record keeps only the first 200 bytes of the command.
  EXPECT_EQ(calls[0]["target"], huge.substr(0, 200));
  // The reason names dangerousPatterns[0], the pattern that matched.
  EXPECT_EQ(calls[0]["reason"],
            "Matched dangerous pattern: " + std::string(guard::dangerousPatterns[0]));

  // A harmless command and an empty one both pass, and neither writes a record, so the count stays
  // at one below.
  EXPECT_FALSE(server_->checkDangerous("execute_command", "ls -la", now));
  EXPECT_FALSE(server_->checkDangerous("execute_command", "", now));
  Configure([](guard::Config& cfg) { cfg.DangerousCommandBlocking = false; });
  // With blocking off, even this command passes, again with no record.
  EXPECT_FALSE(server_->checkDangerous("execute_command", "rm -rf /", now));
  EXPECT_EQ(CallRecords().size(), 1u);
}

TEST_F(ToolServerTest, ActivityRecordsAroundEveryCall) {
  Send("initialize", {{"protocolVersion", "2025-06-18"},
                      {"clientInfo", {{"name", "chat-client"}, {"version", "2.1"}}}});
  // The arguments mix listed keys with content; the target built from them shows path, then
  // command, and leaves content out.
  CallText("get_config", {{"command", "ls"}, {"content", "not shown"}, {"path", "/tmp"}});
  CallText("get_config", nullptr);

  std::vector<Json> audit = Audit();
  // Seven records: one connected record from initialize, plus three for each of the two calls.
  ASSERT_EQ(audit.size(), 7u);
  const Json& connected = audit[0];
  EXPECT_EQ(connected["phase"], "connected");
  EXPECT_EQ(connected["action"], "activity");
  EXPECT_EQ(connected["tool"], "initialize");
  EXPECT_EQ(connected["verdict"], "CONNECTED");
  EXPECT_EQ(connected["reason"], "MCP 客户端已初始化；客户端名称由连接方提供，模型名称未提供");
  EXPECT_EQ(connected["client_name"], "chat-client");
  EXPECT_EQ(connected["client_version"], "2.1");

  std::set<std::string> ids;
  for (size_t call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    // Each call occupies three records in a row: started, the tools/call record, then finished.
    const Json& started = audit[1 + 3 * call];
    const Json& record = audit[2 + 3 * call];
    const Json& finished = audit[3 + 3 * call];
    EXPECT_EQ(started["phase"], "started");
    EXPECT_EQ(started["verdict"], "RUNNING");
    EXPECT_EQ(record["action"], "tools/call");
    EXPECT_EQ(finished["phase"], "finished");
    EXPECT_EQ(finished["verdict"], "SUCCESS");
    EXPECT_FALSE(finished.contains("reason"));
    for (const Json* activity : {&started, &finished}) {
      EXPECT_EQ((*activity)["action"], "activity");
      EXPECT_EQ((*activity)["tool"], "get_config");
      EXPECT_EQ((*activity)["client_name"], "chat-client");
      EXPECT_EQ((*activity)["client_version"], "2.1");
    }
    EXPECT_EQ(started["operation_id"], finished["operation_id"]);
    EXPECT_EQ(started["started_at"], finished["started_at"]);
    std::string id = started["operation_id"];
    // 26 characters from the RFC 4648 base32 alphabet, and ids must differ between calls.
    EXPECT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    ids.insert(id);
    std::string at = started["started_at"];
    // An ISO 8601 UTC timestamp: the date fills the first ten characters, then comes T, and the
    // string ends in Z.
    EXPECT_EQ(at.back(), 'Z');
    EXPECT_EQ(at[10], 'T');
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(audit[1]["target"], "path=/tmp · command=ls");
  // The second call's started record has no target because its arguments were null.
  EXPECT_FALSE(audit[4].contains("target"));

  // A session that never initialized has no client name.
  auto anonymous = std::make_shared<mcp::Session>();
  Json call = {{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "tools/call"},
               {"params", {{"name", "list_allowed_directories"}}}};
  ASSERT_TRUE(server_->mcp().Handle(base::Context::Background(), anonymous, call.dump()));
  audit = Audit();
  EXPECT_EQ(audit.back()["client_name"], "未提供客户端名称");
  EXPECT_FALSE(audit.back().contains("client_version"));
}

TEST_F(ToolServerTest, ModernRequestsAreRecordedByTheirOwnClient) {
  // The session knows a legacy client; modern requests on it name their own.
  Send("initialize", {{"protocolVersion", "2025-06-18"},
                      {"clientInfo", {{"name", "chat-client"}, {"version", "2.1"}}}});
  // Each modern request carries its own protocol version, client info and capabilities in _meta,
  // so the client is named per request rather than per session.
  auto modern = [&](const std::string& method, Json params) {
    params["_meta"] = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                       {"io.modelcontextprotocol/clientInfo", {{"name", "new-client"}, {"version", "3"}}},
                       {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
    return Send(method, params);
  };
  // server/discover answers with the server info in _meta and is recorded as a connected activity
  // of the modern client.
  Json discover = modern("server/discover", Json::object());
  EXPECT_EQ(discover["result"]["_meta"]["io.modelcontextprotocol/serverInfo"],
            Json({{"name", "Tessellon"}, {"version", "1.0.1"}}));
  Json list = modern("tools/list", Json::object());
  // Modern list replies carry a cache lifetime in milliseconds and a private cache scope.
  EXPECT_EQ(list["result"]["ttlMs"], 5000);
  EXPECT_EQ(list["result"]["cacheScope"], "private");
  Json call = modern("tools/call", {{"name", "get_config"}});
  EXPECT_EQ(call["result"]["isError"], false);

  std::vector<Json> audit = Audit();
  // Five records: the two connected records, then started, call record and finished for the call;
  // tools/list leaves none.
  ASSERT_EQ(audit.size(), 5u);
  EXPECT_EQ(audit[0]["tool"], "initialize");
  EXPECT_EQ(audit[0]["client_name"], "chat-client");
  const Json& connected = audit[1];
  EXPECT_EQ(connected["phase"], "connected");
  EXPECT_EQ(connected["tool"], "server/discover");
  EXPECT_EQ(connected["verdict"], "CONNECTED");
  EXPECT_EQ(connected["client_name"], "new-client");
  EXPECT_EQ(connected["client_version"], "3");
  // audit[2] and audit[4] are the started and finished records; audit[3] between them is the
  // tools/call record.
  for (const Json& activity : {audit[2], audit[4]}) {
    EXPECT_EQ(activity["action"], "activity");
    EXPECT_EQ(activity["client_name"], "new-client");
    EXPECT_EQ(activity["client_version"], "3");
  }
  EXPECT_EQ(audit[4]["verdict"], "SUCCESS");
}

TEST(ActivityTarget, Forms) {
  // activityTarget joins known keys in a fixed order that ignores the input order: path comes
  // before command, source before destination before session_id. It drops content and timeout_ms,
  // writes arrays as bracketed space-joined items, prints numbers and booleans as JSON, and gives
  // "" for non-objects.
  const std::pair<Json, std::string> cases[] = {
      {{{"command", "ls"}, {"path", "/tmp"}}, "path=/tmp · command=ls"},
      {{{"paths", {"a", "b c"}}, {"pattern", "x"}, {"content", "hidden"}},
       "paths=[a b c] · pattern=x"},
      {{{"session_id", 12}, {"timeout_ms", 5}}, "session_id=12"},
      {{{"session_id", 1.5}, {"source", "s"}, {"destination", "d"}},
       "source=s · destination=d · session_id=1.5"},
      {{{"directory", "/w"}, {"file_path", "f"}}, "file_path=f · directory=/w"},
      {{{"path", true}}, "path=true"},
      {Json::object(), ""},
      {"a string", ""},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(activityTarget(args), want) << args.dump();
}

TEST_F(ToolServerTest, ConcurrentCallsLeaveWholeLines) {
  constexpr int kThreads = 8, kCalls = 25;
  // A 5,000-byte path ending in a newline makes records long, and its newline must be escaped so
  // that each record stays one line.
  const std::string long_path = "/" + std::string(5000, 'p') + "\n";
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto session = std::make_shared<mcp::Session>();
      for (int i = 0; i < kCalls; ++i) {
        Json call = {{"jsonrpc", "2.0"},
                     {"id", t * kCalls + i},
                     {"method", "tools/call"},
                     {"params", {{"name", "get_config"}, {"arguments", {{"path", long_path}}}}}};
        server_->mcp().Handle(base::Context::Background(), session, call.dump());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<Json> audit = Audit();
  // 8 × 25 × 3 = 600 lines. Audit fails on any line that is not a whole JSON object, so
  // interleaved writes would show up here.
  EXPECT_EQ(audit.size(), size_t{kThreads * kCalls * 3});
  std::map<std::string, int> per_operation;
  for (const Json& record : audit) {
    if (record["action"] == "activity") ++per_operation[record["operation_id"]];
  }
  // 200 distinct operation ids, each with exactly one started and one finished record.
  EXPECT_EQ(per_operation.size(), size_t{kThreads * kCalls});
  for (const auto& [id, n] : per_operation) EXPECT_EQ(n, 2) << id;
}

// Core tools over a confirmed workspace with high-risk tools on.
class CoreToolsTest : public ToolServerTest {
 protected:
  // Confirming first and then saving keeps the confirmed workspace in place while high-risk tools
  // are enabled.
  CoreToolsTest() {
    Confirm({work_.path()});
    Configure([](guard::Config& cfg) { cfg.HighRiskToolsEnabled = true; });
  }
  std::string Run(const Json& args, bool* is_error = nullptr) {
    return CallText("execute_command", args, is_error);
  }
};

TEST_F(CoreToolsTest, ReadAndWriteRoundTrip) {
  const std::string file = work_ / "sub/dir/note.txt";
  bool is_error = true;
  // The write creates the missing parents sub/dir.
  EXPECT_EQ(CallText("write_file", {{"path", file}, {"content", "one\n"}}, &is_error),
            "Successfully wrote to " + file);
  EXPECT_FALSE(is_error);
  EXPECT_EQ(CallText("write_file", {{"path", file}, {"content", "two\n"}, {"mode", "append"}}),
            "Successfully wrote to " + file);
  EXPECT_EQ(CallText("read_file", {{"path", file}}, &is_error), "one\ntwo\n");
  EXPECT_FALSE(is_error);
  // A non-string mode is the default; the default replaces the content.
  CallText("write_file", {{"path", file}, {"content", "three"}, {"mode", 5}});
  EXPECT_EQ(testing::ReadAll(file), "three");

  // Append onto a missing file creates it; an unknown mode fails after making the parents.
  CallText("write_file", {{"path", work_ / "new.txt"}, {"content", "x"}, {"mode", "append"}});
  EXPECT_EQ(testing::ReadAll(work_ / "new.txt"), "x");
  // The mode match is case-sensitive, so "Append" is rejected, but only after the parent directory
  // has been made.
  EXPECT_EQ(CallText("write_file",
                     {{"path", work_ / "made/f"}, {"content", "x"}, {"mode", "Append"}}, &is_error),
            "mode 必须为 rewrite 或 append");
  EXPECT_TRUE(is_error);
  EXPECT_TRUE(std::filesystem::is_directory(work_ / "made"));
  EXPECT_FALSE(std::filesystem::exists(work_ / "made/f"));

  std::vector<Json> calls = CallRecords();
  // Six calls but five records: the call with the rejected mode left no tools/call record.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0]["tool"], "write_file");
  EXPECT_EQ(calls[0]["verdict"], "ALLOWED");
  EXPECT_EQ(calls[0]["target"], file);
  EXPECT_EQ(calls[2]["tool"], "read_file");
}

TEST_F(CoreToolsTest, SizeLimitsBothWays) {
  // Exactly 1,048,576 bytes (1 MiB) is accepted both when writing and when reading.
  const std::string limit(1048576, 'a');
  bool is_error = true;
  std::string path = work_ / "big";
  CallText("write_file", {{"path", path}, {"content", limit}}, &is_error);
  EXPECT_FALSE(is_error);
  EXPECT_EQ(CallText("read_file", {{"path", path}}, &is_error), limit);
  EXPECT_FALSE(is_error);

  // One byte over the limit is refused on write, and a file of that size is refused on read.
  EXPECT_EQ(CallText("write_file", {{"path", path}, {"content", limit + "b"}}, &is_error),
            "单次写入内容不能超过 1MB");
  EXPECT_TRUE(is_error);
  work_.Write("bigger", limit + "b");
  EXPECT_EQ(CallText("read_file", {{"path", work_ / "bigger"}}, &is_error),
            "文件超过 1MB，请使用搜索或分段读取工具。");
  EXPECT_TRUE(is_error);
  // Only the two calls within the limit wrote records.
  EXPECT_EQ(CallRecords().size(), 2u) << "size refusals leave no record";
}

TEST_F(CoreToolsTest, ParametersAreReadStrictly) {
  struct Case {
    std::string tool;
    Json args;
    std::string text;
  };
  const std::string file = work_.Write("f", "x");
  // A missing or wrongly typed argument, or a non-object argument set, is rejected before the
  // gate. That is why no record exists and the file is untouched at the end.
  const Case cases[] = {
      {"read_file", Json::object(), "required argument \"path\" not found"},
      {"read_file", "not an object", "required argument \"path\" not found"},
      {"read_file", {{"path", 3}}, "argument \"path\" is not a string"},
      {"write_file", {{"path", file}}, "required argument \"content\" not found"},
      {"write_file",
       {{"path", file}, {"content", nullptr}},
       "argument \"content\" is not a string"},
      {"write_file", {{"path", true}, {"content", 1}}, "argument \"path\" is not a string"},
      {"list_directory", {{"path", Json::array()}}, "argument \"path\" is not a string"},
      {"execute_command", Json::object(),
       "execute_command requires a non-empty \"command\" argument."},
      {"execute_command",
       {{"command", ""}},
       "execute_command requires a non-empty \"command\" argument."},
      {"execute_command",
       {{"command", {"ls"}}},
       "execute_command requires a non-empty \"command\" argument."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    bool is_error = false;
    EXPECT_EQ(CallText(c.tool, c.args, &is_error), c.text);
    EXPECT_TRUE(is_error);
  }
  EXPECT_TRUE(CallRecords().empty());
  EXPECT_EQ(testing::ReadAll(file), "x");
}

TEST_F(CoreToolsTest, FilesStayInsideTheWorkspace) {
  // The symlinks point out of the workspace, so reads through them must be refused after the links
  // are resolved.
  std::filesystem::create_symlink("/etc", work_ / "etc-link");
  std::filesystem::create_symlink("/etc/passwd", work_ / "passwd-link");
  for (const std::string& path : {work_ / "etc-link/passwd", work_ / "passwd-link",
                                  work_ / "../outside", std::string("/etc/passwd")}) {
    SCOPED_TRACE(path);
    bool is_error = false;
    std::string text = CallText("read_file", {{"path", path}}, &is_error);
    EXPECT_TRUE(is_error);
    // Besides the error flag, the reply must not leak any content of the target file.
    EXPECT_EQ(text.find("root:"), std::string::npos);
    CallText("write_file", {{"path", path}, {"content", "x"}}, &is_error);
    EXPECT_TRUE(is_error);
  }
  // No write reached the real file through any of these paths.
  EXPECT_NE(testing::ReadAll("/etc/passwd"), "x");
}

TEST_F(CoreToolsTest, ListDirectory) {
  work_.Write("b.txt", "");
  work_.Write("a/inner", "");
  work_.Write("C", "");
  work_.Mkdir("empty");
  std::filesystem::create_symlink("a", work_ / "link");
  // Names are in byte order, so "C" sorts before "a/". Directories end in "/", while the symlink
  // to a directory is shown without one.
  EXPECT_EQ(CallText("list_directory", {{"path", work_.path()}}), "C\na/\nb.txt\nempty/\nlink");
  EXPECT_EQ(CallText("list_directory", {{"path", work_ / "empty"}}), "");

  bool is_error = false;
  std::string text = CallText("list_directory", {{"path", work_ / "b.txt"}}, &is_error);
  EXPECT_TRUE(is_error);
  // The error names only the base name, followed by the system's text for ENOTDIR.
  EXPECT_EQ(text, "open b.txt: " + std::string(std::strerror(ENOTDIR)));
  std::vector<Json> calls = CallRecords();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2]["verdict"], "ERROR");
  EXPECT_EQ(calls[2]["target"], work_ / "b.txt");
  EXPECT_EQ(calls[2]["reason"], text);

  CallText("list_directory", {{"path", work_ / "missing"}}, &is_error);
  EXPECT_TRUE(is_error);
  // Opening a missing directory fails without a record, unlike the file above, whose error reason
  // repeats the reply text.
  EXPECT_EQ(CallRecords().size(), 3u) << "a directory that cannot be opened leaves no record";

  // Byte order however long the names and wherever they first differ.
  testing::TempDir names;
  const std::string shared(16, 's');
  std::vector<std::string> expected;
  // The names share long prefixes, mix case and punctuation, and include UTF-8 bytes above ASCII,
  // so only a plain byte comparison gives the expected order.
  for (const std::string& name : std::vector<std::string>{
           shared, shared + "a", shared + "B", shared + "a\xc3\xa9", shared + "-", "x", "x-", "x.",
           "\xc3\xa9", "Z", "z" + shared, "z" + shared + "0"}) {
    names.Write(name, "");
    expected.push_back(name);
  }
  for (const std::string& dir : std::vector<std::string>{"x", "xy", shared + "a0"}) {
    names.Mkdir(dir + "d");
    expected.push_back(dir + "d/");
  }
  // Confirming this directory replaces the whitelist, so it becomes the workspace that gets
  // listed.
  Confirm({names.path()});
  // The expected names already carry the trailing "/", so the slash takes part in the ordering
  // just as it does in the listing.
  std::sort(expected.begin(), expected.end());
  std::string joined;
  for (const std::string& name : expected) joined += (joined.empty() ? "" : "\n") + name;
  EXPECT_EQ(CallText("list_directory", {{"path", names.path()}}), joined);
}

TEST_F(CoreToolsTest, ExecuteCommandOutput) {
  bool is_error = true;
  // A command with empty output is reported as "(no output)".
  EXPECT_EQ(Run({{"command", "true"}}, &is_error), "(no output)");
  EXPECT_FALSE(is_error);
  // Standard output and standard error are merged in the order they were written.
  EXPECT_EQ(Run({{"command", "echo out; echo err >&2; echo out2"}}), "out\nerr\nout2\n");
  // A non-zero exit after some output appends a blank line and a bracketed marker; with no output
  // there is only the failure text.
  EXPECT_EQ(Run({{"command", "echo partial; exit 3"}}, &is_error),
            "partial\n\n[Command failed: exit status 3]");
  EXPECT_TRUE(is_error);
  EXPECT_EQ(Run({{"command", "exit 4"}}, &is_error), "Command failed: exit status 4");
  EXPECT_TRUE(is_error);
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(home);
  // Commands run in HOME. canonical and pwd -P both resolve symlinks, so the two sides compare
  // physical paths.
  EXPECT_EQ(Run({{"command", "pwd -P"}}), std::filesystem::canonical(home).string() + "\n");

  // Far more output than the buffer: exactly its first 8,000 bytes, no marker.
  std::string flood = Run({{"command", "yes abcd | head -c 20000"}}, &is_error);
  EXPECT_FALSE(is_error);
  std::string expected;
  while (expected.size() < 8000) expected += "abcd\n";
  EXPECT_EQ(flood, expected.substr(0, 8000));
  // A cut through a multi-byte character leaves a replacement character.
  std::string cut = Run({{"command", "printf a; yes é | head -n 4000 | tr -d '\\n'"}});
  ASSERT_EQ(cut.size(), 8002u);
  EXPECT_EQ(cut.substr(7999), "\xEF\xBF\xBD");

  // A command line of megabytes cannot even start; it fails like any other command.
  std::string huge = Run({{"command", "echo " + std::string(3 << 20, 'a')}}, &is_error);
  EXPECT_TRUE(is_error);
  EXPECT_EQ(huge.rfind("Command failed: ", 0), 0u) << huge.substr(0, 200);

  std::vector<Json> calls = CallRecords();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["verdict"], "ERROR");
  // The record's target is 200 bytes: "echo " plus 195 of the a's.
  EXPECT_EQ(calls.back()["target"], "echo " + std::string(195, 'a'));
  EXPECT_EQ(calls[0]["verdict"], "ALLOWED");
  EXPECT_EQ(calls[0]["target"], "true");
  EXPECT_EQ(calls[0]["reason"], "executed locally by guard");
  // calls[2] is "echo partial; exit 3"; its reason is the bare exit status, without the "Command
  // failed" prefix.
  EXPECT_EQ(calls[2]["verdict"], "ERROR");
  EXPECT_EQ(calls[2]["reason"], "exit status 3");
}

TEST_F(CoreToolsTest, ExecuteCommandTimeLimit) {
  // Below the floor counts as one second: a short sleep survives it.
  EXPECT_EQ(Run({{"command", "sleep 0.2; echo slept"}, {"timeout_ms", 50}}), "slept\n");
  EXPECT_EQ(Run({{"command", "sleep 0.2; echo slept"}, {"timeout_ms", "-7"}}), "slept\n");
  EXPECT_EQ(Run({{"command", "sleep 0.2; echo slept"}, {"timeout_ms", {{"x", 1}}}}), "slept\n");
  bool is_error = false;
  // The string "1000.9" still ends a 60-second sleep, and a command killed by SIGKILL is reported
  // as "signal: killed".
  EXPECT_EQ(Run({{"command", "sleep 60"}, {"timeout_ms", "1000.9"}}, &is_error),
            "Command failed: signal: killed");
  EXPECT_TRUE(is_error);
}

TEST_F(CoreToolsTest, DangerousCommandsAreRefused) {
  bool is_error = false;
  // "reboot" anywhere in the command triggers a refusal, even as an echo argument; the record
  // keeps only the first 200 bytes.
  const std::string command = "echo reboot " + std::string(300, 'x');
  EXPECT_EQ(Run({{"command", command}}, &is_error), kDangerousRefusal);
  EXPECT_TRUE(is_error);
  std::vector<Json> calls = CallRecords();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["verdict"], "BLOCKED_DANGEROUS");
  EXPECT_EQ(calls[0]["target"], command.substr(0, 200));

  // The spellings of a recursive forced removal, each harmless should it ever get through.
  for (const char* removal : {"echo rm -fr /", "echo rm -r -f ~", "echo rm --force --recursive /",
                              "echo rm -rf --no-preserve-root /", "echo rm -Rf '$HOME'"}) {
    SCOPED_TRACE(removal);
    EXPECT_EQ(Run({{"command", removal}}, &is_error), kDangerousRefusal);
    EXPECT_TRUE(is_error);
    calls = CallRecords();
    EXPECT_EQ(calls.back()["verdict"], "BLOCKED_DANGEROUS");
    EXPECT_EQ(calls.back()["target"], removal);
    EXPECT_EQ(calls.back()["reason"],
              "Matched dangerous pattern: " + std::string(guard::dangerousPatterns[0]));
  }
  // One record for the reboot command and one for each of the five removals.
  EXPECT_EQ(CallRecords().size(), 6u);
  // A forced removal that is not recursive passes, and the echo prints it.
  EXPECT_EQ(Run({{"command", "echo rm -f build/x.o"}}, &is_error), "rm -f build/x.o\n");
  EXPECT_FALSE(is_error);

  Configure([](guard::Config& cfg) { cfg.DangerousCommandBlocking = false; });
  EXPECT_EQ(Run({{"command", "echo reboot"}}, &is_error), "reboot\n");
  EXPECT_FALSE(is_error);
}

// A secret that straddles the 200-byte cut of a command's record is hidden as a whole: no part
// of it reaches the audit log, whether the command runs, fails or is refused.
TEST_F(CoreToolsTest, SecretsAreHiddenBeforeTheCommandIsCut) {
  // Requiring at least 24 bytes keeps the 9-byte prefix check meaningful. In the first three
  // commands the secret begins at byte 191, so a plain cut at 200 would keep its first 9 bytes;
  // the fourth places it inside URL credentials at byte 196.
  const std::string secret = manager_->Get().SecretPath;
  ASSERT_GE(secret.size(), 24u);
  const std::string commands[] = {
      "echo " + std::string(185, 'x') + " " + secret,
      "echo " + std::string(185, 'x') + " " + secret + "; exit 3",
      "echo reboot " + std::string(178, 'x') + " " + secret,
      "echo " + std::string(180, 'x') + " https://u:" + secret + "@host",
  };
  for (const std::string& command : commands) Run({{"command", command}});
  std::vector<Json> calls = CallRecords();
  ASSERT_EQ(calls.size(), std::size(commands));
  // The third command is refused, and its record must hide the secret just as the run and failed
  // records do.
  EXPECT_EQ(calls[2]["verdict"], "BLOCKED_DANGEROUS");
  for (const Json& call : calls) {
    std::string target = call["target"];
    SCOPED_TRACE(target);
    EXPECT_LE(target.size(), 200u);
    EXPECT_EQ(target.find(secret.substr(0, 9)), std::string::npos);
  }
  // The whole audit file is checked too, not just the targets, so no other field may carry the
  // prefix.
  EXPECT_EQ(testing::ReadAll(manager_->AuditPath()).find(secret.substr(0, 9)), std::string::npos);
}

// Polls until path holds a process id.
pid_t WaitForPid(const std::string& path) {
  // Waits up to 30 seconds. A trailing newline shows that echo finished writing; on timeout it
  // returns 0, which ASSERT_GT then catches.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = testing::ReadAll(path);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// Polls until no process of the group is left.
bool GroupGone(pid_t pgid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // Sending signal 0 to the negative pid probes the whole process group; ESRCH means no member
    // remains.
    if (kill(-pgid, 0) == -1 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(CoreToolsTest, CloseEndsRunningCommands) {
  const std::string pid_file = work_ / "pid";
  std::string text;
  bool is_error = false;
  // The shell ignores SIGTERM and leaves a child behind: the whole group still goes.
  std::thread call([&] {
    // The shell writes its own pid, which the test treats as the process group id. It ignores
    // SIGTERM and starts a background sleep besides the foreground one.
    text = Run({{"command", "trap '' TERM; echo $$ > " + pid_file + "; sleep 100 & sleep 100"}},
               &is_error);
  });
  pid_t pgid = WaitForPid(pid_file);
  ASSERT_GT(pgid, 0);
  // Close runs on the main thread while Run is still blocked in the worker thread; it must end the
  // shell and its background child.
  server_->Close();
  call.join();
  // Killed members may stay zombies for a moment until their new parent reaps them.
  EXPECT_TRUE(GroupGone(pgid));
  EXPECT_TRUE(is_error);
  EXPECT_EQ(text, "Command failed: signal: killed");

  // After Close, new commands fail without running, and the call record keeps the same stop
  // reason.
  EXPECT_EQ(Run({{"command", "echo never"}}, &is_error), "Command failed: 服务已停止");
  EXPECT_TRUE(is_error);
  EXPECT_EQ(CallRecords().back()["reason"], "服务已停止");
}

TEST(TextJSON, CompactSortedAndEscaped) {
  Json value = {{"z", 1}, {"a", "<b>&\xff"}, {"m", {{"y", true}, {"b", nullptr}}}};
  mcp::CallToolResult result = textJSON(value);
  EXPECT_FALSE(result.is_error);
  ASSERT_EQ(result.content.size(), 1u);
  EXPECT_EQ(result.content[0].text,
            "{\"a\":\"\\u003cb\\u003e\\u0026\xEF\xBF\xBD\",\"m\":{\"b\":null,\"y\":true},\"z\":1}");
}

TEST_F(ToolServerTest, CloseTwice) {
  server_->Close();
  // A second Close must return normally on a server that is already closed.
  server_->Close();
}

}  // namespace
}  // namespace corvane::tools
