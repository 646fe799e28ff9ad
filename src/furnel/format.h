#pragma once
// Formatters for what the compute tree shows: points in time, spans, sizes,
// identifiers and execution states.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/time_text.h"

namespace rz::furnel {

using Zone = time_text::Zone;

// Unix milliseconds as RFC 3339 in whole seconds ("2023-11-14T23:13:20+01:00",
// "Z" for a zero offset), in the local zone (TZ is honoured) or in UTC;
// 0 gives "-".
std::string format_timestamp(int64_t unix_ms, Zone zone = Zone::Local);

// "999ms"; "1.5s" below a minute ("60.0s" for 59999); "62m 3s" beyond (no
// hour unit).
std::string format_duration_ms(uint64_t ms);

// "0 B"; else "%.1f %c" with B, K, M, G, T, P, E ("1.5 K").
std::string format_bytes(uint64_t bytes);

// The first n bytes and "..." when `id` is longer than n bytes.
std::string truncate_id(std::string_view id, size_t n);

// The execution status word, coloured when colours are on (pending yellow,
// running blue, completed green, failed and timeout red); "unknown" plain.
std::string format_execution_status(int status);

}  // namespace rz::furnel
