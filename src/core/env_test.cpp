#include "core/env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/scoped.h"

namespace rz::env {
namespace {

// The RZ_*_MS settings: whole milliseconds, and anything else leaves the
// built-in limit in force rather than a prefix of the text or a wrapped
// number.
TEST(Env, MillisecondsTakesDigitsOnly) {
  struct Case {
    std::optional<std::string> value;
    std::optional<long long> ms;
  };
  const Case cases[] = {
      {"300", 300},
      {"0", 0},
      {"2147483647", 2147483647},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"5abc", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"1.5", std::nullopt},
      {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    test::ScopedEnv set("RZ_TEST_LIMIT_MS", c.value);
    const auto got = milliseconds("RZ_TEST_LIMIT_MS");
    ASSERT_EQ(got.has_value(), c.ms.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.ms);
    }
  }
}

}  // namespace
}  // namespace rz::env
