// The MOUNT and NFS programs through a real TCP connection: message
// handling, the procedures' error cases and the handle rules.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "qorb/mount/memfs.h"
#include "qorb/mount/nfs/nfs3_service.h"
#include "qorb/mount/nfs/rpc_server.h"
#include "tests/support/rpc_client.h"

namespace rz::qorb::mount::nfs {
namespace {

using test::RpcClient;
using test::RpcReply;
using test::xdr_opaque;
using test::xdr_u32;
using test::xdr_u64;

constexpr uint32_t kNfs = 100003, kMount = 100005;
enum : uint32_t { kGetattr = 1, kSetattr = 2, kLookup = 3, kRead = 6, kWrite = 7, kCreate = 8, kMkdir = 9 };
enum : uint32_t { kRemove = 12, kRmdir = 13, kRename = 14, kReaddir = 16, kReaddirplus = 17 };
enum : uint32_t { kFsinfo = 19, kCommit = 21 };

// A server on a MemFs, on its own thread, for as long as the bench lives.
struct NfsBench {
  explicit NfsBench(RpcServerOptions options = {.require_privileged_port = false},
                    Nfs3Options nfs_options = {})
      : service(fs, 0x1122334455667788ULL, nfs_options),
        server([this](const Call& c, XdrReader& a, XdrWriter& r) { return service.dispatch(c, a, r); },
               options) {
    port = server.listen().value();
    thread = std::thread([this] { (void)server.serve(); });
  }
  ~NfsBench() {
    server.stop();
    thread.join();
  }
  RpcClient client() { return RpcClient::connect(port); }
  std::string root() const { return service.handle_of(MemFs::kRoot, 1); }

  MemFs fs{0, 0};
  Nfs3Service service;
  RpcServer server;
  uint16_t port = 0;
  std::thread thread;
};

std::string sattr_none() {
  return xdr_u32(0) + xdr_u32(0) + xdr_u32(0) + xdr_u32(0) + xdr_u32(0) + xdr_u32(0);
}
// A sattr3 that sets only the size.
std::string sattr_size(uint64_t size) {
  return xdr_u32(0) + xdr_u32(0) + xdr_u32(0) + xdr_u32(1) + xdr_u64(size) + xdr_u32(0) + xdr_u32(0);
}
std::string dirop(const std::string& dir, const std::string& name) {
  return xdr_opaque(dir) + xdr_opaque(name);
}

// The handle in a LOOKUP, CREATE or MKDIR reply (after its status and,
// for CREATE and MKDIR, the handle-follows flag).
std::string handle_in(const RpcReply& r, bool follows_flag) {
  XdrReader x(r.results);
  x.u32();
  if (follows_flag) x.u32();
  return std::string(x.opaque(64));
}

RpcReply create(RpcClient& c, const std::string& dir, const std::string& name, uint32_t how = 0,
                uint64_t verifier = 0) {
  std::string args = dirop(dir, name) + xdr_u32(how) + (how == 2 ? xdr_u64(verifier) : sattr_none());
  return c.call(kNfs, 3, kCreate, args);
}

std::string make_file(RpcClient& c, const std::string& dir, const std::string& name) {
  return handle_in(create(c, dir, name), true);
}

std::string make_dir(RpcClient& c, const std::string& dir, const std::string& name) {
  return handle_in(c.call(kNfs, 3, kMkdir, dirop(dir, name) + sattr_none()), true);
}

TEST(NfsServer, MessageHandling) {
  NfsBench b;
  struct Case {
    const char* name;
    std::string message;
    bool accepted;
    uint32_t stat;
    std::string results;  // compared when not empty
  };
  std::string getattr_root = xdr_opaque(b.root());
  test::CallHeader rpc3{.rpcvers = 3};
  test::CallHeader gss{.flavor = 6, .cred_body = "x"};
  test::CallHeader huge_cred{.cred_body = std::string(401, 'c')};
  const Case cases[] = {
      {"NFS v4 names the versions served", test::call_message(1, kNfs, 4, 0, ""), true, 2,
       xdr_u32(3) + xdr_u32(3)},
      {"NFS v2 too", test::call_message(2, kNfs, 2, 0, ""), true, 2, xdr_u32(3) + xdr_u32(3)},
      {"MOUNT v1", test::call_message(3, kMount, 1, 0, ""), true, 2, xdr_u32(3) + xdr_u32(3)},
      {"NFS_ACL is not served", test::call_message(4, 100227, 3, 0, ""), true, 1, ""},
      {"NLM is not served", test::call_message(5, 100021, 4, 0, ""), true, 1, ""},
      {"unknown procedure", test::call_message(6, kNfs, 3, 99, ""), true, 3, ""},
      {"unknown MOUNT procedure", test::call_message(7, kMount, 3, 6, ""), true, 3, ""},
      {"truncated arguments", test::call_message(8, kNfs, 3, kGetattr, getattr_root.substr(0, 10)), true, 4,
       ""},
      {"READ without its count", test::call_message(9, kNfs, 3, kRead, getattr_root + xdr_u64(0)), true, 4,
       ""},
      {"RPC version 3", test::call_message(10, kNfs, 3, 0, "", rpc3), false, 0, xdr_u32(2) + xdr_u32(2)},
      {"other auth flavour", test::call_message(11, kNfs, 3, 0, "", gss), false, 1, xdr_u32(1)},
      {"credentials over 400 bytes", test::call_message(12, kNfs, 3, 0, "", huge_cred), true, 4, ""},
      {"NULL", test::call_message(13, kNfs, 3, 0, ""), true, 0, ""},
      {"garbage handle", test::call_message(14, kNfs, 3, kGetattr, xdr_opaque("not a handle")), true, 0,
       xdr_u32(10001)},
      {"MNT of any path gives the root", test::call_message(15, kMount, 3, 1, xdr_opaque("/anything")), true,
       0, xdr_u32(0) + xdr_opaque(b.root()) + xdr_u32(2) + xdr_u32(1) + xdr_u32(0)},
      {"EXPORT lists / without groups", test::call_message(16, kMount, 3, 5, ""), true, 0,
       xdr_u32(1) + xdr_opaque("/") + xdr_u32(0) + xdr_u32(0)},
      {"DUMP is empty", test::call_message(17, kMount, 3, 2, ""), true, 0, xdr_u32(0)},
      {"READLINK is not supported", test::call_message(18, kNfs, 3, 5, getattr_root), true, 0,
       xdr_u32(10004) + xdr_u32(0)},
  };
  RpcClient c = b.client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c.send_raw(test::record_mark(k.message.size()) + k.message));
    auto rec = c.read_record();
    ASSERT_TRUE(rec.has_value());
    RpcReply r = test::parse_reply(*rec);
    EXPECT_EQ(r.xid, XdrReader(k.message).u32());
    EXPECT_EQ(r.accepted, k.accepted);
    EXPECT_EQ(r.stat, k.stat);
    if (!k.results.empty()) {
      EXPECT_EQ(r.results, k.results);
    }
  }
}

TEST(NfsServer, RecordMarking) {
  NfsBench b;
  RpcClient c = b.client();
  // A call in three fragments is one record.
  std::string msg = test::call_message(7, kNfs, 3, 0, "");
  ASSERT_TRUE(c.send_raw(test::record_mark(5, false) + msg.substr(0, 5) + test::record_mark(10, false) +
                         msg.substr(5, 10) + test::record_mark(msg.size() - 15) + msg.substr(15)));
  auto rec = c.read_record();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(test::parse_reply(*rec).xid, 7u);

  // A record claiming 2 GiB closes its connection; others are still served.
  RpcClient bad = b.client();
  ASSERT_TRUE(bad.send_raw(test::xdr_u32(0xffffffffu) + "abcd"));
  EXPECT_TRUE(bad.closed_by_peer());
  RpcClient split = b.client();
  std::string big(600 * 1024, 'x');
  ASSERT_TRUE(
      split.send_raw(test::record_mark(big.size(), false) + big + test::record_mark(big.size(), false)));
  EXPECT_TRUE(split.closed_by_peer());
  EXPECT_TRUE(c.call(kNfs, 3, 0, "").received);
}

TEST(NfsServer, PrivilegedPortsOnly) {
  NfsBench b({.require_privileged_port = true});
  RpcClient plain = RpcClient::connect(b.port);
  ASSERT_GE(plain.fd(), 0);
  std::string msg = test::call_message(1, kNfs, 3, 0, "");
  plain.send_raw(test::record_mark(msg.size()) + msg);
  EXPECT_TRUE(plain.closed_by_peer());

  RpcClient root = RpcClient::connect(b.port, /*privileged=*/true);
  ASSERT_GE(root.fd(), 0);
  RpcReply r = root.call(kNfs, 3, 0, "");
  EXPECT_TRUE(r.received);
  EXPECT_EQ(r.stat, 0u);
}

TEST(NfsServer, HandlesAndErrors) {
  NfsBench b;
  RpcClient c = b.client();
  std::string root = b.root();

  // A removed file's handle is stale; a handle of another server instance too.
  std::string gone = make_file(c, root, "gone");
  ASSERT_EQ(c.call(kNfs, 3, kRemove, dirop(root, "gone")).first(), 0u);
  EXPECT_EQ(c.call(kNfs, 3, kGetattr, xdr_opaque(gone)).first(), 70u);
  std::string other = gone;
  other[4] ^= 1;
  EXPECT_EQ(c.call(kNfs, 3, kGetattr, xdr_opaque(other)).first(), 70u);

  // CREATE: GUARDED refuses an existing name; EXCLUSIVE accepts its own
  // retransmission only.
  make_file(c, root, "f");
  EXPECT_EQ(create(c, root, "f", 1).first(), 17u);
  EXPECT_EQ(create(c, root, "f", 0).first(), 0u);
  EXPECT_EQ(create(c, root, "ex", 2, 42).first(), 0u);
  EXPECT_EQ(create(c, root, "ex", 2, 42).first(), 0u);
  EXPECT_EQ(create(c, root, "ex", 2, 43).first(), 17u);
  EXPECT_EQ(create(c, root, "bad/name").first(), 22u);
  EXPECT_EQ(create(c, root, std::string(256, 'n')).first(), 63u);

  // RENAME: over a non-empty directory, into its own subtree, and a plain move.
  std::string d1 = make_dir(c, root, "d1");
  std::string d2 = make_dir(c, root, "d2");
  std::string sub = make_dir(c, d1, "sub");
  make_file(c, d2, "inside");
  EXPECT_EQ(c.call(kNfs, 3, kRename, dirop(root, "d1") + dirop(root, "d2")).first(), 66u);
  EXPECT_EQ(c.call(kNfs, 3, kRename, dirop(root, "d1") + dirop(sub, "loop")).first(), 22u);
  EXPECT_EQ(c.call(kNfs, 3, kRename, dirop(root, "f") + dirop(sub, "g")).first(), 0u);
  EXPECT_EQ(c.call(kNfs, 3, kLookup, dirop(sub, "g")).first(), 0u);
  EXPECT_EQ(c.call(kNfs, 3, kLookup, dirop(root, "f")).first(), 2u);
}

TEST(NfsServer, WriteReadCommit) {
  NfsBench b;
  RpcClient c = b.client();
  std::string fh = make_file(c, b.root(), "data");
  std::string bytes = "hello, world";
  RpcReply w =
      c.call(kNfs, 3, kWrite, xdr_opaque(fh) + xdr_u64(3) + xdr_u32(12) + xdr_u32(0) + xdr_opaque(bytes));
  ASSERT_EQ(w.first(), 0u);
  std::string write_verf = w.results.substr(w.results.size() - 8);
  RpcReply r = c.call(kNfs, 3, kRead, xdr_opaque(fh) + xdr_u64(0) + xdr_u32(100));
  ASSERT_EQ(r.first(), 0u);
  // status, attributes (flag + 84 bytes), count, eof, data
  EXPECT_EQ(r.results.substr(4 + 4 + 84),
            xdr_u32(15) + xdr_u32(1) + xdr_opaque(std::string(3, '\0') + bytes));
  RpcReply cm = c.call(kNfs, 3, kCommit, xdr_opaque(fh) + xdr_u64(0) + xdr_u32(0));
  ASSERT_EQ(cm.first(), 0u);
  EXPECT_EQ(cm.results.substr(cm.results.size() - 8), write_verf);
  // A WRITE whose count is beyond its data does not decode.
  RpcReply bad =
      c.call(kNfs, 3, kWrite, xdr_opaque(fh) + xdr_u64(0) + xdr_u32(99) + xdr_u32(0) + xdr_opaque("x"));
  EXPECT_EQ(bad.stat, 4u);
}

// The bytes of a READ reply (status OK), and its eof.
std::string read_bytes(RpcClient& c, const std::string& fh, uint64_t offset, uint32_t count, bool& eof) {
  RpcReply r = c.call(kNfs, 3, kRead, xdr_opaque(fh) + xdr_u64(offset) + xdr_u32(count));
  XdrReader x(r.results);
  EXPECT_EQ(x.u32(), 0u);
  if (x.boolean()) x.fixed(84);
  x.u32();
  eof = x.boolean();
  return std::string(x.opaque(count));
}

// The size and mtime (seconds, nanoseconds) a GETATTR reports.
struct SizeAndTime {
  uint64_t size = 0;
  uint64_t mtime = 0;
  bool operator==(const SizeAndTime&) const = default;
};

SizeAndTime size_and_time(RpcClient& c, const std::string& fh) {
  RpcReply r = c.call(kNfs, 3, kGetattr, xdr_opaque(fh));
  XdrReader x(r.results);
  EXPECT_EQ(x.u32(), 0u);
  x.fixed(20);  // type, mode, nlink, uid, gid
  SizeAndTime st;
  st.size = x.u64();
  x.fixed(8 + 8 + 8 + 8 + 8);  // used, rdev, fsid, fileid, atime
  st.mtime = x.u64();
  return st;
}

TEST(NfsServer, AWriteOfNoBytesChangesNothing) {
  NfsBench b;
  RpcClient c = b.client();
  struct Case {
    const char* name;
    std::string content;
    uint64_t offset;
  };
  const Case cases[] = {
      {"empty file, far beyond its end", "", 1'000'000'000'000},
      {"file with bytes, beyond its end", "hello", 4096},
      {"file with bytes, inside it", "hello", 2},
      {"beyond the largest file", "", uint64_t(1) << 50},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string fh = make_file(c, b.root(), k.name);
    if (!k.content.empty()) {
      ASSERT_EQ(c.call(kNfs, 3, kWrite,
                       xdr_opaque(fh) + xdr_u64(0) + xdr_u32(uint32_t(k.content.size())) + xdr_u32(0) +
                           xdr_opaque(k.content))
                    .first(),
                0u);
    }
    const SizeAndTime before = size_and_time(c, fh);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a change would show in the mtime
    RpcReply w = c.call(kNfs, 3, kWrite,
                        xdr_opaque(fh) + xdr_u64(k.offset) + xdr_u32(0) + xdr_u32(0) + xdr_opaque(""));
    XdrReader x(w.results);
    EXPECT_EQ(x.u32(), 0u);
    if (x.boolean()) x.fixed(8 + 8 + 8);  // wcc before: size, mtime, ctime
    if (x.boolean()) x.fixed(84);
    EXPECT_EQ(x.u32(), 0u);  // count written
    EXPECT_EQ(size_and_time(c, fh), before);
    bool eof = false;
    EXPECT_EQ(read_bytes(c, fh, 0, 100, eof), k.content);
  }
}

// The names of a READDIR reply, its verifier and eof.
struct Listed {
  uint32_t status = 0;
  uint64_t verifier = 0;
  std::vector<std::pair<std::string, uint64_t>> entries;  // name, cookie
  bool eof = false;
};

Listed readdir(RpcClient& c, const std::string& dir, uint64_t cookie, uint64_t verifier, uint32_t count) {
  RpcReply r =
      c.call(kNfs, 3, kReaddir, xdr_opaque(dir) + xdr_u64(cookie) + xdr_u64(verifier) + xdr_u32(count));
  Listed l;
  XdrReader x(r.results);
  l.status = x.u32();
  if (x.boolean()) x.fixed(84);
  if (l.status != 0) return l;
  l.verifier = x.u64();
  while (x.boolean()) {
    x.u64();
    std::string name(x.opaque(255));
    l.entries.emplace_back(name, x.u64());
  }
  l.eof = x.boolean();
  return l;
}

TEST(NfsServer, ReaddirCookies) {
  NfsBench b;
  RpcClient c = b.client();
  std::string root = b.root();
  for (const char* n : {"c", "a", "b"}) make_file(c, root, n);

  Listed all = readdir(c, root, 0, 0, 4096);
  ASSERT_EQ(all.status, 0u);
  std::vector<std::string> names;
  for (auto& [n, cookie] : all.entries) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b", "c"}));
  EXPECT_TRUE(all.eof);

  // A small count gives part of the listing; the continuation goes on
  // where it stopped, from the snapshot, even after a change.
  Listed first = readdir(c, root, 0, 0, 108 + 2 * 28);
  ASSERT_EQ(first.entries.size(), 2u);
  EXPECT_FALSE(first.eof);
  make_file(c, root, "0-new");
  Listed rest = readdir(c, root, first.entries.back().second, first.verifier, 4096);
  ASSERT_EQ(rest.status, 0u);
  ASSERT_EQ(rest.entries.size(), 3u);
  EXPECT_EQ(rest.entries[0].first, "a");
  EXPECT_TRUE(rest.eof);

  EXPECT_EQ(readdir(c, root, 0, 0, 100).status, 10005u);  // not one entry fits
  EXPECT_EQ(readdir(c, root, rest.entries.back().second, first.verifier, 100).status,
            10005u);  // nor the end of the listing

  // Once 1024 newer listings pushed it out, the verifier is unknown.
  Listed held = readdir(c, root, 0, 0, 108 + 28);
  for (size_t i = 0; i < Nfs3Service::kListingCache; ++i) readdir(c, root, 0, 0, 4096);
  EXPECT_EQ(readdir(c, root, held.entries.back().second, held.verifier, 4096).status, 10003u);
  EXPECT_EQ(readdir(c, root, 3, 0xdeadbeef, 4096).status, 10003u);
}

// However large the counts a client asks for, no listing reply is larger
// than the transfer size FSINFO advertises; the listing still comes whole,
// page by page.
TEST(NfsServer, ListingRepliesStayWithinTheTransferSize) {
  NfsBench b;
  RpcClient c = b.client();
  std::string root = b.root();
  RpcReply info = c.call(kNfs, 3, kFsinfo, xdr_opaque(root));
  XdrReader fsinfo(info.results);
  ASSERT_EQ(fsinfo.u32(), 0u);
  if (fsinfo.boolean()) fsinfo.fixed(84);
  const uint32_t rtmax = fsinfo.u32();
  ASSERT_GT(rtmax, 0u);

  // Names of 255 bytes: a READDIR entry takes 280 bytes, so 4,000 of them
  // list in more than 1 MiB.
  std::set<std::string> made = {".", ".."};
  for (int i = 0; i < 4000; ++i) {
    std::string name = std::to_string(i);
    name.resize(255, 'n');
    Attr a;
    Wcc wcc;
    ASSERT_EQ(b.fs.create(MemFs::kRoot, name, CreateHow::Unchecked, {}, 0, a, wcc), FsError::Ok);
    made.insert(name);
  }
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "READDIRPLUS" : "READDIR");
    std::set<std::string> listed;
    uint64_t cookie = 0, verifier = 0;
    int pages = 0;
    for (bool eof = false; !eof && pages < 100; ++pages) {
      std::string args = xdr_opaque(root) + xdr_u64(cookie) + xdr_u64(verifier) + xdr_u32(0xffffffffu);
      if (plus) args += xdr_u32(0xffffffffu);
      RpcReply r = c.call(kNfs, 3, plus ? kReaddirplus : kReaddir, args);
      ASSERT_TRUE(r.received);
      EXPECT_LE(r.results.size(), rtmax);
      XdrReader x(r.results);
      ASSERT_EQ(x.u32(), 0u);
      if (x.boolean()) x.fixed(84);
      verifier = x.u64();
      while (x.boolean()) {
        x.u64();
        listed.emplace(x.opaque(255));
        cookie = x.u64();
        if (plus) {
          if (x.boolean()) x.fixed(84);
          if (x.boolean()) x.opaque(64);
        }
      }
      eof = x.boolean();
      ASSERT_TRUE(x.ok());
    }
    EXPECT_GT(pages, 1);
    EXPECT_EQ(listed, made);
  }
}

TEST(NfsServer, HandlesStayValidInLargeTrees) {
  NfsBench b;
  RpcClient c = b.client();
  std::string root = b.root();
  std::string first = make_file(c, root, "f0000");
  for (int i = 1; i < 1100; ++i) {
    char name[8];
    snprintf(name, sizeof name, "f%04d", i);
    ASSERT_EQ(create(c, root, name).first(), 0u);
  }
  for (int i = 1; i < 1100; ++i) {
    char name[8];
    snprintf(name, sizeof name, "f%04d", i);
    ASSERT_EQ(c.call(kNfs, 3, kLookup, dirop(root, name)).first(), 0u);
  }
  EXPECT_EQ(c.call(kNfs, 3, kGetattr, xdr_opaque(root)).first(), 0u);
  EXPECT_EQ(c.call(kNfs, 3, kGetattr, xdr_opaque(first)).first(), 0u);

  // READDIRPLUS hands out the same handles as LOOKUP.
  RpcReply r = c.call(kNfs, 3, kReaddirplus,
                      xdr_opaque(root) + xdr_u64(0) + xdr_u64(0) + xdr_u32(4096) + xdr_u32(65536));
  ASSERT_EQ(r.first(), 0u);
  EXPECT_NE(r.results.find(first), std::string::npos);
}

using namespace std::chrono_literals;

// Polls `done` until it holds or 10 s went by.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

// Whether the server closed `c`, without reading anything it sent.
bool peer_closed(RpcClient& c) {
  char byte;
  const ssize_t n = ::recv(c.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Reads and drops what the server sent until it closed the connection;
// false when it stays open (nothing more within 5 s).
bool drained_to_end(RpcClient& c) {
  char buf[65536];
  for (;;) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    if (::recv(c.fd(), buf, sizeof buf, 0) <= 0) return true;
  }
}

// A file of 1 MiB made through `c`; its handle.
std::string mib_file(RpcClient& c, const std::string& root) {
  std::string fh = make_file(c, root, "mib");
  std::string args =
      xdr_opaque(fh) + xdr_u64(0) + xdr_u32(1 << 20) + xdr_u32(2) + xdr_opaque(std::string(1 << 20, 'm'));
  EXPECT_EQ(c.call(kNfs, 3, kWrite, args).first(), 0u);
  return fh;
}

// A client that sends 16 READs of 1 MiB at once and reads nothing back:
// more than the socket buffers of both ends hold. Returns once the first
// reply began to arrive, so the server has taken its calls.
RpcClient stuck_reader(uint16_t port, const std::string& fh) {
  RpcClient c = RpcClient::connect(port);
  std::string calls;
  for (uint32_t xid = 1; xid <= 16; ++xid) {
    std::string msg = test::call_message(xid, kNfs, 3, kRead, xdr_opaque(fh) + xdr_u64(0) + xdr_u32(1 << 20));
    calls += test::record_mark(msg.size()) + msg;
  }
  EXPECT_TRUE(c.send_raw(calls));
  EXPECT_TRUE(eventually([&] {
    int waiting = 0;
    return ::ioctl(c.fd(), FIONREAD, &waiting) == 0 && waiting > 0;
  }));
  return c;
}

TEST(NfsServer, APeerThatReadsNoRepliesHoldsUpNoOneElse) {
  NfsBench b({.require_privileged_port = false, .workers = 2});
  RpcClient c = b.client();
  std::string fh = mib_file(c, b.root());
  RpcClient stuck = stuck_reader(b.port, fh);

  RpcClient other = b.client();
  EXPECT_TRUE(other.call(kNfs, 3, 0, "").received);
  RpcReply read = other.call(kNfs, 3, kRead, xdr_opaque(fh) + xdr_u64(0) + xdr_u32(1 << 20));
  EXPECT_EQ(read.first(), 0u);
  EXPECT_EQ(read.results.size(), 4 + 4 + 84 + 4 + 4 + 4 + (1u << 20));
  EXPECT_TRUE(c.call(kNfs, 3, 0, "").received);
  // Within its send limit the stuck peer keeps its connection.
  EXPECT_EQ(b.server.connections(), 3u);
}

// Calls of program 1 wait until the gate opens; the rest are answered at once.
struct HeldCalls {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int held = 0;

  Answer dispatch(const Call& call) {
    if (call.prog != 1) return {};
    std::unique_lock lock(mu);
    ++held;
    cv.wait(lock, [this] { return open; });
    return {};
  }
  int held_now() {
    std::lock_guard lock(mu);
    return held;
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(NfsServer, ABusyConnectionLeavesAWorkerForOthers) {
  HeldCalls gate;
  RpcServer server([&gate](const Call& c, XdrReader&, XdrWriter&) { return gate.dispatch(c); },
                   {.require_privileged_port = false, .workers = 2});
  uint16_t port = server.listen().value();
  std::thread serving([&server] { (void)server.serve(); });

  RpcClient busy = RpcClient::connect(port);
  std::string calls;
  for (uint32_t xid = 1; xid <= 4; ++xid) {
    std::string msg = test::call_message(xid, 1, 1, 0, "");
    calls += test::record_mark(msg.size()) + msg;
  }
  ASSERT_TRUE(busy.send_raw(calls));
  EXPECT_TRUE(eventually([&] { return gate.held_now() > 0; }));
  RpcClient other = RpcClient::connect(port);
  EXPECT_TRUE(other.call(kNfs, 3, 0, "").received);
  EXPECT_EQ(gate.held_now(), 1);

  gate.release();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(busy.read_record().has_value());
  server.stop();
  serving.join();
}

// Each case stalls one connection in its own way, with that one limit
// short; its client reading to the end shows the server closed it.
TEST(NfsServer, StalledConnectionsAreClosed) {
  struct Case {
    const char* name;
    RpcServerOptions options;
    std::function<RpcClient(NfsBench&)> start;
    bool in_use = false;  // the server has answered on it already
  };
  const Case cases[] = {
      {"replies not taken for the send limit",
       {.require_privileged_port = false, .send_timeout = 50ms},
       [](NfsBench& b) {
         RpcClient maker = b.client();
         return stuck_reader(b.port, mib_file(maker, b.root()));
       },
       true},
      {"a record left unfinished",
       {.require_privileged_port = false, .record_timeout = 50ms},
       [](NfsBench& b) {
         RpcClient c = b.client();
         EXPECT_TRUE(c.send_raw(test::record_mark(100) + "0123456789"));
         return c;
       }},
      {"a record trickled in a byte at a time",
       {.require_privileged_port = false, .record_timeout = 1s},
       [](NfsBench& b) {
         // Never silent for the limit, yet the record is not done within it.
         RpcClient c = b.client();
         EXPECT_TRUE(c.send_raw(test::record_mark(1000)));
         const auto give_up = std::chrono::steady_clock::now() + 6s;
         while (!peer_closed(c) && std::chrono::steady_clock::now() < give_up) {
           std::this_thread::sleep_for(20ms);
           if (!c.send_raw("x")) break;
         }
         EXPECT_TRUE(peer_closed(c)) << "still open after 6 s of trickling";
         return c;
       }},
      {"a fragment mark cut short",
       {.require_privileged_port = false, .record_timeout = 50ms},
       [](NfsBench& b) {
         RpcClient c = b.client();
         EXPECT_TRUE(c.send_raw(std::string_view("\x80\x00", 2)));
         return c;
       }},
      {"nothing asked",
       {.require_privileged_port = false, .idle_timeout = 200ms},
       [](NfsBench& b) { return b.client(); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    NfsBench b(k.options);
    RpcClient c = k.start(b);
    // Before the server has accepted a connection its count is 0 as well:
    // a connection that asked nothing yet is closed when its client sees so.
    EXPECT_TRUE(eventually([&] { return b.server.connections() == 0 && (k.in_use || peer_closed(c)); }));
    EXPECT_TRUE(drained_to_end(c));
    // The server still takes new connections.
    EXPECT_TRUE(b.client().call(kNfs, 3, 0, "").received);
  }
}

TEST(NfsServer, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  NfsBench b({.require_privileged_port = false, .max_connections = 2});
  RpcClient first = b.client();
  RpcClient second = b.client();
  ASSERT_TRUE(first.call(kNfs, 3, 0, "").received);
  ASSERT_TRUE(second.call(kNfs, 3, 0, "").received);
  RpcClient third = b.client();
  EXPECT_TRUE(third.closed_by_peer());
  EXPECT_EQ(b.server.connections(), 2u);

  first = RpcClient();
  ASSERT_TRUE(eventually([&] { return b.server.connections() == 1; }));
  RpcClient fourth = b.client();
  EXPECT_TRUE(fourth.call(kNfs, 3, 0, "").received);
  EXPECT_TRUE(second.call(kNfs, 3, 0, "").received);
}

size_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return size_t(std::stoull(line.substr(7))) * 1024;
  }
  return 0;
}

// With the address space held to what is mapped now and less than a
// thread stack more, no thread can start: the connection accepted then is
// closed, and once threads start again its place serves the next one.
// Exits 0 when both held.
void serve_while_no_thread_can_start() {
  NfsBench b({.require_privileged_port = false, .workers = 1, .max_connections = 1});
  pthread_attr_t attr;
  size_t stack = 0;
  ::pthread_getattr_default_np(&attr);
  ::pthread_attr_getstacksize(&attr, &stack);
  ::pthread_attr_destroy(&attr);
  rlimit was{};
  ::getrlimit(RLIMIT_AS, &was);
  rlimit tight = was;
  tight.rlim_cur = address_space_in_use() + std::min<size_t>(1 << 20, stack > 0 ? stack / 2 : 1 << 20);
  ::setrlimit(RLIMIT_AS, &tight);
  RpcClient refused = b.client();
  bool closed = refused.closed_by_peer();
  ::setrlimit(RLIMIT_AS, &was);
  RpcClient next = b.client();
  bool served = next.call(kNfs, 3, 0, "").received;
  std::fprintf(stderr, "closed: %d, then served: %d\n", closed, served);
  std::_Exit(closed && served ? 0 : 1);
}

TEST(NfsServerDeathTest, AThreadThatCannotStartEndsOnlyItsConnection) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer does not run under an address-space limit";
#endif
  // A fresh process: stacks of threads ended by earlier tests would be reused.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(serve_while_no_thread_can_start(), testing::ExitedWithCode(0), "closed: 1, then served: 1");
}

// ThreadSanitizer's shadow memory grows with what the program touches, so
// resident memory says nothing about the program's own under it.
#if defined(RZ_THREAD_SANITIZER)
constexpr bool kResidentMemoryIsOurs = false;
#else
constexpr bool kResidentMemoryIsOurs = true;
#endif

// This process's resident memory, in KiB.
long resident_kib() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Every name of a directory, through as many continuations as it takes.
std::vector<std::string> list_all(RpcClient& c, const std::string& dir, uint64_t cookie = 0,
                                  uint64_t verifier = 0) {
  std::vector<std::string> names;
  for (;;) {
    Listed l = readdir(c, dir, cookie, verifier, 65536);
    EXPECT_EQ(l.status, 0u);
    if (l.status != 0) return names;
    for (auto& [n, next] : l.entries) {
      names.push_back(n);
      cookie = next;
    }
    verifier = l.verifier;
    if (l.eof) return names;
  }
}

TEST(NfsServer, ListingsDoNotGrowWithTheirNumber) {
  NfsBench b({.require_privileged_port = false}, {.listing_bytes = 256 << 10});
  RpcClient c = b.client();
  std::string root = b.root();
  constexpr int kEntries = 2000, kListings = 200;
  for (int i = 0; i < kEntries; ++i) {
    char name[64];
    snprintf(name, sizeof name, "a-name-long-enough-to-live-on-the-heap-%05d", i);
    ASSERT_EQ(create(c, root, name).first(), 0u);
  }
  ASSERT_EQ(readdir(c, root, 0, 0, 4096).status, 0u);
  const long before = resident_kib();
  // What `ls` does: every listing starts at cookie 0 of the same directory.
  Listed held = readdir(c, root, 0, 0, 4096);
  for (int i = 0; i < kListings; ++i) ASSERT_EQ(readdir(c, root, 0, 0, 4096).status, 0u);
  // A change before every listing: each needs a snapshot of its own, and
  // the byte bound forgets the oldest.
  Listed last;
  for (int i = 0; i < kListings; ++i) {
    ASSERT_EQ(create(c, root, "changed-" + std::to_string(i)).first(), 0u);
    last = readdir(c, root, 0, 0, 4096);
    ASSERT_EQ(last.status, 0u);
  }
  // A copy per listing would hold about 50 MB here.
  if (kResidentMemoryIsOurs) {
    EXPECT_LT(resident_kib() - before, 8 * 1024);
  }

  // The newest listing goes on from its snapshot; the first was forgotten.
  std::vector<std::string> rest = list_all(c, root, last.entries.back().second, last.verifier);
  EXPECT_EQ(last.entries.size() + rest.size(), size_t(2 + kEntries + kListings));
  EXPECT_EQ(readdir(c, root, held.entries.back().second, held.verifier, 4096).status, 10003u);
}

// Listings of one directory share a snapshot until its entries change: each
// kind of change shows in the next listing, in both directories it touches.
TEST(NfsServer, ListingAfterEachKindOfChange) {
  NfsBench b;
  RpcClient c = b.client();
  std::string root = b.root();
  make_file(c, root, "keep");
  std::string sub = make_dir(c, root, "sub");
  make_file(c, sub, "inner");
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    uint32_t proc;
    std::string args;
    Names root, sub;
  };
  const Case cases[] = {
      {"create",
       kCreate,
       dirop(root, "f1") + xdr_u32(0) + sattr_none(),
       {".", "..", "f1", "keep", "sub"},
       {".", "..", "inner"}},
      {"mkdir",
       kMkdir,
       dirop(root, "d1") + sattr_none(),
       {".", "..", "d1", "f1", "keep", "sub"},
       {".", "..", "inner"}},
      {"rename within",
       kRename,
       dirop(root, "f1") + dirop(root, "f2"),
       {".", "..", "d1", "f2", "keep", "sub"},
       {".", "..", "inner"}},
      {"rename out",
       kRename,
       dirop(root, "f2") + dirop(sub, "f2"),
       {".", "..", "d1", "keep", "sub"},
       {".", "..", "f2", "inner"}},
      {"rename in",
       kRename,
       dirop(sub, "inner") + dirop(root, "inner"),
       {".", "..", "d1", "inner", "keep", "sub"},
       {".", "..", "f2"}},
      {"remove", kRemove, dirop(root, "keep"), {".", "..", "d1", "inner", "sub"}, {".", "..", "f2"}},
      {"rmdir", kRmdir, dirop(root, "d1"), {".", "..", "inner", "sub"}, {".", "..", "f2"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    list_all(c, root);  // a snapshot of each directory as it was
    list_all(c, sub);
    ASSERT_EQ(c.call(kNfs, 3, k.proc, k.args).first(), 0u);
    EXPECT_EQ(list_all(c, root), k.root);
    EXPECT_EQ(list_all(c, sub), k.sub);
  }
}

TEST(NfsServer, HolesHoldNoMemory) {
  NfsBench b;
  RpcClient c = b.client();
  std::string root = b.root();
  constexpr uint64_t kTiB = uint64_t(1) << 40;
  struct Case {
    const char* name;
    std::function<std::string(const std::string& name)> make;  // the file's handle
    char last;                                                 // the file's last byte
  };
  const Case ways[] = {
      {"SETATTR size",
       [&](const std::string& name) {
         std::string fh = make_file(c, root, name);
         EXPECT_EQ(c.call(kNfs, 3, kSetattr, xdr_opaque(fh) + sattr_size(kTiB) + xdr_u32(0)).first(), 0u);
         return fh;
       },
       '\0'},
      {"CREATE with a size",
       [&](const std::string& name) {
         return handle_in(c.call(kNfs, 3, kCreate, dirop(root, name) + xdr_u32(0) + sattr_size(kTiB)), true);
       },
       '\0'},
      {"WRITE at the end",
       [&](const std::string& name) {
         std::string fh = make_file(c, root, name);
         EXPECT_EQ(c.call(kNfs, 3, kWrite,
                          xdr_opaque(fh) + xdr_u64(kTiB - 1) + xdr_u32(1) + xdr_u32(0) + xdr_opaque("!"))
                       .first(),
                   0u);
         return fh;
       },
       '!'},
  };
  for (const Case& way : ways) {
    SCOPED_TRACE(way.name);
    const long before = resident_kib();
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) files.push_back(way.make(std::string(way.name) + std::to_string(i)));
    // A chunk header per 2 MiB of hole would be 12 MiB a file; a chunk
    // written to holds at most 2 MiB.
    if (kResidentMemoryIsOurs) {
      EXPECT_LT(resident_kib() - before, 16 * 1024);
    }

    const std::string& fh = files[0];
    RpcReply attr = c.call(kNfs, 3, kGetattr, xdr_opaque(fh));
    XdrReader x(attr.results);
    ASSERT_EQ(x.u32(), 0u);
    x.fixed(20);  // type, mode, nlink, uid, gid
    EXPECT_EQ(x.u64(), kTiB);
    // Bytes written in the middle of the hole read back between zeros.
    ASSERT_EQ(c.call(kNfs, 3, kWrite,
                     xdr_opaque(fh) + xdr_u64(kTiB / 2) + xdr_u32(3) + xdr_u32(0) + xdr_opaque("xyz"))
                  .first(),
              0u);
    bool eof = false;
    EXPECT_EQ(read_bytes(c, fh, kTiB / 2 - 2, 7, eof), std::string("\0\0xyz\0\0", 7));
    EXPECT_FALSE(eof);
    EXPECT_EQ(read_bytes(c, fh, kTiB / 4, 5, eof), std::string(5, '\0'));
    EXPECT_EQ(read_bytes(c, fh, kTiB - 4, 100, eof), std::string(3, '\0') + way.last);
    EXPECT_TRUE(eof);
  }
}

}  // namespace
}  // namespace rz::qorb::mount::nfs
