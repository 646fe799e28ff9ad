#include "core/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/scoped.h"

namespace rz::proc {
namespace {

using test::ScopedCwd;
using test::TempDir;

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

// Variables given for the child replace ours of the same name and leave
// the rest, and our own environment, as it was.
TEST(Spawn, ChildEnvironmentAddsToOurs) {
  test::ScopedEnv kept("RZ_SPAWN_KEPT", "k");
  test::ScopedEnv replaced("RZ_SPAWN_REPLACED", "ours");
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  SpawnOptions o;
  o.out_fd = out[1];
  o.env = {"RZ_SPAWN_REPLACED=theirs", "RZ_SPAWN_NEW=n"};
  auto pid =
      spawn({"sh", "-c", "printf '%s|' \"$RZ_SPAWN_KEPT\" \"$RZ_SPAWN_REPLACED\" \"$RZ_SPAWN_NEW\""}, o);
  ::close(out[1]);
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  EXPECT_EQ(read_all(out[0]), "k|theirs|n|");
  ::close(out[0]);
  EXPECT_EQ(*wait(*pid), 0);
  EXPECT_STREQ(std::getenv("RZ_SPAWN_REPLACED"), "ours");
  EXPECT_EQ(std::getenv("RZ_SPAWN_NEW"), nullptr);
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

// A death by signal is told apart from a program that exits with 128+n.
TEST(Spawn, WaitExitTellsSignalsFromStatuses) {
  struct Case {
    const char* script;
    int status, signal;
  };
  const Case cases[] = {{"exit 0", 0, 0}, {"exit 143", 143, 0}, {"kill -TERM $$", 0, SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto pid = spawn({"sh", "-c", c.script});
    ASSERT_TRUE(pid.ok());
    auto exit = wait_exit(*pid);
    ASSERT_TRUE(exit.ok()) << exit.error().text();
    EXPECT_EQ(exit->status, c.status);
    EXPECT_EQ(exit->signal, c.signal);
    EXPECT_EQ(exit->killed(), c.signal != 0);
  }
}

// What exists but cannot be run fails to start; it never turns into a
// child that exits 127 (as a shell would report it).
TEST(Spawn, WhatCannotBeRunIsAStartError) {
  TempDir dir;
  const std::string plain = dir.write("plain", "#!/bin/sh\nexit 0\n", 0644);
  const std::string garbage = dir.write("garbage", "not a program\n", 0755);
  ::mkdir(dir.file("sub").c_str(), 0755);
  for (const std::string& path : {plain, garbage, dir.file("sub"), dir.file("missing")}) {
    SCOPED_TRACE(path);
    auto pid = spawn({path}, {.search_path = false});
    ASSERT_FALSE(pid.ok());
    EXPECT_THAT(pid.error().text(), HasSubstr("starting " + path + ": "));
  }
}

// Without the PATH search a name without a slash is a file in the working
// directory, not a program of the same name elsewhere.
TEST(Spawn, WithoutSearchANameIsAPath) {
  TempDir dir;
  dir.write("true", "#!/bin/sh\nexit 7\n", 0755);
  ScopedCwd cwd(dir.path());
  auto local = spawn({"true"}, {.search_path = false});
  ASSERT_TRUE(local.ok()) << local.error().text();
  EXPECT_EQ(*wait(*local), 7);
  auto searched = spawn({"true"});
  ASSERT_TRUE(searched.ok());
  EXPECT_EQ(*wait(*searched), 0);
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
