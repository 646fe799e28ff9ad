#include "rpc/followed_call.h"

#include <grpcpp/grpcpp.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/env.h"
#include "core/text.h"
#include "rpc/curl_api.h"

namespace rz::rpc {
namespace {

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

bool proxy_named() {
  for (const char* name :
       {"grpc_proxy", "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (env::get(name)) return true;
  }
  return false;
}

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

struct Transfer {
  CURL* curl = nullptr;
  const MessageSink* sink = nullptr;
  size_t max_message = 0;

  // The reply's head.
  bool head_done = false;
  bool grpc_reply = false;
  size_t head_bytes = 0;
  std::string content_type;
  std::optional<std::string> status_code;  // grpc-status, from the head or the trailers
  std::string status_message;

  // The message being put together: its header, then its bytes.
  std::string frame;
  size_t want = kFrameHeader;
  bool in_header = true;

  // Why we cut the transfer, where we did.
  std::optional<grpc::Status> failure;
  bool left = false;

  void header_line(std::string_view line) {
    head_bytes += line.size();
    if (line.rfind("HTTP/", 0) == 0) {
      // A new head (an interim reply's is dropped).
      content_type.clear();
      status_code.reset();
      status_message.clear();
      return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (!head_done && text::trim_ascii_space(line).empty()) end_of_head();
      return;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string value(text::trim_ascii_space(line.substr(colon + 1)));
    if (text::iequals(name, "content-type") && !head_done) content_type = value;
    if (text::iequals(name, "grpc-status")) status_code = value;
    if (text::iequals(name, "grpc-message"))
      status_message = text::percent_decoded(value);  // grpc-message is percent-encoded
  }

  void end_of_head() {
    long status = 0, version = 0;
    api().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return;  // an interim reply; the final head follows
    head_done = true;
    api().easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
    const bool grpc_type = content_type.rfind("application/grpc", 0) == 0 &&
                           (content_type.size() == 16 || content_type[16] == '+' || content_type[16] == ';');
    grpc_reply = status == 200 && version == CURL_HTTP_VERSION_2_0 && grpc_type;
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
        if (h[0] != 0) {
          // Only identity is accepted (grpc-accept-encoding).
          failure = grpc::Status(grpc::StatusCode::INTERNAL,
                                 "received a compressed message, which was not asked for");
          return false;
        }
        if (length > max_message) {
          failure = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (" +
                                                                           std::to_string(length) + " vs. " +
                                                                           std::to_string(max_message) + ")");
          return false;
        }
        frame.clear();
        frame.reserve(length);
        want = length;
        in_header = false;
        if (length != 0) continue;
      }
      // A whole message.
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
};

size_t on_header(char* p, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const size_t len = size * n;
  t->header_line(std::string_view(p, len));
  if (t->head_bytes > kMaxHead) return 0;
  // Anything but gRPC's reply is left to gRPC, unread.
  if (t->head_done && !t->grpc_reply) return 0;
  return len;
}

size_t on_data(char* p, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const size_t len = size * n;
  if (!t->head_done || !t->grpc_reply) return 0;
  return t->data(p, len) ? len : 0;
}

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() {
    if (list) api().slist_free_all(list);
  }
  bool add(const std::string& line) {
    curl_slist* next = api().slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

FollowedEnd declined() { return FollowedEnd{.declined = true}; }

// A fast stream's sink takes and gives back a message's worth of memory for
// each message (the output layers copy it). With glibc's starting limits
// each give-back shrinks the heap and each take grows it again, so every
// byte of the stream costs a fresh page: twice the time of the stream
// itself. glibc raises those limits on its own once a large block is given
// back, as gRPC's buffers do; nothing here does that, so they are set once,
// to what that rule gives for a 4 MiB block (a heap kept at most 8 MiB
// above what is in use).
void keep_heap_room() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  });
}

FollowedEnd cancelled() {
  return FollowedEnd{.status = grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"), .left = true};
}

curl_socket_t open_socket(void* arg, curlsocktype, curl_sockaddr* addr) {
  const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (!static_cast<FollowCancel*>(arg)->opened(fd)) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int close_socket(void* arg, curl_socket_t fd) {
  static_cast<FollowCancel*>(arg)->closed(fd);
  return ::close(fd);
}

}  // namespace

void FollowCancel::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  // Wakes libcurl's wait on the socket with its end; the descriptor stays
  // libcurl's to close.
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

bool FollowCancel::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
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

FollowedEnd follow(const FollowedCall& call, std::string_view request, const MessageSink& sink) {
  const http::CurlApi* curl_lib = http::curl_api();
  if (!curl_lib || proxy_named() || !plain_host_port(call.target) || call.method.empty() ||
      call.method.front() != '/')
    return declined();
  const curl_version_info_data* info = curl_lib->version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_HTTP2)) return declined();

  std::optional<std::chrono::milliseconds> left;
  if (call.deadline) {
    // Rounded up, and a millisecond more: libcurl counts from its own start
    // in whole milliseconds, and the call must not end before its deadline,
    // as gRPC's never does (a caller may compare the time with it).
    left = std::chrono::ceil<std::chrono::milliseconds>(*call.deadline - std::chrono::system_clock::now()) +
           std::chrono::milliseconds(1);
    // Past (or all but): gRPC fails it at once, in its own words.
    if (left->count() < 2) return declined();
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
  bool ok = headers.add("Content-Type: application/grpc") && headers.add("TE: trailers") &&
            headers.add("grpc-accept-encoding: identity") &&
            headers.add("User-Agent: grpc-c++/" + grpc::Version() + " (libcurl)") && headers.add("Accept:") &&
            headers.add("Expect:");
  if (left) ok = ok && headers.add("grpc-timeout: " + grpc_timeout(*left));
  for (const auto& [key, value] : call.metadata) {
    // Only what gRPC itself would send (call_context.h checks these).
    if (!is_legal_metadata_value(value)) return declined();
    ok = ok && headers.add(key + ": " + value);
  }
  if (!ok) return declined();

  std::unique_ptr<CURL, void (*)(CURL*)> handle(api().easy_init(), [](CURL* c) { api().easy_cleanup(c); });
  if (!handle) return declined();
  CURL* c = handle.get();
  Transfer t;
  t.curl = c;
  t.sink = &sink;
  t.max_message = call.max_message;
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
  set(c, CURLOPT_HTTPHEADER, headers.list);
  set(c, CURLOPT_HEADERFUNCTION, on_header);
  set(c, CURLOPT_HEADERDATA, &t);
  set(c, CURLOPT_WRITEFUNCTION, on_data);
  set(c, CURLOPT_WRITEDATA, &t);
  set(c, CURLOPT_ERRORBUFFER, errbuf);
  set(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  const long left_ms = left ? static_cast<long>(std::min<long long>(left->count(), LONG_MAX)) : 0;
  set(c, CURLOPT_CONNECTTIMEOUT_MS, left ? std::min(left_ms, kConnectLimitMs) : kConnectLimitMs);
  if (left) set(c, CURLOPT_TIMEOUT_MS, left_ms);
  if (tls) {
    // As gRPC verifies: its trust store's file alone.
    const std::string trust = trust_store_path();
    set(c, CURLOPT_CAINFO, trust.c_str());
    set(c, CURLOPT_CAPATH, nullptr);
  }

  if (call.cancel) {
    set(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    set(c, CURLOPT_OPENSOCKETDATA, call.cancel);
    set(c, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    set(c, CURLOPT_CLOSESOCKETDATA, call.cancel);
    if (call.cancel->cancelled()) return cancelled();
  }

  keep_heap_room();
  const CURLcode rc = api().easy_perform(c);
  handle.reset();  // its connection closed: a cancel has no socket left to touch
  if (call.cancel && call.cancel->cancelled()) return cancelled();

  if (t.left) return FollowedEnd{.left = true};
  if (t.failure) return FollowedEnd{.status = *t.failure};
  // Nothing of gRPC's came: gRPC makes the call itself.
  if (!t.head_done || !t.grpc_reply) return declined();

  if (t.status_code) {
    int code = 0;
    const std::string& s = *t.status_code;
    if (s.empty() || s.size() > 9 ||
        !std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return FollowedEnd{.status = grpc::Status(grpc::StatusCode::UNKNOWN, "invalid grpc-status: " + s)};
    code = std::stoi(s);
    if (code == 0 && !(t.frame.empty() && t.in_header))
      return FollowedEnd{.status = grpc::Status(grpc::StatusCode::INTERNAL, "stream ended within a message")};
    return FollowedEnd{.status = grpc::Status(static_cast<grpc::StatusCode>(code), t.status_message)};
  }
  if (rc == CURLE_OPERATION_TIMEDOUT && left)
    return FollowedEnd{.status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded")};
  const std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(api().easy_strerror(rc));
  if (rc != CURLE_OK) return FollowedEnd{.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, why)};
  return FollowedEnd{.status = grpc::Status(grpc::StatusCode::INTERNAL, "stream ended without a status")};
}

}  // namespace rz::rpc
