// The body of a request in the per-request protocol generation, for tests that speak MCP.
#pragma once

#include <string>

#include "base/json.h"

namespace corvane::testing {

// method and params with the envelope in params._meta (protocol version, client "m" 2, no
// capabilities); meta's members replace or add to the envelope's.
inline std::string ModernRequest(const std::string& method, base::Json params, base::Json id,
                                 const base::Json& meta) {
  base::Json envelope = {
      {"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
      {"io.modelcontextprotocol/clientInfo", {{"name", "m"}, {"version", "2"}}},
      {"io.modelcontextprotocol/clientCapabilities", base::Json::object()}};
  for (const auto& [key, value] : meta.items()) envelope[key] = value;
  params["_meta"] = envelope;
  return base::Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}
      .dump();
}

}  // namespace corvane::testing
