/*
 * Exercises the mount registry kept as JSON under a home directory, together with the checks that
 * tell whether a recorded mount still has its daemon. Registry tests run inside temporary home and
 * working directories, so relative mount paths resolve against a known cwd. A scoped TZ fixes the
 * zone in which created_at is written. Parsing, rendering and path cleaning are checked as pure
 * functions over tables of cases. The daemon checks read a fake /proc tree or a written mountinfo
 * file, so no real mount is needed. Forked writers check that concurrent updates lose no entry.
 */
#include "qorb/mount/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>

#include "core/files.h"
#include "core/process.h"
#include "qorb/mount/daemons.h"
#include "qorb/mount/mountinfo.h"
#include "qorb/mount/paths.h"
#include "tests/support/scoped.h"

namespace rz::qorb::mount {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::Field;

// A zone for one scope; the C library rereads TZ only through tzset.
struct ScopedZone {
  test::ScopedEnv env;
  // tzset runs after TZ is set, so local-time formatting in the scope uses the new zone rather
  // than the one the C library cached earlier.
  explicit ScopedZone(const char* tz) : env("TZ", tz) { ::tzset(); }
  ~ScopedZone() { ::tzset(); }
};

// Nanoseconds are added as a signed duration, so at(-1, 250000000) is 0.75 s before the epoch.
// duration_cast truncates if the clock's tick is coarser than a nanosecond.
std::chrono::system_clock::time_point at(int64_t secs, int64_t nanos = 0) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

// The 07777 mask drops the file-type bits and keeps permission, setuid, setgid and sticky bits. A
// failed stat is only an EXPECT, so the zeroed st yields mode 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Expected paths are built from getcwd's spelling of the working directory, which is what relative
// mount paths are resolved against. The result is "" when getcwd fails.
std::string cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

TEST(MountRegistry, WritesTheFileByteForByte) {
  test::TempDir home;
  test::TempDir work;
  test::ScopedCwd in(work.path());
  const std::string d = cwd();
  // Under UTC the timestamps end in "Z" instead of a numeric offset.
  ScopedZone utc("UTC");

  auto reg = Registry::open_in(home.path());
  ASSERT_TRUE(reg) << reg.error().text();
  // The registry lives at .qorb/mounts.json under the given home, and opening creates .qorb with
  // mode 0755.
  EXPECT_EQ(reg->file_path(), home.path() + "/.qorb/mounts.json");
  EXPECT_EQ(mode_of(home.path() + "/.qorb"), 0755u);

  // The trailing slash is dropped from "z/". Half a second is written as ".5": fractional digits
  // appear only when nonzero and lose trailing zeros.
  ASSERT_EQ(reg->register_mount("b2", "z/", "nfs", 42, at(1700000000, 500000000)), std::nullopt);
  ASSERT_EQ(reg->register_mount("b<1>&", "./a/../m", "fuse", 7, at(1700000000)), std::nullopt);
  // Keys come out sorted, so /m precedes /z although it was registered later. The layout uses
  // two-space indents, the fields run bucket, mount_path, type, pid, created_at, and there is no
  // final newline. 1700000000 s is 2023-11-14T22:13:20Z.
  EXPECT_EQ(test::read_file(reg->file_path()),
            "{\n"
            "  \"" +
                d +
                "/m\": {\n"
                "    \"bucket\": \"b\\u003c1\\u003e\\u0026\",\n"
                "    \"mount_path\": \"" +
                d +
                "/m\",\n"
                "    \"type\": \"fuse\",\n"
                "    \"pid\": 7,\n"
                "    \"created_at\": \"2023-11-14T22:13:20Z\"\n"
                "  },\n"
                "  \"" +
                d +
                "/z\": {\n"
                "    \"bucket\": \"b2\",\n"
                "    \"mount_path\": \"" +
                d +
                "/z\",\n"
                "    \"type\": \"nfs\",\n"
                "    \"pid\": 42,\n"
                "    \"created_at\": \"2023-11-14T22:13:20.5Z\"\n"
                "  }\n"
                "}");
  // A newly created file gets mode 0644.
  EXPECT_EQ(mode_of(reg->file_path()), 0644u);

  // An existing file keeps its mode; the last entry gone leaves "{}".
  ASSERT_EQ(::chmod(reg->file_path().c_str(), 0600), 0);
  ASSERT_EQ(reg->unregister(d + "/m"), std::nullopt);
  // A relative argument is resolved against the cwd, just as in register_mount.
  ASSERT_EQ(reg->unregister("z"), std::nullopt);
  // An empty table is written as "{}" with no inner newline.
  EXPECT_EQ(test::read_file(reg->file_path()), "{}");
  // The rewrite keeps the 0600 set above instead of resetting the mode to 0644.
  EXPECT_EQ(mode_of(reg->file_path()), 0600u);
}

TEST(MountRegistry, CreatedAtInTheLocalZone) {
  struct Case {
    const char* tz;
    int64_t nanos;
    const char* want;
  };
  // Etc/GMT-2 is two hours east of UTC, giving +02:00, and Etc/GMT+5 is five hours west, giving
  // -05:00. 120000000 ns prints as ".12" and 1 ns needs all nine digits. 999999999 ns is printed
  // as is, not rounded up to the next second.
  const Case cases[] = {
      {"UTC", 0, "2023-11-14T22:13:20Z"},
      {"Etc/GMT-2", 0, "2023-11-15T00:13:20+02:00"},
      {"Etc/GMT+5", 120000000, "2023-11-14T17:13:20.12-05:00"},
      {"Asia/Kolkata", 1, "2023-11-15T03:43:20.000000001+05:30"},
      {"UTC", 999999999, "2023-11-14T22:13:20.999999999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedZone zone(c.tz);
    EXPECT_EQ(created_at_text(at(1700000000, c.nanos)), c.want);
  }
  ScopedZone utc("UTC");
  // -0.75 s lands on 23:59:59.25 of the previous day, so the split into seconds rounds down rather
  // than toward zero.
  EXPECT_EQ(created_at_text(at(-1, 250000000)), "1969-12-31T23:59:59.25Z");
}

TEST(MountRegistry, LoadingTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // "" when it loads
    // Defaults to 0 so that error cases and empty loads need no count.
    size_t entries = 0;
  };
  // A bare null, even with surrounding whitespace, loads as an empty table, while empty input is
  // an error. A null entry still counts as an entry, and unknown keys inside an entry are skipped.
  // 9223372036854775808 is 2^63, one past the largest int64. Error texts are compared exactly.
  const Case cases[] = {
      {"null", "null", ""},
      {"null with space", " null\n", ""},
      {"empty object", "{}", ""},
      {"empty file", "", "unexpected end of JSON input"},
      {"cut short", "{", "unexpected end of JSON input"},
      {"cut inside an entry", R"({"/a": {"pid": 1)", "unexpected end of JSON input"},
      {"not JSON", "mounts",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: 'm'"},
      {"array", "[]", "json: cannot unmarshal array into mount registry"},
      {"string", R"("x")", "json: cannot unmarshal string into mount registry"},
      {"entry not an object", R"({"/a": 3})", "json: cannot unmarshal number 3 into mount entry"},
      {"pid as text", R"({"/a": {"pid": "1"}})", "json: cannot unmarshal string into field pid of type int"},
      {"pid with a fraction", R"({"/a": {"pid": 1.5}})",
       "json: cannot unmarshal number 1.5 into field pid of type int"},
      {"pid too large", R"({"/a": {"pid": 9223372036854775808}})",
       "json: cannot unmarshal number 9223372036854775808 into field pid of type int"},
      {"bucket as number", R"({"/a": {"bucket": 1}})",
       "json: cannot unmarshal number 1 into field bucket of type string"},
      {"time not RFC 3339", R"({"/a": {"created_at": "yesterday"}})",
       "parsing time \"yesterday\" as RFC 3339: invalid time"},
      {"time out of range", R"({"/a": {"created_at": "2023-13-01T00:00:00Z"}})",
       "parsing time \"2023-13-01T00:00:00Z\" as RFC 3339: invalid time"},
      {"entry null", R"({"/a": null})", "", 1},
      {"unknown keys ignored", R"({"/a": {"x": [1], "pid": 3}, "/b": {}})", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = parse_mount_table(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(table) << table.error().text();
      EXPECT_EQ(table->size(), c.entries);
    } else {
      ASSERT_FALSE(table);
      EXPECT_EQ(table.error().text(), c.error);
    }
  }
}

TEST(MountRegistry, EntriesRoundTripWithZeroValuesAndRepairedText) {
  // "Bucket" and "PID" fill the bucket and pid fields despite their case. A null type is left
  // empty, and the stray \xff byte is not valid UTF-8.
  auto table = parse_mount_table(
      "{\"/b\": {\"Bucket\": \"x\\u00e9\xff\", \"PID\": -1, \"type\": null},"
      " \"/a\": {\"mount_path\": \"/a\", \"created_at\": \"2024-02-29T23:59:59.25-07:30\"}}");
  ASSERT_TRUE(table) << table.error().text();
  // /b's bucket comes back with \xff replaced by U+FFFD (EF BF BD). A missing created_at renders
  // as the zero time 0001-01-01T00:00:00Z. /a keeps its -07:30 offset as parsed rather than being
  // shifted to the local zone. The key is not copied into an empty mount_path.
  EXPECT_EQ(render_mount_table(*table),
            "{\n"
            "  \"/a\": {\n"
            "    \"bucket\": \"\",\n"
            "    \"mount_path\": \"/a\",\n"
            "    \"type\": \"\",\n"
            "    \"pid\": 0,\n"
            "    \"created_at\": \"2024-02-29T23:59:59.25-07:30\"\n"
            "  },\n"
            "  \"/b\": {\n"
            "    \"bucket\": \"x\xc3\xa9\xef\xbf\xbd\",\n"
            "    \"mount_path\": \"\",\n"
            "    \"type\": \"\",\n"
            "    \"pid\": -1,\n"
            "    \"created_at\": \"0001-01-01T00:00:00Z\"\n"
            "  }\n"
            "}");
}

TEST(MountRegistry, PathsAreMadeAbsoluteLexically) {
  struct Case {
    const char* dir;
    const char* path;
    const char* want;
  };
  // Cleaning is lexical, with no file system lookup. The path is joined to dir unless it is
  // absolute, and repeated slashes, "." and trailing slashes vanish. ".." cancels the previous
  // part and never climbs above "/". Empty and "." both yield dir, and "-n" stays a plain name.
  const Case cases[] = {
      {"/d", "m", "/d/m"},
      {"/d", "m/", "/d/m"},
      {"/d", "./m", "/d/m"},
      {"/d", "a//b/./c/", "/d/a/b/c"},
      {"/d", "../m", "/m"},
      {"/d", "../../..", "/"},
      {"/d", "", "/d"},
      {"/d", ".", "/d"},
      {"/d", "/abs//x/../y/", "/abs/y"},
      {"/", "/..", "/"},
      {"/d/", "-n", "/d/-n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.path);
    EXPECT_EQ(absolute_path_in(c.dir, c.path), c.want);
  }
}

TEST(MountRegistry, OperationsFindTheTypedPathAndReportWhatFailed) {
  test::TempDir home;
  test::TempDir work;
  test::ScopedCwd in(work.path());
  const std::string d = cwd();
  auto reg = Registry::open_in(home.path());
  ASSERT_TRUE(reg);

  auto none = reg->list();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Listing with no file yields an empty table and does not create the file.
  EXPECT_FALSE(test::read_file(reg->file_path()).has_value()) << "reading makes no file";

  ASSERT_EQ(reg->register_mount("b1", "m/", "fuse", 10, at(0)), std::nullopt);
  // "./m" cleans to the same key as "m/", so this entry overwrites b1's.
  ASSERT_EQ(reg->register_mount("b2", "./m", "nfs", 11, at(0)), std::nullopt);  // replaces
  ASSERT_EQ(reg->register_mount("b3", "other", "xyz", 12, at(0)), std::nullopt);

  auto got = reg->get("m");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bucket, "b2");
  EXPECT_EQ(got->mount_path, d + "/m");
  EXPECT_EQ(got->pid, 11);
  auto all = reg->list();
  ASSERT_TRUE(all);
  // list returns entries in key order, so /m precedes /other.
  EXPECT_THAT(*all, ElementsAre(Field(&MountInfo::mount_path, d + "/m"),
                                Field(&MountInfo::mount_path, d + "/other")));

  EXPECT_EQ(reg->get("nope").error().text(), "mount path " + d + "/nope not found in registry");
  // unregister returns an optional error, so a present value here means the path was not found.
  // "nope/" is cleaned to <cwd>/nope in the message.
  Status missing = reg->unregister("nope/");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->text(), "mount path " + d + "/nope not found in registry");

  // A broken file fails every operation with the reader's text, unchanged.
  test::TempDir bad_home;
  bad_home.write(".qorb/mounts.json", "{");
  // Opening reads nothing, so a broken file is only noticed by the operations.
  auto bad = Registry::open_in(bad_home.path());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->list().error().text(), "unexpected end of JSON input");
  EXPECT_EQ(bad->get("m").error().text(), "unexpected end of JSON input");
  EXPECT_EQ(bad->register_mount("b", "m", "fuse", 1, at(0))->text(), "unexpected end of JSON input");
  // The failed register leaves the broken bytes untouched.
  EXPECT_EQ(test::read_file(bad->file_path()), "{");

  // Something other than a file is refused, never waited on.
  test::TempDir fifo_home;
  // Writing a dummy file makes the .qorb directory in which the FIFO is placed.
  fifo_home.write(".qorb/x", "");
  ASSERT_EQ(::mkfifo((fifo_home.path() + "/.qorb/mounts.json").c_str(), 0644), 0);
  auto fifo = Registry::open_in(fifo_home.path());
  ASSERT_TRUE(fifo);
  // Reading the FIFO must fail rather than block waiting for a writer.
  EXPECT_FALSE(fifo->list());

  // The home directory must hold a directory .qorb.
  test::TempDir blocked;
  blocked.write(".qorb", "a file");
  EXPECT_EQ(Registry::open_in(blocked.path()).error().text(),
            "mkdir " + blocked.path() + "/.qorb: not a directory");
}

// A mount's daemon starts only with the registry locked and read: a lock
// held elsewhere past the wait, or a file that does not read, starts
// nothing and fails every other operation too; an error of the start leaves
// the registry alone; a save that fails after the start says so, for the
// caller to undo the start.
TEST(MountRegistry, StartsADaemonOnlyWhenItsEntryCanBeKept) {
  enum class Setup { None, Locked, Broken, LinkIntoMissingFolder };
  struct Case {
    const char* name;
    Setup setup;
    // Either the daemon's pid or the error the start reports.
    Result<int64_t> started;  // what the start returns
    int starts;               // how often the start ran
    std::string error;        // how the error begins; <H> for HOME; "" for none
  };
  const Case cases[] = {
      {"kept", Setup::None, int64_t{42}, 1, ""},
      {"lock held elsewhere", Setup::Locked, int64_t{42}, 0,
       "<H>/.qorb/mounts.json.lock: still locked by another process after 50 ms"},
      {"file does not read", Setup::Broken, int64_t{42}, 0, "unexpected end of JSON input"},
      {"start fails", Setup::None, Error("no daemon"), 1, "no daemon"},
      {"entry cannot be saved", Setup::LinkIntoMissingFolder, int64_t{42}, 1,
       "open <H>/gone/.mounts.json.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    // With a 50 ms lock wait, the Locked case fails quickly.
    auto reg = Registry::open_in(home.path(), std::chrono::milliseconds(50));
    ASSERT_TRUE(reg);
    std::optional<files::FileLock> held;
    if (c.setup == Setup::Locked) {
      home.write(".qorb/mounts.json", "{}");
      // A zero wait takes the lock at once. Keeping it in `held` for the whole iteration makes
      // register_mount time out on it.
      auto lock = files::FileLock::acquire(reg->file_path() + ".lock", std::chrono::milliseconds(0));
      ASSERT_TRUE(lock);
      held.emplace(std::move(*lock));
    } else if (c.setup == Setup::Broken) {
      home.write(".qorb/mounts.json", "{");
    } else if (c.setup == Setup::LinkIntoMissingFolder) {
      // mounts.json becomes a link into the missing directory gone. The expected error shows that
      // the save writes its temporary file beside the link's target.
      ASSERT_EQ(::symlink(home.file("gone/mounts.json").c_str(), reg->file_path().c_str()), 0);
    }
    // Holds nullopt when no file exists, so "left alone" also means "still absent".
    const std::optional<std::string> before = test::read_file(reg->file_path());

    int starts = 0;
    // This overload takes the daemon start as a callable and records the pid it returns.
    Status failed = reg->register_mount(
        "b", "/m", "fuse",
        [&] {
          ++starts;
          return c.started;
        },
        at(0));
    EXPECT_EQ(starts, c.starts);
    std::string error = c.error;
    if (auto h = error.find("<H>"); h != std::string::npos) error.replace(h, 3, home.path());
    if (error.empty()) {
      EXPECT_EQ(failed, std::nullopt);
      EXPECT_EQ(reg->get("/m").value().pid, 42);
      continue;
    }
    ASSERT_TRUE(failed);
    // Only the start of the error is compared, because an OS reason may follow it.
    EXPECT_THAT(failed->text(), testing::StartsWith(error));
    EXPECT_EQ(test::read_file(reg->file_path()), before) << "the registry is left alone";
    if (c.setup == Setup::Locked) {
      EXPECT_EQ(reg->list().error().text(), error);
      EXPECT_EQ(reg->get("/m").error().text(), error);
      // While the lock is held elsewhere, reads and removals fail with the same timeout text.
      EXPECT_EQ(reg->unregister("/m")->text(), error);
    }
  }
}

TEST(MountRegistry, ConcurrentProcessesLoseNoEntry) {
  test::TempDir home;
  constexpr int kWriters = 8;
  constexpr int kEach = 10;
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    // Each child opens its own Registry, so the only thing serialising them is the on-disk lock.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto reg = Registry::open_in(home.path());
      bool ok = reg.ok();
      for (int i = 0; ok && i < kEach; ++i) {
        // A register returns an empty Status on success. Each child writes ten distinct paths,
        // giving 80 in all.
        ok = !reg->register_mount("b", "/m/" + std::to_string(w) + "-" + std::to_string(i), "fuse", w, at(0));
      }
      ::_exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) EXPECT_EQ(proc::wait(pid).value(), 0);
  auto all = Registry::open_in(home.path())->list();
  ASSERT_TRUE(all);
  // Any lost read-modify-write would leave fewer than 80 entries.
  EXPECT_EQ(all->size(), size_t{kWriters * kEach});
}

// A /proc of one process, as far as the daemon check reads it.
struct FakeProc {
  test::TempDir root;
  // Mimics /proc/<pid> under p/: cmdline is written with a NUL after each argument, and cwd and
  // exe are symlinks. A null exe leaves no exe link. The returned p directory serves as the proc
  // root.
  std::string add(int pid, const std::vector<std::string>& argv, const std::string& cwd, const char* exe) {
    std::string cmdline;
    for (const auto& a : argv) cmdline += a + '\0';
    const std::string dir = "p/" + std::to_string(pid);
    root.write(dir + "/cmdline", cmdline);
    EXPECT_EQ(::symlink(cwd.c_str(), root.file(dir + "/cwd").c_str()), 0);
    if (exe) {
      EXPECT_EQ(::symlink(exe, root.file(dir + "/exe").c_str()), 0);
    }
    return root.file("p");
  }
};

TEST(MountRegistry, DaemonCheckWantsItsOwnCommandLine) {
  const MountInfo entry{.bucket = "b1", .mount_path = "/d/rel/mnt", .type = "fuse", .pid = 100};
  // The daemon's argv carries the executable, "qorb", "mount-daemon", "--", bucket, the path as
  // typed, and type.
  const std::vector<std::string> daemon = {"/bin/rz", "qorb", "mount-daemon", "--", "b1", "rel/mnt", "fuse"};
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string cwd = "/d";
    const char* exe = "/bin/rz";
    int64_t pid = 100;
    bool want;
  };
  // Copies the daemon argv with one slot replaced: 2 is the command, 4 the bucket, 5 the path and
  // 6 the type.
  auto with = [&](size_t i, const char* v) {
    auto a = daemon;
    a[i] = v;
    return a;
  };
  // A relative path counts only against the process's cwd link, while an absolute path matches
  // from any cwd. A missing exe link or one ending in " (deleted)" is accepted. Any other exe, a
  // missing "--", or a pid with no entry, including 0 and -1, is rejected.
  const Case cases[] = {
      {"the daemon", daemon, "/d", "/bin/rz", 100, true},
      {"absolute path typed", with(5, "/d/rel/mnt/"), "/elsewhere", "/bin/rz", 100, true},
      {"executable unreadable", daemon, "/d", nullptr, 100, true},
      {"executable since replaced", daemon, "/d", "/bin/rz (deleted)", 100, true},
      {"other executable", daemon, "/d", "/usr/bin/sleep", 100, false},
      {"other bucket", with(4, "b2"), "/d", "/bin/rz", 100, false},
      {"other type", with(6, "nfs"), "/d", "/bin/rz", 100, false},
      {"other working directory", daemon, "/e", "/bin/rz", 100, false},
      {"without the separator",
       {"/bin/rz", "qorb", "mount-daemon", "b1", "rel/mnt", "fuse"},
       "/d",
       "/bin/rz",
       100,
       false},
      {"another command", with(2, "unmount"), "/d", "/bin/rz", 100, false},
      {"unrelated program", {"sleep", "60"}, "/d", "/bin/rz", 100, false},
      {"no such process", daemon, "/d", "/bin/rz", 101, false},
      {"pid zero", daemon, "/d", "/bin/rz", 0, false},
      {"pid minus one", daemon, "/d", "/bin/rz", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    const std::string root = proc.add(100, c.argv, c.cwd, c.exe);
    MountInfo e = entry;
    e.pid = c.pid;
    EXPECT_EQ(is_mount_daemon(e, "/bin/rz", root), c.want);
  }
}

// The FUSE daemons at one path, whatever their bucket: stacked mounts
// leave the lower one's daemon out of the registry.
TEST(MountRegistry, FuseDaemonsAtAPath) {
  FakeProc proc;
  std::string root;
  root = proc.add(100, {"/bin/rz", "qorb", "mount-daemon", "--", "b1", "rel/mnt", "fuse"}, "/d", "/bin/rz");
  // Both 100 and 101 name /d/rel/mnt as FUSE mounts of /bin/rz, one relative to /d and one
  // absolute. 102 is nfs, 103 another path, 104 another executable and 105 another program.
  proc.add(101, {"/bin/rz", "qorb", "mount-daemon", "--", "b2", "/d/rel/mnt", "fuse"}, "/", "/bin/rz");
  proc.add(102, {"/bin/rz", "qorb", "mount-daemon", "--", "b1", "rel/mnt", "nfs"}, "/d", "/bin/rz");
  proc.add(103, {"/bin/rz", "qorb", "mount-daemon", "--", "b1", "other", "fuse"}, "/d", "/bin/rz");
  proc.add(104, {"/usr/bin/x", "qorb", "mount-daemon", "--", "b1", "rel/mnt", "fuse"}, "/d", "/usr/bin/x");
  proc.add(105, {"sleep", "60"}, "/d", "/bin/sleep");
  auto found = fuse_daemons_at("/d/rel/mnt", "/bin/rz", root);
  // The order follows the proc directory listing, so the result is sorted before comparing.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<int64_t>{100, 101}));
  EXPECT_EQ(fuse_daemons_at("/d/rel/mnt", "/bin/rz", root + "/missing"), std::vector<int64_t>{});
}

// Our FUSE mounts at one path in a mount table: stacked ones counted, the
// kernel's escapes in mount points undone, other types and paths not.
TEST(MountRegistry, FuseMountsAtAPath) {
  test::TempDir dir;
  // The mount point is the fifth field and the type follows " - ". 40 and 41 are stacked at /d/m.
  // 43 is another FUSE type, and 45 sits below /d/m, so neither counts for /d/m.
  const std::string table = dir.write("mountinfo",
                                      "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n"
                                      "40 22 0:40 / /d/m rw,nosuid - fuse.qorb-fuse qorb rw,user_id=0\n"
                                      "41 40 0:41 / /d/m rw,nosuid - fuse.qorb-fuse qorb rw,user_id=0\n"
                                      "42 22 0:42 / /d/m2 rw - fuse.qorb-fuse qorb rw\n"
                                      "43 22 0:43 / /d/m rw - fuse.sshfs host: rw\n"
                                      "44 22 0:44 / /d/a\\040b\\011c\\134 rw - fuse.qorb-fuse qorb rw\n"
                                      "45 22 0:45 / /d/m/sub rw - fuse.qorb-fuse qorb rw\n");
  struct Case {
    std::string path;
    size_t want;
  };
  // The kernel's octal escapes \040, \011 and \134 decode to space, tab and backslash. The escaped
  // spelling therefore matches nothing.
  for (const Case& c : {Case{"/d/m", 2}, Case{"/d/m2", 1}, Case{"/d/a b\tc\\", 1}, Case{"/d", 0},
                        Case{"/d/a\\040b\\011c\\134", 0}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fuse_mounts_at(c.path, table), c.want);
  }
  EXPECT_EQ(fuse_mounts_at("/d/m", dir.file("missing")), 0u);
}

TEST(MountRegistry, DaemonCheckOnALiveProcess) {
  auto pid = proc::spawn({"sleep", "30"});
  ASSERT_TRUE(pid);
  // sleep's argv is not the daemon command line, so it is rejected even while alive and with a
  // matching executable.
  EXPECT_FALSE(
      is_mount_daemon({.bucket = "b", .mount_path = "/m", .type = "fuse", .pid = *pid}, "/bin/sleep"));
  ::kill(*pid, SIGKILL);
  (void)proc::wait(*pid);
  // A zombie or a reaped pid is never the daemon either.
  EXPECT_FALSE(
      is_mount_daemon({.bucket = "b", .mount_path = "/m", .type = "fuse", .pid = *pid}, "/bin/sleep"));
}

}  // namespace
}  // namespace rz::qorb::mount
