// One request between the end of its header and the end of its answer, as the handler sees
// it: the request's parts, its body, and the answer's framing. Internal to the http module.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "http/message.h"

namespace corvane::http::internal {

class Conn;

// The frame's own complete answer (400, 431), with the connection closing after it.
std::string FrameAnswer(int status, const Headers& extra);
base::Error ConnectionClosed();
// kBodyTooLarge as an error value.
base::Error BodyTooLarge();

// The request fields are fixed before the handler runs; the response fields belong to the
// handler thread.
class Exchange {
 public:
  std::shared_ptr<Conn> conn;
  std::string method, target, path, raw_path, raw_query, host, remote;
  Headers header;
  int minor = 1;
  bool head = false;
  bool expect_continue = false;
  bool wants_keep_alive = true;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  // The body (or why it could not be read) when the I/O thread read it before the handler ran.
  std::optional<base::Result<std::string>> body_read_ahead;

  // Handler thread only.
  bool handler_failed = false;  // it threw
  bool body_pending = false;  // the request has a body not (successfully) read yet
  bool body_read = false;
  Headers resp_header;
  int status = 0;
  bool header_sent = false;
  bool chunked = false;
  bool close_after = false;
  std::string buffer;
  std::optional<uint64_t> declared_length;
  uint64_t sent_body = 0;
  std::optional<base::Error> write_error;

  base::Result<std::string> ReadBody(std::size_t limit);
  base::Status Write(std::string_view data);
  base::Status Flush() { return sendBuffered(false); }
  // After the handler returned: sends the rest and gives the connection back without
  // waiting for the I/O thread.
  void Finish();

 private:
  base::Status sendBuffered(bool final_block);
  bool bodyAllowed() const { return !head && status != 204 && status != 304 && status >= 200; }
  std::string headerBlock(bool final_block);
  std::string frame(std::string_view data) const;
  base::Status send(std::string data, bool final_block);

  // The end of the final block that the socket did not take at once; the I/O thread writes it
  // after the handler returned.
  std::string unsent_final_;
};

}  // namespace corvane::http::internal
