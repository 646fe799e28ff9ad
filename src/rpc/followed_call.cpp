#include "rpc/followed_call.h"

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/env.h"
#include "core/text.h"
#include "rpc/curl_api.h"

namespace rz::rpc {
namespace {

using http::proxy_in_environment;
using http::ProxyReader;
using http::Slist;
using http::slist_add;
using http::detail::api;

constexpr size_t kFrameHeader = 5;
// A reply head larger than this is not gRPC's.
constexpr size_t kMaxHead = 64 * 1024;
// Room kept between messages; a larger message's is given back.
constexpr size_t kKeptRoom = size_t{1} << 20;
// libcurl's receive buffer: fewer, larger hand-overs of a fast stream.
constexpr long kReceiveBuffer = 256 * 1024;
// gRPC's own first connection attempt gives up after 20 s.
constexpr long kConnectLimitMs = 20000;

// "host:port" with a port of digits, the host a name, an IPv4 address or
// a bracketed IPv6 one: nothing a URL would read otherwise.
bool plain_host_port(std::string_view target) {
  const size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == target.size()) return false;
  const std::string_view port = target.substr(colon + 1);
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  std::string_view host = target.substr(0, colon);
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return false;
    host = host.substr(1, host.size() - 2);
    return std::all_of(host.begin(), host.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

// gRPC's grpc-timeout: at most eight digits and a unit.
std::string grpc_timeout(std::chrono::milliseconds left) {
  long long v = std::max<long long>(left.count(), 1);
  if (v <= 99999999) return std::to_string(v) + "m";
  v = (v + 999) / 1000;
  if (v <= 99999999) return std::to_string(v) + "S";
  return std::to_string(std::min<long long>((v + 3599) / 3600, 99999999)) + "H";
}

// gRPC's status for an HTTP status that came without grpc-status.
grpc::StatusCode code_of_http_status(long status) {
  switch (status) {
    case 400:
      return grpc::StatusCode::INTERNAL;
    case 401:
      return grpc::StatusCode::UNAUTHENTICATED;
    case 403:
      return grpc::StatusCode::PERMISSION_DENIED;
    case 404:
      return grpc::StatusCode::UNIMPLEMENTED;
    case 429:
    case 502:
    case 503:
    case 504:
      return grpc::StatusCode::UNAVAILABLE;
    default:
      return grpc::StatusCode::UNKNOWN;
  }
}

// gRPC's status for a stream the server reset.
grpc::Status reset_status(uint32_t code) {
  grpc::StatusCode c = grpc::StatusCode::INTERNAL;
  if (code == 7) c = grpc::StatusCode::UNAVAILABLE;          // REFUSED_STREAM
  if (code == 8) c = grpc::StatusCode::CANCELLED;            // CANCEL
  if (code == 11) c = grpc::StatusCode::RESOURCE_EXHAUSTED;  // ENHANCE_YOUR_CALM
  if (code == 12) c = grpc::StatusCode::PERMISSION_DENIED;   // INADEQUATE_SECURITY
  return grpc::Status(c, "Received RST_STREAM with error code " + std::to_string(code));
}

// A compressed message's bytes as sent, at most `limit` of them (one more
// says it was larger). Null where they do not inflate.
std::optional<std::string> inflated(std::string_view in, bool gzip, size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, gzip ? 31 : 15) != Z_OK) return std::nullopt;
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  char buf[16384];
  while (rc == Z_OK && out.size() <= limit) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // truncated
  }
  inflateEnd(&z);
  if (out.size() > limit) return out;
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

struct Transfer {
  CURL* curl = nullptr;
  const MessageSink* sink = nullptr;
  size_t max_message = 0;
  FollowCancel* cancel = nullptr;

  // Before a byte of the request goes out: the connection's sockets, and
  // whether it was found to speak HTTP/2 to us.
  std::vector<int> sockets;
  bool tls = false;
  std::chrono::steady_clock::time_point started;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool sending = false;  // the request may be on the wire: every outcome is this call's
  bool declined = false;
  std::optional<grpc::Status> opening_failure;

  // The reply's head.
  bool head_done = false;
  long http_status = 0;
  size_t head_bytes = 0;
  std::string encoding;
  bool trailers = false;
  std::optional<std::string> status_code;  // grpc-status, from the head or the trailers
  std::string status_message;

  // What libcurl tells of the stream's end.
  std::optional<uint32_t> reset_code;
  bool goaway = false;
  bool refused = false;

  // The message being put together: its header, then its bytes.
  std::string frame;
  size_t want = kFrameHeader;
  bool in_header = true;
  bool compressed = false;

  // Why we cut the transfer, where we did.
  std::optional<grpc::Status> failure;
  bool left = false;

  void header_line(std::string_view line) {
    head_bytes += line.size();
    if (line.rfind("HTTP/", 0) == 0) {
      // A new head (an interim reply's is dropped).
      status_code.reset();
      status_message.clear();
      encoding.clear();
      return;
    }
    if (head_done) trailers = true;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (!head_done && text::trim_ascii_space(line).empty()) end_of_head();
      return;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string value(text::trim_ascii_space(line.substr(colon + 1)));
    if (text::iequals(name, "grpc-encoding") && !head_done) encoding = value;
    if (text::iequals(name, "grpc-status")) status_code = value;
    if (text::iequals(name, "grpc-message"))
      status_message = text::percent_decoded(value);  // grpc-message is percent-encoded
  }

  void end_of_head() {
    long status = 0;
    api().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return;  // an interim reply; the final head follows
    head_done = true;
    http_status = status;
  }

  // The head's own ending, where it ends the call as gRPC ends it there: an
  // HTTP error without a gRPC status.
  std::optional<grpc::Status> head_status() const {
    if (!head_done || http_status == 200 || status_code) return std::nullopt;
    return grpc::Status(code_of_http_status(http_status),
                        "Received http2 header with status: " + std::to_string(http_status));
  }

  bool fail(grpc::Status st) {
    failure = std::move(st);
    return false;
  }

  // False cuts the transfer.
  bool data(const char* p, size_t n) {
    while (n > 0) {
      const size_t take = std::min(n, want - frame.size());
      frame.append(p, take);
      p += take;
      n -= take;
      if (frame.size() < want) break;
      if (in_header) {
        const auto* h = reinterpret_cast<const unsigned char*>(frame.data());
        const uint32_t length =
            (uint32_t{h[1]} << 24) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 8) | h[4];
        // gRPC's transport drops a stream whose framing it cannot read.
        if (h[0] > 1) return fail(grpc::Status(grpc::StatusCode::UNKNOWN, "Stream removed"));
        compressed = h[0] == 1;
        if (length > max_message)
          return fail(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                   "Received message larger than max (" + std::to_string(length) + " vs. " +
                                       std::to_string(max_message) + ")"));
        frame.clear();
        frame.reserve(length);
        want = length;
        in_header = false;
        if (length != 0) continue;
      }
      // A whole message.
      if (compressed && !message_inflated()) return false;
      if (!(*sink)(frame)) {
        left = true;
        return false;
      }
      frame.clear();
      if (frame.capacity() > kKeptRoom) std::string().swap(frame);  // a large message's room is not kept
      want = kFrameHeader;
      in_header = true;
    }
    return true;
  }

  // A compressed message's bytes, inflated in place, as gRPC inflates them:
  // the algorithms it offers, its receive limit on what they come to.
  bool message_inflated() {
    const bool gzip = encoding == "gzip";
    if (!gzip && encoding != "deflate") {
      // Without an algorithm to undo, the bytes would be taken for the message.
      return fail(
          grpc::Status(grpc::StatusCode::INTERNAL,
                       encoding.empty() || encoding == "identity"
                           ? "received a compressed message without a grpc-encoding"
                           : "received a message compressed with " + encoding + ", which was not offered"));
    }
    std::optional<std::string> out = inflated(frame, gzip, max_message);
    if (!out)
      return fail(grpc::Status(grpc::StatusCode::INTERNAL,
                               "Unexpected error decompressing data for algorithm with enum value " +
                                   std::string(gzip ? "2" : "1")));
    if (out->size() > max_message)
      return fail(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                               "Received message larger than max (" + std::to_string(out->size()) + " vs. " +
                                   std::to_string(max_message) + ")"));
    frame = std::move(*out);
    return true;
  }

  // What libcurl says as the stream ends (its informational lines).
  void note(std::string_view line) {
    if (line.find("GOAWAY, error=") != std::string_view::npos) goaway = true;
    // A reset with NO_ERROR before the head.
    if (line.find("was closed cleanly, but before getting") != std::string_view::npos) reset_code = 0;
    if (line.find("REFUSED_STREAM") != std::string_view::npos) refused = true;
    const size_t at = line.find("(err ");
    if (at != std::string_view::npos && line.find("HTTP/2 stream") != std::string_view::npos) {
      uint32_t code = 0;
      size_t i = at + 5;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9' && code < 100000)
        code = code * 10 + static_cast<uint32_t>(line[i++] - '0');
      if (i < line.size() && line[i] == ')') reset_code = code;
    }
  }
};

size_t on_header(char* p, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const size_t len = size * n;
  t->header_line(std::string_view(p, len));
  if (t->head_bytes > kMaxHead) {
    t->failure = grpc::Status(grpc::StatusCode::INTERNAL, "received a reply head larger than 64 KiB");
    return 0;
  }
  // An HTTP error without a gRPC status: gRPC ends the call at its head.
  if (t->head_status()) return 0;
  return len;
}

size_t on_data(char* p, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const size_t len = size * n;
  if (!t->head_done) return 0;
  return t->data(p, len) ? len : 0;
}

int on_debug(CURL*, curl_infotype type, char* p, size_t n, void* arg) {
  if (type == CURLINFO_TEXT) static_cast<Transfer*>(arg)->note(std::string_view(p, n));
  return 0;
}

// The time the opening has left: gRPC's 20 s from the start, or less
// where the deadline comes first. Zero once past.
std::chrono::milliseconds opening_left(const Transfer& t) {
  const auto now = std::chrono::steady_clock::now();
  auto end = t.started + std::chrono::milliseconds(kConnectLimitMs);
  if (t.deadline && *t.deadline < end) end = *t.deadline;
  return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(end - now));
}

grpc::Status opening_timed_out(const Transfer& t, const std::string& address) {
  const auto now = std::chrono::steady_clock::now();
  if (t.deadline && now >= *t.deadline)
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                      "failed to connect to all addresses; last error: UNKNOWN: " + address +
                          ": Failed to connect to remote host: timed out before receiving SETTINGS frame");
}

// The socket libcurl connected with, of those it opened.
int connected_socket(const Transfer& t, int port) {
  for (int fd : t.sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    const int p = peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    if (p == port) return fd;
  }
  return -1;
}

// Whether the server's first frame, SETTINGS, has come (1), something else
// came or the connection closed (0), or the time ran out (-1). Read ahead
// of libcurl without taking anything: over TLS only that a record came.
int settings_seen(const Transfer& t, int fd) {
  for (;;) {
    const auto left = opening_left(t);
    if (left.count() == 0) return -1;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (t.cancel && t.cancel->cancelled()) return 0;
    if (ready < 0 && errno != EINTR) return 0;
    if (ready <= 0) continue;
    if (t.tls) return 1;
    unsigned char head[9];
    const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return 0;
    }
    if (n < 9) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const bool settings = head[3] == 4 && (head[4] & 1) == 0 && (head[5] | head[6] | head[7] | head[8]) == 0;
    return settings ? 1 : 0;
  }
}

// Called once the connection is open and before any byte of the request
// is written: the one point where the call may still be left to gRPC.
int before_request(void* arg, char* primary_ip, char*, int primary_port, int) {
  auto* t = static_cast<Transfer*>(arg);
  const int fd = connected_socket(*t, primary_port);
  if (fd < 0) {
    t->declined = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->tls) {
    // HTTP/2 agreed by ALPN (libcurl would speak HTTP/1.1 otherwise).
    curl_tlssessioninfo* info = nullptr;
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    if (api().ssl_alpn_selected && api().easy_getinfo(t->curl, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK &&
        info && info->backend == CURLSSLBACKEND_OPENSSL && info->internals)
      api().ssl_alpn_selected(info->internals, &alpn, &alpn_len);
    if (alpn_len != 2 || std::memcmp(alpn, "h2", 2) != 0) {
      t->declined = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  const int seen = settings_seen(*t, fd);
  if (seen < 0) {
    const std::string ip(primary_ip ? primary_ip : "");
    const std::string address = ip.find(':') != std::string::npos
                                    ? "ipv6:[" + ip + "]:" + std::to_string(primary_port)
                                    : "ipv4:" + ip + ":" + std::to_string(primary_port);
    t->opening_failure = opening_timed_out(*t, address);
    return CURL_PREREQFUNC_ABORT;
  }
  if (seen == 0) {
    t->declined = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->sending = true;
  return CURL_PREREQFUNC_OK;
}

FollowedEnd declined() { return FollowedEnd{.declined = true}; }

FollowedEnd cancelled() {
  return FollowedEnd{.status = grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"), .left = true};
}

curl_socket_t open_socket(void* arg, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(arg);
  // Once the request may be out, libcurl opens another connection only to
  // send it again (a refused stream, a connection lost): never.
  if (t->sending) {
    t->refused = true;
    return CURL_SOCKET_BAD;
  }
  const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (t->cancel && !t->cancel->opened(fd)) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  t->sockets.push_back(fd);
  return fd;
}

int close_socket(void* arg, curl_socket_t fd) {
  auto* t = static_cast<Transfer*>(arg);
  if (t->cancel) t->cancel->closed(fd);
  t->sockets.erase(std::remove(t->sockets.begin(), t->sockets.end(), fd), t->sockets.end());
  return ::close(fd);
}

}  // namespace

void FollowCancel::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (context_) context_->TryCancel();
  // Wakes libcurl's wait on the socket with its end; the descriptor stays
  // libcurl's to close.
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

bool FollowCancel::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void FollowCancel::attach(grpc::ClientContext* context) {
  std::lock_guard lock(mu_);
  context_ = context;
  if (cancelled_ && context_) context_->TryCancel();
}

bool FollowCancel::opened(int fd) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  fds_.push_back(fd);
  return true;
}

void FollowCancel::closed(int fd) {
  std::lock_guard lock(mu_);
  fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
}

std::optional<std::chrono::system_clock::time_point> deadline_of(
    std::chrono::system_clock::time_point context_deadline) {
  // gRPC's "no deadline" is its infinite future; anything a century off is that.
  if (context_deadline - std::chrono::system_clock::now() > std::chrono::hours(24 * 365 * 100))
    return std::nullopt;
  return context_deadline;
}

FollowedCall followed_call_for(const grpc::ClientContext& ctx, std::string target, Transport transport,
                               std::string method, Metadata metadata) {
  FollowedCall call;
  call.target = std::move(target);
  call.transport = transport;
  call.method = std::move(method);
  call.metadata = std::move(metadata);
  call.deadline = deadline_of(ctx.deadline());
  return call;
}

// How a call whose request may have gone out ended, as gRPC reports the
// same bytes.
grpc::Status ending(const Transfer& t, CURLcode rc) {
  if (t.left) return grpc::Status::OK;
  if (t.failure) return *t.failure;
  if (std::optional<grpc::Status> st = t.head_status()) return *st;
  if (t.status_code) {
    const std::string& s = *t.status_code;
    if (s.empty() || s.size() > 9 ||
        !std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return grpc::Status(grpc::StatusCode::UNKNOWN, "invalid grpc-status: " + s);
    const int code = std::stoi(s);
    if (code == 0 && !(t.frame.empty() && t.in_header))
      return grpc::Status(grpc::StatusCode::INTERNAL, "stream ended within a message");
    // Passed on as gRPC passes it, a code it does not know included.
    return grpc::Status(static_cast<grpc::StatusCode>(code), t.status_message);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT && t.deadline && std::chrono::steady_clock::now() >= *t.deadline)
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  if (t.reset_code) return reset_status(*t.reset_code);
  if (t.refused && !t.goaway) return reset_status(7);
  if (t.goaway && !t.head_done) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "GOAWAY received");
  if (rc == CURLE_OK) {
    if (t.trailers) return grpc::Status(grpc::StatusCode::UNKNOWN, "No status received");
    return grpc::Status(grpc::StatusCode::UNKNOWN, "Stream removed");
  }
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "Socket closed");
}

FollowedEnd follow(const FollowedCall& call, std::string_view request, const MessageSink& sink) {
  const http::CurlApi* curl_lib = http::curl_api();
  if (!curl_lib || proxy_in_environment(ProxyReader::Grpc) || !plain_host_port(call.target) ||
      call.method.empty() || call.method.front() != '/')
    return declined();
  const curl_version_info_data* info = curl_lib->version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_HTTP2)) return declined();

  std::optional<std::chrono::milliseconds> time_left;
  if (call.deadline) {
    // Rounded up, and a millisecond more: libcurl counts from its own start
    // in whole milliseconds, and the call must not end before its deadline,
    // as gRPC's never does (a caller may compare the time with it).
    time_left =
        std::chrono::ceil<std::chrono::milliseconds>(*call.deadline - std::chrono::system_clock::now()) +
        std::chrono::milliseconds(1);
    // Past (or all but): gRPC fails it at once, in its own words.
    if (time_left->count() < 2) return declined();
  }

  const bool tls = call.transport == Transport::Tls;
  const std::string url = std::string(tls ? "https://" : "http://") + call.target + call.method;

  // The request message, framed.
  std::string body(kFrameHeader, '\0');
  const auto size = static_cast<uint32_t>(request.size());
  body[1] = static_cast<char>(size >> 24);
  body[2] = static_cast<char>(size >> 16);
  body[3] = static_cast<char>(size >> 8);
  body[4] = static_cast<char>(size);
  body.append(request);

  Slist headers;
  // As gRPC's own requests go: its user-agent, the encodings it decodes.
  bool ok = slist_add(headers, "Content-Type: application/grpc") && slist_add(headers, "TE: trailers") &&
            slist_add(headers, "grpc-accept-encoding: identity, deflate, gzip") &&
            slist_add(headers, "User-Agent: grpc-c++/" + grpc::Version() + " grpc-c/" +
                                   grpc_version_string() + " (linux; chttp2)") &&
            slist_add(headers, "Accept:") && slist_add(headers, "Expect:");
  if (time_left) ok = ok && slist_add(headers, "grpc-timeout: " + grpc_timeout(*time_left));
  for (const auto& [key, value] : call.metadata) {
    // Only what gRPC itself would send (call_context.h checks these).
    if (!is_legal_metadata_value(value)) return declined();
    ok = ok && slist_add(headers, key + ": " + value);
  }
  if (!ok) return declined();

  std::unique_ptr<CURL, void (*)(CURL*)> handle(api().easy_init(), [](CURL* c) { api().easy_cleanup(c); });
  if (!handle) return declined();
  CURL* c = handle.get();
  Transfer t;
  t.curl = c;
  t.sink = &sink;
  t.max_message = call.max_message;
  t.cancel = call.cancel;
  t.tls = tls;
  t.started = std::chrono::steady_clock::now();
  if (time_left) t.deadline = t.started + *time_left;
  char errbuf[CURL_ERROR_SIZE] = {0};

  auto& set = api().easy_setopt;
  set(c, CURLOPT_URL, url.c_str());
  set(c, CURLOPT_PROTOCOLS_STR, "http,https");
  set(c, CURLOPT_HTTP_VERSION,
      tls ? long{CURL_HTTP_VERSION_2TLS} : long{CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE});
  set(c, CURLOPT_NOSIGNAL, 1L);
  set(c, CURLOPT_PROXY, "");
  set(c, CURLOPT_NOPROXY, "*");
  set(c, CURLOPT_POST, 1L);
  set(c, CURLOPT_POSTFIELDS, body.data());
  set(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(c, CURLOPT_HTTPHEADER, headers.get());
  set(c, CURLOPT_HEADERFUNCTION, on_header);
  set(c, CURLOPT_HEADERDATA, &t);
  set(c, CURLOPT_WRITEFUNCTION, on_data);
  set(c, CURLOPT_WRITEDATA, &t);
  // Without the look before the request (libcurl before 7.80), the choice
  // could only be made after sending: gRPC makes the call instead.
  if (set(c, CURLOPT_PREREQFUNCTION, before_request) != CURLE_OK ||
      set(c, CURLOPT_PREREQDATA, &t) != CURLE_OK)
    return declined();
  // libcurl tells how a stream ended (a reset's code, GOAWAY) only in its
  // informational lines.
  set(c, CURLOPT_VERBOSE, 1L);
  set(c, CURLOPT_DEBUGFUNCTION, on_debug);
  set(c, CURLOPT_DEBUGDATA, &t);
  set(c, CURLOPT_ERRORBUFFER, errbuf);
  set(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  const long left_ms = time_left ? static_cast<long>(std::min<long long>(time_left->count(), LONG_MAX)) : 0;
  set(c, CURLOPT_CONNECTTIMEOUT_MS, time_left ? std::min(left_ms, kConnectLimitMs) : kConnectLimitMs);
  if (time_left) set(c, CURLOPT_TIMEOUT_MS, left_ms);
  if (tls) {
    // As gRPC verifies: its trust store's file alone.
    const std::string trust = trust_store_path();
    set(c, CURLOPT_CAINFO, trust.c_str());
    set(c, CURLOPT_CAPATH, nullptr);
  }
  set(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  set(c, CURLOPT_OPENSOCKETDATA, &t);
  set(c, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
  set(c, CURLOPT_CLOSESOCKETDATA, &t);
  if (call.cancel && call.cancel->cancelled()) return cancelled();

  const CURLcode rc = api().easy_perform(c);
  handle.reset();  // its connection closed: a cancel has no socket left to touch
  if (call.cancel && call.cancel->cancelled()) return cancelled();

  if (!t.sending) {
    // Nothing of the request went out.
    if (t.opening_failure) return FollowedEnd{.status = *t.opening_failure};
    if (rc == CURLE_OPERATION_TIMEDOUT && !t.declined) {
      if (t.deadline && std::chrono::steady_clock::now() >= *t.deadline)
        return FollowedEnd{.status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded")};
    }
    // No connection, a TLS failure, another kind of server: gRPC makes the
    // call itself and reports it in its words.
    return declined();
  }
  return FollowedEnd{.status = ending(t, rc), .left = t.left};
}

}  // namespace rz::rpc
