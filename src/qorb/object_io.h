#pragma once
// Object bytes straight to and from the storage endpoint, outside the API:
// the upload, the mount's reads and the copies. Bodies stream in both
// directions; nothing holds a whole object in memory.
//
// Requests carry "Authorization: Bearer <token>" and "x-organization-id"
// when those are not empty, and no Content-Type. Redirects are followed as
// the HTTP client does (Authorization never to another origin). A request
// without a deadline still gives up on a peer that does not answer: 30 s to
// connect, and a transfer averaging below 1 byte/s over 60 s is cut (stalled
// or trickling). Thread-safe:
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
// when the bucket is "." or "..", or a segment of the key is, and with
// `parse "<url>": <reason>` when the result is no URL a request can go to
// (an endpoint with a bad port, say).
Result<std::string> object_url(std::string_view endpoint, std::string_view bucket, std::string_view key);

// What the server answered. A status of 400 or more is no failure here: the
// caller decides (a read maps 404 and 416 to the end of the file).
struct ObjectReply {
  long status = 0;
  // The body of a reply with status 400 or more (put: 300), its first
  // kMaxErrorBody bytes ("..." after them when there were more).
  std::string error_body;
  uint64_t bytes = 0;  // bytes sent (put) or handed to the sink (get)
  // A get's Content-Range as received; empty when absent or when the read
  // stopped before the reply's end (more bytes than the range asked for).
  std::string content_range;
  // A get_object_into's ETag as received; empty when absent.
  std::string etag;
};

// A local file to upload. A regular file stays on disk and is read piece
// by piece while it is sent, so memory stays flat whatever its size. Other
// readable input (a pipe, a character device) is read to its end on
// opening, since its length is known only there: up to 1 MiB in memory,
// anything longer into a temporary file without a name (files::
// open_unnamed_temp), which goes with the source or the process; where the
// temporary directory cannot take it (missing, full), in memory too. Not
// thread-safe.
class UploadSource {
 public:
  // Opens `path` and checks it. Fails with the words of the system call
  // that failed: "open <path>: no such file or directory", "read <path>: is
  // a directory", or the temporary file's ("create a temporary file in
  // /tmp: ...", "write a temporary file in /tmp: no space left on device").
  static Result<UploadSource> open(const std::string& path);

  UploadSource(UploadSource&&) noexcept;
  UploadSource& operator=(UploadSource&&) noexcept;
  ~UploadSource();

  const std::string& path() const { return path_; }
  // The bytes to send: the file's size when it was opened.
  uint64_t size() const { return size_; }

  // Copies the next bytes into `buf`: the count, 0 once size() bytes are
  // out (bytes the file gained since it was opened are not sent). Nullopt
  // when the file cannot be read or ends early (it shrank); read_error()
  // then says why.
  std::optional<size_t> read(char* buf, size_t len);
  // Back to the first byte, any read failure forgotten (a redirect re-sends
  // the whole file).
  void rewind() {
    offset_ = 0;
    read_error_.reset();
  }
  // Why read() failed, if it did: "read <path>: <reason>".
  const std::optional<Error>& read_error() const { return read_error_; }

 private:
  UploadSource(std::string path, int fd, uint64_t size, std::string bytes);

  std::string path_;
  int fd_ = -1;  // a regular file (or the spooled input), read at offset_
  uint64_t size_ = 0;
  std::string bytes_;  // short input of unknown length, held whole
  uint64_t offset_ = 0;
  std::optional<Error> read_error_;
};

// Uploads `source` to `url` (object_url's) as one PUT of its bytes,
// streamed, its size as Content-Length, no Content-Type and no "Expect:
// 100-continue". A redirect that is followed re-sends the same PUT with the
// whole body; a 3xx that is not followed is the reply (the caller decides).
// The reply's body is kept only for a status of 300 or more (error_body). Fails when the file cannot be read
// while it is sent (source.read_error() then holds the reason), or as the HTTP client does
// (`Put "<url>": <reason>`). `ctx` (optional) gives a deadline and
// cancellation; without a deadline, the connection must open within 30 s
// and a transfer stalled below 1 byte/s for 60 s is cut.
Result<ObjectReply> put_object(const ObjectAccess& access, const std::string& url, UploadSource& source,
                               rpc::UnaryCallContext* ctx = nullptr);

// Uploads the file at `path` to the bucket and key: object_url, then
// UploadSource::open, then put_object above.
Result<ObjectReply> put_object(const ObjectAccess& access, std::string_view bucket, std::string_view key,
                               const std::string& path, rpc::UnaryCallContext* ctx = nullptr);

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Receives the object's bytes in order as they arrive; false stops the read
// (a failure "reply body aborted by the reader").
using ObjectSink = std::function<bool(std::string_view chunk)>;

// GETs the object, the whole of it (bytes handed to the sink as they
// arrive, nothing kept), or with `range` the bytes
// [offset, offset + length) ("Range: bytes=<first>-<last>"). The sink gets
// at most `length` bytes of a ranged read, the right ones even when the
// server ignores the range and sends the whole object; a zero length sends
// nothing and reads nothing. A partial reply (206) for another range, its
// Content-Range starting elsewhere or absent, fails before the sink sees a
// byte (`Get "<url>": reply is not the range asked for (...)`). A reply with
// status 400 or more leaves the sink untouched (its body in error_body).
Result<ObjectReply> get_object(const ObjectAccess& access, std::string_view bucket, std::string_view key,
                               std::optional<ByteRange> range, const ObjectSink& sink,
                               rpc::UnaryCallContext* ctx = nullptr);

// The bytes [offset, offset + length) of the object, as get_object would
// hand them to a sink, written straight into `buf` (room for range.length
// bytes) where the reply allows it, with no copy on the way. `received`
// counts the bytes in `buf`, also when the read fails midway (those are
// still the range's first bytes). A zero length reads nothing.
Result<ObjectReply> get_object_into(const ObjectAccess& access, std::string_view bucket, std::string_view key,
                                    ByteRange range, char* buf, uint64_t& received,
                                    rpc::UnaryCallContext* ctx = nullptr);
// The same read without holding a thread while the reply is awaited:
// `done` gets what get_object_into would return and `received`, most often
// on the HTTP client's waiting thread (http::get_into_async: quick, no
// blocking, no throwing). `buf` and `ctx` must stay until then.
void get_object_into_async(const ObjectAccess& access, std::string_view bucket, std::string_view key,
                           ByteRange range, char* buf, rpc::UnaryCallContext* ctx,
                           std::function<void(Result<ObjectReply> reply, uint64_t received)> done);

}  // namespace rz::qorb
