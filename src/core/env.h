#pragma once
// The one way the program reads its environment.
#include <chrono>
#include <optional>
#include <string>

namespace rz::env {

// The variable's value; nullopt when it is unset or, since a variable set
// to "" means "not configured" everywhere in this program, empty.
std::optional<std::string> get(const char* name);
inline std::optional<std::string> get(const std::string& name) { return get(name.c_str()); }

// get(name), or `fallback` when absent.
std::string get_or(const char* name, std::string fallback);

// A duration in whole milliseconds (the RZ_*_MS settings tests use to
// shorten the program's limits): the value's digits and nothing else, at most
// 2^31 - 1. nullopt when the variable is absent, empty or anything else
// ("5abc", "-1", "1.5", too large), so a malformed setting leaves the built-in
// limit in force.
std::optional<std::chrono::milliseconds> milliseconds(const char* name);

// True when the variable is set, even to "" (NO_COLOR's rule).
bool is_set(const char* name);

}  // namespace rz::env
