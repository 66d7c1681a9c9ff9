// Fuzzes the MCP listener as the connection service assembles it: arbitrary bytes on one
// connection reach the HTTP frame, then one of the service's three ways of authenticating
// (chosen by the first byte: the fixed bearer token, local OAuth with its endpoints and tunnel
// host check, an external OAuth verifier with its metadata), the endpoint path check and the
// streamable-HTTP transport with its session and header rules, down to a small MCP server.
// "{secret}" in an input stands for the secret path (which is also the compatibility token),
// "{host}" for the tunnel's public host. Whatever comes back must be well-framed HTTP.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "access/verifier.h"
#include "http_exchange.h"
#include "mcp/http_transport.h"
#include "mcp/server.h"
#include "quickoauth/server.h"
#include "service/internal/pipeline.h"

namespace {

namespace http = corvane::http;
namespace mcp = corvane::mcp;
namespace pipeline = corvane::service::internal;

constexpr std::string_view kSecret = "fuzzsecretpath0123456789abcdef";
constexpr std::string_view kHost = "fuzz-mcp.trycloudflare.com";

mcp::Server& mcpServer() {
  static mcp::Server* s = [] {
    mcp::ServerOptions options;
    options.name = "fuzz";
    options.version = "0";
    auto* made = new mcp::Server(std::move(options));
    made->AddTool(
        mcp::Tool{"echo", "", mcp::Tool().input_schema, {}},
        [](const corvane::base::Context&,
           const mcp::CallToolRequest& req) -> corvane::base::Result<mcp::CallToolResult> {
          return mcp::TextResult(corvane::base::EncodeWire(req.arguments));
        });
    return made;
  }();
  return *s;
}

// Everything one input's listener uses; requests hold it until they end.
struct Pipeline {
  std::unique_ptr<mcp::HTTPTransport> transport;
  std::unique_ptr<corvane::quickoauth::Server> quick;
  std::unique_ptr<corvane::access::Verifier> verifier;
  http::Handler dispatch;

  ~Pipeline() { transport->Close(); }
};

std::mutex current_mu;
std::shared_ptr<Pipeline> current;  // guarded by current_mu

std::shared_ptr<Pipeline> makePipeline(int mode) {
  auto p = std::make_shared<Pipeline>();
  const std::string mcp_path = "/" + std::string(kSecret);
  p->transport =
      std::make_unique<mcp::HTTPTransport>(mcpServer(), mcp::HTTPTransportOptions{mcp_path});
  if (mode == 0) {
    p->dispatch = pipeline::fixedBearerOnly(
        std::string(kSecret),
        pipeline::endpointHandler(nullptr, mcp_path, p->transport->Handler()));
  } else if (mode == 1) {
    const std::string origin = "https://" + std::string(kHost);
    p->quick = std::make_unique<corvane::quickoauth::Server>(
        [resource = origin + mcp_path] { return resource; }, "quick");
    p->quick->SetLegacyToken(std::string(kSecret));
    auto endpoint =
        pipeline::endpointHandler([origin] { return origin; }, mcp_path, p->transport->Handler());
    p->dispatch = [quick = p->quick.get(), authenticated = p->quick->Wrap(std::move(endpoint))](
                      http::Request& r, http::ResponseWriter& w) {
      if (!quick->Handle(w, r)) authenticated(r, w);
    };
  } else {
    corvane::access::Options options;
    options.fetch =
        [](const std::string&,
           const corvane::base::Context&) -> corvane::base::Result<corvane::access::FetchResult> {
      return corvane::access::FetchResult{200, R"({"keys":[]})"};
    };
    options.log = [](std::string_view) {};
    auto made = corvane::access::NewOAuth("https://issuer.example.com",
                                          "https://mcp.example.com" + mcp_path, "user@example.com",
                                          "0123456789abcdef0123456789abcdef", std::move(options));
    if (!made) std::abort();
    p->verifier = std::move(*made);
    p->verifier->SetAllowLegacy(true);
    p->verifier->SetLegacyToken(std::string(kSecret));
    const corvane::access::Verifier& verifier = *p->verifier;
    p->dispatch = [&verifier, authenticated = pipeline::verifierWrap(
                                  verifier, pipeline::endpointHandler(nullptr, mcp_path,
                                                                      p->transport->Handler()))](
                      http::Request& r, http::ResponseWriter& w) {
      corvane::access::Response metadata;
      if (verifier.Metadata(metadata, pipeline::toAccessRequest(r))) {
        pipeline::writeAccessResponse(metadata, w);
        return;
      }
      authenticated(r, w);
    };
  }
  return p;
}

http::Server& listener() {
  static http::Server* s = new http::Server(
      [](http::Request& r, http::ResponseWriter& w) {
        std::shared_ptr<Pipeline> p;
        {
          std::lock_guard lock(current_mu);
          p = current;
        }
        if (!p) return http::WriteError(w, 503, "no listener");
        p->dispatch(r, w);
      },
      http::ServerSettings{.read_header_timeout = std::chrono::seconds(5),
                           .read_timeout = std::chrono::seconds(5),
                           .write_timeout = std::chrono::seconds(10),
                           .idle_timeout = std::chrono::seconds(5),
                           .max_header_bytes = 16384});
  return *s;
}

std::string replaceAll(std::string text, std::string_view name, std::string_view value) {
  for (size_t at = text.find(name); at != std::string::npos;
       at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  {
    std::lock_guard lock(current_mu);
    current = makePipeline(data[0] % 3);
  }
  std::string request(reinterpret_cast<const char*>(data) + 1, size - 1);
  request = replaceAll(replaceAll(std::move(request), "{secret}", kSecret), "{host}", kHost);
  corvane::fuzz::CheckAnswer(corvane::fuzz::Exchange(listener(), request));
  std::lock_guard lock(current_mu);
  current.reset();
  return 0;
}
