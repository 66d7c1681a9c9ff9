// corvane-bench-echo: the floor of the standard-input/output benchmarks. A server that does no
// work: it answers initialize with a minimal result, ignores notifications and answers every
// other request with a text tool result whose reply line is --reply-bytes long (without the line
// feed), so that a driver can be measured against a reply of the same size as a real server's.
//
//   corvane-bench-echo [--reply-bytes N]
//
// The request id is taken from the first "id" member of the line, which is where the drivers
// put it. Ends at the end of its input.
#include <sys/uio.h>

#include <string>
#include <string_view>

#include "bench_util.h"

namespace {

using namespace corvane::bench;

constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
constexpr std::string_view kResultHead = R"(,"result":{"content":[{"type":"text","text":")";
constexpr std::string_view kResultTail = "\"}]}}\n";
constexpr std::string_view kInitializeResult =
    R"(,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
    R"("serverInfo":{"name":"corvane-bench-echo","version":"1"}}})"
    "\n";

std::string_view requestId(std::string_view line) {
  size_t at = line.find("\"id\":");
  if (at == std::string_view::npos) return {};
  line.remove_prefix(at + 5);
  return line.substr(0, line.find_first_of(",}"));
}

void writeParts(std::initializer_list<std::string_view> parts) {
  iovec iov[5];
  size_t count = 0, total = 0;
  for (std::string_view part : parts) {
    iov[count++] = {const_cast<char*>(part.data()), part.size()};
    total += part.size();
  }
  ssize_t n = ::writev(1, iov, static_cast<int>(count));
  if (n == static_cast<ssize_t>(total)) return;
  // A short write (large replies through a pipe): finish piece by piece.
  size_t done = n > 0 ? static_cast<size_t>(n) : 0;
  for (std::string_view part : parts) {
    if (done >= part.size()) {
      done -= part.size();
      continue;
    }
    WriteAll(1, part.substr(done));
    done = 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  size_t reply_bytes = 64;
  if (argc == 3 && std::string_view(argv[1]) == "--reply-bytes") {
    reply_bytes = std::strtoul(argv[2], nullptr, 10);
  } else if (argc != 1) {
    Die("usage: corvane-bench-echo [--reply-bytes N]");
  }
  const size_t fixed = kHead.size() + kResultHead.size() + kResultTail.size() - 1;
  const std::string payload(reply_bytes > fixed ? reply_bytes - fixed : 0, 'x');

  LineReader reader(0);
  while (auto line = reader.Next()) {
    std::string_view id = requestId(*line);
    if (id.empty()) continue;  // a notification
    if (line->find(R"("method":"initialize")") != std::string_view::npos) {
      writeParts({kHead, id, kInitializeResult});
      continue;
    }
    std::string_view text = payload;
    text.remove_suffix(std::min(text.size(), id.size()));
    writeParts({kHead, id, kResultHead, text, kResultTail});
  }
  return 0;
}
