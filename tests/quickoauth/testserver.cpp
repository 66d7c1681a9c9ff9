// corvane-oauth-testserver: the local authorisation server on a loopback port, in front of a
// trivial protected handler, for the end-to-end OAuth tests.
//
//   corvane-oauth-testserver [--data DIR]
//
// The protected resource is https://<random>.trycloudflare.com/<random secret path>. The first
// line on standard output is "<port> <resource>". Commands on standard input, one per line,
// each answered by one line:
//   pending              -> the pending requests as a JSON array
//   allow <id> / deny <id> -> "ok" or "error <text>"
// With --data the state is kept in DIR (as the program does); without, in memory. Ends at the
// end of standard input.
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "http/server.h"
#include "quickoauth/server.h"

namespace {

using namespace corvane;

int fail(std::string_view message) {
  std::cerr << "corvane-oauth-testserver: " << message << '\n';
  return 1;
}

int run(int argc, char** argv) {
  std::string data_dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--data" && i + 1 < argc) {
      data_dir = argv[++i];
    } else {
      return fail("usage: corvane-oauth-testserver [--data DIR]");
    }
  }
  std::signal(SIGPIPE, SIG_IGN);

  auto host = base::RandomHex(6);
  auto secret = base::RandomHex(24);
  if (!host || !secret) return fail("no random source");
  const std::string resource = "https://t" + *host + ".trycloudflare.com/" + *secret;
  auto resource_func = [resource] { return resource; };

  std::unique_ptr<quickoauth::Server> oauth;
  if (data_dir.empty()) {
    oauth = std::make_unique<quickoauth::Server>(resource_func, "quick");
  } else {
    auto made = quickoauth::NewPersistentForProvider(resource_func, "quick", data_dir);
    if (!made) return fail(made.error().message());
    oauth = std::move(*made);
  }

  http::Handler protected_handler = oauth->Wrap([](http::Request&, http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write("{\"ok\":true}\n");
  });
  auto listener = http::Listen("127.0.0.1:0");
  if (!listener) return fail(listener.error().message());
  std::cout << listener->port() << ' ' << resource << std::endl;

  base::Status served = base::Ok();
  {
    http::Server server(
        [&](http::Request& r, http::ResponseWriter& w) {
          if (!oauth->Handle(w, r)) protected_handler(r, w);
        },
        {.read_header_timeout = std::chrono::seconds(10),
         .idle_timeout = std::chrono::seconds(60),
         .max_header_bytes = 16384});
    std::thread serving([&] { served = server.Serve(std::move(*listener)); });

    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "pending") {
        base::Json list = base::Json::array();
        for (const auto& p : oauth->Pending()) list.push_back(quickoauth::PendingToJson(p));
        std::cout << base::EncodeWire(list) << std::endl;
      } else if (line.rfind("allow ", 0) == 0 || line.rfind("deny ", 0) == 0) {
        bool allow = line[0] == 'a';
        auto decided = oauth->Decide(line.substr(line.find(' ') + 1), allow);
        std::cout << (decided.ok() ? "ok" : "error " + decided.error().message()) << std::endl;
      } else {
        std::cout << "error unknown command" << std::endl;
      }
    }
    server.Close();
    serving.join();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
