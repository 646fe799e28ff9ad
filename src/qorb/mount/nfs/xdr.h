#pragma once
// XDR: big-endian 32- and 64-bit integers, booleans, and opaque data and
// strings padded to a multiple of 4 bytes. The reader checks every length
// against what remains; the first failure sticks (ok() turns false and every
// later read yields zeros), so a decoder reads on and checks once.
#include <cstdint>
#include <string>
#include <string_view>

namespace rz::qorb::mount::nfs {

class XdrReader {
 public:
  explicit XdrReader(std::string_view data) : data_(data) {}

  bool ok() const { return ok_; }
  size_t remaining() const { return data_.size() - pos_; }
  // Marks the input bad (a value out of range).
  void fail() { ok_ = false; }

  uint32_t u32() {
    std::string_view b = take(4);
    if (b.size() < 4) return 0;
    auto u = [&](int i) { return uint32_t(uint8_t(b[i])); };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  }
  uint64_t u64() {
    uint64_t hi = u32();
    return hi << 32 | u32();
  }
  bool boolean() {
    uint32_t v = u32();
    if (v > 1) ok_ = false;
    return v == 1;
  }
  // Fixed-length opaque data of `n` bytes (padded).
  std::string_view fixed(size_t n) {
    std::string_view b = take(n);
    take(pad(n));
    return ok_ ? b : std::string_view();
  }
  // Variable-length opaque data or a string of at most `max` bytes.
  std::string_view opaque(size_t max) {
    uint32_t n = u32();
    if (!ok_ || n > max || n > remaining()) {
      ok_ = false;
      return {};
    }
    return fixed(n);
  }

  static size_t pad(size_t n) { return (4 - n % 4) % 4; }

 private:
  std::string_view take(size_t n) {
    if (!ok_ || n > remaining()) {
      ok_ = false;
      return {};
    }
    std::string_view b = data_.substr(pos_, n);
    pos_ += n;
    return b;
  }

  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class XdrWriter {
 public:
  void u32(uint32_t v) {
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    buf_.append(b, 4);
  }
  void u64(uint64_t v) {
    u32(uint32_t(v >> 32));
    u32(uint32_t(v));
  }
  void boolean(bool v) { u32(v ? 1 : 0); }
  void fixed(std::string_view b) {
    buf_.append(b);
    buf_.append(XdrReader::pad(b.size()), '\0');
  }
  void opaque(std::string_view b) {
    u32(uint32_t(b.size()));
    fixed(b);
  }

  // Overwrites the 32-bit value written at `pos` (a length known later).
  void u32_at(size_t pos, uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_[pos + i] = char(v >> (24 - 8 * i));
  }

  size_t size() const { return buf_.size(); }
  std::string& buffer() { return buf_; }

 private:
  std::string buf_;
};

}  // namespace rz::qorb::mount::nfs
