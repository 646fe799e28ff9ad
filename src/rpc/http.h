#pragma once
// The program's one HTTP client (libcurl). Every request:
//   - has time limits (connect and total; zero means none);
//   - verifies TLS against the system trust store (libcurl's defaults: the
//     bundle file and its hashed folder), read once per process where
//     libcurl speaks TLS through OpenSSL 3;
//   - uses the proxies named by the environment (http_proxy, https_proxy,
//     no_proxy), as curl does;
//   - follows redirects without changing the method or dropping the body,
//     never from https to plain http (a request may keep to its origin),
//     hop by hop: each hop is sent, and sent again, as the first is; a 3xx
//     is a redirect where libcurl reads one in its head (its status, and
//     its first Location with a value), read once as the head ends, by the
//     one decision both ways of sending make (detail::redirect_of); any
//     other 3xx is the reply, body and all; a redirect's own body is read
//     up to 64 KiB of its data (a chunked one's framing aside), while
//     waiting for it costs less than the new connection it saves (the
//     handshake's round trips as both ways measure them:
//     detail::page_wait, detail::PageWatch), and dropped (beyond,
//     or later, its connection or HTTP/2 stream is closed at once), and
//     however it ends, the next hop goes; a target that does
//     not parse fails in libcurl's words, and userinfo a server writes in
//     a Location is never sent;
//   - reads a status line as libcurl does (a head's first line alone),
//     and refuses one that libcurl reads only by its fallback (as a 200,
//     whatever it says: "http/1.1 206 ...") where it says another status
//     or none, so that no failure's or redirect's body passes for a
//     success's; and a 101 nobody asked for, which libcurl takes for the
//     final reply;
//   - sends the URL's path as formed (no dot-segment squashing);
//   - never sends Authorization to another scheme, host or port after a
//     redirect;
//   - reuses connections: handles come from a small process-wide pool
//     and share one DNS and TLS session cache (which idle handle a request
//     takes, and in what order: src/rpc/handle_pool.h); at most 2 idle
//     connections to an origin are kept, however many requests to it ran
//     at once (and as many by the direct GET); a kept HTTP/1 connection with bytes waiting after its
//     last reply (in the TLS layer or on the socket), or one its server
//     closed, is closed, never reused;
//   - sends each hop of a request that may be sent again (its method is
//     idempotent, and its body is in memory or rewinds) up to three times:
//     where its connection was a kept one and ended or was refused before a
//     byte of a reply (or answered with bytes that are no reply), once more
//     on a new connection, and where that one too ended so, a third time on
//     another new one (a hop whose first connection was new goes at most
//     twice); any request once more where its connection took nothing of
//     it (reset as it was taken, or its TLS handshake failed) or where its
//     server said it did not process it (over HTTP/2, a GOAWAY whose last
//     stream is below the request's, or the request's stream refused);
//   - sends a request whose method is not idempotent (POST, PATCH) on new
//     connections alone, the one after each redirect included (a server may
//     close a kept one as the request goes, its idle time up), and never
//     twice once it may have reached the server: one that got no reply
//     fails, in words that say so; the connection of its last hop then
//     takes the place of the idle ones to its origin, for the requests
//     after it;
//   - refuses a reply whose Content-Length values disagree (a list of one
//     value repeated, "4096, 4096", is that value), and a 206 whose length
//     is not its range's (see Request::range_first).
// A request is a value; perform() is thread-safe (one handle per call at a
// time).
#include <string>
#include <string_view>

#include "core/error.h"
#include "rpc/http_types.h"

namespace rz::http {

// Sends the request. Transport failures (resolution, connection, TLS, time
// limit, aborted body) give an error whose text names the method and URL:
// `Post "https://host/path": <reason>`. A header value holding CR, LF or NUL
// fails before anything is sent ("invalid header value for <name>"). Any
// HTTP status is a success here. A failure because a time limit of the
// request ran out (its total time, the caller's deadline, its low-speed
// rule) rather than the peer failing is marked Error::is_timed_out, as is
// one of get_into().
Result<Response> perform(const Request& request);

// Fails with `parse "<url>": <reason>` when `url` is no absolute http or
// https URL that a request could be sent to (a bad port, a malformed host).
Status check_url(const std::string& url);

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
