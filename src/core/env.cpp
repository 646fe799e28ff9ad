#include "core/env.h"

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

bool is_set(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace rz::env
