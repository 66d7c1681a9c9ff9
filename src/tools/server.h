// The tool server: the MCP server that the AI client talks to, with every tool registered on it.
//
// NewServer builds the MCP server (name "Tessellon", version "1.0.1", tools capability with
// list-change notification) and registers the tools once; both transports serve mcp(). Every
// tool call ends in a tool result (a text result or an error result), never in a protocol error.
//
// Thread-safety: handlers run concurrently; Server's own state is guarded by mu_. Close may be
// called from any thread, more than once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "guard/config.h"
#include "mcp/server.h"

namespace corvane::tools {

inline constexpr const char* kServerName = "Tessellon";
inline constexpr const char* kServerVersion = "1.0.1";

// A handler of a tool registered through add: receives the call's context and argument map.
// An error value becomes an error result carrying its text.
using Handler =
    std::function<base::Result<mcp::CallToolResult>(const base::Context&, const base::Json&)>;

class Server {
 public:
  // guard is shared with the rest of the program and must outlive the server.
  static std::unique_ptr<Server> NewServer(guard::Manager& guard);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The MCP server that the transports serve.
  mcp::Server& mcp() { return *mcp_; }

  // Ends every session and one-shot command this server started and waits for them. After
  // Close no new command or session starts.
  void Close();

  // Registers tool under name with handler wrapped so that it always yields a tool result:
  // it receives the argument map (argsMap) and an error value becomes an error result. Every
  // call of a tool registered here passes through this wrapper, before and after its handler.
  void add(const std::string& name, Handler handler, mcp::Tool tool);

 private:
  explicit Server(guard::Manager& guard);
  void registerCoreTools();
  // Writes the "tools/call" record of a successful get_config or list_allowed_directories.
  void logCoreCall(const std::string& tool);

  std::unique_ptr<mcp::Server> mcp_;
  guard::Manager& guard_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

// A tool definition with name and description and exactly one parameter: the required string
// param, without description.
mcp::Tool requiredPath(const std::string& name, const std::string& description,
                       const std::string& param);

// The call's arguments when they are a JSON object, else an empty object.
base::Json argsMap(const mcp::CallToolRequest& request);

// A text result holding value in the wire encoding with object keys in byte order; an error
// result with the serialiser's text if value cannot be serialised.
mcp::CallToolResult textJSON(const base::Json& value);

}  // namespace corvane::tools
