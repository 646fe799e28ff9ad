#include "rpc/http_common.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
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

bool is_status_line(std::string_view raw) { return raw.size() >= 5 && lower(raw.substr(0, 5)) == "http/"; }

StatusRead read_status(std::string_view raw) {
  using Kind = StatusRead::Kind;
  const auto refused = [](std::string words) { return StatusRead{.refusal = std::move(words)}; };
  if (!is_status_line(raw)) return refused("Received HTTP/0.9 when not allowed");
  // libcurl's own reading, with the same formats: sscanf's rules (blanks
  // skipped before a number, a sign taken, the widths) are part of it. It
  // reads up to a NUL, as libcurl's does.
  const std::string line(raw.substr(0, raw.find('\0')));
  int major = 0;
  int minor = 0;
  int status = 0;
  char separator = 0;
  char digit4 = 0;
  int nc = std::sscanf(line.c_str(), " HTTP/%1d.%1d%c%3d%c", &major, &minor, &separator, &status, &digit4);
  char two_or_three[2];
  if (nc == 1 && major >= 2 && std::sscanf(line.c_str(), " HTTP/%1[23] %d", two_or_three, &status) == 2) {
    minor = 0;
    nc = 4;
    separator = ' ';
  } else if (is_digit(digit4) || (nc >= 4 && status < 100)) {
    return refused("Unsupported response code in HTTP response");
  }
  if (nc >= 4 && separator == ' ') {
    const int version = major * 10 + minor;
    if (version != 10 && version != 11 && version != 20) {
      return refused("Unsupported HTTP version (" + std::to_string(major) + "." + std::to_string(minor) +
                     ") in response");
    }
    return {Kind::Read, status, version};
  }
  if (nc == 0) return {Kind::Fallback, 200, 10};
  return refused("Unsupported HTTP version in response");
}

namespace {

// The most of a reply's field or line an error shows.
constexpr size_t kShown = 100;

// The status a line libcurl reads by its fallback says it has: three
// digits after the version and the blanks that follow it.
std::optional<long> carried_status(std::string_view raw) {
  std::string_view rest = raw.substr(5);
  while (!rest.empty() && !is_blank(rest.front()) && rest.front() != '\r' && rest.front() != '\n') {
    rest.remove_prefix(1);
  }
  const size_t blanks = std::min(rest.find_first_not_of(" \t"), rest.size());
  rest.remove_prefix(blanks);
  if (blanks == 0 || rest.size() < 3 || !is_digit(rest[0]) || !is_digit(rest[1]) || !is_digit(rest[2]) ||
      (rest.size() > 3 && is_digit(rest[3]))) {
    return std::nullopt;
  }
  return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
}

// A line of a reply for an error: without its end, at most 100 bytes,
// control bytes, bytes that are not printable ASCII, and the quote and
// the backslash (which would end or escape the quoted line) as \xNN.
std::string shown_line(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  std::string out;
  for (const char ch : raw.substr(0, kShown)) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte < 0x7f && ch != '"' && ch != '\\') {
      out.push_back(ch);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    }
  }
  if (raw.size() > kShown) out += "...";
  return out;
}

}  // namespace

std::optional<std::string> status_line_refused(std::string_view raw) {
  if (read_status(raw).kind != StatusRead::Kind::Fallback || carried_status(raw) == 200) return std::nullopt;
  return "unreadable status line in reply: \"" + shown_line(raw) + "\"";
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
std::string shown(std::string_view value) { return std::string(value.substr(0, kShown)); }

}  // namespace

ReplyHead check_reply(const Request& req, const Response& head) {
  if (head.status == 101)
    return {"reply is a 101 Switching Protocols, which was not asked for", std::nullopt};
  if (head.status >= 100 && head.status <= 199) {
    return {"reply has an interim status (" + std::to_string(head.status) + ") where the final one was due",
            std::nullopt};
  }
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

namespace {

// libcurl's ISSPACE: blanks, and the line ends and feeds.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A Location field's value as libcurl reads it from the raw line (its
// Curl_copy_header_value): after the colon, the spaces skipped; up to the
// first CR (or LF, or NUL); the spaces at its end taken off. So a CR inside
// the value ends it, a form feed before it is skipped, and a value on a
// line of its own (folded) is none. Nullopt for another field.
std::optional<std::string> location_value(std::string_view raw) {
  constexpr std::string_view kName = "location:";
  if (raw.size() < kName.size() || lower(raw.substr(0, kName.size())) != kName) return std::nullopt;
  std::string_view v = raw.substr(kName.size());
  v = v.substr(0, v.find('\0'));
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  size_t end = v.find('\r');
  if (end == std::string_view::npos) end = v.find('\n');
  v = v.substr(0, end);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  return std::string(v);
}

// Where `location` leads from `from`, resolved as libcurl resolves a
// Location it follows: the flags it follows with.
NextHop next_hop(const Request& req, const std::string& origin, const std::string& from,
                 const std::string& location) {
  Url u(api().url());
  if (!u || api().url_set(u.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK) {
    return {.unparsable = CURLUE_MALFORMED_INPUT};
  }
  const CURLUcode rc = api().url_set(u.get(), CURLUPART_URL, location.c_str(),
                                     CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return {.unparsable = rc};
  NextHop hop{.origin = origin_of(u.get())};
  Url own(api().url());
  const bool at_origin = !origin.empty() && hop.origin == origin && own &&
                         api().url_set(own.get(), CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK;
  for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    const std::string mine = at_origin ? url_part(own.get(), part) : std::string();
    api().url_set(u.get(), part, mine.empty() ? nullptr : mine.c_str(), 0);
  }
  hop.url = url_part(u.get(), CURLUPART_URL);
  return hop;
}

}  // namespace

void note_head_line(std::string_view raw, Response& res, std::string& location) {
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (const auto field = header_field(line)) res.headers.emplace_back(field->first, field->second);
  // libcurl reads the first Location with a value of a 3xx.
  if (location.empty() && res.status >= 300 && res.status <= 399) {
    if (auto value = location_value(raw)) location = std::move(*value);
  }
}

std::string url_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (api().url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  api().free(value);
  return out;
}

std::string origin_of(CURLU* u) {
  const std::string scheme = lower(url_part(u, CURLUPART_SCHEME));
  const std::string host = lower(url_part(u, CURLUPART_HOST));
  const std::string port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty()) return {};
  return scheme + "://" + host + ":" + port;
}

std::string origin_of(const std::string& url) {
  Url u(api().url());
  if (!u || api().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  return origin_of(u.get());
}

std::optional<NextHop> redirect_of(const Request& req, const std::string& origin, const std::string& from,
                                   const Response& head, const std::string& location) {
  if (head.status < 300 || head.status > 399 || location.empty()) return std::nullopt;
  NextHop hop = next_hop(req, origin, from, location);
  if (req.redirects == Redirects::SameOrigin &&
      (hop.unparsable != CURLUE_OK || origin.empty() || hop.origin != origin)) {
    return std::nullopt;
  }
  return hop;
}

Clock::duration page_wait(Clock::duration round_trip, bool https) {
  constexpr auto kLeast = std::chrono::milliseconds(20);
  constexpr auto kMost = std::chrono::seconds(1);
  // TCP's handshake, and TLS 1.3's on top of it.
  const int round_trips = https ? 2 : 1;
  return std::clamp<Clock::duration>(round_trips * std::max(round_trip, Clock::duration::zero()), kLeast,
                                     kMost);
}

PageWatch::PageWatch(Clock::duration wait, std::optional<uint64_t> announced, Clock::time_point head_at,
                     Clock::duration round_trip, bool stream)
    : head_at_(head_at),
      wait_(wait),
      round_trip_(std::max(round_trip, Clock::duration::zero())),
      stream_(stream),
      last_(head_at),
      announced_(announced) {}

Clock::duration PageWatch::pause_allowed() const {
  if (!first_) return std::max<Clock::duration>(wait_, round_trip_ + kStall);
  // Only a sender that has sent a flight waits a round trip for its
  // acknowledgement; after a smaller piece a pause is waited out no longer
  // than the new connection it would save costs (a page that stalls).
  return got_ >= kFlight ? round_trip_ + kStall : std::min<Clock::duration>(kStall, wait_);
}

void PageWatch::add(uint64_t bytes, Clock::time_point now) {
  if (bytes == 0) return;
  if (!first_) {
    first_ = now;
  } else {
    const auto pause = std::min(now - last_, pause_allowed());
    longest_ = std::max(longest_, pause);
    // Only a pause after a flight is TCP's: one after a smaller piece is
    // the page's own pace, and counts in its rate.
    if (got_ >= kFlight) flight_pause_ = std::max(flight_pause_, pause);
  }
  last_ = std::max(last_, now);
  got_ += bytes;
}

Clock::duration PageWatch::rest_needs() const {
  if (!announced_ || got_ >= *announced_ || !first_) return Clock::duration::zero();
  const auto active = (last_ - *first_) - flight_pause_;
  if (active <= Clock::duration::zero()) return Clock::duration::zero();
  const double rest = static_cast<double>(*announced_ - got_);
  return std::chrono::duration_cast<Clock::duration>(active * (rest / static_cast<double>(got_)));
}

bool PageWatch::stream_late(Clock::time_point now) const {
  if (now >= head_at_ + wait_) return true;
  if (!announced_ || got_ == 0) return now - last_ >= std::max<Clock::duration>(kStall, round_trip_);
  if (got_ >= *announced_) return false;
  // The rest at the rate it has come since the head; judged once some time
  // has gone by (a head often brings the first bytes with it).
  const auto since = now - head_at_;
  if (since < std::chrono::milliseconds(1)) return false;
  const double rest = static_cast<double>(*announced_ - got_);
  const double needs = rest * std::chrono::duration<double>(since).count() / static_cast<double>(got_);
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(needs)) >
         head_at_ + wait_;
}

Clock::time_point PageWatch::stream_next_look() const {
  const Clock::time_point until = head_at_ + wait_;
  if (!announced_ || got_ == 0)
    return std::min(until, last_ + std::max<Clock::duration>(kStall, round_trip_));
  if (got_ >= *announced_) return until;
  // Where the rate, falling while nothing comes, leaves the rest too late:
  // (now - head) * announced / got > wait.
  const double share = static_cast<double>(got_) / static_cast<double>(*announced_);
  const auto at = std::chrono::duration_cast<Clock::duration>(wait_ * share);
  return std::min(until, head_at_ + std::max<Clock::duration>(at, std::chrono::milliseconds(1)));
}

bool PageWatch::late(Clock::time_point now) const {
  if (stream_) return stream_late(now);
  if (!first_) return now >= head_at_ + pause_allowed();
  if (announced_ && got_ >= *announced_) return false;
  const auto pause = now - last_;
  if (pause >= pause_allowed()) return true;
  return now + rest_needs() >= *first_ + wait_ + std::max(longest_, pause);
}

Clock::time_point PageWatch::next_look(Clock::time_point now) const {
  if (stream_) return stream_next_look();
  if (!first_) return head_at_ + pause_allowed();
  if (announced_ && got_ >= *announced_) return Clock::time_point::max();
  // Until the pause outgrows the longest before it, the end it is allowed
  // stands still while the clock runs; beyond, both move alike and only
  // the pause's own limit is left.
  Clock::time_point next = last_ + pause_allowed();
  for (const Clock::time_point at : {*first_ + wait_ + longest_ - rest_needs(), last_ + longest_}) {
    if (at > now) next = std::min(next, at);
  }
  return next;
}

Look look(const Waits& w, Clock::time_point now) {
  Look out{Ran::Nothing, now + std::chrono::seconds(1)};
  if (w.req->cancelled) {
    if (w.req->cancelled()) return {Ran::Cancelled, now};
    if (!w.cancel_woken) out.next = std::min(out.next, now + kCancelLook);
  }
  if (w.limit->end) {
    if (now >= *w.limit->end) return {Ran::Time, now};
    out.next = std::min(out.next, *w.limit->end);
  }
  if (w.page) {
    if (w.page->late(now)) return {Ran::Page, now};
    out.next = std::min(out.next, w.page->next_look(now));
  }
  if (w.low_speed) {
    if (w.low_speed->too_slow(now)) return {Ran::LowSpeed, now};
    out.next = std::min(out.next, w.low_speed->next_look(now));
  }
  return out;
}

bool page_read(const Request& req, const Response& head) {
  const auto announced = content_length(head);
  return req.method == "HEAD" || !announced || *announced <= kMaxPage;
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
