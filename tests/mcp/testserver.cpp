// corvane-mcp-testserver: serves the tool server over the streamable-HTTP transport, without
// authentication, for end-to-end tests.
//
//   corvane-mcp-testserver --listen 127.0.0.1:0 --path /mcp
//
// The first line on standard output is the bound address ("127.0.0.1:PORT"). The data directory
// comes from HALYARD_DATA_DIR as usual. Runs until SIGINT or SIGTERM.
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "app/signals.h"
#include "guard/config.h"
#include "http/server.h"
#include "mcp/http_transport.h"
#include "tools/server.h"

namespace {

using namespace corvane;

// Writes the message to standard error after the program name and returns 1, so a caller can
// `return fail(...)` and use it directly as the exit status.
int fail(std::string_view message) {
  std::cerr << "corvane-mcp-testserver: " << message << '\n';
  return 1;
}

int run(int argc, char** argv) {
  std::string listen_address = "127.0.0.1:0";
  std::string path = "/mcp";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Each flag takes the next argument as its value. A flag in last place with no value, or any
    // other argument, ends in the usage error.
    if ((arg == "--listen" || arg == "--path") && i + 1 < argc) {
      (arg == "--listen" ? listen_address : path) = argv[++i];
    } else {
      return fail("usage: corvane-mcp-testserver [--listen HOST:PORT] [--path /PATH]");
    }
  }

  auto manager = guard::Manager::NewManager();
  if (!manager) return fail(manager.error().message());
  auto signals = app::StopSignals::Install(base::Context::Background());
  if (!signals) return fail(signals.error().message());
  // With SIGPIPE ignored, writing to a socket the client has already closed fails with an error
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto listener = http::Listen(listen_address);
  if (!listener) return fail(listener.error().message());
  // This is printed after binding, so a ":0" request shows the real port. std::endl flushes the
  // line, so a test reading standard output sees it at once.
  std::cout << listener->address() << std::endl;

  auto tools = tools::Server::NewServer(**manager);
  mcp::HTTPTransport transport(tools->mcp(), {.path = path});
  base::Status served = base::Ok();
  {
    http::Server server(transport.Handler(), {.read_header_timeout = std::chrono::seconds(10),
                                              .idle_timeout = std::chrono::seconds(60),
                                              .max_header_bytes = 16384});
    // Serve blocks, so it runs on its own thread while the main thread waits for a stop signal.
    // `served` is read only after join, so the write from this thread is visible.
    std::thread serving([&] { served = server.Serve(std::move(*listener)); });
    (*signals)->context().Wait();
    // Shutdown order: close the transport, shut the server down with a three-second deadline, then
    // join the serving thread.
    transport.Close();
    (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    serving.join();
  }
  tools->Close();
  // A server-closed error is what Serve returns after Shutdown, so it counts as a normal exit.
  if (!served && !http::IsServerClosed(served.error())) return fail(served.error().message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
