#pragma once
// The cancellation of one whole run of the command tree (an MCP tool call
// that its client cancelled). While a RunCancelScope is in force, every
// call made in the process joins its RunCancel for as long as the call
// lives: gRPC calls on make_channel's channels, UnaryCallContexts (the
// storage API and object transfers) and followed streams. cancel() then
// ends them all at once, and a call made after it fails at once: a
// transfer stops where it is (an upload is never completed, so nothing is
// stored) and the run unwinds through its ordinary errors.
//
// Outside a scope (every plain command line, the mount daemon) joining
// does nothing. The token refresh before a tool run takes no call context
// and is never cut: a rotated refresh token is not lost half way.
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "rpc/wake_list.h"

namespace rz::rpc {

class RunCancel {
 public:
  RunCancel() = default;
  RunCancel(const RunCancel&) = delete;
  RunCancel& operator=(const RunCancel&) = delete;

  // Ends every joined call now and every later one as it joins. Idempotent.
  // From any thread, not a signal handler.
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Registers `end`, which must be quick, never block and be idempotent:
  // it runs on this thread before join returns when the run is cancelled
  // already, else on cancel()'s thread, until the entry is destroyed.
  [[nodiscard]] WakeList::Entry join(std::function<void()> end);

 private:
  std::atomic<bool> cancelled_{false};
  WakeList ends_;
};

// While alive, `cancel` is the process's current run cancellation (one run
// at a time, as the MCP server runs its tools); at its end there is none
// again. Null makes no run cancellable.
class RunCancelScope {
 public:
  explicit RunCancelScope(std::shared_ptr<RunCancel> cancel);
  ~RunCancelScope();
  RunCancelScope(const RunCancelScope&) = delete;
  RunCancelScope& operator=(const RunCancelScope&) = delete;

 private:
  std::shared_ptr<RunCancel> cancel_;
};

// The current run cancellation, or null. Thread-safe.
std::shared_ptr<RunCancel> current_run_cancel();

// True when the current run has been cancelled. A loop that tries a failed
// call again, or waits between polls, asks it: its calls fail at once from
// then on, and trying again would only hold the run up.
bool run_cancelled();

// A call's place in a run's cancellation, left as it is destroyed; it keeps
// the cancellation alive, so a call may outlive its run. Empty when no run
// was cancellable.
class JoinedRun {
 public:
  JoinedRun() = default;
  JoinedRun(std::shared_ptr<RunCancel> run, WakeList::Entry entry)
      : run_(std::move(run)), entry_(std::move(entry)) {}
  JoinedRun(JoinedRun&&) noexcept = default;
  JoinedRun& operator=(JoinedRun&&) = delete;

 private:
  std::shared_ptr<RunCancel> run_;
  WakeList::Entry entry_{nullptr, 0};  // left before run_ is let go
};

// Joins the current run cancellation with `end` (see RunCancel::join).
// Thread-safe.
[[nodiscard]] JoinedRun join_current_run(std::function<void()> end);

}  // namespace rz::rpc
