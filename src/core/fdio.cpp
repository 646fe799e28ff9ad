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
// the idle clock starts again.
enum class ReaderSign : uint8_t {
  // Any byte the output takes (a pipe, a socket: room in them is made by
  // their reader alone).
  Bytes,
  // Bytes taken, and room the output announced while it was waited on, or
  // more bytes than its kernel buffers hold (a terminal, which moves a few
  // KiB into them later with no reader and no word; a write may take them).
  AnnouncedRoom,
};

// More than a terminal's kernel buffers hold (a Linux pseudo-terminal takes
// at most 20 KiB a side with nobody reading, a serial port's driver 4 KiB):
// bytes beyond it since the clock started were a reader's, announced or not
// (one that reads faster than we write never lets a wait announce room).
// Small enough that a writer without a cutter, a byte a write, passes it
// well within an idle limit: such a writer moves some 75 KiB a second to a
// pseudo-terminal on one busy core.
constexpr size_t kMostBuffered = 32 << 10;

// The halt and the idle clock of one write.
class Waiter {
 public:
  // Where the halt is not known to be raised or not, it is looked at before
  // the first cut write.
  Waiter(const Halt& halt, HaltSeen seen, ReaderSign sign)
      : halt_(halt), sign_(sign), halted_(seen == HaltSeen::Raised), unknown_(seen == HaltSeen::Unknown) {
    if (halted_) restart_clock();
  }

  // `n` bytes were taken: shown room is believed again, and after the halt
  // the idle clock starts again where the output gave its sign of a reader.
  void took_bytes(size_t n) {
    room_given_ = false;
    empty_rooms_ = 0;
    if (!halted_) return;
    unproven_ += n;
    if (sign_ == ReaderSign::Bytes || announced_ || unproven_ > kMostBuffered) restart_clock();
  }

  // After the halt: bytes were taken since the clock started that no sign
  // of a reader has followed. The writer then waits for room (which a reader
  // announces) before it writes again, rather than queueing or blocking.
  bool awaits_reader() const { return halted_ && unproven_ > 0; }

  // After the halt: the idle limit has passed (at once for an output given
  // up on before), so an output with no room now is given up on.
  bool spent() const { return halted_ && idle_left().count() <= 0; }

  // Waits on `fd` until it shows room. False: halted, and the output has
  // shown no room since the halt or its last byte for the idle limit.
  //
  // Room a terminal announces while it is waited on is the sign of a reader:
  // after the halt its first look is one that does not wait, and room found
  // there (room the kernel made without a word, perhaps) is written to, but
  // only room that comes once a look found none is announced.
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
      int timeout = -1;
      if (halted_) {
        const auto left = idle_left();
        if (left.count() <= 0) return false;
        timeout = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
      }
      if (pause) {
        const int ms = 1 << std::min(empty_rooms_ - 1, kDoublings);
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      } else if (halted_ && sign_ == ReaderSign::AnnouncedRoom && !found_none) {
        timeout = 0;
      }
      const bool announces = halted_ && found_none;
      pollfd fds[2] = {{pause ? -1 : fd, POLLOUT, 0}, {halted_ ? -1 : halt_.fd, POLLIN, 0}};
      const int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return true;  // the write that follows reports what is wrong
      }
      if (fds[1].revents != 0) halt_now();
      // Room seen only as the wait ran out is what poll's last scan found,
      // not what a reader announced.
      if (fds[0].revents != 0 && !(halted_ && idle_left().count() <= 0)) {
        room_given_ = true;
        if (announces) reader_seen();
        return true;
      }
      if (!pause) found_none = true;
      if (n == 0) pause = false;
    }
  }

  // When a cut write is cut: every kLook, so that the halt is looked at
  // while it has not come and the idle clock after it (or at the idle
  // limit's end, if sooner); never where there is no halt.
  int64_t cut_at() {
    if (unknown_) halt_raised();
    if (!halted_ && halt_.fd < 0) return kNever;
    const milliseconds slice = halted_ ? std::clamp(idle_left(), milliseconds(1), kLook) : kLook;
    return now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
  }

  // Whether the halt has come, looking at it where not known yet.
  bool halt_raised() {
    unknown_ = false;
    if (!halted_ && halt_.fd >= 0) {
      pollfd p = {halt_.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) halt_now();
    }
    return halted_;
  }

  // After a cut write was cut: false once halted and idle for the limit.
  bool still_waiting() { return !halt_raised() || Clock::now() - since_ < halt_.idle; }

 private:
  milliseconds idle_left() const {
    return std::chrono::ceil<milliseconds>(halt_.idle - (Clock::now() - since_));
  }

  void halt_now() {
    halted_ = true;
    restart_clock();
  }

  void restart_clock() {
    since_ = Clock::now();
    unproven_ = 0;
    announced_ = false;
  }

  // Room announced: with bytes taken since the clock started, they were a
  // reader's.
  void reader_seen() {
    if (unproven_ > 0) {
      restart_clock();
    } else {
      announced_ = true;
    }
  }

  const Halt& halt_;
  const ReaderSign sign_;
  bool halted_;
  bool unknown_;
  Clock::time_point since_;
  size_t unproven_ = 0;      // bytes taken since the clock started, no sign of a reader yet
  bool announced_ = false;   // room announced since the clock started
  bool room_given_ = false;  // the last wait returned on shown room
  int empty_rooms_ = 0;      // shown room the writes found missing, in a row
};

// Way::Terminal's choice of description for its next write. Ours is
// non-blocking: where it finds no room, the next write goes to the shared
// description as a cut write, which blocks as the terminal's other writers
// do and so queues for the terminal in turn with them, where ours alone
// would give way to each of them (and poll would see the room they take
// first); after the halt too, so that a reader that goes on taking bytes
// gets ours as fast as before it. Once bytes are taken, it is ours again.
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

// Writes `bytes` the way `route` names. A pipe whose kernel refuses the
// one-call form is written as Way::Cut from then on, and `route` says so.
int write_routed(int fd, Route& route, std::string_view bytes, const Halt& halt, HaltSeen seen) {
  Waiter waiter(halt, seen, route.device ? ReaderSign::AnnouncedRoom : ReaderSign::Bytes);
  const int target = route.way == Way::Terminal ? route.own : fd;  // what is written and waited on
  TerminalTurns turns;
  while (!bytes.empty()) {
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
        // while a terminal's bytes await a sign of a reader.
        slot = cutter::this_thread_slot();
        if ((slot == nullptr || waiter.awaits_reader()) && !waiter.wait_for_room(fd)) return ECANCELED;
        if (slot != nullptr) {
          n = cutter::cut_write(*slot, fd, bytes, waiter.cut_at());
        } else {
          // Once poll shows room, a pipe takes PIPE_BUF bytes without
          // blocking; a terminal shows room for as little as one byte, and
          // a larger write would wait for the rest.
          n = ::write(fd, bytes.data(), std::min<size_t>(bytes.size(), route.device ? 1 : PIPE_BUF));
        }
        break;
    }
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      waiter.took_bytes(static_cast<size_t>(n));
      turns.took_bytes();
      continue;
    }
    const int err = errno;
    if (err == EINTR) {
      if (slot == nullptr) continue;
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
  const Way learned = route.way;
  const bool given_up = o.given_up.load();
  Halt h = halt;
  if (given_up) h.idle = milliseconds(0);
  // The process's own halt is known without a look at it.
  HaltSeen seen = HaltSeen::Unknown;
  if (halt.fd == g_halt_fd.load()) {
    seen = halt.fd >= 0 && g_halt_raised.load() ? HaltSeen::Raised : HaltSeen::NotRaised;
  }
  if (given_up) seen = HaltSeen::Raised;
  const int err = write_routed(fd, route, bytes, h, seen);
  if (route.way != learned) o.way.store(route.way, std::memory_order_relaxed);
  if (err == ECANCELED) give_up(o);
  return err;
}

}  // namespace

int write_all_unless(int fd, std::string_view bytes, const Halt& halt) {
  Route route = learn_route(fd);
  const int err = write_routed(fd, route, bytes, halt, HaltSeen::Unknown);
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
}

}  // namespace rz::io
