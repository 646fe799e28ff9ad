#pragma once
// The service trees' banners: ASCII art of the tree's name on standard error,
// in colour 18 of the 256-colour palette, always (the banner is decoration
// for people and is written whether or not standard error is a terminal and
// whatever the colour switches say).
#include <string_view>

namespace rz {

// Writes ESC "[38;5;18m", `art`, ESC "[0m" and two newlines to standard error
// through rz::errout (not through the command library's writers, so it does
// not stop the spinner). `art` is by convention a newline followed by five lines, the
// last without a newline of its own. Thread-safe; write errors are ignored.
void print_banner(std::string_view art);

}  // namespace rz
