#pragma once
// Direct GETs: the body of a reply is received straight into the caller's
// buffer instead of passing through a sink, one copy fewer for large bodies
// (the bucket mount's reads). libcurl opens the connection (resolution, TLS,
// time limit to connect); the exchange on it is HTTP/1.1 spoken here, so it
// only ever runs on a connection that speaks HTTP/1.1: a TLS connection asks
// for "http/1.1" alone through ALPN, and a server that will not speak it
// (HTTP/2 only) is read through perform().
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/error.h"
#include "rpc/http_types.h"

namespace rz::http {

// A GET whose body fills `buf`. Connections are kept alive in a pool of
// their own; one is reused only while quiet (nothing waiting on it, in the
// TLS layer or on the socket), and a kept one that answers with no reply of
// this request (nothing, bytes that are no reply, a 408) is replaced by a
// new one, once. It takes the request's headers, deadline, total time limit
// (its connection's opening included), cancellation, low-speed limit
// (counted here over the period as given, to a twelfth of it, where
// perform() leaves it to libcurl, which rounds the period up to whole
// seconds) and
// range_first. The reply's head is read as libcurl reads it, and so
// perform() (a bare LF ends a line; a head's first line alone is its status
// line, read as libcurl reads it, a line it reads only as a 200 by its
// fallback refused unless it says 200; a 1xx but 101 is an interim reply),
// and what it means is decided as perform() decides it for every hop
// (detail::redirect_of, detail::check_reply: a final 101 fails).
// A final reply below 400 (a 3xx that is no redirect we follow too) fills
// `buf` with its body up to `capacity` bytes (Response::body_cut when there
// were more, which are not read); a reply other than 206 to a request with
// a range_first holds the whole body, whose bytes before that offset are
// passed over. The body of a reply of 400 or more is collected as
// ErrorBodies::Collect does (up to max_error_body). A redirect it follows
// costs one request to its origin: its body is read and dropped, as
// perform() drops one, and the request goes on through perform() from
// there. A head libcurl would refuse fails in its words (on a kept
// connection, once sent again on a new one). Anything else (a proxy in the
// environment, a server that speaks no HTTP/1.1 over TLS, a body without a
// length or an encoded one) is sent through perform(), with the same
// result in `buf`. `received` counts the bytes in `buf`, also when the
// transfer fails midway. Fails as perform() does.
Result<Response> get_into(const Request& request, char* buf, size_t capacity, size_t& received);

// get_into() without holding the caller's thread, or any, while the reply
// is awaited: the same GET, and `done` gets what get_into() would return and
// `received`. Its waits run on a few threads of the client's own, each of
// which waits for many such GETs at once and most often calls `done`: it
// must be quick, must not block and must not throw. A connection is opened without a
// thread too; a GET that goes through perform(), which blocks, runs on a
// thread of its own. `buf` must stay until `done`, as must whatever the
// request's cancel_wakes and callbacks use.
void get_into_async(Request request, char* buf, size_t capacity,
                    std::function<void(Result<Response> reply, size_t received)> done);

namespace detail {
// The receive calls of this process's direct GETs that brought bytes: tests
// tell from it in how many pieces a body was read.
uint64_t direct_receives();
}  // namespace detail

}  // namespace rz::http
