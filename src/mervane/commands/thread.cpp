// The thread group: create, run, get, list, result, watch, steps.
#include "cli/flag.h"
#include "core/follow.h"
#include "mervane/commands/commands.h"
#include "mervane/format.h"
#include "mervane/input.h"
#include "mervane/save.h"
#include "mervane/thread_view.h"
#include "mervane/watch.h"

namespace rz::mervane {
namespace {

// The wait between the end of a watch and the result request in run --result. It goes through
// tree.seams.sleep rather than sleeping directly.
constexpr std::chrono::milliseconds kResultPause{200};

// Shared by create and run. Only run sets result and save, after the shared flag reader has filled
// in the rest.
struct ThreadCreateOptions {  // create and run
  std::string script;         // <script>
  std::string input;          // --input, "input JSON (or @file)"
  int32_t version = 0;        // --version
  std::string timeout;        // --timeout, the thread's own, sent as typed
  bool env = false;           // --env
  bool result = false;        // --result (run)
  std::string save;           // --save (run)
};

struct ThreadListOptions {
  std::string script;  // --script
  // A word turned into a status number by parse_thread_status before the call. A word it rejects
  // stops the command before any request.
  std::string status;  // --status, a word
  int32_t page_size = 0;
};

struct ThreadResultOptions {
  std::string thread_id;
  std::string save;  // --save
};

struct ThreadStepsOptions {
  std::string thread_id;
  std::string step;  // --step
  bool detail = false;
};

// ---------------------------------------------------------------------------
// Calls.

Result<pb::CreateThreadResponse> create_thread(Client& c, const ThreadCreateOptions& o,
                                               const std::string& input) {
  pb::CreateThreadRequest req;
  req.set_script_name(o.script);
  req.set_version(o.version);
  // The input arrives already resolved by parse_input_json, so the --input text itself is never
  // sent.
  req.set_input_json(input);
  req.set_timeout(o.timeout);
  req.set_load_env(o.env);
  pb::CreateThreadResponse resp;
  grpc::Status st = c.mervane().CreateThread(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Result<pb::Thread> get_thread(Client& c, const std::string& id) {
  pb::GetThreadRequest req;
  req.set_thread_id(id);
  pb::Thread resp;
  grpc::Status st = c.mervane().GetThread(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Result<pb::ListThreadsResponse> list_threads(Client& c, const ThreadListOptions& o, int status) {
  pb::ListThreadsRequest req;
  req.set_page_size(o.page_size);
  // The parsed status number is cast into the enum unchecked, and the script filter is sent even
  // when empty.
  req.set_status_filter(static_cast<pb::ThreadStatus>(status));
  req.set_script_name_filter(o.script);
  pb::ListThreadsResponse resp;
  grpc::Status st = c.mervane().ListThreads(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// The whole result, or one step's record when `step_path` is given.
Result<pb::ThreadResult> get_thread_result(Client& c, const std::string& id,
                                           const std::optional<std::string>& step_path = std::nullopt) {
  pb::GetThreadResultRequest req;
  req.set_thread_id(id);
  // Without a path the field stays unset and the whole result is asked for. With one,
  // run_thread_steps reads the answer from step_details.
  if (step_path) req.set_step_path(*step_path);
  pb::ThreadResult resp;
  grpc::Status st = c.mervane().GetThreadResult(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// Every step's detail from StreamStepResult, each handed to `on_step` as it
// comes; the stream's failure, if any.
Status stream_step_details(Client& c, const std::string& id,
                           const std::function<void(const pb::StepDetail&)>& on_step) {
  pb::StreamStepResultRequest req;
  req.set_thread_id(id);
  // One stream context serves both the followed call and the stream opened by the factory below.
  auto ctx = c.new_stream_context();
  const rpc::StreamEnd end = rpc::read_followed<pb::StepResultChunk>(
      c.followed_call(rpc::method_path<pb::MervaneService>("StreamStepResult"), *ctx), req, *ctx,
      [&] { return c.mervane().StreamStepResult(ctx.get(), req); },
      [&](const pb::StepResultChunk& chunk) {
        // Chunks without a step are skipped. Returning true keeps the reader going until the
        // stream ends.
        if (chunk.has_step()) on_step(chunk.step());
        return true;
      });
  // Every step already passed to on_step stays handled even when the stream ends in failure; only
  // that failure is reported.
  if (!end.status.ok()) return rpc::status_error(end.status);
  return {};
}

// ---------------------------------------------------------------------------
// Rendering.

Value step_detail_records(const google::protobuf::RepeatedPtrField<pb::StepDetail>& steps) {
  Value list = Value::list();
  for (const pb::StepDetail& s : steps) list.push_back(step_detail_record(s));
  return list;
}

Value result_record(const pb::ThreadResult& r) {
  // The record's keys come in this order. The output is run through deep_parse_output rather than
  // copied as text.
  Value m = Value::map({{"thread_id", r.thread_id()},
                        {"status", thread_status_string(r.status())},
                        {"output", deep_parse_output(r.output_data())},
                        {"duration", format_duration(r.duration_ms())},
                        {"steps_executed", r.steps_executed()}});
  // Both extra keys appear only when they carry information. A zero byte count or an untruncated
  // result leaves them out entirely.
  if (r.output_total_bytes() > 0) m.set("output_total_bytes", format_bytes(r.output_total_bytes()));
  if (r.output_truncated()) m.set("output_truncated", true);
  return m;
}

// On standard error in json and yaml: the result's own output_truncated says
// it there, and a line beside the documents would leave them unreadable.
void warn_if_truncated(const Printer& p, const pb::ThreadResult& r) {
  if (!r.output_truncated()) return;
  const std::string_view warning = "⚠ Output was truncated. Use --save to retrieve the full output.\n";
  // In text formats the same warning is a yellow line on the normal output.
  if (p.structured()) {
    p.note(warning);
  } else {
    p.colour_line(Colour::Yellow, warning);
  }
}

Status save(const Printer& p, Client& c, const std::string& id, const std::string& dir) {
  // An empty directory means --save was not given. This is success with nothing written.
  if (dir.empty()) return {};
  // A save failure is printed as an error, and that status becomes the command's result.
  if (auto err = save_thread_result(p, c, id, dir)) return p.output_error(*err);
  return {};
}

// Follows a thread: the event stream, or polling when it cannot be opened
// (announced on a debug run when `announce` is set).
Status watch(Tree& tree, const Printer& p, Client& c, const std::string& id, bool announce) {
  FollowedStream follow;
  StreamWatch w = watch_stream(p, c, id);
  // Any outcome of an opened stream, success or failure, is returned as is. Polling happens only
  // when the stream could not be opened at all.
  if (!w.not_opened) return w.status;
  // The fallback notice needs both announce, which only run passes, and a debug configuration.
  if (announce && c.config().debug) {
    p.colour_line(Colour::Yellow,
                  "WatchThread stream failed: " + w.open_error.text() + ", falling back to poll");
  }
  return watch_poll(p, c, id, tree.seams.sleep);
}

// ---------------------------------------------------------------------------
// Runs.

Status run_thread_create(Tree& tree, const ThreadCreateOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  // The input is parsed before the call, so bad input JSON ends the command with no thread
  // created.
  auto input = parse_input_json(o.input);
  if (!input) return p.output_error(input.error());
  auto resp = create_thread(**client, o, *input);
  if (!resp) return p.output_error(resp.error());
  // The map has three keys. A reply without a creation time shows "-".
  return p.output_data(Value::map({{"thread_id", resp->thread_id()},
                                   {"status", thread_status_string(resp->status())},
                                   {"created_at", format_timestamp(resp->created_at_ms())}}));
}

Status run_thread_run(Tree& tree, const ThreadCreateOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto input = parse_input_json(o.input);
  if (!input) return p.output_error(input.error());
  auto created = create_thread(**client, o, *input);
  if (!created) return p.output_error(created.error());
  const std::string& id = created->thread_id();
  // The thread id is printed right after creation, so it is known even if the watch that follows
  // fails.
  p.colour_line(Colour::Cyan, "▶ Thread created: " + id);

  // A failed watch returns here. The result and --save steps are then skipped.
  if (auto err = watch(tree, p, **client, id, true)) return err;

  if (o.result) {
    // The pause happens only with --result, between the watch ending and the result request.
    tree.seams.sleep(kResultPause);
    auto result = get_thread_result(**client, id);
    if (!result) return p.output_error(result.error());
    p.output_raw("\n");
    (void)p.output_payload(result_record(*result));
    // The step table is printed only when the result lists steps, after a "Steps:" heading.
    if (!result->steps().empty()) {
      p.output_raw("\nSteps:\n");
      print_step_table(p, result->steps());
    }
    warn_if_truncated(p, *result);
  }
  // Saving runs whether or not --result was given, and does nothing when --save is empty.
  return save(p, **client, id, o.save);
}

Status run_thread_watch(Tree& tree, const std::string& id) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  return watch(tree, p, **client, id, false);
}

Status run_thread_get(Tree& tree, const std::string& id) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto thread = get_thread(**client, id);
  if (!thread) return p.output_error(thread.error());
  return p.output_data(thread_to_output(*thread));
}

Status run_thread_list(Tree& tree, const ThreadListOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto status = parse_thread_status(o.status);
  if (!status) return p.output_error(status.error());
  auto resp = list_threads(**client, o, *status);
  if (!resp) return p.output_error(resp.error());
  if (resp->threads().empty()) {
    p.output_raw("No threads found.\n");
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const pb::Thread& t : resp->threads()) {
    // For example, a current step path of "2" with 5 total steps shows "2/5". When the total is 0,
    // the column shows "-".
    const std::string step =
        t.total_steps() > 0 ? t.current_step_path() + "/" + std::to_string(t.total_steps()) : "-";
    rows.push_back({t.thread_id(), t.script_name(), thread_status_word(t.status()), step,
                    format_timestamp(t.created_at_ms())});
  }
  p.table({"THREAD ID", "SCRIPT", "STATUS", "STEP", "CREATED"}, rows, /*painted=*/2);
  return {};
}

Status run_thread_result(Tree& tree, const ThreadResultOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto result = get_thread_result(**client, o.thread_id);
  if (!result) return p.output_error(result.error());
  (void)p.output_payload(result_record(*result));
  // json leaves the table out, so the output is one document; yaml gives it
  // a document of its own.
  if (!result->steps().empty() && p.format() != Format::Json) {
    // In YAML a "---" separator starts a second document for the table. In text a "Steps:" heading
    // comes first.
    p.output_raw(p.format() == Format::Yaml ? "---\n" : "\nSteps:\n");
    print_step_table(p, result->steps());
  }
  warn_if_truncated(p, *result);
  // Saving follows the printing and happens only once the result call has succeeded.
  return save(p, **client, o.thread_id, o.save);
}

Status run_thread_steps(Tree& tree, const ThreadStepsOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());

  // A non-empty --step takes priority. --detail is then ignored and only that one step is fetched.
  if (!o.step.empty()) {
    auto result = get_thread_result(**client, o.thread_id, o.step);
    if (!result) return p.output_error(result.error());
    // The call succeeded but returned no detail for the path. A plain line is printed and the exit
    // is success.
    if (result->step_details().empty()) {
      p.output_raw("No step found for path " + o.step + "\n");
      return {};
    }
    // In JSON and YAML the step records form one list document. Text prints each detail in turn.
    if (p.structured()) return p.output_payload(step_detail_records(result->step_details()));
    for (const pb::StepDetail& s : result->step_details()) print_step_detail(p, s);
    return {};
  }

  auto result = get_thread_result(**client, o.thread_id);
  if (!result) return p.output_error(result.error());
  if (result->steps().empty()) {
    p.output_raw("No steps found.\n");
    return {};
  }
  // Without --detail, only the summary table is printed. No stream is opened.
  if (!o.detail) {
    print_step_table(p, result->steps());
    return {};
  }
  // json and yaml: one document of the steps' records, so a reader takes
  // the whole; the table's rows are in them.
  if (p.structured()) {
    Value records = Value::list();
    // The records are gathered first and printed only once the stream has ended, so a stream
    // failure prints an error instead of a partial list.
    Status st = stream_step_details(
        **client, o.thread_id, [&](const pb::StepDetail& s) { records.push_back(step_detail_record(s)); });
    if (st) return p.output_error(*st);
    return p.output_payload(records);
  }
  // In text, the table comes first. Each detail is then printed as it arrives from the stream, so
  // a failure midway leaves the earlier ones on screen.
  print_step_table(p, result->steps());
  p.output_raw("\n");
  FollowedStream follow;
  Status st =
      stream_step_details(**client, o.thread_id, [&](const pb::StepDetail& s) { print_step_detail(p, s); });
  if (st) return p.output_error(*st);
  return {};
}

// ---------------------------------------------------------------------------
// Declarations.

// The flags create and run share; returns the reader of their values.
std::function<ThreadCreateOptions(const cli::Args&)> add_create_flags(cli::Command& cmd) {
  const cli::Flag& input = cmd.flags().add_string("input", '\0', "", "input JSON (or @file)");
  const cli::Flag& version = cmd.flags().add_int32("version", '\0', 0, "script version (0 = active)");
  // Hides the tree's call time-out on this command: this one is the
  // thread's own, sent as typed.
  const cli::Flag& timeout = cmd.flags().add_string("timeout", '\0', "", "execution timeout (e.g. 5m)");
  const cli::Flag& env = cmd.flags().add_bool("env", '\0', false, "load environment variables");
  // The returned reader reads the flags each time it is called, not here. Both create and run take
  // it and call it with their own positional arguments.
  return [&input, &version, &timeout, &env](const cli::Args& args) {
    return ThreadCreateOptions{.script = args[0],
                               .input = input.as_string(),
                               .version = static_cast<int32_t>(version.as_int()),
                               .timeout = timeout.as_string(),
                               .env = env.as_bool()};
  };
}

void add_thread_create(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("create <script>", "Create and start a new thread"));
  cmd.args = cli::exact_args(1);
  auto read = add_create_flags(cmd);
  cmd.run = [tree, read](cli::Command&, const cli::Args& args) {
    return run_thread_create(*tree, read(args));
  };
}

void add_thread_run(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(
      std::make_unique<cli::Command>("run <script>", "Create a thread and watch execution in real-time"));
  cmd.args = cli::exact_args(1);
  // Run adds --result and --save after the shared flags, then sets them on the options that the
  // reader returns.
  auto read = add_create_flags(cmd);
  const cli::Flag& result = cmd.flags().add_bool("result", '\0', false, "show full result after completion");
  const cli::Flag& save = cmd.flags().add_string("save", '\0', "", "save results to directory");
  cmd.run = [tree, read, &result, &save](cli::Command&, const cli::Args& args) {
    ThreadCreateOptions o = read(args);
    o.result = result.as_bool();
    o.save = save.as_string();
    return run_thread_run(*tree, o);
  };
}

void add_thread_get(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("get <thread-id>", "Get thread status"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree](cli::Command&, const cli::Args& args) { return run_thread_get(*tree, args[0]); };
}

void add_thread_list(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("list", "List threads"));
  cmd.args = cli::arbitrary_args();
  const cli::Flag& script = cmd.flags().add_string("script", '\0', "", "filter by script name");
  const cli::Flag& status = cmd.flags().add_string("status", '\0', "", "filter by status");
  const cli::Flag& page_size = cmd.flags().add_int32("page-size", '\0', 0, "max number of results");
  // Positional arguments are accepted and ignored. An empty --status is still passed through
  // parse_thread_status.
  cmd.run = [tree, &script, &status, &page_size](cli::Command&, const cli::Args&) {
    return run_thread_list(*tree, {.script = script.as_string(),
                                   .status = status.as_string(),
                                   .page_size = static_cast<int32_t>(page_size.as_int())});
  };
}

void add_thread_result(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("result <thread-id>", "Get thread execution result"));
  cmd.args = cli::exact_args(1);
  const cli::Flag& save = cmd.flags().add_string("save", '\0', "", "save results to directory");
  cmd.run = [tree, &save](cli::Command&, const cli::Args& args) {
    return run_thread_result(*tree, {.thread_id = args[0], .save = save.as_string()});
  };
}

void add_thread_watch(cli::Command& group, const TreePtr& tree) {
  auto& cmd =
      group.add(std::make_unique<cli::Command>("watch <thread-id>", "Watch thread execution in real-time"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree](cli::Command&, const cli::Args& args) { return run_thread_watch(*tree, args[0]); };
}

void add_thread_steps(cli::Command& group, const TreePtr& tree) {
  auto& cmd =
      group.add(std::make_unique<cli::Command>("steps <thread-id>", "View step details for a thread"));
  cmd.args = cli::exact_args(1);
  const cli::Flag& step = cmd.flags().add_string("step", '\0', "", "show single step detail by path");
  const cli::Flag& detail =
      cmd.flags().add_bool("detail", '\0', false, "show full input/output for all steps");
  cmd.run = [tree, &step, &detail](cli::Command&, const cli::Args& args) {
    return run_thread_steps(*tree,
                            {.thread_id = args[0], .step = step.as_string(), .detail = detail.as_bool()});
  };
}

}  // namespace

std::unique_ptr<cli::Command> thread_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("thread", "Manage execution threads");
  group->long_help = "Create, list, inspect, and watch script execution threads.";
  // Seven subcommands are added by a callback given to add_later, each with the same tree pointer.
  // Create and run take the shared flags from add_create_flags.
  group->add_later([tree](cli::Command& g) {
    add_thread_create(g, tree);
    add_thread_run(g, tree);
    add_thread_get(g, tree);
    add_thread_list(g, tree);
    add_thread_result(g, tree);
    add_thread_watch(g, tree);
    add_thread_steps(g, tree);
  });
  return group;
}

}  // namespace rz::mervane
