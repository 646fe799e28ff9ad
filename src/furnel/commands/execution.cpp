// The execution group: show one execution, its log, its live output and its
// status changes.
#include <chrono>
#include <functional>
#include <string>

#include "core/follow.h"
#include "core/text.h"
#include "furnel/commands/commands.h"
#include "furnel/format.h"
#include "furnel/outputs.h"
#include "rpc/call_context.h"

namespace rz::furnel {
namespace {

using namespace std::chrono_literals;

constexpr auto kLogsTimeout = 10s;
constexpr auto kWatchTimeout = 300s;

// A reply without an execution is an error of its own.
Result<pb::Execution> get_execution(Client& c, const std::string& id,
                                    std::unique_ptr<grpc::ClientContext> ctx) {
  pb::GetExecutionRequest req;
  req.set_execution_id(id);
  pb::GetExecutionResponse resp;
  grpc::Status st = c.furnel().GetExecution(ctx.get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  if (!resp.has_execution()) return Error("execution not found");
  return std::move(*resp.mutable_execution());
}

// Reads WatchExecution until `on_message` says the execution has reached
// its final state (the call is then cancelled) or the stream fails. A
// stream the server ends before that state fails too: what was shown is
// not the whole of it.
Status watch_execution(Client& c, const std::string& id,
                       const std::function<bool(const pb::WatchExecutionResponse&)>& on_message) {
  pb::WatchExecutionRequest req;
  req.set_execution_id(id);
  auto ctx = c.context(kWatchTimeout);
  const rpc::StreamEnd end = rpc::read_followed<pb::WatchExecutionResponse>(
      c.followed_call(rpc::method_path<pb::ComputeService>("WatchExecution"), *ctx), req, *ctx,
      [&] { return c.furnel().WatchExecution(ctx.get(), req); }, on_message);
  if (end.left) return {};
  if (!end.status.ok()) return rpc::status_error(end.status);
  return Error("stream ended before the execution finished");
}

// The status is coloured by us; every value of the service but the payloads
// is made terminal-safe on its own.
std::string render_execution(const pb::Execution& e) {
  using text::terminal_safe;
  std::string out = "\nExecution Details\n";
  out += "  ID: " + terminal_safe(e.id()) + "\n";
  out += "  App ID: " + terminal_safe(e.app_id()) + "\n";
  if (!e.app_name().empty()) out += "  App Name: " + terminal_safe(e.app_name()) + "\n";
  out += "  Status: " + format_execution_status(e.status()) + "\n";
  if (e.function_version() != 0) out += "  Version: v" + std::to_string(e.function_version()) + "\n";
  if (e.started_at_ms() > 0) out += "  Started: " + format_timestamp(e.started_at_ms()) + "\n";
  if (e.completed_at_ms() > 0) out += "  Completed: " + format_timestamp(e.completed_at_ms()) + "\n";
  if (e.has_metrics()) {
    const pb::ExecutionMetrics& m = e.metrics();
    out += "\n  Metrics:\n";
    out += "    Cold Start: " + std::to_string(m.cold_start_ms()) + "ms\n";
    out += "    Execution: " + std::to_string(m.execution_ms()) + "ms\n";
    out += "    Memory Used: " + std::to_string(m.memory_used_mb()) + " MB\n";
    out += "    CPU Used: " + std::to_string(m.cpu_used_ms()) + "ms\n";
    out += std::string("    Was Warm: ") + (m.was_warm() ? "yes" : "no") + "\n";
  }
  if (!e.error().empty()) out += "\n  Error: " + terminal_safe(e.error()) + "\n";
  // The function's output and its logs are payloads, printed as they are,
  // as `execution logs` and `invoke` print them.
  if (!e.result().empty()) out += "\n  Result:\n    " + e.result() + "\n";
  if (!e.logs().empty()) out += "\n  Logs:\n    " + e.logs() + "\n";
  return out;
}

// One status line of `watch`, with the result below it when there is one.
std::string render_watch_line(const pb::Execution& e) {
  using text::terminal_safe;
  std::string out = "[" + format_execution_status(e.status()) + "] " + terminal_safe(e.id());
  if (e.has_metrics() && e.metrics().execution_ms() != 0) {
    out += " (" + format_duration_ms(e.metrics().execution_ms()) + ")";
  }
  if (!e.error().empty()) out += " error=" + terminal_safe(e.error());
  out += "\n";
  if (!e.result().empty()) out += "  Result: " + e.result() + "\n";  // a payload, as it is
  return out;
}

// ---- get ----

Status run_execution_get(Tree& tree, const std::string& id) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto e = get_execution(**client, id, (*client)->new_context());
  if (!e) return p.output_error(e.error());
  if (p.structured()) return p.output_success(execution_from_proto(*e));
  p.output_raw(render_execution(*e));
  return {};
}

void add_execution_get(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("get <exec-id>", "Get execution details"));
  cmd.aliases = {"show"};
  cmd.args = cli::exact_args(1);
  cmd.example = "  furnel execution get exec-123\n  furnel exec show exec-123 -o json";
  cmd.run = [tree](cli::Command&, const cli::Args& args) { return run_execution_get(*tree, args[0]); };
}

// ---- list ----

void add_execution_list(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("list <app-id>", "List executions for an app"));
  cmd.aliases = {"ls"};
  cmd.args = cli::exact_args(1);
  cmd.example = "  furnel execution list acme:hello --status failed --limit 10";
  // Accepted for when the service can list; nothing reads them yet.
  cmd.flags().add_string("status", 0, "", "Filter by status: pending, running, completed, failed, timeout");
  cmd.flags().add_int32("limit", 'l', 20, "Maximum results");
  cmd.flags().add_string("cursor", 0, "", "Pagination cursor");
  cmd.run = [tree](cli::Command&, const cli::Args&) -> Status {
    return tree->printer().output_error(Error("execution list is not supported by the current API"));
  };
}

// ---- logs ----

Status run_execution_logs(Tree& tree, const std::string& id) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto e = get_execution(**client, id, (*client)->context(kLogsTimeout));
  if (!e) return p.output_error(e.error());
  p.output_raw(e->logs());
  return {};
}

void add_execution_logs(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("logs <exec-id>", "Get execution logs"));
  cmd.args = cli::exact_args(1);
  cmd.example = "  furnel execution logs exec-123";
  // The service returns the whole log; the window flags are accepted only.
  cmd.flags().add_int64("offset", 0, 0, "Byte offset");
  cmd.flags().add_int64("limit", 'l', 65536, "Maximum bytes to return");
  cmd.run = [tree](cli::Command&, const cli::Args& args) { return run_execution_logs(*tree, args[0]); };
}

// ---- stream and watch ----

Status run_execution_stream(Tree& tree, const std::string& id) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  FollowedStream follow;
  Status st = watch_execution(**client, id, [&](const pb::WatchExecutionResponse& msg) {
    if (!msg.output_chunk().empty()) p.output_raw(msg.output_chunk());
    return !(msg.has_execution() && is_terminal_execution(msg.execution().status()));
  });
  if (st) return p.output_error(*st);
  return {};
}

Status run_execution_watch(Tree& tree, const std::string& id) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  FollowedStream follow;
  Status st = watch_execution(**client, id, [&](const pb::WatchExecutionResponse& msg) {
    if (!msg.has_execution()) {
      if (msg.output_chunk().empty()) return true;
      // In json and yaml the log goes to standard error: between the
      // documents it would leave them unreadable.
      if (p.structured()) {
        p.note(msg.output_chunk());
      } else {
        p.output_raw(msg.output_chunk());
      }
      return true;
    }
    if (p.structured()) {
      (void)p.output_stream_item(execution_from_proto(msg.execution()));
    } else {
      p.output_raw(render_watch_line(msg.execution()));
    }
    return !is_terminal_execution(msg.execution().status());
  });
  if (st) return p.output_error(*st);
  return {};
}

void add_execution_stream(cli::Command& group, const TreePtr& tree) {
  auto& cmd =
      group.add(std::make_unique<cli::Command>("stream <exec-id>", "Stream execution logs in real-time"));
  cmd.aliases = {"tail"};
  cmd.args = cli::exact_args(1);
  cmd.example = "  furnel execution stream exec-123";
  cmd.run = [tree](cli::Command&, const cli::Args& args) { return run_execution_stream(*tree, args[0]); };
}

void add_execution_watch(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(
      std::make_unique<cli::Command>("watch <exec-id>", "Watch execution status changes in real-time"));
  cmd.args = cli::exact_args(1);
  cmd.example = "  furnel execution watch exec-123\n  furnel exec watch exec-123 -o json";
  cmd.run = [tree](cli::Command&, const cli::Args& args) { return run_execution_watch(*tree, args[0]); };
}

}  // namespace

std::unique_ptr<cli::Command> execution_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("execution", "Track and inspect executions");
  group->aliases = {"exec"};
  group->long_help =
      "Get execution details, fetch logs, and stream/watch execution output.\n"
      "\n"
      "Examples:\n"
      "  furnel execution get exec-123\n"
      "  furnel execution logs exec-123\n"
      "  furnel execution stream exec-123\n"
      "  furnel execution watch exec-123 -o json";
  group->add_later([tree](cli::Command& g) {
    add_execution_get(g, tree);
    add_execution_list(g, tree);
    add_execution_logs(g, tree);
    add_execution_stream(g, tree);
    add_execution_watch(g, tree);
  });
  return group;
}

}  // namespace rz::furnel
