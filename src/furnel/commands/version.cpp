// The version group: list, get, rollback, code and test of an app's
// numbered versions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "furnel/commands/app_render.h"
#include "furnel/commands/commands.h"
#include "furnel/convert.h"
#include "furnel/format.h"
#include "rpc/call_context.h"

namespace rz::furnel {
namespace {

using namespace std::chrono_literals;

// Used only by test_version, which builds its context with this timeout instead of calling
// new_context.
constexpr auto kVersionTestTimeout = 60s;

// ASCII digits only (leading zeros allowed), at most 4294967295.
Result<uint32_t> parse_version(std::string_view text) {
  // The error repeats the input as typed, so "v3" reports: invalid version number: v3.
  const auto invalid = [&] { return Error("invalid version number: " + std::string(text)); };
  // Empty text is rejected; signs, spaces and a leading v all fail the digit test below.
  if (text.empty()) return invalid();
  uint64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return invalid();
    n = n * 10 + static_cast<uint64_t>(ch - '0');
    // Checked after each digit, so n is at most 4294967295 before the next multiply and the uint64
    // never overflows. "4294967295" passes, "4294967296" fails on its last digit, and "007" gives
    // 7.
    if (n > UINT32_MAX) return invalid();
  }
  return static_cast<uint32_t>(n);
}

// VersionInfo: one version as json and yaml show it, values whole.
Value version_info(const pb::AppVersionInfo& v) {
  // Status is turned into text by version_status_to_string, and created_at is always formatted,
  // never omitted. Only image_ref and error are dropped when empty.
  return Value::record({
      {"Version", "version", v.version()},
      {"CodeURI", "code_uri", v.code_uri()},
      {"ImageRef", "image_ref", v.image_ref(), Omit::WhenEmpty},
      {"CodeHash", "code_hash", v.code_hash()},
      {"Status", "status", version_status_to_string(v.status())},
      {"Error", "error", v.error(), Omit::WhenEmpty},
      {"CreatedAt", "created_at", format_timestamp(v.created_at_ms())},
  });
}

// VersionListOutput: `versions`, an empty list when there are none.
Value version_list_output(const pb::ListAppVersionsResponse& reply) {
  Value versions = Value::list();
  for (const pb::AppVersionInfo& v : reply.versions()) versions.push_back(version_info(v));
  // The versions list is always present, so structured output shows an empty list instead of
  // dropping the key.
  return Value::record({{"Versions", "versions", std::move(versions)}});
}

// Each row holds the number with a v prefix, the status, the hash cut to 12 by truncate_id, and
// the creation time. wide adds the code URI cut to 30 and the error, and the cell count must match
// the headers chosen in run_version_list.
std::vector<std::vector<std::string>> version_rows(const pb::ListAppVersionsResponse& reply, bool wide) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(reply.versions_size());
  for (const pb::AppVersionInfo& v : reply.versions()) {
    std::vector<std::string> row = {
        "v" + std::to_string(v.version()),
        version_status_to_string(v.status()),
        truncate_id(v.code_hash(), 12),
        format_timestamp(v.created_at_ms()).substr(0, 19),
    };
    if (wide) {
      row.push_back(truncate_id(v.code_uri(), 30));
      row.push_back(v.error());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// FileOut: `content` only for text files.
Value file_out(const pb::CodeFile& f) {
  // A binary file gets an empty string, so Omit::WhenEmpty removes content; a text file whose
  // content is empty loses the key too.
  return Value::record({
      {"Path", "path", f.path()},
      {"Size", "size_bytes", f.size_bytes()},
      {"IsBinary", "is_binary", f.is_binary()},
      {"Content", "content", f.is_binary() ? std::string() : f.content(), Omit::WhenEmpty},
  });
}

// Built with Value::map and one key per entry, unlike the records that carry a second name.
Value code_output(const pb::GetAppCodeResponse& reply) {
  Value files = Value::list();
  for (const pb::CodeFile& f : reply.files()) files.push_back(file_out(f));
  return Value::map(
      {{"version", reply.version()}, {"code_hash", reply.code_hash()}, {"files", std::move(files)}});
}

// Each file gets a "--- path ---" header. A binary file shows only its size through format_bytes;
// a text file shows its content followed by a newline.
std::string render_code(const pb::GetAppCodeResponse& reply) {
  std::string out;
  for (const pb::CodeFile& f : reply.files()) {
    if (f.is_binary()) {
      out += "--- " + f.path() + " (binary, " + format_bytes(f.size_bytes()) + ") ---\n";
    } else {
      out += "--- " + f.path() + " ---\n" + f.content() + "\n";
    }
  }
  return out;
}

// ---- list ----

Result<pb::ListAppVersionsResponse> list_versions(Client& c, const AppRef& app) {
  pb::ListAppVersionsRequest req;
  // The organisation name comes from resolve_org, given the client config and the org part of the
  // app id; the app name is sent separately.
  req.set_organization_name(resolve_org(c.config(), app.org));
  req.set_app_name(app.name);
  pb::ListAppVersionsResponse resp;
  grpc::Status st = c.furnel().ListAppVersions(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Status run_version_list(Tree& tree, const AppRef& app) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = list_versions(**client, app);
  if (!resp) return p.output_error(resp.error());
  // Structured output skips the empty check, so an empty reply prints an empty versions list.
  if (p.structured()) return p.output_success(version_list_output(*resp));
  if (resp->versions().empty()) {
    p.output_raw("No versions found.\n");
    return {};
  }
  std::vector<std::string> headers = {"VERSION", "STATUS", "CODE HASH", "CREATED"};
  // The wide headers are added in the same order in which version_rows appends its wide cells.
  if (p.wide()) headers.insert(headers.end(), {"CODE URI", "ERROR"});
  p.table(headers, version_rows(*resp, p.wide()));
  return {};
}

void add_version_list(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("list <id>", "List all versions of an app"));
  cmd.aliases = {"ls"};
  cmd.args = cli::exact_args(1);
  cmd.run = [tree](cli::Command&, const cli::Args& args) {
    // parse_app_id turns the id, such as org:myfunc in the help, into the AppRef whose org and
    // name every request uses.
    return run_version_list(*tree, parse_app_id(args[0]));
  };
}

// ---- get and rollback ----

struct VersionOptions {
  AppRef app;
  // Kept as text so parse_version can report a bad number through the printer when the command
  // runs.
  std::string version;  // as typed
};

Result<pb::GetAppVersionResponse> get_version(Client& c, const AppRef& app, uint32_t version) {
  pb::GetAppVersionRequest req;
  req.set_organization_name(resolve_org(c.config(), app.org));
  req.set_app_name(app.name);
  req.set_version(version);
  pb::GetAppVersionResponse resp;
  grpc::Status st = c.furnel().GetAppVersion(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// Same request shape as get_version, but the number goes in target_version.
Result<pb::RollbackAppResponse> rollback_app(Client& c, const AppRef& app, uint32_t version) {
  pb::RollbackAppRequest req;
  req.set_organization_name(resolve_org(c.config(), app.org));
  req.set_app_name(app.name);
  req.set_target_version(version);
  pb::RollbackAppResponse resp;
  grpc::Status st = c.furnel().RollbackApp(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// The version is parsed before a client is built, so a bad number fails without a call.
Status run_version_get(Tree& tree, const VersionOptions& o) {
  Printer p = tree.printer();
  auto version = parse_version(o.version);
  if (!version) return p.output_error(version.error());
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = get_version(**client, o.app, *version);
  if (!resp) return p.output_error(resp.error());
  // An OK reply that has no app still counts as failure, with "version not found".
  if (!resp->has_app()) return p.output_error(Error("version not found"));
  // Get and rollback both print the app in the form app_from_proto builds.
  return p.output_success(app_from_proto(resp->app()));
}

Status run_version_rollback(Tree& tree, const VersionOptions& o) {
  Printer p = tree.printer();
  auto version = parse_version(o.version);
  if (!version) return p.output_error(version.error());
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = rollback_app(**client, o.app, *version);
  if (!resp) return p.output_error(resp.error());
  // Same rule as get: an OK reply without an app becomes "rollback failed".
  if (!resp->has_app()) return p.output_error(Error("rollback failed"));
  return p.output_success(app_from_proto(resp->app()));
}

void add_version_get(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(
      std::make_unique<cli::Command>("get <id> <version>", "Get metadata for a specific app version"));
  cmd.args = cli::exact_args(2);
  cmd.run = [tree](cli::Command&, const cli::Args& args) {
    return run_version_get(*tree, {.app = parse_app_id(args[0]), .version = args[1]});
  };
}

void add_version_rollback(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(
      std::make_unique<cli::Command>("rollback <id> <version>", "Rollback an app to a specific version"));
  cmd.args = cli::exact_args(2);
  cmd.run = [tree](cli::Command&, const cli::Args& args) {
    return run_version_rollback(*tree, {.app = parse_app_id(args[0]), .version = args[1]});
  };
}

// ---- code ----

Result<pb::GetAppCodeResponse> get_code(Client& c, const AppRef& app, uint32_t version) {
  pb::GetAppCodeRequest req;
  req.set_organization_name(resolve_org(c.config(), app.org));
  req.set_app_name(app.name);
  req.set_version(version);
  pb::GetAppCodeResponse resp;
  grpc::Status st = c.furnel().GetAppCode(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Status run_version_code(Tree& tree, const AppRef& app, uint32_t version) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = get_code(**client, app, version);
  if (!resp) return p.output_error(resp.error());
  if (p.structured()) return p.output_success(code_output(*resp));
  p.output_raw(render_code(*resp));
  return {};
}

void add_version_code(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("code <id>", "Get app source code"));
  cmd.args = cli::exact_args(1);
  // The flag parser supplies the number, which is cast and sent as is without parse_version; the
  // help text names 0 as the current version.
  const cli::Flag& version = cmd.flags().add_uint32("version", 0, 0, "Version number (0 = current)");
  cmd.run = [tree, &version](cli::Command&, const cli::Args& args) {
    return run_version_code(*tree, parse_app_id(args[0]), static_cast<uint32_t>(version.as_uint()));
  };
}

// ---- test ----

struct VersionTestOptions {
  AppRef app;
  std::string version;  // as typed
  std::string payload;
  std::string payload_file;
};

Result<pb::TestAppVersionResponse> test_version(Client& c, const AppRef& app, uint32_t version,
                                                std::string payload) {
  pb::TestAppVersionRequest req;
  req.set_organization_name(resolve_org(c.config(), app.org));
  req.set_app_name(app.name);
  req.set_version(version);
  req.set_payload(std::move(payload));
  pb::TestAppVersionResponse resp;
  // The longer kVersionTestTimeout applies only to this call.
  grpc::Status st = c.furnel().TestAppVersion(c.context(kVersionTestTimeout).get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Status run_version_test(Tree& tree, const VersionTestOptions& o) {
  Printer p = tree.printer();
  auto version = parse_version(o.version);
  if (!version) return p.output_error(version.error());
  std::string payload = o.payload;
  // A non-empty --payload-file replaces --payload entirely, even its default {}. The file is read
  // before a client is built, so a read error stops with no call, under the "failed to read
  // payload file:" prefix.
  if (!o.payload_file.empty()) {
    auto data = files::read_file(o.payload_file);
    if (!data) return p.output_error(Error::wrap("failed to read payload file: ", data.error()));
    payload = std::move(*data);
  }
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = test_version(**client, o.app, *version, std::move(payload));
  if (!resp) return p.output_error(resp.error());
  // Only the identifiers from the reply are printed: execution id, app id and version.
  return p.output_success(Value::map({
      {"execution_id", resp->execution_id()},
      {"app_id", resp->app_id()},
      {"version", resp->version()},
  }));
}

void add_version_test(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(
      std::make_unique<cli::Command>("test <id> <version>", "Test an app version without promoting it"));
  cmd.args = cli::exact_args(2);
  // The default {} is the payload sent when neither payload flag is given.
  const cli::Flag& payload = cmd.flags().add_string("payload", 'p', "{}", "JSON payload");
  const cli::Flag& payload_file =
      cmd.flags().add_string("payload-file", 'f', "", "Path to JSON payload file");
  cmd.run = [tree, &payload, &payload_file](cli::Command&, const cli::Args& args) {
    const VersionTestOptions o{
        .app = parse_app_id(args[0]),
        .version = args[1],
        .payload = payload.as_string(),
        .payload_file = payload_file.as_string(),
    };
    return run_version_test(*tree, o);
  };
}

}  // namespace

std::unique_ptr<cli::Command> version_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("version", "Manage app versions");
  group->long_help =
      "List, get, rollback, test, and view code for app versions.\n"
      "\n"
      "Examples:\n"
      "  furnel version list org:myfunc\n"
      "  furnel version get org:myfunc 3\n"
      "  furnel version rollback org:myfunc 2\n"
      "  furnel version code org:myfunc --version 3\n"
      "  furnel version test org:myfunc 4 --payload '{\"name\":\"world\"}'";
  // Unlike the other groups it has a handler, so the tree's pre-run step
  // prints the banner before the group's help.
  group->args = cli::arbitrary_args();
  // With arbitrary_args, "version" alone or followed by unknown words prints the group help and
  // succeeds instead of failing.
  group->run = [](cli::Command& cmd, const cli::Args&) -> Status {
    cmd.out()(cmd.help_text());
    return {};
  };
  // The five subcommands are attached through add_later with the same copied tree, as in the
  // secret group.
  group->add_later([tree](cli::Command& g) {
    add_version_list(g, tree);
    add_version_get(g, tree);
    add_version_rollback(g, tree);
    add_version_code(g, tree);
    add_version_test(g, tree);
  });
  return group;
}

}  // namespace rz::furnel
