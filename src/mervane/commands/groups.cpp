// The groups whose commands come later: each is attached now, in its place,
// with its help texts.
#include "mervane/commands/commands.h"

namespace rz::mervane {
namespace {

// Sets only the use text and the two help texts; no run action or argument rule is set here.
std::unique_ptr<cli::Command> group(const char* use, const char* short_help, const char* long_help) {
  auto cmd = std::make_unique<cli::Command>(use, short_help);
  cmd->long_help = long_help;
  return cmd;
}

}  // namespace

// The TreePtr is unnamed and unused, and every call returns a newly built group.
std::unique_ptr<cli::Command> script_command(const TreePtr&) {
  return group("script", "Manage scripts", "Create, list, get, and delete workflow scripts.");
}

std::unique_ptr<cli::Command> draft_command(const TreePtr&) {
  return group("draft", "Manage script drafts", "Save, compile, test, and publish script drafts.");
}

std::unique_ptr<cli::Command> version_command(const TreePtr&) {
  return group("version", "Manage script versions", "List, inspect, and rollback script versions.");
}

std::unique_ptr<cli::Command> env_command(const TreePtr&) {
  return group("env", "Manage environment variables",
               "Set, get, list, delete, and import environment variables for the tenant.");
}

std::unique_ptr<cli::Command> tool_command(const TreePtr&) {
  return group("tool", "Manage tools", "List available tools in the registry.");
}

}  // namespace rz::mervane
