#include "shell/mcp/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace rz::shell::mcp {
namespace {

// Shared by the reader (serve's own thread) and the worker. Owned jointly so
// that a worker detached at a stop never touches freed memory.
struct State {
  std::shared_ptr<Protocol> protocol;
  std::function<void(std::string_view)> write;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Incoming> queue;
  bool input_ended = false;          // no more messages will be queued
  std::atomic<bool> stopped{false};  // drop everything, write nothing more; set under mu
  // Held while a reply is written, apart from mu: a client that sends more
  // requests before it reads our replies must find the reader still reading,
  // or both sides wait on a full pipe for ever.
  std::mutex write_mu;
  // The worker writes one byte into done[1] when it ends. Both ends live as
  // long as the state, so a detached worker never writes into a closed pipe.
  int done[2] = {-1, -1};

  ~State() {
    for (int fd : done) {
      if (fd >= 0) ::close(fd);
    }
  }
};

void worker(std::shared_ptr<State> s) {
  for (;;) {
    Incoming in;
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->stopped || s->input_ended || !s->queue.empty(); });
      if (s->stopped || s->queue.empty()) break;
      in = std::move(s->queue.front());
      s->queue.pop_front();
    }
    // A line that was not JSON is answered in its turn too, to keep replies in order.
    std::optional<Json> reply = s->protocol->handle(in);
    if (!reply) continue;
    std::string line = to_line(*reply, in.wide_ids);
    // Under the write lock, so that no reply is written once serve has returned.
    std::lock_guard lock(s->write_mu);
    if (s->stopped) break;
    s->write(line);
  }
  char byte = 'd';
  while (::write(s->done[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// Queues one line, or applies it at once when it cancels a queued request.
void take_line(State& s, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (is_blank(line)) return;
  Incoming in = read_message(line);

  std::lock_guard lock(s.mu);
  if (in.state == Incoming::State::Ok && in.message.is_object() &&
      in.message.value("method", Json()) == "notifications/cancelled" && !in.message.contains("id")) {
    const Json params = in.message.value("params", Json::object());
    if (params.is_object() && params.contains("requestId")) {
      const Json& target = params["requestId"];
      for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
        const Json& m = it->message;
        // The handshake itself cannot be cancelled.
        if (it->state == Incoming::State::Ok && m.is_object() && m.contains("id") && m["id"] == target &&
            m.value("method", Json()) != "initialize") {
          s.queue.erase(it);
          break;
        }
      }
    }
    return;
  }
  s.queue.push_back(std::move(in));
  s.cv.notify_one();
}

Error read_error(int err) { return Error(std::string("read standard input: ") + std::strerror(err)); }

}  // namespace

Status serve(std::shared_ptr<Protocol> protocol, const ServeOptions& options) {
  auto state = std::make_shared<State>();
  if (::pipe2(state->done, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  state->protocol = std::move(protocol);
  state->write = options.write;
  std::thread thread(worker, state);

  auto stop_now = [&] {
    {
      std::lock_guard lock(state->mu);
      state->stopped = true;
      state->queue.clear();
    }
    state->cv.notify_all();
    // A reply being written finishes first; none starts after this.
    { std::lock_guard wait_for_writer(state->write_mu); }
    // A tool run in progress cannot be interrupted; its worker finishes on
    // its own and writes nothing more.
    thread.detach();
  };

  Status result;
  std::string pending;
  bool input_open = true;
  char buf[65536];
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {state->done[0], POLLIN, 0};
    if (options.stop_fd >= 0) fds[n++] = {options.stop_fd, POLLIN, 0};
    const nfds_t input_slot = n;
    if (input_open) fds[n++] = {options.input_fd, POLLIN, 0};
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
    if (fds[0].revents != 0) {  // the worker has answered everything
      thread.join();
      break;
    }
    if (!input_open || fds[input_slot].revents == 0) continue;

    ssize_t got = ::read(options.input_fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result = read_error(errno);
      stop_now();
      break;
    }
    if (got == 0) {
      if (!pending.empty()) take_line(*state, pending);
      pending.clear();
      input_open = false;
      {
        std::lock_guard lock(state->mu);
        state->input_ended = true;
      }
      state->cv.notify_all();
      continue;
    }
    // Only the new bytes can hold a newline: a long line arriving in many
    // pieces is scanned once.
    size_t scan = pending.size();
    pending.append(buf, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', scan)) != std::string::npos; start = scan = nl + 1) {
      take_line(*state, std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  return result;
}

}  // namespace rz::shell::mcp
