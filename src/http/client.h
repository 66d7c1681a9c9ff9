// HTTP/1.1 client for the program's own outgoing requests (signing keys, the quit request to an
// earlier copy).
//
// Each request opens its own connection and closes it at the end. Redirects are never followed
// (a 3xx answer is returned as it is); proxy settings of the environment are never read. TLS
// (https URLs) verifies the peer against the system's trust store, or against the CA file of
// the options, and checks the host name.
//
//   http::Client client({.timeout = std::chrono::seconds(5)});
//   auto res = client.Get(ctx, "https://team.example.com/cdn-cgi/access/certs", 1 << 20);
//   if (!res) ...;                      // transport failure, time limit, cancellation
//   if (res->status != 200 || res->body_truncated) ...;
//
// Thread-safety: a Client is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "http/message.h"

namespace corvane::http {

struct ClientOptions {
  // Limit on a whole exchange: connecting, TLS, sending, and reading the answer to the end of
  // the body limit. Zero means no limit of its own (the caller's context still applies).
  std::chrono::milliseconds timeout{0};
  // PEM file of trusted certificate authorities used instead of the system's store (tests).
  std::string ca_file;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers header;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  Headers header;
  // At most the body limit of the call; body_truncated tells whether more followed.
  std::string body;
  bool body_truncated = false;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends request and reads the answer, keeping at most body_limit bytes of its body.
  // Errors: an unparsable URL or a scheme other than http/https (kInvalidArgument); the time
  // limit (kDeadlineExceeded, "... timeout"); ctx ending (its error); connection, TLS or
  // protocol failures (kUnavailable). Every text begins with "<METHOD> <url>: ".
  base::Result<ClientResponse> Do(const base::Context& ctx, const ClientRequest& request,
                                  std::size_t body_limit);
  base::Result<ClientResponse> Get(const base::Context& ctx, std::string_view url,
                                   std::size_t body_limit);
  base::Result<ClientResponse> Post(const base::Context& ctx, std::string_view url,
                                    std::string_view content_type, std::string body,
                                    std::size_t body_limit, Headers header = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::http
