#include "rpc/http.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "rpc/http_common.h"

namespace rz::http {

namespace {

using namespace detail;

struct Transfer {
  const Request* request;
  CURL* curl;
  Response response;
  bool too_large = false;
  bool sink_stopped = false;
  // Something of a reply reached the callbacks (a status line, body bytes):
  // the transfer can no longer be sent again unseen.
  bool replied = false;
  // A request that may not be sent twice went to the server and no reply
  // has come since: it is not sent again (should libcurl try), and a
  // connection that ends now ends with no reply.
  bool awaiting_reply = false;
  bool not_sent_again = false;
  std::optional<std::string> refused;  // why the reply's head was refused
  // The bytes a 206 to a ranged request may still bring (its range's),
  // unless they come encoded.
  std::optional<uint64_t> range_left;
  // The OpenSSL session of the connection the last reply came on; opaque:
  // a TLS connection whose unread bytes cannot be told.
  const void* tls = nullptr;
  bool tls_opaque = false;
};

// Notes the TLS session of the connection a reply comes on (libcurl tells
// it only while the transfer runs).
void note_tls(Transfer& t) {
  curl_tlssessioninfo* info = nullptr;
  t.tls = nullptr;
  t.tls_opaque = false;
  if (api().easy_getinfo(t.curl, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->internals == nullptr) {
    return;
  }
  if (info->backend == CURLSSLBACKEND_OPENSSL && api().ssl_has_pending != nullptr) {
    t.tls = info->internals;
  } else {
    t.tls_opaque = true;
  }
}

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
  t->replied = true;
  if (t->range_left) {
    // A body without a length (chunked) that runs past its range: none of
    // the bytes past it are the object's.
    if (n > *t->range_left) {
      t->refused = "reply body runs past its Content-Range";
      return 0;
    }
    *t->range_left -= n;
  }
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
  const auto announced = content_length(t.response);
  if (!announced || *announced <= req.max_body) return false;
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
    t->range_left.reset();
    t->replied = true;
    t->awaiting_reply = false;
    note_tls(*t);
    // The body callback needs the status (libcurl has checked the line).
    const auto head = status_line(line);
    t->response.status = head ? head->status : 0;
    if (t->request->on_status) t->request->on_status(t->response.status);
    return n;
  }
  if (line.empty()) {  // the end of a reply's headers
    ReplyHead head = check_reply(*t->request, t->response);
    t->refused = std::move(head.refused);
    // A body libcurl decodes is no longer counted in the range's bytes.
    const auto coding = t->response.header("Content-Encoding");
    if (!coding || lower(*coding) == "identity") t->range_left = head.range_length;
    return t->refused || too_long_announced(*t) ? 0 : n;
  }
  if (const auto field = header_field(line)) t->response.headers.emplace_back(field->first, field->second);
  return n;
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

// Called as each request of the transfer is about to go: the first, one
// after a redirect, and one libcurl sends again when a connection ended with
// no reply (a kept one, or an HTTP/2 stream the server refused). The last
// may reach the server twice: never for a request that is not idempotent.
int on_send(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->awaiting_reply) {
    t->not_sent_again = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->awaiting_reply = true;
  return CURL_PREREQFUNC_OK;
}

// A request that is not idempotent goes on a handle that keeps no
// connection (from unconnected_pool()) and on new connections closed after
// their reply, the request after a redirect included. A kept connection may
// be closed by its server as the request goes (its idle time up), and a
// connection closed with no reply cannot tell that from a server that acted
// on the request and died: such a request is never sent twice, so it must
// never meet one. libcurl sends nothing again on a new connection; on_send
// stops it should it try.
void send_once(CURL* c, Transfer& t) {
  api().easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  if (api().easy_setopt(c, CURLOPT_PREREQFUNCTION, on_send) == CURLE_OK) {
    api().easy_setopt(c, CURLOPT_PREREQDATA, &t);
  }
}

// The failures of a request that got nothing of a reply on its connection:
// closed or reset by the server, or over HTTP/2 ended (GOAWAY, a refused or
// reset stream) before a byte of the reply.
bool no_reply(CURLcode rc) {
  return rc == CURLE_GOT_NOTHING || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_HTTP2 ||
         rc == CURLE_HTTP2_STREAM;
}

// The connection a handle's last transfer kept alive, if any.
struct Kept {
  curl_socket_t fd = CURL_SOCKET_BAD;
  bool http2 = false;
};
Kept kept_connection(CURL* c) {
  long version = 0;
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (api().easy_getinfo(c, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
      (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1 &&
       version != CURL_HTTP_VERSION_2_0) ||
      api().easy_getinfo(c, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK) {
    return {};
  }
  return {fd, version == CURL_HTTP_VERSION_2_0};
}

// Whether a kept connection has bytes waiting, or was closed. On HTTP/1,
// bytes after the end of a reply (a body that ran past its length, say)
// would be read as the next request's reply; libcurl checks a kept plain
// connection this way but reuses a TLS one with bytes waiting. On HTTP/2,
// an idle connection's server has nothing to say but that it is going (a
// GOAWAY, or the close): a request sent on it would be refused, or wait for
// a reply that never comes.
bool unsettled(curl_socket_t fd) {
  if (fd == CURL_SOCKET_BAD) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// Idle handles, reused after curl_easy_reset (which keeps their live
// connections, so a run of requests to one server stays on one connection).
// A handle whose kept connection is not quiet is closed instead, with its
// connections, before it is reused; one with HTTP/1 already when it comes
// back (an HTTP/2 server may still be sending frames of the stream just
// ended).
class HandlePool {
 public:
  CURL* acquire() {
    const auto idle =
        idle_.take([](const Idle&) { return true; }, [](const Idle& i) { return !unsettled(i.kept.fd); });
    return idle ? idle->curl : api().easy_init();
  }
  void release(CURL* c) {
    const Kept kept = kept_connection(c);
    if (!kept.http2 && unsettled(kept.fd)) {
      api().easy_cleanup(c);
      return;
    }
    api().easy_reset(c);
    idle_.keep(Idle{c, kept});
  }

 private:
  struct Idle {
    CURL* curl = nullptr;
    Kept kept;  // owned by `curl`
  };
  IdlePool<Idle> idle_;
};

HandlePool& pool() { return process_wide<HandlePool>(); }

// Idle handles of requests that are not idempotent (see send_once): they
// keep no connection, each closed after its reply, but keep what libcurl
// keeps per handle beside them (the trust store it read, which a new handle
// would read again for its first TLS connection).
class UnconnectedPool {
 public:
  CURL* acquire() {
    const auto idle = idle_.take([](const Idle&) { return true; }, [](const Idle&) { return true; });
    return idle ? idle->curl : api().easy_init();
  }
  void release(CURL* c) {
    api().easy_reset(c);
    idle_.keep(Idle{c});
  }

 private:
  struct Idle {
    CURL* curl = nullptr;
  };
  IdlePool<Idle> idle_;
};

UnconnectedPool& unconnected_pool() { return process_wide<UnconnectedPool>(); }

// How a request's handle ends: back to the pool it came from.
struct HandleEnd {
  enum class From { Pool, Unconnected } from = From::Pool;
  void operator()(CURL* c) const {
    if (from == From::Pool) {
      pool().release(c);
    } else {
      unconnected_pool().release(c);
    }
  }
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

// Which protocols a request and its redirects may use, and the checks of
// the peer that are never relaxed.
void set_protocol_rules(CURL* c, const Request& req) {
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
  api().easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
}

// libcurl's low-speed rule: it counts the period in whole seconds, rounded
// up.
void set_low_speed(CURL* c, const Request& req) {
  if (!req.low_speed) return;
  api().easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, req.low_speed->bytes_per_second);
  const auto seconds = (req.low_speed->period.count() + 999) / 1000;
  api().easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds));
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

// Why a transfer failed, in the words callers and users read, after `what`.
Error failure(const std::string& what, const Request& req, const Transfer& t, CURLcode rc,
              bool deadline_bound, const char* errbuf) {
  if (t.too_large) {
    return Error(what + "reply body larger than " +
                 (req.max_body_text.empty() ? std::to_string(req.max_body) + " bytes" : req.max_body_text));
  }
  if (t.sink_stopped) return Error(what + "reply body aborted by the reader");
  if (t.refused) return Error(what + *t.refused);
  // A request not sent again that got nothing of a reply: libcurl would
  // have (t.not_sent_again), or its new connection ended with none.
  if (t.not_sent_again || (!idempotent(req.method) && t.awaiting_reply && no_reply(rc))) {
    return Error(
        what +
        "connection closed without a reply; the request is not sent again (the server may have acted "
        "on it)");
  }
  return transport_error(what, rc, errbuf, req, deadline_bound);
}

// Whether the first attempt met a kept connection that gave no reply to
// this request (nothing, bytes that are no reply: the end of an earlier one
// that came late, or over HTTP/2 the server going away as the request came)
// and the request may go once more on a new one, as the direct GET's does:
// nothing of a reply reached the caller, the method is idempotent (the peer
// may have acted on it) and a streamed body can start over.
bool stale_connection(CURL* c, const Request& req, const Transfer& t, CURLcode rc) {
  if (t.replied || (rc != CURLE_WEIRD_SERVER_REPLY && rc != CURLE_UNSUPPORTED_PROTOCOL && !no_reply(rc))) {
    return false;
  }
  // A request sent without a connection opened for it went on a kept one.
  long connects = -1;
  long sent = 0;
  if (api().easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects != 0 ||
      api().easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent) != CURLE_OK || sent <= 0) {
    return false;
  }
  if (!idempotent(req.method)) return false;
  return !req.body_reader || (req.body_rewind && req.body_rewind());
}

}  // namespace

Result<Response> perform(const Request& req) {
  const std::string what = request_what(req);
  if (Status bad = check_request(req, what)) return std::move(*bad);
  const bool once = !idempotent(req.method);
  std::unique_ptr<CURL, HandleEnd> curl(
      once ? unconnected_pool().acquire() : pool().acquire(),
      HandleEnd{once ? HandleEnd::From::Unconnected : HandleEnd::From::Pool});
  if (!curl) return Error(what + "cannot create an HTTP handle");
  CURL* c = curl.get();

  Transfer t{.request = &req, .curl = c};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const TotalLimit limit = total_limit(req, Clock::now());
  const bool deadline_bound = set_handle_basics(c, req, limit, errbuf);
  api().easy_setopt(c, CURLOPT_URL, req.url.c_str());
  set_protocol_rules(c, req);
  set_low_speed(c, req);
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
  if (once) send_once(c, t);

  CURLcode rc = api().easy_perform(c);
  if (stale_connection(c, req, t, rc)) {
    // Once more, on a new connection, within what is left of the limits.
    t.response = Response{};
    errbuf[0] = '\0';
    api().easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    if (const long ms = limit.left_ms(Clock::now()); ms > 0) api().easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
    rc = api().easy_perform(c);
  }
  if (req.redirects == Redirects::SameOrigin) rc = follow_same_origin(c, req, t, rc);
  if (rc != CURLE_OK && !t.response.body_cut) return failure(what, req, t, rc, deadline_bound, errbuf);
  api().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  // Bytes after the reply's end that libcurl left in the TLS layer (it
  // reads no further than a body's length) would be read as the next
  // request's reply: the connection goes, with its handle.
  const Kept kept = kept_connection(c);
  if (kept.fd != CURL_SOCKET_BAD && !kept.http2 &&
      (t.tls_opaque || (t.tls && api().ssl_has_pending(t.tls)))) {
    api().easy_cleanup(curl.release());
  }
  return std::move(t.response);
}

Status check_url(const std::string& url) {
  const std::string what = "parse \"" + url + "\": ";
  if (Status bad = check_library(what)) return bad;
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