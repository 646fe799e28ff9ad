#include "core/exit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/output.h"

namespace rz {
namespace {

// Runs in the death test's child: standard output becomes `target`, the
// command prints a line and ends with `status`.
[[noreturn]] void print_and_exit(const char* target, int status) {
  int fd = ::open(target, O_WRONLY);
  ::dup2(fd, 1);
  out::push();  // the capture, undone by exit_process
  out::write("some output\n");
  exit_process(status);
}

// Output that could not be written turns a success into a failure; a failure
// keeps its own status.
TEST(ExitProcessDeathTest, LostOutputIsNotASuccess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(print_and_exit("/dev/full", 0), ::testing::ExitedWithCode(1),
              "^Error: writing standard output: No space left on device\n$");
  EXPECT_EXIT(print_and_exit("/dev/full", 7), ::testing::ExitedWithCode(7), "^$");
  EXPECT_EXIT(print_and_exit("/dev/null", 0), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace rz
