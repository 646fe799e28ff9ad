#pragma once
// What a run's standard output holds, as far as the shell's layers need to
// know. A tree's printer notes when the run writes a payload (a log, a
// function's output or result, code: text the service sent to be shown as
// it is); the JSON layer then leaves the output alone, so that a log that
// happens to be one JSON document is not re-indented, re-sorted or
// re-numbered. Thread-safe.
#include <string_view>

namespace rz::output_form {

// Notes a payload when `text` holds more than white space: the blank lines
// a command writes around a document of its own do not make it one.
void note_payload(std::string_view text);
bool payload_noted();
// Forgets the note: a new run starts.
void reset();

}  // namespace rz::output_form
