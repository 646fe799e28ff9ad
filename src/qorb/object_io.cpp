#include "qorb/object_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/files.h"
#include "qorb/http_conn.h"
#include "rpc/http.h"
#include "rpc/http_direct.h"

namespace rz::qorb {
namespace {

// Without a caller's deadline a request must still end when the peer is
// gone or trickles: the mounts and the upload rely on it.
constexpr std::chrono::seconds kConnectLimit{30};
constexpr http::Request::LowSpeed kStalled{.bytes_per_second = 1, .period = std::chrono::seconds(60)};

// kStalled, or its period from RZ_OBJECT_LOW_SPEED_MS (for tests, which
// cannot wait a minute); 0, which would turn the rule off, is refused too.
http::Request::LowSpeed stalled() {
  http::Request::LowSpeed rule = kStalled;
  if (const auto ms = env::milliseconds("RZ_OBJECT_LOW_SPEED_MS"); ms && ms->count() > 0) rule.period = *ms;
  return rule;
}

http::Request object_request(const ObjectAccess& access, std::string method, std::string url,
                             rpc::UnaryCallContext* ctx) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (!access.token.empty()) req.headers.emplace_back("Authorization", "Bearer " + access.token);
  if (!access.org_id.empty()) req.headers.emplace_back("x-organization-id", access.org_id);
  req.error_bodies = http::Request::ErrorBodies::Collect;
  req.max_error_body = kMaxErrorBody;
  if (ctx != nullptr) {
    req.deadline = ctx->deadline();
    req.cancelled = [ctx] { return ctx->cancelled(); };
    req.cancel_wakes = &ctx->cancel_wakes();
  }
  // A context that only cancels must not leave its request open-ended.
  if (!req.deadline) {
    req.timeouts.connect = kConnectLimit;
    req.low_speed = stalled();
  }
  return req;
}

using files::os_reason;

// An error reply's body for the message, marked when it was cut.
std::string error_text(http::Response& res) { return std::move(res.body) + (res.body_cut ? "..." : ""); }

// Input of unknown length (a pipe) up to this much is sent from memory;
// longer input is spooled to a temporary file first.
constexpr size_t kHeldInput = size_t{1} << 20;

struct Spooled {
  int fd = -1;
  uint64_t size = 0;
};

// Reads from `in` into `buf`; fails with "read <path>: <reason>".
Result<size_t> read_some(const std::string& path, int in, std::vector<char>& buf) {
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error("read " + path + ": " + os_reason(errno));
  }
}

// Writes `bytes` to `out` and drops them from its front; false where the
// file takes no more (no room, a size limit), with what it took dropped.
bool write_all(Spooled& out, std::string_view& bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(out.fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
    out.size += static_cast<uint64_t>(n);
  }
  return true;
}

// `held`, then the rest of `in` to its end, copied into an unnamed
// temporary file. Where the temporary directory cannot take it (missing,
// full), the input goes on in memory instead, as it did before spooling:
// `held` gets every byte and the result is nullopt. Only a read of `in`
// fails: "read <path>: <reason>".
Result<std::optional<Spooled>> spool_rest(const std::string& path, int in, std::string& held) {
  std::vector<char> buf(size_t{256} << 10);
  std::string_view pending = held;
  if (auto tmp = files::open_unnamed_temp()) {
    Spooled out{.fd = *tmp, .size = 0};
    bool room = write_all(out, pending);
    while (room) {
      auto n = read_some(path, in, buf);
      if (!n) {
        ::close(out.fd);
        return n.error();
      }
      if (*n == 0) return std::optional<Spooled>(out);
      pending = {buf.data(), *n};
      room = write_all(out, pending);
    }
    // Takes back what the file got: it may run past what `held` still has.
    std::string kept(static_cast<size_t>(out.size), '\0');
    size_t got = 0;
    while (got < kept.size()) {
      const ssize_t n = ::pread(out.fd, kept.data() + got, kept.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        ::close(out.fd);
        return Error("read a temporary file in " + files::temp_dir() + ": " + os_reason(err));
      }
      got += static_cast<size_t>(n);
    }
    ::close(out.fd);
    kept.append(pending);
    held = std::move(kept);
  }
  for (;;) {
    auto n = read_some(path, in, buf);
    if (!n) return n.error();
    if (*n == 0) return std::optional<Spooled>();
    held.append(buf.data(), *n);
  }
}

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
  if (Status bad = http::check_url(url)) return std::move(*bad);
  return url;
}

UploadSource::UploadSource(std::string path, int fd, uint64_t size, std::string bytes)
    : path_(std::move(path)), fd_(fd), size_(size), bytes_(std::move(bytes)) {}

UploadSource::UploadSource(UploadSource&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      size_(o.size_),
      bytes_(std::move(o.bytes_)),
      offset_(o.offset_),
      read_error_(std::move(o.read_error_)) {}

UploadSource& UploadSource::operator=(UploadSource&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    bytes_ = std::move(o.bytes_);
    offset_ = o.offset_;
    read_error_ = std::move(o.read_error_);
  }
  return *this;
}

UploadSource::~UploadSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<UploadSource> UploadSource::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + os_reason(errno));
  UploadSource source(path, fd, 0, {});
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error("stat " + path + ": " + os_reason(errno));
  if (S_ISDIR(st.st_mode)) return Error("read " + path + ": " + os_reason(EISDIR));
  if (S_ISREG(st.st_mode)) {
    source.size_ = static_cast<uint64_t>(st.st_size);
    return source;
  }
  // A pipe or a device: its length is known only at its end. What fits in
  // kHeldInput is kept in memory; more goes on into a file without a name
  // in the temporary directory, read back while it is sent, so memory stays
  // flat and nothing is left behind however the process ends. Where that
  // directory cannot take it, memory holds it all.
  std::string& held = source.bytes_;
  // One byte past kHeldInput tells a longer input from one of just that size.
  held.resize(kHeldInput + 1);
  size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(fd, held.data() + used, held.size() - used);
    if (n > 0) {
      used += static_cast<size_t>(n);
      if (used == held.size()) break;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return Error("read " + path + ": " + os_reason(errno));
    }
  }
  held.resize(used);
  if (used > kHeldInput) {
    auto spooled = spool_rest(path, fd, held);
    if (!spooled) return spooled.error();
    if (*spooled) {
      std::string().swap(held);
      ::close(std::exchange(source.fd_, (*spooled)->fd));
      source.size_ = (*spooled)->size;
      return source;
    }
  }
  ::close(std::exchange(source.fd_, -1));
  source.size_ = held.size();
  return source;
}

std::optional<size_t> UploadSource::read(char* buf, size_t len) {
  const uint64_t left = size_ - offset_;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(len, left));
  if (want == 0) return 0;
  if (fd_ < 0) {
    std::memcpy(buf, bytes_.data() + offset_, want);
    offset_ += want;
    return want;
  }
  for (;;) {
    const ssize_t n = ::pread(fd_, buf, want, static_cast<off_t>(offset_));
    if (n > 0) {
      offset_ += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      read_error_ = Error("read " + path_ + ": file shrank to " + std::to_string(offset_) +
                          " bytes while it was sent (" + std::to_string(size_) + " expected)");
      return std::nullopt;
    }
    if (errno == EINTR) continue;
    read_error_ = Error("read " + path_ + ": " + os_reason(errno));
    return std::nullopt;
  }
}

Result<ObjectReply> put_object(const ObjectAccess& access, const std::string& url, UploadSource& source,
                               rpc::UnaryCallContext* ctx) {
  http::Request req = object_request(access, "PUT", url, ctx);
  source.rewind();
  req.body_size = static_cast<size_t>(source.size());
  req.body_reader = [&source](char* buf, size_t len) -> size_t {
    auto n = source.read(buf, len);
    return n ? *n : http::kAbortUpload;
  };
  req.body_rewind = [&source] {
    source.rewind();
    return true;
  };
  // A success's body is read and dropped; that of a redirect that was not
  // followed is kept like an error's, for the caller's message.
  long status = 0;
  std::string redirect_body;
  req.on_status = [&](long s) {
    status = s;
    redirect_body.clear();
  };
  req.body_sink = [&](std::string_view chunk) {
    if (status >= 300 && redirect_body.size() < kMaxErrorBody) {
      redirect_body.append(chunk.substr(0, std::min(chunk.size(), kMaxErrorBody - redirect_body.size())));
    }
    return true;
  };
  auto res = http::perform(req);
  if (source.read_error()) return *source.read_error();
  if (!res) return res.error();
  ObjectReply reply{.status = res->status, .error_body = {}, .bytes = source.size()};
  if (res->status >= 400) {
    reply.error_body = error_text(*res);
  } else if (res->status >= 300) {
    reply.error_body = std::move(redirect_body);
  }
  return reply;
}

Result<ObjectReply> put_object(const ObjectAccess& access, std::string_view bucket, std::string_view key,
                               const std::string& path, rpc::UnaryCallContext* ctx) {
  auto url = object_url(access.endpoint, bucket, key);
  if (!url) return url.error();
  auto source = UploadSource::open(path);
  if (!source) return source.error();
  return put_object(access, *url, *source, ctx);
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
    req.range_first = range->offset;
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
  if (res && res->status >= 400) reply.error_body = error_text(*res);
  if (res) reply.content_range = res->header("Content-Range").value_or("");
  return reply;
}

namespace {

// get_object_into's request.
Result<http::Request> object_into_request(const ObjectAccess& access, std::string_view bucket,
                                          std::string_view key, ByteRange range, rpc::UnaryCallContext* ctx) {
  auto url = object_url(access.endpoint, bucket, key);
  if (!url) return url.error();
  http::Request req = object_request(access, "GET", *url, ctx);
  const uint64_t last = range.offset + range.length - 1;
  req.headers.emplace_back("Range", "bytes=" + std::to_string(range.offset) + "-" + std::to_string(last));
  req.range_first = range.offset;
  return req;
}

// What get_object_into makes of the GET's result, `got` bytes in the buffer.
Result<ObjectReply> object_into_reply(Result<http::Response>& res, size_t got, uint64_t& received) {
  received = got;
  if (!res) return res.error();
  ObjectReply reply{.status = res->status, .error_body = {}, .bytes = 0};
  if (res->status >= 400) {
    reply.error_body = error_text(*res);
    received = 0;
    return reply;
  }
  reply.bytes = received;
  // As a sink's read: no Content-Range for a read stopped before the end.
  if (!res->body_cut) reply.content_range = res->header("Content-Range").value_or("");
  reply.etag = res->header("ETag").value_or("");
  return reply;
}

}  // namespace

Result<ObjectReply> get_object_into(const ObjectAccess& access, std::string_view bucket, std::string_view key,
                                    ByteRange range, char* buf, uint64_t& received,
                                    rpc::UnaryCallContext* ctx) {
  received = 0;
  auto req = object_into_request(access, bucket, key, range, ctx);
  if (!req) return req.error();
  if (range.length == 0) return ObjectReply{.status = 206};
  size_t got = 0;
  auto res = http::get_into(*req, buf, static_cast<size_t>(range.length), got);
  return object_into_reply(res, got, received);
}

void get_object_into_async(const ObjectAccess& access, std::string_view bucket, std::string_view key,
                           ByteRange range, char* buf, rpc::UnaryCallContext* ctx,
                           std::function<void(Result<ObjectReply> reply, uint64_t received)> done) {
  auto req = object_into_request(access, bucket, key, range, ctx);
  if (!req) return done(req.error(), 0);
  if (range.length == 0) return done(ObjectReply{.status = 206}, 0);
  http::get_into_async(std::move(*req), buf, static_cast<size_t>(range.length),
                       [done = std::move(done)](Result<http::Response> res, size_t got) {
                         uint64_t received = 0;
                         auto reply = object_into_reply(res, got, received);
                         done(std::move(reply), received);
                       });
}

}  // namespace rz::qorb
