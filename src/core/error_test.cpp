/*
 * Checks that Result and Status throw BadResultAccess when the side they do not hold is read,
 * rather than handing back an empty value.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <string>

namespace rz {
namespace {

TEST(ResultAccess, TheWrongSideThrowsInsteadOfReadingGarbage) {
  Result<std::string> value = std::string("v");
  Result<std::string> error = Error("boom");
  EXPECT_EQ(value.value(), "v");
  EXPECT_EQ(error.error().text(), "boom");
  EXPECT_THROW((void)error.value(), BadResultAccess);
  EXPECT_THROW((void)*error, BadResultAccess);
  EXPECT_THROW((void)error->size(), BadResultAccess);
  EXPECT_THROW((void)value.error(), BadResultAccess);
  // status() of a successful Result is an empty Status, which converts to false.
  EXPECT_FALSE(value.status());
  EXPECT_EQ(error.status()->text(), "boom");

  // A default Status holds no error and compares equal to std::nullopt.
  Status ok;
  Status failed = Error("bad");
  EXPECT_EQ(ok, std::nullopt);
  EXPECT_FALSE(failed == std::nullopt);
  EXPECT_EQ(failed->text(), "bad");
  EXPECT_THROW((void)ok->text(), BadResultAccess);
  EXPECT_THROW((void)ok.value(), BadResultAccess);
}

}  // namespace
}  // namespace rz
