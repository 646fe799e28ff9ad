#pragma once
// The values a request and its reply are made of, for both ways of sending
// (rpc/http.h, rpc/http_direct.h) and what they share (rpc/http_common.h).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/wake_list.h"

namespace rz::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Timeouts {
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds total{0};
};

// Where a request may be redirected.
enum class Redirects {
  Follow,      // anywhere (https stays https)
  SameOrigin,  // only to the same scheme, host and port; a redirect elsewhere
               // is not followed and its 3xx reply is the response
};

// The most a JSON reply that is read whole may hold.
inline constexpr size_t kMaxJsonReply = size_t{1} << 20;

// What a body_reader returns to abort the upload (libcurl's own value).
inline constexpr size_t kAbortUpload = 0x10000000;

struct Request {
  std::string method = "GET";
  std::string url;
  Fields headers;  // sent as given, in order
  std::string body;
  // A streaming request body instead of `body`: fills the buffer and returns
  // the count written, 0 at the end, kAbortUpload to stop with a failure. `body_size` is sent as
  // Content-Length when known (else the body goes chunked).
  std::function<size_t(char* buf, size_t len)> body_reader;
  std::optional<size_t> body_size;
  // A streaming response body: receives each chunk as it arrives instead of
  // Response::body collecting it; returning false aborts the transfer.
  std::function<bool(std::string_view chunk)> body_sink;
  // With a body_sink: Collect keeps the body of a final reply with status
  // 400 or more out of the sink, in Response::body (up to max_body when
  // set), so an error page never mixes with the data.
  enum class ErrorBodies { ToSink, Collect } error_bodies = ErrorBodies::ToSink;
  // Told each status line as it arrives (interim and redirect replies too;
  // the last one before the body is the final status).
  std::function<void(long status)> on_status;
  // Larger collected bodies fail the request (0: no limit), as soon as a
  // reply announces a larger Content-Length or once more bytes arrive.
  size_t max_body = 0;
  // How that failure names the limit ("64 MiB"); empty: "<max_body> bytes".
  std::string max_body_text;
  // A collected body of a final reply with status 400 or more keeps at most
  // this many bytes; the rest is not read, and Response::body_cut says so
  // (0: max_body applies to it as well). An error page is worth a message,
  // not the memory or the time it may take.
  size_t max_error_body = 0;
  Timeouts timeouts;
  // SameOrigin for a request that carries credentials. With SameOrigin a
  // streamed body is never re-sent on a redirect; with Follow it is, from
  // its first byte, when body_rewind is given.
  Redirects redirects = Redirects::Follow;

  // The caller's deadline. Once it has passed nothing is sent; a transfer
  // still running when it passes is cut. Both fail with the reason
  // "context deadline exceeded".
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Asked while the transfer runs; true cuts it with the reason "context
  // canceled". Without cancel_wakes it is asked several times a second.
  std::function<bool()> cancelled;
  // Where `cancelled` turns true only along with a wake of this list (as
  // rpc::UnaryCallContext::cancel() does): the transfer registers on it
  // while it waits and asks `cancelled` as it is woken (and at its other
  // looks), so a cancellation ends it at once and an idle wait is not
  // woken several times a second to ask.
  rpc::WakeList* cancel_wakes = nullptr;

  // Puts a body_reader back at its first byte, so that a redirect that is
  // followed re-sends the whole body; false when it cannot. Without it such
  // a redirect fails the request.
  std::function<bool()> body_rewind;
  // Cuts a transfer that moves fewer than `bytes_per_second` on average
  // over `period` (for requests without a deadline, which must not hang on
  // a stalled peer nor on one that trickles). perform() leaves it to
  // libcurl, which counts the period in whole seconds, rounded up;
  // get_into() counts it over the period as given, to a twelfth of it.
  struct LowSpeed {
    long bytes_per_second = 0;
    std::chrono::milliseconds period{0};
  };
  std::optional<LowSpeed> low_speed;

  // The first byte a GET asks for with "Range: bytes=<first>-<last>" (the
  // header itself goes among `headers`). A 206 reply whose Content-Range
  // does not start there, or ends past the object's size, fails the request
  // before any of its body is taken ("reply is not the range asked for
  // (Content-Range: <value>)"); so does a 206 without one, and one whose
  // Content-Length is not its range's length ("reply's length is not its
  // range's (...)"). A 206 body without a length that runs past its range
  // fails before the bytes past it are handed on.
  std::optional<uint64_t> range_first;
};

struct Response {
  long status = 0;
  // Names as received; values without the blanks (spaces, tabs) around
  // them, whichever way the reply came.
  Fields headers;
  std::string body;
  // The body is the first Request::max_error_body bytes of a longer one.
  bool body_cut = false;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

}  // namespace rz::http
