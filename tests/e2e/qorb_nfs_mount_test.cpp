// The NFS mount daemon as the mount commands start it: the built program,
// a fake sudo first on PATH, the fake storage API, and libnfs's tools as
// the export's clients. Runs as root (libnfs and the test client connect
// from privileged ports, which the server requires).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/fakes/storage_server.h"
#include "tests/support/rpc_client.h"
#include "tests/support/runner.h"
#include "tests/support/scoped.h"

namespace rz {
namespace {

using fakes::StorageServer;
using testing::HasSubstr;

// End-to-end tests of the mount daemon: each test starts the release binary in the background
// through /bin/sh, with a fake sudo first on PATH that logs its arguments. The test then reads the
// server's port from the mount options in that log. It exercises the export with libnfs's nfs-ls,
// nfs-cat and nfs-cp and with raw MOUNT and NFSv3 calls, then checks which requests reached the
// fake storage server. Every test is skipped unless it runs as root and RZ_BIN names a binary.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `done` every 20 ms and returns false only when the deadline has passed with `done` still
// false; `done` is tried before the deadline check, so even a zero limit gets one try.
bool nfs_eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The fixed seed makes the same `n` give the same bytes on every run; each 32-bit output is
// truncated to one char.
std::string random_bytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen());
  return s;
}

// `qorb mount-daemon -- <bucket> MNT nfs` in the background, its standard
// output in a file; killed by its pid at the end.
class Daemon {
 public:
  // The token T and org O written here are what the tests later expect in the Authorization and
  // x-organization-id headers. The spooled report.bin is what the spooler test expects to see
  // uploaded.
  explicit Daemon(StorageServer& server, std::map<std::string, std::optional<std::string>> env = {}) {
    home_.write(".config/ruridez-evu/config.yaml",
                "qorb:\n  api_endpoint: " + server.endpoint() + "\nglobal:\n  token: T\n  org_id: O\n");
    home_.write(".qorb/spool/b1/report.bin", "spooled");
    // The fake sudo writes its arguments to this file, one per line, which `wait_started` and the
    // tests read.
    env["RZ_FAKE_SUDO_LOG"] = sudo_log();
    const char* src = std::getenv("RZ_SOURCE_DIR");
    // The shell changes into the temporary home so the relative mount point MNT lands there. It
    // backgrounds the daemon with its output redirected and echoes `$!`, so `r.out` holds the
    // daemon's pid.
    test::RunResult r = test::run_binary(
        {"-c", "cd \"$1\" && \"$0\" qorb mount-daemon -- b1 MNT nfs >\"$2\" 2>&1 </dev/null & echo $!",
         test::release_binary(), home_.path(), output_file()},
        {.binary = "/bin/sh",
         .env = env,
         .home = home_.path(),
         .path_prepend = {std::string(src ? src : ".") + "/tests/fakes/bin"}});
    // atoi gives 0 when the shell printed no number, and the destructor's `pid_ > 0` check then
    // skips kill, which with pid 0 would signal the whole process group.
    pid_ = std::atoi(r.out.c_str());
  }
  ~Daemon() {
    // SIGKILL is sent without waiting for the process to exit.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  // Waits for the mount attempt's outcome and reads the port from the
  // option text sudo was given; false when that never came.
  bool wait_started() {
    // The hint line and the success line are the daemon's two possible mount outcomes, so either
    // one ends the wait; a 30 s timeout returns false.
    if (!nfs_eventually(
            [&] {
              return output().find("💡") != std::string::npos ||
                     output().find("Successfully") != std::string::npos;
            },
            std::chrono::seconds(30)))
      return false;
    std::string log = slurp(sudo_log());
    // The first "port=" in the log is the `port=` option, which comes before `mountport=`. atoi
    // stops at the comma, so "port=2049,mountport=2049" gives 2049.
    size_t at = log.find("port=");
    if (at == std::string::npos) return false;
    port_ = uint16_t(std::atoi(log.c_str() + at + 5));
    return true;
  }

  std::string output() const { return slurp(output_file()); }
  std::string sudo_log() const { return home_.file("sudo.log"); }
  std::string output_file() const { return home_.file("daemon.out"); }
  std::string mount_path() const { return home_.file("MNT"); }
  const test::TempDir& home() const { return home_; }
  uint16_t port() const { return port_; }

  std::string url(const std::string& path) const {
    std::string p = std::to_string(port_);
    return "nfs://127.0.0.1/export" + path + "?nfsport=" + p + "&mountport=" + p + "&version=3";
  }

 private:
  test::TempDir home_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

test::RunResult nfs_tool(const std::string& name, const std::vector<std::string>& args) {
  // Each tool gets 60 s before the runner stops it.
  return test::run_binary(args, {.binary = "/usr/bin/" + name, .time_limit = std::chrono::seconds(60)});
}

// The names nfs-ls -R prints, relative to the export's root.
std::vector<std::string> listed_names(const std::string& listing) {
  // Keeps the text after the last space of each line, skips lines with no space, and sorts the
  // names so the listing's order doesn't matter.
  std::vector<std::string> names;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    size_t space = line.rfind(' ');
    if (space != std::string::npos) names.push_back(line.substr(space + 1));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The handle of `path` through a raw MOUNT + LOOKUP; "" when a lookup fails.
std::string handle_through_rpc(test::RpcClient& c, const std::vector<std::string>& path) {
  using namespace test;
  // Program 100005 version 3 procedure 1 is the MOUNT protocol's MNT of "/". Its status word is
  // skipped unchecked, and the root handle is read as an opaque of at most 64 bytes.
  RpcReply mnt = c.call(100005, 3, 1, xdr_opaque("/"));
  XdrReader m(mnt.results);
  m.u32();
  std::string fh(m.opaque(64));
  for (const auto& name : path) {
    // Procedure 3 of NFS program 100003 is LOOKUP of `name` in the directory `fh`; each reply's
    // handle becomes the parent for the next name.
    RpcReply r = c.call(100003, 3, 3, xdr_opaque(fh) + xdr_opaque(name));
    XdrReader x(r.results);
    if (x.u32() != 0) return "";
    fh = std::string(x.opaque(64));
  }
  return fh;
}

// Bytes of `path` read through a raw MOUNT + LOOKUP + READ.
std::string read_through_rpc(uint16_t port, const std::vector<std::string>& path) {
  using namespace test;
  RpcClient c = RpcClient::connect(port, /*privileged=*/true);
  const std::string fh = handle_through_rpc(c, path);
  if (fh.empty()) return "<lookup failed>";
  // Procedure 6 is READ from offset 0 with a count of 1 MiB, enough for the small files these
  // tests read this way.
  RpcReply r = c.call(100003, 3, 6, xdr_opaque(fh) + xdr_u64(0) + xdr_u32(1 << 20));
  XdrReader x(r.results);
  if (x.u32() != 0) return "<read failed>";
  // The optional post-op attributes are a fattr3 of 84 bytes: five 4-byte fields, five 8-byte
  // fields and three 8-byte times. They are skipped when present, then the count and eof flag are
  // skipped before the data.
  if (x.boolean()) x.fixed(84);
  x.u32();
  x.boolean();
  return std::string(x.opaque(1 << 20));
}

// The access, modification and change time of `path` through a raw
// GETATTR, each as "<seconds>.<nanoseconds>"; empty when it fails.
std::vector<std::string> times_through_rpc(uint16_t port, const std::vector<std::string>& path) {
  using namespace test;
  RpcClient c = RpcClient::connect(port, /*privileged=*/true);
  const std::string fh = handle_through_rpc(c, path);
  if (fh.empty()) return {};
  // Procedure 1 is GETATTR, whose reply after the status is a fattr3 with no leading flag.
  RpcReply r = c.call(100003, 3, 1, xdr_opaque(fh));
  XdrReader x(r.results);
  if (x.u32() != 0) return {};
  x.fixed(4 * 5 + 8 * 5);  // type, mode, nlink, uid, gid; size, used, rdev, fsid, fileid
  std::vector<std::string> times;
  // Each time is a seconds word and then a nanoseconds word, in the order access, modification,
  // change. `seconds` is read into its own variable because the order in which the operands of `+`
  // are evaluated is unspecified.
  for (int i = 0; i < 3; ++i) {
    const uint32_t seconds = x.u32();
    times.push_back(std::to_string(seconds) + "." + std::to_string(x.u32()));
  }
  return times;
}

bool listens_on_loopback_only(uint16_t port) {
  // The port is formatted as ":%04X" to match the kernel's hex notation; for example, 2049 becomes
  // ":0801". The buffer holds those five characters and the terminator.
  char hex[8];
  snprintf(hex, sizeof hex, ":%04X", port);
  bool loopback = false;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(slurp(file));
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      // State 0A is LISTEN; the header line and sockets in other states fail this test and are
      // skipped.
      if (state != "0A" || local.size() < 5 || local.substr(local.size() - 5) != hex) continue;
      if (local != std::string("0100007F") + hex) return false;
      loopback = true;
    }
  }
  // True only when at least one listener was found and all of them were on 127.0.0.1.
  return loopback;
}

class NfsMount : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the export takes privileged source ports only: run as root";
    if (test::release_binary().empty()) GTEST_SKIP() << "RZ_BIN is not set";
  }
};

TEST_F(NfsMount, ServesTheBucketsCopy) {
  StorageServer server;
  server.serve_bucket("b1", 1700000000);
  const std::string big = random_bytes(3 << 20);
  server.put_object("/b1/a/b", "bee");
  server.put_object("/b1/a/c", "sea");
  server.put_object("/b1/big.bin", big);
  server.put_object("/b1/x", "ex");
  server.put_object("/b1/y", "why");
  // The 403 object is left out of the export, as the expected listing below shows, but it is still
  // fetched once.
  server.set_object_status("/b1/y", 403);
  // Empty and hidden from the listing, so report.bin is no file of the export until the spooler's
  // PUT fills it.
  server.put_object("/b1/report.bin", "");  // where the spooler's upload lands
  server.hide_from_listing("/b1/report.bin");
  Daemon d(server);
  ASSERT_TRUE(d.wait_started()) << d.output();
  const std::string p = std::to_string(d.port());
  const std::string options = "port=" + p + ",mountport=" + p + ",tcp,nosuid,nodev";

  // The exact argument list given to sudo, one per line, including the mount options and the
  // relative mount point made absolute.
  EXPECT_EQ(slurp(d.sudo_log()),
            "-n\nmount\n-t\nnfs\n-o\n" + options + "\n127.0.0.1:/\n" + d.mount_path() + "\n--\n");
  std::string out = d.output();
  EXPECT_THAT(out,
              HasSubstr("VFS NFS Local Server securely listening on 127.0.0.1:" + p + " for bucket: b1\n"));
  // This mount attempt through the fake sudo fails with status 1 and empty output, so the daemon
  // prints the manual mount command instead.
  EXPECT_THAT(out, HasSubstr("\nAutomount failed securely: exit status 1 - Output: \n"));
  EXPECT_THAT(out, HasSubstr("💡 You can manually mount this to your OS using:\nsudo mount -t nfs -o " +
                             options + " 127.0.0.1:/ '" + d.mount_path() + "'\n\n"));
  // The mount point exists as a directory even though the mount failed.
  EXPECT_TRUE(std::filesystem::is_directory(d.mount_path()));
  EXPECT_TRUE(listens_on_loopback_only(d.port()));

  test::RunResult ls = nfs_tool("nfs-ls", {"-R", d.url("")});
  ASSERT_EQ(ls.status, 0) << ls.describe();
  EXPECT_EQ(listed_names(ls.out), (std::vector<std::string>{"a", "a/b", "a/c", "big.bin", "x"})) << ls.out;
  test::RunResult cat_x = nfs_tool("nfs-cat", {d.url("/x")});
  EXPECT_EQ(cat_x.out, "ex") << cat_x.describe();
  test::RunResult cat_big = nfs_tool("nfs-cat", {d.url("/big.bin")});
  // Compared with `==` inside EXPECT_TRUE so that a failure prints only the size, not 3 MiB of
  // bytes.
  EXPECT_TRUE(cat_big.out == big) << cat_big.out.size() << " bytes";
  EXPECT_EQ(read_through_rpc(d.port(), {"a", "b"}), "bee");

  // The start-up copy: one listing, one whole GET per object.
  ASSERT_EQ(server.requests("GET", "/b1/objects").size(), 1u);
  for (const char* target : {"/b1/objects", "/b1/a/b", "/b1/a/c", "/b1/big.bin", "/b1/x", "/b1/y"}) {
    SCOPED_TRACE(target);
    auto reqs = server.requests("GET", target);
    // Exactly one request per target, and none with Range, shows that the reads through NFS above
    // were served from the start-up copy without reaching the server.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].has_header("Range"));
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer T");
    EXPECT_EQ(reqs[0].header("x-organization-id"), "O");
  }

  // A file written into the export stays in memory only.
  std::string local = d.home().write("new.txt", "written through nfs");
  test::RunResult cp = nfs_tool("nfs-cp", {local, d.url("/new.txt")});
  ASSERT_EQ(cp.status, 0) << cp.describe();
  EXPECT_EQ(nfs_tool("nfs-cat", {d.url("/new.txt")}).out, "written through nfs");
  // Writes through the export never reach the storage server.
  EXPECT_TRUE(server.requests("PUT", "/b1/new.txt").empty());

  // The spooler runs beside the server.
  EXPECT_TRUE(nfs_eventually([&] { return !server.requests("PUT", "/b1/report.bin").empty(); },
                             std::chrono::seconds(40)));
  EXPECT_EQ(server.object("/b1/report.bin"), "spooled");
  EXPECT_EQ(server.verify(), "");
}

TEST_F(NfsMount, FailedListingServesAnEmptyExport) {
  StorageServer server;
  // The listing fails with status 500, yet the daemon still serves an export, an empty one.
  server.on("GET", "/b1/objects", StorageServer::Reply::json(R"({"message":"boom"})", 500));
  Daemon d(server);
  ASSERT_TRUE(d.wait_started()) << d.output();
  EXPECT_THAT(d.output(), HasSubstr("Listing objects for NFS failed: "));
  test::RunResult ls = nfs_tool("nfs-ls", {"-R", d.url("")});
  EXPECT_EQ(ls.status, 0) << ls.describe();
  EXPECT_EQ(listed_names(ls.out), std::vector<std::string>{}) << ls.out;
}

// A download that breaks off is no file of the export (never a cut one);
// the whole ones are exact, and every file carries its object's time.
TEST_F(NfsMount, LeavesOutDownloadsBrokenOffAndKeepsObjectTimes) {
  using Reply = StorageServer::Reply;
  StorageServer server;
  const std::string big = random_bytes(3 << 20);
  // whole.bin's declared size of 3145728 bytes is 3 << 20, the length of `big`. Each lastModified
  // value is what the GETATTR checks below expect as all three times.
  server.on("GET", "/b1/objects",
            Reply::json(R"({"objects":[)"
                        R"({"key":"cut.bin","size":"8388608","lastModified":"1600000001"},)"
                        R"({"key":"chunked/cut.bin","size":"8388608","lastModified":"1600000002"},)"
                        R"({"key":"whole.bin","size":"3145728","lastModified":"1600000003"},)"
                        R"({"key":"stalled.bin","size":"8192","lastModified":"1600000004"},)"
                        R"({"key":"dir/small","size":"4","lastModified":"1234567890"}]})"));
  server.on("GET", "/b1/cut.bin", Reply::cut(200, 4 << 20, 8 << 20));
  server.on("GET", "/b1/chunked/cut.bin", Reply::cut(200, 4 << 20));
  server.on("GET", "/b1/stalled.bin", Reply::endless(200, 4096, 8192));
  server.put_object("/b1/whole.bin", big);
  server.put_object("/b1/dir/small", "tiny");
  // Long enough that no whole download is cut on a loaded machine.
  Daemon d(server, {{"RZ_OBJECT_LOW_SPEED_MS", "3000"}});
  ASSERT_TRUE(d.wait_started()) << d.output();

  test::RunResult ls = nfs_tool("nfs-ls", {"-R", d.url("")});
  ASSERT_EQ(ls.status, 0) << ls.describe();
  EXPECT_EQ(listed_names(ls.out), (std::vector<std::string>{"dir", "dir/small", "whole.bin"})) << ls.out;
  // Each broken download is absent from the export: nfs-cat fails and prints no bytes.
  for (const char* cut : {"/cut.bin", "/chunked/cut.bin", "/stalled.bin"}) {
    test::RunResult cat = nfs_tool("nfs-cat", {d.url(cut)});
    EXPECT_NE(cat.status, 0) << cut;
    EXPECT_EQ(cat.out.size(), 0u) << cut;
  }
  test::RunResult whole = nfs_tool("nfs-cat", {d.url("/whole.bin")});
  EXPECT_TRUE(whole.out == big) << whole.out.size() << " bytes";
  EXPECT_EQ(read_through_rpc(d.port(), {"dir", "small"}), "tiny");

  // Each time is the object's lastModified in seconds, with zero nanoseconds.
  const std::vector<std::string> whole_times(3, "1600000003.0"), small_times(3, "1234567890.0");
  EXPECT_EQ(times_through_rpc(d.port(), {"whole.bin"}), whole_times);
  EXPECT_EQ(times_through_rpc(d.port(), {"dir", "small"}), small_times);
  // One GET per broken object shows that a broken-off download is not retried.
  for (const char* target : {"/b1/cut.bin", "/b1/chunked/cut.bin", "/b1/stalled.bin"})
    EXPECT_EQ(server.requests("GET", target).size(), 1u) << target;
}

// A real kernel mount, where the machine has what it needs.
TEST_F(NfsMount, KernelMount) {
  if (!std::filesystem::exists("/sbin/mount.nfs") && !std::filesystem::exists("/usr/sbin/mount.nfs"))
    GTEST_SKIP() << "no mount.nfs on this machine";
  StorageServer server;
  server.serve_bucket("b1", 1700000000);
  server.put_object("/b1/x", "ex");
  // With RZ_FAKE_SUDO_RUN set the automount can succeed; if the daemon reports no success, the
  // test is skipped rather than failed.
  Daemon d(server, {{"RZ_FAKE_SUDO_RUN", "1"}});
  ASSERT_TRUE(d.wait_started()) << d.output();
  if (d.output().find("Successfully automounted NFS at " + d.mount_path() + "!\n") == std::string::npos)
    GTEST_SKIP() << "the trial mount failed here: " << d.output();
  EXPECT_EQ(slurp(d.mount_path() + "/x"), "ex");
  // The lazy unmount runs while the daemon still serves, because the Daemon destructor kills it
  // only at the end of scope.
  test::run_binary({"-l", d.mount_path()}, {.binary = "/bin/umount"});
}

}  // namespace
}  // namespace rz
