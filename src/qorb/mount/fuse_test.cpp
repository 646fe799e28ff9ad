#include "qorb/mount/fuse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "tests/fakes/storage_server.h"
#include "tests/support/mount_bench.h"
#include "tests/support/scoped.h"

namespace rz::qorb::mount {
namespace {

using namespace std::chrono_literals;
using fakes::StorageServer;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr int64_t kModified = 1714564800;

// What one operation answered.
struct Answer : Reply {
  std::string kind;  // "entry", "attr", "opened", "data", "entries", "error"
  uint64_t ino = 0;
  struct stat st {};
  uint64_t handle = 0;
  bool direct_io = false;
  std::string bytes;
  std::vector<std::string> names;
  std::vector<uint64_t> inos;  // of the entries, in order
  int err = -1;
  bool interrupted = false;  // the request counts as interrupted from the start

  void entry(uint64_t i, const struct stat& a) override { set("entry"), ino = i, st = a; }
  void attr(const struct stat& a) override { set("attr"), st = a; }
  void opened(uint64_t h, bool d) override { set("opened"), handle = h, direct_io = d; }
  void data(std::string_view b) override { set("data"), bytes = b; }
  void entries(const std::vector<DirEntry>& es, size_t) override {
    set("entries");
    for (const auto& e : es) names.push_back(e.name), inos.push_back(e.ino);
  }
  void error(int e) override { set("error"), err = e; }
  void on_interrupt(std::function<void()> cancel) override {
    if (interrupted) cancel();
  }

 protected:
  virtual void answering() {}

 private:
  void set(const char* k) {
    answering();
    EXPECT_EQ(kind, "") << "answered twice";
    kind = k;
  }
};

// An answer whose request is interrupted `after` the operation asked to
// hear of it, from another thread as the kernel's interrupt comes, unless
// it was answered first (as FUSE disarms the hook with the answer).
struct LateInterrupt final : Answer {
  explicit LateInterrupt(std::chrono::milliseconds after) : after_(after) {}
  ~LateInterrupt() override {
    answering();
    if (thread_.joinable()) thread_.join();
  }
  void on_interrupt(std::function<void()> cancel) override {
    thread_ = std::thread([this, cancel = std::move(cancel)] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, after_, [&] { return answered_; })) cancel();
    });
  }

 private:
  void answering() override {
    {
      std::lock_guard lock(mu_);
      answered_ = true;
    }
    cv_.notify_all();
  }

  const std::chrono::milliseconds after_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool answered_ = false;
  std::thread thread_;
};

std::string random_bytes(size_t n) {
  std::mt19937 gen(23);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

struct FsBench : test::MountBench {
  std::string k1 = random_bytes(300 * 1024);
  BucketFs fs{access, "b1"};

  FsBench() {
    server.serve_bucket("b1", kModified);
    server.put_object("/b1/k1", k1);
    server.put_object("/b1/a%20b.txt", "same time, other bytes");
    server.put_object("/b1/docs/a.txt", "nested");
    server.put_object("/b1/hidden.bin", "found by name only");
    server.hide_from_listing("/b1/hidden.bin");
  }

  Answer lookup(const std::string& name, uint64_t parent = kRootInode) {
    Answer a;
    fs.lookup(parent, name, a);
    return a;
  }
  uint64_t ino(const std::string& name) {
    Answer a = lookup(name);
    EXPECT_EQ(a.kind, "entry") << name;
    return a.ino;
  }
  Answer read(uint64_t i, size_t size, off_t off) {
    Answer a;
    fs.read(i, size, off, a);
    return a;
  }
  Answer list(uint64_t handle, off_t off = 0) {
    Answer a;
    fs.readdir(handle, 4096, off, a);
    return a;
  }
  uint64_t opendir() {
    Answer a;
    fs.opendir(kRootInode, a);
    EXPECT_EQ(a.kind, "opened");
    EXPECT_FALSE(a.direct_io);
    return a.handle;
  }
};

TEST(BucketFs, LookupAnswersObjectsAsFreshRegularFiles) {
  FsBench b;
  Answer k1 = b.lookup("k1");
  ASSERT_EQ(k1.kind, "entry");
  EXPECT_EQ(k1.st.st_mode, 0100644u);
  EXPECT_EQ(k1.st.st_size, 300 * 1024);
  EXPECT_EQ(k1.st.st_mtim.tv_sec, kModified);
  EXPECT_EQ(k1.st.st_atim.tv_sec, kModified);
  EXPECT_EQ(k1.st.st_ctim.tv_sec, kModified);
  EXPECT_EQ(k1.st.st_mtim.tv_nsec, 0);
  EXPECT_EQ(k1.st.st_ino, k1.ino);

  // A second lookup of the same name finds the same inode; another object
  // of the same modification time has its own, reading its own bytes.
  Answer again = b.lookup("k1");
  Answer other = b.lookup("a b.txt");
  EXPECT_EQ(again.ino, k1.ino);
  EXPECT_EQ(again.st.st_ino, k1.ino);
  EXPECT_NE(other.ino, k1.ino);
  EXPECT_EQ(b.read(other.ino, 100, 0).bytes, "same time, other bytes");
  EXPECT_EQ(b.read(again.ino, 4, 0).bytes, b.k1.substr(0, 4));

  auto req = b.server.requests("GET", "/b1/objects/a%20b.txt/info");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].header("Authorization"), "Bearer T");
  EXPECT_EQ(req[0].header("x-organization-id"), "O");

  // Left out of the listing, still found by name.
  EXPECT_EQ(b.lookup("hidden.bin").kind, "entry");
  EXPECT_EQ(b.server.verify(), "");
}

// Only the service's "not found" makes a name absent: a backup or sync tool
// takes ENOENT for a deleted file.
TEST(BucketFs, LookupFailsNoSuchFileOnlyForAMissingObject) {
  FsBench b;
  b.server.on("GET", "/b1/objects/broken/info", StorageServer::Reply::json(R"({"message":"boom"})", 500));
  b.server.on("GET", "/b1/objects/denied/info", StorageServer::Reply::json(R"({"message":"no"})", 403));
  b.server.on("GET", "/b1/objects/slow/info", StorageServer::Reply::json("{}").after(20s));
  struct Case {
    const char* name;
    std::string key;
    uint64_t parent;
    bool abandoned;
    int want_err;
  };
  const Case cases[] = {
      {"not found", "nope", kRootInode, false, ENOENT},
      {"service failure", "broken", kRootInode, false, EIO},
      {"refused", "denied", kRootInode, false, EIO},
      {"caller ended", "slow", kRootInode, true, EINTR},
      {"not the root directory", "k1", 7, false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a;
    a.interrupted = c.abandoned;
    const auto begin = std::chrono::steady_clock::now();
    b.fs.lookup(c.parent, c.key, a);
    EXPECT_EQ(a.kind, "error");
    EXPECT_EQ(a.err, c.want_err);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  }
  EXPECT_EQ(b.output(), "");  // lookups print nothing
  EXPECT_EQ(b.fs.inodes(), 0u);
}

TEST(BucketFs, AttributesFollowTheInodeTable) {
  const time_t before = ::time(nullptr);
  FsBench b;
  Answer root;
  b.fs.getattr(kRootInode, root);
  ASSERT_EQ(root.kind, "attr");
  EXPECT_EQ(root.st.st_mode, S_IFDIR | 0755u);
  // The root's times are the mount's start.
  EXPECT_GE(root.st.st_mtim.tv_sec, before);
  EXPECT_LE(root.st.st_mtim.tv_sec, ::time(nullptr));
  EXPECT_EQ(root.st.st_atim.tv_sec, root.st.st_mtim.tv_sec);
  EXPECT_EQ(root.st.st_ctim.tv_sec, root.st.st_mtim.tv_sec);

  // Two lookups of one name: one inode, referred to twice.
  const uint64_t i = b.ino("k1");
  EXPECT_EQ(b.ino("k1"), i);
  EXPECT_EQ(b.fs.inodes(), 1u);
  Answer attr;
  b.fs.getattr(i, attr);
  ASSERT_EQ(attr.kind, "attr");
  EXPECT_EQ(attr.st.st_size, 300 * 1024);
  EXPECT_EQ(attr.st.st_mode, 0100644u);

  b.fs.forget(i, 1);
  EXPECT_EQ(b.fs.inodes(), 1u);
  Answer still;
  b.fs.getattr(i, still);
  EXPECT_EQ(still.kind, "attr");
  b.fs.forget(i, 1);
  EXPECT_EQ(b.fs.inodes(), 0u);
  Answer gone;
  b.fs.getattr(i, gone);
  EXPECT_EQ(gone.err, ENOENT);

  // Forgotten and looked up again, the object has its number back.
  Answer opened;
  const uint64_t k = b.ino("k1");
  EXPECT_EQ(k, i);
  b.fs.open(k, opened);
  EXPECT_EQ(opened.kind, "opened");
  EXPECT_TRUE(opened.direct_io);
}

// Numbers by name: distinct for distinct keys, none of them the root's, 0
// or FUSE's "unknown", and the same from another file system of the bucket.
TEST(BucketFs, InodeNumbersByKey) {
  std::set<uint64_t> seen;
  for (int n = 0; n < 20000; ++n) {
    const std::string key = "key-" + std::to_string(n);
    const uint64_t ino = BucketFs::key_inode(key);
    EXPECT_NE(ino, 0u);
    EXPECT_NE(ino, kRootInode);
    EXPECT_NE(ino, 0xffffffffu);
    seen.insert(ino);
  }
  EXPECT_EQ(seen.size(), 20000u);
  for (const char* key : {"", "k1", "a b.txt", "\xff"})
    EXPECT_EQ(BucketFs::key_inode(key), BucketFs::key_inode(key));

  FsBench b;
  EXPECT_EQ(b.ino("k1"), BucketFs::key_inode("k1"));
  BucketFs other{b.access, "b1"};
  Answer a;
  other.lookup(kRootInode, "k1", a);
  EXPECT_EQ(a.ino, BucketFs::key_inode("k1"));
}

TEST(BucketFs, ReaddirListsValidNamesFromOneSnapshot) {
  FsBench b;
  b.server.put_object("/b1/" + std::string(256, 'x'), "too long a name");
  b.server.put_object("/b1/" + std::string(255, 'y'), "longest name");
  const uint64_t h = b.opendir();
  Answer first = b.list(h);
  ASSERT_EQ(first.kind, "entries");
  EXPECT_THAT(first.names, ElementsAre(".", "..", "a b.txt", "k1", std::string(255, 'y')));
  // Each entry carries the number a lookup of its name gives, before the
  // lookup and after it.
  ASSERT_EQ(first.inos.size(), 5u);
  EXPECT_EQ(first.inos[0], kRootInode);
  EXPECT_EQ(first.inos[1], kRootInode);
  EXPECT_EQ(first.inos[3], b.ino("k1"));
  EXPECT_EQ(first.inos[2], b.ino("a b.txt"));
  EXPECT_EQ(first.inos[4], b.ino(std::string(255, 'y')));
  EXPECT_EQ(std::set<uint64_t>(first.inos.begin() + 2, first.inos.end()).size(), 3u);
  EXPECT_EQ(b.list(h, 3).inos, std::vector<uint64_t>(first.inos.begin() + 3, first.inos.end()));
  // Continuing from an offset reads the snapshot; only offset 0 lists again.
  EXPECT_THAT(b.list(h, 3).names, ElementsAre("k1", std::string(255, 'y')));
  EXPECT_THAT(b.list(h, 5).names, IsEmpty());
  EXPECT_EQ(b.server.requests("GET", "/b1/objects").size(), 1u);
  b.list(h, 0);
  EXPECT_EQ(b.server.requests("GET", "/b1/objects").size(), 2u);
  Answer released;
  b.fs.releasedir(h, released);
  EXPECT_EQ(released.err, 0);
  EXPECT_EQ(b.fs.open_dirs(), 0u);
  EXPECT_EQ(b.output(), "");
}

TEST(BucketFs, ReaddirFailureIsAnInputOutputError) {
  FsBench b;
  b.server.on("GET", "/b1/objects", StorageServer::Reply::json(R"({"message":"listing broke"})", 500));
  const uint64_t h = b.opendir();
  Answer a = b.list(h);
  EXPECT_EQ(a.kind, "error");
  EXPECT_EQ(a.err, EIO);
  EXPECT_THAT(b.output(), testing::StartsWith("Readdir error: "));
  EXPECT_THAT(b.output(), HasSubstr("listing broke"));
}

// A service that takes a request and never answers: a listing or a lookup
// fails on its own once its limit has passed (EIO); one whose caller is
// being ended, a read included, ends at once with EINTR (the interrupt
// wakes the request's wait, which would otherwise look again only within a
// second), and a read after it gets its own bytes.
TEST(BucketFs, SilentServiceCallsEndByTheirLimitOrTheirInterrupt) {
  FsBench b;
  BucketFs fs(b.access, "b1");
  fs.set_call_limit(500ms);
  b.server.on("GET", "/b1/objects", StorageServer::Reply::json("{}").after(60s));
  b.server.on("GET", "/b1/objects/late.bin/info", StorageServer::Reply::json("{}").after(60s));
  b.server.on("GET", "/b1/objects/held.bin/info",
              StorageServer::Reply::json(R"({"key":"held.bin","size":"5","lastModified":"1714564800"})"));
  // Its first GET is held; the next one answers.
  b.server.on(
      "GET", "/b1/held.bin",
      {StorageServer::Reply::text(200, "stale").after(60s), StorageServer::Reply::text(200, "fresh")});
  Answer found;
  fs.lookup(kRootInode, "held.bin", found);
  ASSERT_EQ(found.kind, "entry");
  Answer opened;
  fs.opendir(kRootInode, opened);

  struct Case {
    const char* name;
    std::function<void(Reply&)> op;
    std::optional<std::chrono::milliseconds> interrupt_after;  // none: not interrupted
    int want_err;
  };
  const Case cases[] = {
      {"listing, past its limit", [&](Reply& r) { fs.readdir(opened.handle, 4096, 0, r); }, std::nullopt,
       EIO},
      {"lookup, past its limit", [&](Reply& r) { fs.lookup(kRootInode, "late.bin", r); }, std::nullopt, EIO},
      {"listing, interrupted", [&](Reply& r) { b.fs.readdir(b.opendir(), 4096, 0, r); }, 200ms, EINTR},
      {"lookup, interrupted", [&](Reply& r) { b.fs.lookup(kRootInode, "late.bin", r); }, 200ms, EINTR},
      {"read, interrupted", [&](Reply& r) { fs.read(found.ino, 5, 0, r); }, 200ms, EINTR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LateInterrupt a(c.interrupt_after.value_or(1h));
    const auto begin = std::chrono::steady_clock::now();
    c.op(a);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, 10s);
    if (c.interrupt_after) {
      EXPECT_LT(took, *c.interrupt_after + 500ms);
    }
    EXPECT_EQ(a.kind, "error");
    EXPECT_EQ(a.err, c.want_err);
  }
  // The listing that ran out of time failed as any failed listing; the
  // interrupted one failed nothing.
  EXPECT_THAT(b.output(), testing::StartsWith("Readdir error: "));
  EXPECT_THAT(b.output(), HasSubstr("context deadline exceeded"));
  EXPECT_EQ(b.output().find("Readdir error", 1), std::string::npos) << b.output();

  // The abandoned request's connection is not the next read's.
  Answer fresh;
  fs.read(found.ino, 5, 0, fresh);
  EXPECT_EQ(fresh.bytes, "fresh");
  EXPECT_EQ(b.read(b.ino("k1"), 4, 0).bytes, b.k1.substr(0, 4));
}

TEST(BucketFs, ReadAnswersExactlyTheBytesAsked) {
  struct Case {
    const char* name;
    std::function<void(StorageServer&)> setup;
    size_t size;
    off_t off;
    std::string want;  // "" with want_err 0: end of file
    int want_err;
    std::string want_range;  // the Range sent; "" when no request
  };
  const std::string k1 = random_bytes(300 * 1024);
  auto none = [](StorageServer&) {};
  const Case cases[] = {
      {"one page", none, 4096, 8192, k1.substr(8192, 4096), 0, "bytes=8192-12287"},
      {"across the end", none, 4096, 300 * 1024 - 10, k1.substr(300 * 1024 - 10), 0, "bytes=307190-311285"},
      {"past the end (416)", none, 4096, 300 * 1024, "", 0, "bytes=307200-311295"},
      {"offset beyond 4 GiB", none, 10, int64_t{5} << 30, "", 0, "bytes=5368709120-5368709129"},
      {"nothing asked", none, 0, 100, "", 0, ""},
      {"server ignores the range", [](StorageServer& s) { s.set_ignore_range(true); }, 4096, 12288,
       k1.substr(12288, 4096), 0, "bytes=12288-16383"},
      {"object deleted (404)", [](StorageServer& s) { s.set_object_status("/b1/k1", 404); }, 10, 0, "", EIO,
       "bytes=0-9"},
      {"object deleted, past its end", [](StorageServer& s) { s.set_object_status("/b1/k1", 404); }, 10,
       300 * 1024, "", 0, "bytes=307200-307209"},
      {"object replaced by a longer one", [&](StorageServer& s) { s.put_object("/b1/k1", k1 + "more"); },
       4096, 8192, "", EIO, "bytes=8192-12287"},
      {"object replaced by a shorter one",
       [&](StorageServer& s) { s.put_object("/b1/k1", k1.substr(0, 9000)); }, 4096, 8192, "", EIO,
       "bytes=8192-12287"},
      {"server error", [](StorageServer& s) { s.set_object_status("/b1/k1", 500); }, 10, 0, "", EIO,
       "bytes=0-9"},
      {"forbidden", [](StorageServer& s) { s.set_object_status("/b1/k1", 403); }, 10, 0, "", EIO,
       "bytes=0-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FsBench b;
    b.server.put_object("/b1/k1", k1);
    const uint64_t i = b.ino("k1");
    c.setup(b.server);
    Answer a = b.read(i, c.size, c.off);
    if (c.want_err != 0) {
      EXPECT_EQ(a.kind, "error");
      EXPECT_EQ(a.err, c.want_err);
    } else {
      EXPECT_EQ(a.kind, "data");
      EXPECT_EQ(a.bytes.size(), c.want.size());
      EXPECT_TRUE(a.bytes == c.want);
    }
    auto gets = b.server.requests("GET", "/b1/k1");
    if (c.want_range.empty()) {
      EXPECT_THAT(gets, IsEmpty());
      continue;
    }
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].header("Range"), c.want_range);
    EXPECT_EQ(gets[0].header("Authorization"), "Bearer T");
    EXPECT_EQ(gets[0].header("x-organization-id"), "O");
    EXPECT_FALSE(gets[0].has_header("Content-Type"));
  }
}

// An open file reads the version of the lookup before its open: a reply of
// another (another total, another ETag) fails the read rather than mix two
// versions' bytes, though a later lookup shows the new one.
TEST(BucketFs, AnOpenFileReadsTheVersionItOpened) {
  FsBench b;
  const uint64_t i = b.ino("k1");
  Answer opened;
  b.fs.open(i, opened);
  ASSERT_EQ(opened.kind, "opened");
  EXPECT_EQ(b.read(i, 4, 0).bytes, b.k1.substr(0, 4));
  b.server.put_object("/b1/k1", b.k1 + "grown");
  EXPECT_EQ(b.ino("k1"), i);
  Answer stale;
  b.fs.read(i, 4, 0, stale, opened.handle);
  EXPECT_EQ(stale.err, EIO);
  Answer reopened;
  b.fs.open(i, reopened);
  Answer fresh;
  b.fs.read(i, 5, 300 * 1024, fresh, reopened.handle);
  EXPECT_EQ(fresh.bytes, "grown");
  for (const uint64_t h : {opened.handle, reopened.handle}) {
    Answer released;
    b.fs.release(h, released);
    EXPECT_EQ(released.err, 0);
  }

  // Same length, another ETag.
  b.server.on(
      "GET", "/b1/objects/tagged/info",
      StorageServer::Reply::json(R"({"key":"tagged","size":"10","etag":"\"e1\"","lastModified":"1"})"));
  auto part = [](const char* etag) {
    return StorageServer::Reply{206, "0123", {{"Content-Range", "bytes 0-3/10"}, {"ETag", etag}}, {}};
  };
  b.server.on("GET", "/b1/tagged", {part("\"e1\""), part("\"e2\"")});
  const uint64_t t = b.ino("tagged");
  Answer tagged;
  b.fs.open(t, tagged);
  Answer same;
  b.fs.read(t, 4, 0, same, tagged.handle);
  EXPECT_EQ(same.bytes, "0123");
  Answer other;
  b.fs.read(t, 4, 0, other, tagged.handle);
  EXPECT_EQ(other.err, EIO);
}

// The object's info and its download may spell one ETag differently:
// compared as HTTP compares them (quotes and a weak prefix aside), and
// only where both give one.
TEST(BucketFs, ETagsCompareAsHttpSpellsThem) {
  struct Case {
    const char* info;  // the lookup's ETag, "" for none
    const char* get;   // the download's, nullptr for no header
    int err;           // 0: the bytes are read
  };
  const Case cases[] = {
      {"abc", "\"abc\"", 0},   {"\"abc\"", "abc", 0},   {"\"abc\"", "W/\"abc\"", 0},
      {"W/\"abc\"", "abc", 0}, {"", "\"abc\"", 0},      {"abc", nullptr, 0},
      {"\"abc\"", "\"\"", 0},  {"abc", "\"abd\"", EIO}, {"W/\"abc\"", "W/\"abd\"", EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.info) + " / " + (c.get ? c.get : "(none)"));
    FsBench b;
    const nlohmann::json info = {{"key", "tagged"}, {"size", "10"}, {"etag", c.info}, {"lastModified", "1"}};
    b.server.on("GET", "/b1/objects/tagged/info", StorageServer::Reply::json(info.dump()));
    StorageServer::Reply part{206, "0123", {{"Content-Range", "bytes 0-3/10"}}, {}};
    if (c.get != nullptr) part.headers.emplace_back("ETag", c.get);
    b.server.on("GET", "/b1/tagged", part);
    const uint64_t t = b.ino("tagged");
    Answer opened;
    b.fs.open(t, opened);
    Answer read;
    b.fs.read(t, 4, 0, read, opened.handle);
    if (c.err == 0) {
      EXPECT_EQ(read.kind, "data");
      EXPECT_EQ(read.bytes, "0123");
    } else {
      EXPECT_EQ(read.err, c.err);
    }
  }
}

TEST(BucketFs, ReadRefusesBytesFromAnotherOffset) {
  // A partial reply that starts elsewhere than asked, as long as the read
  // or longer.
  const std::string whole(100, 'w');
  for (const std::string& body : {whole.substr(0, 4), whole}) {
    SCOPED_TRACE(body.size());
    FsBench b;
    b.server.on("GET", "/b1/objects/odd/info",
                StorageServer::Reply::json(R"({"key":"odd","size":"100","lastModified":"1"})"));
    b.server.on(
        "GET", "/b1/odd",
        StorageServer::Reply{
            206, body, {{"Content-Range", "bytes 0-" + std::to_string(body.size() - 1) + "/100"}}, {}});
    Answer a = b.read(b.ino("odd"), 4, 8);
    EXPECT_EQ(a.kind, "error");
    EXPECT_EQ(a.err, EIO);
    EXPECT_EQ(b.server.verify(), "");
  }
}

// A 3xx whose Location is empty is no redirect: a read answered so gets
// that reply's bytes, as it gets those of any reply below 400 that ignored
// its range (none, past them).
TEST(BucketFs, ReadOfA3xxWithAnEmptyLocationGetsItsBody) {
  for (const off_t off : {off_t{0}, off_t{1000}}) {
    SCOPED_TRACE(off);
    FsBench b;
    b.server.on("GET", "/b1/objects/odd/info",
                StorageServer::Reply::json(R"({"key":"odd","size":"8388608","lastModified":"1"})"));
    b.server.on("GET", "/b1/odd", StorageServer::Reply{307, "moved", {{"Location", ""}}, {}});
    Answer a = b.read(b.ino("odd"), 4096, off);
    EXPECT_EQ(a.kind, "data");
    EXPECT_EQ(a.bytes, off == 0 ? "moved" : "");
    EXPECT_EQ(b.server.verify(), "");
  }
}

// Object reads the service redirects to another origin: each read asks the
// first origin once, on a connection kept from read to read (the redirect's
// page read to its end), and goes on to the second with the request's
// credentials left behind.
TEST(BucketFs, ARedirectedReadAsksItsOriginOnce) {
  FsBench b;
  StorageServer elsewhere;
  elsewhere.put_object("/b1/far", b.k1);
  const std::string page(171, 'p');  // as nginx words a 307
  b.server.on("GET", "/b1/objects/far/info",
              StorageServer::Reply::json(R"({"key":"far","size":"307200","lastModified":"1"})"));
  b.server.on("GET", "/b1/far",
              StorageServer::Reply{307, page, {{"Location", elsewhere.endpoint() + "/b1/far"}}, {}});
  const uint64_t i = b.ino("far");
  constexpr int kReads = 24;
  for (int n = 0; n < kReads; ++n) {
    SCOPED_TRACE(n);
    Answer a = b.read(i, 4096, static_cast<off_t>(n) * 4096);
    ASSERT_EQ(a.kind, "data");
    ASSERT_TRUE(a.bytes == b.k1.substr(static_cast<size_t>(n) * 4096, 4096));
  }
  const auto asked = b.server.requests("GET", "/b1/far");
  EXPECT_EQ(asked.size(), static_cast<size_t>(kReads));
  std::set<int> ports;
  for (const auto& r : asked) ports.insert(r.client_port);
  EXPECT_EQ(ports.size(), 1u);
  const auto followed = elsewhere.requests("GET", "/b1/far");
  ASSERT_EQ(followed.size(), static_cast<size_t>(kReads));
  EXPECT_EQ(followed[1].header("Range"), "bytes=4096-8191");
  EXPECT_FALSE(followed[1].has_header("Authorization"));
  EXPECT_LE(elsewhere.connections(), 2u);
  EXPECT_EQ(b.server.verify(), "");
}

// A broken server's 206 carries its range's bytes and more, under a
// Content-Length that counts them or under two that disagree. The read
// fails with nothing handed on, whichever way it goes: the direct GET, or
// libcurl's (taken when a proxy is named, here one the fake is exempt from).
TEST(BucketFs, ReadRefusesAReplyLongerThanItsRange) {
  struct Way {
    const char* name;
    std::optional<std::string> proxy;
  };
  const Way ways[] = {{"direct", std::nullopt}, {"through libcurl", "http://127.0.0.1:9"}};
  for (const auto how : {StorageServer::Overrun::OneLength, StorageServer::Overrun::TwoLengths}) {
    for (const Way& way : ways) {
      SCOPED_TRACE(std::string(way.name) +
                   (how == StorageServer::Overrun::OneLength ? ", one length" : ", two"));
      test::ScopedEnv proxy("http_proxy", way.proxy);
      test::ScopedEnv exempt("no_proxy", "127.0.0.1");
      FsBench b;
      b.server.set_range_overrun(how);
      // The object's last 10 bytes, in a read that asks for more.
      Answer a = b.read(b.ino("k1"), 4096, 300 * 1024 - 10);
      EXPECT_EQ(a.kind, "error");
      EXPECT_EQ(a.err, EIO);
      EXPECT_EQ(a.bytes, "");
      EXPECT_EQ(b.server.requests("GET", "/b1/k1").size(), 1u);
    }
  }
}

TEST(BucketFs, ReadsShareKeptAliveConnections) {
  FsBench b;
  const uint64_t i = b.ino("k1");
  for (int n = 0; n < 32; ++n) {
    Answer a = b.read(i, 4096, static_cast<off_t>(n) * 4096);
    ASSERT_EQ(a.bytes, b.k1.substr(static_cast<size_t>(n) * 4096, 4096));
  }
  EXPECT_EQ(b.server.requests("GET", "/b1/k1").size(), 32u);
  EXPECT_LE(b.server.connections(), 4u);
}

TEST(BucketFs, ReadUsesTheTokenOfTheMoment) {
  // Each read asks the Access anew, so a refreshed token is used at once.
  struct Rotating final : Access {
    std::string endpoint;
    int n = 0;
    ObjectAccess object_access() override { return {endpoint, "T" + std::to_string(++n), ""}; }
    std::unique_ptr<Client> client() override {
      return std::make_unique<Client>(Config{.api_endpoint = endpoint, .token = "T" + std::to_string(++n)});
    }
  };
  test::MountBench b;
  b.server.serve_bucket("b1", kModified);
  b.server.put_object("/b1/k1", "abcdef");
  Rotating access;
  access.endpoint = b.server.endpoint();
  BucketFs fs(access, "b1");
  Answer l;
  fs.lookup(kRootInode, "k1", l);
  Answer r1, r2;
  fs.read(l.ino, 2, 0, r1);
  fs.read(l.ino, 2, 2, r2);
  auto gets = b.server.requests("GET", "/b1/k1");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].header("Authorization"), "Bearer T2");
  EXPECT_EQ(gets[1].header("Authorization"), "Bearer T3");
}

TEST(BucketFs, ReadRefusedWithOlderSettingsTriesTheCurrentOnes) {
  // Reads take settings up to a second old; a refusal looks at once.
  struct Lagging final : Access {
    std::string endpoint, current = "new";
    ObjectAccess object_access() override { return {endpoint, current, ""}; }
    ObjectAccess recent_object_access() override { return {endpoint, "old", ""}; }
    std::unique_ptr<Client> client() override {
      return std::make_unique<Client>(Config{.api_endpoint = endpoint, .token = current});
    }
  };
  struct Case {
    const char* name;
    std::string current;  // the token the file holds now
    std::string want;
    int want_err;
    size_t gets;
  };
  const Case cases[] = {
      {"token refreshed meanwhile", "new", "ab", 0, 2},
      {"same token: the refusal stands", "old", "", EIO, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MountBench b;
    b.server.on("GET", "/b1/objects/k1/info",
                StorageServer::Reply::json(R"({"key":"k1","size":"6","lastModified":"1"})"));
    b.server.on("GET", "/b1/k1",
                {StorageServer::Reply::text(401, "expired"), StorageServer::Reply::text(200, "abcdef")});
    Lagging access;
    access.endpoint = b.server.endpoint();
    access.current = c.current;
    BucketFs fs(access, "b1");
    Answer l;
    fs.lookup(kRootInode, "k1", l);
    Answer r;
    fs.read(l.ino, 2, 0, r);
    EXPECT_EQ(r.bytes, c.want);
    if (c.want_err != 0) {
      EXPECT_EQ(r.err, c.want_err);
    }
    auto gets = b.server.requests("GET", "/b1/k1");
    ASSERT_EQ(gets.size(), c.gets);
    EXPECT_EQ(gets.back().header("Authorization"), "Bearer " + c.current);
  }
}

TEST(BucketFs, EntryNames) {
  EXPECT_TRUE(is_entry_name("k1"));
  EXPECT_TRUE(is_entry_name("a b.txt"));
  EXPECT_TRUE(is_entry_name(std::string(255, 'a')));
  EXPECT_TRUE(is_entry_name("..."));
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."),
                                 std::string("docs/a.txt"), std::string("a\0b", 3), std::string(256, 'a')}) {
    EXPECT_FALSE(is_entry_name(bad)) << bad.size();
  }
}

}  // namespace
}  // namespace rz::qorb::mount
