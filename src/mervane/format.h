#pragma once
// The workflow tree's texts for values its commands show: coloured status
// words, times, durations, sizes, uptimes and masked tokens. Pure functions
// (colour words read the process's colour decision); safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace rz::mervane {

// Terminal colours the tree uses (SGR numbers).
enum class Colour { Red = 31, Green = 32, Yellow = 33, Magenta = 35, Cyan = 36, Grey = 90 };

// ESC "[<n>m" text ESC "[0m" when colours are on, else the text alone.
std::string colour_word(Colour colour, std::string_view text);

// A thread's status (the schema's ThreadStatus number) as a colour word:
// pending, running, paused, completed, failed, cancelled; "unknown",
// uncoloured, for any other number.
std::string thread_status_word(int status);
// The same for a step's status (StepStatus): pending, running, completed,
// failed, skipped; "unknown" otherwise.
std::string step_status_word(int status);

// Milliseconds since 1970 as local "YYYY-MM-DD HH:MM:SS" (TZ honoured);
// 0 is "-".
std::string format_timestamp(int64_t unix_ms);
// Milliseconds as "250ms" (below one second, negatives too), "1.5s" (below
// a minute), "2.5m"; 0 is "-". One decimal, rounded to nearest.
std::string format_duration(int64_t ms);
// Bytes as "512B", "1.5KB", "1.0MB", "2.0GB" (binary units, one decimal);
// negatives are shown in bytes.
std::string format_bytes(int64_t bytes);
// Seconds as "1d 1h 1m", "1h 0m" or "0m" (fractions of a minute dropped).
std::string format_uptime(int64_t seconds);

// A token as shown by `config view`: "" stays "", up to 8 bytes "****",
// else the first 4 bytes, "..." and the last 4.
std::string mask_token(std::string_view token);

}  // namespace rz::mervane
