#pragma once
// Terminal facts, decided once at start-up (before standard output is
// captured) and read from here everywhere else.
#include <string>
#include <string_view>

namespace rz::term {

// Records whether standard output / error are terminals and whether colours
// are on: NO_COLOR unset or empty, TERM not "dumb", standard output a
// terminal. Call once in main before anything is captured.
void decide_at_startup();

bool stdout_is_tty();
bool stderr_is_tty();
// Whether TERM was "dumb" at start-up: the terminal moves no cursor and
// clears no line, so nothing is drawn over itself there.
bool terminal_is_dumb();
bool colors_enabled();
// Colours on for the rest of the process (the table-header layer does this).
void force_colors_on();
void set_colors_for_test(bool on);

// ESC "[" codes "m" text ESC "[0m" when colours are on, else text.
std::string paint(std::string_view sgr_codes, std::string_view text);

}  // namespace rz::term
