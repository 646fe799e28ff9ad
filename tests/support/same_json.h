#pragma once
// Two JSON texts with the same content, for the requests command tests expect.
#include <gtest/gtest.h>

#include <string>

namespace rz::test {

// Object members may come in any order (the order of a protobuf map's
// entries is not defined); both texts empty is a match, and a text that is
// not JSON matches nothing.
::testing::AssertionResult same_json(const std::string& got, const std::string& want);

}  // namespace rz::test
