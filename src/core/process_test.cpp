#include "core/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace rz::proc {
namespace {

using ::testing::HasSubstr;

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// The argument list reaches the program as given: no shell splits or
// expands it.
TEST(Spawn, ArgumentsAreNotInterpretedByAShell) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  SpawnOptions o;
  o.out_fd = out[1];
  auto pid = spawn({"printf", "%s|", "a b", "$HOME", "; echo no", "*"}, o);
  ::close(out[1]);
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  EXPECT_EQ(read_all(out[0]), "a b|$HOME|; echo no|*|");
  ::close(out[0]);
  EXPECT_EQ(*wait(*pid), 0);
}

TEST(Spawn, StatusesAndSignals) {
  auto exit3 = spawn({"sh", "-c", "exit 3"});
  ASSERT_TRUE(exit3.ok());
  EXPECT_EQ(*wait(*exit3), 3);

  // The child gets default signal dispositions even when we ignore one.
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &old);
  auto killed = spawn({"sh", "-c", "kill -TERM $$; sleep 5"});
  ::sigaction(SIGTERM, &old, nullptr);
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(*wait(*killed), 128 + SIGTERM);
}

TEST(Spawn, MissingProgramIsAnError) {
  auto pid = spawn({"rz-no-such-program"});
  ASSERT_FALSE(pid.ok());
  EXPECT_THAT(pid.error().text(), HasSubstr("rz-no-such-program"));
  EXPECT_FALSE(spawn({}).ok());
}

// A child with its streams on /dev/null and in its own session holds none
// of our pipes: the reader sees end of file although the child lives on.
TEST(Spawn, DetachedChildHoldsNoPipeOfOurs) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  SpawnOptions o;
  o.in = o.out = o.err = Stream::DevNull;
  o.detach = true;
  auto pid = spawn({"sleep", "30"}, o);
  ASSERT_TRUE(pid.ok());
  ::close(out[1]);
  EXPECT_EQ(read_all(out[0]), "");  // returns at once: nobody else has the write end
  ::close(out[0]);
  EXPECT_EQ(::getsid(*pid), *pid);
  ::kill(*pid, SIGKILL);
  (void)wait(*pid);
}

}  // namespace
}  // namespace rz::proc
