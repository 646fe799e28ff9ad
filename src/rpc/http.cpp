#include "rpc/http.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/text.h"
#include "rpc/curl_api.h"

namespace rz::http {
namespace {

// Only called once curl_api() has loaded the library.
const CurlApi& api() { return *curl_api(); }

std::string lower(std::string_view s) { return text::to_lower(s); }

// "POST" -> "Post", the way errors name the request.
std::string method_word(std::string_view method) {
  std::string out = lower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

struct Transfer {
  const Request* request;
  Response response;
  bool too_large = false;
  bool sink_stopped = false;
};

// Whether the body of the reply whose headers have come is collected in
// Response::body (else it goes to the sink).
bool collected(const Transfer& t) {
  const Request& req = *t.request;
  return !req.body_sink || (t.response.status >= 400 && req.error_bodies == Request::ErrorBodies::Collect);
}

// Whether that body is cut at max_error_body rather than bounded by max_body.
bool cut_error_body(const Transfer& t) { return t.response.status >= 400 && t.request->max_error_body > 0; }

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const Request& req = *t->request;
  if (!collected(*t)) {
    if (!req.body_sink(std::string_view(data, n))) {
      t->sink_stopped = true;
      return 0;
    }
    return n;
  }
  if (cut_error_body(*t)) {
    const size_t room = req.max_error_body - std::min(req.max_error_body, t->response.body.size());
    if (n > room) {
      // Enough to say what went wrong; stop reading the rest.
      t->response.body.append(data, room);
      t->response.body_cut = true;
      return 0;
    }
    t->response.body.append(data, n);
    return n;
  }
  if (req.max_body > 0 && t->response.body.size() + n > req.max_body) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

// True (and the transfer marked too large) when the reply whose headers
// just ended announces a collected body beyond max_body: it fails before a
// byte of it is read.
bool too_long_announced(Transfer& t) {
  const Request& req = *t.request;
  const long status = t.response.status;
  // Interim replies and redirects carry no body of ours; a HEAD reply's
  // length is that of a body never sent.
  if (req.max_body == 0 || status < 200 || (status >= 300 && status < 400) || req.method == "HEAD")
    return false;
  if (!collected(t) || cut_error_body(t)) return false;
  const auto length = t.response.header("Content-Length");
  if (!length || length->empty()) return false;
  unsigned long long announced = 0;
  for (char c : *length) {
    if (c < '0' || c > '9') return false;
    // Saturates: any length this long is too long.
    announced =
        announced > (ULLONG_MAX - 9) / 10 ? ULLONG_MAX : announced * 10 + static_cast<unsigned>(c - '0');
  }
  if (announced <= req.max_body) return false;
  t.too_large = true;
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A new status line starts the headers of the next response (a redirect
  // or an interim reply): only the final response's headers are kept.
  if (line.substr(0, 5) == "HTTP/") {
    t->response.headers.clear();
    // "HTTP/1.1 206 Partial Content": the body callback needs the status.
    const size_t sp = line.find(' ');
    long status = 0;
    for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      status = status * 10 + (line[i] - '0');
    }
    t->response.status = status;
    if (t->request->on_status) t->request->on_status(status);
    return n;
  }
  if (line.empty()) return too_long_announced(*t) ? 0 : n;  // the end of a reply's headers
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* req = static_cast<const Request*>(user);
  return req->cancelled && req->cancelled() ? 1 : 0;
}

bool valid_header_value(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

size_t on_read(char* buf, size_t size, size_t count, void* user) {
  auto* req = static_cast<const Request*>(user);
  static_assert(kAbortUpload == CURL_READFUNC_ABORT);
  return req->body_reader(buf, size * count);
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* req = static_cast<const Request*>(user);
  // libcurl only rewinds to the start (to re-send after a redirect).
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  return req->body_rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// One DNS and TLS session cache for every handle of the process. The
// connection cache is not shared: libcurl does not support sharing it
// between threads that transfer at once; each pooled handle keeps its own
// connections alive instead.
class Share {
 public:
  Share() : share_(api().share_init()) {
    if (share_ == nullptr) return;
    api().share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock);
    api().share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    api().share_setopt(share_, CURLSHOPT_USERDATA, this);
    api().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    api().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->mutex(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->mutex(data).unlock();
  }
  std::mutex& mutex(curl_lock_data data) {
    const auto i = static_cast<size_t>(data);
    return locks_[i < kLocks ? i : 0];
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  std::mutex locks_[kLocks];
};

// Idle handles, reused after curl_easy_reset (which keeps their live
// connections, so a run of requests to one server stays on one connection).
class HandlePool {
 public:
  CURL* acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    return api().easy_init();
  }
  void release(CURL* c) {
    api().easy_reset(c);
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(c);
        return;
      }
    }
    api().easy_cleanup(c);
  }

 private:
  static constexpr size_t kMaxIdle = 16;
  std::mutex mu_;
  std::vector<CURL*> idle_;  // never freed: they live as long as the process
};

// Both live for the process: handles may still be in use while static
// objects are destroyed at exit.
Share& share() {
  static Share* s = new Share();
  return *s;
}
HandlePool& pool() {
  static HandlePool* p = new HandlePool();
  return *p;
}

struct PooledHandle {
  void operator()(CURL* c) const { pool().release(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { api().slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { api().url_cleanup(u); }
};

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (api().url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  api().free(value);
  return out;
}

bool is_loopback_host(const std::string& host) {
  std::string h = lower(host);
  if (h == "localhost" || h == "[::1]") return true;
  // 127.0.0.0/8 in dotted form.
  if (h.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// Scheme, host and port of `url` ("" when it does not parse).
std::string origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(api().url());
  if (!u || api().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  const std::string scheme = lower(url_part(u.get(), CURLUPART_SCHEME));
  const std::string host = lower(url_part(u.get(), CURLUPART_HOST));
  const std::string port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty()) return {};
  return scheme + "://" + host + ":" + port;
}

// Direct GETs (get_into): libcurl opens the connection, the exchange on it is
// plain HTTP/1.1 spoken here, so the body lands where the caller wants it.

// libcurl applies these variables itself; a request they may concern goes
// through perform().
bool proxy_in_environment() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

struct Target {
  std::string origin;     // "scheme://authority", lower case: the pool's key
  std::string authority;  // as written: the Host header
  std::string path;       // path and query as formed
};

// Nullopt for a URL this path leaves to perform(): user info, an odd scheme,
// or characters a request line cannot carry.
std::optional<Target> split_url(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  const std::string scheme = lower(std::string_view(url).substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const size_t begin = scheme_end + 3;
  size_t end = url.find_first_of("/?#", begin);
  if (end == std::string::npos) end = url.size();
  Target t;
  t.authority = url.substr(begin, end - begin);
  if (t.authority.empty() || t.authority.find('@') != std::string::npos) return std::nullopt;
  t.origin = scheme + "://" + lower(t.authority);
  const size_t fragment = url.find('#', end);
  t.path = url.substr(end, fragment == std::string::npos ? std::string::npos : fragment - end);
  if (t.path.empty() || t.path[0] == '?') t.path.insert(0, "/");
  for (char ch : t.path + t.authority) {
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return std::nullopt;
  }
  return t;
}

constexpr long kDirectRecvSize = 1L << 20;

struct DirectConn {
  CURL* curl = nullptr;
  curl_socket_t fd = CURL_SOCKET_BAD;
  bool reused = false;
};

// Whether a kept plain connection is still quiet: a peer that closed it (or
// sent what nobody asked for) makes it readable. Not for TLS, whose peers
// may send session tickets after the handshake.
bool still_quiet(curl_socket_t fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Idle direct connections, by origin; a handle holds exactly one.
class DirectPool {
 public:
  std::optional<DirectConn> take(const std::string& origin, bool plain) {
    for (;;) {
      DirectConn conn;
      {
        std::lock_guard lock(mu_);
        auto found =
            std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& i) { return i.origin == origin; });
        if (found == idle_.rend()) return std::nullopt;
        conn = found->conn;
        idle_.erase(std::next(found).base());
      }
      if (!plain || still_quiet(conn.fd)) {
        conn.reused = true;
        return conn;
      }
      api().easy_cleanup(conn.curl);
    }
  }
  void give_back(const std::string& origin, DirectConn conn) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back({origin, conn});
        return;
      }
    }
    api().easy_cleanup(conn.curl);
  }

 private:
  struct Idle {
    std::string origin;
    DirectConn conn;
  };
  static constexpr size_t kMaxIdle = 16;
  std::mutex mu_;
  std::vector<Idle> idle_;  // never freed: they live as long as the process
};

DirectPool& direct_pool() {
  static DirectPool* p = new DirectPool();
  return *p;
}

// A transport failure's reason as perform() words it.
std::string failure_reason(CURLcode rc, const char* errbuf, const Request& req, bool deadline_bound) {
  if (rc == CURLE_OPERATION_TIMEDOUT && deadline_bound) return "context deadline exceeded";
  if (rc == CURLE_ABORTED_BY_CALLBACK && req.cancelled) return "context canceled";
  return errbuf[0] != '\0' ? std::string(errbuf) : std::string(api().easy_strerror(rc));
}

// A new connection to the target's origin (a TLS one verified as perform()
// verifies it), within the request's limits to connect.
Result<DirectConn> open_direct(const Request& req, const Target& target, const std::string& what) {
  using Clock = std::chrono::steady_clock;
  CURL* c = api().easy_init();
  if (c == nullptr) return Error(what + "cannot create an HTTP handle");
  char errbuf[CURL_ERROR_SIZE] = {0};
  if (share().get() != nullptr) api().easy_setopt(c, CURLOPT_SHARE, share().get());
  api().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const std::string url = target.origin.substr(0, target.origin.find("://") + 3) + target.authority + "/";
  api().easy_setopt(c, CURLOPT_URL, url.c_str());
  api().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  api().easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  // curl_easy_recv takes at most this much per call (16 KiB by default):
  // a large body then comes in a few calls rather than dozens.
  api().easy_setopt(c, CURLOPT_BUFFERSIZE, kDirectRecvSize);
  if (req.timeouts.connect.count() > 0) {
    api().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.timeouts.connect.count()));
  }
  bool deadline_bound = false;
  if (req.deadline) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto left = duration_cast<milliseconds>(*req.deadline - Clock::now()).count();
    api().easy_setopt(c, CURLOPT_TIMEOUT_MS,
                      static_cast<long>(std::clamp<decltype(left)>(left, 1, LONG_MAX)));
    deadline_bound = true;
  }
  if (req.cancelled) {
    api().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    api().easy_setopt(c, CURLOPT_XFERINFODATA, &req);
    api().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  const CURLcode rc = api().easy_perform(c);
  std::string reason = rc == CURLE_OK ? std::string() : failure_reason(rc, errbuf, req, deadline_bound);
  // Nothing below may point at this frame or the request once it is pooled.
  api().easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  api().easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  api().easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (rc == CURLE_OK &&
      (api().easy_getinfo(c, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)) {
    reason = "connection lost after it was opened";
  }
  if (!reason.empty()) {
    api().easy_cleanup(c);
    return Error(what + reason);
  }
  return DirectConn{c, fd, false};
}

// One request and its reply on a direct connection.
class Exchange {
 public:
  Exchange(const Request& req, DirectConn& conn, const std::string& what)
      : req_(req), conn_(conn), what_(what), last_progress_(Clock::now()), start_(last_progress_) {}

  // Whether the connection may carry the next request.
  bool keep() const { return keep_; }
  // Whether any byte of a reply came (a kept connection the peer had closed
  // answers nothing).
  bool answered() const { return answered_; }

  Result<std::optional<Response>> run(const std::string& request_text, char* buf, size_t capacity,
                                      uint64_t range_offset, size_t& received) {
    if (Status err = send_all(request_text)) return std::move(*err);
    Response res;
    char head[16384];
    size_t have = 0;
    size_t head_len = 0;
    bool http11 = false;
    // Interim replies (100 Continue) come before the final one.
    for (;;) {
      const std::string_view seen(head, have);
      const size_t end = seen.find("\r\n\r\n");
      if (end != std::string_view::npos) {
        head_len = end + 4;
        auto status = parse_status(seen.substr(0, end), http11);
        if (!status) return Error(what_ + "unsupported reply from server");
        if (*status >= 200) {
          res.status = *status;
          parse_fields(seen.substr(0, end), res.headers);
          break;
        }
        std::memmove(head, head + head_len, have - head_len);
        have -= head_len;
        continue;
      }
      if (have == sizeof head) return std::optional<Response>();  // headers beyond a storage reply: perform()
      auto n = recv_some(head + have, sizeof head - have);
      if (!n) return n.error();
      if (*n == 0) {
        return Error(what_ +
                     (have == 0 ? "Empty reply from server" : "connection closed in the reply's headers"));
      }
      answered_ = true;
      have += *n;
    }
    if (req_.on_status) req_.on_status(res.status);

    const auto length = content_length(res);
    const auto coding = res.header("Content-Encoding");
    const bool plain_body = !res.header("Transfer-Encoding") && (!coding || lower(*coding) == "identity");
    const bool closes =
        !http11 || lower(res.header("Connection").value_or("")).find("close") != std::string::npos;
    std::string_view early(head + head_len, have - head_len);  // body bytes that came with the headers

    if (res.status >= 400 && req_.max_error_body > 0 && plain_body && length) {
      const uint64_t keep_bytes = std::min<uint64_t>(*length, req_.max_error_body);
      res.body.assign(early.substr(0, static_cast<size_t>(std::min<uint64_t>(keep_bytes, early.size()))));
      while (res.body.size() < keep_bytes) {
        char piece[4096];
        auto n = recv_some(
            piece, static_cast<size_t>(std::min<uint64_t>(sizeof piece, keep_bytes - res.body.size())));
        if (!n) return n.error();
        if (*n == 0) return Error(what_ + "transfer closed with outstanding read data remaining");
        res.body.append(piece, *n);
      }
      res.body_cut = *length > keep_bytes;
      keep_ = !closes && !res.body_cut && early.size() <= *length;
      return std::optional<Response>(std::move(res));
    }
    if (res.status < 200 || res.status >= 300 || !plain_body || (res.status != 204 && !length)) {
      return std::optional<Response>();
    }
    const uint64_t total = res.status == 204 ? 0 : *length;
    // A reply that ignored the range holds the whole body: pass over what
    // comes before the range, in the caller's buffer.
    const uint64_t passed_over = std::min<uint64_t>(res.status == 206 ? 0 : range_offset, total);
    uint64_t skip = passed_over;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(total - skip, capacity));
    if (early.size() > total) return Error(what_ + "more bytes than the reply's length");
    const size_t early_skip = static_cast<size_t>(std::min<uint64_t>(skip, early.size()));
    early.remove_prefix(early_skip);
    skip -= early_skip;
    char scratch[4096];
    while (skip > 0) {
      char* const into = capacity > 0 ? buf : scratch;
      const size_t room = capacity > 0 ? capacity : sizeof scratch;
      auto n = recv_some(into, static_cast<size_t>(std::min<uint64_t>(room, skip)));
      if (!n) return n.error();
      if (*n == 0) return Error(what_ + "transfer closed with outstanding read data remaining");
      skip -= *n;
    }
    received = std::min(early.size(), want);
    std::memcpy(buf, early.data(), received);
    while (received < want) {
      auto n = recv_some(buf + received, want - received);
      if (!n) return n.error();
      if (*n == 0) {
        return Error(what_ + "transfer closed with " + std::to_string(want - received) +
                     " bytes remaining to read");
      }
      received += *n;
    }
    // The rest of a longer body is never read: the connection goes with it.
    res.body_cut = passed_over + received < total;
    keep_ = !closes && !res.body_cut;
    return std::optional<Response>(std::move(res));
  }

 private:
  using Clock = std::chrono::steady_clock;

  // "HTTP/1.1 206 Partial Content" (first line of `block`): the status.
  static std::optional<long> parse_status(std::string_view block, bool& http11) {
    const std::string_view line = block.substr(0, block.find("\r\n"));
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return std::nullopt;
    http11 = line[7] == '1';
    long status = 0;
    for (size_t i = 9; i < 12; ++i) {
      if (line[i] < '0' || line[i] > '9') return std::nullopt;
      status = status * 10 + (line[i] - '0');
    }
    return status;
  }

  static void parse_fields(std::string_view block, Fields& out) {
    size_t at = block.find("\r\n");
    while (at != std::string_view::npos) {
      at += 2;
      const size_t next = block.find("\r\n", at);
      const std::string_view line = block.substr(at, next == std::string_view::npos ? block.npos : next - at);
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
      at = next;
    }
  }

  static std::optional<uint64_t> content_length(const Response& res) {
    const auto text = res.header("Content-Length");
    if (!text || text->empty() || text->size() > 18) return std::nullopt;
    uint64_t n = 0;
    for (char ch : *text) {
      if (ch < '0' || ch > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(ch - '0');
    }
    return n;
  }

  Status send_all(std::string_view data) {
    while (!data.empty()) {
      size_t n = 0;
      const CURLcode rc = api().easy_send(conn_.curl, data.data(), data.size(), &n);
      if (rc == CURLE_OK) {
        data.remove_prefix(n);
      } else if (rc != CURLE_AGAIN) {
        return Error(what_ + api().easy_strerror(rc));
      } else if (Status err = wait(POLLOUT)) {
        return err;
      }
    }
    return {};
  }

  // Up to `len` bytes into `dst`; 0 once the peer closed the connection.
  Result<size_t> recv_some(char* dst, size_t len) {
    for (;;) {
      size_t n = 0;
      const CURLcode rc = api().easy_recv(conn_.curl, dst, len, &n);
      if (rc == CURLE_OK) {
        last_progress_ = Clock::now();
        return n;
      }
      if (rc != CURLE_AGAIN) return Error(what_ + api().easy_strerror(rc));
      if (Status err = wait(POLLIN)) return std::move(*err);
    }
  }

  // Until the socket is ready, within the request's deadline, total time,
  // cancellation and low-speed limit.
  Status wait(short events) {
    using std::chrono::milliseconds;
    for (;;) {
      if (req_.cancelled && req_.cancelled()) return Error(what_ + "context canceled");
      const auto now = Clock::now();
      auto until = now + std::chrono::seconds(1);
      if (req_.cancelled) until = std::min(until, now + milliseconds(100));
      if (req_.deadline) {
        if (now >= *req_.deadline) return Error(what_ + "context deadline exceeded");
        until = std::min(until, *req_.deadline);
      }
      if (req_.timeouts.total.count() > 0) {
        if (now >= start_ + req_.timeouts.total) {
          return Error(what_ + "Operation timed out after " + std::to_string(req_.timeouts.total.count()) +
                       " milliseconds");
        }
        until = std::min(until, start_ + req_.timeouts.total);
      }
      if (req_.low_speed && req_.low_speed->period.count() > 0) {
        const auto stall_end = last_progress_ + req_.low_speed->period;
        if (now >= stall_end) {
          return Error(what_ + "Operation too slow. Less than " +
                       std::to_string(req_.low_speed->bytes_per_second) + " bytes/sec transferred the last " +
                       std::to_string(req_.low_speed->period.count()) + " seconds");
        }
        until = std::min(until, stall_end);
      }
      const auto left = std::chrono::duration_cast<milliseconds>(until - now).count() + 1;
      pollfd p{conn_.fd, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0) return {};
      if (r < 0 && errno != EINTR) return Error(what_ + std::strerror(errno));
    }
  }

  const Request& req_;
  DirectConn& conn_;
  const std::string& what_;
  Clock::time_point last_progress_;
  const Clock::time_point start_;
  bool keep_ = false;
  bool answered_ = false;
};
using Clock = std::chrono::steady_clock;

// Which protocols a request and its redirects may use, and the checks of
// the peer that are never relaxed.
void set_protocol_rules(CURL* c, const Request& req) {
  api().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // An https request must not be redirected to plain http (its body may
  // hold credentials).
  const bool https = lower(req.url).rfind("https:", 0) == 0;
  api().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  // Kept to one origin, redirects are followed by follow_same_origin rather
  // than by curl, which would follow them anywhere.
  const bool same_origin = req.redirects == Redirects::SameOrigin;
  api().easy_setopt(c, CURLOPT_FOLLOWLOCATION, same_origin ? 0L : 1L);
  api().easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  api().easy_setopt(c, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  api().easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  api().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  api().easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
}

// The time limits of a request: connect, total (the tighter of the
// request's own limit and the caller's deadline; at least 1 ms, as 0 would
// mean no limit), low speed, and cancellation. Returns whether the total
// limit is the caller's deadline, so that running out of it is worded as
// such.
bool set_limits(CURL* c, const Request& req) {
  if (req.timeouts.connect.count() > 0) {
    api().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.timeouts.connect.count()));
  }
  long total_ms = static_cast<long>(req.timeouts.total.count());
  bool deadline_bound = false;
  if (req.deadline) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto left = duration_cast<milliseconds>(*req.deadline - Clock::now()).count();
    const long left_ms = static_cast<long>(std::clamp<decltype(left)>(left, 1, LONG_MAX));
    if (total_ms <= 0 || left_ms <= total_ms) {
      total_ms = left_ms;
      deadline_bound = true;
    }
  }
  if (total_ms > 0) api().easy_setopt(c, CURLOPT_TIMEOUT_MS, total_ms);
  if (req.low_speed) {
    api().easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, req.low_speed->bytes_per_second);
    api().easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed->period.count()));
  }
  if (req.cancelled) {
    api().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    api().easy_setopt(c, CURLOPT_XFERINFODATA, &req);
    api().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  return deadline_bound;
}

// The method and the body (in memory or streamed from the request's
// reader). Returns whether the request sends a body.
bool set_method_and_body(CURL* c, const Request& req) {
  const std::string method = req.method.empty() ? "GET" : req.method;
  const bool has_body =
      req.body_reader || !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    api().easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (!has_body) {
    api().easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (method != "GET") api().easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    api().easy_setopt(c, CURLOPT_POST, 1L);
    if (req.body_reader) {
      api().easy_setopt(c, CURLOPT_READFUNCTION, on_read);
      api().easy_setopt(c, CURLOPT_READDATA, &req);
      if (req.body_rewind) {
        api().easy_setopt(c, CURLOPT_SEEKFUNCTION, on_seek);
        api().easy_setopt(c, CURLOPT_SEEKDATA, &req);
      }
      api().easy_setopt(
          c, CURLOPT_POSTFIELDSIZE_LARGE,
          req.body_size ? static_cast<curl_off_t>(*req.body_size) : static_cast<curl_off_t>(-1));
    } else {
      api().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      api().easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (method != "POST") api().easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return has_body;
}

// The request's headers, and the ones libcurl would add on its own turned
// off where they do not fit.
std::unique_ptr<curl_slist, SlistDeleter> header_list(const Request& req, bool has_body) {
  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = api().slist_append(list, (k + ": " + v).c_str());
  // No 100-continue round trip before small bodies.
  if (has_body) list = api().slist_append(list, "Expect:");
  // libcurl labels every body a form unless told otherwise; a body goes
  // with the type its caller gave, or none.
  if (has_body && !std::any_of(req.headers.begin(), req.headers.end(),
                               [](const auto& h) { return lower(h.first) == "content-type"; })) {
    list = api().slist_append(list, "Content-Type:");
  }
  return std::unique_ptr<curl_slist, SlistDeleter>(list);
}

// Follows redirects within the request's origin (at most 10) for requests
// with no streamed body; returns the outcome of the last transfer.
CURLcode follow_same_origin(CURL* c, const Request& req, Transfer& t, CURLcode rc) {
  if (req.body_reader || req.body_sink) return rc;
  const std::string origin = origin_of(req.url);
  for (int hops = 0; rc == CURLE_OK && hops < 10; ++hops) {
    long status = 0;
    api().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    if (status < 300 || status > 399 || api().easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        location == nullptr) {
      break;
    }
    const std::string next(location);
    if (origin.empty() || origin_of(next) != origin) break;
    t.response = Response{};
    api().easy_setopt(c, CURLOPT_URL, next.c_str());
    rc = api().easy_perform(c);
  }
  return rc;
}

// Why a transfer failed, in the words callers and users read.
std::string failure_reason(const Request& req, const Transfer& t, CURLcode rc, bool deadline_bound,
                           const char* errbuf) {
  if (t.too_large) {
    return "reply body larger than " +
           (req.max_body_text.empty() ? std::to_string(req.max_body) + " bytes" : req.max_body_text);
  }
  if (t.sink_stopped) return "reply body aborted by the reader";
  if (rc == CURLE_OPERATION_TIMEDOUT && deadline_bound) return "context deadline exceeded";
  if (rc == CURLE_ABORTED_BY_CALLBACK && req.cancelled) return "context canceled";
  return errbuf[0] != '\0' ? std::string(errbuf) : std::string(api().easy_strerror(rc));
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::iequals(k, name)) return v;
  }
  return std::nullopt;
}

Result<Response> perform(const Request& req) {
  const std::string what = method_word(req.method) + " \"" + req.url + "\": ";
  std::string load_error;
  if (curl_api(&load_error) == nullptr) return Error(what + load_error);
  for (const auto& [k, v] : req.headers) {
    if (!valid_header_value(v) || !valid_header_value(k))
      return Error(what + "invalid header value for " + k);
  }
  if (req.deadline && Clock::now() >= *req.deadline) return Error(what + "context deadline exceeded");
  if (req.cancelled && req.cancelled()) return Error(what + "context canceled");
  std::unique_ptr<CURL, PooledHandle> curl(pool().acquire());
  if (!curl) return Error(what + "cannot create an HTTP handle");
  CURL* c = curl.get();
  if (share().get() != nullptr) api().easy_setopt(c, CURLOPT_SHARE, share().get());

  Transfer t{&req, {}, false, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  api().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api().easy_setopt(c, CURLOPT_URL, req.url.c_str());
  api().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  set_protocol_rules(c, req);
  const bool deadline_bound = set_limits(c, req);
  const bool has_body = set_method_and_body(c, req);
  std::unique_ptr<curl_slist, SlistDeleter> headers = header_list(req, has_body);
  if (headers) api().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  // Streamed bodies are large (object reads and uploads): fewer, larger pieces.
  if (req.body_sink) api().easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (req.body_reader) api().easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  api().easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  api().easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api().easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  api().easy_setopt(c, CURLOPT_HEADERDATA, &t);

  CURLcode rc = api().easy_perform(c);
  if (req.redirects == Redirects::SameOrigin) rc = follow_same_origin(c, req, t, rc);
  if (rc != CURLE_OK && !t.response.body_cut) {
    return Error(what + failure_reason(req, t, rc, deadline_bound, errbuf));
  }
  api().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  return std::move(t.response);
}

Result<std::optional<Response>> get_into(const Request& req, char* buf, size_t capacity, size_t& received,
                                         uint64_t range_offset) {
  received = 0;
  const std::string what = method_word(req.method.empty() ? "GET" : req.method) + " \"" + req.url + "\": ";
  std::string load_error;
  if (curl_api(&load_error) == nullptr) return Error(what + load_error);
  if ((!req.method.empty() && req.method != "GET") || !req.body.empty() || req.body_reader ||
      proxy_in_environment()) {
    return std::optional<Response>();
  }
  for (const auto& [k, v] : req.headers) {
    if (!valid_header_value(v) || !valid_header_value(k))
      return Error(what + "invalid header value for " + k);
  }
  if (req.deadline && std::chrono::steady_clock::now() >= *req.deadline) {
    return Error(what + "context deadline exceeded");
  }
  if (req.cancelled && req.cancelled()) return Error(what + "context canceled");
  const auto target = split_url(req.url);
  if (!target) return std::optional<Response>();

  // As libcurl words it, less Accept-Encoding: the body must arrive as it
  // is stored. A header without a value is one the caller turned off.
  std::string text = "GET " + target->path + " HTTP/1.1\r\nHost: " + target->authority + "\r\n";
  const bool own_accept = std::any_of(req.headers.begin(), req.headers.end(),
                                      [](const auto& h) { return lower(h.first) == "accept"; });
  if (!own_accept) text += "Accept: */*\r\n";
  for (const auto& [k, v] : req.headers) {
    if (!v.empty()) text += k + ": " + v + "\r\n";
  }
  text += "\r\n";

  const bool plain = target->origin.rfind("http:", 0) == 0;
  for (int attempt = 0;; ++attempt) {
    std::optional<DirectConn> conn;
    if (attempt == 0) conn = direct_pool().take(target->origin, plain);
    if (!conn) {
      auto fresh = open_direct(req, *target, what);
      if (!fresh) return fresh.error();
      conn = *fresh;
    }
    Exchange exchange(req, *conn, what);
    auto result = exchange.run(text, buf, capacity, range_offset, received);
    if (exchange.keep() && result && *result) {
      direct_pool().give_back(target->origin, *conn);
    } else {
      api().easy_cleanup(conn->curl);
    }
    // A kept connection the peer closed meanwhile: once more on a new one.
    if (!result && conn->reused && !exchange.answered() && attempt == 0) continue;
    return result;
  }
}

Status check_url(const std::string& url) {
  const std::string what = "parse \"" + url + "\": ";
  std::string load_error;
  if (curl_api(&load_error) == nullptr) return Error(what + load_error);
  std::unique_ptr<CURLU, UrlDeleter> u(api().url());
  if (!u) return Error(what + "out of memory");
  const CURLUcode rc = api().url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Error(what + api().url_strerror(rc));
  const std::string scheme = lower(url_part(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return Error(what + "unsupported protocol scheme");
  return {};
}

std::string form_encode(Fields fields) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto escape = [](std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : s) {
      if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
        out.push_back(static_cast<char>(ch));
      } else if (ch == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(hex[ch >> 4]);
        out.push_back(hex[ch & 15]);
      }
    }
    return out;
  };
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body.push_back('&');
    body += escape(k);
    body.push_back('=');
    body += escape(v);
  }
  return body;
}

Result<Response> post_form(const std::string& url, const Fields& fields, Timeouts timeouts) {
  Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = form_encode(fields);
  req.timeouts = timeouts;
  req.max_body = kMaxJsonReply;
  req.redirects = Redirects::SameOrigin;
  return perform(req);
}

bool is_secure_or_loopback(std::string_view url) {
  if (curl_api() == nullptr) return false;
  std::unique_ptr<CURLU, UrlDeleter> u(api().url());
  if (!u) return false;
  const std::string text(url);
  if (api().url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  const std::string scheme = lower(url_part(u.get(), CURLUPART_SCHEME));
  if (scheme == "https") return true;
  return scheme == "http" && is_loopback_host(url_part(u.get(), CURLUPART_HOST));
}

}  // namespace rz::http
