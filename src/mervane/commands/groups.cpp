// The groups whose commands come later: each is attached now, in its place,
// with its help texts.
#include "mervane/commands/commands.h"

namespace rz::mervane {
namespace {

std::unique_ptr<cli::Command> group(const char* use, const char* short_help, const char* long_help) {
  auto cmd = std::make_unique<cli::Command>(use, short_help);
  cmd->long_help = long_help;
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> thread_command(const TreePtr&) {
  return group("thread", "Manage execution threads",
               "Create, list, inspect, and watch script execution threads.");
}

}  // namespace rz::mervane
