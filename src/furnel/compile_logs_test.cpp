#include "furnel/compile_logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/fdio.h"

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
    if (final == 'A') row_ = std::max(0, row_ - std::max(n, 1));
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
    for (ssize_t n; (n = ::read(master, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

TEST(DimAnsi, Lines) {
  EXPECT_EQ(dim_ansi(""), "");
  EXPECT_EQ(dim_ansi("plain\r\n"), "\x1b[2mplain\x1b[0m");
  EXPECT_EQ(dim_ansi("a\x1b[0mb"), "\x1b[2ma\x1b[0m\x1b[2mb\x1b[0m");
}

TEST(CompileLogWindow, SevenRowTerminalShowsTheLastFiveLinesDimmed) {
  Pty pty(7, 40);
  Screen screen(7, 40);
  CompileLogWindow window(0, pty.writer());
  screen.feed(pty.drain());
  EXPECT_EQ(screen.text(), "=== Compile logs (last 5 lines) ===|\n=== End compile log window ===|\n");

  for (int i = 1; i <= 12; ++i) window.write("line" + std::to_string(i) + "\r\n");
  window.write("ab");
  std::string bytes = pty.drain();
  screen.feed(bytes);
  EXPECT_EQ(screen.text(),
            "=== Compile logs (last 5 lines) ===|\nline8|\nline9|\nline10|\nline11|\nline12|\n"
            "=== End compile log window ===|\n");
  EXPECT_NE(bytes.find("\x1b[2mline12\x1b[0m\r\n=== End compile log window ==="), std::string::npos);
  EXPECT_EQ(bytes.substr(bytes.size() - 30), "=== End compile log window ===")
      << "no newline after the footer";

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

}  // namespace
}  // namespace rz::furnel
