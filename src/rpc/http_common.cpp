#include "rpc/http_common.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <numeric>

#include "core/text.h"

namespace rz::http::detail {

std::string lower(std::string_view s) { return text::to_lower(s); }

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

std::string transport_reason(CURLcode rc, const char* errbuf, const Request& req, bool deadline_bound) {
  if (rc == CURLE_OPERATION_TIMEDOUT && deadline_bound) return "context deadline exceeded";
  if (rc == CURLE_ABORTED_BY_CALLBACK && req.cancelled) return "context canceled";
  return errbuf[0] != '\0' ? std::string(errbuf) : std::string(api().easy_strerror(rc));
}

TotalLimit total_limit(const Request& req, Clock::time_point start) {
  TotalLimit out;
  if (req.timeouts.total.count() > 0) out.end = start + req.timeouts.total;
  if (req.deadline && (!out.end || *req.deadline <= *out.end)) out = {*req.deadline, true};
  return out;
}

long TotalLimit::left_ms(Clock::time_point now) const {
  if (!end) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - now).count();
  return static_cast<long>(std::clamp<decltype(left)>(left, 1, LONG_MAX));
}

namespace {

// Digits up to the first other character of `s`, which is consumed.
std::optional<uint64_t> leading_number(std::string_view& s) {
  size_t i = 0;
  uint64_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  if (i == 0) return std::nullopt;
  s.remove_prefix(i);
  return n;
}

// "bytes <first>-<last>/<size or *>" with <first> at `first`.
bool range_starts_at(std::string_view value, uint64_t first) {
  constexpr std::string_view kUnit = "bytes ";
  if (value.size() < kUnit.size() || lower(value.substr(0, kUnit.size())) != kUnit) return false;
  value.remove_prefix(kUnit.size());
  const auto from = leading_number(value);
  if (!from || value.empty() || value[0] != '-') return false;
  value.remove_prefix(1);
  const auto to = leading_number(value);
  return to && !value.empty() && value[0] == '/' && *from == first && *to >= *from;
}

}  // namespace

std::optional<std::string> wrong_range(const Request& req, const Response& head) {
  if (!req.range_first || head.status != 206) return std::nullopt;
  const auto value = head.header("Content-Range");
  if (value && range_starts_at(*value, *req.range_first)) return std::nullopt;
  constexpr size_t kShown = 100;
  return "reply is not the range asked for (" +
         (value ? "Content-Range: " + value->substr(0, kShown) : std::string("no Content-Range")) + ")";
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
