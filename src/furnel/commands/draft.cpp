// The draft group: save code to an app's draft slot, show it, compile it
// (with its live log), publish it as a version, and test it.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/follow.h"
#include "core/output.h"
#include "core/seams.h"
#include "core/text.h"
#include "furnel/code_source.h"
#include "furnel/commands/app_render.h"
#include "furnel/commands/commands.h"
#include "furnel/compile_logs.h"
#include "furnel/outputs.h"
#include "furnel/packaging.h"
#include "rpc/call_context.h"
#include "rpc/run_cancel.h"

namespace rz::furnel {
namespace {

using namespace std::chrono_literals;
using Clock = Seams::Clock;

// Each of these budgets becomes the deadline of one RPC context; the tests check it against the
// deadline the fake server receives (60 s for SaveDraft, 30 s for PublishDraft, 300 s for
// CompileDraft).
constexpr auto kSaveTimeout = 60s;
constexpr auto kPublishTimeout = 30s;
constexpr auto kTestTimeout = 60s;
// Used only by wait_for_execution: the pause before each GetExecution poll, and the step it checks
// against the deadline to decide whether one more poll still fits.
constexpr auto kTestPollEvery = 500ms;
// Covers only the CompileDraft call itself; the streaming and status polling of --follow take
// their limits from CompileLogTimings instead.
constexpr auto kCompileTimeout = 300s;

// A protobuf getter for an unset message field returns a default instance, so the has-flag is the
// only way to tell "no draft" apart from an empty draft; a null pointer is what makes the printed
// status read "no draft", as the tests show for an empty reply.
const pb::DraftInfo* draft_or_null(bool has, const pb::DraftInfo& draft) { return has ? &draft : nullptr; }

// The caller supplies the context, so each call site picks its own deadline: the info command uses
// the client's default context, while the final-status poll uses the shorter status_call budget.
Result<pb::GetDraftInfoResponse> get_draft_info(Client& c, const AppRef& app,
                                                std::unique_ptr<grpc::ClientContext> ctx) {
  pb::GetDraftInfoRequest req;
  req.set_organization_name(resolve_org(c.config(), app.org));
  req.set_app_name(app.name);
  pb::GetDraftInfoResponse resp;
  // The RPC runs synchronously, so the context owned by ctx outlives it; a non-OK status becomes
  // an error that carries the gRPC code, which later sets the exit status (NOT_FOUND ends with
  // status 5 in the tests).
  grpc::Status st = c.furnel().GetDraftInfo(ctx.get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// ---- save ----

struct DraftSaveOptions {
  AppRef app;
  std::string code, image_ref, registry_secret_ref;
  std::string git_url, git_ref, git_sub_path, dockerfile_path, git_secret_ref;
  std::vector<std::string> build_args;
  std::string runtime, rust_target, toolchain;
  bool runtime_given = false;  // on the command line
  bool rust_target_or_toolchain_given = false;
  std::vector<std::string> dependencies;
  std::string input_schema, output_schema;
};

// The flag rules that need no file and no connection.
Status check_save_sources(const DraftSaveOptions& o) {
  // Each non-empty string converts to 1, so the sum counts the sources given; for example --code
  // with --image-ref gives 2. An explicitly empty value such as --code "" counts as absent and
  // falls into the "one source is required" error.
  const int sources = !o.code.empty() + !o.image_ref.empty() + !o.git_url.empty();
  if (sources == 0) return new_arg_error("one source is required: --code, --image-ref, or --git-url");
  if (sources > 1) return new_arg_error("--code, --image-ref, and --git-url are mutually exclusive");
  // The git-only flags are refused whenever --git-url is empty, even if another source such as
  // --code is valid.
  if (o.git_url.empty() && (!o.git_ref.empty() || !o.git_sub_path.empty() || !o.git_secret_ref.empty())) {
    return new_arg_error("--git-ref, --git-sub-path, and --git-secret-ref require --git-url");
  }
  if (o.image_ref.empty() && !o.registry_secret_ref.empty()) {
    return new_arg_error("--registry-secret-ref requires --image-ref");
  }
  // An empty Status means success; the caller goes on to build the request.
  return {};
}

// The two warnings of an image source about flags only compile mode uses.
void warn_image_mode_flags(const Printer& p, const DraftSaveOptions& o, const std::string& source_flag) {
  std::string runtime = o.runtime;
  // Trims surrounding whitespace before the comparison so that " Image " counts as "image". An
  // all-blank value still works: both finds return npos, and each erase then clears the whole
  // string.
  runtime.erase(0, runtime.find_first_not_of(" \t\n\v\f\r"));
  runtime.erase(runtime.find_last_not_of(" \t\n\v\f\r") + 1);
  // Only an explicitly given --runtime can warn. Its default is "python", so checking the value
  // alone would warn on every image save.
  if (o.runtime_given && text::to_lower(runtime) != "image") {
    p.note("Warning: --runtime is only used with --code compile mode; " + source_flag +
           " already implies image deployment mode\n");
  }
  if (o.rust_target_or_toolchain_given) {
    p.note("Warning: --rust-target/--toolchain are only used with --code compile mode and are ignored with " +
           source_flag + "\n");
  }
}

Result<pb::SaveDraftResponse> save_draft(Client& c, const pb::SaveDraftRequest& req) {
  pb::SaveDraftResponse resp;
  // The context returned by c.context() is a temporary that lives until the end of the full
  // expression, which covers the whole synchronous call.
  grpc::Status st = c.furnel().SaveDraft(c.context(kSaveTimeout).get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Status run_draft_save(Tree& tree, const DraftSaveOptions& o) {
  // These errors are returned directly instead of going through output_error, and they happen
  // before any connection is made. They come out with the usage text and exit status 2, whereas
  // the output_error failures below exit with 1 and print the error alone.
  if (auto err = check_save_sources(o)) return err;
  Printer p = tree.printer();
  // Parsed before the client is created, so a bad KEY=VALUE pair such as "=v" or "A" fails without
  // any RPC being made.
  auto build_args = parse_key_value_args(o.build_args, "--build-arg");
  if (!build_args) return p.output_error(build_args.error());
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());

  pb::SaveDraftRequest req;
  req.set_organization_name(resolve_org((*client)->config(), o.app.org));
  req.set_app_name(o.app.name);
  req.set_input_schema(o.input_schema);
  req.set_output_schema(o.output_schema);
  // Dependencies are never copied into the request; the user only gets this warning.
  if (!o.dependencies.empty()) {
    p.note(
        "Warning: --dependency is ignored by the current API; include dependencies in your project "
        "source/build config.\n");
  }
  pb::CodeSource* source = req.mutable_code();
  // Exactly one of the three branches runs, because check_save_sources has already ensured that
  // exactly one source is non-empty.
  if (!o.image_ref.empty()) {
    // The warnings are printed before the image-specific argument checks, so a rejected command
    // can still leave a warning on standard error.
    warn_image_mode_flags(p, o, "--image-ref");
    if (!build_args->empty()) return new_arg_error("--build-arg is not supported with --image-ref");
    if (!o.dockerfile_path.empty())
      return new_arg_error("--dockerfile-path is not supported with --image-ref");
    pb::PrebuiltImage* image = source->mutable_image()->mutable_prebuilt();
    image->set_image_ref(o.image_ref);
    image->set_registry_secret_ref(o.registry_secret_ref);
  } else if (!o.git_url.empty()) {
    warn_image_mode_flags(p, o, "--git-url");
    // Unlike a prebuilt image, a git build accepts both a Dockerfile path and build args. The git
    // ref is sent as given, even when empty.
    pb::ImageFromGit* git = source->mutable_image()->mutable_from_git();
    git->set_url(o.git_url);
    git->set_reference(o.git_ref);
    git->set_sub_path(o.git_sub_path);
    git->set_dockerfile_path(o.dockerfile_path);
    git->set_secret_ref(o.git_secret_ref);
    git->mutable_build_args()->insert(build_args->begin(), build_args->end());
  } else {
    // The archive flag is set for archive files (recognised by extension in any case, or by a zip
    // signature) and for packaged directories, as the tests show. Packaging and read errors are
    // reported with exit status 1.
    auto code = read_code_path(o.code);
    if (!code) return p.output_error(code.error());
    // Without a Dockerfile path the code is compiled by a runtime built from --runtime,
    // --rust-target and --toolchain. With one, the code becomes the build context for an image
    // instead, and the runtime flags are not used.
    if (o.dockerfile_path.empty()) {
      auto runtime = build_runtime(o.runtime, o.rust_target, o.toolchain);
      if (!runtime) return p.output_error(runtime.error());
      pb::CompileSource* compile = source->mutable_compile();
      *compile->mutable_runtime() = std::move(*runtime);
      // The same runtime accepts either form: archive bytes for a file or directory bundle, or raw
      // source text for a single file.
      if (code->archive) {
        compile->set_archive(std::move(code->bytes));
      } else {
        compile->set_source_code(std::move(code->bytes));
      }
      compile->mutable_build_args()->insert(build_args->begin(), build_args->end());
    } else {
      // A single plain source file cannot serve as a Docker build context, so this branch demands
      // an archive or a directory.
      if (!code->archive) {
        return new_arg_error("--dockerfile-path with --code requires an archive or directory context");
      }
      pb::ImageFromCode* image = source->mutable_image()->mutable_from_code();
      image->set_archive(std::move(code->bytes));
      image->set_dockerfile_path(o.dockerfile_path);
      image->mutable_build_args()->insert(build_args->begin(), build_args->end());
    }
  }

  auto resp = save_draft(**client, req);
  if (!resp) return p.output_error(resp.error());
  // The printed result describes the draft returned by the server, not the request that was sent.
  return p.output_success(draft_info_to_output(draft_or_null(resp->has_draft(), resp->draft())));
}

void add_draft_save(cli::Command& group, const TreePtr& tree) {
  // cli::Command::add returns a reference to the command the group now owns, so the flag
  // references taken below stay valid for as long as the group exists.
  auto& cmd = group.add(std::make_unique<cli::Command>("save <id>", "Save code to the mutable draft slot"));
  cmd.args = cli::exact_args(1);
  cmd.example =
      "  furnel draft save acme:hello --code ./main.py\n"
      "  furnel draft save acme:hello --code ./src --runtime rust --rust-target native\n"
      "  furnel draft save acme:hello --image-ref ghcr.io/acme/hello:1.0\n"
      "  furnel draft save acme:hello --git-url https://github.com/acme/hello --git-ref main";
  auto& f = cmd.flags();
  const cli::Flag& code = f.add_string("code", 'c', "", "Path to app code file or directory (compile mode)");
  const cli::Flag& image_ref = f.add_string(
      "image-ref", 0, "", "Prebuilt container image reference (BYOI), e.g. ghcr.io/acme/hello:1.0");
  const cli::Flag& registry_secret =
      f.add_string("registry-secret-ref", 0, "", "Registry secret name for pulling private prebuilt images");
  const cli::Flag& git_url = f.add_string("git-url", 0, "", "Git repository URL to build an image from");
  const cli::Flag& git_ref =
      f.add_string("git-ref", 0, "", "Git branch, tag, or commit (default handled by server)");
  const cli::Flag& git_sub_path =
      f.add_string("git-sub-path", 0, "", "Subdirectory within repository to use as build context");
  const cli::Flag& dockerfile = f.add_string(
      "dockerfile-path", 0, "", "Dockerfile path for image build from --code archive/dir or --git-url");
  const cli::Flag& git_secret =
      f.add_string("git-secret-ref", 0, "", "Secret name used to clone private git repositories");
  const cli::Flag& build_arg = f.add_string_list(
      "build-arg", 0, {}, "Build args KEY=VALUE (repeatable) for compile/image build paths");
  const cli::Flag& runtime =
      f.add_string("runtime", 0, "python", "Runtime for --code compile mode: python, rust, go, deno");
  const cli::Flag& rust_target = f.add_string(
      "rust-target", 0, "", "Rust compilation target: native, wasm (required with --runtime rust)");
  const cli::Flag& toolchain = f.add_string("toolchain", 0, "", "Toolchain version for selected runtime");
  const cli::Flag& dependency = f.add_string_array("dependency", 'd', {}, "Dependencies");
  const cli::Flag& input_schema = f.add_string("input-schema", 0, "", "JSON Schema for input");
  const cli::Flag& output_schema = f.add_string("output-schema", 0, "", "JSON Schema for output");
  // The flags are captured by reference into the command that owns them, and the tree pointer by
  // copy. Values are read only when the command runs, after parsing.
  cmd.run = [=, &code, &image_ref, &registry_secret, &git_url, &git_ref, &git_sub_path, &dockerfile,
             &git_secret, &build_arg, &runtime, &rust_target, &toolchain, &dependency, &input_schema,
             &output_schema](cli::Command&, const cli::Args& args) {
    // The designated initializers must follow the member order of DraftSaveOptions, which is why
    // runtime_given comes after toolchain here.
    const DraftSaveOptions o{
        .app = parse_app_id(args[0]),
        .code = code.as_string(),
        .image_ref = image_ref.as_string(),
        .registry_secret_ref = registry_secret.as_string(),
        .git_url = git_url.as_string(),
        .git_ref = git_ref.as_string(),
        .git_sub_path = git_sub_path.as_string(),
        .dockerfile_path = dockerfile.as_string(),
        .git_secret_ref = git_secret.as_string(),
        .build_args = build_arg.as_list(),
        .runtime = runtime.as_string(),
        .rust_target = rust_target.as_string(),
        .toolchain = toolchain.as_string(),
        .runtime_given = runtime.changed(),
        .rust_target_or_toolchain_given = rust_target.changed() || toolchain.changed(),
        .dependencies = dependency.as_list(),
        .input_schema = input_schema.as_string(),
        .output_schema = output_schema.as_string(),
    };
    return run_draft_save(*tree, o);
  };
}

// ---- info ----

Status run_draft_info(Tree& tree, const AppRef& app) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  // new_context() gives this lookup the client's default deadline, unlike the RPCs in this file
  // that set an explicit budget.
  auto resp = get_draft_info(**client, app, (*client)->new_context());
  if (!resp) return p.output_error(resp.error());
  return p.output_success(draft_info_to_output(draft_or_null(resp->has_draft(), resp->draft())));
}

void add_draft_info(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("info <id>", "Get draft status"));
  // "draft status" runs the same code; the tests exercise it with YAML output.
  cmd.aliases = {"status"};
  cmd.args = cli::exact_args(1);
  cmd.example = "  furnel draft info acme:hello";
  cmd.run = [tree](cli::Command&, const cli::Args& args) {
    return run_draft_info(*tree, parse_app_id(args[0]));
  };
}

// ---- compile ----

struct DraftCompileOptions {
  AppRef app;
  bool follow = false;
};

Result<pb::CompileDraftResponse> compile_draft(Client& c, const AppRef& app) {
  pb::CompileDraftRequest req;
  req.set_organization_name(resolve_org(c.config(), app.org));
  req.set_app_name(app.name);
  pb::CompileDraftResponse resp;
  grpc::Status st = c.furnel().CompileDraft(c.context(kCompileTimeout).get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// The draft map with the compilation's deploy id, whatever the draft says.
Value compile_output(const pb::DraftInfo* draft, const std::string& deploy_id) {
  Value out = draft_info_to_output(draft);
  out.set("deploy_id", deploy_id);
  return out;
}

// Polls the draft until it no longer compiles; returns the last reply.
// Failures are plain errors: they are not reported here.
Result<pb::GetDraftInfoResponse> poll_final_status(const Printer& p, const Seams& world, Client& c,
                                                   const AppRef& app, const Status& stream_err,
                                                   const CompileLogTimings& t) {
  // The deadline is fixed once, before the first call. Every later check compares the seam clock
  // against it, so tests that use virtual time run through the whole window at once.
  const Clock::time_point deadline = world.now() + t.final_poll;
  for (;;) {
    auto resp = get_draft_info(c, app, c.context(t.status_call));
    // A cancelled run stops at once with the call's error and prints no retry warning.
    if (!resp && rpc::run_cancelled()) return resp.error();
    if (!resp) {
      p.text("Warning: could not fetch status: " + resp.error().text() + ". Retrying in 3s...\n");
      // The deadline is checked only after the warning is printed. The test with 3 s pauses
      // therefore sees warnings at 0, 3, … 603 s (202 of them) before 603 s passes the 600 s
      // limit.
      if (world.now() > deadline) {
        // When the log stream had already failed, its error is the one wrapped, so the user sees
        // the first cause rather than the last poll failure.
        if (stream_err) return Error::wrap("compile stream failed and status poll timed out: ", *stream_err);
        return Error::wrap("status poll timed out: ", resp.error());
      }
      world.sleep(t.poll_failed);
      continue;
    }
    // Anything other than a draft still compiling ends the wait, including a reply with no draft
    // at all. The caller then prints that reply.
    if (!resp->has_draft() || resp->draft().status() != pb::VERSION_STATUS_COMPILING) return resp;
    if (world.now() > deadline) return Error("compile timed out after 10m0s");
    world.sleep(t.poll_compiling);
  }
}

Status run_draft_compile(Tree& tree, const DraftCompileOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  Client& c = **client;
  auto resp = compile_draft(c, o.app);
  if (!resp) return p.output_error(resp.error());
  // A reference into resp; it stays valid because resp lives until the function returns.
  const std::string& deploy_id = resp->deploy_id();
  // Without --follow the command prints the CompileDraft reply at once and does not wait for
  // compilation to finish.
  if (!o.follow)
    return p.output_success(compile_output(draft_or_null(resp->has_draft(), resp->draft()), deploy_id));

  const CompileLogTimings timings;
  FollowedStream follow;
  p.text("Compile started (deploy_id: " + deploy_id + "). Streaming logs...\n");
  // Passing the seams' sleep and now lets tests drive the reconnect back-off with virtual time.
  // The returned status is kept, not acted on, because a failed stream still leads to the final
  // poll.
  Status stream_err = stream_compile_logs(c, deploy_id, resolve_org(c.config(), o.app.org), o.app.name,
                                          stdout_log_writer(), timings, tree.seams.sleep, tree.seams.now);
  if (stream_err) {
    p.text("Log stream ended: " + stream_err->text() + ". Polling for final status...\n");
  } else {
    p.output_raw("Log stream ended. Checking final status...\n");
  }
  // The poll runs after the stream in both cases, since the stream may end before the server
  // records the final state.
  auto last = poll_final_status(p, tree.seams, c, o.app, stream_err, timings);
  // Returned directly rather than through output_error; the tests show such an error followed by
  // the usage text, with exit status 1.
  if (!last) return last.error();
  return p.output_success(compile_output(draft_or_null(last->has_draft(), last->draft()), deploy_id));
}

void add_draft_compile(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(
      std::make_unique<cli::Command>("compile <id>", "Trigger compilation of the current draft (Rust only)"));
  cmd.args = cli::exact_args(1);
  cmd.example =
      "  furnel draft compile acme:hello\n"
      "  furnel draft compile acme:hello --follow";
  const cli::Flag& follow = cmd.flags().add_bool("follow", 'f', false, "Auto-tail compile logs");
  // follow refers to a flag owned by cmd, so reading it inside the callback sees the parsed value.
  cmd.run = [tree, &follow](cli::Command&, const cli::Args& args) {
    return run_draft_compile(*tree, {.app = parse_app_id(args[0]), .follow = follow.as_bool()});
  };
}

// ---- compile-logs ----

struct DraftCompileLogsOptions {
  AppRef app;
  std::string deploy_id;
};

Status run_draft_compile_logs(Tree& tree, const DraftCompileLogsOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  Client& c = **client;
  std::string deploy_id = o.deploy_id;
  // Without --deploy-id, the deploy id recorded on the current draft is used. This costs one
  // GetDraftInfo call before streaming starts.
  if (deploy_id.empty()) {
    auto info = get_draft_info(c, o.app, c.new_context());
    if (!info) return p.output_error(info.error());
    // A missing draft and a draft without a deploy id both end here, and no stream is opened.
    if (!info->has_draft() || info->draft().deploy_id().empty()) {
      return p.output_error(Error("no active compilation found. Use --deploy-id to specify one"));
    }
    deploy_id = info->draft().deploy_id();
  }
  FollowedStream follow;
  p.text("Streaming compile logs (deploy_id: " + deploy_id + ")\n");
  // Uses default timings and returns the stream's own status. On success, only the streamed log
  // text has been printed, with no structured result.
  return stream_compile_logs(c, deploy_id, resolve_org(c.config(), o.app.org), o.app.name,
                             stdout_log_writer(), {}, tree.seams.sleep, tree.seams.now);
}

void add_draft_compile_logs(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(
      std::make_unique<cli::Command>("compile-logs <id>", "Stream compile logs for a draft compilation"));
  cmd.args = cli::exact_args(1);
  cmd.example =
      "  furnel draft compile-logs acme:hello\n"
      "  furnel draft compile-logs acme:hello --deploy-id d-123";
  const cli::Flag& deploy_id =
      cmd.flags().add_string("deploy-id", 0, "", "Deploy ID (auto-fetched from draft info if omitted)");
  cmd.run = [tree, &deploy_id](cli::Command&, const cli::Args& args) {
    return run_draft_compile_logs(*tree, {.app = parse_app_id(args[0]), .deploy_id = deploy_id.as_string()});
  };
}

// ---- publish ----

Result<pb::PublishDraftResponse> publish_draft(Client& c, const AppRef& app) {
  pb::PublishDraftRequest req;
  req.set_organization_name(resolve_org(c.config(), app.org));
  req.set_app_name(app.name);
  pb::PublishDraftResponse resp;
  grpc::Status st = c.furnel().PublishDraft(c.context(kPublishTimeout).get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Status run_draft_publish(Tree& tree, const AppRef& app) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = publish_draft(**client, app);
  if (!resp) return p.output_error(resp.error());
  // published_version is always printed; "app" is added only when the reply carries one.
  Value out = Value::map({{"published_version", resp->published_version()}});
  if (resp->has_app()) out.set("app", app_from_proto(resp->app()));
  return p.output_success(out);
}

void add_draft_publish(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(
      std::make_unique<cli::Command>("publish <id>", "Publish the current draft as a new versioned release"));
  cmd.args = cli::exact_args(1);
  cmd.example = "  furnel draft publish acme:hello";
  cmd.run = [tree](cli::Command&, const cli::Args& args) {
    return run_draft_publish(*tree, parse_app_id(args[0]));
  };
}

// ---- test ----

struct DraftTestOptions {
  AppRef app;
  std::string payload;
  std::string payload_file;
};

Result<pb::TestDraftResponse> test_draft(Client& c, const AppRef& app, std::string payload,
                                         std::chrono::nanoseconds budget) {
  pb::TestDraftRequest req;
  req.set_organization_name(resolve_org(c.config(), app.org));
  req.set_app_name(app.name);
  // The payload was taken by value so that it can be moved into the request here.
  req.set_payload(std::move(payload));
  pb::TestDraftResponse resp;
  // budget becomes the call's deadline; run_draft_test passes the full 60 s.
  grpc::Status st = c.furnel().TestDraft(c.context(budget).get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// Polls the execution every 500 ms until it ends, ignoring failed polls;
// nullopt when `deadline` comes first or the run is cancelled.
std::optional<pb::Execution> wait_for_execution(const Seams& world, Client& c, const std::string& id,
                                                Clock::time_point deadline) {
  for (;;) {
    const Clock::time_point now = world.now();
    // Gives up as soon as the next poll would not land strictly before the deadline, after
    // sleeping out the remaining time. With 60 s and 500 ms steps the polls happen at 0.5 s, 1 s,
    // … 59.5 s (119 polls); at 59.5 s, 60 ≥ 60 ends the loop.
    if (now + kTestPollEvery >= deadline) {
      world.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
      return std::nullopt;
    }
    world.sleep(kTestPollEvery);
    pb::GetExecutionRequest req;
    req.set_execution_id(id);
    pb::GetExecutionResponse resp;
    // Each poll's RPC deadline is the time left until the overall deadline, so a slow poll cannot
    // run past it.
    grpc::Status st = c.furnel().GetExecution(c.context(deadline - world.now()).get(), req, &resp);
    // Failed calls, replies without an execution, and non-terminal statuses all lead to another
    // poll. Only a terminal status is returned.
    if (st.ok() && resp.has_execution() && is_terminal_execution(resp.execution().status()))
      return resp.execution();
    // Checked after every poll, so cancellation is noticed within one 500 ms step.
    if (rpc::run_cancelled()) return std::nullopt;
  }
}

Status run_draft_test(Tree& tree, const DraftTestOptions& o) {
  Printer p = tree.printer();
  auto payload = read_payload(o.payload, o.payload_file);
  if (!payload) return p.output_error(payload.error());
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  // The deadline is taken before TestDraft is sent, so the 60 s covers both the dispatch and all
  // polling.
  const Clock::time_point deadline = tree.seams.now() + kTestTimeout;
  auto resp = test_draft(**client, o.app, std::move(*payload), kTestTimeout);
  if (!resp) return p.output_error(resp.error());
  // The execution id is printed before waiting, so it is visible even if the wait times out.
  p.text("Draft execution dispatched: " + resp->execution_id() + "\n");
  auto execution = wait_for_execution(tree.seams, **client, resp->execution_id(), deadline);
  // A timeout and a cancellation both produce this same message.
  if (!execution) return p.output_error(Error("execution timed out waiting for result"));
  // A terminal execution is printed and the command exits 0 even when the execution itself failed,
  // as the tests show.
  return p.output_success(execution_from_proto(*execution));
}

void add_draft_test(cli::Command& group, const TreePtr& tree) {
  auto& cmd =
      group.add(std::make_unique<cli::Command>("test <id>", "Test the current draft without publishing it"));
  cmd.args = cli::exact_args(1);
  cmd.example =
      "  furnel draft test acme:hello --payload '{\"name\":\"world\"}'\n"
      "  furnel draft test acme:hello -f payload.json";
  const cli::Flag& payload = cmd.flags().add_string("payload", 'p', "{}", "JSON payload");
  const cli::Flag& payload_file =
      cmd.flags().add_string("payload-file", 'f', "", "Path to JSON payload file");
  cmd.run = [tree, &payload, &payload_file](cli::Command&, const cli::Args& args) {
    return run_draft_test(*tree, {.app = parse_app_id(args[0]),
                                  .payload = payload.as_string(),
                                  .payload_file = payload_file.as_string()});
  };
}

}  // namespace

std::unique_ptr<cli::Command> draft_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("draft", "Draft workflow: save, compile, publish, test");
  group->long_help =
      "Manage the mutable draft slot for an app.\n"
      "\n"
      "Workflow:\n"
      "  1. save     Save code to the draft slot\n"
      "  2. compile  Compile the draft (Rust only)\n"
      "  3. test     Test the draft without publishing\n"
      "  4. publish  Promote the draft to a versioned release";
  // Registers a callback that adds the six subcommands to the group; this list is the only place
  // where they are attached.
  group->add_later([tree](cli::Command& g) {
    add_draft_save(g, tree);
    add_draft_info(g, tree);
    add_draft_compile(g, tree);
    add_draft_publish(g, tree);
    add_draft_test(g, tree);
    add_draft_compile_logs(g, tree);
  });
  return group;
}

}  // namespace rz::furnel
