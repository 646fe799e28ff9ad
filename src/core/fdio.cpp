#include "core/fdio.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/cutter.h"

namespace rz::io {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using cutter::kLook;
using cutter::kNever;
using cutter::now_ns;
using cutter::Slot;

// How bytes are handed to an output without blocking on its reader.
enum class Way : uint8_t {
  NoWait,    // a pipe: one call that takes what fits (pwritev2 RWF_NOWAIT)
  Socket,    // send, non-blocking for this call only
  Terminal,  // writes on a non-blocking description of our own; where room
             // is shown but the write finds none (another writer holds the
             // terminal), a cut write that queues for it
  Cut,       // anything else that waits for a reader (a terminal we cannot
             // open anew, a pseudo-terminal's master side, a pipe whose
             // kernel refuses RWF_NOWAIT): cut writes
  Plain,     // a file or a device that never waits for a reader
};

// What names one output through any of its descriptors: a character device
// by its device number (standard output and standard error are often one
// terminal opened apart), a terminal by the number of the terminal it stands
// for (/dev/tty, the process's controlling terminal, is 5,0 itself), anything
// else by its file.
struct Identity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const Identity&) const = default;
};

struct Route {
  Way way = Way::Plain;
  int own = -1;  // Way::Terminal's description
  Identity id;
  bool device = false;  // a character device (a terminal's either side)
};

// A non-blocking description of our own of the terminal `fd` (status `st`),
// or -1 where it cannot be opened (another user's terminal, /proc not
// mounted).
int open_own(int fd, const struct stat& st) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct stat own_st {};
  if (own >= 0 && ::fstat(own, &own_st) == 0 && S_ISCHR(own_st.st_mode) && own_st.st_rdev == st.st_rdev)
    return own;
  if (own >= 0) ::close(own);
  return -1;
}

Way way_of(int fd, const struct stat& st, int& own) {
  if (S_ISSOCK(st.st_mode)) return Way::Socket;
  if (S_ISFIFO(st.st_mode)) return Way::NoWait;
  if (!S_ISCHR(st.st_mode)) return Way::Plain;
  // The memory devices (/dev/null, /dev/zero, /dev/full) take every write at once.
  if (major(st.st_rdev) == 1) return Way::Plain;
  unsigned pty_number = 0;
  // Opening the master side of a pseudo-terminal anew makes another one.
  if (::isatty(fd) != 1 || ::ioctl(fd, TIOCGPTN, &pty_number) == 0) return Way::Cut;
  // The descriptor's flags are shared with other processes; a description
  // opened anew is ours to make non-blocking.
  own = open_own(fd, st);
  return own >= 0 ? Way::Terminal : Way::Cut;
}

// The device number of the character device `fd` (status `st`): for a
// terminal, that of the terminal it stands for, where the kernel tells it.
uint64_t device_of(int fd, const struct stat& st) {
  // In the kernel's encoding, which is glibc's for every number the kernel
  // makes.
  unsigned int dev = 0;
  if (::ioctl(fd, TIOCGDEV, &dev) == 0) return dev;
  return st.st_rdev;
}

Route learn_route(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};  // written plainly: the write reports what is wrong
  Route route;
  route.way = way_of(fd, st, route.own);
  route.device = S_ISCHR(st.st_mode);
  route.id = route.device ? Identity{device_of(fd, st), 0} : Identity{st.st_dev, st.st_ino};
  return route;
}

// What a write knows of its halt as it starts.
enum class HaltSeen : uint8_t { Unknown, Raised, NotRaised };

// What shows, after the halt, that the output's reader takes bytes, so that
// the idle clock starts again (see fdio.h).
enum class ReaderSign : uint8_t {
  // Any byte the output takes (a pipe, a socket: room in them is made by
  // their reader alone).
  Bytes,
  // A terminal, which takes a few KiB more some time after it filled with
  // no reader and no word. Bytes count only with one of four signs: room it
  // announced while it was waited on; more than kOwnMoves taken since it was
  // first found full; any byte once it was found full for kSettle with
  // nothing taken; more than kMostBuffered taken since the clock started.
  Terminal,
};

// More than a terminal's kernel buffers hold (a Linux pseudo-terminal has
// been measured to take 11.5 to 20 KiB a side with nobody reading, a serial
// port's driver 4 KiB):
// bytes beyond it since the clock started were a reader's, whether the
// terminal was ever found full or not (one that reads faster than we write
// never lets it fill, nor a wait announce room). Small enough that a writer
// without a cutter, a byte a write, passes it well within an idle limit:
// such a writer moves some 75 KiB a second to a pseudo-terminal on one busy
// core.
constexpr size_t kMostBuffered = 32 << 10;

// What a terminal nobody reads still takes once it was found full: its line
// discipline's read buffer (4 KiB) fills from the terminal's own buffer some
// time later, with no wake-up, and the room that frees in the latter (in
// whole buffers of up to 1.75 KiB) is taken by the next write. Linux has been
// seen to take 3,584 bytes so after large writes, and up to 7,055 after writes
// of random sizes (a freed buffer may have held less than its size); the
// kernel moves nothing more until a reader takes some (a read starts its work
// again), so every byte beyond this was a reader's. Twice the read buffer;
// small enough that a reader taking 1 KiB every 100 ms passes it within a
// second.
constexpr size_t kOwnMoves = 8 << 10;

// How long a terminal found full after the halt, with nothing taken, has
// had for the kernel's own move (see kOwnMoves) to be over: its work is
// queued by the write that filled the terminal and runs within moments,
// well within one look's wait (kLook).
constexpr milliseconds kSettle{200};

// What the writes to one output have seen of its reader since the halt,
// and what counts as a sign of one. write_output keeps it from one write to
// the next, so that an output written in small pieces is judged as one
// written in one go: a piece that the kernel's own move lets through does
// not start the idle limit again. The idle clock itself is the Waiter's.
class ReaderWatch {
 public:
  ReaderWatch() = default;
  explicit ReaderWatch(int halt_fd) : halt_fd(halt_fd) {}

  // `n` bytes were taken after the halt: whether they carry a sign of a
  // reader (the idle clock then starts again).
  bool took_bytes(size_t n, ReaderSign sign) {
    if (sign == ReaderSign::Bytes) return true;
    full_since.reset();
    if (settled) return true;
    if (was_full && (since_full += n) > kOwnMoves) return true;
    unproven += n;
    return announced || unproven > kMostBuffered;
  }

  // The output was found with no room after the halt. Once it has had none
  // for kSettle with nothing taken, the kernel's own move is over (its work
  // is queued by our own last write and runs within moments), so that room
  // after it is a reader's.
  void note_full(Clock::time_point now) {
    was_full = true;
    if (!full_since) {
      full_since = now;
    } else if (now - *full_since >= kSettle) {
      settled = true;
    }
  }

  // Room announced: whether it shows a reader (bytes were taken since the
  // clock started); otherwise it is kept for the bytes that may follow.
  bool room_announced() {
    if (unproven > 0) return true;
    announced = true;
    return false;
  }

  // The idle clock started again: what was unproven is forgotten.
  void clock_restarted() {
    unproven = 0;
    announced = false;
  }

  int halt_fd = -1;  // the halt it was kept under
  bool halted = false;
  Clock::duration idle{};  // waited with no sign of a reader, by the end of the last write
  size_t unproven = 0;     // bytes taken since the clock started, no sign of a reader yet

 private:
  bool announced = false;  // room announced since the clock started
  bool was_full = false;   // found with no room at some time since the halt
  size_t since_full = 0;   // bytes taken since it was first found so
  // Found with no room since then, nothing taken between (none: room since).
  std::optional<Clock::time_point> full_since;
  bool settled = false;  // found full for kSettle with nothing taken
};

// The halt and the idle clock of one write.
class Waiter {
 public:
  // Where the halt is not known to be raised or not, it is looked at before
  // the first cut write. `watch` is what earlier writes saw (when kept under
  // the same halt), and receives what this one sees.
  Waiter(const Halt& halt, HaltSeen seen, ReaderSign sign, ReaderWatch& watch)
      : halt_(halt), sign_(sign), w_(watch), unknown_(seen == HaltSeen::Unknown) {
    if (w_.halt_fd != halt.fd || (w_.halted && seen == HaltSeen::NotRaised)) w_ = ReaderWatch{halt.fd};
    if (w_.halted) {
      since_ = Clock::now() - w_.idle;
    } else if (seen == HaltSeen::Raised) {
      halt_now();
    }
  }
  ~Waiter() {
    if (w_.halted) w_.idle = Clock::now() - since_;
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // `n` bytes were taken: shown room is believed again, and after the halt
  // the idle clock starts again where they carry a sign of a reader.
  void took_bytes(size_t n) {
    room_given_ = false;
    empty_rooms_ = 0;
    if (w_.halted && w_.took_bytes(n, sign_)) restart_clock();
  }

  // The output was found with no room: a write took nothing, or waited, or
  // a look found none (ReaderWatch::note_full).
  void note_full() {
    if (w_.halted) w_.note_full(Clock::now());
  }

  // After the halt: bytes were taken since the clock started that no sign
  // of a reader has followed. The writer then waits for room before it
  // writes again, rather than queueing.
  bool awaits_reader() const { return w_.halted && w_.unproven > 0; }

  // After the halt, a terminal is looked at before each write: only a look
  // tells that it is full, and only a wait that a look ended can hear room
  // announced.
  bool looks_first() const { return w_.halted && sign_ == ReaderSign::Terminal; }

  // After the halt: the idle limit has passed, so an output with no room
  // now is given up on.
  bool spent() const { return w_.halted && idle_left().count() <= 0; }

  // Waits on `fd` until it shows room. False: halted, and the output has
  // given no sign of a reader since the halt or the last sign for the idle
  // limit.
  //
  // After the halt a terminal's first look does not wait; once a look found
  // no room, room that a wait hears of before it runs out was announced: the
  // kernel wakes a waiter only as a reader empties the terminal (or its
  // output resumes after Ctrl-S), never as it moves bytes on its own. Such a
  // wait lasts kLook at most, and room found as it runs out is written to
  // all the same: a reader that takes a little at a time frees room without
  // a word, and its bytes count as a sign past kOwnMoves.
  //
  // Room that the write then finds missing (a pseudo-terminal can show room
  // it cannot take for a moment) is trusted again only after a pause that
  // doubles from 1 ms to 1 << kDoublings ms, so that it never makes a busy
  // loop.
  bool wait_for_room(int fd) {
    constexpr int kDoublings = 6;
    if (room_given_) ++empty_rooms_;
    room_given_ = false;
    bool pause = empty_rooms_ > 0;
    bool found_none = false;  // the last look at `fd` found no room
    for (;;) {
      const bool terminal = looks_first();
      int timeout = -1;
      if (w_.halted) {
        const auto left = idle_left();
        if (left.count() <= 0) return false;
        timeout = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
      }
      if (pause) {
        const int ms = 1 << std::min(empty_rooms_ - 1, kDoublings);
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      } else if (terminal) {
        timeout = found_none ? std::min(timeout, static_cast<int>(kLook.count())) : 0;
      }
      pollfd fds[2] = {{pause ? -1 : fd, POLLOUT, 0}, {w_.halted ? -1 : halt_.fd, POLLIN, 0}};
      const auto asked = Clock::now();
      const int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return true;  // the write that follows reports what is wrong
      }
      if (fds[1].revents != 0) halt_now();
      if (fds[0].revents != 0) {
        // Room seen only as the idle limit ran out is no reader's.
        if (w_.halted && idle_left().count() <= 0) return false;
        room_given_ = true;
        if (terminal && found_none && Clock::now() - asked < milliseconds(timeout)) reader_seen();
        return true;
      }
      if (!pause) {
        found_none = true;
        note_full();
      }
      if (n == 0) pause = false;
    }
  }

  // When a cut write is cut: every kLook, so that the halt is looked at
  // while it has not come and the idle clock after it (or at the idle
  // limit's end, if sooner); never where there is no halt. A write that a
  // look showed room for (`looked`) is cut after kBriefCut once halted: it
  // took that room at once, and the look that follows waits in poll, whose
  // end at the idle limit needs no signal (a cut due then may come late on
  // a loaded machine).
  int64_t cut_at(bool looked = false) {
    constexpr milliseconds kBriefCut{10};
    if (unknown_) halt_raised();
    if (!w_.halted && halt_.fd < 0) return kNever;
    milliseconds slice = kLook;
    if (w_.halted) slice = std::clamp(idle_left(), milliseconds(1), looked ? kBriefCut : kLook);
    return now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
  }

  // Whether the halt has come, looking at it where not known yet.
  bool halt_raised() {
    unknown_ = false;
    if (!w_.halted && halt_.fd >= 0) {
      pollfd p = {halt_.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) halt_now();
    }
    return w_.halted;
  }

  // After a cut write was cut: false once halted and idle for the limit.
  bool still_waiting() { return !halt_raised() || Clock::now() - since_ < halt_.idle; }

 private:
  milliseconds idle_left() const {
    return std::chrono::ceil<milliseconds>(halt_.idle - (Clock::now() - since_));
  }

  void halt_now() {
    w_.halted = true;
    restart_clock();
  }

  void restart_clock() {
    since_ = Clock::now();
    w_.clock_restarted();
  }

  // Room announced: with bytes taken since the clock started, they were a
  // reader's.
  void reader_seen() {
    if (w_.room_announced()) restart_clock();
  }

  const Halt& halt_;
  const ReaderSign sign_;
  ReaderWatch& w_;
  bool unknown_;
  Clock::time_point since_;
  bool room_given_ = false;  // the last wait returned on shown room
  int empty_rooms_ = 0;      // shown room the writes found missing, in a row
};

// Way::Terminal's choice of description for its next write. Ours is
// non-blocking: where it finds no room, the next write goes to the shared
// description as a cut write, which blocks as the terminal's other writers
// do and so queues for the terminal in turn with them, where ours alone
// would give way to each of them (and poll would see the room they take
// first). After the halt it queues too, so that a reader that goes on taking
// bytes gets ours as fast as before it, but not while bytes taken await a
// sign of a reader, nor once the idle limit is spent (write_routed decides
// that). Once bytes are taken, it is ours again.
class TerminalTurns {
 public:
  bool queues() const { return queue_; }
  void no_cutter() { queue_ = can_queue_ = false; }
  void took_bytes() { queue_ = false; }

  // After a write that found no room: whether the next one queues. Not
  // twice in a row, and never again once a queued write found no room (the
  // shared description is non-blocking too).
  bool after_no_room() {
    if (queue_) can_queue_ = false;
    queue_ = !queue_ && can_queue_;
    return queue_;
  }

 private:
  bool queue_ = false;
  bool can_queue_ = true;
};

bool nowait_refused(int err) { return err == EOPNOTSUPP || err == EINVAL || err == ENOSYS; }

// Writes `bytes` the way `route` names, with what earlier writes saw of the
// reader in `watch`. A pipe whose kernel refuses the one-call form is
// written as Way::Cut from then on, and `route` says so. Where `dropped` is
// given and set (by another thread's write to the same output, given up),
// nothing more is written.
int write_routed(int fd, Route& route, std::string_view bytes, const Halt& halt, HaltSeen seen,
                 ReaderWatch& watch, const std::atomic<bool>* dropped = nullptr) {
  Waiter waiter(halt, seen, route.device ? ReaderSign::Terminal : ReaderSign::Bytes, watch);
  const int target = route.way == Way::Terminal ? route.own : fd;  // what is written and waited on
  TerminalTurns turns;
  while (!bytes.empty()) {
    if (dropped != nullptr && dropped->load()) return ECANCELED;
    Slot* slot = nullptr;
    ssize_t n = -1;
    switch (route.way) {
      case Way::Plain:
        return write_all(fd, bytes);
      case Way::NoWait: {
        iovec iov = {const_cast<char*>(bytes.data()), bytes.size()};
        n = ::pwritev2(fd, &iov, 1, -1, RWF_NOWAIT);
        break;
      }
      case Way::Socket:
        n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Way::Terminal:
        if (turns.queues() && (slot = cutter::this_thread_slot()) == nullptr) turns.no_cutter();
        n = slot != nullptr ? cutter::cut_write(*slot, fd, bytes, waiter.cut_at())
                            : ::write(target, bytes.data(), bytes.size());
        break;
      case Way::Cut:
        // A write waits for room first where no cutter is to be had, and
        // after the halt on a terminal.
        slot = cutter::this_thread_slot();
        if ((slot == nullptr || waiter.looks_first()) && !waiter.wait_for_room(fd)) return ECANCELED;
        if (slot != nullptr) {
          n = cutter::cut_write(*slot, fd, bytes, waiter.cut_at(waiter.looks_first()));
        } else {
          // Once poll shows room, a pipe takes PIPE_BUF bytes without
          // blocking; a terminal shows room for as little as one byte, and
          // a larger write would wait for the rest.
          n = ::write(fd, bytes.data(), std::min<size_t>(bytes.size(), route.device ? 1 : PIPE_BUF));
        }
        break;
    }
    // A cut write that was cut waited for room: the output was full then,
    // before the kernel's own move into a terminal's read buffer, if any,
    // which a later write takes.
    const bool cut = slot != nullptr && (n < 0 ? errno == EINTR : static_cast<size_t>(n) < bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      waiter.took_bytes(static_cast<size_t>(n));
      if (cut) waiter.note_full();
      turns.took_bytes();
      continue;
    }
    const int err = errno;
    if (err == EINTR) {
      if (slot == nullptr) continue;
      if (cut) waiter.note_full();
      if (!waiter.still_waiting()) return ECANCELED;
      // Cut with nothing taken: a terminal is waited on itself from here.
      if (route.way == Way::Terminal && !waiter.wait_for_room(target)) return ECANCELED;
      continue;
    }
    if (route.way == Way::NoWait && nowait_refused(err)) {
      route.way = Way::Cut;
      continue;
    }
    if (err != EAGAIN && err != EWOULDBLOCK) return err;
    waiter.note_full();
    // A queued write is no use once the idle limit has passed: it would only
    // be cut.
    if (route.way == Way::Terminal && !waiter.awaits_reader() && !waiter.spent() && turns.after_no_room()) {
      continue;
    }
    if (!waiter.wait_for_room(target)) return ECANCELED;
  }
  return 0;
}

std::atomic<int> g_halt_fd{-1};
std::atomic<int64_t> g_halt_idle_ms{kDefaultIdle.count()};
std::atomic<bool> g_halt_raised{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// What write_output learned of each of the process's outputs: learned under
// its lock, once, and published after what it names.
constexpr int kOutputs = 64;
struct Output {
  std::mutex learn_mu;
  std::atomic<bool> learned{false};
  std::atomic<Way> way{Way::Plain};
  std::atomic<int> own{-1};
  std::atomic<bool> device{false};
  std::atomic<uint64_t> dev{0};
  std::atomic<uint64_t> ino{0};
  std::atomic<bool> given_up{false};
  // What its writes saw of its reader, carried from one write to the next.
  std::mutex watch_mu;
  ReaderWatch watch;

  Identity id() const { return {dev.load(), ino.load()}; }
};
Output g_outputs[kOutputs];

// Whether another descriptor written so far names the output `id` and was
// given up on.
bool given_up_elsewhere(const Output& self, const Identity& id) {
  return std::any_of(std::begin(g_outputs), std::end(g_outputs), [&](const Output& o) {
    return &o != &self && o.learned.load(std::memory_order_acquire) && o.given_up.load() && o.id() == id;
  });
}

// Gives up on `self` and on every other descriptor written so far that
// names the same output, so that standard output and standard error on one
// terminal that takes nothing hold a stop up for one idle limit, not two.
void give_up(Output& self) {
  self.given_up.store(true);
  const Identity id = self.id();
  for (Output& o : g_outputs) {
    if (o.learned.load(std::memory_order_acquire) && o.id() == id) o.given_up.store(true);
  }
}

Route route_of(Output& o, int fd) {
  if (!o.learned.load(std::memory_order_acquire)) {
    std::lock_guard lock(o.learn_mu);
    if (!o.learned.load()) {
      const Route route = learn_route(fd);
      o.way.store(route.way);
      o.own.store(route.own);
      o.device.store(route.device);
      o.dev.store(route.id.dev);
      o.ino.store(route.id.ino);
      if (given_up_elsewhere(o, route.id)) o.given_up.store(true);
      o.learned.store(true, std::memory_order_release);
    }
  }
  Route route{o.way.load(std::memory_order_relaxed), o.own.load(std::memory_order_relaxed)};
  route.device = o.device.load(std::memory_order_relaxed);
  return route;
}

int write_remembered(int fd, std::string_view bytes, const Halt& halt) {
  if (fd < 0 || fd >= kOutputs) return write_all_unless(fd, bytes, halt);
  Output& o = g_outputs[fd];
  Route route = route_of(o, fd);
  // An output that dropped bytes takes nothing more, so that what it shows
  // is a prefix of what was written to it.
  if (o.given_up.load()) return ECANCELED;
  const Way learned = route.way;
  // The process's own halt is known without a look at it.
  HaltSeen seen = HaltSeen::Unknown;
  if (halt.fd == g_halt_fd.load()) {
    seen = halt.fd >= 0 && g_halt_raised.load() ? HaltSeen::Raised : HaltSeen::NotRaised;
  }
  ReaderWatch watch;
  {
    std::lock_guard lock(o.watch_mu);
    watch = o.watch;
  }
  const int err = write_routed(fd, route, bytes, halt, seen, watch, &o.given_up);
  {
    std::lock_guard lock(o.watch_mu);
    o.watch = watch;
  }
  if (route.way != learned) o.way.store(route.way, std::memory_order_relaxed);
  if (err == ECANCELED) give_up(o);
  return err;
}

}  // namespace

int write_all_unless(int fd, std::string_view bytes, const Halt& halt) {
  Route route = learn_route(fd);
  ReaderWatch watch;
  const int err = write_routed(fd, route, bytes, halt, HaltSeen::Unknown, watch);
  if (route.own >= 0) ::close(route.own);
  return err;
}

Halt process_halt() { return {g_halt_fd.load(), milliseconds(g_halt_idle_ms.load())}; }

void set_process_halt(const Halt& halt) {
  g_halt_idle_ms.store(halt.idle.count());
  g_halt_raised.store(false);
  g_halt_fd.store(halt.fd);
}

void mark_process_halt_raised() { g_halt_raised.store(true); }

int write_output(int fd, std::string_view bytes) { return write_remembered(fd, bytes, process_halt()); }

int write_output_unless(int fd, std::string_view bytes, int halt_fd) {
  return write_remembered(fd, bytes, {halt_fd, milliseconds(g_halt_idle_ms.load())});
}

void forget_output(int fd) {
  if (fd < 0 || fd >= kOutputs) return;
  Output& o = g_outputs[fd];
  std::lock_guard lock(o.learn_mu);
  o.learned.store(false);
  if (const int own = o.own.exchange(-1); own >= 0) ::close(own);
  o.given_up.store(false);
  std::lock_guard watch_lock(o.watch_mu);
  o.watch = {};
}

}  // namespace rz::io
