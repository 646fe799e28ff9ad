// The floor for `mervane thread watch`: a bare client on the generated stub
// that reads the same event stream and writes the same lines with fwrite.
//   bench_watch_client <host:port> <thread-id>
#include <grpcpp/create_channel.h>

#include <cstdio>
#include <string>

#include "mervane.grpc.pb.h"

namespace pb = ::tavri::mervane::v1;

namespace {

// Flushed after every line, so a reader on a pipe sees each event as it arrives rather than when
// the stdio buffer fills.
void line(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Zero prints "-", under a second prints whole milliseconds, under a minute prints seconds and
// beyond that minutes, one decimal each: 850 gives "850ms", 1500 gives "1.5s", 90000 gives "1.5m".
std::string duration(int64_t ms) {
  char buf[32];
  if (ms == 0) return "-";
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms < 60000) {
    std::snprintf(buf, sizeof buf, "%.1fs", ms / 1000.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1fm", ms / 60000.0);
  }
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <host:port> <thread-id>\n", argv[0]);
    return 2;
  }
  auto stub = pb::MervaneService::NewStub(grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials()));
  // No deadline is set, so the stream stays open until the server ends it or a completion event
  // arrives.
  grpc::ClientContext ctx;
  pb::WatchThreadRequest req;
  req.set_thread_id(argv[2]);
  auto reader = stub->WatchThread(&ctx, req);
  pb::ThreadEvent e;
  // Read returns false once the stream ends or fails; the loop then falls to Finish, whose status
  // picks the exit code.
  while (reader->Read(&e)) {
    switch (e.event_case()) {
      case pb::ThreadEvent::kStarted:
        line("▶ Thread started: " + e.started().script_name() + " (" +
             std::to_string(e.started().total_steps()) + " steps)\n");
        break;
      case pb::ThreadEvent::kStepStarted:
        line("  → Step " + e.step_started().step_path() + ": " + e.step_started().name() + " [" +
             e.step_started().primitive() + "] " + e.step_started().tool() + "\n");
        break;
      case pb::ThreadEvent::kStepCompleted:
        line("  ✓ Step " + e.step_completed().step_path() + ": " + e.step_completed().name() + " (" +
             duration(e.step_completed().duration_ms()) + ")\n");
        break;
      case pb::ThreadEvent::kCompleted:
        line("✓ Thread completed in " + duration(e.completed().duration_ms()) + " (" +
             std::to_string(e.completed().steps_executed()) + " steps)\n");
        // The call is cancelled right after the completion line instead of waiting for the server
        // to close the stream; Finish's status is then ignored and the exit code is 0.
        ctx.TryCancel();
        (void)reader->Finish();
        return 0;
      // Event kinds other than these four print nothing.
      default:
        break;
    }
  }
  return reader->Finish().ok() ? 0 : 1;
}
