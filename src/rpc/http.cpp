#include "rpc/http.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "rpc/handle_pool.h"
#include "rpc/http_common.h"

namespace rz::http {

namespace {

using namespace detail;

// As libcurl's CURLOPT_MAXREDIRS counts them.
constexpr long kMaxRedirects = 10;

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

HandlePool& pool() { return process_wide<HandlePool>(); }

// How a request is sent, decided once from its method; each hop of it
// (the first, and each after a redirect) is sent by the same rules.
struct SendRules {
  // Not idempotent: never sent twice once it may have reached the server,
  // and each of its hops on a connection of its own (see send_once).
  bool once = false;
};
SendRules send_rules(const Request& req) { return {!idempotent(req.method)}; }

// Where a request's handle goes back to the pool: what it held when taken,
// with the origins of the request's hops.
struct HandleEnd {
  CURLM* multi = nullptr;  // the handle's own, which holds its connections
  Connection connection = Connection::Kept;
  // The origins the handle's cache may hold connections to: what it held
  // when taken, with the origins of the request's hops.
  std::vector<std::string> held;
  void operator()(CURL* c) const;  // gives the handle back to the pool
};
using Handle = std::unique_ptr<CURL, HandleEnd>;
void HandleEnd::operator()(CURL* c) const { pool().give_back({c, multi}, connection, held); }

// What libcurl's own words (its debug text, asked for on requests sent
// once) tell of the HTTP/2 stream of the current attempt: the stream's
// number, and where the server left the connection with GOAWAY, the last
// stream it may have processed. libcurl 7.88 gives these no other way.
struct StreamReport {
  std::optional<uint64_t> stream;
  std::optional<uint64_t> goaway_last;
  bool refused = false;  // libcurl sends it again: the stream was refused (RST_STREAM REFUSED_STREAM)
  // The server said it did not process the request (RFC 9113 8.7): a
  // GOAWAY whose last stream is below ours, or a refused stream.
  bool unprocessed() const { return refused || (stream && goaway_last && *goaway_last < *stream); }
};

struct Transfer {
  const Request* request;
  SendRules rules;
  std::string origin;  // of the request's first hop
  long followed = 0;   // redirects followed so far
  CURL* curl() const { return handle.get(); }
  CURLM* multi() const { return handle.get_deleter().multi; }
  Response response;
  bool too_large = false;
  bool sink_stopped = false;
  // Something of a reply reached the callbacks (a status line, body bytes):
  // the transfer can no longer be sent again unseen.
  bool replied = false;
  // A request that may not be sent twice went to the server and no reply
  // has come since: it is not sent again (should libcurl try) unless the
  // server said it did not process it, and a connection that ends now ends
  // with no reply.
  bool awaiting_reply = false;
  bool not_sent_again = false;
  StreamReport stream;
  std::optional<std::string> refused;  // why the reply's head was refused
  // What the head of the current reply said, decided once as it ended: its
  // first Location with a value (libcurl's reading), and where the request
  // goes next when the reply is a redirect we follow. Such a reply's body
  // is no one's: at most kMaxPage of it is read, and dropped.
  bool head_ended = false;
  // The next line the header callback gets is a head's first: the first
  // of a send, once the request goes (a proxy's reply to CONNECT comes
  // before it) and after an interim reply. libcurl reads a status line
  // there alone; a later line that starts "HTTP/" is a field.
  bool status_next = true;
  std::string location;
  std::optional<NextHop> next;
  size_t page_bytes = 0;
  // When the current send began, when its body last went on (the bytes
  // of it sent so far), and when its reply's first line came: the hop's
  // round trip (hop_round_trip).
  Clock::time_point attempt_start;
  curl_off_t uploaded = 0;
  std::optional<Clock::time_point> upload_at;
  std::optional<Clock::time_point> head_at;
  // The wait for the page of a redirect we follow (PageWatch); where it
  // ran out, the body was cut there.
  std::optional<PageWatch> page;
  bool page_cut = false;
  // The loop ends the transfer (a page late, the caller cancelled): the
  // next callback says so to libcurl.
  bool stop = false;
  // The caller's cancellation wakes the loop's poll (Request::cancel_wakes).
  bool cancel_woken = false;
  // The bytes a 206 to a ranged request may still bring (its range's),
  // unless they come encoded.
  std::optional<uint64_t> range_left;
  // The OpenSSL session of the connection the last reply came on; opaque:
  // a TLS connection whose unread bytes cannot be told.
  const void* tls = nullptr;
  bool tls_opaque = false;
  // Last, so that it goes first: libcurl may still call the callbacks
  // (on_debug) as the handle is closed.
  Handle handle;
};

// Notes the TLS session of the connection a reply comes on (libcurl tells
// it only while the transfer runs).
void note_tls(Transfer& t) {
  curl_tlssessioninfo* info = nullptr;
  t.tls = nullptr;
  t.tls_opaque = false;
  if (api().easy_getinfo(t.curl(), CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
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
  if (t->next) {
    // Beyond the bound, or slower than a page sent at once, its connection
    // goes (on HTTP/2, its stream) and the next hop goes at once: an endless
    // or trickling body must not hold the request.
    const Clock::time_point now = Clock::now();
    t->page_bytes += n;
    t->page->add(n, now);
    t->page_cut = t->page_bytes > kMaxPage || t->page->late(now);
    return t->page_cut ? 0 : n;
  }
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
  // Interim replies carry no body of ours (nor do redirects we follow,
  // which never come here); a HEAD reply's length is that of a body never
  // sent.
  if (req.max_body == 0 || status < 200 || req.method == "HEAD") return false;
  if (!collected(t) || cut_error_body(t)) return false;
  const auto announced = content_length(t.response);
  if (!announced || *announced <= req.max_body) return false;
  t.too_large = true;
  return true;
}

// What a reply's status line starts: the reply's own head.
void start_reply(Transfer& t) {
  t.response.headers.clear();
  t.range_left.reset();
  t.head_ended = false;
  t.location.clear();
  t.next.reset();
  t.page_bytes = 0;
  t.page.reset();
  t.page_cut = false;
}

// What a send of the hop starts: nothing left of an earlier send or its
// reply.
void start_attempt(Transfer& t) {
  t.response = Response{};
  start_reply(t);
  t.status_next = true;
  t.replied = false;
  t.head_at.reset();
  t.uploaded = 0;
  t.upload_at.reset();
  t.stop = false;
  t.attempt_start = Clock::now();
}

// The URL of the hop a transfer is on.
std::string current_url(const Transfer& t) {
  char* url = nullptr;
  if (api().easy_getinfo(t.curl(), CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) return {};
  return url;
}

// The current hop's round trip as the direct GET measures its own: from
// the request's end to the reply's first line. The request ends as its
// body's last bytes go (the last progress libcurl told of them before the
// head), or, without a body, as it goes (libcurl's pretransfer time). The
// socket is not known here while the transfer runs, nor would TCP's
// estimate see past a relay.
Clock::duration hop_round_trip(const Transfer& t) {
  curl_off_t going = 0;
  if (!t.head_at || api().easy_getinfo(t.curl(), CURLINFO_PRETRANSFER_TIME_T, &going) != CURLE_OK) return {};
  Clock::time_point sent = t.attempt_start + std::chrono::microseconds(going);
  if (t.upload_at) sent = std::max(sent, *t.upload_at);
  return *t.head_at - sent;
}

// The length a followed redirect's page comes in as libcurl hands it on:
// its Content-Length, where libcurl does not decode it.
std::optional<uint64_t> page_length(const Response& head) {
  const auto coding = head.header("Content-Encoding");
  if (head.header("Transfer-Encoding") || (coding && lower(*coding) != "identity")) return std::nullopt;
  return content_length(head);
}

// The end of a reply's head: whether it is a redirect we follow, decided
// here once for the hop (redirect_of): its body is skipped, the request
// follows it, and otherwise the reply, body and all, is the request's.
// False fails the transfer.
bool end_head(Transfer& t) {
  t.head_ended = true;
  if (auto hop = redirect_of(*t.request, t.origin, current_url(t), t.response, t.location)) {
    const bool https = is_https(current_url(t));
    t.next = std::move(hop);
    const Clock::duration round_trip = hop_round_trip(t);
    long version = 0;
    const bool stream = api().easy_getinfo(t.curl(), CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
                        version == CURL_HTTP_VERSION_2_0;
    t.page.emplace(page_wait(round_trip, https), page_length(t.response), Clock::now(), round_trip, stream);
    // A body announced beyond the bound is not waited for.
    return page_read(*t.request, t.response);
  }
  ReplyHead head = check_reply(*t.request, t.response);
  t.refused = std::move(head.refused);
  // A body libcurl decodes is no longer counted in the range's bytes.
  const auto coding = t.response.header("Content-Encoding");
  if (!coding || lower(*coding) == "identity") t.range_left = head.range_length;
  return !t.refused && !too_long_announced(t);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The reply's first line, not a proxy's reply to CONNECT: that comes
  // before the request goes, while libcurl's pre-transfer time is unset.
  curl_off_t going = 0;
  if (!t->head_at && api().easy_getinfo(t->curl(), CURLINFO_PRETRANSFER_TIME_T, &going) == CURLE_OK &&
      going > 0) {
    t->head_at = Clock::now();
    // Body bytes that went since the last progress libcurl told went just
    // before it.
    curl_off_t uploaded = 0;
    if (api().easy_getinfo(t->curl(), CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK &&
        uploaded > t->uploaded) {
      t->uploaded = uploaded;
      t->upload_at = t->head_at;
    }
  }
  const size_t n = size * count;
  const std::string_view raw(data, n);
  // A status line starts the headers of the next response (after an
  // interim reply, or a proxy's to CONNECT): only the final response's
  // headers are kept. libcurl takes a head's first line alone for one.
  if (t->status_next) {
    t->status_next = false;
    start_reply(*t);
    t->replied = true;
    t->awaiting_reply = false;
    note_tls(*t);
    if (auto refused = status_line_refused(raw)) {
      t->refused = std::move(refused);
      return 0;
    }
    // The status as libcurl read the line, the one it acts on.
    long status = 0;
    api().easy_getinfo(t->curl(), CURLINFO_RESPONSE_CODE, &status);
    t->response.status = status;
    if (t->request->on_status) t->request->on_status(status);
    return n;
  }
  if (t->head_ended) return n;  // trailers
  if (ends_head(raw)) {
    // An interim reply is no one's: the final one's head follows. libcurl
    // takes a 101 for the final reply; end_head refuses it.
    if (interim_reply(t->response.status)) {
      t->status_next = true;
      return n;
    }
    return end_head(*t) ? n : 0;
  }
  note_head_line(raw, t->response, t->location);
  return n;
}

// What perform()'s loop waits for besides the transfer's sockets and
// libcurl's own timers (its time limit, its low-speed rule are libcurl's).
Waits waits_of(const Transfer& t) {
  static const TotalLimit libcurls;  // told to libcurl instead
  return {t.request, &libcurls, nullptr, t.page ? &*t.page : nullptr, t.cancel_woken};
}

// Marks the transfer to end for what `ran` (a page late: cut, the next hop
// goes; the caller cancelled); whether it is marked to end.
bool mark_stop(Transfer& t, Ran ran) {
  if (ran == Ran::Page) t.page_cut = true;
  if (ran == Ran::Page || ran == Ran::Cancelled) t.stop = true;
  return t.stop;
}

// libcurl's CURLOPT_XFERINFOFUNCTION for perform(): called as the transfer
// goes, and as the loop calls libcurl after each wait (run_transfer).
// Notes the body's progress (hop_round_trip), and ends the transfer where
// the loop or look() says so: the page of a redirect we follow that has
// not come in its time (a stalled page calls on_body no more), or its
// caller cancelled.
int on_transfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const Clock::time_point now = Clock::now();
  if (ulnow > t->uploaded && !t->head_at) {
    t->uploaded = ulnow;
    t->upload_at = now;
  }
  return t->stop || mark_stop(*t, look(waits_of(*t), now).ran) ? 1 : 0;
}

// Runs the transfer set up on the handle to its end in the handle's multi
// handle: curl_multi_poll waits for its sockets and libcurl's timers, and
// at the latest for what look() waits for, so that a redirect's page and
// the caller's cancellation act on time, with no signal and no timer; a
// cancellation that wakes (Request::cancel_wakes) ends the poll at once
// through curl_multi_wakeup. The state is the transfer's own (Transfer,
// its multi handle), so that one loop could drive many.
CURLcode run_transfer(Transfer& t, char* errbuf) {
  CURL* c = t.curl();
  CURLM* m = t.multi();
  api().multi_remove_handle(m, c);  // done with its last transfer, if any
  if (api().multi_add_handle(m, c) != CURLM_OK) {
    std::snprintf(errbuf, CURL_ERROR_SIZE, "cannot start the transfer");
    return CURLE_FAILED_INIT;
  }
  // Undone before the handle can go back to the pool: no wake reaches a
  // multi handle another request drives.
  std::optional<rpc::WakeList::Entry> woken;
  if (t.request->cancel_wakes != nullptr) {
    woken.emplace(t.request->cancel_wakes->add([m] { api().multi_wakeup(m); }));
    t.cancel_woken = true;
  }
  const auto done = [&]() -> std::optional<CURLcode> {
    int queued = 0;
    while (const CURLMsg* msg = api().multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) return msg->data.result;
    }
    return std::nullopt;
  };
  for (;;) {
    int running = 0;
    if (const CURLMcode mc = api().multi_perform(m, &running); mc != CURLM_OK) {
      api().multi_remove_handle(m, c);
      std::snprintf(errbuf, CURL_ERROR_SIZE, "%s", "the transfer failed in libcurl's multi interface");
      return CURLE_FAILED_INIT;
    }
    if (const auto rc = done()) return *rc;  // it stays in `m` (last_connection)
    if (t.stop) {
      // libcurl had no callback to call on its way: the transfer ends
      // here, its connection (on HTTP/2, its stream) with it.
      api().multi_remove_handle(m, c);
      std::snprintf(errbuf, CURL_ERROR_SIZE, "Callback aborted");
      return CURLE_ABORTED_BY_CALLBACK;
    }
    const Clock::time_point now = Clock::now();
    const Look next = look(waits_of(t), now);
    // Once more through libcurl, which ends the transfer at its callback.
    if (mark_stop(t, next.ran)) continue;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next.next - now).count();
    api().multi_poll(m, nullptr, 0, static_cast<int>(std::clamp<int64_t>(ms, 1, 1000)), nullptr);
  }
}

size_t on_read(char* buf, size_t size, size_t count, void* user) {
  auto* req = static_cast<const Request*>(user);
  static_assert(kAbortUpload == CURL_READFUNC_ABORT);
  return req->body_reader(buf, size * count);
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* req = static_cast<const Request*>(user);
  // libcurl rewinds only to the start, to send a request again itself (a
  // kept connection that gave no reply, an HTTP/2 stream refused); our own
  // sends again rewind through rewind_body.
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  return req->body_rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// Called as each request of a hop is about to go: the first, and one
// libcurl sends again when a connection ended with no reply (a kept one,
// or over HTTP/2 a stream the server refused). Its reply's head starts
// next (a proxy's reply to CONNECT came before). The last may reach the
// server twice: never for a request that is not idempotent, unless its
// server said it did not process it.
int on_send(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->status_next = true;  // what comes next is the reply's
  if (!t->rules.once) return CURL_PREREQFUNC_OK;
  if (t->awaiting_reply && !t->stream.unprocessed()) {
    t->not_sent_again = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->awaiting_reply = true;
  t->stream = {};
  return CURL_PREREQFUNC_OK;
}

// The unsigned number after `key` in `line`, if there is one.
std::optional<uint64_t> number_after(std::string_view line, std::string_view key) {
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + key.size());
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  return decimal(rest.substr(0, digits));
}

// libcurl's CURLOPT_DEBUGFUNCTION for requests sent once: reads what its
// informational lines tell of the HTTP/2 stream (StreamReport). In 7.88:
// "Using Stream ID: 1 (easy handle 0x...)", "recveived GOAWAY, error=0,
// last_stream=0" (its spelling; a later one may mend it) and "REFUSED_STREAM,
// retrying a fresh connect". Where a version words them otherwise, nothing
// is learned, and such a request fails as one the server may have acted on.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_TEXT) return 0;
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size);
  if (line.rfind("Using Stream ID: ", 0) == 0) {
    t->stream.stream = number_after(line, "Using Stream ID: ");
  } else if (line.rfind("recveived GOAWAY, ", 0) == 0 || line.rfind("received GOAWAY, ", 0) == 0) {
    t->stream.goaway_last = number_after(line, "last_stream=");
  } else if (line.rfind("REFUSED_STREAM, retrying", 0) == 0) {
    t->stream.refused = true;
  }
  return 0;
}

// The failures of a request that got nothing of a reply on its connection:
// closed or reset by the server, or over HTTP/2 ended (GOAWAY, a refused or
// reset stream) before a byte of the reply. libcurl 7.88 calls an HTTP/2
// stream whose connection closed under it before its end a partial
// transfer ("HTTP/2 stream 1 was not closed cleanly before end of the
// underlying stream"), reply or none: where none of it came
// (Transfer::replied), that is no reply too.
bool no_reply(CURLcode rc) {
  return rc == CURLE_GOT_NOTHING || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_HTTP2 ||
         rc == CURLE_HTTP2_STREAM || rc == CURLE_PARTIAL_FILE;
}

// For a request sent once whose hop goes to `url`: where that is https
// (the only place HTTP/2 is spoken here), libcurl's informational text is
// read for what it tells of the request's stream (on_debug). Its text costs
// a little on every call, so plain http goes without.
void hear_streams(Transfer& t, const std::string& url) {
  CURL* c = t.curl();
  const bool https = is_https(url);
  if (https && api().easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug) == CURLE_OK &&
      api().easy_setopt(c, CURLOPT_DEBUGDATA, &t) == CURLE_OK) {
    api().easy_setopt(c, CURLOPT_VERBOSE, 1L);
  } else {
    api().easy_setopt(c, CURLOPT_VERBOSE, 0L);
  }
}

// A request that is not idempotent never meets a kept connection: its
// server may close one as the request goes (its idle time up), and a
// connection closed with no reply cannot tell that from a server that acted
// on the request and died, while such a request is never sent twice. Each
// of its hops (the first, and each after a redirect, which we follow) goes
// on a connection opened for it, on a handle that had none
// (Connection::New; a redirect closes its handle, see follow_redirects);
// that of the last hop is then kept like any other, for the requests after
// it. libcurl sends a request again only on a kept connection, or over
// HTTP/2 on a stream its server refused; on_send stops it unless the server
// said it did not process the request, which on_debug learns from libcurl's
// own words.
void send_once(Transfer& t) {
  CURL* c = t.curl();
  api().easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  hear_streams(t, t.request->url);
}

// Which protocols a request's redirects may use (follow_redirects sets
// them on each hop after the first): an https request must not be
// redirected to plain http (its body may hold credentials).
std::string redirect_protocols(const Request& req) { return is_https(req.url) ? "https" : "http,https"; }
// libcurl follows no redirect itself: follow_redirects does, hop by hop.
void set_protocol_rules(CURL* c) {
  api().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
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

// Whether a request's credentials go with it: not after a redirect to
// another origin (scheme, host or port), as libcurl leaves them out there.
enum class Credentials : uint8_t { Sent, Withheld };

// The request's headers, and the ones libcurl would add on its own turned
// off where they do not fit.
Slist header_list(const Request& req, bool has_body, Credentials credentials) {
  Slist list;
  for (const auto& [k, v] : req.headers) {
    const std::string name = lower(k);
    if (credentials == Credentials::Withheld && (name == "authorization" || name == "cookie")) continue;
    (void)slist_add(list, k + ": " + v);
  }
  // No 100-continue round trip before small bodies.
  if (has_body) (void)slist_add(list, "Expect:");
  // libcurl labels every body a form unless told otherwise; a body goes
  // with the type its caller gave, or none.
  if (has_body && !std::any_of(req.headers.begin(), req.headers.end(),
                               [](const auto& h) { return lower(h.first) == "content-type"; })) {
    (void)slist_add(list, "Content-Type:");
  }
  return list;
}

// What sends each hop of one request (the first, and each after a
// redirect we follow). The hop's state lives in `t`.
struct Sender {
  Transfer& t;
  const Request& req;
  const TotalLimit& limit;
  char* errbuf;
  bool has_body;
  curl_slist* headers;  // the request's
};

// Puts a streamed body (if any) back at its first byte; false when it
// cannot start over.
bool rewind_body(const Request& req) { return !req.body_reader || (req.body_rewind && req.body_rewind()); }

// Whether a hop that got nothing of a reply goes once more on a new
// connection (as the direct GET's does), and after which kind of
// connection. It goes where nothing of a reply reached the caller and
// either
//   - its connection took nothing of it (reset as it was taken, or its TLS
//     handshake failed: nothing of a request goes before it is open), or
//     its server said it did not process it (StreamReport): any method;
//   - or its method is idempotent (the peer may have acted on it) and its
//     connection ended or was refused before a byte of the reply came
//     (closed or reset, over HTTP/2 a GOAWAY or a refused stream), a new
//     one as well as a kept one, since a server that is restarting leaves
//     its kept connections and ends those it has just taken; what a kept
//     connection gave may also be bytes that are no reply (the end of an
//     earlier one that came late).
// A streamed body must then start over too (rewind_body).
enum class Again : uint8_t { No, AfterKept, AfterNew };
Again send_again_after(const Transfer& t, CURLcode rc) {
  if (t.replied) return Again::No;
  CURL* c = t.curl();
  const bool unsent = (rc == CURLE_SSL_CONNECT_ERROR && !t.awaiting_reply) || reset_as_taken(c, rc) ||
                      (t.stream.unprocessed() && no_reply(rc));
  if (!unsent && t.rules.once) return Again::No;
  long connects = -1;
  long sent = 0;
  const bool on_kept = api().easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0 &&
                       api().easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0;
  const bool not_a_reply = rc == CURLE_WEIRD_SERVER_REPLY || rc == CURLE_UNSUPPORTED_PROTOCOL;
  if (!unsent && !no_reply(rc) && !(on_kept && not_a_reply)) return Again::No;
  return on_kept ? Again::AfterKept : Again::AfterNew;
}

// Sends the hop once, on a new connection where `fresh` (a request sent
// once always has one): the one place a send starts, with nothing left of
// an earlier reply.
CURLcode send_attempt(Sender& h, bool fresh) {
  CURL* c = h.t.curl();
  h.errbuf[0] = '\0';
  api().easy_setopt(c, CURLOPT_FRESH_CONNECT, fresh || h.t.rules.once ? 1L : 0L);
  set_time_left(c, h.limit);
  start_attempt(h.t);
  return run_transfer(h.t, h.errbuf);
}

// Whether a transfer that failed ended with a caller's limit (its time, its
// deadline, its low-speed rule, its cancellation) rather than the peer or
// the cut of a redirect's page.
bool cut_by_caller(const Transfer& t, CURLcode rc) {
  return !t.page_cut && (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_ABORTED_BY_CALLBACK);
}

// Sends the current hop and reads its reply. A hop is sent at most three
// times: where its connection was a kept one and gave no reply
// (send_again_after), once more on a new connection, and where that one too
// ended before a byte of a reply, a third time on another new one; a hop
// whose first connection was new goes at most twice. A redirect we follow
// is done with once its head has come: however its body ends (cut at
// kMaxPage, closed short, badly encoded), the next hop goes, unless
// a limit of the caller's ran out.
CURLcode send_hop(Sender& h) {
  CURLcode rc = send_attempt(h, false);
  bool after_new = false;
  for (Again again; !after_new && (again = send_again_after(h.t, rc)) != Again::No && rewind_body(h.req);) {
    after_new = again == Again::AfterNew;
    rc = send_attempt(h, true);
  }
  if (rc != CURLE_OK && h.t.next && !cut_by_caller(h.t, rc)) rc = CURLE_OK;
  return rc;
}

// For a hop on a connection of its own (send_once): the handle whose
// connection the redirect came on is closed with it, for it serves nothing
// more, and the next hop goes on a copy of it with none. Returns false
// where no copy can be made.
bool next_handle(Transfer& t) {
  const Pooled copy = with_multi(api().easy_duphandle(t.curl()));
  if (copy.curl == nullptr) return false;
  if (shared_caches() != nullptr) api().easy_setopt(copy.curl, CURLOPT_SHARE, shared_caches());
  HandleEnd& end = t.handle.get_deleter();
  close_pooled({t.handle.release(), end.multi});
  end.multi = copy.multi;
  t.handle.reset(copy.curl);
  end.held.clear();  // closed with the handle
  return true;
}

// Notes the origin of a hop about to go: the handle's cache will hold a
// connection there.
void note_hop(Transfer& t, const std::string& origin) {
  auto& held = t.handle.get_deleter().held;
  held = with_hops(std::move(held), {origin});
}

// libcurl's code for a redirect target it cannot parse (its
// Curl_uc_to_curlcode).
CURLcode unparsable_code(CURLUcode uc) {
  switch (uc) {
    case CURLUE_UNSUPPORTED_SCHEME:
      return CURLE_UNSUPPORTED_PROTOCOL;
    case CURLUE_OUT_OF_MEMORY:
      return CURLE_OUT_OF_MEMORY;
    case CURLUE_USER_NOT_ALLOWED:
      return CURLE_LOGIN_DENIED;
    default:
      return CURLE_URL_MALFORMAT;
  }
}

// Follows the redirects of a request (at most kMaxRedirects), each hop
// sent as the first was (send_hop), to where the reply's head said
// (Transfer::next, redirect_of). One kept to its origin stops at a
// redirect that leaves it: that reply is the request's. Else as libcurl
// follows: to any origin, an https request to https alone, the method and
// body kept (301-303 too), the request's credentials only to its own
// origin, and a streamed body only where it starts over. A redirect one
// too many fails in libcurl's words ("Maximum (10) redirects followed"),
// whether the request is kept to its origin or not. Returns the outcome of
// the last hop.
CURLcode follow_redirects(Sender& h, CURLcode rc) {
  Slist elsewhere;  // the headers sent to another origin
  for (; rc == CURLE_OK && h.t.next; ++h.t.followed) {
    const NextHop next = *std::move(h.t.next);
    if (h.t.followed == kMaxRedirects) {
      std::snprintf(h.errbuf, CURL_ERROR_SIZE, "Maximum (%ld) redirects followed", kMaxRedirects);
      return CURLE_TOO_MANY_REDIRECTS;
    }
    if (next.unparsable != CURLUE_OK) {
      std::snprintf(h.errbuf, CURL_ERROR_SIZE, "The redirect target URL could not be parsed: %s",
                    api().url_strerror(next.unparsable));
      return unparsable_code(next.unparsable);
    }
    if (!rewind_body(h.req)) {
      std::snprintf(h.errbuf, CURL_ERROR_SIZE, "necessary data rewind wasn't possible");
      return CURLE_SEND_FAIL_REWIND;
    }
    if (h.t.rules.once && !next_handle(h.t)) {
      std::snprintf(h.errbuf, CURL_ERROR_SIZE, "cannot create an HTTP handle");
      return CURLE_OUT_OF_MEMORY;
    }
    const bool at_origin = !h.t.origin.empty() && next.origin == h.t.origin;
    CURL* c = h.t.curl();
    api().easy_setopt(c, CURLOPT_URL, next.url.c_str());
    note_hop(h.t, next.origin);
    if (h.t.rules.once) hear_streams(h.t, next.url);
    // libcurl refuses a protocol a redirect may not take, in its words.
    api().easy_setopt(c, CURLOPT_PROTOCOLS_STR, redirect_protocols(h.req).c_str());
    if (!at_origin && !elsewhere) elsewhere = header_list(h.req, h.has_body, Credentials::Withheld);
    api().easy_setopt(c, CURLOPT_HTTPHEADER, at_origin ? h.headers : elsewhere.get());
    rc = send_hop(h);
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
  // A request that is not sent again and got nothing of a reply: libcurl
  // would have sent it again (t.not_sent_again), or its new connection
  // ended with none.
  if (t.not_sent_again || (t.awaiting_reply && no_reply(rc))) {
    return Error(
        what +
        "connection closed without a reply; the request is not sent again (the server may have acted "
        "on it)");
  }
  return transport_error(what, rc, errbuf, req, deadline_bound);
}

// Sends `req` from its first hop, or with `from` from where a redirect
// that answered its first hop leads; its limits count from `start`.
Result<Response> send(const Request& req, const std::optional<NextHop>& from, Clock::time_point start) {
  const std::string what = request_what(req);
  if (Status bad = check_request(req, what)) return std::move(*bad);
  const SendRules rules = send_rules(req);
  const std::string origin = origin_of(req.url);
  // The pool knows a handle by where its first connection goes.
  const std::string first = from ? from->origin : origin;
  HandleEnd end{.connection = rules.once ? Connection::New : Connection::Kept};
  const Pooled taken = pool().take(first, end.connection, end.held);
  end.multi = taken.multi;
  Transfer t{.request = &req, .rules = rules, .origin = origin, .handle = Handle(taken.curl, std::move(end))};
  if (!t.handle) return Error(what + "cannot create an HTTP handle");
  CURL* c = t.curl();

  char errbuf[CURL_ERROR_SIZE] = {0};
  const TotalLimit limit = total_limit(req, start);
  const bool deadline_bound = set_handle_basics(c, req, limit, errbuf);
  api().easy_setopt(c, CURLOPT_URL, req.url.c_str());
  set_protocol_rules(c);
  set_low_speed(c, req);
  const bool has_body = set_method_and_body(c, req);
  Slist headers = header_list(req, has_body, Credentials::Sent);
  if (headers) api().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  // Streamed bodies are large (object reads and uploads): fewer, larger pieces.
  if (req.body_sink) api().easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (req.body_reader) api().easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  api().easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  api().easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api().easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  api().easy_setopt(c, CURLOPT_HEADERDATA, &t);
  api().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_transfer);
  api().easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  api().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api().easy_setopt(c, CURLOPT_PREREQFUNCTION, on_send);
  api().easy_setopt(c, CURLOPT_PREREQDATA, &t);
  if (rules.once) send_once(t);

  Sender sender{t, req, limit, errbuf, has_body, headers.get()};
  CURLcode rc = CURLE_OK;
  if (from) {
    t.next = from;
  } else {
    note_hop(t, origin);
    rc = send_hop(sender);
  }
  rc = follow_redirects(sender, rc);
  if (rc != CURLE_OK && !t.response.body_cut) return failure(what, req, t, rc, deadline_bound, errbuf);
  // A redirect may have put the request on another handle.
  c = t.curl();
  // Bytes after the reply's end that libcurl left in the TLS layer (it
  // reads no further than a body's length) would be read as the next
  // request's reply: the connection goes, with its handle.
  const LastConnection kept = last_connection(c);
  if (kept.fd != CURL_SOCKET_BAD && !kept.http2 &&
      (t.tls_opaque || (t.tls && api().ssl_has_pending(t.tls)))) {
    CURLM* multi = t.multi();
    pool().close({t.handle.release(), multi});
  }
  return std::move(t.response);
}

}  // namespace

Result<Response> detail::perform_from(const Request& req, const std::optional<NextHop>& hop,
                                      Clock::time_point start) {
  return send(req, hop, start);
}

Result<Response> perform(const Request& req) { return send(req, std::nullopt, Clock::now()); }

Status check_url(const std::string& url) {
  const std::string what = "parse \"" + url + "\": ";
  if (Status bad = check_library(what)) return bad;
  Url u(api().url());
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
  Url u(api().url());
  if (!u) return false;
  const std::string text(url);
  if (api().url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  const std::string scheme = lower(url_part(u.get(), CURLUPART_SCHEME));
  if (scheme == "https") return true;
  return scheme == "http" && is_loopback_host(url_part(u.get(), CURLUPART_HOST));
}

}  // namespace rz::http