#pragma once
// The one way the program reads its environment.
#include <optional>
#include <string>

namespace rz::env {

// The variable's value; nullopt when it is unset or, since a variable set
// to "" means "not configured" everywhere in this program, empty.
std::optional<std::string> get(const char* name);
inline std::optional<std::string> get(const std::string& name) { return get(name.c_str()); }

// get(name), or `fallback` when absent.
std::string get_or(const char* name, std::string fallback);

// True when the variable is set, even to "" (NO_COLOR's rule).
bool is_set(const char* name);

}  // namespace rz::env
