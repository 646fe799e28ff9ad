// The mount commands through the built program: real daemons started in the
// background, the registry they leave in HOME, and the unmount programs
// (the fake fusermount and sudo of tests/fakes/bin, first on PATH).
#include <dirent.h>
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "tests/fakes/storage_server.h"
#include "tests/support/qorb_mount_usage.h"
#include "tests/support/runner.h"
#include "tests/support/scoped.h"

namespace rz::test {
namespace {

using std::chrono::milliseconds;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

std::string fake_bin() {
  const char* src = std::getenv("RZ_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/fakes/bin";
}

std::string real_path(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? buf : p;
}

bool eventually(const std::function<bool()>& done, milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// Alive and not a zombie.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::string cmdline(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or(""); }

// The mount daemons running in working directory `dir`, registered or not.
std::vector<pid_t> daemons_in(const std::string& dir) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* e = ::readdir(proc)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || !running(pid) ||
        cmdline(pid).find(std::string("\0mount-daemon\0", 14)) == std::string::npos)
      continue;
    char cwd[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd);
    if (n > 0 && std::string(cwd, static_cast<size_t>(n)) == dir) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// Standard error without the storage tree's banner (up to its reset and
// blank line).
std::string after_banner(const std::string& err) {
  constexpr std::string_view kBannerEnd = "\x1b[0m\n\n";
  const auto end = err.find(kBannerEnd);
  return end == std::string::npos ? "<no banner>" : err.substr(end + kBannerEnd.size());
}

struct MountLine {
  std::string point;
  std::string type;
};

// /proc/self/mountinfo as mount points and file system types, in its order
// (a mount stacked on another comes after it).
std::vector<MountLine> mount_table() {
  std::vector<MountLine> table;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    rest >> type;
    table.push_back({point, type});
  }
  return table;
}

// The file system type mounted at `path`, "" when nothing is.
std::string mounted_type(const std::string& path) {
  for (const MountLine& m : mount_table()) {
    if (m.point == path) return m.type;
  }
  return "";
}

// The mount points at or under `dir` with the mount type `type` ("" for
// any), one line each, stacked ones repeated.
std::vector<std::string> mounts_under(const std::string& dir, const std::string& type = "") {
  std::vector<std::string> found;
  for (const MountLine& m : mount_table()) {
    const bool under = m.point == dir || m.point.rfind(dir + "/", 0) == 0;
    if (under && (type.empty() || m.type == type)) found.push_back(m.point);
  }
  return found;
}

size_t fuse_mounts_at(const std::string& path) { return mounts_under(path, "fuse.qorb-fuse").size(); }

// A temporary HOME whose configuration points at the fake storage server,
// and a working directory D for the relative mount paths. Its end unmounts
// whatever is left and kills the daemons the registry names, and any other
// daemon working in D.
struct MountWorld {
  fakes::StorageServer server;
  TempDir home;
  TempDir work;
  std::string d = real_path(work.path());
  std::string fusermount_log = home.file("fusermount.log");
  std::string sudo_log = home.file("sudo.log");
  std::map<std::string, std::optional<std::string>> env = {{"RZ_FAKE_FUSERMOUNT_LOG", fusermount_log},
                                                           {"RZ_FAKE_SUDO_LOG", sudo_log},
                                                           {"RZ_FAKE_SUDO_STATUS", "0"}};

  MountWorld() {
    home.write(".config/ruridez-evu/config.yaml",
               "qorb:\n  api_endpoint: " + server.endpoint() + "\n  token: t\n");
  }
  ~MountWorld() {
    const nlohmann::json left = entries();
    for (const auto& [path, entry] : left.items()) {
      std::system(("fusermount3 -uz '" + path + "' >/dev/null 2>&1").c_str());
      const pid_t pid = entry.value("pid", 0);
      if (pid > 0 && cmdline(pid).find("mount-daemon") != std::string::npos) ::kill(pid, SIGKILL);
    }
    for (const pid_t pid : daemons_in(d)) ::kill(pid, SIGKILL);
    // Mounts the registry no longer names (stacked, or left by a failed
    // test) go too.
    for (int i = 0; i < 16; ++i) {
      const auto left_mounted = mounts_under(d);
      if (left_mounted.empty()) break;
      for (const auto& point : left_mounted) {
        std::system(("fusermount3 -uz '" + point + "' >/dev/null 2>&1").c_str());
      }
    }
  }

  RunOptions options(const std::string& tz = "UTC") const {
    RunOptions o;
    o.home = home.path();
    o.cwd = d;
    o.tz = tz;
    o.path_prepend = {fake_bin()};
    o.env = env;
    o.time_limit = milliseconds(20000);
    return o;
  }
  RunResult qorb(std::vector<std::string> args, const std::string& tz = "UTC") const {
    args.insert(args.begin(), "qorb");
    return run_binary(args, options(tz));
  }
  std::string registry() const { return read_file(home.file(".qorb/mounts.json")).value_or(""); }
  nlohmann::json entries() const {
    auto j = nlohmann::json::parse(registry(), nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
  }
  pid_t pid_of(const std::string& path) const { return entries()[path].value("pid", 0); }
  std::string log(const std::string& path) const { return read_file(path).value_or(""); }
};

// The registry's text for one entry, created_at as it was written.
std::string one_entry(const std::string& path, const std::string& bucket, const std::string& type, pid_t pid,
                      const std::string& created_at) {
  return "{\n  \"" + path + "\": {\n    \"bucket\": \"" + bucket + "\",\n    \"mount_path\": \"" + path +
         "\",\n    \"type\": \"" + type + "\",\n    \"pid\": " + std::to_string(pid) +
         ",\n    \"created_at\": \"" + created_at + "\"\n  }\n}";
}

TEST(QorbMount, RegistersAndReturnsAtOnce) {
  struct Case {
    const char* tz;
    const char* zone;  // how created_at must end
  };
  for (const Case& c : {Case{"UTC", "Z"}, Case{"Etc/GMT-2", "+02:00"}}) {
    SCOPED_TRACE(c.tz);
    MountWorld w;
    RunResult r = w.qorb({"mount", "b1", "rel/mnt", "--type", "nfs"}, c.tz);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(r.elapsed, milliseconds(5000)) << "the daemon holds no pipe of ours";
    EXPECT_EQ(r.out, "Mounting bucket 'b1' to 'rel/mnt' using nfs...\nMount registered locally.\n");

    const std::string path = w.d + "/rel/mnt";
    const pid_t pid = w.pid_of(path);
    EXPECT_GT(pid, 0);
    const std::string created = w.entries()[path].value("created_at", "");
    EXPECT_TRUE(
        std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?)" +
                                             std::regex_replace(c.zone, std::regex(R"(\+)"), R"(\+)"))))
        << created;
    EXPECT_EQ(w.registry(), one_entry(path, "b1", "nfs", pid, created));

    struct stat st {};
    ASSERT_EQ(::stat(w.home.file(".qorb/mounts.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(w.home.file(".qorb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

TEST(QorbMount, EightAtOnceLoseNoEntry) {
  MountWorld w;
  RunOptions o = w.options();
  o.binary = "/bin/sh";
  o.env["RZ"] = release_binary();
  RunResult r = run_binary(
      {"-c",
       "for k in 1 2 3 4 5 6 7 8; do \"$RZ\" qorb mount b$k p$k --type nfs >/dev/null 2>&1 & done; wait"},
      o);
  ASSERT_EQ(r.status, 0) << r.describe();
  const auto entries = w.entries();
  ASSERT_EQ(entries.size(), 8u) << w.registry();
  for (int k = 1; k <= 8; ++k) {
    const std::string path = w.d + "/p" + std::to_string(k);
    ASSERT_TRUE(entries.contains(path)) << path;
    EXPECT_EQ(entries[path].value("bucket", ""), "b" + std::to_string(k));
    EXPECT_EQ(entries[path].value("type", ""), "nfs");
  }
}

TEST(QorbUnmount, LeavesProcessesThatAreNotItsDaemonAlone) {
  MountWorld w;
  auto sleeper = proc::spawn({"sleep", "60"});
  ASSERT_TRUE(sleeper);
  const pid_t other = *sleeper;
  ASSERT_TRUE(running(other));
  w.home.write(".qorb/mounts.json", "{\"" + w.d + "/s\": {\"bucket\": \"b\", \"mount_path\": \"" + w.d +
                                        "/s\", \"type\": \"fuse\", \"pid\": " + std::to_string(other) +
                                        "}, \"" + w.d + "/z\": {\"bucket\": \"b\", \"mount_path\": \"" + w.d +
                                        "/z\", \"type\": \"fuse\", \"pid\": 0}}");
  for (const char* m : {"s", "z"}) {
    SCOPED_TRACE(m);
    RunResult r = w.qorb({"unmount", m});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.signal, 0);
    EXPECT_THAT(r.out, HasSubstr("Cleanly unregistered mount.\n"));
  }
  EXPECT_TRUE(running(other));
  ::kill(other, SIGKILL);
  (void)proc::wait(other);
  EXPECT_EQ(w.registry(), "{}");
  EXPECT_EQ(w.log(w.fusermount_log), "-uz\n" + w.d + "/s\n--\n-uz\n" + w.d + "/z\n--\n");
}

// Another process holds the registry's lock (a writer stopped with Ctrl-Z):
// every registry command gives up after the wait, says why in one line and
// changes nothing; a mount starts no daemon.
// The wait is cut short for the test.
TEST(QorbMount, RegistryCommandsGiveUpOnALockHeldElsewhere) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string error;  // before the lock's text
  };
  const Case cases[] = {
      {{"mount", "list"}, "", ""},
      {{"unmount", "m"}, "Unmounting 'm'...\n", ""},
      {{"mount", "b2", "n", "--type", "nfs"},
       "Mounting bucket 'b2' to 'n' using nfs...\n",
       "failed to register mount: "},
  };
  MountWorld w;
  w.home.write(".qorb/mounts.json", one_entry(w.d + "/m", "b1", "xyz", 0, "2024-01-02T03:04:05Z"));
  const std::string before = w.registry();
  const std::string lock_file = w.home.file(".qorb/mounts.json.lock");
  auto held = files::FileLock::acquire(lock_file, milliseconds(0));
  ASSERT_TRUE(held) << held.error().text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunOptions o = w.options();
    o.env["RZ_MOUNT_REGISTRY_LOCK_WAIT_MS"] = "300";
    o.time_limit = milliseconds(10000);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "qorb");
    RunResult r = run_binary(args, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(after_banner(r.err),
              "Error: " + c.error + lock_file + ": still locked by another process after 300 ms\n");
    EXPECT_GE(r.elapsed, milliseconds(300));
    EXPECT_EQ(w.registry(), before);
    EXPECT_EQ(daemons_in(w.d), std::vector<pid_t>{});
    EXPECT_EQ(w.log(w.sudo_log), "") << "nothing mounted, nothing unmounted";
  }
}

// The registry is locked and read, the daemon started, but the entry cannot
// be written (the file is a link into a missing folder): the daemon is ended
// and whatever it mounted detached, so that nothing is left which `unmount`
// could not find.
TEST(QorbMount, AMountThatCannotBeSavedLeavesNothingBehind) {
  struct Case {
    const char* type;
    std::string fusermount;  // its log; <P> for the mount path
    std::string sudo;        // how its log ends
  };
  const Case cases[] = {
      {"fuse", "-uz\n<P>\n--\n", ""},
      {"nfs", "", "-n\numount\n-f\n<P>\n--\n-n\numount\n-l\n<P>\n--\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    if (std::string(c.type) == "fuse" && ::access("/dev/fuse", R_OK | W_OK) != 0) continue;
    MountWorld w;
    w.server.put_object("/b1/hello.txt", "hello\n");
    w.server.serve_bucket("b1", 1700000000);
    ASSERT_EQ(files::ensure_dir(w.home.file(".qorb"), 0755), std::nullopt);
    const std::string gone = w.home.file("gone/mounts.json");
    ASSERT_EQ(::symlink(gone.c_str(), w.home.file(".qorb/mounts.json").c_str()), 0);
    RunOptions o = w.options();
    o.env["RZ_FAKE_FUSERMOUNT_REAL"] = "1";
    RunResult r = run_binary({"qorb", "mount", "b1", "m", "--type", c.type}, o);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.out, std::string("Mounting bucket 'b1' to 'm' using ") + c.type + "...\n");
    const std::string err = after_banner(r.err);
    const std::string error_line = err.substr(0, err.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(error_line,
                                 std::regex("Error: failed to register mount: open " + w.home.file("gone") +
                                            R"(/\.mounts\.json\.tmp\d+: No such file or directory\n)")))
        << r.err;
    EXPECT_EQ(err.substr(error_line.size()), "") << "one line";

    const std::string path = w.d + "/m";
    auto fill = [&](std::string s) {
      for (size_t at; (at = s.find("<P>")) != std::string::npos;) s.replace(at, 3, path);
      return s;
    };
    EXPECT_EQ(daemons_in(w.d), std::vector<pid_t>{});
    EXPECT_EQ(mounted_type(path), "");
    EXPECT_EQ(w.log(w.fusermount_log), fill(c.fusermount));
    // Whatever the NFS daemon mounted first would come before the unmounts.
    EXPECT_THAT(w.log(w.sudo_log), EndsWith(fill(c.sudo)));
  }
}

TEST(QorbMount, FuseMountServesAndUnmounts) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
  MountWorld w;
  w.server.put_object("/b1/hello.txt", "hello from b1\n");
  w.server.serve_bucket("b1", 1700000000);

  RunResult r = w.qorb({"mount", "b1", "rel/mnt"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_LT(r.elapsed, milliseconds(5000));
  EXPECT_EQ(r.out, "Mounting bucket 'b1' to 'rel/mnt' using fuse...\nMount registered locally.\n");
  const std::string path = w.d + "/rel/mnt";
  const pid_t pid = w.pid_of(path);
  ASSERT_GT(pid, 0);
  std::string want;
  for (const std::string& a :
       {real_path(release_binary()), std::string("qorb"), std::string("mount-daemon"), std::string("--"),
        std::string("b1"), std::string("rel/mnt"), std::string("fuse")}) {
    want += a + '\0';
  }
  EXPECT_EQ(cmdline(pid), want);

  EXPECT_EQ(mounted_type(path), "fuse.qorb-fuse") << "up once mount returns";
  ASSERT_TRUE(eventually([&] { return mounted_type(path) == "fuse.qorb-fuse" || !running(pid); },
                         milliseconds(10000)));
  if (!running(pid) && mounted_type(path).empty()) {
    // Tell why from the daemon itself, run in the foreground.
    RunOptions o = w.options();
    o.time_limit = milliseconds(5000);
    RunResult why = run_binary({"qorb", "mount-daemon", "--", "b1", "rel/mnt", "fuse"}, o);
    FAIL() << "the FUSE daemon ended without mounting:\n" << why.describe();
  }
  EXPECT_EQ(read_file(path + "/hello.txt"), "hello from b1\n");

  RunOptions real = w.options();
  real.env["RZ_FAKE_FUSERMOUNT_REAL"] = "1";
  RunResult u = run_binary({"qorb", "unmount", "rel/mnt"}, real);
  EXPECT_EQ(u.status, 0) << u.describe();
  EXPECT_EQ(u.out, "Unmounting 'rel/mnt'...\nTerminating daemon PID " + std::to_string(pid) +
                       " for bucket b1...\nCleanly unregistered mount.\n");
  EXPECT_EQ(w.log(w.fusermount_log), "-uz\n" + path + "\n--\n");
  EXPECT_EQ(mounted_type(path), "");
  EXPECT_FALSE(running(pid)) << "unmount returns once its daemon has ended";
  EXPECT_EQ(w.registry(), "{}");

  RunResult again = w.qorb({"unmount", "rel/mnt"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "Unmounting 'rel/mnt'...\n");
  EXPECT_EQ(after_banner(again.err), "Error: mount path " + path + " not found in registry\n");
  EXPECT_EQ(w.log(w.fusermount_log), "-uz\n" + path + "\n--\n") << "no program ran";
}

// A FUSE mount that cannot come up is the command's failure, with the
// daemon's own error; nothing is registered, mounted or left running.
TEST(QorbMount, AFuseMountThatCannotComeUpFails) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
  struct Case {
    const char* name;
    std::string bucket;
    bool without_device;  // /dev/fuse an empty file in a mount namespace of its own
    std::string error;    // how the error line begins
  };
  const Case cases[] = {
      {"bucket that names no folder", "..", false, "Error: invalid path value for bucket: \"..\""},
      {"no FUSE device", "b1", true, "Error: failed to mount FUSE: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MountWorld w;
    w.server.serve_bucket("b1", 1700000000);
    RunOptions o = w.options();
    RunResult r;
    if (c.without_device) {
      o.binary = "/usr/bin/unshare";
      o.env["RZ"] = release_binary();
      o.env["EMPTY"] = w.home.write("empty", "");
      r = run_binary({"-m", "--propagation", "private", "/bin/sh", "-c",
                      "mount --bind \"$EMPTY\" /dev/fuse && exec \"$RZ\" qorb mount " + c.bucket + " m"},
                     o);
    } else {
      r = run_binary({"qorb", "mount", c.bucket, "m"}, o);
    }
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.out, "Mounting bucket '" + c.bucket + "' to 'm' using fuse...\n");
    const std::string err = after_banner(r.err);
    EXPECT_THAT(err, StartsWith(c.error));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
    EXPECT_EQ(w.registry(), "");
    EXPECT_EQ(daemons_in(w.d), std::vector<pid_t>{});
    EXPECT_EQ(mounted_type(w.d + "/m"), "");
  }
}

// Bucket b1 holding hello.txt, for mounts that the real fusermount3 takes
// down.
struct FuseWorld : MountWorld {
  FuseWorld() {
    env["RZ_FAKE_FUSERMOUNT_REAL"] = "1";
    server.put_object("/b1/hello.txt", "hello from b1\n");
    server.serve_bucket("b1", 1700000000);
  }
};

// The daemon of a FUSE mount killed: its dead mount ("Transport endpoint
// is not connected") is cleared and the bucket mounted afresh.
TEST(QorbMount, AMountWhoseDaemonDiedIsMountedAgain) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
  FuseWorld w;
  const std::string path = w.d + "/m";
  ASSERT_EQ(w.qorb({"mount", "b1", "m"}).status, 0);
  const pid_t dead = w.pid_of(path);
  ASSERT_TRUE(eventually([&] { return fuse_mounts_at(path) == 1; }, milliseconds(10000)));
  ASSERT_EQ(::kill(dead, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !running(dead); }, milliseconds(10000)));
  struct stat st {};
  ASSERT_TRUE(
      eventually([&] { return ::stat(path.c_str(), &st) != 0 && errno == ENOTCONN; }, milliseconds(10000)));

  RunResult again = w.qorb({"mount", "b1", "m"});
  EXPECT_EQ(again.status, 0) << again.describe();
  EXPECT_EQ(again.out, "Mounting bucket 'b1' to 'm' using fuse...\nMount registered locally.\n");
  EXPECT_EQ(read_file(path + "/hello.txt"), "hello from b1\n");
  EXPECT_EQ(fuse_mounts_at(path), 1u) << "the dead one is gone";
  EXPECT_NE(w.pid_of(path), dead);

  EXPECT_EQ(w.qorb({"unmount", "m"}).status, 0);
  EXPECT_EQ(fuse_mounts_at(path), 0u);
  EXPECT_TRUE(eventually([&] { return daemons_in(w.d).empty(); }, milliseconds(10000)));
}

// Two mounts at one path (one the registry does not know, left by an older
// build that stacked them): one unmount leaves nothing mounted there and no
// daemon of either running.
TEST(QorbUnmount, TwoMountsAtOnePathGoWithOneUnmount) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
  FuseWorld w;
  const std::string path = w.d + "/m";
  RunOptions o = w.options();
  o.binary = "/bin/sh";
  o.env["RZ"] = release_binary();
  // A bare daemon first, then the registered mount on top of it.
  ASSERT_EQ(run_binary({"-c", "mkdir -p m && (\"$RZ\" qorb mount-daemon -- b1 m fuse >/dev/null 2>&1 &)"}, o)
                .status,
            0);
  ASSERT_TRUE(eventually([&] { return fuse_mounts_at(path) == 1; }, milliseconds(10000)));
  ASSERT_EQ(w.qorb({"mount", "b1", "m"}).status, 1) << "refused over a live mount";
  // Where the older build put the second one.
  ASSERT_EQ(run_binary({"-c", "(\"$RZ\" qorb mount-daemon -- b1 m fuse >/dev/null 2>&1 &)"}, o).status, 0);
  ASSERT_TRUE(eventually([&] { return fuse_mounts_at(path) == 2; }, milliseconds(10000)));
  ASSERT_EQ(daemons_in(w.d).size(), 2u);
  const pid_t top = daemons_in(w.d).back();
  w.home.write(".qorb/mounts.json", one_entry(path, "b1", "fuse", top, "2024-01-02T03:04:05Z"));
  ASSERT_EQ(fuse_mounts_at(path), 2u);
  ASSERT_EQ(daemons_in(w.d).size(), 2u);

  RunResult u = w.qorb({"unmount", "m"});
  EXPECT_EQ(u.status, 0) << u.describe();
  EXPECT_EQ(u.out, "Unmounting 'm'...\nTerminating daemon PID " + std::to_string(top) +
                       " for bucket b1...\nCleanly unregistered mount.\n");
  EXPECT_EQ(fuse_mounts_at(path), 0u);
  EXPECT_TRUE(eventually([&] { return daemons_in(w.d).empty(); }, milliseconds(10000)));
  EXPECT_EQ(w.registry(), "{}");
}

// The flags given to `mount` are the daemon's settings too: the usual file
// names a dead endpoint and a wrong token, the command line the right ones
// (or a file of its own that does).
TEST(QorbMount, SettingsGivenReachTheDaemon) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
  for (const bool by_file : {false, true}) {
    SCOPED_TRACE(by_file ? "--config" : "--api-endpoint and --token");
    FuseWorld w;
    w.home.write(".config/ruridez-evu/config.yaml",
                 "qorb:\n  api_endpoint: http://127.0.0.1:1\nglobal:\n  token: wrong\n");
    w.work.write("own.yaml", "qorb:\n  api_endpoint: " + w.server.endpoint() + "\nglobal:\n  token: right\n");
    const std::string path = w.d + "/m";
    RunResult r =
        by_file ? w.qorb({"mount", "b1", "m", "--config", "own.yaml"})
                : w.qorb({"mount", "b1", "m", "--api-endpoint", w.server.endpoint(), "--token", "right"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(read_file(path + "/hello.txt"), "hello from b1\n");
    const auto gets = w.server.requests("GET", "/b1/hello.txt");
    ASSERT_FALSE(gets.empty());
    for (const auto& get : gets) EXPECT_EQ(get.header("Authorization"), "Bearer right");
    EXPECT_THAT(cmdline(w.pid_of(path)), testing::Not(HasSubstr("right"))) << "no token on its command line";
    EXPECT_EQ(w.qorb({"unmount", "m"}).status, 0);
  }
}

// One mount per folder, however it is spelt: through a link to it or by its
// own name, a second mount is refused in one line, and either spelling
// takes the mount down.
TEST(QorbMount, OneMountPerFolderWhateverItsSpelling) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
  FuseWorld w;
  const std::string path = w.d + "/m";
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  ASSERT_EQ(::symlink("m", (w.d + "/link").c_str()), 0);
  struct Round {
    std::string mount_as, again_as, unmount_as;
  };
  for (const Round& round :
       {Round{"link", "m", "link"}, Round{"m", "link", "link"}, Round{"link", "link", "m"}}) {
    SCOPED_TRACE(round.mount_as + " " + round.again_as + " " + round.unmount_as);
    RunResult r = w.qorb({"mount", "b1", round.mount_as});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(w.entries().contains(path)) << w.registry();
    RunResult again = w.qorb({"mount", "b1", round.again_as});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(after_banner(again.err),
              "Error: mount path " + path + " is already mounted; unmount it first\n");
    EXPECT_EQ(fuse_mounts_at(path), 1u);
    EXPECT_EQ(daemons_in(w.d).size(), 1u);

    RunResult u = w.qorb({"unmount", round.unmount_as});
    EXPECT_EQ(u.status, 0) << u.describe();
    EXPECT_EQ(fuse_mounts_at(path), 0u);
    EXPECT_EQ(daemons_in(w.d), std::vector<pid_t>{});
    EXPECT_EQ(w.registry(), "{}");
  }
}

// A script mounts, then is interrupted (Ctrl-C reaches its whole process
// group): the mount serves on.
TEST(QorbMount, OutlivesAnInterruptedScript) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
  FuseWorld w;
  const std::string path = w.d + "/m";
  RunOptions o = w.options();
  o.binary = "/usr/bin/setsid";
  o.env["RZ"] = release_binary();
  // setsid: the group that gets the interrupt is the script's alone.
  RunResult r = run_binary(
      {"-w", "/bin/sh", "-c", "\"$RZ\" qorb mount b1 m >/dev/null 2>&1 && kill -INT 0; sleep 30"}, o);
  EXPECT_FALSE(r.timed_out) << "the interrupt ends the script";
  const pid_t pid = w.pid_of(path);
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(running(pid));
  EXPECT_EQ(read_file(path + "/hello.txt"), "hello from b1\n");
  EXPECT_EQ(w.qorb({"unmount", "m"}).status, 0);
}

// The service cannot serve the bucket: the command fails with its error in
// one line, and nothing is mounted, registered or left running.
TEST(QorbMount, ABucketTheServiceRefusesIsNotMounted) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
  for (const int status : {401, 403, 404, 503}) {
    SCOPED_TRACE(status);
    FuseWorld w;
    w.server.on("GET", "/b1/objects?max_keys=1", fakes::StorageServer::Reply::text(status, "refused"));
    RunResult r = w.qorb({"mount", "b1", "m"});
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.out, "Mounting bucket 'b1' to 'm' using fuse...\n");
    const std::string err = after_banner(r.err);
    EXPECT_THAT(err, StartsWith("Error: "));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(w.registry(), "");
    EXPECT_EQ(daemons_in(w.d), std::vector<pid_t>{});
    EXPECT_EQ(mounts_under(w.d), std::vector<std::string>{});
  }
}

TEST(QorbMount, NfsMountUnderAnInterruptIgnoringParent) {
  MountWorld w;
  w.server.put_object("/b2/a.txt", "a");
  w.server.serve_bucket("b2", 1700000000);
  w.home.write(".qorb/mounts.json", one_entry(w.d + "/x", "b1", "xyz", 0, "2024-01-02T03:04:05Z"));

  // A background job of a script: SIGINT ignored by everything it starts,
  // unless the daemon puts the default back.
  RunOptions o = w.options();
  o.binary = "/bin/sh";
  o.env["RZ"] = release_binary();
  RunResult r = run_binary({"-c", "trap '' INT; exec \"$RZ\" qorb mount b2 n1 --type nfs"}, o);
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "Mounting bucket 'b2' to 'n1' using nfs...\nMount registered locally.\n");
  const std::string path = w.d + "/n1";
  const pid_t pid = w.pid_of(path);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(
      eventually([&] { return w.log(w.sudo_log).find(path) != std::string::npos; }, milliseconds(10000)))
      << "the daemon mounts the absolute path: " << w.log(w.sudo_log);
  ASSERT_TRUE(running(pid)) << "the NFS daemon serves on";

  RunResult list = w.qorb({"mount", "list"});
  EXPECT_EQ(list.out, "Active Mounts (2):\n- " + path + " (Bucket: b2, PID: " + std::to_string(pid) +
                          ", Type: nfs)\n- " + w.d + "/x (Bucket: b1, PID: 0, Type: xyz)\n");

  const std::string mounted = w.log(w.sudo_log);
  RunResult u = w.qorb({"unmount", "n1"});
  EXPECT_EQ(u.status, 0) << u.describe();
  EXPECT_EQ(u.out, "Unmounting 'n1'...\nTerminating daemon PID " + std::to_string(pid) +
                       " for bucket b2...\nCleanly unregistered mount.\n");
  EXPECT_EQ(w.log(w.sudo_log),
            mounted + "-n\numount\n-f\n" + path + "\n--\n-n\numount\n-l\n" + path + "\n--\n");
  EXPECT_TRUE(eventually([&] { return !running(pid); }, milliseconds(2000)))
      << "the interrupt ends the daemon";
  EXPECT_TRUE(w.entries().contains(w.d + "/x"));
  EXPECT_FALSE(w.entries().contains(path));
}

}  // namespace
}  // namespace rz::test
