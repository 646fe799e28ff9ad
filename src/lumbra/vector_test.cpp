/*
 * Table-driven checks of parse_vector's parsed values and exact error texts, and a fixed-bytes
 * check of what placeholder_group serializes for three floats.
 */
#include "lumbra/vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace rz::lumbra {
namespace {

TEST(Vector, Parse) {
  struct Case {
    const char* text;
    std::vector<float> values;
    const char* error;  // nullptr: parses
  };
  // The accepted cases reach the float32 limits (the smallest subnormal, an underflow to zero, the
  // largest finite value); each failing case expects the trimmed piece quoted in its message.
  const Case cases[] = {
      {"0.1,0.2,0.3", {0.1f, 0.2f, 0.3f}, nullptr},
      {" 1.5, 2 ,-0.25", {1.5f, 2.0f, -0.25f}, nullptr},
      {"+1e-3", {1e-3f}, nullptr},
      // Straight to float32: a double round trip would give 1.0000001.
      {"1.00000005960464477539062500000001", {1.0000001f}, nullptr},
      {"1e-45", {std::numeric_limits<float>::denorm_min()}, nullptr},
      {"1e-50", {0.0f}, nullptr},
      {"3.4028235e38", {std::numeric_limits<float>::max()}, nullptr},
      {"0.1,", {}, "parsing \"\": invalid syntax"},
      {"", {}, "parsing \"\": invalid syntax"},
      {"1,,2", {}, "parsing \"\": invalid syntax"},
      {"1.5x", {}, "parsing \"1.5x\": invalid syntax"},
      {"nan", {}, "parsing \"nan\": invalid syntax"},
      {"inf", {}, "parsing \"inf\": invalid syntax"},
      {"1e39", {}, "parsing \"1e39\": value out of range"},
      {"-1e39", {}, "parsing \"-1e39\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // SCOPED_TRACE names the input text, so a failure inside the loop shows which case broke.
    auto v = parse_vector(c.text);
    if (c.error) {
      // ASSERT stops this case before error() or the value is read on the wrong branch.
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().text(), c.error);
    } else {
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_EQ(*v, c.values);
    }
  }
}

TEST(Vector, PlaceholderGroupBytes) {
  // The length is passed because the literal holds NUL bytes, at which a plain C-string
  // constructor would stop.
  const std::string want(
      "\x0a\x14\x0a\x02\x24\x30\x10\x65\x1a\x0c"
      "\x00\x00\xc0\x3f\x00\x00\x00\x40\x00\x00\x80\xbe",
      22);
  EXPECT_EQ(placeholder_group({1.5f, 2.0f, -0.25f}), want);
}

}  // namespace
}  // namespace rz::lumbra
