// The server against an independent NFS client: libnfs's command-line
// tools, as root (so from a privileged port, which the server requires).
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "qorb/mount/memfs.h"
#include "qorb/mount/nfs/nfs3_service.h"
#include "qorb/mount/nfs/rpc_server.h"
#include "tests/support/runner.h"
#include "tests/support/scoped.h"

namespace rz::qorb::mount::nfs {
namespace {

// The same seed gives the same bytes, so the expected content is known without reading anything
// back.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen());
  return s;
}

struct Export {
  // listen picks the port the server answers on, and serve then runs on its own thread.
  Export() {
    port = server.listen().value();
    thread = std::thread([this] { (void)server.serve(); });
  }
  ~Export() {
    // The server is stopped before its serving thread is joined.
    server.stop();
    thread.join();
  }
  void put(const std::string& key, const std::string& bytes) {
    uint64_t id = fs.open_truncated(key).value();
    Wcc w;
    ASSERT_EQ(fs.write(id, 0, bytes, w), FsError::Ok);
  }
  // libnfs mounts the URL's directory part (any path mounts the root here)
  // and needs one that is not empty.
  std::string url(const std::string& path) const {
    std::string p = std::to_string(port);
    // One RpcServer answers both the MOUNT and NFS programs, so the mount port and the NFS port
    // are the same.
    return "nfs://127.0.0.1/export" + path + "?nfsport=" + p + "&mountport=" + p + "&version=3";
  }

  MemFs fs{0, 0};
  Nfs3Service service{fs, 42};
  // Every decoded call goes to the service, which routes it by program number.
  RpcServer server{[this](const Call& c, XdrReader& a, XdrWriter& r) { return service.dispatch(c, a, r); }};
  uint16_t port = 0;
  std::thread thread;
};

test::RunResult tool(const std::string& name, const std::vector<std::string>& args) {
  return test::run_binary(args, {.binary = "/usr/bin/" + name, .time_limit = std::chrono::seconds(60)});
}

TEST(LibnfsPeer, ConcurrentReadersAndWriters) {
  if (::geteuid() != 0) GTEST_SKIP() << "libnfs binds a privileged port only as root";
  Export e;
  const std::string big = random_bytes(3 << 20, 1);
  e.put("big.bin", big);
  test::TempDir tmp;
  std::vector<std::string> uploads;
  for (int i = 0; i < 2; ++i) {
    // The uploads are 2 MiB and 2 MiB + 4097 bytes, so the second one ends past a 2 MiB boundary.
    uploads.push_back(random_bytes((2 << 20) + i * 4097, 10 + i));
    tmp.write("up" + std::to_string(i), uploads.back());
  }

  // Each client thread writes only its own slot, so the results need no lock; they are read only
  // after every thread is joined.
  std::vector<test::RunResult> reads(8), writes(2);
  std::vector<std::thread> clients;
  // Eight readers of the 3 MiB file run alongside two uploads, so reads and writes reach the
  // server at the same time.
  for (size_t i = 0; i < reads.size(); ++i)
    clients.emplace_back([&, i] { reads[i] = tool("nfs-cat", {e.url("/big.bin")}); });
  for (size_t i = 0; i < writes.size(); ++i) {
    clients.emplace_back([&, i] {
      std::string n = "up" + std::to_string(i);
      writes[i] = tool("nfs-cp", {tmp.path() + "/" + n, e.url("/" + n)});
    });
  }
  for (auto& t : clients) t.join();

  for (const auto& r : reads) {
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == big) << "read " << r.out.size() << " bytes";
  }
  for (size_t i = 0; i < writes.size(); ++i) {
    ASSERT_EQ(writes[i].status, 0) << writes[i].describe();
    // Each upload is read back through NFS and compared with the bytes that were sent.
    test::RunResult back = tool("nfs-cat", {e.url("/up" + std::to_string(i))});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(back.out == uploads[i]) << "read back " << back.out.size() << " bytes";
  }
}

}  // namespace
}  // namespace rz::qorb::mount::nfs
