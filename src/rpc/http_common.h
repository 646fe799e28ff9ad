#pragma once
// What the two ways of sending a request (perform() in http.cpp, the direct
// GET in http_direct.cpp) share, so that a reply is read one way whichever
// takes it: the loaded library, the process-wide DNS and TLS session cache
// (defined here), the checks of a request and of a reply's head, the setup
// of a handle's limits, the reading of a status line (as libcurl reads
// it), a head's lines, a header field and a number, the one decision of
// whether a reply is a redirect we follow and where to (redirect_of), the
// most idle handles each keeps (the direct GET's pool is here, perform()'s
// in handle_pool.h), and the limits and wordings both apply. The direct
// GET goes on through perform() after a redirect (perform_from).
// Only for src/rpc.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "rpc/curl_api.h"
#include "rpc/http_types.h"

namespace rz::http::detail {

// Fails with `what` followed by why when libcurl cannot be loaded.
Status check_library(const std::string& what);

// The reasons a request is cut by its caller: the deadline passed, or it
// was cancelled.
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";
inline constexpr std::string_view kCanceled = "context canceled";

// An error of the request (`what` is request_what()) that a time limit
// ran out: marked so (Error::is_timed_out).
inline Error timed_out(const std::string& what, std::string_view reason) {
  return Error(what + std::string(reason)).timed_out();
}

// Whether a request with this method may be sent again once it may have
// reached the server (RFC 9110 9.2.2); "" is GET.
bool idempotent(std::string_view method);

std::string lower(std::string_view s);

// Whether `url` is an https: one (its scheme in any case).
bool is_https(std::string_view url);

// "POST" -> "Post", the way errors name the request.
std::string method_word(std::string_view method);

// False for a value holding CR, LF or NUL, which would split the header.
bool valid_header_value(std::string_view v);

// `Get "<url>": `, the start of every error about the request.
std::string request_what(const Request& req);

// What both ways check before anything is sent: the library loads, no
// header splits, the deadline has not passed, the caller has not cancelled.
Status check_request(const Request& req, const std::string& what);

// A CURLOPT_XFERINFOFUNCTION whose data is the Request: cuts the transfer
// once Request::cancelled says so.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

// Why libcurl failed `rc`, in the words callers and users read, after
// `what`; with `deadline_bound` its time limit was the caller's deadline.
// A time limit (CURLE_OPERATION_TIMEDOUT) is marked as timed_out() makes it.
Error transport_error(const std::string& what, CURLcode rc, const char* errbuf, const Request& req,
                      bool deadline_bound);

// The DNS and TLS session cache every handle of the process shares; null
// when libcurl could not make one.
CURLSH* shared_caches();

using Clock = std::chrono::steady_clock;

// A decimal number: digits alone (at least one), nullopt for anything else
// or for a value beyond 2^64 - 1, which no length or offset reaches.
std::optional<uint64_t> decimal(std::string_view s);

// A reply's status line as libcurl 7.88 reads it (`raw`: the line with
// its end, as a head brings it). Only a head's first line is one (a later
// line is a field, "HTTP/2-Foo: x" too), where it starts with "HTTP/" in
// any case; libcurl reads its version and status with
// sscanf(" HTTP/%1d.%1d%c%3d%c") (or " HTTP/%1[23] %d": "HTTP/2 200"),
// refuses a version it does not speak or a status that is not three
// digits, and takes a line it cannot read at all ("http/1.1 206 ...",
// "HTTP/x") for HTTP/1.0 with status 200, whatever it says.
struct StatusRead {
  enum class Kind : uint8_t {
    Read,      // status and version as the line says
    Fallback,  // status 200, version 1.0, by libcurl's fallback
    Refused,   // libcurl fails the transfer (an unsupported version or status)
  };
  Kind kind = Kind::Refused;
  long status = 0;
  int version = 0;      // 10, 11 or 20
  std::string refusal;  // Refused: libcurl's words for it
};
bool is_status_line(std::string_view raw);
StatusRead read_status(std::string_view raw);

// Why a status line is refused here, if it is: one libcurl reads only by
// its fallback (as status 200) that carries a status other than 200, or
// none, would hand a failure's or a redirect's page on as a success's.
std::optional<std::string> status_line_refused(std::string_view raw);

// Whether a head with this status is an interim reply, the final one
// still to come, as libcurl reads it: a 1xx but 101. libcurl takes a 101
// (a switch of protocols, which no request here asks for) for the final
// reply, its body the rest of the stream; check_reply refuses it.
inline bool interim_reply(long status) { return status >= 100 && status <= 199 && status != 101; }

// One line of a reply's head after its status line (`raw`: with its end),
// kept as both ways keep it: a field in `res.headers` (name as received,
// value without the blanks around it); and for a 3xx (`res.status`), the
// first Location with a value, as libcurl reads it, in `location`.
void note_head_line(std::string_view raw, Response& res, std::string& location);

// Whether `raw`, a line of a head, ends the head: libcurl takes any line
// that starts with CR or LF for the blank line ("\r\n", a bare "\n").
inline bool ends_head(std::string_view raw) { return !raw.empty() && (raw[0] == '\r' || raw[0] == '\n'); }

// "Name: value" (the CR LF taken off): the name as received and the value
// without the blanks around it (RFC 9110 5.5); nullopt without a colon.
std::optional<std::pair<std::string_view, std::string_view>> header_field(std::string_view line);

// The reply's Content-Length, when it is a number: the one value of its
// fields, which may repeat it ("4096, 4096" or the field twice).
std::optional<uint64_t> content_length(const Response& res);

// When a request that starts at `start` must be over: the earlier of the
// end of its own total limit and the caller's deadline; `deadline_bound`
// when that is the deadline.
struct TotalLimit {
  std::optional<Clock::time_point> end;  // none: no limit
  bool deadline_bound = false;
  // The milliseconds left at `now` as libcurl takes them: 0 for no limit,
  // at least 1 otherwise.
  long left_ms(Clock::time_point now) const;
};
TotalLimit total_limit(const Request& req, Clock::time_point start);

// The time left of `limit`, for the handle's next transfer.
void set_time_left(CURL* c, const TotalLimit& limit);

// What every handle of both ways is given: the shared caches, `errbuf`, no
// signals, http and https alone, the peer verified (against the system's
// trust store, read once per process where it can be), the time to connect,
// the time left of `limit`, and cancellation through on_progress. Returns
// whether `limit` is the caller's deadline.
bool set_handle_basics(CURL* c, const Request& req, const TotalLimit& limit, char* errbuf);

// Whether the handle's last transfer ended as its server took the
// connection: reset or aborted before it was open (as a server that is
// restarting ends those it has just accepted). Nothing of a request went,
// so any request may go once more on another.
bool reset_as_taken(CURL* c, CURLcode rc);

// Idle handles of the direct GET, each an Item with a `CURL* curl`
// member; a handle closed here is closed with the connections it keeps. At
// most kMaxIdle are kept; when full, the one idle the longest goes, so that
// those of servers no longer read from do not crowd out the one in use.
// Thread-safe.
inline constexpr size_t kMaxIdle = 16;
template <class Item>
class IdlePool {
 public:
  // The newest idle item that `fits` that `quiet` finds still fit for use
  // (it runs with no lock held); those it does not find so are closed on
  // the way. Nullopt when none is left.
  template <class Fits, class Quiet>
  std::optional<Item> take(Fits fits, Quiet quiet) {
    for (;;) {
      std::optional<Item> item;
      {
        std::lock_guard lock(mu_);
        const auto found = std::find_if(idle_.rbegin(), idle_.rend(), fits);
        if (found == idle_.rend()) return std::nullopt;
        item = std::move(*found);
        idle_.erase(std::next(found).base());
      }
      if (quiet(*item)) return item;
      item->close();
    }
  }
  // Keeps `item` for a later take(), closing the one idle the longest when
  // full, and the oldest of those `alike` finds like it beyond `most`
  // (connections to one origin: many readers at once leave no more behind
  // than one reader needs).
  template <class Alike>
  void keep(Item item, Alike alike, size_t most) {
    std::vector<Item> gone;
    {
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(item));
      size_t like = 0;
      for (const Item& i : idle_) like += alike(i) ? 1 : 0;
      for (auto at = idle_.begin(); at != idle_.end() && like > most;) {
        if (alike(*at)) {
          gone.push_back(std::move(*at));
          at = idle_.erase(at);
          --like;
        } else {
          ++at;
        }
      }
      if (idle_.size() > kMaxIdle) {
        gone.push_back(std::move(idle_.front()));
        idle_.erase(idle_.begin());
      }
    }
    for (Item& g : gone) g.close();
  }

 private:
  std::mutex mu_;
  std::vector<Item> idle_;  // the one idle the longest first
};

// What the head (status and fields) of a reply tells before any of its body
// is taken. `refused`: why the reply is refused, if it is: a final reply
// with a 1xx status (a 101 libcurl takes for the final one: what follows
// is no data of ours, nor a success), Content-Length
// values that disagree (the body's end cannot be told; a list of one value
// repeated, "4096, 4096", is that value), and for a request with a
// Request::range_first a 206 without a Content-Range, for another range,
// for one past the object's end, or whose Content-Length is not its range's
// length. `range_length`: for a 206 to such a request that is not refused,
// its Content-Range's length (the most its body may bring).
struct ReplyHead {
  std::optional<std::string> refused;
  std::optional<uint64_t> range_length;
};
ReplyHead check_reply(const Request& req, const Response& head);

// A parsed URL (libcurl's), freed with its handle.
struct UrlDeleter {
  void operator()(CURLU* u) const { api().url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;
// One part of `u` ("" where it has none).
std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0);
// Scheme, host and port of a parsed URL, in lower case, the port written
// out ("" without a scheme or host); of `url`, "" where it does not parse.
std::string origin_of(CURLU* u);
std::string origin_of(const std::string& url);

// Where a redirect we follow leads (redirect_of).
struct NextHop {
  std::string url;  // resolved; no userinfo but the request's own at its origin
  std::string origin;
  // Why the target could not be resolved (CURLUE_OK: it was): the request
  // fails, as libcurl fails one it follows.
  CURLUcode unparsable = CURLUE_OK;
};

// The one decision of what a reply's head means, made for every hop by
// either way of sending, as the head ends: whether it is a redirect we
// follow, and where to. `head` holds the status as libcurl reads it (and
// the fields), `location` its first Location with a value
// (note_head_line), `from` the URL of the hop it answers, `origin` that of
// the request's first hop. A redirect is a 3xx with such a Location,
// resolved as libcurl resolves one it follows (so a target it cannot parse
// fails in its words), unless the request is kept to its origin
// (Redirects::SameOrigin) and the target leaves it or cannot be resolved:
// then, as for any other 3xx, the reply is the request's, body and all.
// Credentials a server writes in a Location are never sent: a hop carries
// the request's own userinfo to its origin, and none elsewhere, as it does
// its Authorization. The hop limit is counted as the hops go
// (perform(), perform_from()), where one too many fails in libcurl's
// words.
std::optional<NextHop> redirect_of(const Request& req, const std::string& origin, const std::string& from,
                                   const Response& head, const std::string& location);

// The most of a followed redirect's page that is read, and dropped: a page
// as servers and frameworks send with one (a few KiB) is read to its end,
// so that its connection carries the next request; a longer one costs its
// connection (on HTTP/2, its stream) instead of the time it would take,
// and one whose head announces more is not read at all.
inline constexpr size_t kMaxPage = size_t{64} << 10;
// Whether the page of a followed redirect with this head is read, by what
// the head announces (its Content-Length).
bool page_read(const Request& req, const Response& head);
// The most a followed redirect's page may take once its head has come: no
// more than the new connection to its origin that reading it saves, its
// handshake's round trips (TCP's, and TLS's for https), 20 ms at the least
// (a handshake's own work, a loaded machine's scheduling) and 1 s at the
// most. The round trip is the hop's own, measured alike by both ways of
// sending: from the request's end (its body sent) to the first byte of the
// reply. It spans the whole path, relays and proxies between included,
// where TCP's estimate would see the nearest of them alone.
Clock::duration page_wait(Clock::duration round_trip, bool https);

// The wait for a followed redirect's page: kept while it comes
// within the new connection reading it saves (the wait,
// page_wait), however TCP spaces its segments. Its time is counted
// from its first byte, and one pause in it, the longest, is ordinary: the
// round trip between a new connection's first flight and the next, or a
// server's second write held by Nagle until its first is acknowledged
// (delayed, so a round trip and kStall). A page is late, and cut with its
// connection (on HTTP/2, its stream) so that the next hop goes at once:
// where nothing of it has come within the wait or that pause of its head;
// where a pause goes on longer than kStall or the wait, whichever is
// shorter (after a first flight's worth, kFlight, a round trip and
// kStall); where its first byte's wait and the
// pause are over; and at once where the rest its head announced cannot
// come by then at the rate it has come (between its first byte and its
// last, the longest pause after a flight left out), so that a page that
// drips is cut at its second piece. A page on an HTTP/2 stream holds no
// connection: cutting its stream costs nothing, so none of its pauses is
// excused (its rate is judged from its head, and it is cut once nothing
// has come for kStall or a round trip, or the wait is over). Not
// thread-safe.
class PageWatch {
 public:
  static constexpr auto kStall = std::chrono::milliseconds(50);
  // Less than any TCP's first flight (10 segments, 4 where they are large).
  static constexpr uint64_t kFlight = uint64_t{4} << 10;
  // `announced`: the page's length as it comes (its Content-Length, where
  // it is not encoded).
  PageWatch(Clock::duration wait, std::optional<uint64_t> announced, Clock::time_point head_at,
            Clock::duration round_trip, bool stream = false);
  void add(uint64_t bytes, Clock::time_point now);
  bool late(Clock::time_point now) const;
  // The next moment after `now` late() may turn true with no byte coming.
  Clock::time_point next_look(Clock::time_point now) const;

 private:
  // The longest the pause since the last byte may be.
  Clock::duration pause_allowed() const;
  // How long the rest needs at the rate the page came, none while that
  // cannot be told yet.
  Clock::duration rest_needs() const;

  // The rule for a page on an HTTP/2 stream.
  bool stream_late(Clock::time_point now) const;
  Clock::time_point stream_next_look() const;

  Clock::time_point head_at_;
  Clock::duration wait_;
  Clock::duration round_trip_;
  bool stream_;
  std::optional<Clock::time_point> first_;  // the page's first byte
  Clock::time_point last_;                  // its latest
  Clock::duration longest_{};       // the longest pause between its bytes so far, up to what was allowed
  Clock::duration flight_pause_{};  // the longest of those after a flight
  std::optional<uint64_t> announced_;
  uint64_t got_ = 0;
};

// perform() with its time limit counted from `start`, when the request
// began; with `hop`, from where a redirect that answered its first hop
// leads (the direct GET read it), as perform() goes on after a redirect it
// read itself: the hop limit, the origin and credential rules, and the
// body's rules are the request's, counted from its first hop.
Result<Response> perform_from(const Request& req, const std::optional<NextHop>& hop, Clock::time_point start);

// The low-speed rule on a transfer whose bytes are counted here: too slow
// once, over the last period (give or take a twelfth of it), fewer than
// bytes_per_second came on average, and never before a whole period has
// gone by since `start`. Stall or trickle alike. Not thread-safe.
class LowSpeedWatch {
 public:
  LowSpeedWatch(const Request::LowSpeed& rule, Clock::time_point start);
  void add(uint64_t bytes, Clock::time_point now);
  bool too_slow(Clock::time_point now);
  // The next moment the answer of too_slow() may change.
  Clock::time_point next_look(Clock::time_point now) const;
  // As libcurl words it.
  std::string reason() const;

 private:
  static constexpr int64_t kSlots = 12;
  void advance(Clock::time_point now);

  Request::LowSpeed rule_;
  Clock::time_point start_;
  Clock::duration slot_;
  std::array<uint64_t, kSlots> bytes_{};  // per slot, the current one at slot_index_ % kSlots
  int64_t slot_index_ = 0;
};

// What a transfer waits for besides its bytes, as both ways of sending
// wait (the direct GET's poll, perform()'s curl_multi_poll): the caller's
// cancellation (asked every kCancelLook, unless `cancel_woken`: the wait
// is woken by Request::cancel_wakes), the request's time (its deadline or
// total), a followed redirect's page, and a low-speed rule counted here.
// Looked at once at `now`: what ran out, in that order, else when to look
// again (within a second).
inline constexpr auto kCancelLook = std::chrono::milliseconds(50);
struct Waits {
  const Request* req = nullptr;
  const TotalLimit* limit = nullptr;
  LowSpeedWatch* low_speed = nullptr;
  const PageWatch* page = nullptr;
  bool cancel_woken = false;
};
enum class Ran : uint8_t { Nothing, Cancelled, Time, LowSpeed, Page };
struct Look {
  Ran ran = Ran::Nothing;
  Clock::time_point next;
};
Look look(const Waits& w, Clock::time_point now);

}  // namespace rz::http::detail
