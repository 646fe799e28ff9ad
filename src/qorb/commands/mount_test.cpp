#include "qorb/commands/mount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/qorb_bench.h"

namespace rz::qorb {
namespace {

using testing::IsEmpty;

constexpr const char* kUsage =
    "Usage:\n"
    "  ruridez-evu qorb mount-daemon [bucket] [mount-path] [type] [flags]\n";

// The daemon's failures before it serves anything: the command library
// prints them with the usage.
TEST(MountDaemon, Run) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err_first_line;
    bool spool_made = false;
  };
  const Case cases[] = {
      {"unknown type", {"b1", "mnt", "xyz"}, "Error: unsupported mount type: xyz\n"},
      {"letter case counts", {"b1", "mnt", "NFS"}, "Error: unsupported mount type: NFS\n"},
      {"bucket that escapes the spool",
       {"..", "mnt", "fuse"},
       "Error: failed to init spooler: invalid bucket name for a spool directory: \"..\"\n"},
      {"too few arguments", {"b1", "mnt"}, "Error: accepts 3 arg(s), received 2\n"},
      {"mount point missing",
       {"b1", "/nonexistent/mnt", "fuse"},
       "Error: failed to mount FUSE: stat /nonexistent/mnt: no such file or directory\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::QorbBench b;
    test::TreeRun r = b.run({"mount-daemon"}, c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err_after_banner.substr(0, r.err_after_banner.find('\n') + 1), c.err_first_line);
    EXPECT_THAT(r.err_after_banner, testing::HasSubstr(kUsage));
    EXPECT_EQ(r.exit_status, 1);
    // No spool for a refused bucket or type; the spooler of a failed mount is stopped.
    EXPECT_EQ(std::filesystem::exists(b.home().file(".qorb/spool/b1")), c.spool_made);
    if (!c.spool_made) {
      EXPECT_TRUE(std::filesystem::is_empty(b.home().path()));
    }
    EXPECT_THAT(b.server.requests(), IsEmpty());
  }
}

TEST(MountDaemon, IsHiddenFromHelp) {
  test::QorbBench b;
  test::TreeRun r = b.run_bare({"--help"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.out + r.err, testing::Not(testing::HasSubstr("mount-daemon")));
}

}  // namespace
}  // namespace rz::qorb
