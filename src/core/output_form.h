#pragma once
// What a run's standard output is meant to be, as far as the shell's layers
// need to know. A tree's printer notes the JSON form when the run chose it;
// the timestamp layer then leaves the output alone, so that JSON reaches
// standard output as the service sent it, even where a command writes several
// documents (a watch that prints one per event). Thread-safe.
namespace rz::output_form {

// The run prints JSON (--output json or the setting).
void note_json();
bool json_noted();
// Forgets the note: a new run starts.
void reset();

}  // namespace rz::output_form
