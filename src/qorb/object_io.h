#pragma once
// Object bytes straight to and from the storage endpoint, outside the API:
// the upload, the mount's reads and the copies. Bodies stream in both
// directions; nothing holds a whole object in memory.
//
// Requests carry "Authorization: Bearer <token>" and "x-organization-id"
// when those are not empty, and no Content-Type. Redirects are followed as
// the HTTP client does (Authorization never to another origin). Thread-safe:
// concurrent calls reuse kept-alive connections of the HTTP client's pool.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "rpc/unary_conn.h"

namespace rz::qorb {

// Where objects live and who asks: the endpoint setting as resolved (with or
// without a scheme), the token and the organisation id (either may be empty).
struct ObjectAccess {
  std::string endpoint;
  std::string token;
  std::string org_id;
};

// The endpoint with "https://" in front unless it begins with exactly
// "http://" or "https://", then "/", the bucket, "/" and the key, both
// escaped as path values ("/" kept in the key). Fails like the transport
// when the bucket is "." or "..", or a segment of the key is.
Result<std::string> object_url(std::string_view endpoint, std::string_view bucket, std::string_view key);

// What the server answered. A status of 400 or more is no failure here: the
// caller decides (a read maps 404 and 416 to the end of the file).
struct ObjectReply {
  long status = 0;
  std::string error_body;  // the body of a reply with status 400 or more
  uint64_t bytes = 0;      // bytes sent (put) or handed to the sink (get)
  // A get's Content-Range as received; empty when absent or when the read
  // stopped before the reply's end (more bytes than the range asked for).
  std::string content_range;
};

// Uploads the file at `path` as one PUT of its bytes, streamed, its size as
// Content-Length. Fails when the file cannot be opened or is no regular
// file ("open <path>: <reason>"), or as the HTTP client does (`Put "<url>":
// <reason>`). `ctx` (optional) gives a deadline and cancellation.
Result<ObjectReply> put_object(const ObjectAccess& access, std::string_view bucket, std::string_view key,
                               const std::string& path, rpc::UnaryCallContext* ctx = nullptr);

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Receives the object's bytes in order as they arrive; false stops the read
// (a failure "reply body aborted by the reader").
using ObjectSink = std::function<bool(std::string_view chunk)>;

// GETs the object, the whole of it, or with `range` the bytes
// [offset, offset + length) ("Range: bytes=<first>-<last>"). The sink gets
// at most `length` bytes of a ranged read, the right ones even when the
// server ignores the range and sends the whole object; a zero length sends
// nothing and reads nothing. A reply with status 400 or more leaves the sink
// untouched (its body in error_body).
Result<ObjectReply> get_object(const ObjectAccess& access, std::string_view bucket, std::string_view key,
                               std::optional<ByteRange> range, const ObjectSink& sink,
                               rpc::UnaryCallContext* ctx = nullptr);

}  // namespace rz::qorb
