#pragma once
// What the two ways of sending a request (perform() in http.cpp, the direct
// GET in http_direct.cpp) share, so that a reply is read one way whichever
// takes it: the loaded library, the process-wide DNS and TLS session cache
// (defined here), the checks of a request and of a reply's head, the setup
// of a handle's limits, the reading of a status line, a header field and a
// number, the most idle handles each keeps (the direct GET's pool is
// here, perform()'s in handle_pool.h), and the limits and wordings both
// apply.
// Only for src/rpc.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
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

// "HTTP/1.1 206 Partial Content" (the CR LF taken off): the version and the
// three-digit status; nullopt for a line that is no status line.
struct StatusLine {
  int major = 0;
  int minor = 0;
  long status = 0;
};
std::optional<StatusLine> status_line(std::string_view line);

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
      api().easy_cleanup(item->curl);
    }
  }
  // Keeps `item` for a later take(), closing the one idle the longest when
  // full.
  void keep(Item item) {
    std::optional<Item> gone;
    {
      std::lock_guard lock(mu_);
      if (idle_.size() >= kMaxIdle) {
        gone = std::move(idle_.front());
        idle_.erase(idle_.begin());
      }
      idle_.push_back(std::move(item));
    }
    if (gone) api().easy_cleanup(gone->curl);
  }

 private:
  std::mutex mu_;
  std::vector<Item> idle_;  // the one idle the longest first
};

// What the head (status and fields) of a reply tells before any of its body
// is taken. `refused`: why the reply is refused, if it is: Content-Length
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

}  // namespace rz::http::detail
