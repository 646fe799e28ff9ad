#include "rpc/http_common.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <mutex>
#include <numeric>
#include <string>

#include "core/text.h"
#include "rpc/trust_store.h"

namespace rz::http {

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::iequals(k, name)) return v;
  }
  return std::nullopt;
}

}  // namespace rz::http

namespace rz::http::detail {

std::string lower(std::string_view s) { return text::to_lower(s); }

bool is_https(std::string_view url) { return lower(url.substr(0, 6)) == "https:"; }

std::string method_word(std::string_view method) {
  std::string out = lower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* req = static_cast<const Request*>(user);
  return req->cancelled && req->cancelled() ? 1 : 0;
}

bool valid_header_value(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string request_what(const Request& req) {
  return method_word(req.method.empty() ? "GET" : req.method) + " \"" + req.url + "\": ";
}

Status check_library(const std::string& what) {
  std::string load_error;
  if (curl_api(&load_error) == nullptr) return Error(what + load_error);
  return {};
}

bool idempotent(std::string_view method) {
  return method.empty() || method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS";
}

Status check_request(const Request& req, const std::string& what) {
  if (Status bad = check_library(what)) return bad;
  for (const auto& [k, v] : req.headers) {
    if (!valid_header_value(v) || !valid_header_value(k))
      return Error(what + "invalid header value for " + k);
  }
  if (req.deadline && Clock::now() >= *req.deadline) return timed_out(what, kDeadlineExceeded);
  if (req.cancelled && req.cancelled()) return Error(what + std::string(kCanceled));
  return {};
}

namespace {

// One DNS and TLS session cache for every handle of the process. The
// connection cache is not shared: libcurl does not support sharing it
// between threads that transfer at once; each handle keeps its own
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

}  // namespace

CURLSH* shared_caches() { return process_wide<Share>().get(); }

bool set_handle_basics(CURL* c, const Request& req, const TotalLimit& limit, char* errbuf) {
  if (shared_caches() != nullptr) api().easy_setopt(c, CURLOPT_SHARE, shared_caches());
  api().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  set_trust(c, is_https(req.url));
  if (req.timeouts.connect.count() > 0) {
    api().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.timeouts.connect.count()));
  }
  set_time_left(c, limit);
  if (req.cancelled) {
    api().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    api().easy_setopt(c, CURLOPT_XFERINFODATA, &req);
    api().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  return limit.deadline_bound;
}

bool reset_as_taken(CURL* c, CURLcode rc) {
  long os_error = 0;
  return rc == CURLE_COULDNT_CONNECT && api().easy_getinfo(c, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK &&
         (os_error == ECONNRESET || os_error == ECONNABORTED);
}

Error transport_error(const std::string& what, CURLcode rc, const char* errbuf, const Request& req,
                      bool deadline_bound) {
  if (rc == CURLE_ABORTED_BY_CALLBACK && req.cancelled) return Error(what + std::string(kCanceled));
  if (rc == CURLE_OPERATION_TIMEDOUT && deadline_bound) return timed_out(what, kDeadlineExceeded);
  // libcurl's words for a bundle it cannot read stand in for what the
  // failed verification or setup left in errbuf.
  const std::string reason = trust_failure(rc).value_or(
      errbuf[0] != '\0' ? std::string(errbuf) : std::string(api().easy_strerror(rc)));
  return rc == CURLE_OPERATION_TIMEDOUT ? timed_out(what, reason) : Error(what + reason);
}

TotalLimit total_limit(const Request& req, Clock::time_point start) {
  TotalLimit out;
  if (req.timeouts.total.count() > 0) out.end = start + req.timeouts.total;
  if (req.deadline && (!out.end || *req.deadline <= *out.end)) out = {*req.deadline, true};
  return out;
}

void set_time_left(CURL* c, const TotalLimit& limit) {
  if (const long ms = limit.left_ms(Clock::now()); ms > 0) api().easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
}

long TotalLimit::left_ms(Clock::time_point now) const {
  if (!end) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - now).count();
  return static_cast<long>(std::clamp<decltype(left)>(left, 1, LONG_MAX));
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The digits up to the first other character of `s`, which are consumed:
// decimal()'s rule.
std::optional<uint64_t> leading_number(std::string_view& s) {
  size_t i = 0;
  uint64_t n = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    const auto digit = static_cast<uint64_t>(s[i] - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (i == 0) return std::nullopt;
  s.remove_prefix(i);
  return n;
}

}  // namespace

std::optional<uint64_t> decimal(std::string_view s) {
  const auto n = leading_number(s);
  return n && s.empty() ? n : std::nullopt;
}

std::optional<StatusLine> status_line(std::string_view line) {
  // HTTP/2 and HTTP/3 name no minor version ("HTTP/2 200").
  constexpr std::string_view kName = "HTTP/";
  if (line.substr(0, kName.size()) != kName) return std::nullopt;
  line.remove_prefix(kName.size());
  StatusLine out;
  if (line.empty() || !is_digit(line[0])) return std::nullopt;
  out.major = line[0] - '0';
  line.remove_prefix(1);
  if (!line.empty() && line[0] == '.') {
    if (line.size() < 2 || !is_digit(line[1])) return std::nullopt;
    out.minor = line[1] - '0';
    line.remove_prefix(2);
  }
  if (line.size() < 4 || line[0] != ' ' || !is_digit(line[1]) || !is_digit(line[2]) || !is_digit(line[3]) ||
      (line.size() > 4 && line[4] != ' ')) {
    return std::nullopt;
  }
  out.status = (line[1] - '0') * 100 + (line[2] - '0') * 10 + (line[3] - '0');
  return out;
}

std::optional<std::pair<std::string_view, std::string_view>> header_field(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  return std::pair{line.substr(0, colon), value};
}

namespace {

// The values of every Content-Length field of `res`, in order: a field may
// hold a list ("4096, 4096", as a proxy that merges repeated fields sends
// it), whose empty members are no values (RFC 9110 5.6.1).
std::vector<std::string_view> length_values(const Response& res) {
  std::vector<std::string_view> out;
  for (const auto& [name, value] : res.headers) {
    if (!text::iequals(name, "Content-Length")) continue;
    std::string_view rest = value;
    for (;;) {
      const size_t comma = rest.find(',');
      std::string_view member = rest.substr(0, comma);
      while (!member.empty() && is_blank(member.front())) member.remove_prefix(1);
      while (!member.empty() && is_blank(member.back())) member.remove_suffix(1);
      if (!member.empty()) out.push_back(member);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// The first of `values` and the first one that is not the same number, if
// any.
std::optional<std::pair<std::string_view, std::string_view>> disagreeing(
    const std::vector<std::string_view>& values) {
  for (const std::string_view v : values) {
    if (v != values.front() && (!decimal(v) || decimal(v) != decimal(values.front()))) {
      return std::pair{values.front(), v};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> content_length(const Response& res) {
  const auto values = length_values(res);
  if (values.empty() || disagreeing(values)) return std::nullopt;
  return decimal(values.front());
}

namespace {

// "bytes <first>-<last>/<size or *>" (RFC 9110 14.4): nullopt for anything
// else, or for a range that ends before it starts or past the size.
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
};
std::optional<ContentRange> content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() < kUnit.size() || lower(value.substr(0, kUnit.size())) != kUnit) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto first = leading_number(value);
  if (!first || value.empty() || value[0] != '-') return std::nullopt;
  value.remove_prefix(1);
  const auto last = leading_number(value);
  if (!last || value.empty() || value[0] != '/' || *last < *first) return std::nullopt;
  value.remove_prefix(1);
  if (value != "*") {
    const auto size = decimal(value);
    if (!size || *last >= *size) return std::nullopt;
  }
  return ContentRange{*first, *last};
}

// What a field's value shows of it in an error: the start of a long one.
std::string shown(std::string_view value) {
  constexpr size_t kShown = 100;
  return std::string(value.substr(0, kShown));
}

}  // namespace

ReplyHead check_reply(const Request& req, const Response& head) {
  const auto values = length_values(head);
  if (const auto differ = disagreeing(values)) {
    return {"reply has Content-Length values that disagree (" + shown(differ->first) + ", " +
                shown(differ->second) + ")",
            std::nullopt};
  }
  if (!req.range_first || head.status != 206) return {};
  const auto value = head.header("Content-Range");
  const auto range = value ? content_range(*value) : std::nullopt;
  if (!range || range->first != *req.range_first) {
    return {"reply is not the range asked for (" +
                (value ? "Content-Range: " + shown(*value) : std::string("no Content-Range")) + ")",
            std::nullopt};
  }
  const uint64_t length = range->last - range->first + 1;
  if (!values.empty() && decimal(values.front()) != length) {
    return {"reply's length is not its range's (Content-Length: " + shown(*head.header("Content-Length")) +
                ", Content-Range: " + shown(*value) + ")",
            std::nullopt};
  }
  return {std::nullopt, length};
}

LowSpeedWatch::LowSpeedWatch(const Request::LowSpeed& rule, Clock::time_point start)
    : rule_(rule),
      start_(start),
      slot_(std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(rule.period) / kSlots,
                                      std::chrono::milliseconds(1))) {}

void LowSpeedWatch::advance(Clock::time_point now) {
  const int64_t index = std::max<int64_t>((now - start_) / slot_, 0);
  if (index <= slot_index_) return;
  // Slots the clock has gone past since they were last used start empty.
  for (int64_t i = 0; i < std::min(index - slot_index_, kSlots); ++i) bytes_[(index - i) % kSlots] = 0;
  slot_index_ = index;
}

void LowSpeedWatch::add(uint64_t bytes, Clock::time_point now) {
  advance(now);
  bytes_[slot_index_ % kSlots] += bytes;
}

bool LowSpeedWatch::too_slow(Clock::time_point now) {
  if (rule_.bytes_per_second <= 0 || rule_.period.count() <= 0 || now - start_ < rule_.period) return false;
  advance(now);
  // The window: the last kSlots slots, the current one up to now.
  const Clock::time_point from = start_ + slot_ * (slot_index_ - kSlots + 1);
  const double seconds = std::chrono::duration<double>(now - from).count();
  const uint64_t came = std::accumulate(bytes_.begin(), bytes_.end(), uint64_t{0});
  return static_cast<double>(came) < static_cast<double>(rule_.bytes_per_second) * seconds;
}

Clock::time_point LowSpeedWatch::next_look(Clock::time_point now) const {
  const Clock::time_point first = start_ + rule_.period;
  if (now < first) return first;
  return start_ + slot_ * ((now - start_) / slot_ + 1);
}

std::string LowSpeedWatch::reason() const {
  const auto ms = rule_.period.count();
  return "Operation too slow. Less than " + std::to_string(rule_.bytes_per_second) +
         " bytes/sec transferred the last " +
         (ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " milliseconds");
}

}  // namespace rz::http::detail
