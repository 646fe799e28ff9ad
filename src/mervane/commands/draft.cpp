/*
 * Registers the "draft" command group and its six subcommands. Save, compile, test and publish
 * each send one request to the workflow service, while validate and fmt run an external validator
 * program and need no service. Each add_draft_* declares the arguments and flags, and its run
 * lambda copies their values into an options struct and calls the matching run_draft_* function.
 * The service commands all follow one path: get a client from the Tree, build and send the request
 * with a fresh context, turn a non-OK gRPC status into an Error, and print through the Tree's
 * Printer, which also reports each error. Subcommands are attached through add_later rather than
 * when the group is built.
 */
#include <string>
#include <vector>

#include "cli/flag.h"
#include "cli/value_text.h"
#include "mervane/commands/commands.h"
#include "mervane/format.h"
#include "mervane/input.h"
#include "mervane/thread_view.h"
#include "mervane/validator.h"

namespace rz::mervane {
namespace {

struct DraftSaveOptions {  // only what the command line said; rebuilt every run
  std::string name;        // <name>
  std::string file;        // --file
};

struct DraftCompileOptions {
  std::string name;
  bool show_ast = false;  // --show-ast
  bool show_ir = false;   // --show-ir
};

struct DraftTestOptions {
  std::string name;
  std::string input;      // --input: JSON, or @file
  bool load_env = false;  // --env
};

// Passed to the validator in the order given, after any option the command itself adds.
struct DraftLocalOptions {
  std::vector<std::string> files;  // <file.mervane> [files...]
  bool json = false;               // validate --json
};

// ---- save ----

Result<pb::SaveScriptDraftResponse> save_draft(Client& c, const std::string& name, const std::string& path,
                                               std::string content) {
  // The content goes into exactly one of two request fields. A gRPC failure comes back as the
  // Error from rpc::status_error; otherwise the response is returned.
  pb::SaveScriptDraftRequest req;
  req.set_name(name);
  // The path alone decides the kind, its ending compared with case.
  if (path.ends_with(".mervane")) {
    req.set_dsl_content(std::move(content));
  } else {
    // Everything else goes as YAML: ".yaml", a path with no extension and ".MERVANE" alike.
    req.set_yaml_content(std::move(content));
  }
  pb::SaveScriptDraftResponse resp;
  // Each call gets a new context. The temporary that owns it lives until the end of this
  // statement, so it outlasts the blocking call.
  grpc::Status st = c.mervane().SaveScriptDraft(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// The steps run in this order: client, --file check, file read, request. A client failure is
// therefore reported even when --file is empty, and nothing is sent unless the file was read.
Status run_draft_save(Tree& tree, const DraftSaveOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  // The library's required-flag check only catches a --file that is absent; an explicit empty
  // value such as -f "" gets this far.
  if (o.file.empty()) return p.output_error(Error("--file is required"));
  auto content = read_file_content(o.file);
  if (!content) return p.output_error(content.error());
  auto resp = save_draft(**client, o.name, o.file, std::move(*content));
  if (!resp) return p.output_error(resp.error());
  // The status enum becomes a word, e.g. "draft" for SCRIPT_VERSION_STATUS_DRAFT, or "unknown"
  // when the service left it unset.
  return p.success("Draft saved for " + cli::value_text::quote(o.name) +
                   " (status: " + script_version_status_string(resp->status()) + ")");
}

// ---- compile ----

Result<pb::CompileScriptDraftResponse> compile_draft(Client& c, const std::string& name) {
  pb::CompileScriptDraftRequest req;
  req.set_name(name);
  pb::CompileScriptDraftResponse resp;
  grpc::Status st = c.mervane().CompileScriptDraft(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// The diagnostics as a compiler prints them: "name:line:col: severity:
// message", then the source line and the hint when there are any.
std::string render_diagnostics(const std::string& name, const pb::CompileScriptDraftResponse& resp) {
  // For example, two diagnostics, one with a source line and hint and one without, give four
  // lines: "bad:3:5: error: unexpected token", "  do x", "  hint: add ;", "bad:7:1: warning:
  // unused".
  std::string text;
  for (const pb::CompileDiagnostic& d : resp.diagnostics()) {
    text += name + ":" + std::to_string(d.line()) + ":" + std::to_string(d.col()) + ": " + d.severity() +
            ": " + d.message() + "\n";
    if (!d.source_line().empty()) text += "  " + d.source_line() + "\n";
    if (!d.hint().empty()) text += "  hint: " + d.hint() + "\n";
  }
  return text;
}

// The separator goes only between items: {"http", "llm"} with ", " gives "http, llm", and an empty
// list gives "".
std::string join(const google::protobuf::RepeatedPtrField<std::string>& items, std::string_view sep) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += sep;
    text += item;
  }
  return text;
}

Status run_draft_compile(Tree& tree, const DraftCompileOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = compile_draft(**client, o.name);
  if (!resp) return p.output_error(resp.error());

  // A failed compile prints its diagnostics as plain text first, whatever the output format, then
  // the error. --show-ast and --show-ir are not consulted on this path.
  if (!resp->success()) {
    p.text(render_diagnostics(o.name, *resp));
    return p.output_error(Error("compilation failed: " + resp->error()));
  }
  // The raw texts, as received, for tools that read them.
  if (o.show_ast) {
    p.output_raw(resp->ast_json());
    return {};
  }
  if (o.show_ir) {
    p.output_raw(resp->ir_yaml());
    return {};
  }
  // The success line is printed first and its Status kept, so the tools line follows it and the
  // command still returns what success gave.
  Status done = p.success("Draft " + cli::value_text::quote(o.name) + " compiled successfully");
  if (!resp->tools_required().empty()) p.text("Tools required: " + join(resp->tools_required(), ", ") + "\n");
  return done;
}

// ---- test ----

Result<pb::TestScriptDraftResponse> test_draft(Client& c, const DraftTestOptions& o, std::string input_json) {
  // With no --input the input string stays empty, so the request carries only the name, plus
  // load_env when --env is given.
  pb::TestScriptDraftRequest req;
  req.set_name(o.name);
  req.set_input_json(std::move(input_json));
  req.set_load_env(o.load_env);
  pb::TestScriptDraftResponse resp;
  grpc::Status st = c.mervane().TestScriptDraft(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// The client is made before the input is parsed. The input, inline JSON or a file named after @,
// must still parse before any request is sent, so invalid JSON or an unreadable file ends the
// command with no call.
Status run_draft_test(Tree& tree, const DraftTestOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto input = parse_input_json(o.input);
  if (!input) return p.output_error(input.error());
  auto resp = test_draft(**client, o, std::move(*input));
  if (!resp) return p.output_error(resp.error());
  // The thread runs on; `thread watch` and `thread result` follow it.
  return p.output_data(
      Value::map({{"status", thread_status_string(resp->status())}, {"thread_id", resp->thread_id()}}));
}

// ---- publish ----

Result<pb::PublishScriptDraftResponse> publish_draft(Client& c, const std::string& name) {
  pb::PublishScriptDraftRequest req;
  req.set_name(name);
  pb::PublishScriptDraftResponse resp;
  grpc::Status st = c.mervane().PublishScriptDraft(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// The command checks nothing about the draft before asking. A refusal, such as an uncompiled
// draft, comes back as the service's own error text.
Status run_draft_publish(Tree& tree, const std::string& name) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = publish_draft(**client, name);
  if (!resp) return p.output_error(resp.error());
  return p.success("Script " + cli::value_text::quote(name) + " published as version " +
                   std::to_string(resp->version()));
}

// ---- validate and fmt: the external validator, no service ----

// What differs between the two local commands.
struct LocalCheck {
  const char* running;  // "running validator: <cause>"
  const char* failed;   // "validation failed (exit code <n>)"
};
// Each prefix ends in ": " and is placed straight before the start failure, giving "running
// validator: starting <path>: Permission denied".
constexpr LocalCheck kValidate = {"running validator: ", "validation failed"};
constexpr LocalCheck kFormat = {"running formatter: ", "formatting failed"};

// Locates the validator and runs it with args. It then passes the program's stdout through as raw
// output and its stderr to the command's error stream, in that order. Only exit code 0 succeeds; a
// run killed by a signal reports code -1.
Status run_draft_local(Tree& tree, cli::Command& cmd, const LocalCheck& check,
                       std::vector<std::string> args) {
  Printer p = tree.printer();
  auto binary = validator::find_binary();
  if (!binary) return p.output_error(binary.error());
  auto run = validator::run_validate(*binary, args);
  // Failing to find or start the program is an ordinary error under the command's own prefix,
  // unlike a program that ran and then failed.
  if (!run) return p.output_error(Error::wrap(check.running, run.error()));

  if (!run->out.empty()) p.output_raw(run->out);
  if (!run->err.empty()) cmd.err()(run->err);
  if (run->code == 0) return {};
  // The validator's own output says what is wrong: no line of ours.
  Error failed = Error::exit_code(
      1, Error(std::string(check.failed) + " (exit code " + std::to_string(run->code) + ")"));
  // The exit status is always 1, whatever code the validator gave; that code survives only in the
  // text, e.g. "validation failed (exit code 2)". Marked reported so no Error line is printed for
  // it.
  failed.mark_reported();
  return failed;
}

// --json, when set, comes before the files, as in "--json a.mervane b.mervane".
Status run_draft_validate(Tree& tree, cli::Command& cmd, const DraftLocalOptions& o) {
  std::vector<std::string> args;
  if (o.json) args.push_back("--json");
  args.insert(args.end(), o.files.begin(), o.files.end());
  return run_draft_local(tree, cmd, kValidate, std::move(args));
}

Status run_draft_fmt(Tree& tree, cli::Command& cmd, const DraftLocalOptions& o) {
  // fmt runs the same program with "--format" always first, then the files.
  std::vector<std::string> args = {"--format"};
  args.insert(args.end(), o.files.begin(), o.files.end());
  return run_draft_local(tree, cmd, kFormat, std::move(args));
}

// ---- declarations ----

void add_draft_save(cli::Command& group, const TreePtr& tree) {
  // The group owns the new command; the returned reference is used to set its arguments and flags.
  auto& cmd = group.add(std::make_unique<cli::Command>("save <name>", "Save a script draft from file"));
  cmd.args = cli::exact_args(1);
  // require() makes the library reject a run with no --file, with its own error and usage text,
  // before the run lambda is called.
  const cli::Flag& file =
      cmd.flags().add_string("file", 'f', "", "path to .mervane or .yaml file (required)").require();
  // The lambda reads the flag when it runs, so it sees the value parsed for that run. The name is
  // the single argument that exact_args(1) allows.
  cmd.run = [tree, &file](cli::Command&, const cli::Args& args) {
    return run_draft_save(*tree, {.name = args[0], .file = file.as_string()});
  };
}

void add_draft_compile(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("compile <name>", "Compile the current draft"));
  cmd.args = cli::exact_args(1);
  const cli::Flag& ast =
      cmd.flags().add_bool("show-ast", '\0', false, "print raw AST JSON to stdout and exit");
  const cli::Flag& ir =
      cmd.flags().add_bool("show-ir", '\0', false, "print compiled IR YAML to stdout and exit");
  // Both flags are read on every run; which one wins is settled in run_draft_compile.
  cmd.run = [tree, &ast, &ir](cli::Command&, const cli::Args& args) {
    return run_draft_compile(*tree, {.name = args[0], .show_ast = ast.as_bool(), .show_ir = ir.as_bool()});
  };
}

void add_draft_test(cli::Command& group, const TreePtr& tree) {
  auto& cmd =
      group.add(std::make_unique<cli::Command>("test <name>", "Test the current draft by running it"));
  cmd.args = cli::exact_args(1);
  const cli::Flag& input = cmd.flags().add_string("input", '\0', "", "input JSON (or @file)");
  const cli::Flag& env = cmd.flags().add_bool("env", '\0', false, "load environment variables");
  cmd.run = [tree, &input, &env](cli::Command&, const cli::Args& args) {
    return run_draft_test(*tree, {.name = args[0], .input = input.as_string(), .load_env = env.as_bool()});
  };
}

void add_draft_publish(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(
      std::make_unique<cli::Command>("publish <name>", "Publish the compiled draft as a new version"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree](cli::Command&, const cli::Args& args) { return run_draft_publish(*tree, args[0]); };
}

void add_draft_validate(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("validate <file.mervane> [files...]",
                                                       "Validate .mervane files locally (no server needed)"));
  cmd.long_help =
      "Parse and validate .mervane files using the local mervane-validate binary. Does not require a "
      "server connection.";
  cmd.args = cli::minimum_args(1);
  const cli::Flag& json = cmd.flags().add_bool("json", '\0', false, "output results as JSON");
  // The command itself is passed on so the validator's stderr goes to this command's error stream.
  cmd.run = [tree, &json](cli::Command& self, const cli::Args& args) {
    return run_draft_validate(*tree, self, {.files = args, .json = json.as_bool()});
  };
  tree->mark_offline(cmd);
}

void add_draft_fmt(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(
      std::make_unique<cli::Command>("fmt <file.mervane> [files...]", "Format .mervane files locally"));
  cmd.long_help =
      "Parse and reformat .mervane files using the local mervane-validate binary. Does not require a "
      "server connection.";
  cmd.args = cli::minimum_args(1);
  cmd.run = [tree](cli::Command& self, const cli::Args& args) {
    return run_draft_fmt(*tree, self, {.files = args});
  };
  tree->mark_offline(cmd);
}

}  // namespace

std::unique_ptr<cli::Command> draft_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("draft", "Manage script drafts");
  group->long_help = "Save, compile, test, and publish script drafts.";
  // All six subcommands are added through add_later, and each receives the same tree handle that
  // this lambda captured.
  group->add_later([tree](cli::Command& g) {
    add_draft_save(g, tree);
    add_draft_compile(g, tree);
    add_draft_test(g, tree);
    add_draft_publish(g, tree);
    add_draft_validate(g, tree);
    add_draft_fmt(g, tree);
  });
  return group;
}

}  // namespace rz::mervane
