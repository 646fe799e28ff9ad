#include "furnel/compile_logs.h"

#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "core/fdio.h"
#include "core/output.h"
#include "core/text.h"
#include "rpc/call_context.h"
#include "rpc/run_cancel.h"

namespace rz::furnel {
namespace {

constexpr int kDefaultLines = 30;

std::optional<winsize> terminal_size(int fd) {
  winsize ws{};
  if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return std::nullopt;
  return ws;
}

// Rows `text` takes on a terminal `cols` wide, wrapped lines counted.
int physical_rows(std::string_view text, int cols) {
  int rows = 0;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    int width = static_cast<int>(text::display_width(line));
    rows += (cols <= 0 || width == 0) ? 1 : (width + cols - 1) / cols;
    if (nl == std::string_view::npos) return rows;
    start = nl + 1;
  }
}

}  // namespace

LogWriter stdout_log_writer() {
  return LogWriter{out::depth() == 0 ? out::real_stdout_fd() : -1, [](std::string_view s) { out::write(s); }};
}

bool is_tty_writer(const LogWriter& writer) { return writer.fd >= 0 && ::isatty(writer.fd) == 1; }

std::string dim_ansi(std::string_view line) {
  if (line.empty()) return "";
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::string out = "\x1b[2m";
  constexpr std::string_view kReset = "\x1b[0m";
  for (size_t pos = 0;;) {
    size_t hit = line.find(kReset, pos);
    if (hit == std::string_view::npos) {
      out.append(line.substr(pos));
      break;
    }
    out.append(line.substr(pos, hit - pos));
    out.append("\x1b[0m\x1b[2m");
    pos = hit + kReset.size();
  }
  out.append(kReset);
  return out;
}

CompileLogWindow::CompileLogWindow(int lines, LogWriter writer)
    : max_lines_(lines <= 0 ? kDefaultLines : lines),
      writer_(std::move(writer)),
      tty_(is_tty_writer(writer_)) {
  if (tty_) render();
}

void CompileLogWindow::write(std::string_view chunk) {
  if (!tty_) {
    writer_.write(chunk);
    return;
  }
  std::string text = partial_;
  for (char c : chunk) {
    if (c != '\r') text += c;
  }
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    append_line(text.substr(start, nl - start));
  }
  partial_ = text.substr(start);
  render();
}

void CompileLogWindow::close() {
  if (!tty_ || closed_) return;
  if (!partial_.empty()) {
    append_line(std::move(partial_));
    partial_.clear();
  }
  render();
  closed_ = true;  // the last drawing stays on the screen
}

void CompileLogWindow::append_line(std::string line) {
  lines_.push_back(std::move(line));
  if (lines_.size() > static_cast<size_t>(max_lines_)) {
    lines_.erase(lines_.begin(), lines_.end() - max_lines_);
  }
}

void CompileLogWindow::render() {
  auto size = terminal_size(writer_.fd);
  if (size) max_lines_ = std::max(static_cast<int>(size->ws_row) - 4, 5);
  if (lines_.size() > static_cast<size_t>(max_lines_)) {
    lines_.erase(lines_.begin(), lines_.end() - max_lines_);
  }

  std::string content = "=== Compile logs (last " + std::to_string(max_lines_) + " lines) ===\n";
  for (const std::string& line : lines_) {
    content += dim_ansi(line);
    content += '\n';
  }
  content += "=== End compile log window ===";

  // Back to the first row of the last drawing, then clear to the end of the
  // screen: the new drawing replaces the old one whole.
  std::string seq;
  if (drawn_rows_ > 0) {
    seq += '\r';
    if (drawn_rows_ > 1) seq += "\x1b[" + std::to_string(drawn_rows_ - 1) + "A";
    seq += "\x1b[J";
  }
  seq += content;
  writer_.write(seq);
  drawn_rows_ = physical_rows(content, size ? size->ws_col : 0);
  rendered_lines_ = lines_.size();
}

// ---------------------------------------------------------------------------
// The stream.

namespace {

// One open StreamCompileLogs call read on a thread of its own. The thread
// hands chunks over through a queue; the owner waits with a time limit and can
// cancel the call, after which the thread ends and is joined. The queue holds
// a bounded amount: while the owner is held up (a slow standard output) the
// thread waits, and the server's flow control holds back the rest.
class StreamAttempt {
 public:
  StreamAttempt(Client& client, const std::string& deploy_id, bool from_start,
                std::chrono::steady_clock::time_point deadline)
      : context_(client.context(std::max(deadline - std::chrono::steady_clock::now(),
                                         std::chrono::steady_clock::duration::zero()))) {
    request_.set_deploy_id(deploy_id);
    request_.set_from_start(from_start);
    call_ = client.followed_call(rpc::method_path<pb::ComputeService>("StreamCompileLogs"), *context_);
    call_.cancel = &cancel_;
    thread_ = std::thread([this, &client] {
      ::pthread_setname_np(::pthread_self(), "compile-log-rd");  // visible in /proc for leak checks
      read_all(client);
    });
  }

  ~StreamAttempt() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    room_.notify_one();
    cancel_.cancel();  // whichever way the stream is read
    thread_.join();
  }

  struct Next {
    std::optional<std::string> data;  // a chunk
    std::optional<grpc::Status> end;  // the call ended (OK: end of stream)
  };

  // The next chunk or the end; nullopt when `until` came first.
  std::optional<Next> next(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, until, [this] { return !chunks_.empty() || end_; })) return std::nullopt;
    if (!chunks_.empty()) {
      Next n{std::move(chunks_.front()), std::nullopt};
      chunks_.pop_front();
      queued_ -= n.data->size();
      room_.notify_one();
      return n;
    }
    return Next{std::nullopt, *end_};
  }

 private:
  void read_all(Client& client) {
    rpc::StreamEnd end = rpc::read_followed<pb::CompileLogChunk>(
        call_, request_, *context_,
        [&] { return client.furnel().StreamCompileLogs(context_.get(), request_); },
        [this](const pb::CompileLogChunk& chunk) {
          std::unique_lock lock(mu_);
          room_.wait(lock, [this] { return queued_ < kQueueBytes || stopping_; });
          if (stopping_) return false;
          queued_ += chunk.data().size();
          chunks_.push_back(chunk.data());
          cv_.notify_one();
          return true;
        });
    std::lock_guard lock(mu_);
    end_ = std::move(end.status);
    cv_.notify_one();
  }

  std::unique_ptr<grpc::ClientContext> context_;
  pb::StreamCompileLogsRequest request_;
  rpc::FollowedCall call_;
  rpc::FollowCancel cancel_;
  // Chunks beyond this many bytes wait to be queued.
  static constexpr size_t kQueueBytes = size_t{1} << 20;

  std::mutex mu_;
  std::condition_variable cv_;    // a chunk or the end is there
  std::condition_variable room_;  // the queue has room, or the owner stops
  std::deque<std::string> chunks_;
  size_t queued_ = 0;  // bytes in chunks_
  bool stopping_ = false;
  std::optional<grpc::Status> end_;
  std::thread thread_;
};

enum class AttemptEnd { EndOfStream, Failed, OverallLimit };

}  // namespace

Status stream_compile_logs(Client& client, const std::string& deploy_id, const std::string& org,
                           const std::string& app, const LogWriter& writer, const CompileLogTimings& timings,
                           const Sleeper& sleep_for, const Now& now_fn) {
  using std::chrono::milliseconds;
  auto now = [&] { return now_fn ? now_fn() : std::chrono::system_clock::now(); };
  auto sleep = [&](milliseconds d) {
    if (sleep_for) {
      sleep_for(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };
  CompileLogWindow window(kDefaultLines, writer);
  const auto overall_end = now() + timings.overall;
  auto left = [&] { return std::chrono::duration_cast<milliseconds>(overall_end - now()); };
  // Every pause ends at the overall limit at the latest; false once it is reached.
  auto pause = [&](milliseconds d) {
    const milliseconds l = left();
    if (l > milliseconds::zero()) sleep(std::min(d, l));
    return left() > milliseconds::zero();
  };
  auto out_of_time = [&]() -> Status {
    window.close();
    return Error("compile log stream: overall limit of 30m0s reached");
  };
  bool from_start = true;
  // The pause before reopening a stream that failed without delivering
  // anything: a server that refuses at once is not asked again at once.
  milliseconds backoff = timings.reconnect_first;

  for (;;) {
    // One attempt: read until the stream ends, fails, goes quiet or runs out
    // of the overall limit.
    AttemptEnd how = AttemptEnd::Failed;
    std::string why;
    bool delivered = false;
    {
      // What remains of the limit, as a deadline of the waits on the network.
      using Steady = std::chrono::steady_clock;
      const Steady::time_point attempt_end = Steady::now() + left();
      StreamAttempt attempt(client, deploy_id, from_start, attempt_end);
      for (;;) {
        const Steady::time_point idle_end = Steady::now() + timings.idle;
        auto next = attempt.next(std::min(idle_end, attempt_end));
        if (!next) {
          if (Steady::now() >= attempt_end) {
            how = AttemptEnd::OverallLimit;
          } else {
            writer.write("\nNo log data for 5m, treating as stale connection...\n");
            why = "read timeout";
          }
          break;
        }
        if (next->end) {
          if (next->end->ok()) {
            how = AttemptEnd::EndOfStream;
          } else if (Steady::now() >= attempt_end) {
            how = AttemptEnd::OverallLimit;
          } else {
            why = rpc::status_error(*next->end).text();
          }
          break;
        }
        window.write(*next->data);
        from_start = false;
        delivered = true;
      }
    }  // the attempt's call is cancelled and its reader joined here

    if (how == AttemptEnd::OverallLimit || left() <= milliseconds::zero()) return out_of_time();
    if (delivered) backoff = timings.reconnect_first;

    pb::GetDraftInfoRequest req;
    req.set_organization_name(org);
    req.set_app_name(app);
    pb::GetDraftInfoResponse resp;
    grpc::Status st = client.furnel().GetDraftInfo(client.context(timings.status_call).get(), req, &resp);
    if (!st.ok() && rpc::run_cancelled()) {
      window.close();
      return rpc::status_error(st);
    }
    if (!st.ok()) {
      writer.write("Warning: could not fetch draft info to check status: " + rpc::status_error(st).text() +
                   ". Retrying stream...\n");
      if (!pause(timings.retry_status)) return out_of_time();
      continue;
    }
    if (!resp.has_draft() || resp.draft().status() != pb::VERSION_STATUS_COMPILING) {
      window.close();
      return {};
    }
    if (how == AttemptEnd::EndOfStream) {
      if (!pause(timings.reopen_after_end)) return out_of_time();
      continue;
    }
    writer.write("Log stream interrupted (err=" + why + "), reconnecting...\n");
    if (delivered) continue;  // it broke after showing output: straight back
    if (!pause(backoff)) return out_of_time();
    backoff = std::min(backoff * 2, timings.reconnect_max);
  }
}

}  // namespace rz::furnel
