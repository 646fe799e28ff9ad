#include "qorb/object_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qorb/http_conn.h"
#include "rpc/http.h"

namespace rz::qorb {
namespace {

// The most of an error reply kept for the message.
constexpr size_t kMaxErrorBody = size_t{1} << 20;

http::Request object_request(const ObjectAccess& access, std::string method, std::string url,
                             rpc::UnaryCallContext* ctx) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (!access.token.empty()) req.headers.emplace_back("Authorization", "Bearer " + access.token);
  if (!access.org_id.empty()) req.headers.emplace_back("x-organization-id", access.org_id);
  req.error_bodies = http::Request::ErrorBodies::Collect;
  req.max_body = kMaxErrorBody;
  if (ctx != nullptr) {
    req.deadline = ctx->deadline();
    req.cancelled = [ctx] { return ctx->cancelled(); };
  }
  return req;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> object_url(std::string_view endpoint, std::string_view bucket, std::string_view key) {
  if (Status bad = check_path_value("bucket", bucket, Slashes::Escape)) return std::move(*bad);
  if (Status bad = check_path_value("key", key, Slashes::Keep)) return std::move(*bad);
  std::string url;
  if (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0) url = "https://";
  url += endpoint;
  url += '/';
  url += escape_path_value(bucket, Slashes::Escape);
  url += '/';
  url += escape_path_value(key, Slashes::Keep);
  return url;
}

Result<ObjectReply> put_object(const ObjectAccess& access, std::string_view bucket, std::string_view key,
                               const std::string& path, rpc::UnaryCallContext* ctx) {
  auto url = object_url(access.endpoint, bucket, key);
  if (!url) return url.error();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    return Error("open " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file");

  http::Request req = object_request(access, "PUT", std::move(*url), ctx);
  req.body_size = static_cast<size_t>(st.st_size);
  int read_errno = 0;
  uint64_t sent = 0;
  req.body_reader = [&](char* buf, size_t len) -> size_t {
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, len);
      if (n >= 0) {
        sent += static_cast<uint64_t>(n);
        return static_cast<size_t>(n);
      }
      if (errno == EINTR) continue;
      read_errno = errno;
      return http::kAbortUpload;
    }
  };
  auto res = http::perform(req);
  if (read_errno != 0) return Error("read " + path + ": " + std::strerror(read_errno));
  if (!res) return res.error();
  ObjectReply reply{.status = res->status, .error_body = {}, .bytes = sent};
  if (res->status >= 400) reply.error_body = std::move(res->body);
  return reply;
}

Result<ObjectReply> get_object(const ObjectAccess& access, std::string_view bucket, std::string_view key,
                               std::optional<ByteRange> range, const ObjectSink& sink,
                               rpc::UnaryCallContext* ctx) {
  auto url = object_url(access.endpoint, bucket, key);
  if (!url) return url.error();
  if (range && range->length == 0) return ObjectReply{.status = 206};

  http::Request req = object_request(access, "GET", std::move(*url), ctx);
  if (range) {
    const uint64_t last = range->offset + range->length - 1;
    req.headers.emplace_back("Range", "bytes=" + std::to_string(range->offset) + "-" + std::to_string(last));
  }
  // A server that ignores the range sends the whole object (status 200):
  // skip to the offset and stop after the length, so the caller never gets
  // bytes from the wrong place.
  uint64_t skip = 0;  // set on the first chunk, once the status is known
  bool first = true;
  bool full = false;
  uint64_t delivered = 0;
  long status = 0;
  req.body_sink = [&](std::string_view chunk) -> bool {
    if (first) {
      first = false;
      skip = 0;
      // The sink only sees bodies of successful replies; a 206 starts at
      // the offset, anything else at byte 0.
      if (range && status != 206) skip = range->offset;
    }
    if (skip > 0) {
      const uint64_t drop = std::min<uint64_t>(skip, chunk.size());
      chunk.remove_prefix(static_cast<size_t>(drop));
      skip -= drop;
    }
    // More than the range asked for: keep what belongs to it, then stop.
    bool more = false;
    if (range) {
      const uint64_t room = range->length - delivered;
      if (chunk.size() > room) {
        chunk = chunk.substr(0, static_cast<size_t>(room));
        more = true;
      }
    }
    if (!chunk.empty()) {
      delivered += chunk.size();
      if (!sink(chunk)) return false;
    }
    if (more) full = true;
    return !more;
  };
  req.on_status = [&](long s) { status = s; };
  auto res = http::perform(req);
  if (!res && !full) return res.error();
  ObjectReply reply{.status = res ? res->status : status, .error_body = {}, .bytes = delivered};
  if (res && res->status >= 400) reply.error_body = std::move(res->body);
  if (res) reply.content_range = res->header("Content-Range").value_or("");
  return reply;
}

}  // namespace rz::qorb
