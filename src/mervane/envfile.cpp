#include "mervane/envfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace rz::mervane {
namespace {

// The length of the white-space character `s` starts with, 0 when it starts
// with none: ASCII blanks and the Unicode spaces, so that a value pasted
// with a no-break space at its end is trimmed like one with a blank.
size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kUnicodeSpaces[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (std::string_view space : kUnicodeSpaces) {
    if (s.substr(0, space.size()) == space) return space.size();
  }
  return 0;
}

size_t space_at_end(std::string_view s) {
  // Every space above is at most three bytes long.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (space_at_start(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (size_t n = space_at_start(s)) s.remove_prefix(n);
  while (size_t n = space_at_end(s)) s.remove_suffix(n);
  return s;
}

std::string_view unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

class EnvParser {
 public:
  // Takes one line (without its LF); an error ends the parse.
  Status line(std::string_view raw) {
    ++number_;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') return {};
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Error("line " + std::to_string(number_) +
                   ": invalid format (expected KEY=VALUE): " + std::string(line));
    }
    vars_[std::string(trim(line.substr(0, eq)))] = std::string(unquote(trim(line.substr(eq + 1))));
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
      if (pending.size() + take > kMaxEnvLineBytes) {
        return Error("reading env file: a line is longer than " + std::to_string(kMaxEnvLineBytes) +
                     " bytes");
      }
      if (lf == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      Status st;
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
