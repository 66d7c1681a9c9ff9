/*
 * Builds what a handler reads and writes for one request. A body read either takes the body the
 * I/O thread read ahead, or posts a read to that thread and blocks on a Waiter. Response writes
 * collect in buffer, and the first sendBuffered fixes the status and framing in headerBlock:
 * Content-Length, chunked, or ended by closing the connection. send tries the socket from the
 * handler thread first and hands any rest to the I/O thread. Finish runs after the handler
 * returns; it sends the last block and posts FinishExchange with whether the connection can carry
 * another request.
 */
#include "http/exchange.h"

#include <charconv>
#include <ctime>

#include "base/strings.h"
#include "http/connection.h"
#include "http/server_core.h"

namespace corvane::http {
namespace internal {

namespace {

// Bodies buffered beyond this go out as chunks before the handler returns.
constexpr std::size_t kAutoFlushBytes = 64 * 1024;

// Uses fixed English names indexed by tm_wday and tm_mon and fixed-width fields, so the current
// UTC time always comes out in the HTTP date layout.
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Field text with line breaks turned into spaces, so that no value can start a new field.
void appendFieldText(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::string statusLine(int status) {
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  // This is Beast's text for codes it does not know; such a code still gets a well-formed line,
  // e.g. 599 gives "HTTP/1.1 599 Status".
  if (reason == "<unknown-status>") reason = "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

}  // namespace

std::string FrameAnswer(int status, const Headers& extra) {
  // The body repeats the code and reason, e.g. "431 Request Header Fields Too Large", and
  // Content-Length counts exactly these bytes.
  std::string text = std::to_string(status) + " " +
                     std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  std::string answer = statusLine(status);
  for (const auto& [name, value] : extra.fields()) answer += name + ": " + value + "\r\n";
  return answer +
         "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

base::Error ConnectionClosed() { return {base::Code::kUnavailable, "http: connection closed"}; }

base::Error BodyTooLarge() {
  return {base::Code::kResourceExhausted, std::string(kBodyTooLarge)};
}

base::Result<std::string> Exchange::ReadBody(std::size_t limit) {
  // body_read is set before any reading, so a second call fails even when the first one failed.
  if (body_read) return base::FailedPrecondition("http: request body already read");
  body_read = true;
  if (!body_pending) return std::string();
  // A body read ahead is checked against this call's limit. On failure body_pending stays set, so
  // the connection is not reused.
  if (body_read_ahead) {
    base::Result<std::string> body = std::move(*body_read_ahead);
    body_read_ahead.reset();
    if (body && body->size() > limit) body = BodyTooLarge();
    if (body) body_pending = false;
    return body;
  }
  auto waiter = std::make_shared<Waiter<base::Result<std::string>>>();
  // 100 Continue can only come before the final answer; once the header is out, the client gets
  // none.
  bool send_continue = expect_continue && !header_sent;
  // The read runs on the I/O thread while this handler thread blocks in Wait until the callback
  // sets the result.
  net::post(conn->ioc(), [c = conn, limit, send_continue, waiter] {
    c->ReadBody(limit, send_continue,
                [waiter](base::Result<std::string> r) { waiter->Set(std::move(r)); });
  });
  auto result = waiter->Wait();
  if (result) body_pending = false;
  return result;
}

base::Status Exchange::Write(std::string_view data) {
  if (write_error) return *write_error;
  // The first write fixes the status at 200 if none was set, so a later WriteHeader has no effect.
  if (status == 0) status = 200;
  // HEAD, 1xx, 204 and 304 answers carry no body, so the data is dropped and success is returned.
  if (!bodyAllowed()) return base::Ok();
  buffer.append(data);
  // At 64 KiB the header goes out before the handler returns. Unless the handler set
  // Content-Length, this makes the answer chunked on HTTP/1.1, or ended by closing on HTTP/1.0.
  if (buffer.size() >= kAutoFlushBytes) return Flush();
  return base::Ok();
}

base::Status Exchange::sendBuffered(bool final_block) {
  // A closed server turns this and every later write into a sticky error and marks the connection
  // for closing.
  if (!write_error && conn->core().Closed()) {
    close_after = true;
    write_error = base::Error(base::Code::kUnavailable, std::string(kServerClosed));
  }
  if (write_error) return *write_error;
  std::string out;
  if (!header_sent) {
    out = headerBlock(final_block);
    header_sent = true;
  }
  bool over = false;
  if (!buffer.empty() && bodyAllowed()) {
    std::string_view chunk = buffer;
    // Bytes past the declared length are cut. With 10 declared, 6 sent and 8 buffered, room is 4:
    // four bytes go out, then the call reports an error.
    if (declared_length) {
      uint64_t room = *declared_length - std::min(sent_body, *declared_length);
      if (chunk.size() > room) {
        chunk = chunk.substr(0, room);
        over = true;
      }
    }
    out += frame(chunk);
    sent_body += chunk.size();
  }
  buffer.clear();
  // The zero-size chunk ends a chunked body. frame never produces it for empty data, so it appears
  // only here.
  if (final_block && chunked) out += "0\r\n\r\n";
  base::Status sent = out.empty() ? base::Ok() : send(std::move(out), final_block);
  // over is checked after sending, so the permitted part still reaches the client.
  if (over) {
    close_after = true;
    write_error = base::InvalidArgument("http: wrote more than the declared Content-Length");
    return *write_error;
  }
  return sent;
}

// Runs once, before any body bytes go out. buffer still holds the unsent body, so the final-block
// case can count it.
std::string Exchange::headerBlock(bool final_block) {
  if (status == 0) status = 200;
  Headers h = resp_header;
  // Framing is always chosen here, never by the handler.
  h.Del("Transfer-Encoding");
  if (auto text = h.Get("Content-Length"); !text.empty()) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) {
      declared_length = n;
    } else {
      // A Content-Length that is not a plain decimal number is dropped, and the body is framed as
      // if none was set.
      h.Del("Content-Length");
    }
  }
  // An unread request body would leave unknown bytes on the socket, so such a connection is not
  // kept.
  bool keep = wants_keep_alive && !body_pending && !close_after &&
              !base::EqualFoldASCII(h.Get("Connection"), "close") && !conn->core().ShuttingDown();
  if (!bodyAllowed()) {
    // HEAD keeps the handler's length, which describes the body a GET would get.
    if (!head) h.Del("Content-Length");
  } else if (declared_length) {
  } else if (final_block) {
    // The handler returned before any flush, so the whole body is known: 100 buffered bytes give
    // Content-Length: 100.
    h.Set("Content-Length", std::to_string(buffer.size()));
  } else if (minor >= 1) {
    h.Set("Transfer-Encoding", "chunked");
    chunked = true;
  } else {
    keep = false;  // the body ends where the connection does
  }
  if (!keep) {
    h.Set("Connection", "close");
    close_after = true;
  } else if (minor == 0) {
    // HTTP/1.0 closes by default, so keeping the connection open must be stated.
    h.Set("Connection", "keep-alive");
  }
  if (!h.Has("Date")) h.Set("Date", httpDate());
  std::string out = statusLine(status);
  for (const auto& [name, value] : h.fields()) {
    // Both name and value pass through appendFieldText, so a handler-set field cannot inject
    // another line.
    appendFieldText(out, name);
    out += ": ";
    appendFieldText(out, value);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string Exchange::frame(std::string_view data) const {
  // Empty data would form the zero-size chunk that ends the stream, so it is returned unframed.
  // 300 bytes get the prefix "12c\r\n".
  if (!chunked || data.empty()) return std::string(data);
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out.append(data);
  out += "\r\n";
  return out;
}

// Sends on the handler thread while the socket takes the bytes at once, which is the common
// case; the rest goes through the I/O thread. A flush waits for it (the client's pace holds the
// handler back), the final block does not.
base::Status Exchange::send(std::string data, bool final_block) {
  auto sent = conn->SendNow(data);
  if (sent && *sent == data.size()) return base::Ok();
  if (sent) {
    data.erase(0, *sent);
    // The final block does not wait: its tail goes to unsent_final_, for FinishExchange to write
    // on the I/O thread.
    if (final_block) {
      unsent_final_ = std::move(data);
      return base::Ok();
    }
    auto waiter = std::make_shared<Waiter<error_code>>();
    auto shared = std::make_shared<std::string>(std::move(data));
    net::post(conn->ioc(), [c = conn, shared, waiter] {
      c->Write(shared, [waiter](error_code ec) { waiter->Set(ec); });
    });
    // A zero error_code means success. A write error falls through to the closed-connection error
    // below, as a failed SendNow does.
    if (!waiter->Wait()) return base::Ok();
  }
  close_after = true;
  write_error = ConnectionClosed();
  return *write_error;
}

void Exchange::Finish() {
  // Before the header is out, a throwing handler's answer is replaced by a plain 500, dropping its
  // headers and buffered body.
  if (handler_failed && !header_sent) {
    resp_header = Headers();
    resp_header.Set("Content-Type", "text/plain; charset=utf-8");
    resp_header.Set("X-Content-Type-Options", "nosniff");
    status = 500;
    buffer = "Internal Server Error\n";
  } else if (handler_failed) {
    // A stream cut short must not end like a complete answer.
    close_after = true;
    write_error = ConnectionClosed();
    // The header is already out, so the status cannot change. The socket is closed on the I/O
    // thread, which owns it.
    net::post(conn->ioc(), [c = conn] { c->Close(); });
  }
  if (!write_error) {
    (void)sendBuffered(true);
    // A body shorter than its declared length leaves the client waiting for more, so the
    // connection cannot carry another request.
    if (declared_length && sent_body < *declared_length && bodyAllowed()) close_after = true;
  }
  bool reusable = !write_error && !close_after && !body_pending;
  cancel();
  // unsent_final_ moves into the task. FinishExchange writes it before ending the exchange.
  net::post(conn->ioc(), [c = conn, rest = std::move(unsent_final_), reusable]() mutable {
    c->FinishExchange(std::move(rest), reusable);
  });
}

}  // namespace internal

// Request

std::string_view Request::Method() const { return ex_.method; }
std::string_view Request::Target() const { return ex_.target; }
std::string_view Request::Path() const { return ex_.path; }
std::string_view Request::RawPath() const { return ex_.raw_path; }
std::string_view Request::RawQuery() const { return ex_.raw_query; }
// Parsed from raw_query on every call.
base::Result<Form> Request::Query() const { return ParseForm(ex_.raw_query); }
std::string_view Request::Host() const { return ex_.host; }
const Headers& Request::Header() const { return ex_.header; }
std::string_view Request::RemoteAddress() const { return ex_.remote; }
int Request::ProtoMinor() const { return ex_.minor; }
const base::Context& Request::Context() const { return ex_.ctx; }
base::Result<std::string> Request::ReadBody(std::size_t limit) { return ex_.ReadBody(limit); }

// ResponseWriter

Headers& ResponseWriter::Header() { return ex_.resp_header; }

void ResponseWriter::WriteHeader(int status) {
  if (ex_.status != 0) return;
  // Only the first call counts, and an earlier Write has already fixed 200. Codes outside 200–999,
  // 1xx included, become 500.
  ex_.status = status >= 200 && status <= 999 ? status : 500;
}

bool ResponseWriter::HeaderSent() const { return ex_.header_sent; }
base::Status ResponseWriter::Write(std::string_view data) { return ex_.Write(data); }
base::Status ResponseWriter::Flush() { return ex_.Flush(); }

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  // A length set earlier would not match the message. Once the header is sent, these changes and
  // the status have no effect, and the message only extends the body.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

}  // namespace corvane::http
