/*
 * Implements the shared text helpers over bytes read as UTF-8. A local decode wraps utf8::decode
 * so that an invalid byte steps one at a time as code point -1, and display_width, sanitize_utf8
 * and terminal_safe all walk text with it. Two range tables set column widths, while
 * is_control_char and append_control_escape decide what terminal_safe escapes or drops and how it
 * spells it. Case folding, trimming, boolean words, percent decoding and masking are separate
 * byte-level routines.
 */
#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "core/utf8.h"

namespace rz::text {
namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets `len`;
// returns -1 with len 1 for an invalid or truncated sequence (overlong forms
// and surrogates included).
int32_t decode(std::string_view s, size_t i, size_t& len) {
  uint32_t cp;
  len = utf8::decode(s, i, cp);
  // utf8::decode reports failure as length 0; forcing 1 lets every caller's loop step past the bad
  // byte and still end.
  if (len == 0) {
    len = 1;
    return -1;
  }
  return static_cast<int32_t>(cp);
}

bool in_ranges(int32_t cp, const int32_t (*ranges)[2], size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (cp >= ranges[i][0] && cp <= ranges[i][1]) return true;
  }
  return false;
}

// Inclusive [low, high] pairs that display_width counts as zero columns; in_ranges scans them
// linearly, so their order does not matter.
constexpr int32_t kZeroWidth[][2] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},   {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
    {0x202A, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// Inclusive pairs counted as two columns; a code point outside both tables that is not a control
// counts one.
constexpr int32_t kWide[][2] = {
    {0x1100, 0x115F}, {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x2E80, 0x303E},
    {0x3041, 0x33FF}, {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},
    {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

}  // namespace

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

// True for the ASCII white space bytes and the listed Unicode spaces; 0x2000 through 0x200A are
// covered as one range in the default branch.
bool is_go_space(uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string_view trim_space(std::string_view s) {
  // begin starts past the end and end at zero, so text with no non-space code point leaves begin
  // >= end and gives an empty view; with "  a " the 'a' sets begin to 2 and end to 3.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = utf8::decode(s, i, cp);
    // An invalid byte is no space.
    if (n == 0 || !is_go_space(cp)) {
      n = n ? n : 1;
      begin = std::min(begin, i);
      end = i + n;
    }
    i += n;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  // Empty or all-space input makes find_first_not_of return npos, so return early before substr
  // would see it.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::optional<bool> bool_word(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must exist: a trailing "%4" and "%zz" stay literal, and after a decoded
    // escape i skips both digits, so "%%41" gives "%A".
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string mask_token(std::string_view token, std::string_view short_form) {
  if (token.empty()) return "";
  // Tokens of 8 bytes or fewer are hidden whole; a 12-byte token shows its first 4 bytes, "..."
  // and its last 4.
  if (token.size() <= 8) return std::string(short_form);
  return std::string(token.substr(0, 4)) + "..." + std::string(token.substr(token.size() - 4));
}

size_t display_width(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    // ESC "[" parameters and intermediates, then one final byte.
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
      if (i < s.size()) ++i;
      continue;
    }
    size_t len;
    int32_t cp = decode(s, i, len);
    i += len;
    // An invalid byte counts one column, the width of the single U+FFFD that sanitize_utf8 would
    // put in its place.
    if (cp < 0) {
      ++width;
    } else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || in_ranges(cp, kZeroWidth, std::size(kZeroWidth))) {
      // Control characters and combining marks take no column.
    } else if (in_ranges(cp, kWide, std::size(kWide))) {
      width += 2;
    } else {
      ++width;
    }
  }
  return width;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t cp = decode(s, i, len);
    if (cp < 0) {
      // decode consumes one byte on failure, so each invalid byte becomes its own U+FFFD; a lone
      // "\xc3" at the end becomes one replacement.
      utf8::append(out, 0xFFFD);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

void append_control_escape(std::string& out, uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (cp) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\v':
      out += "\\v";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      if (cp < 0x80) {
        out += "\\x";
      } else {
        out += "\\u";
        out += kHex[(cp >> 12) & 15];
        out += kHex[(cp >> 8) & 15];
      }
      out += kHex[(cp >> 4) & 15];
      out += kHex[cp & 15];
  }
}

bool is_bidi_control(uint32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

bool is_control_char(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || is_bidi_control(cp) || cp == 0x200B || cp == 0x2028 ||
         cp == 0x2029 || cp == 0xFEFF;
}

std::string terminal_safe(std::string_view s, Controls controls) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int32_t cp = decode(s, i, len);
    const bool line_break_or_tab = cp == '\n' || cp == '\t';
    const bool control = cp >= 0 && is_control_char(static_cast<uint32_t>(cp));
    if (cp < 0) {
      utf8::append(out, 0xFFFD);
    } else if (!control || (line_break_or_tab && controls == Controls::Escape)) {
      out.append(s.substr(i, len));
    } else if (controls != Controls::Drop) {
      append_control_escape(out, static_cast<uint32_t>(cp));
    }
    i += len;
  }
  return out;
}

std::vector<std::vector<std::string>> terminal_safe_rows(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<std::string>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto& safe = out.emplace_back();
    safe.reserve(row.size());
    for (const auto& cell : row) safe.push_back(terminal_safe(cell, Controls::Cell));
  }
  return out;
}

}  // namespace rz::text
