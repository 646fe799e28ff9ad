#pragma once
// What a run's standard output holds, as far as the shell's layers need to
// know. A tree's printer notes when the run writes a payload (a log, a
// function's output or result, code: text the service sent to be shown as
// it is); the JSON layer then leaves the output alone, so that a log that
// happens to be one JSON document is not re-indented, re-sorted or
// re-numbered. A printer also notes each header row of a table it lays out:
// the table layer colours those lines and no other, so a log line or a data
// row in capitals reaches a pipe as it was sent. Thread-safe.
#include <string_view>

namespace rz::output_form {

// Notes a payload when `text` holds more than white space: the blank lines
// a command writes around a document of its own do not make it one.
void note_payload(std::string_view text);
bool payload_noted();

// Notes `row` (one line, without its newline) as the header row of a table
// the run prints. A row noted n times is taken n times. At most 64 distinct
// rows are held (a run prints few tables); beyond them a row is not noted
// and its line stays uncoloured.
void note_header_row(std::string_view row);
// Whether `line` (without its newline) is a noted header row still untaken;
// if so, takes one note of it.
bool take_header_row(std::string_view line);

// Forgets the notes: a new run starts.
void reset();

}  // namespace rz::output_form
