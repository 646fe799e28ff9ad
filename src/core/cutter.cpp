#include "core/cutter.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/thread.h"

namespace rz::io::cutter {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Cut writes: plain writes that may block on their reader, interrupted once
// they have lasted their time.
//
// A thread of its own, the cutter, watches every such write under way. When
// one is due, it sends the writing thread SIGURG, whose handler only notes
// it and is installed without SA_RESTART, so the write returns what it
// wrote, or EINTR. SIGURG is a standard signal: it is delivered whatever room
// the user's signal queue has left (a real-time signal or a timer needs some
// and can be refused), and nothing else of the program uses it (by default
// it is ignored). Until the write has returned the cutter sends it again
// every kRecut, so a signal that lands before the write has started (the
// writer held up on a loaded machine) is followed by another. A signal on
// its way when the write returns is waited for before the writer goes on, so
// that it never lands in a later call of the thread. Each write costs a look
// at the clock and a few atomic stores; the cutter wakes only while writes
// are under way or have been lately.

namespace {

constexpr int64_t kLookNs = std::chrono::nanoseconds(kLook).count();
constexpr int64_t kRecut = 20'000'000;  // ns between signals to one write
constexpr int kQuietLooks = 4;          // looks without a write before the cutter sleeps for good

// A writing thread's place. `state` is (the number of its write << 2) | phase.
enum : uint64_t { kIdle = 0, kWriting = 1, kCutting = 2 /* a signal is on its way */ };
constexpr uint64_t kPhase = 3;
static_assert(std::atomic<uint64_t>::is_always_lock_free);

constexpr uint64_t write_of(uint64_t state) { return state >> 2; }
constexpr uint64_t phase_of(uint64_t state) { return state & kPhase; }
constexpr uint64_t state_of(uint64_t write, uint64_t phase) { return write << 2 | phase; }
constexpr uint64_t with_phase(uint64_t state, uint64_t phase) { return (state & ~kPhase) | phase; }

}  // namespace

struct Slot {
  std::atomic<pid_t> tid{0};  // 0: free
  std::atomic<uint64_t> state{0};
  std::atomic<int64_t> cut_at{kNever};  // steady clock (ns): the write's first cut
  // The cutter's own: the last write it saw, the last one it cut and when.
  uint64_t seen = 0;
  uint64_t last_cut = 0;
  int64_t cut_sent = 0;
};

namespace {

constexpr int kSlots = 64;
Slot g_slots[kSlots];

enum CutterState : int { kNone, kStarting, kRunning, kFailed };
std::atomic<int> g_cutter{kNone};
std::atomic<uint32_t> g_cutter_word{0};      // futex: bumped to wake the cutter
std::atomic<int64_t> g_cutter_plan{kNever};  // its next look; a write due earlier wakes it
std::atomic<uint64_t> g_epoch{1};            // a forked child voids every place

// Set by the signal handler (which must not touch t_lease: its first use
// in a thread registers its destructor).
[[gnu::tls_model("initial-exec")]] thread_local volatile sig_atomic_t t_cut_landed = 0;

// The place of this thread; given back when the thread ends.
struct Lease {
  Slot* slot = nullptr;
  uint64_t epoch = 0;
  ~Lease() {
    if (slot != nullptr && epoch == g_epoch.load()) slot->tid.store(0);
  }
};
thread_local Lease t_lease;

// Finds the thread's place by its id: a SIGURG from outside may land in a
// thread that has none.
void on_cut_signal(int) {
  t_cut_landed = 1;
  const pid_t tid = ::gettid();
  for (Slot& s : g_slots) {
    if (s.tid.load() != tid) continue;
    uint64_t v = s.state.load();
    if (phase_of(v) == kCutting) s.state.compare_exchange_strong(v, with_phase(v, kWriting));
    return;
  }
}

// The set of SIGURG alone.
const sigset_t& urg_set() {
  static const sigset_t set = [] {
    sigset_t urg;
    sigemptyset(&urg);
    sigaddset(&urg, SIGURG);
    return urg;
  }();
  return set;
}

long futex(std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, timeout, nullptr, 0);
}

void wake_cutter() {
  g_cutter_word.fetch_add(1);
  futex(g_cutter_word, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

// When the cutter must next act on the write of `s` in `v` (under way).
int64_t due_of(const Slot& s, uint64_t v, int64_t now) {
  int64_t due = s.cut_at.load();
  if (s.last_cut == write_of(v)) due = std::max(due, s.cut_sent + kRecut);
  if (phase_of(v) == kCutting) due = std::max(due, now + kRecut);
  return due;
}

[[noreturn]] void* run_cutter(void*) {
  const pid_t pid = ::getpid();
  int quiet = 0;
  for (;;) {
    const uint32_t word = g_cutter_word.load();
    const int64_t now = now_ns();
    bool active = false;  // a write started since the last look, or is under way
    int64_t next = kNever;
    for (Slot& s : g_slots) {
      if (s.tid.load() == 0) continue;
      uint64_t v = s.state.load();
      if (write_of(v) != s.seen) active = true, s.seen = write_of(v);
      if (phase_of(v) == kIdle) continue;
      active = true;
      const uint64_t writing = v;
      if (phase_of(v) == kWriting && now >= due_of(s, v, now) &&
          s.state.compare_exchange_strong(v, with_phase(v, kCutting))) {
        s.last_cut = write_of(v);
        s.cut_sent = now;
        // Refused only if the thread were gone, which it cannot be while
        // it writes; the next look tries again.
        if (::tgkill(pid, s.tid.load(), SIGURG) != 0) {
          uint64_t cutting = with_phase(v, kCutting);
          s.state.compare_exchange_strong(cutting, writing);
        }
        v = s.state.load();
      }
      next = std::min(next, due_of(s, v, now));
    }
    quiet = active ? 0 : quiet + 1;
    const int64_t plan = std::min(next, quiet >= kQuietLooks ? kNever : now + kLookNs);
    // A write that starts from here on sees the plan and wakes the cutter
    // if it is due sooner; one that started since the look above is found
    // by this second one.
    g_cutter_plan.store(plan);
    bool missed = false;
    for (const Slot& s : g_slots) {
      const uint64_t v = s.state.load();
      if (s.tid.load() != 0 && phase_of(v) != kIdle && due_of(s, v, now) < plan) missed = true;
    }
    if (missed) continue;
    if (plan == kNever) {
      futex(g_cutter_word, FUTEX_WAIT_PRIVATE, word, nullptr);
    } else if (const int64_t wait = plan - now_ns(); wait > 0) {
      const timespec t = {static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
      futex(g_cutter_word, FUTEX_WAIT_PRIVATE, word, &t);
    }
  }
}

// In a forked child only the forking thread lives on, and no cutter.
void forget_cutter_in_child() {
  for (Slot& s : g_slots) {
    s.tid.store(0);
    s.state.store(with_phase(s.state.load(), kIdle));
    s.seen = write_of(s.state.load());
    s.last_cut = 0;
  }
  g_cutter_plan.store(kNever);
  g_epoch.fetch_add(1);
  g_cutter.store(kNone);
}

// Starts the cutter, once per process; true while it runs. False where it
// cannot be had (no thread to spare), or while another thread is starting it.
bool start_cutter() {
  int state = g_cutter.load(std::memory_order_acquire);
  if (state == kRunning) return true;
  if (state != kNone || !g_cutter.compare_exchange_strong(state, kStarting)) return false;
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_handler = on_cut_signal;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(SIGURG, &sa, nullptr) == 0 &&
           ::pthread_atfork(nullptr, nullptr, forget_cutter_in_child) == 0;
  }();
  const bool started = installed && core::start_detached(run_cutter, nullptr);
  g_cutter.store(started ? kRunning : kFailed, std::memory_order_release);
  return started;
}

// Waits for the signal the cutter sent as the write returned (at most a
// second: a signal that was never sent is not waited for longer).
void await_cut_signal() {
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &urg_set(), &old);
  if (!t_cut_landed) {
    const timespec limit = {1, 0};
    while (::sigtimedwait(&urg_set(), nullptr, &limit) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

Slot* this_thread_slot() {
  const uint64_t epoch = g_epoch.load();
  if (t_lease.slot != nullptr && t_lease.epoch == epoch) return t_lease.slot;
  if (!start_cutter()) return nullptr;
  const pid_t tid = ::gettid();
  for (Slot& s : g_slots) {
    pid_t free = 0;
    if (!s.tid.compare_exchange_strong(free, tid)) continue;
    ::pthread_sigmask(SIG_UNBLOCK, &urg_set(), nullptr);
    t_lease.slot = &s;
    t_lease.epoch = epoch;
    return &s;
  }
  return nullptr;
}

ssize_t cut_write(Slot& s, int fd, std::string_view bytes, int64_t cut_at) {
  const uint64_t number = write_of(s.state.load(std::memory_order_relaxed)) + 1;
  s.cut_at.store(cut_at, std::memory_order_relaxed);
  s.state.store(state_of(number, kWriting));
  if (cut_at < g_cutter_plan.load()) wake_cutter();
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  const int err = errno;
  t_cut_landed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (phase_of(s.state.exchange(state_of(number, kIdle))) == kCutting) await_cut_signal();
  errno = err;
  return n;
}

}  // namespace rz::io::cutter
