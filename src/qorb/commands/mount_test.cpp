#include "qorb/commands/mount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>

#include "core/process.h"
#include "qorb/mount/registry.h"
#include "tests/support/qorb_bench.h"
#include "tests/support/qorb_mount_usage.h"

namespace rz::qorb {
namespace {

using testing::IsEmpty;
using testing::StartsWith;

std::string fake_bin() {
  const char* src = std::getenv("RZ_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/fakes/bin";
}

std::string cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

using test::kMountUsage;

// Standard error after the banner for a wrong command line: its error
// line, the command's usage and a blank line.
std::string failure(const std::string& error_line, const std::string& usage) {
  return error_line + "\n" + usage + "\n";
}

// The storage tree in a temporary HOME and working directory, with the fake
// sudo standing in for the daemon program (it logs its arguments and exits)
// and the fake unmount programs first on PATH, logging to files in HOME.
struct MountBench {
  test::QorbBench b;
  test::TempDir work;
  test::ScopedCwd in{work.path()};
  std::string d = cwd();
  std::string daemon_log = b.home().file("daemon.log");
  std::string sudo_log = b.home().file("sudo.log");
  std::string fusermount_log = b.home().file("fusermount.log");

  MountBench() {
    b.tree->mount_program = fake_bin() + "/fake-mount-daemon";
    b.bench.set_env("RZ_FAKE_DAEMON_LOG", daemon_log);
    b.tree->seams.now = [] { return std::chrono::system_clock::from_time_t(1700000000); };
    b.bench.set_env(
        "PATH", fake_bin() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    b.bench.set_env("RZ_FAKE_FUSERMOUNT_LOG", fusermount_log);
    ::tzset();
    // The buckets a FUSE mount checks before it starts its daemon.
    b.bench.set_env("QORB_API_ENDPOINT", b.server.endpoint());
    for (const char* bucket : {"b1", "b2", "--help"}) b.server.serve_bucket(bucket, 1700000000);
  }
  // The "daemon" of the last mount writes its log once it ran: wait for it.
  std::string daemon_argv(int64_t pid) {
    if (pid > 0) (void)proc::wait(static_cast<pid_t>(pid));
    return test::read_file(daemon_log).value_or("");
  }
  std::string log(const std::string& path) { return test::read_file(path).value_or(""); }
  mount::Registry registry() { return *mount::Registry::open_in(b.home().path()); }
  std::string registry_file() { return log(b.home().file(".qorb/mounts.json")); }
};

TEST(Mount, Run) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> home;  // files in HOME beforehand
    std::map<std::string, std::string> work;  // files in the working directory beforehand
    std::string out;
    std::string err;           // the error line, without its line end; "" for none
    std::string daemon;        // the daemon's arguments after the program, a line each; "" when not started
    std::string bucket, type;  // the entry registered under <D>/m, if any
    std::string says;          // how the stand-in daemon answers (RZ_FAKE_DAEMON_MOUNT)
    bool usage = false;        // a wrong command line: the usage follows the error line
    std::vector<fakes::StorageServer::Reply> listing = {};  // the bucket check's answers, when scripted
  };
  const std::string kStarted = "Mounting bucket 'b1' to 'm' using fuse...\n";
  const Case cases[] = {
      {"default type",
       {"b1", "m"},
       {},
       {},
       kStarted + "Mount registered locally.\n",
       "",
       "qorb\nmount-daemon\n--\nb1\nm\nfuse\n--\n",
       "b1",
       "fuse"},
      {"path as typed",
       {"--type", "nfs", "b2", "./x/../m/"},
       {},
       {},
       "Mounting bucket 'b2' to './x/../m/' using nfs...\nMount registered locally.\n",
       "",
       "qorb\nmount-daemon\n--\nb2\n./x/../m/\nnfs\n--\n",
       "b2",
       "nfs"},
      {"path through a link: the daemon gets it resolved",
       {"b1", "link"},
       {},
       {{"m/.keep", ""}},
       "Mounting bucket 'b1' to 'link' using fuse...\nMount registered locally.\n",
       "Warning: <D>/m is not empty; its files are hidden while the bucket is mounted there",
       "qorb\nmount-daemon\n--\nb1\n<D>/m\nfuse\n--\n",
       "b1",
       "fuse"},
      {"unknown type",
       {"--type", "nope", "b1", "m"},
       {},
       {},
       "",
       "Error: unsupported mount type: nope (fuse or nfs)",
       "",
       "",
       "",
       "",
       true},
      {"letter case counts",
       {"--type", "NFS", "b1", "m"},
       {},
       {},
       "",
       "Error: unsupported mount type: NFS (fuse or nfs)",
       "",
       "",
       "",
       "",
       true},
      {"dashes never reach the daemon as flags",
       {"--", "--help", "m"},
       {},
       {},
       "Mounting bucket '--help' to 'm' using fuse...\nMount registered locally.\n",
       "",
       "qorb\nmount-daemon\n--\n--help\nm\nfuse\n--\n",
       "--help",
       "fuse"},
      {"replaces an entry",
       {"b1", "m"},
       {{".qorb/mounts.json", R"({"/elsewhere": {}})"}},
       {},
       kStarted + "Mount registered locally.\n",
       "",
       "qorb\nmount-daemon\n--\nb1\nm\nfuse\n--\n",
       "b1",
       "fuse"},
      {"mount point cannot be made",
       {"b1", "m/sub"},
       {},
       {{"m", "a file"}},
       "Mounting bucket 'b1' to 'm/sub' using fuse...\n",
       "Error: failed to create mount point: mkdir m: not a directory",
       "",
       "",
       ""},
      // A mount that cannot be registered starts no daemon.
      {"registry unreadable",
       {"b1", "m"},
       {{".qorb/mounts.json", "{"}},
       {},
       kStarted,
       "Error: failed to register mount: unexpected end of JSON input",
       "",
       "",
       ""},
      // A FUSE mount counts once its daemon says it is up; a daemon that
      // fails, ends or keeps silent registers nothing.
      {"daemon's own failure",
       {"b1", "m"},
       {},
       {},
       kStarted,
       "Error: failed to mount FUSE: open /dev/fuse: No such file or directory",
       "qorb\nmount-daemon\n--\nb1\nm\nfuse\n--\n",
       "",
       "",
       "error:failed to mount FUSE: open /dev/fuse: No such file or directory"},
      {"daemon ends without a word",
       {"b1", "m"},
       {},
       {},
       kStarted,
       "Error: failed to start daemon: it ended with status 2 before mounting",
       "qorb\nmount-daemon\n--\nb1\nm\nfuse\n--\n",
       "",
       "",
       "dies"},
      {"daemon keeps silent",
       {"b1", "m"},
       {},
       {},
       kStarted,
       "Error: failed to start daemon: no mount after 300 ms",
       "qorb\nmount-daemon\n--\nb1\nm\nfuse\n--\n",
       "",
       "",
       "silent"},
      {"only FUSE daemons are waited for",
       {"--type", "nfs", "b2", "m"},
       {},
       {},
       "Mounting bucket 'b2' to 'm' using nfs...\nMount registered locally.\n",
       "",
       "qorb\nmount-daemon\n--\nb2\nm\nnfs\n--\n",
       "b2",
       "nfs",
       "silent"},
      // The service refuses the bucket or cannot be reached: no daemon.
      {"token refused",
       {"b1", "m"},
       {},
       {},
       kStarted,
       "Error: HTTP 401: bad token",
       "",
       "",
       "",
       "",
       false,
       {fakes::StorageServer::Reply::text(401, "bad token")}},
      {"bucket forbidden",
       {"b1", "m"},
       {},
       {},
       kStarted,
       "Error: HTTP 403: not yours",
       "",
       "",
       "",
       "",
       false,
       {fakes::StorageServer::Reply::text(403, "not yours")}},
      {"bucket missing",
       {"b1", "m"},
       {},
       {},
       kStarted,
       "Error: HTTP 404: no such bucket",
       "",
       "",
       "",
       "",
       false,
       {fakes::StorageServer::Reply::text(404, "no such bucket")}},
      {"service unavailable",
       {"b1", "m"},
       {},
       {},
       kStarted,
       "Error: HTTP 503: later",
       "",
       "",
       "",
       "",
       false,
       {fakes::StorageServer::Reply::text(503, "later")}},
      {"service not there",
       {"--api-endpoint", "http://127.0.0.1:1", "b1", "m"},
       {},
       {},
       kStarted,
       "Error: Get \"http://127.0.0.1:1/b1/objects?max_keys=1\": Failed to connect to 127.0.0.1 port 1...",
       "",
       "",
       "",
       ""},
      {"registry directory blocked",
       {"b1", "m"},
       {{".qorb", "a file"}},
       {},
       kStarted,
       "Error: failed to init mount registry: mkdir <HOME>/.qorb: not a directory",
       "",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MountBench m;
    for (const auto& [path, data] : c.home) m.b.home().write(path, data);
    for (const auto& [path, data] : c.work) m.work.write(path, data);
    if (!c.says.empty()) m.b.bench.set_env("RZ_FAKE_DAEMON_MOUNT", c.says);
    if (c.says == "silent") m.b.tree->mount_wait = std::chrono::milliseconds(300);
    if (!c.listing.empty()) m.b.server.on("GET", "/b1/objects?max_keys=1", c.listing);
    if (std::find(c.args.begin(), c.args.end(), "link") != c.args.end()) {
      std::filesystem::create_symlink("m", m.work.file("link"));
    }
    auto fill = [&](std::string s) {
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"<HOME>", m.b.home().path()},
                                     std::pair<std::string, std::string>{"<D>", m.d}}) {
        for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
      }
      return s;
    };

    std::vector<std::string> line = {"mount"};
    line.insert(line.end(), c.args.begin(), c.args.end());
    test::TreeRun r = m.b.run_bare(line);
    EXPECT_EQ(r.out, c.out);
    // Registered, status 0; else status 1, with a runtime error in one line.
    EXPECT_EQ(r.exit_status, c.bucket.empty() ? 1 : 0);
    if (c.usage) {
      EXPECT_EQ(r.err_after_banner, failure(c.err, kMountUsage));
    } else if (c.err.ends_with("...")) {  // the rest is the transport's to word
      EXPECT_THAT(r.err_after_banner, StartsWith(c.err.substr(0, c.err.size() - 3)));
      EXPECT_EQ(std::count(r.err_after_banner.begin(), r.err_after_banner.end(), '\n'), 1);
    } else {
      EXPECT_EQ(r.err_after_banner, c.err.empty() ? "" : fill(c.err) + "\n");
    }
    if (c.bucket.empty()) {
      auto before = c.home.find(".qorb/mounts.json");
      EXPECT_EQ(m.registry_file(), before == c.home.end() ? "" : before->second) << "no entry written";
      EXPECT_EQ(m.log(m.daemon_log), c.daemon);
      continue;
    }
    auto entry = m.registry().get(m.d + "/m");
    ASSERT_TRUE(entry) << entry.error().text();
    EXPECT_EQ(entry->bucket, c.bucket);
    EXPECT_EQ(entry->type, c.type);
    EXPECT_EQ(entry->mount_path, m.d + "/m");
    EXPECT_EQ(entry->created_at, "2023-11-14T22:13:20Z");
    EXPECT_GT(entry->pid, 0);
    EXPECT_EQ(m.daemon_argv(entry->pid), fill(c.daemon));
    EXPECT_EQ(m.registry().list()->size(), c.home.empty() ? 1u : 2u);
  }
}

// A daemon that cannot be started: the failure in one line, and the
// registry left alone.
TEST(Mount, DaemonThatCannotStart) {
  MountBench m;
  const std::string missing = m.work.file("missing/program");
  m.b.tree->mount_program = missing;
  test::TreeRun r = m.b.run_bare({"mount", "b1", "m"});
  EXPECT_EQ(r.out, "Mounting bucket 'b1' to 'm' using fuse...\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err_after_banner,
            "Error: failed to start daemon: starting " + missing + ": No such file or directory\n");
  EXPECT_EQ(m.registry_file(), "");
}

TEST(Mount, ArgumentCountsAndSubCommandNames) {
  MountBench m;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case bad[] = {
      {{"mount", "b1"}, "Error: accepts 2 arg(s), received 1\nUsage:\n  ruridez-evu qorb mount [bucket]"},
      {{"mount", "b1", "m", "x"},
       "Error: accepts 2 arg(s), received 3\nUsage:\n  ruridez-evu qorb mount [bucket]"},
      {{"unmount"}, "Error: accepts 1 arg(s), received 0\nUsage:\n  ruridez-evu qorb unmount [mount-path]"},
      {{"unmount", "a", "b"},
       "Error: accepts 1 arg(s), received 2\nUsage:\n  ruridez-evu qorb unmount [mount-path]"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.args.size());
    test::TreeRun r = m.b.run_bare(c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(c.err)) << "no banner before the usage";
  }
  EXPECT_EQ(m.log(m.daemon_log), "");

  // "list" after the bucket is a mount path; first, it is the listing.
  test::TreeRun mounted = m.b.run_bare({"mount", "b1", "list", "--type", "nfs"});
  EXPECT_EQ(mounted.exit_status, 0);
  auto entry = m.registry().get(m.d + "/list");
  ASSERT_TRUE(entry);
  EXPECT_EQ(m.daemon_argv(entry->pid), "qorb\nmount-daemon\n--\nb1\nlist\nnfs\n--\n");
  test::TreeRun listed = m.b.run_bare({"mount", "list", "/mnt/x", "more"});
  EXPECT_EQ(listed.exit_status, 0);
  EXPECT_EQ(listed.out, "Active Mounts (1):\n- " + m.d +
                            "/list (Bucket: b1, PID: " + std::to_string(entry->pid) + ", Type: nfs)\n");
}

TEST(MountList, Run) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // mounts.json; nullopt: none
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"no registry", std::nullopt, "Active Mounts (0):\n", ""},
      {"null", "null", "Active Mounts (0):\n", ""},
      {"by path",
       R"({"/z": {"bucket": "b2", "mount_path": "/z", "type": "nfs", "pid": 7},
           "/a": {"bucket": "b1", "mount_path": "/a", "type": "fuse", "pid": 8}})",
       "Active Mounts (2):\n- /a (Bucket: b1, PID: 8, Type: fuse)\n- /z (Bucket: b2, PID: 7, Type: nfs)\n",
       ""},
      {"not JSON", "{", "", "Error: unexpected end of JSON input\n"},
      {"wrong type", R"({"/a": {"pid": "7"}})", "",
       "Error: json: cannot unmarshal string into field pid of type int\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MountBench m;
    if (c.file) m.b.home().write(".qorb/mounts.json", *c.file);
    test::TreeRun r = m.b.run_bare({"mount", "list"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.err_after_banner, c.err);
    struct stat st {};
    ASSERT_EQ(::stat(m.b.home().file(".qorb").c_str(), &st), 0) << "opening makes the directory";
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(m.registry_file(), c.file.value_or("")) << "listing never writes";
  }
}

TEST(Unmount, Run) {
  // Stand-ins for processes an entry may name: one that must survive.
  auto sleeper = proc::spawn({"sleep", "60"});
  ASSERT_TRUE(sleeper);
  const std::string other = std::to_string(*sleeper);
  struct Case {
    const char* name;
    std::string entry;  // the registered value under <D>/m, "<D>" for the directory
    std::string out;
    std::string err;
    std::string fusermount, sudo;  // the programs' logs
  };
  const std::string kFuse = R"({"bucket": "b1", "mount_path": "<D>/m", "type": "fuse", "pid": )";
  const std::string kLines = "Unmounting 'm/'...\nTerminating daemon PID ";
  const Case cases[] = {
      {"pid of an unrelated process", kFuse + other + "}",
       kLines + other + " for bucket b1...\nCleanly unregistered mount.\n", "", "-uz\n<D>/m\n--\n", ""},
      {"pid zero", kFuse + "0}", kLines + "0 for bucket b1...\nCleanly unregistered mount.\n", "",
       "-uz\n<D>/m\n--\n", ""},
      {"pid minus one", kFuse + "-1}", kLines + "-1 for bucket b1...\nCleanly unregistered mount.\n", "",
       "-uz\n<D>/m\n--\n", ""},
      {"no pid", R"({"bucket": "b1", "mount_path": "<D>/m", "type": "fuse"})",
       kLines + "0 for bucket b1...\nCleanly unregistered mount.\n", "", "-uz\n<D>/m\n--\n", ""},
      {"nfs", R"({"bucket": "b2", "mount_path": "<D>/m", "type": "nfs", "pid": 0})",
       kLines + "0 for bucket b2...\nCleanly unregistered mount.\n", "", "",
       "-n\numount\n-f\n<D>/m\n--\n-n\numount\n-l\n<D>/m\n--\n"},
      {"other type is a FUSE mount", R"({"bucket": "b2", "mount_path": "<D>/m", "type": "NFS", "pid": 0})",
       kLines + "0 for bucket b2...\nCleanly unregistered mount.\n", "", "-uz\n<D>/m\n--\n", ""},
      {"path not absolute runs no program",
       R"({"bucket": "b1", "mount_path": "-a", "type": "nfs", "pid": 0})",
       kLines + "0 for bucket b1...\nCleanly unregistered mount.\n", "", "", ""},
      {"unknown path", "", "Unmounting 'm/'...\n", "Error: mount path <D>/m not found in registry\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MountBench m;
    auto fill = [&](std::string s) {
      for (size_t at; (at = s.find("<D>")) != std::string::npos;) s.replace(at, 3, m.d);
      return s;
    };
    const std::string kept = R"("/kept": {"bucket": "k", "mount_path": "/kept", "type": "fuse", "pid": 0})";
    m.b.home().write(".qorb/mounts.json",
                     "{" + kept + (c.entry.empty() ? "" : ", " + fill("\"<D>/m\": " + c.entry)) + "}");
    m.b.bench.set_env("RZ_FAKE_SUDO_LOG", m.sudo_log);
    m.b.bench.set_env("RZ_FAKE_SUDO_STATUS", "0");

    test::TreeRun r = m.b.run_bare({"unmount", "m/"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.err_after_banner, fill(c.err));
    EXPECT_EQ(m.log(m.fusermount_log), fill(c.fusermount));
    EXPECT_EQ(m.log(m.sudo_log), fill(c.sudo));
    auto left = m.registry().list();
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ((*left)[0].mount_path, "/kept");
  }
  EXPECT_EQ(::kill(*sleeper, 0), 0) << "the unrelated process was left alone";
  EXPECT_EQ(::waitpid(*sleeper, nullptr, WNOHANG), 0);
  ::kill(*sleeper, SIGKILL);
  (void)proc::wait(*sleeper);
}

// A stand-in daemon with a real /proc entry: the shell runs the script
// "qorb" of the working directory, so its command line is
// `<shell> qorb mount-daemon -- <bucket> <path> <type>` and its executable
// the shell's. Unmount interrupts the FUSE daemons that serve the path,
// the registered one and one the registry lost to a later mount, and no
// other process, and returns once they have ended.
TEST(Unmount, InterruptsOnlyDaemonsOfThePath) {
  char shell[4096];
  ASSERT_NE(::realpath("/bin/sh", shell), nullptr);
  struct Case {
    const char* name;
    std::string mounted;             // the path the daemon serves, as typed
    std::string edit_from, edit_to;  // a change to the registry's text
    bool interrupted;
  };
  const Case cases[] = {
      {"its daemon", "./rel//m", "", "", true},
      {"entry names another bucket: a daemon of the path all the same", "./rel//m", "\"b1\"", "\"b9\"", true},
      {"entry's pid serves another path", "other", "/other\"", "/rel/m\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MountBench m;
    m.b.tree->mount_program = shell;
    // The stand-in says it is up once its trap is set: an interrupt sent
    // before that would end it the default way, whatever unmount did.
    m.work.write("qorb",
                 "trap 'sleep 0.3; echo \"$*\" > interrupted; exit 0' INT\n"
                 "printf 'FUSE mount started at %s for bucket %s\\n' \"$4\" \"$3\"\n"
                 "while :; do sleep 0.05; done\n");
    ASSERT_EQ(m.b.run_bare({"mount", "b1", c.mounted}).exit_status, 0);
    auto entry = m.registry().get(c.mounted);
    ASSERT_TRUE(entry);
    if (!c.edit_from.empty()) {
      std::string file = m.registry_file();
      for (size_t at; (at = file.find(c.edit_from)) != std::string::npos;) {
        file.replace(at, c.edit_from.size(), c.edit_to);
      }
      m.b.home().write(".qorb/mounts.json", file);
    }

    test::TreeRun r = m.b.run_bare({"unmount", "rel/m/"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "Unmounting 'rel/m/'...\nTerminating daemon PID " + std::to_string(entry->pid) +
                         " for bucket " + (c.edit_to == "\"b9\"" ? "b9" : "b1") +
                         "...\nCleanly unregistered mount.\n");
    // An interrupted daemon has ended once unmount returns, though it takes
    // its time; one left running is killed here.
    const pid_t pid = static_cast<pid_t>(entry->pid);
    int status = 0;
    pid_t ended = ::waitpid(pid, &status, WNOHANG);
    for (int i = 0; i < (c.interrupted ? 0 : 20) && ended == 0; ++i) {
      ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == 0) ::usleep(10000);
    }
    EXPECT_EQ(ended == pid, c.interrupted);
    if (ended != pid) {
      ::kill(pid, SIGKILL);
      (void)proc::wait(pid);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(test::read_file(m.work.file("interrupted")),
              c.interrupted ? std::optional<std::string>("mount-daemon -- b1 " + c.mounted + " fuse\n")
                            : std::nullopt);
    EXPECT_EQ(m.log(m.fusermount_log), "-uz\n" + m.d + "/rel/m\n--\n");
  }
}

TEST(Unmount, BrokenRegistryFailsBeforeAnyProgram) {
  MountBench m;
  m.b.home().write(".qorb/mounts.json", "{");
  test::TreeRun r = m.b.run_bare({"unmount", "m"});
  EXPECT_EQ(r.out, "Unmounting 'm'...\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err_after_banner, "Error: unexpected end of JSON input\n");
  EXPECT_EQ(m.log(m.fusermount_log), "");
  EXPECT_THAT(m.b.server.requests(), IsEmpty());
}

// The registry's lock wait: 30 s, or RZ_MOUNT_REGISTRY_LOCK_WAIT_MS as the
// millisecond settings' loader reads it (its own table, in
// src/core/env_test.cpp, says which values it takes); a value it does not
// take leaves the 30 s.
TEST(MountRegistry, LockWaitFromTheEnvironment) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string> value;
    milliseconds wait;
  };
  const Case cases[] = {
      {std::nullopt, milliseconds(30000)},
      {"300", milliseconds(300)},
      {"5ms", milliseconds(30000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    test::ScopedEnv env("RZ_MOUNT_REGISTRY_LOCK_WAIT_MS", c.value);
    EXPECT_EQ(mount::Registry::default_lock_wait(), c.wait);
  }
}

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
