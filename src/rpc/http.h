#pragma once
// The program's one HTTP client (libcurl). Every request:
//   - has time limits (connect and total; zero means none);
//   - verifies TLS against the system trust store;
//   - uses the proxies named by the environment (http_proxy, https_proxy,
//     no_proxy), as curl does;
//   - follows redirects without changing the method or dropping the body,
//     never from https to plain http (a request may keep to its origin);
//   - sends the URL's path as formed (no dot-segment squashing).
// A request is a value; perform() is thread-safe (one curl handle per call).
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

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

struct Request {
  std::string method = "GET";
  std::string url;
  Fields headers;  // sent as given, in order
  std::string body;
  // A streaming request body instead of `body`: fills the buffer and returns
  // the count written, 0 at the end. `body_size` is sent as Content-Length
  // when known (else the body goes chunked).
  std::function<size_t(char* buf, size_t len)> body_reader;
  std::optional<size_t> body_size;
  // A streaming response body: receives each chunk as it arrives instead of
  // Response::body collecting it; returning false aborts the transfer.
  std::function<bool(std::string_view chunk)> body_sink;
  // Larger collected bodies fail the request (0: no limit).
  size_t max_body = 0;
  Timeouts timeouts;
  // SameOrigin for a request that carries credentials. A streamed body
  // cannot be sent twice: such a request is never re-sent on a redirect.
  Redirects redirects = Redirects::Follow;
};

struct Response {
  long status = 0;
  Fields headers;  // names as received
  std::string body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends the request. Transport failures (resolution, connection, TLS, time
// limit, aborted body) give an error whose text names the method and URL:
// `Post "https://host/path": <reason>`. Any HTTP status is a success here.
Result<Response> perform(const Request& request);

// application/x-www-form-urlencoded text of `fields`, sorted by name.
std::string form_encode(Fields fields);

// POSTs `fields` as a URL-encoded form. Forms carry credentials (client
// secrets, codes, tokens): they are redirected only within their origin, and
// the reply is read up to kMaxJsonReply bytes.
Result<Response> post_form(const std::string& url, const Fields& fields, Timeouts timeouts);

// True for an https: URL, or an http: URL whose host is a loopback address
// (localhost, 127.0.0.0/8, ::1): the only places credentials may be sent.
bool is_secure_or_loopback(std::string_view url);

}  // namespace rz::http
