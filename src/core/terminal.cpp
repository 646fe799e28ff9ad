/*
 * Caches terminal facts in process-wide atomics: decide_at_startup fills them once from isatty and
 * the environment, and the getters and paint only read them afterwards.
 */
#include "core/terminal.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "core/env.h"

namespace rz::term {
namespace {
std::atomic<bool> g_stdout_tty{false};
std::atomic<bool> g_stderr_tty{false};
std::atomic<bool> g_colors{false};
std::atomic<bool> g_dumb{false};
}  // namespace

void decide_at_startup() {
  g_stdout_tty = isatty(1) == 1;
  g_stderr_tty = isatty(2) == 1;
  const bool no_color_set = env::get("NO_COLOR").has_value();
  g_dumb = env::get("TERM") == "dumb";
  // Colours need all three conditions: no NO_COLOR, a terminal that is not dumb, and standard
  // output a terminal. Standard error plays no part.
  g_colors = !no_color_set && !g_dumb && g_stdout_tty;
}

bool stdout_is_tty() { return g_stdout_tty; }
bool stderr_is_tty() { return g_stderr_tty; }
bool terminal_is_dumb() { return g_dumb; }
bool colors_enabled() { return g_colors; }
void force_colors_on() { g_colors = true; }
void set_colors_for_test(bool on) { g_colors = on; }

std::string paint(std::string_view sgr_codes, std::string_view text) {
  if (!g_colors) return std::string(text);
  std::string s = "\x1b[";
  s.append(sgr_codes).append("m").append(text).append("\x1b[0m");
  return s;
}

}  // namespace rz::term
