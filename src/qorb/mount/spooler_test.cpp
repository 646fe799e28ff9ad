/*
 * Tests the Spooler against a MountBench, which supplies a fake storage server, a temporary HOME
 * and captured output. Each test creates a spooler for a bucket, usually "b1" polling every
 * kPeriod, and calls start. It then puts entries into the bucket's spool directory and waits with
 * test::eventually for uploaded files to disappear. Finally it calls stop and checks the server's
 * objects, its recorded requests and the printed lines. The final output checks come after stop,
 * because stop prints the last line.
 */
#include "qorb/mount/spooler.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/process.h"
#include "qorb/mount/mountinfo.h"
#include "tests/fakes/storage_server.h"
#include "tests/support/mount_bench.h"
#include "tests/support/runner.h"

namespace rz::qorb::mount {
namespace {

using namespace std::chrono_literals;
using fakes::StorageServer;
using testing::HasSubstr;
namespace fs = std::filesystem;

// Short enough that a wait or a fixed sleep of a few periods spans several passes over the spool
// directory.
constexpr auto kPeriod = 100ms;

// A failed create is recorded as a test failure and yields null; `quiet` is handed to create
// unchanged, 0 ms unless a test asks for more.
std::unique_ptr<Spooler> started(test::MountBench& b, std::chrono::milliseconds quiet = 0ms) {
  auto s = Spooler::create(b.access, "b1", kPeriod, quiet);
  EXPECT_TRUE(static_cast<bool>(s));
  if (!s) return nullptr;
  (*s)->start();
  return std::move(*s);
}

// The same path the spooler prints in its "Tracking local writes" line.
std::string spool(test::MountBench& b) { return b.home.file(".qorb/spool/b1"); }

TEST(Spooler, UploadsARegularFileAndRemovesIt) {
  test::MountBench b;
  // The object starts empty, so finding the file's bytes there later shows the upload replaced it;
  // the space in the key is sent as %20.
  b.server.put_object("/b1/report%20one.bin", "");
  auto s = started(b);
  const std::string data(300 * 1024, 'r');
  b.home.write(".qorb/spool/b1/report one.bin", data);
  // The file disappears only after its upload, so this wait also waits for the PUT.
  ASSERT_TRUE(test::eventually([&] { return !fs::exists(spool(b) + "/report one.bin"); }));
  s->stop();

  EXPECT_EQ(b.server.object("/b1/report%20one.bin"), data);
  // Exactly one PUT: the file is not sent again once it is gone.
  auto puts = b.server.requests("PUT", "/b1/report%20one.bin");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].header("Authorization"), "Bearer T");
  EXPECT_EQ(puts[0].header("x-organization-id"), "O");
  // Compared whole: one line on start, one SYNC line per upload and one line on stop, nothing
  // else.
  EXPECT_EQ(b.output(),
            "[Spooler] Tracking local writes for bucket 'b1' at: " + spool(b) +
                "\n"
                "[Spooler] SYNC: Uploading modified chunk 'report one.bin' to remote Qorb bucket 'b1'...\n"
                "[Spooler] Stopped for bucket 'b1'\n");
  EXPECT_EQ(b.server.verify(), "");
}

TEST(Spooler, KeepsAFileTheServiceDidNotStore) {
  struct Case {
    const char* name;
    std::vector<StorageServer::Reply> replies;
    bool sent_again;  // the later answer stores it
    std::string failure;
  };
  // A 500 followed by a 200 must leave the file in place and send it again on a later pass; an
  // unfollowed 3xx must never count as stored.
  const Case cases[] = {
      {"server error, stored next pass",
       {StorageServer::Reply::text(500), StorageServer::Reply::text(200)},
       true,
       "[Spooler] Upload of 'f.txt' failed: status 500\n"},
      {"redirect that is not followed is no success",
       {StorageServer::Reply::text(300, "pick one")},
       false,
       "[Spooler] Upload of 'f.txt' failed: status 300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MountBench b;
    b.server.on("PUT", "/b1/f.txt", c.replies);
    auto s = started(b);
    b.home.write(".qorb/spool/b1/f.txt", "bytes");
    // Two PUTs prove the file was tried again after the first failure instead of being dropped.
    ASSERT_TRUE(test::eventually([&] { return b.server.requests("PUT", "/b1/f.txt").size() >= 2; }));
    if (c.sent_again) {
      ASSERT_TRUE(test::eventually([&] { return !fs::exists(spool(b) + "/f.txt"); }));
    } else {
      EXPECT_TRUE(fs::exists(spool(b) + "/f.txt"));
    }
    s->stop();
    // Checked again after stop, so stopping does not remove a file that was never stored.
    if (!c.sent_again) {
      EXPECT_TRUE(fs::exists(spool(b) + "/f.txt"));
    }
    EXPECT_THAT(b.output(), HasSubstr(c.failure));
    // Every attempt, failed or not, carried the whole contents.
    for (const auto& put : b.server.requests("PUT", "/b1/f.txt")) EXPECT_EQ(put.body, "bytes");
  }
}

TEST(Spooler, SkipsWhatIsNoRegularFileAndGoesOn) {
  test::MountBench b;
  test::TempDir outside;
  const std::string target = outside.write("secret.txt", "keep me");
  b.server.put_object("/b1/z.txt", "");
  // Created but not started, so the FIFO, the link and the directory all exist before the first
  // pass.
  auto s = Spooler::create(b.access, "b1", kPeriod, 0ms);
  ASSERT_TRUE(static_cast<bool>(s));
  // Opening a FIFO for reading blocks until a writer appears, so a spooler that opened it would
  // stall and never reach z.txt.
  ASSERT_EQ(::mkfifo((spool(b) + "/a.fifo").c_str(), 0644), 0);
  fs::create_symlink(target, spool(b) + "/b.link");
  fs::create_directory(spool(b) + "/c.dir");
  b.home.write(".qorb/spool/b1/c.dir/inner.txt", "left alone");
  b.home.write(".qorb/spool/b1/z.txt", "later file");
  (*s)->start();
  ASSERT_TRUE(test::eventually([&] { return !fs::exists(spool(b) + "/z.txt"); }));
  // Further passes must leave the other entries alone too, not just the first one.
  std::this_thread::sleep_for(2 * kPeriod);  // a few more passes over what stays
  (*s)->stop();

  EXPECT_EQ(b.server.object("/b1/z.txt"), "later file");
  EXPECT_TRUE(fs::is_fifo(spool(b) + "/a.fifo"));
  EXPECT_TRUE(fs::is_symlink(spool(b) + "/b.link"));
  // The link's target outside the spool is neither changed nor uploaded.
  EXPECT_EQ(test::read_file(target), "keep me");
  EXPECT_EQ(test::read_file(spool(b) + "/c.dir/inner.txt"), "left alone");
  // Only the regular file was announced and sent.
  EXPECT_EQ(b.server.requests().size(), 1u);
  EXPECT_THAT(b.output(), testing::Not(HasSubstr("a.fifo")));
  EXPECT_EQ(b.server.verify(), "");
}

// A writer that appends every 100 ms, either reopening the file each time
// (only its age tells) or holding it open (its open descriptor tells).
TEST(Spooler, NeverTakesAFileStillBeingWritten) {
  // With the file held open, quiet is 0 and only the open descriptor can hold the upload back;
  // when the writer reopens the file per append, the 500 ms quiet period is longer than the 100 ms
  // gap between appends.
  for (const bool held_open : {false, true}) {
    SCOPED_TRACE(held_open ? "held open" : "reopened per append");
    test::MountBench b;
    b.server.put_object("/b1/log.txt", "");
    auto s = started(b, held_open ? 0ms : 500ms);
    const std::string path = spool(b) + "/log.txt";
    std::string written;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    // Twelve appends 100 ms apart take about 1.2 s, which spans many passes.
    for (int i = 0; i < 12; ++i) {
      const std::string chunk = "line " + std::to_string(i) + "\n";
      if (!held_open) {
        ::close(fd);
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
      }
      ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
      written += chunk;
      // Checked after every append, so an upload in mid-write is caught at once.
      EXPECT_TRUE(fs::exists(path)) << "removed while written, after " << i << " appends";
      std::this_thread::sleep_for(100ms);
    }
    ::close(fd);
    ASSERT_TRUE(test::eventually([&] { return !fs::exists(path); }));
    s->stop();
    // All twelve lines, not a prefix taken while the writer was still busy.
    EXPECT_EQ(b.server.object("/b1/log.txt"), written);
  }
}

// Another FUSE mount whose daemon is stopped (Ctrl-Z), with a file of it
// held open: whatever follows that descriptor into its mount waits until
// the daemon goes on. The spooler must not: its files go up on time.
TEST(Spooler, UploadsWhileAnotherMountsDaemonIsStopped) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
  test::MountBench b;
  b.server.put_object("/b2/held.txt", "held open");
  b.server.serve_bucket("b2", 1700000000);
  b.server.put_object("/b1/f.txt", "");
  test::TempDir other;
  // A second mount daemon for "b2", its streams discarded, pointed at the fake server through its
  // environment.
  auto daemon =
      proc::spawn({test::release_binary(), "qorb", "mount-daemon", "--", "b2", other.path(), "fuse"},
                  {.in = proc::Stream::DevNull,
                   .out = proc::Stream::DevNull,
                   .err = proc::Stream::DevNull,
                   .search_path = false,
                   .env = {"QORB_API_ENDPOINT=" + b.server.endpoint(), "QORB_TOKEN=T"}});
  ASSERT_TRUE(daemon) << daemon.error().text();
  int held = -1;
  bool stopped = false;
  // Lets the other daemon go on before anything waits on it, then ends it.
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    if (stopped) ::kill(*daemon, SIGCONT);
    if (held >= 0) ::close(held);
    std::system(("fusermount3 -uz '" + other.path() + "' >/dev/null 2>&1").c_str());
    ::kill(*daemon, SIGKILL);
    (void)proc::wait(*daemon);
  }};
  ASSERT_TRUE(test::eventually([&] { return fuse_mounts_at(other.path()) == 1; }));
  // Once SIGSTOP lands, this descriptor leads into a mount that answers nothing.
  held = ::open((other.path() + "/held.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  ASSERT_EQ(::kill(*daemon, SIGSTOP), 0);
  stopped = true;

  auto s = started(b);
  b.home.write(".qorb/spool/b1/f.txt", "spooled");
  // Up to 5 s, many periods, before the upload counts as blocked.
  const bool sent = test::eventually([&] { return !fs::exists(spool(b) + "/f.txt"); }, 5s);
  EXPECT_TRUE(sent) << "not sent while the other daemon is stopped";
  if (!sent) {
    // Else the stop below would wait as long as the other daemon does.
    ::kill(*daemon, SIGCONT);
    stopped = false;
  }
  EXPECT_EQ(b.server.object("/b1/f.txt"), "spooled");
  const auto begin = std::chrono::steady_clock::now();
  s->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

TEST(Spooler, RefusesBucketsThatNameNoSingleDirectory) {
  // An empty name, "." or "..", or any name with a slash cannot be one directory under the spool
  // root.
  for (const std::string bucket : {"", ".", "..", "a/b", "../escape"}) {
    SCOPED_TRACE(bucket);
    test::MountBench b;
    auto s = Spooler::create(b.access, bucket, kPeriod, 0ms);
    ASSERT_FALSE(static_cast<bool>(s));
    EXPECT_THAT(s.error().text(), HasSubstr("invalid bucket name for a spool directory: \"" + bucket + "\""));
    // Nothing made under HOME, not even .qorb.
    EXPECT_TRUE(fs::is_empty(b.home.path()));
  }
}

TEST(Spooler, MakesItsDirectoryWithParentsAndStopsPromptly) {
  test::MountBench b;
  // The default period of 10 s; finishing stop within 2 s shows it does not wait out a tick.
  auto s = Spooler::create(b.access, "b1");  // the 10 s period: stop must not wait for a tick
  ASSERT_TRUE(static_cast<bool>(s));
  struct stat st {};
  ASSERT_EQ(::stat(spool(b).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // 0755 less the process umask; the lambda reads the umask by setting it to 0 and putting it
  // back.
  EXPECT_EQ(
      st.st_mode & 0777, 0755 & ~[] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  (*s)->start();
  const auto begin = std::chrono::steady_clock::now();
  (*s)->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_THAT(b.output(), HasSubstr("[Spooler] Stopped for bucket 'b1'\n"));
}

TEST(Spooler, ReportsAnUnreadableSpoolDirectoryAndKeepsTicking) {
  test::MountBench b;
  auto s = started(b);
  // Without the directory, each pass in the next three periods should report the error; stop must
  // still return normally afterwards.
  fs::remove(spool(b));
  std::this_thread::sleep_for(3 * kPeriod + 50ms);
  s->stop();
  EXPECT_THAT(b.output(), HasSubstr("[Spooler] Error reading spool dir: open " + spool(b) +
                                    ": no such file or directory\n"));
}

}  // namespace
}  // namespace rz::qorb::mount
