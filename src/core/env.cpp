/*
 * Reads environment variables through getenv, treating an empty value as unset everywhere except
 * is_set, and parses millisecond settings strictly so that a malformed one yields nullopt.
 */
#include "core/env.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace rz::env {

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') return std::nullopt;
  return std::string(v);
}

std::string get_or(const char* name, std::string fallback) {
  auto v = get(name);
  return v ? std::move(*v) : std::move(fallback);
}

std::optional<std::chrono::milliseconds> milliseconds(const char* name) {
  const auto text = get(name);
  if (!text) return std::nullopt;
  // kMost is 2^31 - 1: "2147483647" is accepted and "2147483648" returns nullopt.
  constexpr int64_t kMost = (int64_t{1} << 31) - 1;
  int64_t value = 0;
  const char* end = text->data() + text->size();
  // from_chars takes a leading '-': only digits are a duration here.
  if ((*text)[0] < '0' || (*text)[0] > '9') return std::nullopt;
  const auto [at, ec] = std::from_chars(text->data(), end, value);
  // at != end rejects trailing text: "5abc" parses 5 but stops at 'a'.
  if (ec != std::errc{} || at != end || value > kMost) return std::nullopt;
  return std::chrono::milliseconds(value);
}

bool is_set(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace rz::env
