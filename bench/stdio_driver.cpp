// corvane-bench-stdio: times MCP servers over standard input and output, and plain commands.
//
//   corvane-bench-stdio calls --tool NAME --args JSON [--calls N] [--warmup N]
//                           [--protocol legacy|modern] -- COMMAND...
//       Starts COMMAND, initializes (modern: asks server/discover and sends every request with
//       its per-request _meta instead), then sends N sequential tools/call requests (after the
//       warm-up ones) and times each from the request's write to its reply's line feed. Prints
//       the latency summary, the size of the last reply line and the child's peak and current
//       resident set (VmHWM, VmRSS; on macOS the peak footprint) read after the last call.
//   corvane-bench-stdio startup [--runs N] -- COMMAND...
//       N times: start COMMAND, send initialize at once, time until its reply line arrives.
//   corvane-bench-stdio exec [--runs N] -- COMMAND...
//       N times: run COMMAND with its output to /dev/null, time from start to exit.
//
// Output is one line of key=value pairs. The first reply of every server is checked: a reply
// without a result, or a tool result flagged as an error, stops the driver with status 1.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

using namespace corvane::bench;

struct Options {
  std::string mode;
  std::string tool;
  std::string arguments = "{}";
  long calls = 1000;
  long warmup = 100;
  long runs = 20;
  bool modern = false;
  std::vector<std::string> command;
};

[[noreturn]] void usage() {
  Die("usage: corvane-bench-stdio calls|startup|exec [--tool NAME] [--args JSON] [--calls N] "
      "[--warmup N] [--runs N] [--protocol legacy|modern] -- COMMAND...");
}

Options parse(int argc, char** argv) {
  if (argc < 2) usage();
  Options o;
  o.mode = argv[1];
  int i = 2;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (arg == "--tool")
      o.tool = value;
    else if (arg == "--args")
      o.arguments = value;
    else if (arg == "--calls")
      o.calls = std::atol(value);
    else if (arg == "--warmup")
      o.warmup = std::atol(value);
    else if (arg == "--runs")
      o.runs = std::atol(value);
    else if (arg == "--protocol" && (value == std::string_view("legacy") ||
                                     value == std::string_view("modern")))
      o.modern = value == std::string_view("modern");
    else
      usage();
  }
  for (++i; i < argc; ++i) o.command.push_back(argv[i]);
  if (o.command.empty() || (o.mode == "calls" && o.tool.empty())) usage();
  return o;
}

void checkReply(std::string_view line) {
  auto reply = nlohmann::json::parse(line, nullptr, false);
  if (reply.is_discarded() || !reply.contains("result")) {
    Die("unexpected reply: " + std::string(line.substr(0, 400)));
  }
  const auto& result = reply["result"];
  if (result.is_object() && result.value("isError", false)) {
    Die("tool error: " + std::string(line.substr(0, 400)));
  }
}

int calls(const Options& o) {
  Child child = Spawn(o.command, true, true);
  LineReader reader(child.out);
  if (o.modern) {
    WriteAll(child.in, kDiscover + '\n');
    checkReply(ReplyLine(reader));
  } else {
    WriteAll(child.in, std::string(kInitialize) + '\n');
    checkReply(ReplyLine(reader));
    WriteAll(child.in, std::string(kInitialized) + '\n');
  }

  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(o.calls));
  size_t reply_bytes = 0;
  double cpu_start = 0;
  for (long id = 1; id <= o.warmup + o.calls; ++id) {
    if (id == o.warmup + 1) cpu_start = ChildCpuMillis(child.pid);
    std::string request = ToolCall(id, o.tool, o.arguments, o.modern) + '\n';
    auto start = Clock::now();
    WriteAll(child.in, request);
    std::string_view reply = ReplyLine(reader);
    auto took = Clock::now() - start;
    if (id == 1) checkReply(reply);
    reply_bytes = reply.size();
    if (id > o.warmup) latencies.push_back(Millis(took));
  }
  double cpu_end = ChildCpuMillis(child.pid);
  Memory memory = ChildMemory(child.pid);
  Reap(child);

  // The server's processor time per measured call; the clock ticks at 100 Hz on Linux, so
  // it needs thousands of calls to mean anything.
  double cpu_per_call = cpu_start >= 0 && cpu_end >= 0 && o.calls > 0
                            ? (cpu_end - cpu_start) / static_cast<double>(o.calls)
                            : -1;
  PrintSummary("", Summarize(std::move(latencies)));
  std::printf(" reply_bytes=%zu hwm_kib=%ld rss_kib=%ld cpu_ms_per_call=%.4f\n", reply_bytes,
              memory.peak_kib, memory.resident_kib, cpu_per_call);
  return 0;
}

int startup(const Options& o) {
  std::vector<double> times;
  std::string initialize = std::string(kInitialize) + '\n';
  for (long run = 0; run < o.runs; ++run) {
    auto start = Clock::now();
    Child child = Spawn(o.command, true, true);
    WriteAll(child.in, initialize);
    LineReader reader(child.out);
    std::string_view reply = ReplyLine(reader);
    times.push_back(Millis(Clock::now() - start));
    if (run == 0) checkReply(reply);
    Reap(child);
  }
  PrintSummary("", Summarize(std::move(times)));
  std::printf("\n");
  return 0;
}

int exec(const Options& o) {
  std::vector<double> times;
  for (long run = 0; run < o.runs; ++run) {
    auto start = Clock::now();
    Child child = Spawn(o.command, false, false);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    times.push_back(Millis(Clock::now() - start));
    // grep-like tools exit 1 for "no match"; anything else is a broken fixture.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) Die("command failed: " + o.command[0]);
  }
  PrintSummary("", Summarize(std::move(times)));
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o = parse(argc, argv);
  if (o.mode == "calls") return calls(o);
  if (o.mode == "startup") return startup(o);
  if (o.mode == "exec") return exec(o);
  usage();
}
