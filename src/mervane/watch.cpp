/*
 * Follows a thread's progress in one of two ways. watch_stream opens WatchThread through
 * rpc::read_followed and turns each ThreadEvent into one colour line with render_event, stopping
 * at the first final event. It reports separately when the stream failed UNAVAILABLE before any
 * event arrived, so the caller can switch to polling. watch_poll calls GetThread in a loop,
 * printing status and step changes and pausing through the given sleep between replies, until the
 * thread is completed, failed or cancelled.
 */
#include "mervane/watch.h"

#include "mervane/format.h"
#include "rpc/call_context.h"

namespace rz::mervane {
namespace {

// An event's colour line and whether it ends the watch; no line for a
// yielded value or an empty event.
struct EventLine {
  // Cyan is the default colour.
  Colour colour = Colour::Cyan;
  std::string text;
  bool final = false;
};

// Only the three thread-level endings set final; a failed step prints in red, but the watch goes
// on.
std::optional<EventLine> render_event(const pb::ThreadEvent& e) {
  switch (e.event_case()) {
    case pb::ThreadEvent::kStarted:
      // For example, script "etl" with 4 steps gives "▶ Thread started: etl (4 steps)".
      return EventLine{Colour::Cyan, "▶ Thread started: " + e.started().script_name() + " (" +
                                         std::to_string(e.started().total_steps()) + " steps)"};
    case pb::ThreadEvent::kStepStarted: {
      const auto& s = e.step_started();
      return EventLine{Colour::Cyan, "  → Step " + s.step_path() + ": " + s.name() + " [" + s.primitive() +
                                         "] " + s.tool()};
    }
    case pb::ThreadEvent::kStepCompleted: {
      const auto& s = e.step_completed();
      return EventLine{Colour::Green, "  ✓ Step " + s.step_path() + ": " + s.name() + " (" +
                                          format_duration(s.duration_ms()) + ")"};
    }
    case pb::ThreadEvent::kStepFailed: {
      const auto& s = e.step_failed();
      return EventLine{Colour::Red, "  ✗ Step " + s.step_path() + ": " + s.name() + " — " + s.error()};
    }
    case pb::ThreadEvent::kCompleted:
      return EventLine{Colour::Green,
                       "✓ Thread completed in " + format_duration(e.completed().duration_ms()) + " (" +
                           std::to_string(e.completed().steps_executed()) + " steps)",
                       true};
    case pb::ThreadEvent::kFailed: {
      const auto& f = e.failed();
      return EventLine{
          Colour::Red,
          "✗ Thread failed at step " + f.failed_step_path() + " (" + f.failed_step_name() + "): " + f.error(),
          true};
    }
    case pb::ThreadEvent::kCancelled: {
      const auto& c = e.cancelled();
      return EventLine{Colour::Yellow,
                       "⊘ Thread cancelled at step " + c.cancelled_step_path() + ": " + c.reason(), true};
    }
    // Any other event case, including an unset one, produces no line and does not end the watch.
    default:
      return std::nullopt;
  }
}

// Makes one GetThread call with a fresh context from the client; a gRPC failure is converted by
// rpc::status_error.
Result<pb::Thread> watched_thread(Client& c, const std::string& thread_id) {
  pb::GetThreadRequest req;
  req.set_thread_id(thread_id);
  pb::Thread resp;
  grpc::Status st = c.mervane().GetThread(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

}  // namespace

StreamWatch watch_stream(const Printer& p, Client& client, const std::string& thread_id) {
  pb::WatchThreadRequest req;
  req.set_thread_id(thread_id);
  auto ctx = client.new_stream_context();
  // Records whether any event arrived, which decides between "never opened" and a failure partway
  // through the stream.
  bool received = false;
  // Shows one event; false once it ends the watch.
  auto show = [&](const pb::ThreadEvent& event) {
    received = true;
    std::optional<EventLine> line = render_event(event);
    // An event with no line still counts as received, and reading continues.
    if (!line) return true;
    p.colour_line(line->colour, line->text);
    return !line->final;
  };
  const rpc::StreamEnd end = rpc::read_followed<pb::ThreadEvent>(
      client.followed_call(rpc::method_path<pb::MervaneService>("WatchThread"), *ctx), req, *ctx,
      [&] { return client.mervane().WatchThread(ctx.get(), req); }, show);
  // When end.left is set, reading stopped on this side, so the stream's status is not examined and
  // the watch succeeds.
  if (end.left) return {};
  const grpc::Status& st = end.status;
  // Ended before the thread did: the lines shown are not the whole of it.
  if (st.ok()) return StreamWatch{.status = p.output_error(Error("stream ended before the thread finished"))};
  // The synchronous reader reports a failed opening at the first read: a
  // stream that is UNAVAILABLE before any event never opened.
  if (!received && st.error_code() == grpc::StatusCode::UNAVAILABLE) {
    return StreamWatch{.not_opened = true, .open_error = rpc::status_error(st)};
  }
  // Any other failure is printed, including UNAVAILABLE after at least one event.
  return StreamWatch{.status = p.output_error(rpc::status_error(st))};
}

Status watch_poll(const Printer& p, Client& client, const std::string& thread_id, const Sleep& sleep) {
  // Starting at 0 means the first reply prints its status, unless that reply itself carries status
  // 0.
  int last_status = 0;
  std::string last_path;
  while (true) {
    auto thread = watched_thread(client, thread_id);
    if (!thread) return p.output_error(thread.error());
    if (thread->status() != last_status) {
      p.output_raw("Status: " + thread_status_word(thread->status()) + "\n");
      last_status = thread->status();
    }
    // The step line prints only when the path has changed and the name is non-empty; last_path is
    // not updated for an empty name, so a step whose name shows up later is still printed.
    if (thread->current_step_path() != last_path && !thread->current_step_name().empty()) {
      // For example, path "2", total 5 and name "fetch" give "  Step 2/5: fetch".
      p.text("  Step " + thread->current_step_path() + "/" + std::to_string(thread->total_steps()) + ": " +
             thread->current_step_name() + "\n");
      last_path = thread->current_step_path();
    }
    // A failed or cancelled thread still returns success; only a failed GetThread call returns an
    // error.
    switch (thread->status()) {
      case pb::THREAD_STATUS_COMPLETED:
        p.colour_line(Colour::Green, "✓ Thread completed");
        return {};
      case pb::THREAD_STATUS_FAILED:
        p.colour_line(Colour::Red, "✗ Thread failed: " + thread->error());
        return {};
      case pb::THREAD_STATUS_CANCELLED:
        p.colour_line(Colour::Yellow, "⊘ Thread cancelled");
        return {};
      default:
        // The pause goes through the injected sleep, so the caller decides how the waiting is
        // done.
        sleep(kPollInterval);
    }
  }
}

}  // namespace rz::mervane
