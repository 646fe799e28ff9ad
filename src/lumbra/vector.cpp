#include "lumbra/vector.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/text.h"
#include "milvus/common.pb.h"

namespace rz::lumbra {
namespace {

Result<float> parse_float(std::string_view piece) {
  const std::string text(piece);
  auto fail = [&](const char* why) { return Error("parsing \"" + text + "\": " + why); };
  // strtof skips leading blanks itself; the piece is already trimmed, and
  // one that starts with a blank after trimming cannot occur.
  if (text.empty()) return fail("invalid syntax");
  errno = 0;
  char* end = nullptr;
  // strtof rounds correctly once, straight to float32.
  const float v = std::strtof(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return fail("invalid syntax");
  if (std::isnan(v)) return fail("invalid syntax");
  if (std::isinf(v)) return fail(errno == ERANGE ? "value out of range" : "invalid syntax");
  return v;  // ERANGE with a finite result is an underflow: the subnormal or zero stands
}

}  // namespace

Result<std::vector<float>> parse_vector(std::string_view text) {
  std::vector<float> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(',', start);
    auto v = parse_float(text::trim_ascii_space(
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (!v) return v.error();
    out.push_back(*v);
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string placeholder_group(const std::vector<float>& vector) {
  std::string bytes;
  bytes.reserve(vector.size() * 4);
  for (float f : vector) {
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  }
  ::milvus::proto::common::PlaceholderGroup group;
  auto* value = group.add_placeholders();
  value->set_tag("$0");
  value->set_type(::milvus::proto::common::PlaceholderType::FloatVector);
  value->add_values(std::move(bytes));
  return group.SerializeAsString();
}

}  // namespace rz::lumbra
