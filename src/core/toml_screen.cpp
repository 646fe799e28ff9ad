#include "core/toml_screen.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/utf8.h"

namespace rz::toml_screen {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}
bool starts_key(char c) { return is_bare(c) || c == '"' || c == '\''; }
bool is_space(char c) { return c == ' ' || c == '\t'; }
bool is_line_end(char c) { return c == '\n' || c == '\r'; }
bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// What ends a value that is not a string (the end of the text aside).
bool ends_value(char c) {
  return is_space(c) || is_line_end(c) || c == ']' || c == '}' || c == ',' || c == '#';
}

// A date and the separator before its time ('d' for a digit).
constexpr std::string_view kDateShape = "dddd-dd-ddT";

// Outside strings and comments a TOML text holds only these.
bool is_syntax(char c) {
  if (is_bare(c) || is_space(c) || is_line_end(c)) return true;
  for (char s : std::string_view(".=[]{},+:\"'#")) {
    if (c == s) return true;
  }
  return false;
}

class Screen {
 public:
  Screen(std::string_view text, int max_nesting, size_t max_nodes)
      : s_(text), max_(max_nesting), max_nodes_(max_nodes) {}

  Screened run() {
    // The library skips a byte order mark.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    check_encoding();
    while (!failed() && !eof()) step();
    Screened out;
    if (failed()) {
      out.error = error_;
    } else if (!rewrites_.empty()) {
      out.text = rewritten();
    }
    return out;
  }

 private:
  struct Open {
    char close;  // ']' for an array, '}' for an inline table
    int depth;
  };

  std::string_view s_;
  const int max_;
  const size_t max_nodes_;
  size_t nodes_ = 1;  // the top-level table
  size_t pos_ = 0;
  int line_ = 1;
  std::string error_;
  std::vector<size_t> rewrites_;  // offsets of characters to write as escapes
  std::vector<Open> open_;        // arrays and inline tables of values
  int table_depth_ = 1;           // the table of the last header
  int value_depth_ = 1;           // where a value after the last '=' sits
  bool at_statement_ = true;      // a key or a table header may start here
  bool at_inline_key_ = false;    // a key of an inline table may start here
  bool at_element_ = false;       // an element of an array may start here
  bool in_bare_value_ = false;    // within a value that is not a string

  bool failed() const { return !error_.empty(); }
  bool eof() const { return pos_ >= s_.size(); }
  // '\0' past the end: the text holds no NUL once check_encoding passed.
  char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  void advance() {
    if (s_[pos_] == '\n') ++line_;
    ++pos_;
  }
  bool skip_spaces() {
    const size_t from = pos_;
    while (is_space(peek())) ++pos_;
    return pos_ != from;
  }
  void fail(const std::string& why) {
    if (error_.empty()) error_ = "line " + std::to_string(line_) + ": " + why;
  }
  void fail_too_deep() { fail("nested deeper than " + std::to_string(max_) + " levels"); }
  // Keys, tables and values as the text spells them: a table named twice
  // counts twice, so the count never falls short of the document's.
  void add_nodes(size_t n) {
    nodes_ += n;
    if (nodes_ > max_nodes_) fail("more than " + std::to_string(max_nodes_) + " keys and values");
  }

  // The character at the current position, for a message.
  std::string here() const {
    if (eof()) return "the end";
    uint32_t cp = 0;
    utf8::decode(s_, pos_, cp);
    if (cp > 0x20 && cp < 0x7F) return std::string("'") + static_cast<char>(cp) + "'";
    char buf[16];
    std::snprintf(buf, sizeof(buf), "U+%04X", static_cast<unsigned>(cp));
    return buf;
  }

  void check_encoding() {
    for (size_t i = pos_; i < s_.size() && !failed(); ++i) {
      const char c = s_[i];
      if (c == '\n') ++line_;
      if (c == '\0') fail("NUL byte");
      if (is_ascii(c)) continue;
      uint32_t cp = 0;
      const size_t len = utf8::decode(s_, i, cp);
      if (len == 0) fail("invalid UTF-8");
      i += len > 0 ? len - 1 : 0;
    }
    if (!failed()) line_ = 1;
  }

  void step() {
    const char c = peek();
    if (in_bare_value_ && ends_value(c)) {
      in_bare_value_ = false;
      // A value, a space and one digit: the library takes the value for the
      // date of a date-time and reads on past the digit without checking.
      if (c == ' ' && is_digit(peek(1)) && ends_value(peek(2))) {
        ++pos_;
        return fail("unexpected " + here() + " after a value");
      }
    }
    if (c == '\n') {
      advance();
      if (open_.empty()) at_statement_ = true;
      return;
    }
    if (is_space(c) || c == '\r') {
      ++pos_;
      return;
    }
    if (c == '#') {
      while (!eof() && peek() != '\n') ++pos_;
      return;
    }
    if (at_statement_) {
      at_statement_ = false;
      if (c == '[') return header();
      if (starts_key(c)) return key_value(table_depth_);
    }
    if (at_element_) {
      at_element_ = false;
      // The library takes any other character here for the start of a value.
      if (c == '}') return fail("expected a value or ']', saw '}'");
    }
    if (at_inline_key_) {
      at_inline_key_ = false;
      if (starts_key(c) && !open_.empty()) return key_value(open_.back().depth);
    }
    value_char(c);
  }

  // "[name]" or "[[name]]": the library reads a key after the brackets
  // without checking that one starts there.
  void header() {
    ++pos_;
    const bool spaced = skip_spaces();
    bool array = false;
    if (peek() == '[') {
      if (spaced) return;  // "[ [" is refused before any name is read
      ++pos_;
      array = true;
      skip_spaces();
    }
    if (!eof() && !starts_key(peek()) && peek() != ']') {
      return fail("expected a table name after '[', saw " + here());
    }
    // An array of tables adds a level: the array, then its table.
    const int segments = key();
    const int depth = 1 + segments + (array ? 1 : 0);
    if (depth > max_) return fail_too_deep();
    table_depth_ = depth;
    // A key and a table per part; an array of tables adds the array.
    add_nodes(2 * static_cast<size_t>(segments) + (array ? 1 : 0));
  }

  // A key in a table at `depth`, and the '=' after it.
  void key_value(int depth) {
    const int segments = key();
    if (failed()) return;
    // Each part but the last names a table.
    if (depth + segments - 1 > max_) return fail_too_deep();
    // Each part a key, each but the last a table; the value counts itself.
    if (segments > 0) add_nodes(2 * static_cast<size_t>(segments) - 1);
    if (peek() == '=') {
      ++pos_;
      value_depth_ = depth + segments;
    }
  }

  // The parts of a dotted key; stops at the first character that does not
  // continue it.
  int key() {
    int segments = 0;
    for (;;) {
      skip_spaces();
      const char c = peek();
      if (is_bare(c)) {
        while (is_bare(peek())) ++pos_;
      } else if (c == '"' || c == '\'') {
        string();
        if (failed()) return segments;
      } else {
        return segments;
      }
      ++segments;
      skip_spaces();
      if (peek() != '.') return segments;
      ++pos_;
    }
  }

  // A character of a value, outside strings. A bare value (a number, date,
  // time or boolean) runs to the next space, line break, ']', '}', ',' or
  // '#', quotes and brackets included: the library reads it that way.
  void value_char(char c) {
    if (!is_syntax(c)) return fail("unexpected character " + here());
    if (!in_bare_value_) {
      switch (c) {
        case '"':
        case '\'':
          add_nodes(1);
          return string();
        case '[':
        case '{': {
          add_nodes(1);
          const int depth =
              !open_.empty() && open_.back().close == ']' ? open_.back().depth + 1 : value_depth_;
          if (depth > max_) return fail_too_deep();
          open_.push_back({c == '[' ? ']' : '}', depth});
          at_inline_key_ = c == '{';
          at_element_ = c == '[';
          ++pos_;
          return;
        }
        case ']':
        case '}':
          if (!open_.empty() && open_.back().close == c) open_.pop_back();
          ++pos_;
          return;
        case ',':
          at_inline_key_ = !open_.empty() && open_.back().close == '}';
          at_element_ = !open_.empty() && open_.back().close == ']';
          ++pos_;
          return;
        default:
          add_nodes(1);
          in_bare_value_ = true;
      }
    }
    if (is_digit(c) && date_then_no_time()) {
      pos_ += kDateShape.size();
      return fail("expected a time after the date, saw " + here());
    }
    ++pos_;
  }

  // "YYYY-MM-DDT" followed by something other than a digit: the library
  // reads a time after the 'T' without checking that one starts there.
  bool date_then_no_time() const {
    for (size_t i = 0; i < kDateShape.size(); ++i) {
      const char c = peek(i);
      const char want = kDateShape[i];
      const bool fits = want == 'd' ? is_digit(c) : want == 'T' ? (c == 'T' || c == 't') : c == want;
      if (!fits) return false;
    }
    const char after = peek(kDateShape.size());
    return after != '\0' && !is_digit(after);
  }

  // A string of either quote, single- or multi-line.
  void string() {
    const char quote = peek();
    const bool multi = peek(1) == quote && peek(2) == quote;
    pos_ += multi ? 3 : 1;
    while (!eof()) {
      const char c = peek();
      if (c == quote) {
        if (!multi) {
          ++pos_;
          return;
        }
        // Up to two quotes may stand right before the closing three.
        size_t run = 0;
        while (run < 5 && peek(run) == quote) ++run;
        pos_ += run;
        if (run >= 3) return;
      } else if (c == '\n' && !multi) {
        return;  // the library refuses the line break
      } else if (c == '\\' && quote == '"') {
        escape(multi);
        if (failed()) return;
      } else {
        advance();
      }
    }
  }

  void escape(bool multi) {
    ++pos_;
    if (eof()) return;
    if (!is_ascii(peek())) return fail("invalid escape sequence: a backslash before " + here());
    if (!multi || !(is_space(peek()) || is_line_end(peek()))) {
      advance();
      return;
    }
    // A line-ending backslash: the library tests what follows for white
    // space, and the first character of the next text too.
    skip_spaces();
    if (!is_ascii(peek())) return fail("invalid escape sequence: a backslash before " + here());
    if (!is_line_end(peek())) return;
    while (is_space(peek()) || is_line_end(peek())) advance();
    if (!eof() && !is_ascii(peek())) rewrites_.push_back(pos_);
  }

  // The input with each character at rewrites_ as its \u or \U escape, which
  // reads as the same character there.
  std::string rewritten() const {
    std::string out;
    out.reserve(s_.size() + rewrites_.size() * 8);
    size_t from = 0;
    for (size_t at : rewrites_) {
      out.append(s_.substr(from, at - from));
      uint32_t cp = 0;
      const size_t len = utf8::decode(s_, at, cp);
      char buf[16];
      std::snprintf(buf, sizeof(buf), cp > 0xFFFF ? "\\U%08X" : "\\u%04X", static_cast<unsigned>(cp));
      out += buf;
      from = at + len;
    }
    out.append(s_.substr(from));
    return out;
  }
};

}  // namespace

Screened screen(std::string_view text, int max_nesting, size_t max_nodes) {
  return Screen(text, max_nesting, max_nodes).run();
}

}  // namespace rz::toml_screen
