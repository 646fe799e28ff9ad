#pragma once
// The .env files that `env import` sends to the service.
#include <map>
#include <string>

#include "core/error.h"

namespace rz::mervane {

// The longest line a .env file may hold, in bytes: its line feed not
// counted, a carriage return before it counted.
inline constexpr size_t kMaxEnvLineBytes = 65535;

// The variables of the .env file at `path`, read line by line (so a large
// file never sits in memory as a whole):
//   - a line ends at LF; one CR before it is dropped; lines are numbered
//     from 1, blank and comment lines included;
//   - each line is trimmed of white space; empty lines and lines starting
//     with "#" are skipped;
//   - the line splits at its first "="; key and value are trimmed; a value
//     of at least two characters wrapped in one pair of matching quotes
//     ("..." or '...') loses that pair and nothing else: no unescaping, no
//     expansion, no inline comments ("A=b # c" keeps "b # c"); "export A"
//     is the key "export A";
//   - a later line replaces an earlier value of the same key.
// Errors (nothing is returned then): "opening env file: <cause>",
// "line <n>: invalid format (expected KEY=VALUE): <trimmed line>",
// "reading env file: <cause>" (a read error, or a line longer than
// kMaxEnvLineBytes).
Result<std::map<std::string, std::string>> parse_env_file(const std::string& path);

}  // namespace rz::mervane
