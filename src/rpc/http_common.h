#pragma once
// What the two ways of sending a request (perform() in http.cpp, the direct
// GET in http_direct.cpp) share: the loaded library, the process-wide DNS and
// TLS session cache, and the checks, limits and wordings both apply, so that
// the direct GET keeps every rule perform() has. Only for src/rpc.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/curl_api.h"
#include "rpc/http.h"

namespace rz::http::detail {

// Only called once curl_api() has loaded the library.
inline const CurlApi& api() { return *curl_api(); }

std::string lower(std::string_view s);

// "POST" -> "Post", the way errors name the request.
std::string method_word(std::string_view method);

// False for a value holding CR, LF or NUL, which would split the header.
bool valid_header_value(std::string_view v);

// A CURLOPT_XFERINFOFUNCTION whose data is the Request: cuts the transfer
// once Request::cancelled says so.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

// Why libcurl failed `rc`, in the words callers and users read; with
// `deadline_bound` its time limit was the caller's deadline.
std::string transport_reason(CURLcode rc, const char* errbuf, const Request& req, bool deadline_bound);

// The DNS and TLS session cache every handle of the process shares; null
// when libcurl could not make one.
CURLSH* shared_caches();

using Clock = std::chrono::steady_clock;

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

// Why a final reply's head shows it is not what `req` asked for (a 206 for
// another range than Request::range_first, or one without a
// Content-Range); nullopt when it is.
std::optional<std::string> wrong_range(const Request& req, const Response& head);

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
