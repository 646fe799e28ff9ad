#include "core/json_render.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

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

// A value of the parsed document. Scalars point into the input (pos, len:
// the literal, strings without their quotes); containers point into the
// child table (pos: first entry, len: entry count; objects hold key, value
// pairs).
struct Node {
  uint64_t pos;
  uint32_t len;
  uint8_t kind;
  uint8_t flags;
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint32_t hex4(std::string_view s) {
  uint32_t v = 0;
  for (char c : s.substr(0, 4)) v = v * 16 + static_cast<uint32_t>(hex_value(c));
  return v;
}

// Decodes the body of a string literal already checked by the parser.
std::string decode_string(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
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
  return out;
}

class Parser {
 public:
  // Room for a typical density of values up front, so the tables are not
  // copied while they grow (fresh pages are what a large capture costs).
  explicit Parser(std::string_view s) : s_(s) {
    nodes.reserve(s.size() / 8 + 16);
    kids.reserve(s.size() / 8 + 16);
  }

  bool parse(uint32_t& root) {
    skip_ws();
    if (i_ >= s_.size() || !value(root, 0)) return false;
    skip_ws();
    return i_ == s_.size();
  }

  std::vector<Node> nodes;
  std::vector<uint32_t> kids;
  int max_depth = 0;

 private:
  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  }

  bool add(Node n, uint32_t& index) {
    if (nodes.size() >= std::numeric_limits<uint32_t>::max()) return false;
    index = static_cast<uint32_t>(nodes.size());
    nodes.push_back(n);
    return true;
  }

  bool literal(std::string_view word, Kind kind, uint32_t& index) {
    if (s_.substr(i_, word.size()) != word) return false;
    size_t at = i_;
    i_ += word.size();
    return add(Node{at, static_cast<uint32_t>(word.size()), kind, 0}, index);
  }

  bool value(uint32_t& index, int depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return container(index, depth, kObject);
      case '[':
        return container(index, depth, kArray);
      case '"':
        return string(index);
      case 't':
        return literal("true", kTrue, index);
      case 'f':
        return literal("false", kFalse, index);
      case 'n':
        return literal("null", kNull, index);
      default:
        return number(index);
    }
  }

  bool string(uint32_t& index) {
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
            if (hex_value(s_[k]) < 0) return false;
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
    return add(Node{start, static_cast<uint32_t>(len), kString, flags}, index);
  }

  bool number(uint32_t& index) {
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
    // Values a double cannot hold are refused; only long literals can be
    // out of range, so short integers skip the conversion.
    if (!integer || int_end - start > 300) {
      if (std::isinf(to_double(lit))) return false;
    }
    if (lit.size() > std::numeric_limits<uint32_t>::max()) return false;
    return add(
        Node{start, static_cast<uint32_t>(lit.size()), kNumber, integer ? uint8_t{kInteger} : uint8_t{0}},
        index);
  }

  bool container(uint32_t& index, int depth, Kind kind) {
    if (depth >= kMaxDepth) return false;
    max_depth = std::max(max_depth, depth + 1);
    const char close = kind == kObject ? '}' : ']';
    ++i_;
    size_t base = scratch_.size();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == close) {
      ++i_;
    } else {
      for (;;) {
        skip_ws();
        uint32_t child;
        if (kind == kObject) {
          if (i_ >= s_.size() || s_[i_] != '"' || !string(child)) return false;
          scratch_.push_back(child);
          skip_ws();
          if (i_ >= s_.size() || s_[i_] != ':') return false;
          ++i_;
          skip_ws();
        }
        if (!value(child, depth + 1)) return false;
        scratch_.push_back(child);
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
    size_t count = scratch_.size() - base;
    Node node{kids.size(), static_cast<uint32_t>(count), kind, 0};
    kids.insert(kids.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(base), scratch_.end());
    scratch_.resize(base);
    return add(node, index);
  }

 public:
  static double to_double(std::string_view lit) {
    char small[64];
    std::string big;
    const char* p;
    if (lit.size() < sizeof small) {
      std::copy(lit.begin(), lit.end(), small);
      small[lit.size()] = '\0';
      p = small;
    } else {
      big.assign(lit);
      p = big.c_str();
    }
    return std::strtod(p, nullptr);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  std::vector<uint32_t> scratch_;
};

void append_encoded(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c >= 0x80) {
      size_t len = utf8_len(p + i, n - i);
      if (len == 0) {
        out.append("\xEF\xBF\xBD");
        ++i;
        continue;
      }
      if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '<':
      case '>':
      case '&':
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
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
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // value = 0.<digits> * 10^point
  const long point = static_cast<long>(exp) + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out.append("0.").append(static_cast<size_t>(-point), '0').append(digits);
  } else if (point >= count) {
    out.append(digits).append(static_cast<size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point)).push_back('.');
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
}

class Renderer {
 public:
  Renderer(std::string_view src, const Parser& p, const RenderOptions& o, std::string& out)
      : src_(src), nodes_(p.nodes), kids_(p.kids), colors_(o.colors), out_(out) {}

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
        array(n, depth);
        break;
      case kObject:
        object(n, depth);
        break;
    }
  }

 private:
  std::string_view raw(const Node& n) const { return src_.substr(n.pos, n.len); }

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

  void quoted(const Node& n) {
    out_.push_back('"');
    if (n.flags & kNeedsDecode) {
      append_encoded(out_, decode_string(raw(n)));
    } else {
      append_encoded(out_, raw(n));
    }
    out_.push_back('"');
  }

  void number(const Node& n) {
    open_color("33");
    if (n.flags & kInteger) {
      out_.append(raw(n));
    } else {
      append_plain_decimal(out_, Parser::to_double(raw(n)));
    }
    close_color();
  }

  void array(const Node& n, int depth) {
    if (n.len == 0) {
      out_.append("[]");
      return;
    }
    out_.append("[\n");
    for (uint32_t k = 0; k < n.len; ++k) {
      indent(depth + 1);
      render(kids_[n.pos + k], depth + 1);
      out_.append(k + 1 < n.len ? ",\n" : "\n");
    }
    indent(depth);
    out_.push_back(']');
  }

  void object(const Node& n, int depth) {
    if (n.len == 0) {
      out_.append("{}");
      return;
    }
    const uint32_t members = n.len / 2;
    std::vector<std::string> decoded(members);
    std::vector<std::string_view> keys(members);
    for (uint32_t m = 0; m < members; ++m) {
      const Node& key = nodes_[kids_[n.pos + 2 * m]];
      if (key.flags & kNeedsDecode) {
        decoded[m] = decode_string(raw(key));
        keys[m] = decoded[m];
      } else {
        keys[m] = raw(key);
      }
    }
    std::vector<uint32_t> order(members);
    for (uint32_t m = 0; m < members; ++m) order[m] = m;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    // A repeated key keeps its last value, as decoding into a map does.
    std::vector<uint32_t> kept;
    kept.reserve(members);
    for (size_t k = 0; k < order.size(); ++k) {
      if (k + 1 < order.size() && keys[order[k]] == keys[order[k + 1]]) continue;
      kept.push_back(order[k]);
    }
    out_.append("{\n");
    for (size_t k = 0; k < kept.size(); ++k) {
      uint32_t m = kept[k];
      indent(depth + 1);
      open_color("94");
      out_.push_back('"');
      append_encoded(out_, keys[m]);
      out_.append("\": ");
      close_color();
      render(kids_[n.pos + 2 * m + 1], depth + 1);
      out_.append(k + 1 < kept.size() ? ",\n" : "\n");
    }
    indent(depth);
    out_.push_back('}');
  }

  std::string_view src_;
  const std::vector<Node>& nodes_;
  const std::vector<uint32_t>& kids_;
  bool colors_;
  std::string& out_;
};

}  // namespace

std::optional<std::string> rerender(std::string_view text, const RenderOptions& options) {
  Parser parser(text);
  uint32_t root;
  if (!parser.parse(root)) return std::nullopt;
  std::string out;
  // Each value gains at most its indentation and a line end.
  out.reserve(text.size() +
              parser.nodes.size() * (2 * static_cast<size_t>(std::min(parser.max_depth, 16)) + 2) + 16);
  Renderer(text, parser, options, out).render(root, 0);
  out.push_back('\n');
  return out;
}

void append_quoted(std::string& out, std::string_view bytes) {
  out.push_back('"');
  append_encoded(out, bytes);
  out.push_back('"');
}

}  // namespace rz::json
