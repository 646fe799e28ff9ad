/*
 * Reads a .env file through a raw descriptor in 64 KiB chunks and hands each line, without its LF,
 * to EnvParser. EnvParser counts lines, skips blank and comment lines, splits the rest at the
 * first "=", and stores the trimmed, unquoted value under its key. A line that spans chunks
 * collects in a pending buffer, which is checked against kMaxEnvLineBytes before each append. The
 * first error from opening, reading, the length check or the parser ends the read.
 */
#include "mervane/envfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/text.h"

namespace rz::mervane {
namespace {

std::string_view unquote(std::string_view value) {
  // Both ends must be the same quote and there must be at least two characters: "" gives empty, a
  // lone " stays, and 'q" stays.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

class EnvParser {
 public:
  // Takes one line (without its LF); an error ends the parse.
  Status line(std::string_view raw) {
    // Counted before any skip, so blank and comment lines get numbers too.
    ++number_;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = text::trim_space(raw);
    if (line.empty() || line.front() == '#') return {};
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Error("line " + std::to_string(number_) +
                   ": invalid format (expected KEY=VALUE): " + std::string(line));
    }
    vars_[std::string(text::trim_space(line.substr(0, eq)))] =
        std::string(unquote(text::trim_space(line.substr(eq + 1))));
    return {};
  }

  std::map<std::string, std::string> take() { return std::move(vars_); }

 private:
  int number_ = 0;
  std::map<std::string, std::string> vars_;
};

}  // namespace

Result<std::map<std::string, std::string>> parse_env_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("opening env file: open " + path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  EnvParser parser;
  std::string pending;  // the start of a line whose LF has not been read yet
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("reading env file: read " + path + ": " + std::strerror(errno));
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    const bool at_end = n == 0;
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      const size_t take = lf == std::string_view::npos ? chunk.size() : lf;
      // Checked before appending, so a CR counts toward the limit: "B=" plus 65533 bytes plus CR
      // makes 65536 and fails, while one byte fewer passes.
      if (pending.size() + take > kMaxEnvLineBytes) {
        return Error("reading env file: a line is longer than " + std::to_string(kMaxEnvLineBytes) +
                     " bytes");
      }
      if (lf == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      Status st;
      // With no pending part, the line is a view into buf and is parsed without a copy.
      if (pending.empty()) {
        st = parser.line(chunk.substr(0, lf));
      } else {
        pending.append(chunk.substr(0, lf));
        st = parser.line(pending);
        pending.clear();
      }
      if (st) return *st;
      chunk.remove_prefix(lf + 1);
    }
    if (at_end) break;
  }
  // A last line without a line feed.
  if (!pending.empty()) {
    if (Status st = parser.line(pending)) return *st;
  }
  return parser.take();
}

}  // namespace rz::mervane
