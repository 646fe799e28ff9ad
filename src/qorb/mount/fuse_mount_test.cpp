// The bucket mount through the kernel: the real program serves it as its
// daemon, coreutils probe it, the fake storage server answers in process.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/process.h"
#include "tests/fakes/storage_server.h"
#include "tests/support/mount_bench.h"
#include "tests/support/runner.h"
#include "tests/support/scoped.h"

namespace rz::qorb::mount {
namespace {

using namespace std::chrono_literals;
using fakes::StorageServer;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
namespace fs = std::filesystem;

constexpr int64_t kMountModified = 1714564800;

std::string mount_random_bytes(size_t n) {
  std::mt19937 gen(5);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The mount's line in /proc/self/mountinfo, "" when not mounted.
std::string mountinfo_line(const std::string& mnt) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + mnt + " ") != std::string::npos) return line;
  }
  return "";
}

// How `pid` ended, once it has, within `limit`; nullopt while it runs.
std::optional<proc::Exit> ended_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      return WIFSIGNALED(status) ? proc::Exit{.status = 0, .signal = WTERMSIG(status)}
                                 : proc::Exit{.status = WEXITSTATUS(status), .signal = 0};
    }
    if (got < 0 || std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// The TCP connections `pid` holds established to 127.0.0.1:`port`: its
// socket descriptors found in its network namespace's table.
size_t connections_of(pid_t pid, int port) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(in, line);  // the titles
  size_t n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const size_t colon = remote.find(':');
    if (colon == std::string::npos || state != "01") continue;  // established only
    if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port && inodes.count(inode) > 0) ++n;
  }
  return n;
}

class KernelMount : public testing::Test {
 protected:
  // An object whose bytes the service never sends (its reply waits 120 s).
  void hold_object(const std::string& key) {
    server.on(
        "GET", "/b1/objects/" + key + "/info",
        StorageServer::Reply::json(R"({"key":")" + key + R"(","size":"5","lastModified":"1714564800"})"));
    server.on("GET", "/b1/" + key, StorageServer::Reply::text(200, "stale").after(std::chrono::seconds(120)));
  }

  void SetUp() override {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "no usable /dev/fuse: FUSE mount tests skipped";
    ::close(fd);
    server.serve_bucket("b1", kMountModified);
    server.put_object("/b1/k1", k1);
    server.put_object("/b1/a%20b.txt", "spaced");
    server.put_object("/b1/docs/a.txt", "nested");
    server.put_object("/b1/hidden.bin", "found by name");
    server.hide_from_listing("/b1/hidden.bin");
    write_config("T");
  }

  void TearDown() override {
    if (daemon_ <= 0) return;
    run({"fusermount3", "-uz", mnt.path()});
    ::kill(daemon_, SIGKILL);
    (void)proc::wait(daemon_);
  }

  void write_config(const std::string& token) {
    // Replaced whole, as the program's own writers do.
    home.write(".config/ruridez-evu/config.new",
               "qorb:\n  api_endpoint: " + server.endpoint() + "\ntoken: " + token + "\norg: O\n");
    fs::rename(home.file(".config/ruridez-evu/config.new"), home.file(".config/ruridez-evu/config.yaml"));
  }

  // Starts the daemon and waits for the mount to appear; with
  // `one_processor`, on one of this process's processors alone.
  void mount(bool one_processor = false) {
    test::ScopedEnv env("HOME", home.path());
    const int out = ::open(out_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    std::vector<std::string> argv = {
        test::release_binary(), "qorb", "mount-daemon", "--", "b1", mnt.path(), "fuse"};
    if (one_processor) {
      cpu_set_t set;
      CPU_ZERO(&set);
      ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
      int cpu = 0;
      while (!CPU_ISSET(cpu, &set)) ++cpu;
      argv.insert(argv.begin(), {"taskset", "-c", std::to_string(cpu)});
    }
    auto pid = proc::spawn(argv, {.in = proc::Stream::DevNull, .err = proc::Stream::DevNull, .out_fd = out});
    ::close(out);
    ASSERT_TRUE(static_cast<bool>(pid)) << pid.error().text();
    daemon_ = *pid;
    ASSERT_TRUE(test::eventually([&] { return !mountinfo_line(mnt.path()).empty(); }, 10s)) << output();
  }

  // How many threads the daemon runs now.
  size_t daemon_threads() const {
    std::error_code ec;
    const fs::directory_iterator tasks("/proc/" + std::to_string(daemon_) + "/task", ec);
    return ec ? 0 : static_cast<size_t>(std::distance(tasks, fs::directory_iterator()));
  }

  // The daemon's exit status once it ended by itself.
  int wait_daemon() {
    auto status = proc::wait(daemon_);
    daemon_ = 0;
    return status ? *status : -1;
  }

  test::RunResult run(const std::vector<std::string>& argv) {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    return test::run_binary(args, {.binary = "/usr/bin/" + argv[0], .time_limit = 20s});
  }

  std::string out_file() const { return home.file("daemon.out"); }
  std::string output() const { return test::read_file(out_file()).value_or(""); }
  std::string path(const std::string& name) const { return mnt.path() + "/" + name; }

  std::string k1 = mount_random_bytes(300 * 1024);
  StorageServer server;
  test::TempDir home;
  test::TempDir mnt;
  pid_t daemon_ = 0;
};

TEST_F(KernelMount, ListsAndDescribesTheBucket) {
  mount();
  const std::string info = mountinfo_line(mnt.path());
  EXPECT_THAT(info, HasSubstr(" - fuse.qorb-fuse "));
  EXPECT_THAT(info, Not(HasSubstr("allow_other")));
  // The daemon says so just after the mount shows.
  const std::string started = "FUSE mount started at " + mnt.path() + " for bucket b1\n";
  EXPECT_TRUE(test::eventually([&] { return output().find(started) != std::string::npos; }, 10s)) << output();

  test::RunResult ls = run({"ls", "-1", mnt.path()});
  EXPECT_EQ(ls.status, 0) << ls.describe();
  EXPECT_EQ(ls.out, "a b.txt\nk1\n");

  test::RunResult st = run({"stat", "-c", "%F|%a|%s|%Y", path("k1")});
  EXPECT_EQ(st.out, "regular file|644|307200|" + std::to_string(kMountModified) + "\n") << st.describe();
  test::RunResult nope = run({"stat", path("nope")});
  EXPECT_NE(nope.status, 0);
  EXPECT_THAT(nope.err, HasSubstr("No such file or directory"));
}

// The everyday copying tools, which compare the file they looked up with
// the one they opened: each object one inode number, at every stat and in
// the listing, and the root dated by the mount's start.
TEST_F(KernelMount, CoreutilsCopyFilesOut) {
  const time_t before = ::time(nullptr);
  mount();
  test::TempDir dest;
  auto inode = [&](const std::string& p) { return run({"stat", "-c", "%i", p}).out; };
  const std::string ino = inode(path("k1"));
  EXPECT_EQ(inode(path("k1")), ino);
  EXPECT_NE(inode(path("a b.txt")), ino);
  // `ls -i` takes the numbers from the listing itself.
  test::RunResult ls = run({"ls", "-1i", mnt.path()});
  EXPECT_THAT(ls.out, HasSubstr(ino.substr(0, ino.size() - 1) + " k1\n")) << ls.describe();
  EXPECT_THAT(ls.out, Not(HasSubstr("4294967295")));

  struct Case {
    std::vector<std::string> argv;
    std::map<std::string, std::string> files;  // under dest, with their bytes
  };
  const Case cases[] = {
      {{"cp", path("k1"), dest.file("k1")}, {{"k1", k1}}},
      {{"cp", "-r", mnt.path(), dest.file("r")}, {{"r/k1", k1}, {"r/a b.txt", "spaced"}}},
      {{"cp", "-a", mnt.path(), dest.file("a")}, {{"a/k1", k1}, {"a/a b.txt", "spaced"}}},
      {{"install", "-m", "0600", path("k1"), dest.file("i")}, {{"i", k1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
    test::RunResult r = run(c.argv);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    for (const auto& [name, bytes] : c.files) {
      auto got = test::read_file(dest.file(name));
      ASSERT_TRUE(got) << name;
      EXPECT_TRUE(*got == bytes) << name << ": " << got->size() << " bytes";
    }
  }
  // cp -a keeps the times: the objects' own, and the mount's start for the
  // folder.
  struct stat st {};
  ASSERT_EQ(::stat(dest.file("a/k1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, kMountModified);
  ASSERT_EQ(::stat(dest.file("a").c_str(), &st), 0);
  EXPECT_GE(st.st_mtim.tv_sec, before);
  EXPECT_LE(st.st_mtim.tv_sec, ::time(nullptr));
}

TEST_F(KernelMount, ReadsRangesWithTheTokenOfTheMoment) {
  mount();
  test::RunResult cat = run({"cat", path("k1")});
  EXPECT_EQ(cat.status, 0) << cat.describe();
  EXPECT_TRUE(cat.out == k1) << cat.out.size();
  EXPECT_EQ(run({"cat", path("hidden.bin")}).out, "found by name");

  test::RunResult dd = run({"dd", "if=" + path("k1"), "bs=4096", "skip=2", "count=1", "status=none"});
  EXPECT_TRUE(dd.out == k1.substr(8192, 4096)) << dd.describe();
  bool seen = false;
  for (const auto& r : server.requests("GET", "/b1/k1")) {
    if (r.header("Range") != "bytes=8192-12287") continue;
    seen = true;
    EXPECT_EQ(r.header("Authorization"), "Bearer T");
    EXPECT_EQ(r.header("x-organization-id"), "O");
    EXPECT_FALSE(r.has_header("Content-Type"));
  }
  EXPECT_TRUE(seen);

  // 32 reads of one process: one request each, on kept-alive connections.
  const size_t before = server.requests("GET", "/b1/k1").size();
  test::RunResult many = run({"dd", "if=" + path("k1"), "bs=4096", "count=32", "status=none"});
  EXPECT_TRUE(many.out == k1.substr(0, 32 * 4096));
  auto gets = server.requests("GET", "/b1/k1");
  ASSERT_EQ(gets.size() - before, 32u);
  std::set<int> ports;
  for (size_t i = before; i < gets.size(); ++i) ports.insert(gets[i].client_port);
  EXPECT_LE(ports.size(), 4u);

  write_config("T2");
  run({"dd", "if=" + path("k1"), "bs=4096", "count=1", "status=none"});
  EXPECT_EQ(server.requests("GET", "/b1/k1").back().header("Authorization"), "Bearer T2");
}

// Many readers at once open a connection each; once they are done the
// daemon keeps no more idle than one reader needs.
TEST_F(KernelMount, ManyReadersLeaveFewIdleConnections) {
  server.set_object_delay("/b1/k1", 100ms);  // the reads overlap
  mount();
  constexpr int kReaders = 16;
  std::vector<std::thread> readers;
  std::atomic<int> whole{0};
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      const int fd = ::open(path("k1").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      char buf[4096];
      const off_t at = static_cast<off_t>(i) * 16384;
      if (::pread(fd, buf, sizeof buf, at) == static_cast<ssize_t>(sizeof buf) &&
          std::string_view(buf, sizeof buf) ==
              std::string_view(k1).substr(static_cast<size_t>(at), sizeof buf)) {
        ++whole;
      }
      ::close(fd);
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(whole, kReaders);
  EXPECT_GT(server.connections(), 2u);  // they did run at once
  const int port = std::stoi(server.endpoint().substr(server.endpoint().rfind(':') + 1));
  size_t held = 0;
  EXPECT_TRUE(test::eventually([&] { return (held = connections_of(daemon_, port)) <= 2; }, 5s))
      << held << " connections held to the service";
}

// A broken server whose partial replies carry more than their range (under
// a Content-Length that counts the extra bytes, or under two that disagree):
// reading the object whole fails, and never returns more than it holds.
TEST_F(KernelMount, ReadsNothingPastAnObjectsEnd) {
  mount();
  for (const auto how : {StorageServer::Overrun::OneLength, StorageServer::Overrun::TwoLengths}) {
    SCOPED_TRACE(how == StorageServer::Overrun::OneLength ? "one length" : "two lengths");
    server.set_range_overrun(how);
    test::RunResult cat = run({"cat", path("k1")});
    EXPECT_NE(cat.status, 0);
    EXPECT_THAT(cat.err, HasSubstr("Input/output error"));
    EXPECT_EQ(cat.out.size(), 0u);
  }
  server.set_range_overrun(StorageServer::Overrun::None);
  EXPECT_TRUE(run({"cat", path("k1")}).out == k1);
}

// An ETag spelled one way in the object's info and another in its
// download (HTTP's quoted form, a weak prefix) is still the one version.
TEST_F(KernelMount, ReadsWholeWhateverTheETagsSpelling) {
  const std::string body = mount_random_bytes(200 * 1024);
  const std::pair<const char*, const char*> spellings[] = {
      {"abc", "\"abc\""}, {"\"abc\"", "abc"}, {"W/\"abc\"", "\"abc\""}};
  int n = 0;
  for (const auto& [info, get] : spellings) {
    const std::string key = "tagged" + std::to_string(++n);
    const nlohmann::json described = {
        {"key", key}, {"size", std::to_string(body.size())}, {"etag", info}, {"lastModified", "1714564800"}};
    server.on("GET", "/b1/objects/" + key + "/info", StorageServer::Reply::json(described.dump()));
    server.on("GET", "/b1/" + key, StorageServer::Reply{200, body, {{"ETag", get}}, {}});
  }
  mount();
  for (int i = 1; i <= n; ++i) {
    SCOPED_TRACE(i);
    test::RunResult cat = run({"cat", path("tagged" + std::to_string(i))});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_TRUE(cat.out == body) << cat.out.size() << " bytes";
  }
}

TEST_F(KernelMount, RefusesWrites) {
  mount();
  EXPECT_NE(run({"touch", path("new")}).status, 0);
  EXPECT_NE(run({"sh", "-c", "echo x > \"$1\"", "sh", path("k1")}).status, 0);
  // An open that would empty the object fails as the write would.
  test::RunResult trunc = run({"sh", "-c", ": > \"$1\"", "sh", path("k1")});
  EXPECT_NE(trunc.status, 0);
  EXPECT_THAT(trunc.err, HasSubstr("Function not implemented"));
  for (const auto& r : server.requests()) EXPECT_NE(r.method, "PUT") << r.target;
  EXPECT_TRUE(server.object("/b1/k1") == k1);
}

TEST_F(KernelMount, ServerFaults) {
  server.set_ignore_range(true);
  mount();
  const std::string copy = home.write("k1.copy", k1);
  EXPECT_EQ(run({"cmp", path("k1"), copy}).status, 0);
  test::RunResult dd = run({"dd", "if=" + path("k1"), "bs=4096", "skip=3", "count=1", "status=none"});
  EXPECT_TRUE(dd.out == k1.substr(12288, 4096)) << dd.describe();

  server.set_object_status("/b1/k1", 500);
  test::RunResult cat = run({"cat", path("k1")});
  EXPECT_NE(cat.status, 0);
  EXPECT_THAT(cat.err, HasSubstr("Input/output error"));

  // A lookup the service fails is no missing file.
  server.on("GET", "/b1/objects/broken.bin/info", StorageServer::Reply::json(R"({"message":"boom"})", 500));
  test::RunResult broken = run({"stat", path("broken.bin")});
  EXPECT_NE(broken.status, 0);
  EXPECT_THAT(broken.err, HasSubstr("Input/output error"));

  server.on("GET", "/b1/objects", StorageServer::Reply::json(R"({"message":"listing broke"})", 500));
  test::RunResult ls = run({"ls", mnt.path()});
  EXPECT_NE(ls.status, 0);
  EXPECT_THAT(ls.err, HasSubstr("Input/output error"));
  EXPECT_THAT(output(), HasSubstr("Readdir error: "));
}

TEST_F(KernelMount, UnmountEndsTheDaemonCleanly) {
  mount();
  EXPECT_EQ(run({"fusermount3", "-u", mnt.path()}).status, 0);
  EXPECT_EQ(wait_daemon(), 0);
  EXPECT_THAT(output(), HasSubstr("[Spooler] Stopped for bucket 'b1'\n"));
  EXPECT_EQ(mountinfo_line(mnt.path()), "");
}

TEST_F(KernelMount, InterruptEndsTheDaemonAtOnce) {
  mount();
  ASSERT_EQ(::kill(daemon_, SIGINT), 0);
  auto ended = proc::wait_exit(daemon_);
  daemon_ = 0;
  ASSERT_TRUE(static_cast<bool>(ended));
  EXPECT_EQ(ended->signal, SIGINT);
  // The lazy unmount then detaches what the daemon left.
  EXPECT_EQ(run({"fusermount3", "-uz", mnt.path()}).status, 0);
  EXPECT_EQ(mountinfo_line(mnt.path()), "");
}

TEST_F(KernelMount, SpooledFilesReachTheBucket) {
  server.put_object("/b1/report.bin", "");
  mount();
  const std::string file = home.write(".qorb/spool/b1/report.bin", "spooled bytes");
  // One tick of the daemon's 10 s period, and the file has settled by then;
  // the bound leaves room for a loaded machine.
  ASSERT_TRUE(test::eventually([&] { return !fs::exists(file); }, 40s)) << output();
  EXPECT_EQ(server.object("/b1/report.bin"), "spooled bytes");
  EXPECT_EQ(server.requests("PUT", "/b1/report.bin").size(), 1u);
}

// Callers held by a service that takes their requests and never answers:
// each one interrupted (Ctrl-C) ends at once, and the mount goes on.
TEST_F(KernelMount, InterruptedCallersOfASilentServiceEnd) {
  using Reply = StorageServer::Reply;
  server.on("GET", "/b1/objects", Reply::json("{}").after(120s));
  server.on("GET", "/b1/objects/late.bin/info", Reply::json("{}").after(120s));
  hold_object("held.bin");
  mount();
  // Killed and reaped whatever happens; a caller the daemon still holds
  // lets go only once the daemon is gone.
  struct Callers {
    pid_t& daemon;
    std::vector<pid_t> pids;
    ~Callers() {
      std::erase_if(pids, [](pid_t p) { return p <= 0; });  // reaped already
      if (pids.empty()) return;
      if (daemon > 0) ::kill(daemon, SIGKILL);
      for (pid_t p : pids) {
        ::kill(p, SIGKILL);
        (void)proc::wait(p);
      }
    }
  } callers{daemon_, {}};

  struct Round {
    const char* name;
    std::vector<std::vector<std::string>> argvs;
    std::string target;  // what each caller's request asks the service
    size_t requests;     // that target's requests once all are held
  };
  const Round rounds[] = {
      {"reads",
       {{"cat", path("held.bin")}, {"cat", path("held.bin")}, {"cat", path("held.bin")}},
       "/b1/held.bin",
       3},
      {"listing", {{"ls", mnt.path()}}, "/b1/objects", 1},
      {"lookup", {{"stat", path("late.bin")}}, "/b1/objects/late.bin/info", 1},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    callers.pids.clear();
    for (const auto& argv : round.argvs) {
      auto pid = proc::spawn(
          argv, {.in = proc::Stream::DevNull, .out = proc::Stream::DevNull, .err = proc::Stream::DevNull});
      ASSERT_TRUE(static_cast<bool>(pid)) << pid.error().text();
      callers.pids.push_back(*pid);
    }
    ASSERT_TRUE(
        test::eventually([&] { return server.requests("GET", round.target).size() == round.requests; }, 10s))
        << "requests that reached the service: " << server.requests("GET", round.target).size();
    for (pid_t p : callers.pids) ASSERT_EQ(::kill(p, SIGINT), 0);
    for (pid_t& p : callers.pids) {
      const auto ended = ended_within(p, 10s);
      ASSERT_TRUE(ended.has_value()) << "still held 10 s after its interrupt";
      p = 0;
      EXPECT_EQ(ended->signal, SIGINT);
    }
  }

  server.on("GET", "/b1/held.bin", Reply::text(200, "fresh"));
  EXPECT_EQ(run({"cat", path("held.bin")}).out, "fresh");
  EXPECT_TRUE(run({"cat", path("k1")}).out == k1);
  server.on("GET", "/b1/objects", Reply::json(R"({"objects":[{"key":"k1","size":"1"}]})"));
  test::RunResult ls = run({"ls", mnt.path()});
  EXPECT_EQ(ls.out, "k1\n") << ls.describe();
}

// Programs that catch a signal with SA_RESTART (a progress timer, say) read
// and look up through the mount as through a local file: the kernel tells
// the daemon of each signal, and the daemon goes on for a caller the signal
// does not end. Every request here is slow enough for the timer to fire
// within it.
TEST_F(KernelMount, CallersThatCatchSignalsGetTheirAnswers) {
  const std::string big = mount_random_bytes(4 << 20);
  server.put_object("/b1/big.bin", big);
  server.set_object_delay("/b1/big.bin", 20ms);
  server.on(
      "GET", "/b1/objects/slow.bin/info",
      StorageServer::Reply::json(R"({"key":"slow.bin","size":"1","lastModified":"1714564800"})").after(30ms));
  mount();
  // A handler with SA_RESTART every 5 ms; read(2) called bare, so that an
  // EINTR shows rather than being retried by Python.
  const std::string timer = R"(
import ctypes, os, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
signal.signal(signal.SIGALRM, lambda s, f: None)
signal.siginterrupt(signal.SIGALRM, False)
signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
)";
  const std::string reader = timer + R"(
fd = os.open(sys.argv[1], os.O_RDONLY)
buf = ctypes.create_string_buffer(1 << 18)
while True:
    n = libc.read(fd, buf, 1 << 18)
    if n < 0:
        sys.exit("read: " + os.strerror(ctypes.get_errno()))
    if n == 0:
        break
    sys.stdout.buffer.write(buf.raw[:n])
signal.setitimer(signal.ITIMER_REAL, 0)
)";
  const std::string looker = timer + R"(
for i in range(40):
    os.stat(sys.argv[1])
signal.setitimer(signal.ITIMER_REAL, 0)
)";
  test::RunResult read = run({"python3", "-c", reader, path("big.bin")});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_TRUE(read.out == big) << read.out.size() << " bytes";
  test::RunResult looked = run({"python3", "-c", looker, path("slow.bin")});
  EXPECT_EQ(looked.status, 0) << looked.err;
  EXPECT_EQ(looked.err, "");
}

// A lookup the service holds does not hold the folder: another file's
// stat, a listing and another lookup answer meanwhile.
TEST_F(KernelMount, AHeldLookupHoldsNoOtherName) {
  server.on("GET", "/b1/objects/late.bin/info", StorageServer::Reply::json("{}").after(120s));
  mount();
  auto held =
      proc::spawn({"stat", path("late.bin")},
                  {.in = proc::Stream::DevNull, .out = proc::Stream::DevNull, .err = proc::Stream::DevNull});
  ASSERT_TRUE(static_cast<bool>(held)) << held.error().text();
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      ::kill(pid, SIGKILL);
      (void)proc::wait(pid);
    }
  } reaped{*held};
  ASSERT_TRUE(
      test::eventually([&] { return server.requests("GET", "/b1/objects/late.bin/info").size() == 1; }, 10s));
  const auto started = std::chrono::steady_clock::now();
  test::RunResult other = run({"stat", "-c", "%s", path("k1")});
  EXPECT_EQ(other.out, std::to_string(k1.size()) + "\n") << other.describe();
  test::RunResult hidden = run({"cat", path("hidden.bin")});
  EXPECT_EQ(hidden.out, "found by name");
  test::RunResult ls = run({"ls", mnt.path()});
  EXPECT_THAT(ls.out, HasSubstr("k1\n")) << ls.describe();
  // Well within the service's call limit, which would end the held one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(ended_within(*held, 0ms) == std::nullopt) << "the held lookup ended";
}

// Programs that catch Ctrl-C or Ctrl-\ to stop cleanly (Python's
// KeyboardInterrupt, dd) stop at once while the service stalls, as on an
// NFS mount with `intr`: their read or lookup fails with EINTR and their
// handler runs.
TEST_F(KernelMount, CallersThatCatchCtrlCStopAtOnce) {
  server.on("GET", "/b1/objects/late.bin/info", StorageServer::Reply::json("{}").after(120s));
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string target;  // the request the caller waits on
    int signal;          // sent once that request has reached the service
    proc::Exit want;
    std::string err;  // part of what it says
  };
  const std::string quit = "import signal, sys\nsignal.signal(signal.SIGQUIT, lambda s, f: sys.exit(3))\n";
  // A progress timer's signal comes first and lets the read go on: the
  // Ctrl-C after it still ends it.
  const std::string timer =
      "import signal, sys\nsignal.signal(signal.SIGALRM, lambda s, f: None)\n"
      "signal.siginterrupt(signal.SIGALRM, False)\nsignal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)\n";
  const Case cases[] = {
      {"python read",
       {"python3", "-c", "import sys\nopen(sys.argv[1], 'rb').read()", path("held1.bin")},
       "/b1/held1.bin",
       SIGINT,
       {.status = 0, .signal = SIGINT},
       "KeyboardInterrupt"},
      {"python lookup",
       {"python3", "-c", "import os, sys\nos.stat(sys.argv[1])", path("late.bin")},
       "/b1/objects/late.bin/info",
       SIGINT,
       {.status = 0, .signal = SIGINT},
       "KeyboardInterrupt"},
      {"dd",
       {"dd", "if=" + path("held2.bin"), "of=/dev/null"},
       "/b1/held2.bin",
       SIGINT,
       {.status = 0, .signal = SIGINT},
       ""},
      {"python read with a timer",
       {"python3", "-c",
        timer + "try:\n    open(sys.argv[1], 'rb').read()\nfinally:\n    "
                "signal.setitimer(signal.ITIMER_REAL, 0)\n",
        path("heldT.bin")},
       "/b1/heldT.bin",
       SIGINT,
       {.status = 0, .signal = SIGINT},
       "KeyboardInterrupt"},
      {"python quit handler",
       {"python3", "-c", quit + "open(sys.argv[1], 'rb').read()", path("held3.bin")},
       "/b1/held3.bin",
       SIGQUIT,
       {.status = 3, .signal = 0},
       ""},
  };
  for (const char* key : {"held1.bin", "held2.bin", "held3.bin", "heldT.bin"}) hold_object(key);
  mount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err_file = home.file("caller.err");
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(err, 0);
    auto pid =
        proc::spawn(c.argv, {.in = proc::Stream::DevNull, .out = proc::Stream::DevNull, .err_fd = err});
    ::close(err);
    ASSERT_TRUE(static_cast<bool>(pid)) << pid.error().text();
    ASSERT_TRUE(test::eventually([&] { return server.requests("GET", c.target).size() == 1; }, 10s));
    ASSERT_EQ(::kill(*pid, c.signal), 0);
    const auto ended = ended_within(*pid, 5s);
    if (!ended) {
      ::kill(*pid, SIGKILL);
      (void)proc::wait(*pid);
    }
    ASSERT_TRUE(ended.has_value()) << "still held 5 s after its signal";
    EXPECT_EQ(ended->signal, c.want.signal);
    EXPECT_EQ(ended->status, c.want.status);
    EXPECT_THAT(test::read_file(err_file).value_or(""), HasSubstr(c.err));
  }
  // The mount goes on.
  EXPECT_TRUE(run({"cat", path("k1")}).out == k1);
}

// Ctrl-Z, then fg, in the middle of a read: the reader is stopped and goes
// on with the right bytes.
TEST_F(KernelMount, AReaderStoppedAndContinuedGetsItsBytes) {
  const std::string big = mount_random_bytes(2 << 20);
  server.put_object("/b1/big.bin", big);
  server.set_object_delay("/b1/big.bin", 10ms);
  mount();
  const std::string copy = home.write("big.copy", big);
  const std::string want = run({"sha256sum", copy}).out.substr(0, 64);
  const std::string out = home.file("sum.out");
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  auto pid = proc::spawn({"sha256sum", path("big.bin")},
                         {.in = proc::Stream::DevNull, .err = proc::Stream::DevNull, .out_fd = fd});
  ::close(fd);
  ASSERT_TRUE(static_cast<bool>(pid)) << pid.error().text();
  std::optional<proc::Exit> ended;
  for (int i = 0; i < 10 && !ended; ++i) {
    std::this_thread::sleep_for(50ms);
    ::kill(*pid, SIGSTOP);
    std::this_thread::sleep_for(50ms);
    ::kill(*pid, SIGCONT);
    ended = ended_within(*pid, 0ms);
  }
  if (!ended) ended = ended_within(*pid, 60s);
  if (!ended) {
    ::kill(*pid, SIGKILL);
    (void)proc::wait(*pid);
  }
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, 0);
  EXPECT_EQ(ended->status, 0);
  EXPECT_EQ(test::read_file(out).value_or("").substr(0, 64), want);
}

// An object replaced or deleted while a reader has it open: the reader
// gets an error, never the other version's bytes nor an early end; a new
// open reads the new version.
TEST_F(KernelMount, AReadNeverMixesTwoVersions) {
  mount();
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"replaced by a longer one", [&] { server.put_object("/b1/k1", k1 + "tail"); }},
      {"replaced by a shorter one", [&] { server.put_object("/b1/k1", k1.substr(0, 100000)); }},
      {"deleted", [&] { server.set_object_status("/b1/k1", 404); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.put_object("/b1/k1", k1);
    server.set_object_status("/b1/k1", 0);
    const int fd = ::open(path("k1").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string buf(65536, '\0');
    EXPECT_EQ(::pread(fd, buf.data(), buf.size(), 0), 65536);
    EXPECT_TRUE(buf == k1.substr(0, 65536));
    c.change();
    errno = 0;
    EXPECT_EQ(::pread(fd, buf.data(), buf.size(), 65536), -1);
    EXPECT_EQ(errno, EIO);
    ::close(fd);
  }
  server.set_object_status("/b1/k1", 0);
  server.put_object("/b1/k1", "new");
  EXPECT_EQ(run({"cat", path("k1")}).out, "new");
}

// 300 callers held by a service that never answers, killed at once: all
// end promptly, though only a few of their reads reach the service at a
// time and the others wait in the daemon's queue. No read holds a thread
// while it waits, neither those queued nor those sent (on one processor
// one thread waits for all).
TEST_F(KernelMount, ManyCallersOfASilentServiceEndWhenKilled) {
  hold_object("held.bin");
  mount(/*one_processor=*/true);
  // The daemon's threads at rest, once all that serves has started and
  // what a read starts has ended again.
  ASSERT_EQ(run({"cat", path("k1")}).out, k1);
  std::this_thread::sleep_for(4s);
  const size_t idle_threads = daemon_threads();
  // Killed and reaped whatever happens; a caller the daemon still holds
  // lets go only once the daemon is gone.
  std::vector<pid_t> pids;
  struct Reap {
    pid_t& daemon;
    std::vector<pid_t>& pids;
    ~Reap() {
      std::erase_if(pids, [](pid_t p) { return p <= 0; });
      if (pids.empty()) return;
      if (daemon > 0) ::kill(daemon, SIGKILL);
      for (pid_t p : pids) {
        ::kill(p, SIGKILL);
        (void)proc::wait(p);
      }
    }
  } reap{daemon_, pids};
  for (int i = 0; i < 300; ++i) {
    auto pid = proc::spawn(
        {"cat", path("held.bin")},
        {.in = proc::Stream::DevNull, .out = proc::Stream::DevNull, .err = proc::Stream::DevNull});
    ASSERT_TRUE(static_cast<bool>(pid)) << pid.error().text();
    pids.push_back(*pid);
  }
  // Every caller's lookup answered, so that they all wait on reads.
  ASSERT_TRUE(test::eventually(
      [&] { return server.requests("GET", "/b1/objects/held.bin/info").size() >= pids.size(); }, 30s))
      << server.requests("GET", "/b1/objects/held.bin/info").size() << " lookups";
  ASSERT_TRUE(test::eventually([&] { return !server.requests("GET", "/b1/held.bin").empty(); }, 10s));
  std::this_thread::sleep_for(1s);
  // The connection bound, and one thread that waits for every read (the
  // lookups' workers end once idle for a while).
  EXPECT_LE(server.requests("GET", "/b1/held.bin").size(), 8u);
  size_t waiting_threads = 0;
  EXPECT_TRUE(test::eventually([&] { return (waiting_threads = daemon_threads()) <= idle_threads + 1; }, 10s))
      << waiting_threads << " threads while the reads wait, " << idle_threads << " at rest";
  for (pid_t p : pids) ::kill(p, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  size_t left = 0;
  for (pid_t& p : pids) {
    const auto now = std::chrono::steady_clock::now();
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (ended_within(p, std::max(remaining, 0ms))) {
      p = 0;
    } else {
      ++left;
    }
  }
  EXPECT_EQ(left, 0u) << "callers still held 15 s after SIGKILL";
  // The mount goes on.
  EXPECT_TRUE(run({"cat", path("k1")}).out == k1);
}

// The kernel drops the connection (umount -f) while a read waits on a
// service that never answers: the daemon ends at once, whichever of its
// threads runs the read, rather than wait on the service.
TEST_F(KernelMount, ADroppedConnectionEndsTheDaemonDuringARead) {
  hold_object("held.bin");
  mount();
  auto cat =
      proc::spawn({"cat", path("held.bin")},
                  {.in = proc::Stream::DevNull, .out = proc::Stream::DevNull, .err = proc::Stream::DevNull});
  ASSERT_TRUE(static_cast<bool>(cat)) << cat.error().text();
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      (void)proc::wait(pid);
    }
  } reap{*cat};
  ASSERT_TRUE(test::eventually([&] { return !server.requests("GET", "/b1/held.bin").empty(); }, 10s));
  // Refused as busy (cat holds the file), but the connection is dropped.
  (void)run({"umount", "-f", mnt.path()});
  const auto ended = ended_within(daemon_, 20s);
  EXPECT_TRUE(ended.has_value()) << "the daemon still runs 20 s after its connection was dropped";
  if (ended) daemon_ = 0;
  (void)run({"fusermount3", "-uz", mnt.path()});
}

}  // namespace
}  // namespace rz::qorb::mount
