/*
 * Tests the compile log window and the reconnecting log stream. Screen is a minimal terminal that
 * replays what a Pty's master side received, so the window tests check what stays visible after
 * in-place redraws rather than the raw escape bytes; a pipe checks the pass-through path.
 * StreamRun drives stream_compile_logs against the fake compute server with an injected sleep and
 * clock: the clock moves only by the pauses, so the overall limit is reached without waiting, and
 * each pause counts the reader threads still alive.
 */
#include "furnel/compile_logs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/fdio.h"
#include "core/files.h"
#include "tests/fakes/compute_server.h"

namespace rz::furnel {
namespace {

// Just enough of a VT100 to see what a redrawing program leaves on screen:
// printable ASCII with auto-wrap, CR, LF (scrolling at the bottom), and the
// CSI sequences cursor up (A), erase below (J) and attributes (m, ignored).
class Screen {
 public:
  Screen(int rows, int cols) : rows_(rows), cols_(cols), cells_(rows, std::string(cols, ' ')) {}

  void feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      char c = bytes[i];
      // CSI sequence: the parameter digits are read into one number, an absent one passed as 0,
      // and the final byte picks the action; i is left on that byte, which the loop's ++i then
      // skips.
      if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        size_t j = i + 2;
        int n = 0;
        bool has_n = false;
        while (j < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[j])) || bytes[j] == ';')) {
          if (bytes[j] != ';') n = n * 10 + (bytes[j] - '0'), has_n = true;
          ++j;
        }
        csi(bytes[j], has_n ? n : 0);
        i = j;
      } else if (c == '\r') {
        col_ = 0;
        wrap_pending_ = false;
      } else if (c == '\n') {
        line_feed();
      } else {
        // Deferred wrap as on a VT100: a character in the last column leaves the cursor there, and
        // only the next printable character starts a new row. A CR or LF in between cancels it, so
        // a line exactly as wide as the screen followed by a newline takes one row, the count
        // physical_rows also gives.
        if (wrap_pending_) {
          col_ = 0;
          line_feed();
        }
        cells_[row_][col_] = c;
        if (col_ + 1 == cols_) {
          wrap_pending_ = true;
        } else {
          ++col_;
        }
      }
    }
  }

  // The rows with trailing blanks cut and trailing empty rows dropped.
  std::string text() const {
    std::vector<std::string> rows;
    // find_last_not_of returns npos on an all-blank row, and npos + 1 wraps to 0, giving an empty
    // string.
    for (const std::string& r : cells_) rows.push_back(r.substr(0, r.find_last_not_of(' ') + 1));
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    std::string out;
    for (const std::string& r : rows) out += r + "|\n";
    return out;
  }

 private:
  void line_feed() {
    wrap_pending_ = false;
    if (row_ + 1 < rows_) {
      ++row_;
    } else {
      cells_.erase(cells_.begin());
      cells_.push_back(std::string(cols_, ' '));
    }
  }

  void csi(char final, int n) {
    wrap_pending_ = false;
    // Cursor up by n, 0 or none meaning 1, stopping at the top row.
    if (final == 'A') row_ = std::max(0, row_ - std::max(n, 1));
    // Erase below: the rest of the cursor's row and every row under it. Other finals, such as m,
    // only clear the pending wrap.
    if (final == 'J') {
      cells_[row_].replace(col_, cols_ - col_, cols_ - col_, ' ');
      for (int r = row_ + 1; r < rows_; ++r) cells_[r].assign(cols_, ' ');
    }
  }

  int rows_, cols_;
  std::vector<std::string> cells_;
  int row_ = 0, col_ = 0;
  bool wrap_pending_ = false;
};

// A pseudo-terminal of the given size; the window writes to its slave side
// and the test reads what a terminal would receive from the master side.
struct Pty {
  int master = -1, slave = -1;
  Pty(int rows, int cols) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    // openpty sets this size on the pair, so the window's TIOCGWINSZ on the slave reads these rows
    // and columns.
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  LogWriter writer() const {
    int fd = slave;
    return {fd, [fd](std::string_view s) { io::write_all(fd, s); }};
  }
  std::string drain() const {
    std::string out;
    char buf[4096];
    // The master is non-blocking, so read returns -1 once everything written so far has been
    // taken, ending the loop instead of waiting.
    for (ssize_t n; (n = ::read(master, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// An empty line gets no codes at all, trailing CR and LF are dropped, and a reset inside the line
// is followed by the dim code again so the rest stays dimmed.
TEST(DimAnsi, Lines) {
  EXPECT_EQ(dim_ansi(""), "");
  EXPECT_EQ(dim_ansi("plain\r\n"), "\x1b[2mplain\x1b[0m");
  EXPECT_EQ(dim_ansi("a\x1b[0mb"), "\x1b[2ma\x1b[0m\x1b[2mb\x1b[0m");
}

// Seven rows give 7 - 4 = 3 lines, raised to the minimum of 5, which replaces the 30 that a lines
// argument of 0 stands for; header, five lines and footer then fill all 7 rows exactly.
TEST(CompileLogWindow, SevenRowTerminalShowsTheLastFiveLinesDimmed) {
  Pty pty(7, 40);
  Screen screen(7, 40);
  CompileLogWindow window(0, pty.writer());
  screen.feed(pty.drain());
  EXPECT_EQ(screen.text(), "=== Compile logs (last 5 lines) ===|\n=== End compile log window ===|\n");

  // The CRs are dropped and only line8 to line12 are kept; the partial "ab" is held back and not
  // drawn yet.
  for (int i = 1; i <= 12; ++i) window.write("line" + std::to_string(i) + "\r\n");
  window.write("ab");
  std::string bytes = pty.drain();
  screen.feed(bytes);
  EXPECT_EQ(screen.text(),
            "=== Compile logs (last 5 lines) ===|\nline8|\nline9|\nline10|\nline11|\nline12|\n"
            "=== End compile log window ===|\n");
  // Each '\n' the window writes reaches the master as "\r\n", the pseudo-terminal's default output
  // translation.
  EXPECT_NE(bytes.find("\x1b[2mline12\x1b[0m\r\n=== End compile log window ==="), std::string::npos);
  // The footer is 30 characters; ending without a newline keeps the cursor on the last row, so a
  // window that fills all 7 rows never scrolls the screen.
  EXPECT_EQ(bytes.substr(bytes.size() - 30), "=== End compile log window ===")
      << "no newline after the footer";

  // close turns the held "ab" into a line, pushing line8 out of the five.
  window.close();
  screen.feed(pty.drain());
  EXPECT_EQ(screen.text(),
            "=== Compile logs (last 5 lines) ===|\nline9|\nline10|\nline11|\nline12|\nab|\n"
            "=== End compile log window ===|\n");
}

TEST(CompileLogWindow, WrappedLinesLeaveNoStaleRows) {
  Pty pty(40, 20);
  Screen screen(40, 20);
  CompileLogWindow window(0, pty.writer());
  window.write(std::string(45, 'L') + "\n");
  window.write("x\n");
  screen.feed(pty.drain());
  EXPECT_EQ(window.max_lines(), 36);
  // The 35-column header wraps too.
  EXPECT_EQ(screen.text(), "=== Compile logs (la|\nst 36 lines) ===|\n" + std::string(20, 'L') + "|\n" +
                               std::string(20, 'L') + "|\nLLLLL|\nx|\n=== End compile log|\nwindow ===|\n");
}

// A pipe is no terminal, so nothing is drawn: the CR, the unterminated "d" and the chunk
// boundaries reach the reader unchanged, and close adds nothing.
TEST(CompileLogWindow, PipePassesBytesThrough) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    CompileLogWindow window(0, LogWriter{fds[1], [&](std::string_view s) { io::write_all(fds[1], s); }});
    window.write("ab");
    window.write("c\r\nd");
    window.close();
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(out, "abc\r\nd");
}

// ---------------------------------------------------------------------------
// The stream against the fake gateway, with shortened limits.

using fakes::Frame;
using fakes::Reply;
using namespace std::chrono_literals;

Reply compile_draft_status(pb::VersionStatus status) {
  pb::GetDraftInfoResponse r;
  r.mutable_draft()->set_status(status);
  return Reply::with(r);
}

// Every pause moves the run's clock (StreamRun), so a run that keeps
// failing still reaches the limit.
CompileLogTimings short_timings() {
  // idle and the per-attempt deadline are measured on the steady clock in real time; only overall
  // and the pauses run on StreamRun's clock.
  CompileLogTimings t;
  t.overall = 5s;
  t.idle = 2s;
  t.status_call = 2s;
  return t;
}

// Threads of this process whose name is `name`.
int threads_named(const std::string& name) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    auto comm = files::read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
    // comm holds the name plus a newline; "compile-log-rd" is 14 characters, within the 15 Linux
    // keeps for a thread name.
    n += comm && *comm == name + "\n";
  }
  ::closedir(d);
  return n;
}

// One run against the fake gateway on a clock that moves only when the
// stream pauses; each pause also counts the stream readers still alive.
struct StreamRun {
  fakes::ComputeServer server;
  std::string written;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<int> readers_during_sleeps;
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::now();

  Status run(const CompileLogTimings& t = short_timings()) {
    Config config;
    config.api_endpoint = server.endpoint();
    config.token = "t";
    config.org_name = "acme";
    auto client = Client::create(config);
    EXPECT_TRUE(client.ok());
    // Descriptor -1 makes the window pass bytes through, so written holds log output and status
    // messages interleaved in the order they were written.
    LogWriter w{-1, [this](std::string_view s) { written += s; }};
    return stream_compile_logs(
        **client, "D", "acme", "fn", w, t,
        [this](std::chrono::milliseconds d) {
          sleeps.push_back(d);
          readers_during_sleeps.push_back(threads_named("compile-log-rd"));
          clock += d;
        },
        [this] { return clock; });
  }

  std::vector<bool> from_start_flags() const {
    std::vector<bool> flags;
    for (const auto& call : server.calls("StreamCompileLogs")) {
      flags.push_back(call.request<pb::StreamCompileLogsRequest>().from_start());
    }
    return flags;
  }
};

TEST(StreamCompileLogs, ReconnectsByTheDraftStatus) {
  struct Case {
    const char* name;
    std::vector<Reply> streams, statuses;
    std::string written;
    std::vector<bool> from_start;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  CompileLogTimings t = short_timings();
  // An empty stream that ends cleanly while compiling pauses reopen_after_end and asks again from
  // the start, nothing having been shown. A failure after "ab" and "c\nd" reconnects with no pause
  // and from_start false; the partial "d" appears before the interruption message because bytes
  // pass straight through. A failed status call warns and pauses retry_status; an empty status
  // reply ends the run like a finished draft.
  const Case cases[] = {
      {"end of stream while compiling: reopen after the pause, still from the start",
       {Reply::stream({}), Reply::stream({fakes::log_chunk("x\n")})},
       {compile_draft_status(pb::VERSION_STATUS_COMPILING), compile_draft_status(pb::VERSION_STATUS_ACTIVE)},
       "x\n",
       {true, true},
       {t.reopen_after_end}},
      {"failure after data: reconnect at once for new output only",
       {Reply::stream({fakes::log_chunk("ab"), fakes::log_chunk("c\nd")},
                      grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")),
        Reply::stream({fakes::log_chunk("e\n")})},
       {compile_draft_status(pb::VERSION_STATUS_COMPILING), compile_draft_status(pb::VERSION_STATUS_FAILED)},
       "abc\ndLog stream interrupted (err=rpc error: code = Unavailable desc = gone), reconnecting...\ne\n",
       {true, false},
       {}},
      {"failed status call: warning, pause, new attempt",
       {Reply::stream({}), Reply::stream({})},
       {Reply::error(grpc::StatusCode::INTERNAL, "db down"), compile_draft_status(pb::VERSION_STATUS_ACTIVE)},
       "Warning: could not fetch draft info to check status: rpc error: code = Internal desc = db down. "
       "Retrying stream...\n",
       {true, true},
       {t.retry_status}},
      {"a status without a draft ends the run",
       {Reply::stream({fakes::log_chunk("only\n")})},
       {Reply::json("{}")},
       "only\n",
       {true},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRun r;
    for (const Reply& s : c.streams) r.server.on("StreamCompileLogs", s);
    for (const Reply& s : c.statuses) r.server.on("GetDraftInfo", s);
    // nullopt is success: the run ended because the draft stopped compiling.
    EXPECT_EQ(r.run(t), std::nullopt);
    EXPECT_EQ(r.written, c.written);
    EXPECT_EQ(r.from_start_flags(), c.from_start);
    EXPECT_EQ(r.sleeps, c.sleeps);
    EXPECT_EQ(r.server.verify(), "");
    // The token and the organization from the config travel on the stream calls and on the status
    // calls alike.
    for (const auto& call : r.server.calls()) {
      EXPECT_EQ(call.header("authorization"), "Bearer t") << call.name();
      EXPECT_EQ(call.header("x-organization-name"), "acme") << call.name();
    }
    for (const auto& call : r.server.calls("GetDraftInfo")) {
      EXPECT_EQ(call.request_json(), R"({"organizationName":"acme","appName":"fn"})");
    }
  }
}

// Streams that fail before delivering anything while the draft compiles:
// the reconnections pause 1 s, doubling up to 10 s, a chunk resets that, and
// the overall limit ends every pause, whatever kind, at the latest. No reader
// of an abandoned attempt is left while pausing.
TEST(StreamCompileLogs, FailuresWithoutOutputBackOff) {
  using std::chrono::milliseconds;
  const Reply refused = Reply::error(grpc::StatusCode::UNAVAILABLE, "down");
  const Reply compiling = compile_draft_status(pb::VERSION_STATUS_COMPILING);
  const Reply status_down = Reply::error(grpc::StatusCode::INTERNAL, "db down");
  const std::string interrupted =
      "Log stream interrupted (err=rpc error: code = Unavailable desc = down), reconnecting...\n";
  const std::string status_warning =
      "Warning: could not fetch draft info to check status: rpc error: code = Internal desc = db down. "
      "Retrying stream...\n";
  auto times = [](int n, const auto& x) { return std::vector(static_cast<size_t>(n), x); };
  auto repeat = [](int n, const std::string& s) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    milliseconds overall;
    std::vector<Reply> streams, statuses;
    std::vector<milliseconds> sleeps;
    std::string written;
    std::vector<bool> from_start;
    bool limit_reached;
  };
  // First case: pauses 1, 2, 4, 8, then 10 s, summing to 55 s after eight; the ninth is cut to the
  // 5 s left of 60, after which the run fails. Second: the chunk on the third stream resets the
  // pause and that stream's failure reconnects at once, so the fourth stream's pause is 1 s again
  // and later streams ask only for new output. Third: 2 s, then the 1 s left of 3 s. Fourth: 1 s,
  // then the 500 ms left.
  const Case cases[] = {
      {"refused at once: 1 s doubling to 10 s, the last pause cut at the limit",
       60s,
       times(9, refused),
       times(9, compiling),
       {1s, 2s, 4s, 8s, 10s, 10s, 10s, 10s, 5s},
       repeat(9, interrupted),
       times(9, true),
       true},
      {"a chunk resets the pause; a failure after output reconnects at once",
       30min,
       {refused, refused,
        Reply::stream({fakes::log_chunk("a\n")}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")),
        refused, refused},
       {compiling, compiling, compiling, compiling, compile_draft_status(pb::VERSION_STATUS_ACTIVE)},
       {1s, 2s, 1s},
       repeat(2, interrupted) + "a\n" + repeat(2, interrupted),
       {true, true, true, false, false},
       false},
      {"the pause after a failed status check is cut at the limit",
       3s,
       times(2, refused),
       times(2, status_down),
       {2s, 1s},
       repeat(2, status_warning),
       times(2, true),
       true},
      {"the pause after a clean end is cut at the limit",
       1500ms,
       times(2, Reply::stream({})),
       times(2, compiling),
       {1s, 500ms},
       "",
       times(2, true),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRun r;
    for (const Reply& s : c.streams) r.server.on("StreamCompileLogs", s);
    for (const Reply& s : c.statuses) r.server.on("GetDraftInfo", s);
    CompileLogTimings t;
    t.overall = c.overall;
    Status st = r.run(t);
    if (c.limit_reached) {
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(st->text(), "compile log stream: overall limit of 30m0s reached");
    } else {
      EXPECT_EQ(st, std::nullopt);
    }
    EXPECT_EQ(r.sleeps, c.sleeps);
    EXPECT_EQ(r.written, c.written);
    EXPECT_EQ(r.from_start_flags(), c.from_start);
    EXPECT_EQ(r.server.verify(), "");
    // No reader thread is alive during any pause: each attempt's reader is joined before its
    // status check.
    EXPECT_EQ(r.readers_during_sleeps, times(static_cast<int>(c.sleeps.size()), 0));
  }
}

// idle is 200 ms of real time. The first stream sends "a\n" and then hangs, so the wait for the
// next chunk times out and the stale-connection notice (its text fixed at 5m) and the "read
// timeout" reason are written; since a chunk was shown, the status check is followed by an
// immediate reconnect for new output only.
TEST(StreamCompileLogs, IdleLimitReconnects) {
  StreamRun r;
  CompileLogTimings t = short_timings();
  t.idle = 200ms;
  r.server.on("StreamCompileLogs", Reply::stream({fakes::log_chunk("a\n")}).then_hang());
  r.server.on("StreamCompileLogs", Reply::stream({fakes::log_chunk("b\n")}));
  r.server.on("GetDraftInfo", compile_draft_status(pb::VERSION_STATUS_COMPILING));
  r.server.on("GetDraftInfo", compile_draft_status(pb::VERSION_STATUS_ACTIVE));
  EXPECT_EQ(r.run(t), std::nullopt);
  EXPECT_EQ(r.written,
            "a\n\nNo log data for 5m, treating as stale connection...\n"
            "Log stream interrupted (err=read timeout), reconnecting...\nb\n");
  EXPECT_EQ(r.from_start_flags(), (std::vector<bool>{true, false}));
  EXPECT_EQ(r.server.verify(), "");
}

// The hanging stream runs into the attempt's deadline, 300 ms of real time after it opens, which
// ends the run with the limit error; the reader is joined before stream_compile_logs returns, so
// no named thread remains.
TEST(StreamCompileLogs, OverallLimitFailsAndLeavesNoReader) {
  StreamRun r;
  CompileLogTimings t = short_timings();
  t.overall = 300ms;
  r.server.on("StreamCompileLogs", Reply::stream({fakes::log_chunk("a\n")}).then_hang());
  Status st = r.run(t);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->text(), "compile log stream: overall limit of 30m0s reached");
  EXPECT_EQ(r.written, "a\n");
  EXPECT_EQ(r.server.verify(), "");
  EXPECT_EQ(threads_named("compile-log-rd"), 0);
}

}  // namespace
}  // namespace rz::furnel
