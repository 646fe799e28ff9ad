#pragma once
// Direct GETs: the body of a reply is received straight into the caller's
// buffer instead of passing through a sink, one copy fewer for large bodies
// (the bucket mount's reads). libcurl opens the connection (resolution, TLS,
// time limit to connect); the exchange on it is HTTP/1.1 spoken here, so it
// only ever runs on a connection that speaks HTTP/1.1: a TLS connection asks
// for "http/1.1" alone through ALPN, and a server that will not speak it
// (HTTP/2 only) is left to perform().
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/error.h"
#include "rpc/http_types.h"

namespace rz::http {

// A GET whose body fills `buf`. Connections are kept alive in a pool of
// their own; one is reused only while quiet (nothing waiting on it, in the
// TLS layer or on the socket), and a kept one that answers with no reply of
// this request (nothing, bytes that are no reply, a 408) is replaced by a
// new one, once. It takes the request's headers, deadline, total time limit
// (its connection's opening included), cancellation, low-speed limit
// (counted here to the millisecond over the period, where perform() leaves
// it to libcurl, which rounds the period up to whole seconds) and
// range_first, and handles a final reply with
// a Content-Length: of status 2xx, whose body fills `buf` up to `capacity`
// bytes (Response::body_cut when there were more, which are not read), or
// of status 400 or more, whose body is collected as ErrorBodies::Collect
// does (up to max_error_body). A 2xx reply other than 206 to a request
// with a range_first sent the whole body: its bytes before that offset are
// passed over. For anything else (a proxy in the environment, a server that
// speaks no HTTP/1.1 over TLS, a redirect, a status line read here other
// than as "HTTP/1.x NNN", a body without a length or an encoded one) it
// answers nullopt with nothing in `buf`, and the caller
// sends the request through perform() instead. `received` counts the bytes
// in `buf`, also when the transfer fails midway. Fails as perform() does.
Result<std::optional<Response>> get_into(const Request& request, char* buf, size_t capacity,
                                         size_t& received);

}  // namespace rz::http
