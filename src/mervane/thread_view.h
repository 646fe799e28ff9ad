#pragma once
// What the thread commands show of threads and steps: plain status words,
// the `thread get` record, the status filter, the step table, the step
// detail block, and thread output opened up where it holds JSON as text.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/value.h"
#include "mervane.pb.h"
#include "mervane/printer.h"

namespace rz::mervane {

namespace pb = ::tavri::mervane::v1;

// Plain lower-case words for records and saved files: pending, running,
// paused, completed, failed, cancelled; "unknown" for any other number.
std::string thread_status_string(int status);
// pending, running, completed, failed, skipped; "unknown" otherwise.
std::string step_status_string(int status);

// The record `thread get` prints (JSON keys in field order, the current
// step's name and the error left out when empty; YAML writes every field
// under its lower-cased name).
Value thread_to_output(const pb::Thread& thread);

// A status word, any case, as a ThreadStatus number; "" is 0 (no filter).
// Error: invalid thread status "<text as typed>" (valid: ...).
Result<int> parse_thread_status(std::string_view text);

// PATH NAME PRIMITIVE STATUS DURATION, one row per step in order.
void print_step_table(const Printer& p, const google::protobuf::RepeatedPtrField<pb::StepSummary>& steps);

// The detail block of one step: plain lines, with the truncation note and
// the error as colour lines.
void print_step_detail(const Printer& p, const pb::StepDetail& step);

// The detail block of one step as a record for json and yaml: what the
// block shows, under the block's names in snake case, with the input and
// output whole (not cut for display) and opened as deep_parse_output opens
// a thread's output.
Value step_detail_record(const pb::StepDetail& step);

// `text` when it has at most `max` bytes, else its first max-3 bytes and
// "..." (a cut may split a UTF-8 character).
std::string truncate_for_display(std::string_view text, size_t max = 500);

// Values nested deeper than this stay text: server output must not exhaust
// the stack.
inline constexpr int kMaxNesting = 1000;

// Decodes `bytes` as one JSON value (numbers as sent: integers exact, others
// by their literal) and opens the JSON
// held in its texts (parse_nested); bytes that do not decode, or nest deeper
// than kMaxNesting, are returned as the text they are.
Value deep_parse_output(std::string_view bytes);

// Maps and lists rebuilt with their members opened; a text that is JSON
// (after trimming and removing a ```json or ``` fence) decoded and opened
// in turn; anything else unchanged. `depth` is the nesting already spent.
Value parse_nested(const Value& value, int depth = 0);

}  // namespace rz::mervane
