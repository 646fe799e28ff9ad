/*
 * Turns workflow threads and steps into output records, tables and text blocks, and decodes step
 * input and output bytes that hold JSON. Status numbers become words through fixed tables.
 * deep_parse_output decodes bytes with a SAX builder limited to kMaxNesting open containers.
 * parse_nested then walks the result, and every string shaped like an object or array (optionally
 * in a ``` fence) is decoded again with only the depth budget still left. As a result, JSON held
 * inside strings becomes structure, and text that does not decode stays as it was.
 */
#include "mervane/thread_view.h"

#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "cli/value_text.h"
#include "core/text.h"
#include "mervane/format.h"

namespace rz::mervane {
namespace {

// The index is the status number; entry 0 is "unknown" and is never matched by
// parse_thread_status.
constexpr std::string_view kThreadWords[] = {"unknown",   "pending", "running",  "paused",
                                             "completed", "failed",  "cancelled"};
constexpr std::string_view kStepWords[] = {"unknown", "pending", "running", "completed", "failed", "skipped"};

template <size_t N>
std::string word_of(const std::string_view (&words)[N], int status) {
  // Zero, negative values and numbers past the table all give "unknown"; for example, 7 for
  // threads (7 entries) or 6 for steps.
  if (status <= 0 || static_cast<size_t>(status) >= N) return "unknown";
  return std::string(words[status]);
}

// Builds a Value from parser events with an explicit stack, and refuses
// documents nested deeper than `limit`.
class ValueBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ValueBuilder(int limit) : limit_(limit) {}

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  // Numbers keep the digits they were sent with: an integer is exact as
  // one, any other number keeps its literal (1.50, 1e3). A magnitude no
  // double holds (1e400) is no number the output can carry.
  bool number_integer(number_integer_t n) override { return put(Value(n)); }
  bool number_unsigned(number_unsigned_t n) override { return put(Value(n)); }
  // A double overflowing to infinity returns false, which aborts the whole parse, so the caller
  // keeps the original text.
  bool number_float(number_float_t d, const string_t& literal) override {
    return std::isfinite(d) && put(Value::number(literal));
  }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  // Returning false from any event stops sax_parse and makes it return false, which decode_json
  // turns into nullopt.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::map()); }
  // The key waits in the top frame until its value arrives in put.
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::list()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  // Set once the outermost value is complete; for a scalar document, this happens directly from
  // put with an empty stack.
  std::optional<Value> result;

 private:
  struct Frame {
    Value container;
    std::string key;
  };

  bool open(Value container) {
    // The check runs before the push: with limit 1, a top-level object opens (size 0), but an
    // object inside it is refused (size 1).
    if (static_cast<int>(stack_.size()) >= limit_) return false;
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }
  // A finished container is moved into its parent, or into result when it was outermost.
  bool close() {
    Value done = std::move(stack_.back().container);
    stack_.pop_back();
    return put(std::move(done));
  }
  bool put(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
    } else if (stack_.back().container.kind() == Value::Kind::Map) {
      stack_.back().container.set(std::move(stack_.back().key), std::move(v));
    } else {
      stack_.back().container.push_back(std::move(v));
    }
    return true;
  }

  int limit_;
  std::vector<Frame> stack_;
};

// One JSON value (white space around it allowed), at most `limit` levels
// deep; nullopt when the text is not that.
std::optional<Value> decode_json(std::string_view text, int limit) {
  // A budget of zero or less decodes nothing, so strings at depth kMaxNesting or deeper stay text.
  if (limit <= 0) return std::nullopt;
  const std::string clean = text::sanitize_utf8(text);
  ValueBuilder builder(limit);
  // The final true makes the parse strict: anything but white space after the value fails it.
  if (!nlohmann::json::sax_parse(clean, &builder, nlohmann::json::input_format_t::json, true)) {
    return std::nullopt;
  }
  return std::move(builder.result);
}

constexpr std::string_view kFence = "```";

// The text inside a ```json or ``` fence, trimmed; the trimmed text when
// there is no fence.
std::string_view unfence(std::string_view s) {
  std::string_view t = text::trim_ascii_space(s);
  if (t.starts_with("```json")) {
    t.remove_prefix(7);
    if (t.size() >= 3 && t.ends_with(kFence)) t.remove_suffix(3);
    return text::trim_ascii_space(t);
  }
  if (t.size() >= 3 && t.starts_with(kFence) && t.ends_with(kFence)) {
    t.remove_prefix(3);
    if (t.size() >= 3 && t.ends_with(kFence)) t.remove_suffix(3);
    return text::trim_ascii_space(t);
  }
  return t;
}

// The shape check only admits text that starts with { and ends with }, or starts with [ and ends
// with ]. When decoding fails, the untouched original (fence included) is returned.
Value parse_text(const std::string& s, int depth) {
  const std::string_view t = unfence(s);
  const bool object = t.starts_with('{') && t.ends_with('}');
  const bool array = t.starts_with('[') && t.ends_with(']');
  if (t.empty() || !(object || array)) return Value(s);
  // The remaining budget makes nesting across embedded strings add up, so the total stays within
  // kMaxNesting levels.
  std::optional<Value> decoded = decode_json(t, kMaxNesting - depth);
  if (!decoded) return Value(s);
  return parse_nested(*decoded, depth);
}

}  // namespace

std::string thread_status_string(int status) { return word_of(kThreadWords, status); }
std::string step_status_string(int status) { return word_of(kStepWords, status); }

// Each entry gives two names and a value; the current step name and the error are left out when
// empty.
Value thread_to_output(const pb::Thread& t) {
  return Value::record({
      {"ThreadID", "thread_id", t.thread_id()},
      {"ScriptName", "script_name", t.script_name()},
      {"ScriptVersion", "script_version", t.script_version()},
      {"Status", "status", thread_status_string(t.status())},
      {"CurrentStepPath", "current_step_path", t.current_step_path()},
      {"TotalSteps", "total_steps", t.total_steps()},
      {"CurrentStepName", "current_step_name", t.current_step_name(), Omit::WhenEmpty},
      {"Error", "error", t.error(), Omit::WhenEmpty},
      {"CreatedAt", "created_at", format_timestamp(t.created_at_ms())},
      {"StartedAt", "started_at", format_timestamp(t.started_at_ms())},
      {"FinishedAt", "finished_at", format_timestamp(t.finished_at_ms())},
  });
}

// Matching is case-insensitive through lower-casing; an empty text gives 0, and the word "unknown"
// is rejected because the loop starts at 1.
Result<int> parse_thread_status(std::string_view text) {
  const std::string lower = text::to_lower(text);
  if (lower.empty()) return 0;
  for (int i = 1; i < static_cast<int>(std::size(kThreadWords)); ++i) {
    if (kThreadWords[i] == lower) return i;
  }
  return Error("invalid thread status " + cli::value_text::quote(text) +
               " (valid: pending, running, paused, completed, failed, cancelled)");
}

void print_step_table(const Printer& p, const google::protobuf::RepeatedPtrField<pb::StepSummary>& steps) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(steps.size());
  for (const pb::StepSummary& s : steps) {
    rows.push_back({s.step_path(), s.name(), s.primitive(), step_status_word(s.status()),
                    format_duration(s.duration_ms())});
  }
  p.table({"PATH", "NAME", "PRIMITIVE", "STATUS", "DURATION"}, rows, /*painted=*/3);
}

// The result keeps the first max - 3 bytes and adds "..."; for example, 12 bytes with max 10 give
// 7 bytes plus "...", which is 10.
std::string truncate_for_display(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, max < 3 ? 0 : max - 3)) + "...";
}

// Optional fields are added only when present, and input and output are decoded so embedded JSON
// shows as structure.
Value step_detail_record(const pb::StepDetail& s) {
  Value m = Value::map({{"step_path", s.step_path()},
                        {"name", s.name()},
                        {"primitive", s.primitive()},
                        {"status", step_status_string(s.status())},
                        {"duration", format_duration(s.duration_ms())}});
  if (!s.tool().empty()) m.set("tool", s.tool());
  if (!s.input_data().empty()) m.set("input", deep_parse_output(s.input_data()));
  if (!s.output_data().empty()) m.set("output", deep_parse_output(s.output_data()));
  if (s.output_truncated()) {
    m.set("output_truncated", true);
    m.set("output_total_bytes", format_bytes(s.output_total_bytes()));
  }
  if (!s.error().empty()) m.set("error", s.error());
  if (s.has_diagnostics()) {
    if (!s.diagnostics().execution_id().empty()) m.set("execution_id", s.diagnostics().execution_id());
    if (!s.diagnostics().logs_url().empty()) m.set("logs_url", s.diagnostics().logs_url());
  }
  return m;
}

// Unlike step_detail_record, input and output are shown as raw text cut by truncate_for_display;
// the truncation notice and the error are written as separate coloured lines after the block.
void print_step_detail(const Printer& p, const pb::StepDetail& s) {
  std::string block = "\n─── Step " + s.step_path() + ": " + s.name() + " ───\n";
  block += "  Primitive: " + s.primitive() + "\n";
  if (!s.tool().empty()) block += "  Tool:      " + s.tool() + "\n";
  block += "  Status:    " + step_status_string(s.status()) + "\n";
  block += "  Duration:  " + format_duration(s.duration_ms()) + "\n";
  if (!s.input_data().empty()) block += "  Input:     " + truncate_for_display(s.input_data()) + "\n";
  if (!s.output_data().empty()) block += "  Output:    " + truncate_for_display(s.output_data()) + "\n";
  p.text(block);
  if (s.output_truncated()) {
    p.colour_line(Colour::Yellow,
                  "  (output truncated — " + format_bytes(s.output_total_bytes()) + " total)");
  }
  if (!s.error().empty()) p.colour_line(Colour::Red, "  Error:     " + s.error());
  if (s.has_diagnostics()) {
    const pb::StepDiagnostics& d = s.diagnostics();
    if (!d.execution_id().empty()) p.text("  Execution: " + d.execution_id() + "\n");
    if (!d.logs_url().empty()) p.text("  Logs:      " + d.logs_url() + "\n");
  }
}

// No shape check is made here, unlike parse_text, so a scalar document such as "42" decodes to a
// number; bytes that are not JSON come back as a string.
Value deep_parse_output(std::string_view bytes) {
  std::optional<Value> decoded = decode_json(bytes, kMaxNesting);
  if (!decoded) return Value(bytes);
  return parse_nested(*decoded, 0);
}

// Each container level adds one to depth, strings go through parse_text with that depth, and other
// kinds are returned unchanged.
Value parse_nested(const Value& value, int depth) {
  switch (value.kind()) {
    case Value::Kind::Map: {
      Value out = Value::map();
      for (const auto& [k, v] : value.entries()) out.set(k, parse_nested(v, depth + 1));
      return out;
    }
    case Value::Kind::List: {
      Value out = Value::list();
      for (const auto& v : value.items()) out.push_back(parse_nested(v, depth + 1));
      return out;
    }
    case Value::Kind::String:
      return parse_text(value.as_string(), depth);
    default:
      return value;
  }
}

}  // namespace rz::mervane
