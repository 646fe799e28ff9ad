#include "shell/mcp/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "rpc/run_cancel.h"

namespace rz::shell::mcp {
namespace {

// Shared by the reader (serve's own thread) and the worker. Owned jointly so
// that a worker detached at a stop never touches freed memory.
//
// Both threads read the input: serve's thread always, so that cancellations
// and new requests are taken while a call runs, and the worker whenever it
// has nothing to do, so that a request arriving at an idle server is run by
// the thread that read it, without waking another one first.
struct State {
  std::shared_ptr<Protocol> protocol;
  std::function<void(std::string_view, int)> write;
  int input_fd = -1;

  std::mutex mu;
  std::deque<Incoming> queue;
  bool input_ended = false;          // no more messages will be queued
  std::atomic<bool> stopped{false};  // drop everything, write nothing more; set under mu
  bool worker_waiting = false;       // the worker sleeps in poll: wake it through `wake`
  // The request the worker is handling, when a cancellation may name it,
  // and what ends its calls.
  std::optional<Json> running_id;
  std::shared_ptr<rpc::RunCancel> running_cancel;

  // Held while the input is read and split into lines, by either thread.
  std::mutex input_mu;
  std::string pending;  // bytes read after the last newline
  bool input_open = true;
  int read_errno = 0;  // the worker's failed read, for serve to report

  // Held while a reply is written, apart from mu: a client that sends more
  // requests before it reads our replies must find the reader still reading,
  // or both sides wait on a full pipe for ever.
  std::mutex write_mu;
  // The worker writes one byte into done[1] when it ends ('d') or when its
  // read of the input failed ('e'); serve's thread writes into wake[1] when
  // it queued a message or stops, and into halt[1] once, at a stop, so that
  // the reply being written gives up on a client that takes nothing. Nothing
  // reads halt[0]: it stays readable. All six ends live as long as the
  // state, so a detached worker never uses a closed descriptor of ours.
  int done[2] = {-1, -1};
  int wake[2] = {-1, -1};
  int halt[2] = {-1, -1};

  ~State() {
    for (int fd : {done[0], done[1], wake[0], wake[1], halt[0], halt[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

void put_byte(int fd, char byte) {
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// The id by which a cancellation may name `in`: a request's, unless it is
// the handshake, which cannot be cancelled.
std::optional<Json> cancellable_id(const Incoming& in) {
  const Json& m = in.message;
  if (in.state != Incoming::State::Ok || !m.is_object() || !m.contains("id")) return std::nullopt;
  if (m.value("method", Json()) == "initialize") return std::nullopt;
  return m["id"];
}

// Queues one line, or applies it at once when it cancels a request: one
// still queued is dropped, the one being handled has its calls ended (its
// reply is dropped as it comes back). Either way it is never answered.
void take_line(State& s, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (is_blank(line)) return;
  Incoming in = read_message(line);

  std::unique_lock lock(s.mu);
  if (in.state == Incoming::State::Ok && in.message.is_object() &&
      in.message.value("method", Json()) == "notifications/cancelled" && !in.message.contains("id")) {
    const Json params = in.message.value("params", Json::object());
    if (params.is_object() && params.contains("requestId")) {
      const Json& target = params["requestId"];
      auto queued = std::find_if(s.queue.begin(), s.queue.end(),
                                 [&](const Incoming& waiting) { return cancellable_id(waiting) == target; });
      if (queued != s.queue.end()) {
        s.queue.erase(queued);
      } else if (s.running_id == target) {
        s.running_cancel->cancel();
      }
    }
    return;
  }
  s.queue.push_back(std::move(in));
  const bool wake = std::exchange(s.worker_waiting, false);
  lock.unlock();
  if (wake) put_byte(s.wake[1], 'w');
}

// Reads what the input holds now, if anything, and takes its whole lines.
// Returns 0, or the errno of a failed read. At the end of input the last
// line without its newline is taken too and no more messages are awaited.
int read_input(State& s) {
  std::lock_guard lock(s.input_mu);
  if (!s.input_open) return 0;
  // The other thread may have taken the bytes this thread was woken for;
  // only a read that cannot block is made, without changing the descriptor's
  // flags, which the process shares with others.
  pollfd p = {s.input_fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return 0;
  char buf[65536];
  ssize_t got = ::read(s.input_fd, buf, sizeof buf);
  if (got < 0) return errno == EINTR || errno == EAGAIN ? 0 : errno;
  if (got == 0) {
    if (!s.pending.empty()) take_line(s, s.pending);
    s.pending.clear();
    s.input_open = false;
    bool wake = false;
    {
      std::lock_guard queue_lock(s.mu);
      s.input_ended = true;
      wake = std::exchange(s.worker_waiting, false);
    }
    // A worker waiting on nothing but `wake` would otherwise sleep for ever.
    if (wake) put_byte(s.wake[1], 'w');
    return 0;
  }
  // Only the new bytes can hold a newline: a long line arriving in many
  // pieces is scanned once.
  size_t scan = s.pending.size();
  s.pending.append(buf, static_cast<size_t>(got));
  size_t start = 0;
  for (size_t nl; (nl = s.pending.find('\n', scan)) != std::string::npos; start = scan = nl + 1) {
    take_line(s, std::string_view(s.pending).substr(start, nl - start));
  }
  s.pending.erase(0, start);
  return 0;
}

bool input_open(State& s) {
  std::lock_guard lock(s.input_mu);
  return s.input_open;
}

// The worker's wait for work: the input itself, or a byte in `wake`.
void wait_for_work(State& s) {
  pollfd fds[2] = {{s.wake[0], POLLIN, 0}, {s.input_fd, POLLIN, 0}};
  const nfds_t n = input_open(s) ? 2 : 1;
  if (::poll(fds, n, -1) < 0) return;  // EINTR: look at the queue again
  {
    std::lock_guard lock(s.mu);
    s.worker_waiting = false;
  }
  if (fds[0].revents != 0) {
    char bytes[64];
    [[maybe_unused]] ssize_t n_read = ::read(s.wake[0], bytes, sizeof bytes);
  }
  if (n == 2 && fds[1].revents != 0 && !s.stopped) {
    if (int err = read_input(s)) {
      {
        std::lock_guard lock(s.input_mu);
        s.read_errno = err;
        s.input_open = false;
      }
      put_byte(s.done[1], 'e');
    }
  }
}

void worker(std::shared_ptr<State> s) {
  for (;;) {
    Incoming in;
    {
      std::unique_lock lock(s->mu);
      if (s->stopped || (s->queue.empty() && s->input_ended)) break;
      if (s->queue.empty()) {
        s->worker_waiting = true;
        lock.unlock();
        wait_for_work(*s);
        continue;
      }
      in = std::move(s->queue.front());
      s->queue.pop_front();
      s->running_id = cancellable_id(in);
      s->running_cancel = std::make_shared<rpc::RunCancel>();
    }
    std::optional<Json> reply;
    {
      // Every call the handling makes joins the request's cancellation.
      rpc::RunCancelScope cancellable(s->running_cancel);
      // A line that was not JSON is answered in its turn too, to keep replies in order.
      reply = s->protocol->handle(in);
    }
    bool cancelled = false;
    {
      std::lock_guard lock(s->mu);
      s->running_id.reset();
      cancelled = std::exchange(s->running_cancel, nullptr)->cancelled();
    }
    // Its client has given up on it: a cancelled request gets no reply.
    if (!reply || cancelled) continue;
    std::string line = to_line(*reply, in.wide_ids);
    // Under the write lock, so that no reply is written once serve has returned.
    std::lock_guard lock(s->write_mu);
    if (s->stopped) break;
    s->write(line, s->halt[0]);
  }
  put_byte(s->done[1], 'd');
}

Error read_error(int err) { return Error(std::string("read standard input: ") + std::strerror(err)); }

}  // namespace

Status serve(std::shared_ptr<Protocol> protocol, const ServeOptions& options) {
  auto state = std::make_shared<State>();
  if (::pipe2(state->done, O_CLOEXEC) != 0 || ::pipe2(state->wake, O_CLOEXEC) != 0 ||
      ::pipe2(state->halt, O_CLOEXEC) != 0) {
    return Error(std::string("pipe: ") + std::strerror(errno));
  }
  state->protocol = std::move(protocol);
  state->write = options.write;
  state->input_fd = options.input_fd;
  std::thread thread(worker, state);

  auto stop_now = [&] {
    {
      std::lock_guard lock(state->mu);
      state->stopped = true;
      state->queue.clear();
    }
    // No read of the input after this: the caller may close it once serve returns.
    {
      std::lock_guard lock(state->input_mu);
      state->input_open = false;
    }
    put_byte(state->wake[1], 's');
    put_byte(state->halt[1], 'h');
    // A reply being written ends first: whole while the client takes it,
    // given up once it takes nothing; none starts after this.
    { std::lock_guard wait_for_writer(state->write_mu); }
    // A tool run in progress cannot be interrupted; its worker finishes on
    // its own and writes nothing more.
    thread.detach();
  };

  Status result;
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {state->done[0], POLLIN, 0};
    if (options.stop_fd >= 0) fds[n++] = {options.stop_fd, POLLIN, 0};
    const nfds_t input_slot = n;
    const bool reading = input_open(*state);
    if (reading) fds[n++] = {options.input_fd, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      result = Error(std::string("poll: ") + std::strerror(errno));
      stop_now();
      break;
    }
    if (options.stop_fd >= 0 && fds[1].revents != 0) {
      stop_now();
      break;
    }
    if (fds[0].revents != 0) {
      char byte = 0;
      if (::read(state->done[0], &byte, 1) == 1 && byte == 'e') {  // the worker's read failed
        std::lock_guard lock(state->input_mu);
        result = read_error(state->read_errno);
      }
      if (result) {
        stop_now();
      } else {  // the worker has answered everything
        thread.join();
      }
      break;
    }
    if (!reading || fds[input_slot].revents == 0) continue;
    if (int err = read_input(*state)) {
      result = read_error(err);
      stop_now();
      break;
    }
  }
  return result;
}

}  // namespace rz::shell::mcp
