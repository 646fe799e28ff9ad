#pragma once
// Compile logs: a reconnecting reader of a compilation's log stream, and the
// window that shows it (a live area of the last lines on a terminal, the
// bytes unchanged anywhere else).
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "furnel/client.h"

namespace rz::furnel {

// Where log text goes: how to write, and the descriptor behind it for the
// terminal checks (-1 when it is no file, e.g. a capture buffer).
struct LogWriter {
  int fd = -1;
  std::function<void(std::string_view)> write;
};

// The command's standard output: the top of the output stack, which is a
// terminal only when nothing captures it and the real standard output is one.
LogWriter stdout_log_writer();

// True only for an open descriptor that is a terminal.
bool is_tty_writer(const LogWriter& writer);

// "" stays ""; else ESC[2m + line (each ESC[0m inside followed by ESC[2m
// again, trailing '\r' and '\n' removed) + ESC[0m.
std::string dim_ansi(std::string_view line);

// On a terminal: the last lines of the log, dimmed, between a header that
// names the capacity (rows - 4, at least 5, read at every render) and a
// footer, redrawn in place on every write and left on screen by close().
// Elsewhere: bytes pass through as written. Whether the writer is a terminal
// is decided once, here. Not thread-safe: one owner.
class CompileLogWindow {
 public:
  // `lines` of 0 or less means 30. On a terminal, draws the empty window.
  CompileLogWindow(int lines, LogWriter writer);

  void write(std::string_view chunk);
  // Adds a pending partial line and draws a last time (terminal only).
  void close();

  int max_lines() const { return max_lines_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  void append_line(std::string line);
  void render();

  int max_lines_;
  LogWriter writer_;
  bool tty_;
  std::vector<std::string> lines_;
  std::string partial_;
  size_t rendered_lines_ = 0;
  int drawn_rows_ = 0;  // physical rows of the last drawing (0: nothing drawn)
  bool closed_ = false;
};

// The waits and limits of one log stream and of the final status poll. The
// commands use the defaults; tests pass shorter ones.
struct CompileLogTimings {
  std::chrono::milliseconds overall = std::chrono::minutes(30);  // the whole stream
  std::chrono::milliseconds idle = std::chrono::minutes(5);      // one receive
  std::chrono::milliseconds reopen_after_end = std::chrono::seconds(1);
  // After a stream that failed before delivering anything: the first pause,
  // doubled on each such failure up to the cap; a received chunk resets it.
  std::chrono::milliseconds reconnect_first = std::chrono::seconds(1);
  std::chrono::milliseconds reconnect_max = std::chrono::seconds(10);
  std::chrono::milliseconds retry_status = std::chrono::seconds(2);  // after a failed status call
  std::chrono::milliseconds status_call = std::chrono::seconds(10);  // each GetDraftInfo
  std::chrono::milliseconds final_poll = std::chrono::minutes(10);
  std::chrono::milliseconds poll_compiling = std::chrono::seconds(2);
  std::chrono::milliseconds poll_failed = std::chrono::seconds(3);
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;
using Now = std::function<std::chrono::system_clock::time_point()>;

// Streams the log of compilation `deploy_id` into a window on `writer` until
// the draft no longer compiles (or has gone): stream failures and ends only
// lead to a status check, which decides whether to reopen: at once after a
// stream that failed after delivering output; after a growing pause (1 s
// doubling to 10 s) after one that failed without any; after a pause after a
// clean end, and when the check itself failed. Reopened streams ask for new
// output only once a chunk has been shown. The overall limit (measured on
// `now`) also cuts every pause short. Fails only when that limit ends the
// run first: "compile log stream: overall limit of 30m0s reached". Status
// messages go to `writer`. No reader thread outlives its attempt. Empty
// `sleep` and `now` mean the real ones.
Status stream_compile_logs(Client& client, const std::string& deploy_id, const std::string& org,
                           const std::string& app, const LogWriter& writer,
                           const CompileLogTimings& timings = {}, const Sleeper& sleep = {},
                           const Now& now = {});

}  // namespace rz::furnel
