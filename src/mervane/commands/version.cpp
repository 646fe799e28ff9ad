// The version group: list a script's published versions, show one, and move
// the active version back.
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flag.h"
#include "cli/value_text.h"
#include "mervane/commands/commands.h"
#include "mervane/format.h"

namespace rz::mervane {
namespace {

struct VersionListOptions {  // only what the command line said; rebuilt every run
  std::string name;          // <name>
};

// The version is kept as text so that an invalid one can be echoed back unchanged in the error
// message.
struct VersionGetOptions {
  std::string name;     // <name>
  std::string version;  // <version>, as typed: read once the client is made
};

struct VersionRollbackOptions {
  std::string name;  // <name>
  int32_t to = 0;    // --to; 0 asks for the previous version
};

// A version number read the way C's strtol reads base 10: leading white
// space skipped, an optional sign, the digits; whatever follows them is
// ignored ("3abc" is 3). Nothing without a digit or beyond 32 bits.
std::optional<int32_t> read_version_number(std::string_view text) {
  // Worked: " \t-2" skips two blanks, reads the sign, then 2, giving -2. "3abc" stops at the
  // letter and gives 3. "v3", "-" and "" have no digit at first_digit and give nothing.
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t first_digit = i;
  int64_t n = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    n = n * 10 + (text[i] - '0');
    // The bound is INT32_MAX + 1 so that "-2147483648" can reach 2147483648 and be negated to
    // INT32_MIN. A positive 2147483648 gets past here and is refused by the range check below. n
    // is at most 2^31 before each multiply, far from the int64 limit.
    if (n > int64_t{INT32_MAX} + 1) return std::nullopt;  // stops before int64 could overflow
  }
  // Reached when no digit follows the optional blanks and sign: a letter first, a sign alone, or
  // empty text.
  if (i == first_digit) return std::nullopt;
  if (negative) n = -n;
  // Only 2147483648 without a minus sign can fail here, since the loop already caps the magnitude
  // at that value.
  if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(n);
}

// The calls: no flags, no printing.

Result<pb::ListScriptVersionsResponse> list_versions(Client& c, const VersionListOptions& o) {
  // The three call helpers share one shape. Each fills the request, makes one call with a fresh
  // context, turns a non-OK status into an error, and otherwise returns the reply.
  pb::ListScriptVersionsRequest req;
  req.set_name(o.name);
  pb::ListScriptVersionsResponse resp;
  grpc::Status st = c.mervane().ListScriptVersions(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Result<pb::ScriptVersion> get_version(Client& c, const std::string& name, int32_t version) {
  pb::GetScriptVersionRequest req;
  req.set_name(name);
  req.set_version(version);
  pb::ScriptVersion resp;
  grpc::Status st = c.mervane().GetScriptVersion(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Result<pb::RollbackScriptResponse> rollback_script(Client& c, const VersionRollbackOptions& o) {
  pb::RollbackScriptRequest req;
  req.set_name(o.name);
  // 0, the flag's default, is sent unchanged; the version the service makes active comes back as
  // active_version.
  req.set_target_version(o.to);
  pb::RollbackScriptResponse resp;
  grpc::Status st = c.mervane().RollbackScript(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// Builds one row per version in reply order: "v" plus the number, the status string, the required
// tools joined by ", ", then the two formatted times. In the tests a missing publish time shows as
// "-".
std::vector<std::vector<std::string>> version_rows(const pb::ListScriptVersionsResponse& reply) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(reply.versions_size());
  for (const pb::ScriptVersion& v : reply.versions()) {
    std::string tools;
    for (const std::string& t : v.tools_required()) tools += (tools.empty() ? "" : ", ") + t;
    rows.push_back({"v" + std::to_string(v.version()), script_version_status_string(v.status()), tools,
                    format_timestamp(v.created_at_ms()), format_timestamp(v.published_at_ms())});
  }
  return rows;
}

// One version as `version get` shows it. No required tools are null in
// JSON and an empty sequence in YAML.
Value version_output(const pb::ScriptVersion& v, Format format) {
  // The value is null unless there are tools or the format is YAML. No tools in JSON gives null,
  // no tools in YAML gives [], and one tool "http" gives a one-item list in both.
  Value tools = v.tools_required().empty() && format != Format::Yaml ? Value() : Value::list();
  for (const std::string& t : v.tools_required()) tools.push_back(t);
  return Value::map({
      {"version", v.version()},
      {"status", script_version_status_string(v.status())},
      {"tools_required", std::move(tools)},
      {"created_at", format_timestamp(v.created_at_ms())},
      {"published_at", format_timestamp(v.published_at_ms())},
  });
}

Status run_version_list(Tree& tree, const VersionListOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = list_versions(**client, o);
  if (!resp) return p.output_error(resp.error());
  if (resp->versions().empty()) {
    p.output_raw("No versions found.\n");
    return {};
  }
  p.table({"VERSION", "STATUS", "TOOLS", "CREATED", "PUBLISHED"}, version_rows(*resp));
  return {};
}

Status run_version_get(Tree& tree, const VersionGetOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  // Parsed only after the client exists, so a client error is reported even when the number is
  // also bad.
  const std::optional<int32_t> version = read_version_number(o.version);
  // The message repeats the text as typed. No call is made, and the tests expect exit status 1.
  if (!version) return p.output_error(Error("invalid version number: " + o.version));
  auto resp = get_version(**client, o.name, *version);
  if (!resp) return p.output_error(resp.error());
  // The format is passed down because version_output picks null or an empty list for no tools by
  // format.
  return p.output_data(version_output(*resp, p.format()));
}

Status run_version_rollback(Tree& tree, const VersionRollbackOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = rollback_script(**client, o);
  if (!resp) return p.output_error(resp.error());
  // The version named is the reply's active_version, not o.to, so with --to left at 0 the message
  // still gives a real number.
  return p.success("Script " + cli::value_text::quote(o.name) + " rolled back to version " +
                   std::to_string(resp->active_version()));
}

void add_version_list(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("list <name>", "List all versions of a script"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree](cli::Command&, const cli::Args& args) {
    return run_version_list(*tree, {.name = args[0]});
  };
}

void add_version_get(cli::Command& group, const TreePtr& tree) {
  auto& cmd =
      group.add(std::make_unique<cli::Command>("get <name> <version>", "Get details of a specific version"));
  cmd.args = cli::exact_args(2);
  cmd.run = [tree](cli::Command&, const cli::Args& args) {
    return run_version_get(*tree, {.name = args[0], .version = args[1]});
  };
}

void add_version_rollback(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("rollback <name>", "Rollback to a previous version"));
  cmd.args = cli::exact_args(1);
  // Defaults to 0, the value the help text describes as the previous version.
  const cli::Flag& to = cmd.flags().add_int32("to", 0, 0, "target version (0 = previous)");
  cmd.run = [tree, &to](cli::Command&, const cli::Args& args) {
    return run_version_rollback(*tree, {.name = args[0], .to = static_cast<int32_t>(to.as_int())});
  };
}

}  // namespace

std::unique_ptr<cli::Command> version_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("version", "Manage script versions");
  group->long_help = "List, inspect, and rollback script versions.";
  group->add_later([tree](cli::Command& g) {
    add_version_list(g, tree);
    add_version_get(g, tree);
    add_version_rollback(g, tree);
  });
  return group;
}

}  // namespace rz::mervane
