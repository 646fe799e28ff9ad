/*
 * Formats strings and 32-bit floats, and parses integers, booleans and floats, with every failure
 * built by num_error in one message shape. parse_int and parse_uint share parse_unsigned, which
 * reads the base prefix and digits and only then checks '_' separators through underscore_ok.
 * parse_float32 strips the sign and underscores itself, checks the number's shape by hand and
 * leaves the conversion to std::from_chars. format_float32 starts from the shortest scientific
 * form from std::to_chars and lays its digits out again.
 */
#include "cli/value_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/text.h"
#include "core/utf8.h"

namespace rz::cli::value_text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Sets the 0x20 bit, which folds ASCII capitals to lower case and leaves digits unchanged; other
// bytes may change too, so results are compared only against letters.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Digit separators ('_') stand only between digits, or after a base prefix,
// and only when the number has a base prefix at all.
bool underscore_ok(std::string_view s) {
  // saw holds the last class seen: '^' for the start, '0' for a digit or prefix, '_' for a
  // separator, '!' for anything else. Traced: "1__0" fails at the second '_', "_1" at the first,
  // "1_" at the end, and "1._5" because '.' sets '!'.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // Letters a-f are digits only after 0x, so in "1e_5" the 'e' sets '!' and the '_' after it
    // fails.
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Error num_error(std::string_view func, std::string_view input, std::string_view what) {
  return Error("strconv." + std::string(func) + ": parsing " + quote(input) + ": " + std::string(what));
}

enum class NumFail { None, Syntax, Range };

// The unsigned core of ParseUint/ParseInt with base 0 and 64 bits.
NumFail parse_unsigned(std::string_view s, uint64_t& out) {
  const std::string_view s0 = s;
  if (s.empty()) return NumFail::Syntax;
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // A lone leading 0 means octal: "0" leaves nothing to read and gives 0, "017" gives 15, and
      // "0b" is too short for a prefix, so its 'b' is read as digit 11 and fails.
      base = 8, s.remove_prefix(1);
    }
  }
  bool underscores = false;
  bool range = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return NumFail::Syntax;
    }
    if (d >= base) return NumFail::Syntax;
    // After an overflow the loop keeps going only to find bad digits, so invalid syntax wins over
    // out of range.
    if (range) continue;
    // Checks n*base+d <= max without overflowing. In base 10, (max-6)/10 is 1844674407370955160,
    // so n = 1844674407370955161 overflows with d = 6, while d = 5 gives exactly max.
    if (n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      range = true;
      continue;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !underscore_ok(s0)) return NumFail::Syntax;
  if (range) return NumFail::Range;
  out = n;
  return NumFail::None;
}

// prefix must already be lower case, since only s is folded.
size_t common_prefix_ignore_case(std::string_view s, std::string_view prefix) {
  size_t n = 0;
  while (n < s.size() && n < prefix.size() && lower(s[n]) == prefix[n]) ++n;
  return n;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    // decode gives the byte length of one valid UTF-8 character and its code point in r, or 0 for
    // an invalid byte; that byte is escaped alone and reading resumes at the next one.
    const size_t len = utf8::decode(s, i, r);
    if (len == 0) {
      const auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // C0 controls, DEL and U+0080..U+009F are escaped; every other character keeps its
        // original bytes.
        if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) {
          text::append_control_escape(out, r);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string format_float32(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit also catches -0, which comes out as "-0".
  if (std::signbit(v)) {
    out = "-";
    v = -v;
  }
  if (v == 0) return out + "0";
  char buf[64];
  // With no precision, to_chars writes the shortest digits that read back as v, such as
  // "1.2325e+02" for 123.25.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exp = std::stoi(std::string(sci.substr(e + 1)));
  const int nd = static_cast<int>(digits.size());
  // dp is how many digits stand before the point: 123.25 gives digits "12325", exp 2 and dp 3,
  // then the text "123.25".
  const int dp = exp + 1;
  // Exponent form below 1e-4 or from 1e6 on: 1.5e-05 gives digits "15" and exp -5, and so
  // "1.5e-05".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (dp > 0) {
    // Pads with zeros where the point lies past the digits: 100000 has digits "1" and dp 6.
    for (int i = 0; i < dp; ++i) out += i < nd ? digits[static_cast<size_t>(i)] : '0';
  } else {
    out += '0';
  }
  // For 0.001, digits is "1" and dp is -2: the integer part is "0", frac is 3, and j runs -2, -1,
  // 0 to give "001".
  const int frac = nd - dp;
  if (frac > 0) {
    out += '.';
    for (int i = 0; i < frac; ++i) {
      const int j = dp + i;
      out += (j >= 0 && j < nd) ? digits[static_cast<size_t>(j)] : '0';
    }
  }
  return out;
}

Result<int64_t> parse_int(std::string_view s, int bits) {
  if (s.empty()) return num_error("ParseInt", s, "invalid syntax");
  std::string_view body = s;
  bool neg = false;
  // The sign is taken here and parse_unsigned sees none, so "+-5" fails on its '-' as syntax;
  // messages still quote all of s.
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  uint64_t u = 0;
  switch (parse_unsigned(body, u)) {
    case NumFail::Syntax:
      return num_error("ParseInt", s, "invalid syntax");
    case NumFail::Range:
      return num_error("ParseInt", s, "value out of range");
    case NumFail::None:
      break;
  }
  // For bits 32 the cutoff is 2147483648, so positives stop at 2147483647 and negatives at
  // -2147483648.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && u >= cutoff) return num_error("ParseInt", s, "value out of range");
  if (neg && u > cutoff) return num_error("ParseInt", s, "value out of range");
  // Negating 2^63 as int64_t would overflow, so that magnitude maps straight to the minimum.
  if (neg) return u == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
  return static_cast<int64_t>(u);
}

Result<uint64_t> parse_uint(std::string_view s, int bits) {
  uint64_t u = 0;
  switch (parse_unsigned(s, u)) {
    case NumFail::Syntax:
      return num_error("ParseUint", s, "invalid syntax");
    case NumFail::Range:
      return num_error("ParseUint", s, "value out of range");
    case NumFail::None:
      break;
  }
  // No sign is read here, so "+1" fails as syntax. The bits < 64 guard keeps the shift defined;
  // for bits 32, 4294967296 >> 32 is 1, out of range.
  if (bits < 64 && u >> bits != 0) return num_error("ParseUint", s, "value out of range");
  return u;
}

Result<bool> parse_bool(std::string_view s) {
  if (auto b = text::bool_word(s)) return *b;
  return num_error("ParseBool", s, "invalid syntax");
}

Result<float> parse_float32(std::string_view s) {
  const auto syntax = [&] { return num_error("ParseFloat", s, "invalid syntax"); };
  if (s.empty()) return syntax();
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Infinity and NaN spellings (NaN takes no sign).
  if (!body.empty() && lower(body[0]) == 'i') {
    const size_t n = common_prefix_ignore_case(body, "infinity");
    // Only "inf" or "infinity" in full, in any case; "infin" matches 5 bytes and fails.
    if ((n == 3 || n == 8) && n == body.size()) {
      return neg ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    return syntax();
  }
  if (!body.empty() && lower(body[0]) == 'n') {
    // body.size() == s.size() holds only when no sign was stripped, so "-nan" fails.
    if (body.size() == 3 && body.size() == s.size() && common_prefix_ignore_case(body, "nan") == 3) {
      return std::numeric_limits<float>::quiet_NaN();
    }
    return syntax();
  }
  std::string clean;
  bool underscores = false;
  for (char c : body) {
    if (c == '_') {
      underscores = true;
    } else {
      clean += c;
    }
  }
  // underscore_ok is given the original text and skips the sign itself.
  if (underscores && !underscore_ok(s)) return syntax();

  // The accepted shape: digits[.digits][e[+-]digits], or a
  // hexadecimal mantissa with a mandatory p exponent.
  bool hex = clean.size() >= 2 && clean[0] == '0' && lower(clean[1]) == 'x';
  std::string_view rest(clean);
  // from_chars in hex format takes no 0x prefix, so only what follows it is passed.
  if (hex) rest.remove_prefix(2);
  size_t i = 0;
  bool mant_digits = false;
  const auto is_digit = [&](char c) {
    return (c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f');
  };
  while (i < rest.size() && is_digit(rest[i])) ++i, mant_digits = true;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_digit(rest[i])) ++i, mant_digits = true;
  }
  // A digit on either side of the point is enough: ".5" and "5." pass, "." fails.
  if (!mant_digits) return syntax();
  bool has_exp = false;
  if (i < rest.size() && lower(rest[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    size_t start = i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    if (i == start) return syntax();
    has_exp = true;
  }
  if (i != rest.size() || (hex && !has_exp)) return syntax();

  const auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  float v = 0;
  auto res = std::from_chars(rest.data(), rest.data() + rest.size(), v, fmt);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports both overflow and underflow; only overflow is an
    // error, and tiny values round to zero.
    double d = 0;
    auto dres = std::from_chars(rest.data(), rest.data() + rest.size(), d, fmt);
    // The double read tells underflow from overflow: a magnitude below 1 that float could not hold
    // is tiny, so it becomes a signed zero.
    if (dres.ec == std::errc() && std::fabs(d) < 1.0) {
      return neg ? -0.0f : 0.0f;
    }
    return num_error("ParseFloat", s, "value out of range");
  }
  if (res.ec != std::errc() || res.ptr != rest.data() + rest.size()) return syntax();
  // The sign goes on after conversion, since from_chars was given the unsigned body.
  return neg ? -v : v;
}

}  // namespace rz::cli::value_text
