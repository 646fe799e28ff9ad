#include "rpc/run_cancel.h"

#include <mutex>
#include <utility>

namespace rz::rpc {
namespace {

// Asked on every call context's construction: the common case, no run
// cancellable, costs one atomic load and no lock.
std::atomic<bool> g_any{false};
std::mutex g_mu;
std::shared_ptr<RunCancel>& current() {
  static auto* c = new std::shared_ptr<RunCancel>();  // never destroyed: detached threads may ask late
  return *c;
}

}  // namespace

void RunCancel::cancel() {
  cancelled_.store(true, std::memory_order_release);
  ends_.wake_all();
}

WakeList::Entry RunCancel::join(std::function<void()> end) {
  // Registered before the flag is read: a cancel() in between runs `end`
  // from its side, this one from ours, and `end` tolerates both.
  WakeList::Entry entry = ends_.add(end);
  if (cancelled()) end();
  return entry;
}

RunCancelScope::RunCancelScope(std::shared_ptr<RunCancel> cancel) : cancel_(std::move(cancel)) {
  std::lock_guard lock(g_mu);
  current() = cancel_;
  g_any.store(cancel_ != nullptr, std::memory_order_release);
}

RunCancelScope::~RunCancelScope() {
  std::lock_guard lock(g_mu);
  // A scope of another thread that took over since stays in force.
  if (current() != cancel_) return;
  current().reset();
  g_any.store(false, std::memory_order_release);
}

std::shared_ptr<RunCancel> current_run_cancel() {
  if (!g_any.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(g_mu);
  return current();
}

bool run_cancelled() {
  std::shared_ptr<RunCancel> run = current_run_cancel();
  return run && run->cancelled();
}

JoinedRun join_current_run(std::function<void()> end) {
  std::shared_ptr<RunCancel> run = current_run_cancel();
  if (!run) return {};
  WakeList::Entry entry = run->join(std::move(end));
  return JoinedRun(std::move(run), std::move(entry));
}

}  // namespace rz::rpc
