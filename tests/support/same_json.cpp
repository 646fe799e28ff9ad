/*
 * Decides whether two JSON texts hold the same content by parsing both without exceptions and
 * comparing the parsed values, so the order of object members does not matter.
 */
#include "tests/support/same_json.h"

#include <nlohmann/json.hpp>

namespace rz::test {

::testing::AssertionResult same_json(const std::string& got, const std::string& want) {
  if (got.empty() && want.empty()) return ::testing::AssertionSuccess();
  const auto a = nlohmann::json::parse(got, nullptr, false);
  const auto b = nlohmann::json::parse(want, nullptr, false);
  // A text that fails to parse comes back as a discarded value; when got parsed, a == b can hold
  // only if want parsed to an equal value.
  if (!a.is_discarded() && a == b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got  " << got << "\nwant " << want;
}

}  // namespace rz::test
