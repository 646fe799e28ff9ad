#pragma once
// The output interceptors. While a command runs, its standard output is
// held in a capture layer of rz::out; when it is undone the bytes pass, in
// this order (a command that follows a stream makes the layer live instead:
// its lines pass the table layer as they come):
//   1. the JSON layer: a capture that is exactly one JSON document is written
//      again indented, with sorted keys and plain numbers (coloured when
//      colours are on); anything else, and a run that printed a payload
//      (output_form::note_payload), passes unchanged;
//   2. the table layer: a header row a printer noted
//      (output_form::note_header_row) is coloured bright cyan and bold word
//      by word where it is made of two or more upper-case words, whatever
//      the colour settings say; every other line (a log line, a data row in
//      capitals) passes as it came;
// and then reach the real standard output. Times are no layer's business:
// a printer shows a value it knows is a time as one before it lays out a
// table, and every other number as it came. A rendered document is never
// held whole: it reaches the table layer and the output in pieces. The
// transforms are also pure functions so they can be tested (and
// benchmarked) alone; the scanners are hand-written (linear time, no
// recursion), as captures can be megabytes. Each takes the capture by rvalue
// reference and moves from it only when it returns it unchanged: should a
// transform fail (out of memory), the capture is still intact and is
// written as it is.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace rz::shell {

// JSON layer. Returns the capture re-rendered when it is exactly one JSON
// value (white space around it allowed), else unchanged; an empty capture
// stays empty. `rendered` (if not null) tells whether it was re-rendered.
std::string render_json_capture(std::string&& capture, bool colors, bool* rendered = nullptr);

// Table layer: colours the noted header rows of upper-case words with
// ESC "[96;1m" ... ESC "[0;22m", taking each note it uses.
std::string colour_header_lines(std::string&& capture);

// What the run said its output is: Payload when it printed one, so a
// capture that is one JSON document still passes the JSON layer as it is.
enum class ChosenForm { Any, Payload };

// The layers over one capture, in their order, as the installed
// layer runs them: the result goes to `write` in pieces of about
// `piece_size` bytes (longer where one line or one JSON value is). An empty
// capture writes nothing. Should a transform fail
// before anything is written, the capture is written unchanged.
void write_through_layers(std::string capture, bool colors,
                          const std::function<void(std::string_view)>& write,
                          size_t piece_size = size_t{1} << 20, ChosenForm chosen = ChosenForm::Any);

// The table layer over whole lines of a followed stream, as
// the installed layer passes them on once it is live (out::go_live): there
// is no one JSON document to re-render, so every document of a JSON watch
// passes as it came. Should a transform fail before anything is written,
// the lines are written unchanged.
void write_lines_through_layers(std::string_view lines, const std::function<void(std::string_view)>& write);

// Installs the layers on rz::out as one capture layer. Undo with
// uninstall_interceptors(), which pops it through the transforms,
// writing the result piece by piece to what lies below (the real standard
// output). The JSON layer's colours follow rz::term::colors_enabled(); the
// table layer switches colours on for the rest of the process when it runs
// on a non-empty capture. Installing forgets earlier output_form notes.
// Main thread only; one installation at a time.
void install_interceptors();
// Does nothing when the layers are not installed (or already undone).
void uninstall_interceptors();

}  // namespace rz::shell
