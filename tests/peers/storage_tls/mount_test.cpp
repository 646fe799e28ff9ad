// The bucket mount through the kernel, reading from a TLS storage endpoint
// that offers HTTP/2: server.js (Node's own http2 module) serves TLS in
// front of the fake storage server and tells it which HTTP version each
// request came in; or, in its hostile mode, commits a broken server's
// faults, read through the mount and through get_object in this process. The test's authority is made the
// system's trust store in a mount namespace of this test's own, so the real program verifies the server as it
// would any other.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "qorb/object_io.h"
#include "tests/fakes/storage_server.h"
#include "tests/peers/storage_tls/tls_peer.h"
#include "tests/support/pki.h"
#include "tests/support/runner.h"
#include "tests/support/scoped.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using fakes::StorageServer;
using testing::Each;
using testing::IsEmpty;
using testing::Not;

std::string random_bytes(size_t n, unsigned seed = 11) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

bool mounted(const std::string& mnt) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + mnt + " ") != std::string::npos) return true;
  }
  return false;
}

// Whether `mnt` is mounted within 10 s.
bool mounted_soon(const std::string& mnt) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!mounted(mnt)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// server.js on a port the kernel picked, passing requests to `upstream_port`.
std::unique_ptr<test::NodePeer> tls_front(const std::string& cert, const std::string& key, int upstream_port,
                                          const std::string& mode) {
  std::vector<std::string> args{cert, key, std::to_string(upstream_port)};
  if (!mode.empty()) args.push_back(mode);
  return std::make_unique<test::NodePeer>("server.js", args);
}

// The program's mount daemon serving bucket b1 of `endpoint` at a fresh
// folder; unmounted and ended when the object dies.
class Mount {
 public:
  explicit Mount(const std::string& endpoint) {
    home_.write(".config/ruridez-evu/config.yaml", "qorb:\n  api_endpoint: " + endpoint + "\ntoken: T\n");
    test::ScopedEnv h("HOME", home_.path());
    const int out = ::open(home_.file("daemon.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto pid = proc::spawn({test::release_binary(), "qorb", "mount-daemon", "--", "b1", mnt_.path(), "fuse"},
                           {.in = proc::Stream::DevNull, .err = proc::Stream::DevNull, .out_fd = out});
    ::close(out);
    if (pid) daemon_ = *pid;
  }
  ~Mount() {
    test::run_binary({"-uz", mnt_.path()}, {.binary = "/usr/bin/fusermount3", .time_limit = 20s});
    if (daemon_ <= 0) return;
    ::kill(daemon_, SIGKILL);
    (void)proc::wait(daemon_);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  bool ready() const { return daemon_ > 0 && mounted_soon(mnt_.path()); }
  // Whether the daemon still runs (a crash leaves the mount behind, dead).
  bool running() const { return daemon_ > 0 && ::waitpid(daemon_, nullptr, WNOHANG) == 0; }
  std::string path(const std::string& name) const { return mnt_.path() + "/" + name; }
  std::string output() const { return test::read_file(home_.file("daemon.out")).value_or(""); }

 private:
  test::TempDir home_;
  test::TempDir mnt_;
  pid_t daemon_ = -1;
};

test::RunResult run(const std::string& program, const std::vector<std::string>& args) {
  return test::run_binary(args, {.binary = "/usr/bin/" + program, .time_limit = 40s});
}

// One block of `bs` bytes at block `skip` of `file`, through dd.
test::RunResult read_block(const std::string& file, size_t bs, size_t skip) {
  return run("dd", {"if=" + file, "bs=" + std::to_string(bs), "skip=" + std::to_string(skip), "count=1",
                    "status=none"});
}

// A read through the mount that failed as a read error does, with nothing.
void expect_read_error(const test::RunResult& r) {
  EXPECT_NE(r.status, 0) << r.describe();
  EXPECT_THAT(r.err, testing::HasSubstr("Input/output error"));
  EXPECT_EQ(r.out, "");
}

class TlsStorage : public test::TlsPeerTest {
 protected:
  void SetUp() override {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "no usable /dev/fuse: FUSE mount tests skipped";
    ::close(fd);
    TlsPeerTest::SetUp();
  }
};

// Reads keep to HTTP/1.1 where the program speaks it itself; listings may
// use HTTP/2 as the server offers it.
TEST_F(TlsStorage, MountReadsEveryByteWhateverTheServerOffers) {
  struct Case {
    const char* name;
    const char* mode;         // server.js's: HTTP/2 and HTTP/1.1, or HTTP/2 alone
    const char* reads_speak;  // the version the object's GETs came in
  };
  const Case cases[] = {
      {"h2 and http/1.1 offered", "", "1.1"},
      {"h2 alone", "h2-only", "2.0"},
  };
  // Several reads of the kernel's largest size, and a short one at the end.
  const std::string k1 = random_bytes(3 * 1024 * 1024 + 1234);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageServer server;
    server.serve_bucket("b1", 1714564800);
    server.put_object("/b1/k1", k1);
    const auto front = tls_front(cert_, key_, server.port(), c.mode);
    ASSERT_EQ(front->why_not_running(), "");
    Mount mount(front->url(""));
    ASSERT_TRUE(mount.ready()) << mount.output();

    test::RunResult cat = run("cat", {mount.path("k1")});
    EXPECT_EQ(cat.status, 0) << cat.describe();
    EXPECT_TRUE(cat.out == k1) << cat.out.size() << " bytes of " << k1.size();
    test::RunResult dd =
        run("dd", {"if=" + mount.path("k1"), "bs=4096", "skip=300", "count=3", "status=none"});
    EXPECT_TRUE(dd.out == k1.substr(300 * 4096, 3 * 4096)) << dd.describe();
    EXPECT_TRUE(mount.running()) << mount.output();

    std::vector<std::string> listings, reads;
    for (const auto& r : server.requests("GET", "/b1/k1")) reads.push_back(r.header("x-via-protocol"));
    for (const auto& r : server.requests()) {
      if (r.target.rfind("/b1/objects", 0) == 0) listings.push_back(r.header("x-via-protocol"));
    }
    EXPECT_THAT(reads, Not(IsEmpty()));
    EXPECT_THAT(reads, Each(std::string(c.reads_speak)));
    EXPECT_THAT(listings, Not(IsEmpty()));
    EXPECT_THAT(listings, Each(std::string("2.0")));
  }
}

// The faults of a broken server (server.js's "hostile" mode, HTTP/1.1
// alone): each read gives the object's own bytes or fails, and the daemon
// lives on.
class HostileStorage : public TlsStorage {
 protected:
  void SetUp() override {
    TlsStorage::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_.serve_bucket("b1", 1714564800);
    front_ = tls_front(cert_, key_, server_.port(), "hostile");
    ASSERT_EQ(front_->why_not_running(), "");
  }
  std::string put(const std::string& key, size_t size) {
    std::string data = random_bytes(size, static_cast<unsigned>(std::hash<std::string>{}(key)));
    server_.put_object("/b1/" + key, data);
    return data;
  }

  StorageServer server_;
  std::unique_ptr<test::NodePeer> front_;
};

// 4 KiB, then a byte every 2 s: below 1 byte/s, though never silent for a
// whole period (3 s here). The read fails; it never hangs, nor hands out
// the trickle as a short read.
TEST_F(HostileStorage, ATrickleFailsTheReadAndTheDaemonLives) {
  put("trickle", 64 * 1024);
  const std::string k1 = put("k1", 10000);
  test::ScopedEnv period("RZ_OBJECT_LOW_SPEED_MS", "3000");
  Mount mount(front_->url(""));
  ASSERT_TRUE(mount.ready()) << mount.output();

  expect_read_error(read_block(mount.path("trickle"), 65536, 0));
  EXPECT_TRUE(mount.running()) << mount.output();
  test::RunResult cat = run("cat", {mount.path("k1")});
  EXPECT_EQ(cat.status, 0) << cat.describe();
  EXPECT_TRUE(cat.out == k1);
}

// A kept connection that holds bytes nobody asked for is not reused: a 408
// sent on it while it was idle, a stray CRLF after a body.
TEST_F(HostileStorage, KeptConnectionsWithStrayBytesAreNotReused) {
  struct Case {
    const char* name;
    const char* key;
    int reads;
    std::chrono::milliseconds idle;  // between reads
  };
  const Case cases[] = {
      {"408 on an idle connection", "idle408", 6, 500ms},
      {"stray CRLF after each body", "stray", 40, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = put(c.key, 200 * 1024);
    Mount mount(front_->url(""));
    ASSERT_TRUE(mount.ready()) << mount.output();
    for (int i = 0; i < c.reads; ++i) {
      SCOPED_TRACE(i);
      test::RunResult dd = read_block(mount.path(c.key), 4096, static_cast<size_t>(i));
      EXPECT_EQ(dd.status, 0) << dd.describe();
      EXPECT_TRUE(dd.out == data.substr(static_cast<size_t>(i) * 4096, 4096));
      std::this_thread::sleep_for(c.idle);
    }
    EXPECT_TRUE(mount.running()) << mount.output();
  }
}

// Every range answered 206 with the whole object from its first byte: a
// read elsewhere than at 0 fails, and never gives those bytes.
TEST_F(HostileStorage, APartialReplyForAnotherRangeFailsTheRead) {
  const std::string data = put("whole206", 3146962);
  Mount mount(front_->url(""));
  ASSERT_TRUE(mount.ready()) << mount.output();

  expect_read_error(read_block(mount.path("whole206"), 4096, 300));
  test::RunResult cat = run("cat", {mount.path("whole206")});
  EXPECT_NE(cat.status, 0) << cat.describe();
  EXPECT_LT(cat.out.size(), data.size());
  EXPECT_TRUE(data.compare(0, cat.out.size(), cat.out) == 0);
  EXPECT_TRUE(mount.running()) << mount.output();
}

// After a reply whose body ran past its length (a whole reply of "X"
// follows it), reads of another object give that object's bytes.
TEST_F(HostileStorage, AReplyThatRanPastItsLengthPoisonsNoLaterRead) {
  const std::string longer = put("long", 256 * 1024);
  const std::string k1 = put("k1", 64 * 1024);
  Mount mount(front_->url(""));
  ASSERT_TRUE(mount.ready()) << mount.output();

  test::RunResult first = read_block(mount.path("long"), 131072, 0);
  EXPECT_EQ(first.status, 0) << first.describe();
  EXPECT_TRUE(first.out == longer.substr(0, 131072));
  for (size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    test::RunResult dd = read_block(mount.path("k1"), 4096, i);
    EXPECT_EQ(dd.status, 0) << dd.describe();
    EXPECT_TRUE(dd.out == k1.substr(i * 4096, 4096)) << dd.out.substr(0, 16);
  }
  EXPECT_TRUE(mount.running()) << mount.output();
}

// The same faults through the ordinary way (libcurl), in this process.
TEST_F(HostileStorage, OrdinaryReadsKeepToTheRangeAndTheLength) {
  const std::string longer = put("long", 256 * 1024);
  const std::string whole = put("whole206", 100000);
  const std::string k1 = put("k1", 64 * 1024);
  const qorb::ObjectAccess access{front_->url(""), "T", ""};
  auto read = [&](const std::string& key, std::optional<qorb::ByteRange> range) {
    std::string got;
    auto r = qorb::get_object(access, "b1", key, range, [&](std::string_view chunk) {
      got.append(chunk);
      return true;
    });
    return std::make_pair(r.ok() ? "" : r.error().text(), got);
  };

  auto [failure, got] = read("whole206", qorb::ByteRange{50000, 4096});
  EXPECT_EQ(failure,
            "Get \"" + front_->url("") +
                "/b1/whole206\": reply is not the range asked for (Content-Range: bytes 0-99999/100000)");
  EXPECT_EQ(got, "");

  std::tie(failure, got) = read("long", std::nullopt);
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(got == longer);
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    std::tie(failure, got) = read("k1", qorb::ByteRange{i * 4096, 4096});
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(got == k1.substr(i * 4096, 4096)) << got.substr(0, 16);
  }
}

}  // namespace
}  // namespace rz
