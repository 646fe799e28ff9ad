/*
 * Turns the command tree into MCP tool descriptions and turns a tool call's JSON arguments back
 * into a command line. collect_tools walks the tree in sorted order and, for each runnable visible
 * command, records a tool whose name is the space-separated path with underscores, together with a
 * schema built by input_schema. At call time argument_error first rejects NUL characters.
 * argument_words then rebuilds the words: the path, one "--name=value" per argument (value_text
 * formats each value), the positional "args", and "-o json" placed so that flag parsing still sees
 * it.
 */
#include "shell/mcp/tools.h"

#include <charconv>
#include <cmath>
#include <set>

namespace rz::shell::mcp {
namespace {

// A skipped command drops its whole subtree, because walk neither recurses into it nor lists it.
bool skipped(const cli::Command& c) {
  const std::string name = c.name();
  return c.hidden || name == "help" || name == "completion" || name == "mcp";
}

void walk(const cli::Command& parent, const std::string& prefix, std::vector<ToolSpec>& out) {
  for (const cli::Command* child : parent.sorted_children()) {
    if (skipped(*child)) continue;
    std::string path = prefix.empty() ? child->name() : prefix + " " + child->name();
    // Subcommands are appended before their group, so a runnable "app" with child "list" yields
    // "app list" and then "app".
    if (child->has_available_subcommands()) walk(*child, path, out);
    if (!child->runnable()) continue;
    ToolSpec tool;
    tool.name = path;
    // For example "furnel app list" becomes the tool name "furnel_app_list"; path keeps the spaces
    // for argument_words.
    for (char& ch : tool.name) {
      if (ch == ' ') ch = '_';
    }
    tool.description = child->short_help.empty() ? "Execute " + path : child->short_help;
    tool.input_schema = input_schema(*child);
    tool.path = std::move(path);
    out.push_back(std::move(tool));
  }
}

// Every flag is typed as a string, bool flags included; argument_words turns any JSON value into
// flag text anyway.
Json flag_property(const cli::Flag& f) { return Json{{"type", "string"}, {"description", f.usage()}}; }

// Compact output with no indentation; invalid UTF-8 is replaced instead of making dump throw.
std::string dump_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::vector<ToolSpec> collect_tools(const cli::Command& root) {
  std::vector<ToolSpec> out;
  walk(root, "", out);
  return out;
}

Json input_schema(const cli::Command& command) {
  Json properties = Json::object();
  auto add = [&](const cli::Flag* f) {
    // The nearest declaration of a name wins, as in parsing.
    if (f->name() == "help" || properties.contains(f->name())) return;
    properties[f->name()] = flag_property(*f);
  };
  for (const cli::Flag* f : command.declared_flags()) add(f);
  // Groups between the tree's root (a child of the top root) and the
  // command, nearest first.
  for (cli::Command* g = command.parent(); g && g->parent() && g->parent()->parent(); g = g->parent()) {
    for (const auto& f : g->persistent_flags().all()) add(f.get());
  }
  // Set after the flags, so it replaces a flag property named "args" if there is one.
  properties["args"] = {{"type", "array"},
                        {"items", {{"type", "string"}}},
                        {"description", "Positional arguments for the command"}};
  return Json{{"type", "object"}, {"properties", std::move(properties)}};
}

std::string value_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return dump_compact(value);
      // Shortest fixed-notation text that reads back as the same number:
      // 1e6 -> "1000000", 2.50 -> "2.5", 1e-7 -> "0.0000001".
      char buf[512];
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      // If the text does not fit the buffer, the JSON form of the number is returned instead.
      if (r.ec != std::errc()) return dump_compact(value);
      return std::string(buf, r.ptr);
    }
    default:
      return dump_compact(value);
  }
}

std::optional<std::string> argument_error(const Json& arguments) {
  // Non-object arguments pass unchecked; argument_words ignores them too and yields just the path
  // words and "-o json".
  if (!arguments.is_object()) return std::nullopt;
  auto holds_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  for (const auto& [name, value] : arguments.items()) {
    if (holds_nul(name)) return "an argument name holds a NUL character";
    // Only strings, and string elements of arrays, are checked here.
    bool nul = value.is_string() && holds_nul(value.get_ref<const std::string&>());
    if (value.is_array()) {
      for (const Json& element : value) {
        nul = nul || (element.is_string() && holds_nul(element.get_ref<const std::string&>()));
      }
    }
    // Other values become JSON text, where a NUL is escaped.
    if (nul) return "argument \"" + name + "\" holds a NUL character";
  }
  return std::nullopt;
}

std::vector<std::string> argument_words(std::string_view path, const Json& arguments) {
  std::vector<std::string> words;
  // Empty pieces from repeated or edge spaces are dropped: "a  b" gives "a" and "b".
  for (size_t start = 0; start <= path.size();) {
    size_t sp = path.find(' ', start);
    if (sp == std::string_view::npos) sp = path.size();
    if (sp > start) words.emplace_back(path.substr(start, sp - start));
    start = sp + 1;
  }
  std::vector<std::string> positional;
  bool has_terminator = false;
  if (arguments.is_object()) {
    for (const auto& [name, value] : arguments.items()) {
      if (name == "args") {
        // A non-array "args" is ignored, null elements are skipped, and others go through
        // value_text, so [1, "x"] gives "1" and "x".
        if (!value.is_array()) continue;
        for (const Json& element : value) {
          if (element.is_null()) continue;
          positional.push_back(value_text(element));
          has_terminator = has_terminator || positional.back() == "--";
        }
        continue;
      }
      if (value.is_null()) continue;
      if (value.is_array()) {
        for (const Json& element : value) {
          // An array repeats the flag: {"tag": ["a", "b"]} gives --tag=a --tag=b.
          if (!element.is_null()) words.push_back("--" + name + "=" + value_text(element));
        }
        continue;
      }
      // Objects and other non-scalar values are passed as compact JSON text.
      words.push_back("--" + name + "=" + value_text(value));
    }
  }
  // Flags are parsed up to a "--" only: when the positional words hold one,
  // "-o json" goes before them so that it still asks for JSON output.
  if (has_terminator) words.insert(words.end(), {"-o", "json"});
  // Without "--": path "app list" with args ["x"] gives app list x -o json; with args ["--", "y"]
  // it gives app list -o json -- y.
  words.insert(words.end(), positional.begin(), positional.end());
  if (!has_terminator) words.insert(words.end(), {"-o", "json"});
  return words;
}

}  // namespace rz::shell::mcp
