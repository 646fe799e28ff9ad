/*
 * Keeps the mount registry file in step with the mounts: parse_mount_table decodes its JSON into a
 * MountTable, checking each entry's field types and the created_at shape, and render_mount_table
 * writes a table back by hand in a fixed layout. Every Registry operation runs through update or
 * inspect, which take the process mutex, then the file lock, then load the file afresh. update
 * saves the whole table only when its change reports no error. Mount paths are made absolute
 * before they are used as keys, so relative and absolute spellings meet on one entry.
 */
#include "qorb/mount/registry.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/env.h"
#include "core/files.h"
#include "core/json_render.h"
#include "core/text.h"
#include "core/time_text.h"
#include "core/unified_config.h"
#include "qorb/mount/paths.h"

namespace rz::qorb::mount {
namespace {

using Json = nlohmann::ordered_json;

// The created_at of an entry that lacks one or holds null, and what render writes for an empty
// one, so a saved entry always parses back.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// One registry operation of this process at a time; the lock file
// "mounts.json.lock" orders processes.
std::mutex& process_lock() {
  // A function-local static, so every Registry in the process shares this one mutex.
  static std::mutex mu;
  return mu;
}

std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    default:
      // Numbers of every kind and any other type land here; dump adds the value, so 5 reads
      // "number 5".
      return "number " + v.dump();
  }
}

Error wrong_type(const Json& v, const std::string& into) {
  return Error("json: cannot unmarshal " + kind_of(v) + " into " + into);
}

// Reads exactly `n` decimal digits starting at `at`; false when the text is too short or holds a
// non-digit. For "2024-..." at 0 with n 4, value becomes 2024.
bool digits(std::string_view s, size_t at, size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// RFC 3339 as "2006-01-02T15:04:05[.fraction](Z|±hh:mm)", fields in range.
bool is_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The year check comes first and the size check second, so every fixed position read here
  // exists. The shortest valid text, "2006-01-02T15:04:05Z", is 20 characters.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return false;
  }
  // Ranges are checked per field only, so day 31 passes in any month.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return false;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A '.' must be followed by at least one digit.
    if (i == start) return false;
  }
  // Nothing may follow a 'Z'.
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  int oh, om;
  // The length test runs first, so s[i] and s[i + 3] are in range. The offset must end the text
  // exactly, as in "+02:00".
  return i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && digits(s, i + 1, 2, oh) && s[i + 3] == ':' &&
         digits(s, i + 4, 2, om) && oh < 24 && om < 60;
}

Result<std::string> string_field(const Json& v, const char* key) {
  // A null string field reads as empty rather than as an error.
  if (v.is_null()) return std::string();
  if (!v.is_string()) return wrong_type(v, std::string("field ") + key + " of type string");
  return v.get<std::string>();
}

Result<MountInfo> parse_entry(const Json& v) {
  MountInfo info;
  info.created_at = kZeroTime;
  // A null entry is a zero entry carrying the zero time.
  if (v.is_null()) return info;
  if (!v.is_object()) return wrong_type(v, "mount entry");
  // Keys match without regard to ASCII case; a later key wins, as the
  // registry's other readers decode it.
  for (const auto& [key, value] : v.items()) {
    // The three string keys share one check. The conditional picks which field receives the value,
    // and a later key overwrites an earlier one.
    if (text::iequals(key, "bucket") || text::iequals(key, "mount_path") || text::iequals(key, "type")) {
      auto s = string_field(value, key.c_str());
      if (!s) return s.error();
      (text::iequals(key, "bucket") ? info.bucket
       : text::iequals(key, "type") ? info.type
                                    : info.mount_path) = std::move(*s);
    } else if (text::iequals(key, "pid")) {
      if (value.is_null()) continue;
      // Any integer that fits int64 is taken. An unsigned value above INT64_MAX, such as
      // 9223372036854775808, or a float is refused.
      if (value.is_number_integer() &&
          !(value.is_number_unsigned() && value.get<uint64_t>() > uint64_t{INT64_MAX})) {
        info.pid = value.get<int64_t>();
      } else {
        return wrong_type(value, "field pid of type int");
      }
    } else if (text::iequals(key, "created_at")) {
      if (value.is_null()) continue;
      if (!value.is_string()) return wrong_type(value, "field created_at of type time");
      std::string t = value.get<std::string>();
      // The bad value is quoted as a JSON string in the message.
      if (!is_rfc3339(t)) return Error("parsing time " + Json(t).dump() + " as RFC 3339: invalid time");
      info.created_at = std::move(t);
    }
  }
  return info;
}

// The parser's message without its "[json.exception...] " tag; a text that
// ends too early reads as the usual "unexpected end of JSON input".
Error parse_failure(const nlohmann::json::parse_error& e, size_t size) {
  // A failure position past the text's end, or an empty text, is reported as early end rather than
  // with the parser's own wording.
  if (e.byte >= size + 1 || size == 0) return Error("unexpected end of JSON input");
  std::string what = e.what();
  auto tag_end = what.find("] ");
  return Error(tag_end == std::string::npos ? what : what.substr(tag_end + 2));
}

// Missing file: an empty table. Anything else that cannot be read is the
// platform's error; a FIFO or device in its place is refused, never waited on.
Result<MountTable> load(const std::string& path) {
  // A missing file is an empty table, so the first save creates it.
  if (!files::exists(path, files::Links::Follow)) return MountTable{};
  auto text = files::read_regular_file(path);
  if (!text) return text.error();
  return parse_mount_table(*text);
}

Status save(const std::string& path, const MountTable& table) {
  return files::write_file_atomic(path, render_mount_table(table), 0644);
}

}  // namespace

Result<MountTable> parse_mount_table(std::string_view raw) {
  // Invalid UTF-8 is replaced before parsing, so it cannot fail the parse.
  const std::string text = text::sanitize_utf8(raw);
  Json root;
  try {
    root = Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return parse_failure(e, text.size());
  }
  MountTable table;
  // A literal null is an empty table.
  if (root.is_null()) return table;
  if (!root.is_object()) return wrong_type(root, "mount registry");
  for (const auto& [path, value] : root.items()) {
    auto entry = parse_entry(value);
    if (!entry) return entry.error();
    table[path] = std::move(*entry);
  }
  return table;
}

std::string render_mount_table(const MountTable& table) {
  // An empty table renders as "{}", not as braces around a blank line.
  if (table.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [path, info] : table) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    json::append_quoted(out, path);
    out += ": {\n    \"bucket\": ";
    json::append_quoted(out, info.bucket);
    out += ",\n    \"mount_path\": ";
    json::append_quoted(out, info.mount_path);
    out += ",\n    \"type\": ";
    json::append_quoted(out, info.type);
    out += ",\n    \"pid\": " + std::to_string(info.pid) + ",\n    \"created_at\": ";
    // An empty created_at is written as the zero time, keeping the file parseable by is_rfc3339.
    json::append_quoted(out, info.created_at.empty() ? kZeroTime : info.created_at);
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

std::string created_at_text(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Splits nanoseconds into whole seconds and a non-negative fraction, flooring toward the past.
  // For example, -1 ns gives secs -1 and frac 999999999.
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  // Falls back to the zero time when the text cannot be formed.
  return time_text::rfc3339_nano(secs, static_cast<int32_t>(frac), time_text::Zone::Local)
      .value_or(kZeroTime);
}

std::chrono::milliseconds Registry::default_lock_wait() {
  // The environment value wins; otherwise the configuration writers' own default wait is used.
  return env::milliseconds("RZ_MOUNT_REGISTRY_LOCK_WAIT_MS").value_or(unified::UpdateOptions{}.lock_wait);
}

Result<Registry> Registry::open() {
  auto home = files::home_dir();
  if (!home) return home.error();
  return open_in(*home);
}

Result<Registry> Registry::open_in(const std::string& home) { return open_in(home, default_lock_wait()); }

Result<Registry> Registry::open_in(const std::string& home, std::chrono::milliseconds lock_wait) {
  const std::string dir = home + "/.qorb";
  // ensure_dir returns an error only on failure; that error becomes the Result.
  if (auto err = files::ensure_dir(dir, 0755)) return *err;
  return Registry(dir + "/mounts.json", lock_wait);
}

namespace {

// Runs `change` on the loaded table under both locks; saves when it asks to.
template <class Change>
Status update(const std::string& path, std::chrono::milliseconds wait, Change change) {
  // The mutex is taken first, so threads of this process queue here rather than on the file lock.
  // Both locks are released after the save, when the guards leave scope.
  std::lock_guard guard(process_lock());
  auto lock = files::FileLock::acquire(path + ".lock", wait);
  if (!lock) return lock.error();
  auto table = load(path);
  if (!table) return table.error();
  // A change that fails leaves the file as it was, since nothing is saved.
  if (auto err = change(*table)) return *err;
  return save(path, *table);
}

template <class Read>
auto inspect(const std::string& path, std::chrono::milliseconds wait, Read read)
    -> decltype(read(std::declval<const MountTable&>())) {
  std::lock_guard guard(process_lock());
  auto lock = files::FileLock::acquire(path + ".lock", wait);
  if (!lock) return lock.error();
  auto table = load(path);
  if (!table) return table.error();
  return read(*table);
}

Error not_found(const std::string& abs) { return Error("mount path " + abs + " not found in registry"); }

}  // namespace

Status Registry::register_mount(const std::string& bucket, const std::string& mount_path,
                                const std::string& type, int64_t pid,
                                std::chrono::system_clock::time_point created_at) const {
  // Wraps the known pid in a start that always succeeds, sharing the locked path below.
  return register_mount(
      bucket, mount_path, type, [pid]() -> Result<int64_t> { return pid; }, created_at);
}

Status Registry::register_mount(const std::string& bucket, const std::string& mount_path,
                                const std::string& type, const std::function<Result<int64_t>()>& start,
                                std::chrono::system_clock::time_point created_at) const {
  // The key and the created_at text are computed before any lock is taken.
  const std::string abs = absolute_path(mount_path);
  MountInfo info{
      .bucket = bucket, .mount_path = abs, .type = type, .created_at = created_at_text(created_at)};
  return update(file_path_, lock_wait_, [&](MountTable& table) -> Status {
    // start runs while both locks are held and the table is loaded. If it fails, nothing is saved.
    auto pid = start();
    if (!pid) return pid.error();
    info.pid = *pid;
    table[abs] = std::move(info);
    return {};
  });
}

Status Registry::unregister(const std::string& mount_path) const {
  const std::string abs = absolute_path(mount_path);
  return update(file_path_, lock_wait_, [&](MountTable& table) -> Status {
    // erase returns the count removed; 0 means no entry had that path.
    if (table.erase(abs) == 0) return not_found(abs);
    return {};
  });
}

Result<std::vector<MountInfo>> Registry::list() const {
  return inspect(file_path_, lock_wait_, [](const MountTable& table) -> Result<std::vector<MountInfo>> {
    std::vector<MountInfo> out;
    out.reserve(table.size());
    // Entries come out in map order, which is the byte order of their paths.
    for (const auto& [path, info] : table) out.push_back(info);
    return out;
  });
}

Result<MountInfo> Registry::get(const std::string& mount_path) const {
  const std::string abs = absolute_path(mount_path);
  return inspect(file_path_, lock_wait_, [&](const MountTable& table) -> Result<MountInfo> {
    auto it = table.find(abs);
    if (it == table.end()) return not_found(abs);
    return it->second;
  });
}

}  // namespace rz::qorb::mount
