/*
 * Encodes and decodes base64 in two alphabets: the URL-safe one without padding and the standard
 * one with '=' padding. The URL-safe pair streams bits through a small accumulator, taking six
 * bits out at a time when encoding and eight when decoding. The standard pair works in whole
 * three-byte groups and four-character quanta, so padding can be checked per quantum.
 */
#include "core/encoding.h"

#include <cstdint>

namespace rz::encoding {
namespace {
constexpr std::string_view kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

Error illegal_base64(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }
}  // namespace

std::string base64url(std::string_view data) {
  std::string out;
  // The unpadded length is ceil(4n/3): 5 bytes are 40 bits, which make six full characters and one
  // of 4 bits, and (20+2)/3 is 7.
  out.reserve((data.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    // bits is below 6 after each byte, so only the low 14 bits of acc matter and the mask drops
    // the rest.
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kB64Url[(acc >> bits) & 0x3F]);
    }
  }
  // A tail of 2 or 4 bits is filled with zero bits to make one more character.
  if (bits > 0) out.push_back(kB64Url[(acc << (6 - bits)) & 0x3F]);
  return out;
}

Result<std::string> decode_base64url(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    auto pos = kB64Url.find(in[i]);
    if (pos == std::string_view::npos) return Error("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | static_cast<uint32_t>(pos);
    bits += 6;
    // Each 8 bits completes a byte; a tail of 2 or 4 bits left at the end is dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // One leftover character carries fewer than 8 bits: not valid base64.
  if (in.size() % 4 == 1) return Error("illegal base64 data at input byte " + std::to_string(in.size() - 1));
  return out;
}

std::string base64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kB64[(v >> shift) & 0x3F]);
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kB64[(v >> 18) & 0x3F]);
    out.push_back(kB64[(v >> 12) & 0x3F]);
    // One byte left gives two characters and "==", two bytes give three characters and "=".
    out.push_back(rest == 2 ? kB64[(v >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> decode_base64(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int count = 0;    // characters of the current quantum, padding included
  int padding = 0;  // "=" seen in the current quantum
  size_t last = 0;  // position of the last character read
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    last = i;
    if (c == '=') {
      // Padding fills the third and fourth places only.
      if (count < 2) return illegal_base64(i);
      ++padding;
    } else {
      auto pos = kB64.find(c);
      // A data character after '=' in the same quantum is rejected, as the fourth character of
      // "xx=x" is.
      if (pos == std::string_view::npos || padding > 0) return illegal_base64(i);
      acc = (acc << 6) | static_cast<uint32_t>(pos);
    }
    if (++count < 4) continue;
    // Shifting in zeros for the missing sextets lines the bytes up: one '=' leaves two bytes, two
    // leave one.
    acc <<= 6 * padding;
    out.push_back(static_cast<char>((acc >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(acc & 0xFF));
    if (padding > 0) {
      // Nothing but line breaks may follow the padding.
      for (size_t j = i + 1; j < in.size(); ++j) {
        if (in[j] != '\r' && in[j] != '\n') return illegal_base64(j);
      }
      return out;
    }
    acc = 0;
    count = 0;
  }
  // An unfinished quantum fails at its only character if it has just one, else at the end of
  // input: "ab" fails at byte 2.
  if (count != 0) return illegal_base64(count == 1 ? last : in.size());
  return out;
}

}  // namespace rz::encoding
