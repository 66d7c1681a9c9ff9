/*
 * Tests the HTTP server end to end through three kinds of client. TestServer serves on a loopback
 * port; RawConn sends exact bytes for parsing and framing checks, and Client is used where a
 * parsed response is enough. ServeConnection also serves one end of a socketpair without a
 * listener. The tests cover request parsing, keep-alive, header and body limits, read, write and
 * idle timeouts, request-context cancellation, Shutdown versus Close, writing to slow sockets,
 * header sanitising, thread use under idle connections, and Listen's address handling. Latches and
 * Eventually coordinate handler threads with the test thread.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include "http/client.h"
#include "http/http_testing.h"
#include "testing/net.h"
#include "testing/process_stats.h"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Latch;
using testing::RawConn;
using testing::TestServer;

std::string Get(uint16_t port, std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\n" + std::string(extra) + "\r\n";
}

TEST(Server, GivesHandlersTheRequestParts) {
  TestServer ts([](Request& r, ResponseWriter& w) {
    auto query = r.Query();
    std::string out = std::string(r.Method()) + "|" + std::string(r.Path()) + "|" +
                      std::string(r.RawPath()) + "|" + std::string(r.RawQuery()) + "|" +
                      std::string(query ? query->Get("y") : "?") + "|" + std::string(r.Host()) +
                      "|" + std::string(r.Header().Get("x-test")) + "|" +
                      std::string(r.RemoteAddress().substr(0, 10));
    w.Header().Set("X-Reply", "yes");
    w.WriteHeader(203);
    (void)w.Write(out);
  });
  Client client;
  ClientRequest req;
  req.url = ts.url("/a%2Fb/c?x=1&y=a+b");
  req.header.Set("X-Test", "hello");
  auto res = client.Do(base::Context::Background(), req, 4096);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 203);
  EXPECT_EQ(res->header.Get("X-Reply"), "yes");
  // The body went out with a Content-Length equal to its size.
  EXPECT_EQ(res->header.Get("Content-Length"), std::to_string(res->body.size()));
  EXPECT_EQ(res->body, "GET|/a/b/c|/a%2Fb/c|x=1&y=a+b|a b|127.0.0.1:" + std::to_string(ts.port()) +
                           "|hello|127.0.0.1:");
}

TEST(Server, KeepsConnectionsAliveAndAnswersHeadWithoutBody) {
  TestServer ts([](Request& r, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("body of " + std::string(r.Path()));
  });
  RawConn conn(ts.port());
  ASSERT_TRUE(conn.Send(Get(ts.port(), "/one")));
  ASSERT_TRUE(conn.ReadUntil("body of /one"));
  // HEAD and GET are pipelined in one send. The HEAD answer must carry no body, so "body of /two"
  // never appears even though /three's answer follows it.
  ASSERT_TRUE(conn.Send("HEAD /two HTTP/1.1\r\nHost: h\r\n\r\n" + Get(ts.port(), "/three")));
  ASSERT_TRUE(conn.ReadUntil("body of /three"));
  EXPECT_EQ(conn.received().find("body of /two"), std::string::npos);
  // A client's Connection: close is echoed back and the server closes after this body. ends_with
  // shows nothing follows the body.
  ASSERT_TRUE(conn.Send(Get(ts.port(), "/four", "Connection: close\r\n")));
  ASSERT_TRUE(conn.ReadUntilClosed());
  EXPECT_NE(conn.received().find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(conn.received().ends_with("\r\n\r\nbody of /four"));
}

TEST(Server, AnswersOversizedHeaderWith431AndCloses) {
  std::atomic<int> handled{0};
  // With a 16384-byte limit, a 15 KiB header is served and a 17 KiB header gets 431. handled
  // staying 1 shows the oversized request never reached the handler.
  TestServer ts(
      [&](Request&, ResponseWriter& w) {
        ++handled;
        (void)w.Write("ok");
      },
      {.max_header_bytes = 16384});
  {
    RawConn conn(ts.port());
    ASSERT_TRUE(conn.Send(Get(ts.port(), "/", "X-Big: " + std::string(15 * 1024, 'a') + "\r\n")));
    ASSERT_TRUE(conn.ReadUntil("\r\n\r\nok"));
  }
  RawConn conn(ts.port());
  conn.Send(Get(ts.port(), "/", "X-Big: " + std::string(17 * 1024, 'a') + "\r\n"));
  ASSERT_TRUE(conn.ReadUntilClosed());
  EXPECT_TRUE(conn.received().starts_with("HTTP/1.1 431 ")) << conn.received().substr(0, 80);
  EXPECT_EQ(handled, 1);
}

TEST(Server, AnswersUnparsableRequestWith400) {
  TestServer ts([](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  // One malformed request per case: a header line without a colon, a control byte in the target,
  // an unknown version, no Host, two Host headers, and both Content-Length and Transfer-Encoding.
  // Each must get 400 and a closed connection.
  for (std::string bad : {
           "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
           "GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n",
           "GET / HTTP/9.9\r\nHost: x\r\n\r\n",
           "GET / HTTP/1.1\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
           "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
           "0\r\n\r\n",
       }) {
    SCOPED_TRACE(bad);
    RawConn conn(ts.port());
    conn.Send(bad);
    ASSERT_TRUE(conn.ReadUntilClosed());
    EXPECT_TRUE(conn.received().starts_with("HTTP/1.1 400 ")) << conn.received();
  }
}

TEST(Server, CutsSlowHeadersAndIdleConnections) {
  std::atomic<int> handled{0};
  TestServer ts(
      [&](Request&, ResponseWriter& w) {
        ++handled;
        (void)w.Write("ok");
      },
      {.read_header_timeout = 200ms, .idle_timeout = 200ms, .max_header_bytes = 1 << 20});
  RawConn trickle(ts.port());
  trickle.Send("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(trickle.ReadUntilClosed());
  EXPECT_EQ(trickle.received(), "");

  RawConn silent(ts.port());
  EXPECT_TRUE(silent.ReadUntilClosed());

  RawConn idle(ts.port());
  idle.Send(Get(ts.port(), "/"));
  EXPECT_TRUE(idle.ReadUntil("\r\n\r\nok"));
  EXPECT_TRUE(idle.ReadUntilClosed());
  EXPECT_EQ(handled, 1);
}

// Settings of zero put no limit on a long request: the handler outlives every limit that is
// set, and the stream it writes arrives whole.
TEST(Server, ZeroReadAndWriteTimeoutsLetLongStreamsRun) {
  // The handler runs about 900 ms (three 300 ms waits), well past the 100 ms header and idle
  // limits. With read and write limits of 0, its context is not cancelled and the body ends with
  // "complete".
  TestServer ts(
      [](Request& r, ResponseWriter& w) {
        for (int i = 0; i < 3; ++i) {
          (void)w.Write("event " + std::to_string(i) + "\n");
          (void)w.Flush();
          r.Context().WaitFor(300ms);
        }
        (void)w.Write(r.Context().Done() ? "cancelled" : "complete");
      },
      {.read_header_timeout = 100ms,
       .read_timeout = 0ms,
       .write_timeout = 0ms,
       .idle_timeout = 100ms,
       .max_header_bytes = 1 << 20});
  Client client;
  auto res = client.Get(base::Context::Background(), ts.url(), 4096);
  ASSERT_TRUE(res.ok()) << res.error().message();
  // Flushing before the handler returns makes the response chunked.
  EXPECT_EQ(res->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(res->body, "event 0\nevent 1\nevent 2\ncomplete");
}

TEST(Server, WriteTimeoutClosesTheConnectionAndCancelsTheRequest) {
  Latch cancelled;
  TestServer ts(
      [&](Request& r, ResponseWriter& w) {
        (void)w.Write("partial");
        (void)w.Flush();
        if (r.Context().WaitFor(10s)) cancelled.Open();
      },
      {.write_timeout = 200ms, .idle_timeout = 0ms, .max_header_bytes = 1 << 20});
  RawConn conn(ts.port());
  conn.Send(Get(ts.port(), "/"));
  EXPECT_TRUE(conn.ReadUntilClosed());
  EXPECT_TRUE(cancelled.Wait());
  EXPECT_EQ(conn.received().find("0\r\n\r\n"), std::string::npos);
}

struct BodyCase {
  std::string name;
  std::string request;  // after the request line and Host
  std::string want;     // start of the answer's body
};

TEST(Server, BodiesAreReadThroughTheHandlersLimit) {
  TestServer ts([](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody(16);
    if (!body.ok()) {
      return WriteError(w, 400, IsBodyTooLarge(body.error()) ? "too large" : "unreadable");
    }
    (void)w.Write("got [" + *body + "]");
  });
  // The limit is 16: exactly 16 bytes are accepted, while a Content-Length of 17 is too large.
  // Chunks of 9+9 = 18 bytes are too large although each chunk fits, and "zz" is not a hex chunk
  // size, so the body is unreadable. WriteError bodies end in '\n'.
  const BodyCase cases[] = {
      {"no body", "\r\n", "got []"},
      {"within", "Content-Length: 5\r\n\r\nhello", "got [hello]"},
      {"exactly", "Content-Length: 16\r\n\r\n0123456789abcdef", "got [0123456789abcdef]"},
      {"announced over", "Content-Length: 17\r\n\r\n0123456789abcdefg", "too large\n"},
      {"chunked within", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "got [abcde]"},
      {"chunked over",
       "Transfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n9\r\n123456789\r\n0\r\n\r\n",
       "too large\n"},
      {"broken chunk", "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", "unreadable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(ts.port());
    conn.Send("POST / HTTP/1.1\r\nHost: h\r\n" + c.request);
    ASSERT_TRUE(conn.ReadUntil("\r\n\r\n" + c.want)) << conn.received();
    // A trailing '\n' in the expected body marks a WriteError refusal.
    bool refused = c.want.back() == '\n';
    EXPECT_TRUE(conn.received().starts_with(refused ? "HTTP/1.1 400 " : "HTTP/1.1 200 "));
    if (refused) {
      // Refusals from WriteError close the connection and carry nosniff.
      EXPECT_NE(conn.received().find("Connection: close"), std::string::npos);
      EXPECT_NE(conn.received().find("X-Content-Type-Options: nosniff"), std::string::npos);
      EXPECT_TRUE(conn.ReadUntilClosed());
    }
  }
}

TEST(Server, LargeBodyWithinLimitAndExpectContinue) {
  constexpr std::size_t kLimit = 16 << 20;
  TestServer ts([](Request& r, ResponseWriter& w) {
    auto body = r.ReadBody(kLimit);
    if (!body.ok()) return WriteError(w, 400, body.error().message());
    (void)w.Write(std::to_string(body->size()));
  });
  Client client;
  std::string big(7 << 20, 'x');
  // Sends 7 MiB, which is under the 16 MiB read limit. The answer is just the decimal size
  // "7340032", so a 64-byte response limit is enough.
  auto res = client.Post(base::Context::Background(), ts.url(), "application/json", big, 64);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, std::to_string(big.size()));

  RawConn conn(ts.port());
  conn.Send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  // The interim 100 Continue must arrive before the body is sent, or ReadUntil times out. The
  // final body "3" counts the bytes that followed.
  ASSERT_TRUE(conn.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  conn.Send("abc");
  EXPECT_TRUE(conn.ReadUntil("\r\n\r\n3"));
}

TEST(Server, ReadTimeoutCutsASlowBody) {
  Latch answered;
  TestServer ts(
      [&](Request& r, ResponseWriter& w) {
        auto body = r.ReadBody(1024);
        WriteError(w, 400, body.ok() ? "read" : "unreadable");
        answered.Open();
      },
      {.read_timeout = 300ms,
       .write_timeout = 0ms,
       .idle_timeout = 0ms,
       .max_header_bytes = 1 << 20});
  RawConn conn(ts.port());
  // Only 3 of the 10 announced bytes are sent. The 300 ms read limit must end ReadBody so the
  // handler can answer and the connection closes.
  conn.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(conn.ReadUntilClosed());
  EXPECT_TRUE(answered.Wait());
}

TEST(Server, ClientGoingAwayCancelsTheRequestContext) {
  Latch started, cancelled;
  TestServer ts([&](Request& r, ResponseWriter& w) {
    started.Open();
    if (r.Context().WaitFor(10s)) cancelled.Open();
  });
  RawConn get(ts.port());
  get.Send(Get(ts.port(), "/"));
  ASSERT_TRUE(started.Wait());
  // Closing the socket while the handler waits must cancel the request context.
  get.Close();
  EXPECT_TRUE(cancelled.Wait());
}

TEST(Server, ClientGoingAwayAfterItsBodyCancelsTheRequestContext) {
  Latch started, cancelled;
  TestServer ts([&](Request& r, ResponseWriter& w) {
    (void)r.ReadBody(1024);
    started.Open();
    if (r.Context().WaitFor(10s)) cancelled.Open();
  });
  RawConn post(ts.port());
  post.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(started.Wait());
  post.Close();
  EXPECT_TRUE(cancelled.Wait());
}

TEST(Server, ShutdownLetsARunningRequestFinish) {
  Latch started, release;
  std::atomic<bool> cancelled{false};
  auto ts = std::make_unique<TestServer>([&](Request& r, ResponseWriter& w) {
    started.Open();
    release.Wait();
    cancelled = r.Context().Done();
    (void)w.Write("finished");
  });
  RawConn busy(ts->port());
  busy.Send(Get(ts->port(), "/"));
  ASSERT_TRUE(started.Wait());
  RawConn idle(ts->port());  // connected, nothing sent: closed by the shutdown

  std::atomic<bool> shutdown_done{false};
  base::Status shutdown_status;
  std::thread shutter([&] {
    // The 10 s deadline is far beyond the release, so Shutdown waits for the handler and returns
    // ok.
    shutdown_status = ts->server().Shutdown(std::chrono::steady_clock::now() + 10s);
    shutdown_done = true;
  });
  // Serve returns "server closed" and new connects fail while the busy request is still running.
  EXPECT_TRUE(Eventually([&] { return ts->ServeClosed(); }));
  EXPECT_TRUE(idle.ReadUntilClosed());
  EXPECT_FALSE(RawConn(ts->port()).connected());
  // Shutdown is still blocked because the handler is held at release.
  EXPECT_FALSE(shutdown_done);

  release.Open();
  EXPECT_TRUE(busy.ReadUntilClosed());
  EXPECT_NE(busy.received().find("Connection: close"), std::string::npos);
  EXPECT_NE(busy.received().find("\r\n\r\nfinished"), std::string::npos);
  shutter.join();
  EXPECT_TRUE(shutdown_status.ok());
  // A graceful shutdown does not cancel the running request's context, and its answer carries
  // Connection: close.
  EXPECT_FALSE(cancelled);
}

TEST(Server, ShutdownClosesEverythingAtItsDeadline) {
  Latch started, cancelled;
  TestServer ts([&](Request& r, ResponseWriter& w) {
    started.Open();
    if (r.Context().WaitFor(10s)) cancelled.Open();
  });
  RawConn busy(ts.port());
  busy.Send(Get(ts.port(), "/"));
  ASSERT_TRUE(started.Wait());
  // The handler only ends on cancellation, so the 200 ms deadline passes. Shutdown then reports
  // kDeadlineExceeded, cancels the context and closes the connection.
  auto status = ts.server().Shutdown(std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code(), base::Code::kDeadlineExceeded);
  EXPECT_TRUE(cancelled.Wait());
  EXPECT_TRUE(busy.ReadUntilClosed());
}

TEST(Server, CloseCutsAStream) {
  Latch streaming, cancelled;
  std::atomic<bool> write_failed{false};
  TestServer ts([&](Request& r, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: first\n\n");
    (void)w.Flush();
    streaming.Open();
    if (r.Context().WaitFor(10s)) cancelled.Open();
    write_failed = !w.Write("data: late\n\n").ok() || !w.Flush().ok();
  });
  RawConn conn(ts.port());
  conn.Send(Get(ts.port(), "/events"));
  ASSERT_TRUE(conn.ReadUntil("data: first\n\n"));
  ASSERT_TRUE(streaming.Wait());
  // Close does not wait: the context is cancelled, later writes fail, no final chunk is sent, and
  // Serve returns "server closed".
  ts.server().Close();
  EXPECT_TRUE(cancelled.Wait());
  EXPECT_TRUE(conn.ReadUntilClosed());
  EXPECT_TRUE(Eventually([&] { return write_failed.load(); }));
  EXPECT_EQ(conn.received().find("0\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return ts.ServeClosed(); }));
}

// A Shutdown before any Serve leaves the server closed, so a later Serve returns the server-closed
// error.
TEST(Server, ServeAfterShutdownReturnsServerClosed) {
  Server server([](Request&, ResponseWriter&) {}, {});
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 1s).ok());
  auto listener = Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  auto status = server.Serve(std::move(*listener));
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(IsServerClosed(status.error()));
}

TEST(Server, ServesAConnectedSocketPairWithoutAListener) {
  Server server(
      [](Request& r, ResponseWriter& w) {
        auto body = r.ReadBody(64);
        (void)w.Write(std::string(r.Path()) + ":" + (body ? *body : "error"));
      },
      {});
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The server takes ownership of fds[1]. The second request carries Connection: close so the
  // server closes its end, and the recv loop below ends at 0.
  ASSERT_TRUE(server.ServeConnection(fds[1]).ok());
  std::string requests =
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"
      "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(corvane::testing::SendNoSignal(fds[0], requests.data(), requests.size()),
            static_cast<ssize_t>(requests.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = recv(fds[0], buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  close(fds[0]);
  EXPECT_NE(answer.find("\r\n\r\n/a:hi"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\n/b:"), std::string::npos) << answer;

  ASSERT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 1s).ok());
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // After Shutdown, ServeConnection refuses the socket but still closes it, so the peer's recv
  // sees end of file.
  auto refused = server.ServeConnection(fds[1]);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsServerClosed(refused.error()));
  EXPECT_EQ(recv(fds[0], buf, sizeof buf, 0), 0);  // the server's end was closed
  close(fds[0]);
}

// A socket pair served by server whose server end takes only a few KiB at a time.
int ServeNarrowPair(Server& server) {
  // Returns the client end, and the server serves the other. Shrinking the server end's send
  // buffer to 4096 bytes stops a 48 KiB answer from being written in one go.
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  int size = 4096;
  EXPECT_EQ(setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  EXPECT_TRUE(server.ServeConnection(fds[1]).ok());
  return fds[0];
}

TEST(Server, FinishesAnswersTheSocketCannotTakeAtOnce) {
  const std::string body(48 * 1024, 'x');
  std::atomic<int> handled{0};
  Server server(
      [&](Request& r, ResponseWriter& w) {
        ++handled;
        (void)w.Write(std::string(r.Path()) + body);
      },
      {});

  // The first answer is still being written when the pipelined second request is read.
  int reader = ServeNarrowPair(server);
  std::string requests =
      "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(corvane::testing::SendNoSignal(reader, requests.data(), requests.size()),
            static_cast<ssize_t>(requests.size()));
  std::string answer;
  char buf[65536];
  for (ssize_t n; (n = recv(reader, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  close(reader);
  const std::string length = "Content-Length: " + std::to_string(body.size() + 2) + "\r\n";
  // The first body followed directly by the second status line shows the answers are written whole
  // and in order. Each Content-Length is 48*1024 + 2 = 49154, which includes the "/1" or "/2"
  // prefix.
  auto first = answer.find("\r\n\r\n/1" + body + "HTTP/1.1 200 ");
  ASSERT_NE(first, std::string::npos) << answer.substr(0, 300);
  EXPECT_NE(answer.find(length), std::string::npos);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n/2" + body));

  // A client that leaves while its answer waits to be written leaves nothing behind.
  int leaver = ServeNarrowPair(server);
  std::string get = "GET /3 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(corvane::testing::SendNoSignal(leaver, get.data(), get.size()),
            static_cast<ssize_t>(get.size()));
  // Waiting for handled to reach 3 means the /3 answer is pending on the narrow socket before the
  // client closes. A Shutdown that finishes within 5 s shows the pending write was dropped.
  ASSERT_TRUE(Eventually([&] { return handled == 3; }));
  close(leaver);
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 5s).ok());
}

// A thrown exception becomes a 500 response. CR and LF in a header value are each replaced by a
// space, so "a\r\nX-Injected: 1" is sent as "a  X-Injected: 1" and no separate header appears.
TEST(Server, HandlerFailuresAndHeaderInjection) {
  TestServer ts([](Request& r, ResponseWriter& w) {
    if (r.Path() == "/throw") throw std::runtime_error("boom");
    w.Header().Set("X-Echo", "a\r\nX-Injected: 1");
    (void)w.Write("ok");
  });
  Client client;
  auto res = client.Get(base::Context::Background(), ts.url("/throw"), 4096);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 500);
  res = client.Get(base::Context::Background(), ts.url("/echo"), 4096);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->header.Get("X-Echo"), "a  X-Injected: 1");
  EXPECT_FALSE(res->header.Has("X-Injected"));
}

TEST(Server, IdleConnectionsCostNoHandlerThreads) {
  TestServer ts([](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  int before = corvane::testing::ThreadCount();
  // ThreadCount returns a negative number when the system cannot report threads.
  if (before < 0) GTEST_SKIP() << "no thread count on this system";
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 400; ++i) {
    conns.push_back(std::make_unique<RawConn>(ts.port()));
    ASSERT_TRUE(conns.back()->connected());
    if (i % 2 == 0) conns.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n");  // header half sent
  }
  // 400 open connections, half with an unfinished header, may add at most one thread. A normal
  // request must still be answered afterwards.
  EXPECT_LE(corvane::testing::ThreadCount(), before + 1);
  Client client;
  auto res = client.Get(base::Context::Background(), ts.url(), 64);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->body, "ok");
}

TEST(Listen, ReusesAddressAndReportsFailures) {
  uint16_t port;
  {
    TestServer ts([](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
    port = ts.port();
    RawConn conn(port);
    conn.Send(Get(port, "/", "Connection: close\r\n"));
    ASSERT_TRUE(conn.ReadUntilClosed());  // the server closed first: its side is in TIME_WAIT
  }
  // The same port can be bound again after the server, which closed first, has gone.
  auto again = Listen("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->address(), "127.0.0.1:" + std::to_string(port));

  auto busy = Listen("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(busy.ok());
  // Failures read "listen tcp ADDRESS: reason".
  EXPECT_TRUE(
      busy.error().message().starts_with("listen tcp 127.0.0.1:" + std::to_string(port) + ": "))
      << busy.error().message();
  // Refused addresses: one with no port, one with a port above 65535, and one with a non-numeric
  // port.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:70000", "127.0.0.1:x"}) {
    EXPECT_FALSE(Listen(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace corvane::http
