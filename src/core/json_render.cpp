#include "core/json_render.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "core/text.h"
#include "core/utf8.h"

namespace rz::json {
namespace {

// Deeper documents are refused rather than risking the stack.
constexpr int kMaxDepth = 10000;

enum Kind : uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };
enum Flags : uint8_t {
  kNeedsDecode = 1,  // string: has escapes or invalid UTF-8, so its bytes differ from the raw text
  kInteger = 2,      // number: no fraction and no exponent
};

// A value of the parsed document, stored in document order: a container is
// followed by its entries (an object's as key, value pairs), each followed
// by its own. Twelve bytes, as a large capture holds millions of them.
//   string, integer: `lo` and `hi` the offset of the literal in the input
//                    (strings without their quotes), `len` its length;
//   other number:    `lo` and `len` the bits of its double, read once;
//   array, object:   `lo` the index just past its last descendant, `len`
//                    its element or member count;
//   null, true, false: nothing.
struct Node {
  uint32_t lo;
  uint32_t len;
  uint16_t hi;
  uint8_t kind;
  uint8_t flags;
};
static_assert(sizeof(Node) == 12);

// Offsets keep 48 bits.
constexpr uint64_t kMaxInput = uint64_t{1} << 48;

Node span_node(Kind kind, uint8_t flags, size_t pos, size_t len) {
  return Node{static_cast<uint32_t>(pos), static_cast<uint32_t>(len), static_cast<uint16_t>(pos >> 32), kind,
              flags};
}
Node double_node(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return Node{static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32), 0, kNumber, 0};
}
size_t node_pos(const Node& n) { return (static_cast<size_t>(n.hi) << 32) | n.lo; }
double node_double(const Node& n) {
  const uint64_t bits = (static_cast<uint64_t>(n.len) << 32) | n.lo;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Allocates large node tables in huge pages where the system offers them on
// request: a table of a large capture is touched once, page by page, and
// first-touch faults on 4 KiB pages were a large part of its cost.
template <class T>
struct TableAllocator {
  using value_type = T;
  static constexpr size_t kHuge = size_t{2} << 20;

  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < 2 * kHuge) return std::allocator<T>().allocate(n);
    void* p = ::mmap(nullptr, round_up(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, round_up(bytes), MADV_HUGEPAGE);  // a hint: without it, plain pages
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < 2 * kHuge) {
      std::allocator<T>().deallocate(p, n);
    } else {
      ::munmap(p, round_up(bytes));
    }
  }
  static size_t round_up(size_t bytes) { return (bytes + kHuge - 1) / kHuge * kHuge; }

  friend bool operator==(const TableAllocator&, const TableAllocator&) { return true; }
};

const char kHex[] = "0123456789abcdef";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the valid UTF-8 sequence at p (at most n bytes), or 0 when the
// bytes there are not valid UTF-8 (overlong forms, surrogates and values
// above U+10FFFF included).
size_t utf8_len(const unsigned char* p, size_t n) {
  uint32_t cp;
  return utf8::decode(std::string_view(reinterpret_cast<const char*>(p), n), 0, cp);
}

constexpr uint32_t kReplacement = 0xFFFD;

uint32_t hex4(std::string_view s) {
  uint32_t v = 0;
  for (char c : s.substr(0, 4)) v = v * 16 + static_cast<uint32_t>(text::hex_digit(c));
  return v;
}

// Appends the decoded body of a string literal already checked by the
// parser. The result is valid UTF-8.
void decode_string(std::string_view raw, std::string& out) {
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c != '\\') {
      auto* p = reinterpret_cast<const unsigned char*>(raw.data() + i);
      size_t n = utf8_len(p, raw.size() - i);
      if (n == 0) {
        utf8::append(out, kReplacement);
        ++i;
      } else {
        out.append(raw.substr(i, n));
        i += n;
      }
      continue;
    }
    char e = raw[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        uint32_t cp = hex4(raw.substr(i));
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate counts only when a low one follows.
          if (i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
            uint32_t lo = hex4(raw.substr(i + 2));
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              cp = kReplacement;
            }
          } else {
            cp = kReplacement;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = kReplacement;
        }
        utf8::append(out, cp);
        break;
      }
      default:  // " \ /
        out.push_back(e);
    }
  }
}

// The double a number literal (already checked against the grammar) reads
// as; infinite when its magnitude does not fit.
double to_double(std::string_view lit) {
  double v = 0;
  const char* end = lit.data() + lit.size();
  auto res = std::from_chars(lit.data(), end, v);
  if (res.ec == std::errc() && res.ptr == end) return v;
  // Out of range: strtod tells an overflow (infinite) from an underflow
  // (zero or the nearest subnormal).
  std::string copy(lit);
  return std::strtod(copy.c_str(), nullptr);
}

class Parser {
 public:
  // Room for a typical density of values up front, so the table is not
  // copied while it grows (fresh pages are what a large capture costs).
  explicit Parser(std::string_view s) : s_(s) { nodes.reserve(s.size() / 8 + 16); }

  bool parse() {
    if (s_.size() >= kMaxInput) return false;
    skip_ws();
    if (i_ >= s_.size() || !value(0)) return false;
    skip_ws();
    return i_ == s_.size();
  }

  std::vector<Node, TableAllocator<Node>> nodes;
  int max_depth = 0;

 private:
  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  }

  // Indices (and a container's end) must fit 32 bits.
  bool add(Node n) {
    if (nodes.size() >= std::numeric_limits<uint32_t>::max()) return false;
    nodes.push_back(n);
    return true;
  }

  bool literal(std::string_view word, Kind kind) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return add(Node{0, 0, 0, kind, 0});
  }

  bool value(int depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return container(depth, kObject);
      case '[':
        return container(depth, kArray);
      case '"':
        return string();
      case 't':
        return literal("true", kTrue);
      case 'f':
        return literal("false", kFalse);
      case 'n':
        return literal("null", kNull);
      default:
        return number();
    }
  }

  bool string() {
    size_t start = ++i_;  // after the opening quote
    uint8_t flags = 0;
    const size_t n = s_.size();
    while (i_ < n) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c == '\\') {
        flags |= kNeedsDecode;
        if (i_ + 1 >= n) return false;
        char e = s_[i_ + 1];
        if (e == 'u') {
          if (i_ + 6 > n) return false;
          for (size_t k = i_ + 2; k < i_ + 6; ++k) {
            if (text::hex_digit(s_[k]) < 0) return false;
          }
          i_ += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                   e == 't') {
          i_ += 2;
        } else {
          return false;
        }
        continue;
      }
      if (c < 0x20) return false;
      if (c < 0x80) {
        ++i_;
        continue;
      }
      size_t len = utf8_len(reinterpret_cast<const unsigned char*>(s_.data() + i_), n - i_);
      if (len == 0) {
        flags |= kNeedsDecode;
        len = 1;
      }
      i_ += len;
    }
    if (i_ >= n) return false;
    size_t len = i_ - start;
    ++i_;  // closing quote
    if (len > std::numeric_limits<uint32_t>::max()) return false;
    return add(span_node(kString, flags, start, len));
  }

  bool number() {
    size_t start = i_;
    const size_t n = s_.size();
    auto digit = [&](size_t k) { return k < n && s_[k] >= '0' && s_[k] <= '9'; };
    if (i_ < n && s_[i_] == '-') ++i_;
    if (!digit(i_)) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit(i_)) ++i_;
    }
    size_t int_end = i_;
    bool integer = true;
    if (i_ < n && s_[i_] == '.') {
      integer = false;
      ++i_;
      if (!digit(i_)) return false;
      while (digit(i_)) ++i_;
    }
    if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integer = false;
      ++i_;
      if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit(i_)) return false;
      while (digit(i_)) ++i_;
    }
    std::string_view lit = s_.substr(start, i_ - start);
    if (!integer) {
      // Converted here once: the rendering needs the double, not the text.
      double v = to_double(lit);
      if (std::isinf(v)) return false;
      return add(double_node(v));
    }
    // Values a double cannot hold are refused; only long literals can be
    // out of range, so short integers skip the conversion.
    if (int_end - start > 300 && std::isinf(to_double(lit))) return false;
    if (lit.size() > std::numeric_limits<uint32_t>::max()) return false;
    return add(span_node(kNumber, kInteger, start, lit.size()));
  }

  bool container(int depth, Kind kind) {
    if (depth >= kMaxDepth) return false;
    max_depth = std::max(max_depth, depth + 1);
    const char close = kind == kObject ? '}' : ']';
    ++i_;
    const size_t self = nodes.size();
    if (!add(Node{0, 0, 0, kind, 0})) return false;
    uint32_t count = 0;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == close) {
      ++i_;
    } else {
      for (;;) {
        skip_ws();
        if (kind == kObject) {
          if (i_ >= s_.size() || s_[i_] != '"' || !string()) return false;
          skip_ws();
          if (i_ >= s_.size() || s_[i_] != ':') return false;
          ++i_;
          skip_ws();
        }
        if (!value(depth + 1)) return false;
        ++count;
        skip_ws();
        if (i_ >= s_.size()) return false;
        if (s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (s_[i_] == close) {
          ++i_;
          break;
        }
        return false;
      }
    }
    nodes[self].lo = static_cast<uint32_t>(nodes.size());
    nodes[self].len = count;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Bytes that end a run copied as is: control characters, the quote, the
// backslash, < > &, and the bytes from 0x80 that may need a replacement. In
// text known to be valid UTF-8 only U+2028 and U+2029 do, so 0xE2 is the one
// lead byte to look at.
constexpr std::array<bool, 256> special_bytes(bool valid_utf8) {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < 0x20; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = true;
  if (valid_utf8) {
    t[0xE2] = true;
  } else {
    for (size_t c = 0x80; c < 0x100; ++c) t[c] = true;
  }
  return t;
}

void append_ascii_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    default: {  // other control characters, < > &
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

bool is_line_separator(const unsigned char* p, size_t left) {
  return left >= 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

// Appends `s` escaped, copying the runs that need no escape in one append.
// kValidUtf8: the caller knows `s` is valid UTF-8 (parsed or decoded text).
template <bool kValidUtf8>
void append_encoded(std::string& out, std::string_view s) {
  static constexpr std::array<bool, 256> kSpecial = special_bytes(kValidUtf8);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = 0;  // s[run, i) is still to be copied
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + run, i - run);
      append_ascii_escape(out, c);
      run = ++i;
      continue;
    }
    if (is_line_separator(p + i, n - i)) {
      out.append(s.data() + run, i - run);
      out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      run = i += 3;
      continue;
    }
    if constexpr (kValidUtf8) {
      ++i;  // another character led by 0xE2: part of the run
    } else {
      const size_t len = utf8_len(p + i, n - i);
      if (len == 0) {
        out.append(s.data() + run, i - run);
        out.append("\xEF\xBF\xBD");
        run = ++i;
      } else {
        i += len;
      }
    }
  }
  out.append(s.data() + run, n - run);
}

// The shortest digits that read back as `v`, written without an exponent.
// chars_format::fixed is not enough: for large values it prints the double's
// exact expansion (1e23 -> 99999999999999991611392), not the shortest digits
// padded with zeros, so the digits come from the scientific form instead.
void append_plain_decimal(std::string& out, double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exp = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  char digits[32];
  size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  // value = 0.<digits> * 10^point
  const long point = static_cast<long>(exp) + 1;
  const std::string_view d(digits, count);
  if (point <= 0) {
    out.append("0.").append(static_cast<size_t>(-point), '0').append(d);
  } else if (point >= static_cast<long>(count)) {
    out.append(d).append(static_cast<size_t>(point) - count, '0');
  } else {
    out.append(d.substr(0, static_cast<size_t>(point))).push_back('.');
    out.append(d.substr(static_cast<size_t>(point)));
  }
}

// Stable, and without the allocation std::stable_sort makes, for the few
// members most objects have.
template <class T, class Less>
void stable_sort_small(std::vector<T>& v, Less less) {
  if (v.size() > 16) {
    std::stable_sort(v.begin(), v.end(), less);
    return;
  }
  for (size_t i = 1; i < v.size(); ++i) {
    T x = v[i];
    size_t j = i;
    while (j > 0 && less(x, v[j - 1])) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

class Renderer {
 public:
  // `write` null: the whole rendering stays in buffer().
  Renderer(std::string_view src, const Parser& p, const RenderOptions& o, const PieceWriter* write,
           size_t piece_size)
      : src_(src),
        nodes_(p.nodes),
        colors_(o.colors),
        filter_(o.strings),
        write_(write),
        piece_(piece_size) {}

  std::string& buffer() { return out_; }

  void render_document() {
    render(0, 0);
    out_.push_back('\n');
    if (write_ && !out_.empty()) flush();
  }

 private:
  struct Member {
    std::string_view key;
    uint32_t value;  // node index
  };
  // An object's members while it is written, one per nesting level so the
  // vectors are reused rather than allocated per object.
  struct Level {
    std::vector<Member> members;
    std::vector<std::pair<uint32_t, size_t>> decoded_at;  // member, offset in `decoded`
    std::string decoded;
  };

  void flush() {
    (*write_)(out_);
    out_.clear();
  }
  // Between values: a piece never ends inside a string, so the filter sees
  // each one whole.
  void flush_if_full() {
    if (write_ && out_.size() >= piece_) flush();
  }

  uint32_t next(uint32_t index) const {
    const Node& n = nodes_[index];
    return n.kind == kArray || n.kind == kObject ? n.lo : index + 1;
  }

  void render(uint32_t index, int depth) {
    const Node& n = nodes_[index];
    switch (n.kind) {
      case kNull:
        scalar("30", "null");
        break;
      case kTrue:
        scalar("35", "true");
        break;
      case kFalse:
        scalar("35", "false");
        break;
      case kNumber:
        number(n);
        break;
      case kString:
        open_color("36");
        quoted(n);
        close_color();
        break;
      case kArray:
        array(index, depth);
        break;
      case kObject:
        object(index, depth);
        break;
    }
  }

  std::string_view raw(const Node& n) const { return src_.substr(node_pos(n), n.len); }

  void open_color(const char* code) {
    if (!colors_) return;
    out_.append("\x1b[").append(code).push_back('m');
  }
  void close_color() {
    if (colors_) out_.append("\x1b[0m");
  }
  void scalar(const char* code, std::string_view text) {
    open_color(code);
    out_.append(text);
    close_color();
  }
  void indent(int depth) { out_.append(static_cast<size_t>(depth) * 2, ' '); }

  // Writes `text` (valid UTF-8) escaped, then lets the filter see it.
  void string_text(std::string_view text) {
    const size_t from = out_.size();
    append_encoded<true>(out_, text);
    if (filter_) filter_(out_, from);
  }

  void quoted(const Node& n) {
    out_.push_back('"');
    if (n.flags & kNeedsDecode) {
      decoded_.clear();
      decode_string(raw(n), decoded_);
      string_text(decoded_);
    } else {
      string_text(raw(n));
    }
    out_.push_back('"');
  }

  void number(const Node& n) {
    open_color("33");
    if (n.flags & kInteger) {
      out_.append(raw(n));
    } else {
      append_plain_decimal(out_, node_double(n));
    }
    close_color();
  }

  void array(uint32_t index, int depth) {
    const uint32_t count = nodes_[index].len;
    if (count == 0) {
      out_.append("[]");
      return;
    }
    out_.append("[\n");
    uint32_t child = index + 1;
    for (uint32_t k = 0; k < count; ++k) {
      indent(depth + 1);
      render(child, depth + 1);
      child = next(child);
      out_.append(k + 1 < count ? ",\n" : "\n");
      flush_if_full();
    }
    indent(depth);
    out_.push_back(']');
  }

  void object(uint32_t index, int depth) {
    const uint32_t count = nodes_[index].len;
    if (count == 0) {
      out_.append("{}");
      return;
    }
    if (levels_.size() <= static_cast<size_t>(depth)) levels_.resize(static_cast<size_t>(depth) + 1);
    Level& level = levels_[static_cast<size_t>(depth)];
    std::vector<Member>& members = level.members;
    members.clear();
    level.decoded_at.clear();
    level.decoded.clear();
    uint32_t child = index + 1;
    for (uint32_t m = 0; m < count; ++m) {
      const Node& key = nodes_[child];
      if (key.flags & kNeedsDecode) {
        level.decoded_at.emplace_back(m, level.decoded.size());
        decode_string(raw(key), level.decoded);
      }
      members.push_back(Member{raw(key), child + 1});
      child = next(child + 1);
    }
    // Decoded keys point into `decoded` only once it has stopped growing.
    for (size_t k = 0; k < level.decoded_at.size(); ++k) {
      const size_t from = level.decoded_at[k].second;
      const size_t to =
          k + 1 < level.decoded_at.size() ? level.decoded_at[k + 1].second : level.decoded.size();
      members[level.decoded_at[k].first].key = std::string_view(level.decoded).substr(from, to - from);
    }
    stable_sort_small(members, [](const Member& a, const Member& b) { return a.key < b.key; });
    out_.append("{\n");
    for (size_t k = 0; k < members.size(); ++k) {
      // A repeated key keeps its last value, as decoding into a map does;
      // the last member is always kept, so every other one is followed by it.
      if (k + 1 < members.size() && members[k].key == members[k + 1].key) continue;
      indent(depth + 1);
      open_color("94");
      out_.push_back('"');
      string_text(members[k].key);
      out_.append("\": ");
      close_color();
      render(members[k].value, depth + 1);
      out_.append(k + 1 < members.size() ? ",\n" : "\n");
      flush_if_full();
    }
    indent(depth);
    out_.push_back('}');
  }

  std::string_view src_;
  const std::vector<Node, TableAllocator<Node>>& nodes_;
  bool colors_;
  const StringFilter& filter_;
  const PieceWriter* write_;
  size_t piece_;
  std::string out_;
  std::string decoded_;
  // A deque: levels stay where they are while deeper ones are added, and
  // keys of the outer objects point into them.
  std::deque<Level> levels_;
};

}  // namespace

std::optional<std::string> rerender(std::string_view text, const RenderOptions& options) {
  Parser parser(text);
  if (!parser.parse()) return std::nullopt;
  Renderer renderer(text, parser, options, nullptr, 0);
  // Each value gains at most its indentation and a line end.
  renderer.buffer().reserve(
      text.size() + parser.nodes.size() * (2 * static_cast<size_t>(std::min(parser.max_depth, 16)) + 2) + 16);
  renderer.render_document();
  return std::move(renderer.buffer());
}

bool rerender_to(std::string_view text, const RenderOptions& options, const PieceWriter& write,
                 size_t piece_size) {
  Parser parser(text);
  if (!parser.parse()) return false;
  Renderer renderer(text, parser, options, &write, piece_size);
  renderer.buffer().reserve(std::min(piece_size, text.size() * 2) + 4096);
  renderer.render_document();
  return true;
}

void append_quoted(std::string& out, std::string_view bytes) {
  out.push_back('"');
  append_encoded<false>(out, bytes);
  out.push_back('"');
}

}  // namespace rz::json
