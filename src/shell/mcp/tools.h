#pragma once
// How the command tree becomes MCP tools: which commands get a tool, the
// tool's name, description and input schema, and the command line that one
// call of a tool runs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "shell/mcp/protocol.h"

namespace rz::shell::mcp {

struct ToolSpec {
  std::string path;  // "furnel app list"
  std::string name;  // "furnel_app_list"
  std::string description;
  Json input_schema;
};

// The tools of every runnable, visible command below `root`: children in
// name order, each command's tool after those of its descendants. The help,
// completion and mcp commands and hidden commands are skipped with their
// whole subtrees; a group without a handler gets no tool of its own.
std::vector<ToolSpec> collect_tools(const cli::Command& root);

// An object schema with one string property per flag the command declares
// (hidden ones included) and per persistent flag it inherits from the groups
// between its tree's root and itself, never "help", plus the "args" array of
// positional arguments. The persistent flags of the tree's root and of the
// top root stay out: every tool gets "-o json", and the rest are settings.
Json input_schema(const cli::Command& command);

// The text of one argument value: a string as it is, a number in plain
// decimal (no exponent; a fraction only when it has one), a boolean as
// "true"/"false", anything else as compact JSON.
std::string value_text(const Json& value);

// Why `arguments` cannot become command-line words, or nothing when they
// can: a word cannot hold U+0000 (the system would read it only up to
// there), so an argument name, a string value, or a string inside an array
// value holding one is refused.
std::optional<std::string> argument_error(const Json& arguments);

// The command line of one call (without the program name): the words of
// `path`, one "--name=value" per member of `arguments` (an array of values
// gives the flag once per element, null gives nothing, an object its compact
// JSON), the elements of an "args" array as positional words, and "-o" "json"
// as the last flag words. Anything but an object as `arguments` adds nothing.
std::vector<std::string> argument_words(std::string_view path, const Json& arguments);

}  // namespace rz::shell::mcp
