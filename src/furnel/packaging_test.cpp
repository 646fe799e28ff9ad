/*
 * Tests for directory packaging and code-path reading that judge archives by what outside readers
 * recover from them: the system tar lists and extracts them, Python's tarfile reports each entry's
 * type, mode, owner, link and leading bytes, and diff compares an extracted tree with its source.
 * Trees are built in temporary directories, so each test owns its files and leaves nothing behind.
 * PackSeams.before_open lets one test swap an entry between its listing and its opening, and a
 * bind mount, skipped where the system refuses it, builds a directory loop.
 */
#include "furnel/packaging.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/files.h"
#include "tests/support/runner.h"
#include "tests/support/scoped.h"

namespace rz::furnel {
namespace {

using test::run_binary;
using test::RunResult;
using test::TempDir;

// Packages `dir` into <into>/out.tgz and returns the archive's path.
std::string package_to_file(const std::string& dir, const TempDir& into) {
  // A failed packaging is recorded and returns an empty path, so the caller's tar run then fails
  // on its own rather than crashing the test.
  auto archive = tar_gz_directory(dir);
  EXPECT_TRUE(archive.ok()) << (archive ? "" : archive.error().text());
  if (!archive) return "";
  std::string path = into.file("out.tgz");
  EXPECT_FALSE(files::write_file_atomic(path, *archive, 0644).has_value());
  return path;
}

// /bin/tar is named outright, so the test does not depend on which tar comes first on the PATH.
RunResult tar(std::vector<std::string> args) { return run_binary(args, {.binary = "/bin/tar"}); }

// What Python's tarfile reads back: one line per entry.
std::string python_listing(const std::string& archive) {
  // Each line is the name, the tar type flag (0 file, 2 symlink, 5 directory, 6 FIFO), the mode in
  // octal, uid, user name or "-", link target or "-", the content length, and its first 16 bytes.
  static const char* script = R"(
import sys, tarfile
with tarfile.open(sys.argv[1]) as t:
    for m in t:
        data = t.extractfile(m).read() if m.isreg() else b""
        print(m.name, m.type.decode(), oct(m.mode), m.uid, m.uname or "-", m.linkname or "-", len(data), data[:16])
)";
  RunResult r = run_binary({"-c", script, archive}, {.binary = "/usr/bin/python3"});
  EXPECT_EQ(r.status, 0) << r.describe();
  return r.out;
}

// A tree with every kind of entry the walk treats specially.
struct Fixture {
  TempDir dir;
  Fixture() {
    ::chmod(dir.path().c_str(), 0755);
    dir.write("b.py", "print('b')\n");
    dir.write("lib/util.py", "X = 1\n");
    // A regular file named target, which must be kept: only directories with that name are left
    // out.
    dir.write("target", "a file named target is kept\n");
    dir.write(".git/HEAD", "ref: refs/heads/main\n");
    dir.write("node_modules/m/index.js", "\n");
    // The directory a is kept but its target subdirectory is not, which shows that the skip
    // applies at any depth below the root.
    dir.write("a/target/debug/bin", "\n");
    dir.write("lib/__pycache__/util.pyc", "\n");
    EXPECT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
    EXPECT_EQ(::symlink("b.py", dir.file("link").c_str()), 0);
  }
};

TEST(TarGzDirectory, ListsEntriesInWalkOrderWithoutSkippedDirectories) {
  Fixture f;
  TempDir out;
  std::string archive = package_to_file(f.dir.path(), out);

  RunResult r = tar({"-tzf", archive});
  ASSERT_EQ(r.status, 0) << r.describe();
  // The expected order is sorted by bytes at each level: lib comes before link because 'b' < 'n',
  // and .git, node_modules and lib/__pycache__ are gone with their contents.
  EXPECT_EQ(r.out, ".\na\nb.py\nfifo\nlib\nlib/util.py\nlink\ntarget\n");

  r = tar({"-tvzf", archive});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_NE(r.out.find(" link -> b.py\n"), std::string::npos) << r.out;
  // The FIFO is stored as a header with its mode bits, so tar shows it with the "p" type and the
  // 0644 permissions given by mkfifo.
  EXPECT_NE(r.out.find("prw-r--r-- root/root"), std::string::npos) << r.out;

  // Python confirms that only regular files carry data: b.py has 11 bytes, and target shows its
  // 28-byte size with only the first 16 bytes printed, while the FIFO, the directories and the
  // link all have a length of 0.
  EXPECT_EQ(python_listing(archive),
            ". 5 0o755 0 root - 0 b''\n"
            "a 5 0o755 0 root - 0 b''\n"
            "b.py 0 0o644 0 root - 11 b\"print('b')\\n\"\n"
            "fifo 6 0o644 0 root - 0 b''\n"
            "lib 5 0o755 0 root - 0 b''\n"
            "lib/util.py 0 0o644 0 root - 6 b'X = 1\\n'\n"
            "link 2 0o777 0 root b.py 0 b''\n"
            "target 0 0o644 0 root - 28 b'a file named tar'\n");
}

TEST(TarGzDirectory, GzipHeadersCarryNoNameAndNoTime) {
  TempDir dir;
  dir.write("x", "x");
  auto archive = tar_gz_directory(dir.path());
  ASSERT_TRUE(archive.ok());
  const std::string& a = *archive;
  ASSERT_GE(a.size(), 10u);
  // In the gzip member header, bytes 0 to 2 are the gzip identification and the deflate method,
  // byte 3 holds the flags, and bytes 4 to 7 hold the modification time.
  EXPECT_EQ(a.substr(0, 3), "\x1f\x8b\x08");
  EXPECT_EQ(a[3], '\0') << "no FNAME or other flags";
  EXPECT_EQ(a.substr(4, 4), std::string(4, '\0')) << "MTIME 0";
}

TEST(TarGzDirectory, RoundTripsManyBlocksThroughGnuTar) {
  // Several compression blocks, incompressible and text, and enough entries
  // that blocks end in the middle of headers and contents.
  TempDir dir;
  // A fixed seed makes the 3 MiB of noise the same on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The 17 bytes beyond 3 MiB keep the size off any power-of-two boundary.
  std::string noise(3 * 1024 * 1024 + 17, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  dir.write("noise.bin", noise);
  for (int i = 0; i < 400; ++i) {
    std::string text;
    // File i holds i*7 lines, which runs from empty for i = 0 up to 2793 lines, so entry sizes
    // vary widely.
    for (int j = 0; j < i * 7; ++j)
      text += "line " + std::to_string(j) + " of file " + std::to_string(i) + "\n";
    dir.write("src/d" + std::to_string(i % 13) + "/f" + std::to_string(i) + ".txt", text);
  }
  dir.write("empty", "");
  TempDir out;
  std::string archive = package_to_file(dir.path(), out);

  TempDir extracted;
  RunResult r = tar({"-xzf", archive, "-C", extracted.path()});
  ASSERT_EQ(r.status, 0) << r.describe();
  // diff -r compares every file in the source tree with the extracted copy, so any byte lost or
  // misplaced across block joins shows up here.
  r = run_binary({"-r", dir.path(), extracted.path()}, {.binary = "/usr/bin/diff"});
  EXPECT_EQ(r.status, 0) << r.describe();
  r = tar({"-tzf", archive});
  // The expected count is 417 entries: the root, noise.bin, empty, src, the 13 directories d0 to
  // d12, and the 400 text files.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1 + 1 + 1 + 1 + 13 + 400);
}

TEST(TarGzDirectory, LongNamesLinksOwnersAndIdsGoThroughPaxRecords) {
  TempDir dir;
  // The 120-character directory fits the 155-byte USTAR prefix field, and the 94-character file
  // name fits the 100-byte name field, so this path needs no PAX record.
  std::string deep = std::string(120, 'd') + "/" + std::string(90, 'n') + ".txt";  // prefix/name split
  // A 130-character name with no slash cannot be split into prefix and name and does not fit in
  // 100 bytes, so it must be carried by a PAX path record.
  std::string flat = std::string(130, 'f');                                        // needs a PAX path
  dir.write(deep, "deep\n");
  dir.write(flat, "flat\n");
  // A 150-character link target is longer than the 100-byte linkname field, so it needs a PAX
  // linkpath record.
  std::string target = std::string(150, 't');
  ASSERT_EQ(::symlink(target.c_str(), dir.file("far").c_str()), 0);
  std::string big_uid = dir.write("big_uid", "u\n");
  // The id 3000000 is larger than 2097151, the largest value the 8-byte octal uid and gid fields
  // can hold, so the ids must travel in PAX records.
  ASSERT_EQ(::lchown(big_uid.c_str(), 3000000, 3000000), 0);
  TempDir out;
  std::string archive = package_to_file(dir.path(), out);

  RunResult r = tar({"-tzf", archive});
  ASSERT_EQ(r.status, 0) << r.describe();
  // The order is sorted by bytes: big_uid, then the d directory and its file, then far, which
  // sorts before the f name because 'a' < 'f'.
  EXPECT_EQ(r.out, ".\nbig_uid\n" + std::string(120, 'd') + "\n" + deep + "\nfar\n" + flat + "\n");

  std::string listing = python_listing(archive);
  // The expected 3000000 uid shows the PAX record was read back; the expected "-" means the
  // listing shows no user name for that id.
  EXPECT_NE(listing.find("big_uid 0 0o644 3000000 - - 2"), std::string::npos) << listing;
  EXPECT_NE(listing.find("far 2 0o777 0 root " + target + " "), std::string::npos) << listing;
  EXPECT_NE(listing.find(flat + " 0 0o644 0 root - 5 b'flat\\n'"), std::string::npos) << listing;
}

TEST(TarGzDirectory, RootIsPackagedEvenWhenNamedLikeASkippedDirOrReachedThroughALink) {
  TempDir base;
  base.write("target/main.rs", "fn main() {}\n");
  base.write("target/target/skipped", "\n");
  ASSERT_EQ(::symlink("target", base.file("via-link").c_str()), 0);
  // The root is given both by its own name and through a symbolic link. Either way the root's own
  // name target does not drop it, while the target directory below it is still skipped.
  for (const char* root : {"target", "via-link"}) {
    SCOPED_TRACE(root);
    TempDir out;
    std::string archive = package_to_file(base.file(root), out);
    RunResult r = tar({"-tzf", archive});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, ".\nmain.rs\n");
  }
}

TEST(TarGzDirectory, EmptyDirectoryHasOnlyTheRoot) {
  TempDir dir, out;
  RunResult r = tar({"-tzf", package_to_file(dir.path(), out)});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, ".\n");
}

TEST(TarGzDirectory, SocketFailsThePackaging) {
  TempDir dir;
  dir.write("a.py", "\n");
  // A Unix socket is bound and then closed, which leaves its file on disk for the walk to find.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir.file("sock");
  // snprintf keeps the path within sun_path and always ends it with a NUL.
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(s);

  auto archive = tar_gz_directory(dir.path());
  ASSERT_FALSE(archive.ok());
  EXPECT_EQ(archive.error().text(), "cannot archive " + path + ": sockets are not supported");
  // read_code_path reports the same failure behind its "failed to package directory: " prefix.
  auto code = read_code_path(dir.path());
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error().text(),
            "failed to package directory: cannot archive " + path + ": sockets are not supported");
}

TEST(TarGzDirectory, PathHoldingANulIsRefused) {
  // The system reads such a path only up to the NUL: here the directory
  // itself, found again below each of its children.
  TempDir dir;
  dir.write("sub/a.py", "\n");
  // The length of 3 is given explicitly so the embedded NUL and the x after it stay in the string.
  const std::string path = dir.path() + std::string("/\0x", 3);
  // The error message shows the NUL as \x00, so the refused path can be printed.
  const std::string want = "invalid path \"" + dir.path() + "/\\x00x\": it holds a NUL character";
  auto archive = tar_gz_directory(path);
  ASSERT_FALSE(archive.ok());
  EXPECT_EQ(archive.error().text(), want);
  auto code = read_code_path(path);
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error().text(), want);
}

TEST(TarGzDirectory, EntrySwappedAfterListingIsNotPackaged) {
  TempDir outside;
  outside.write("secret", "outside the tree\n");
  outside.write("dir/secret", "outside the tree\n");
  outside.write("replacement", "print('swapped')\n");
  struct Case {
    const char* entry;
    // Replaces the entry at `path` between its listing and its opening.
    void (*swap)(const std::string& path, const TempDir& outside);
  };
  // Each case replaces the entry differently: a file becomes a symlink, a directory becomes a
  // symlink to a directory outside the tree, or a file is replaced by another file through rename.
  const Case cases[] = {
      {"a.py",
       [](const std::string& p, const TempDir& o) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::symlink(o.file("secret").c_str(), p.c_str()), 0);
       }},
      {"sub",
       [](const std::string& p, const TempDir& o) {
         ASSERT_EQ(::rename(p.c_str(), (p + ".old").c_str()), 0);
         ASSERT_EQ(::symlink(o.file("dir").c_str(), p.c_str()), 0);
       }},
      {"a.py",
       [](const std::string& p, const TempDir& o) {
         // Another file of the same size: only its identity tells.
         ASSERT_EQ(::rename(o.file("replacement").c_str(), p.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // A fresh tree for each case, because every swap leaves the tree changed.
    TempDir dir;
    dir.write("a.py", "print('in tree')\n");
    dir.write("sub/b.py", "\n");
    const std::string target = dir.file(c.entry);
    PackSeams seams;
    seams.before_open = [&](const std::string& path) {
      // The hook runs for every listed path, so it compares against the one entry this case is
      // meant to swap.
      if (path == target) c.swap(path, outside);
    };
    auto archive = tar_gz_directory(dir.path(), seams);
    // On success the case is failed and the loop moves on, since there is no error message to
    // check.
    if (archive.ok()) {
      ADD_FAILURE() << "packaged";
      continue;
    }
    // Every case must fail at the opening step with the entry's full path, which shows that
    // nothing from outside the tree was read.
    EXPECT_EQ(archive.error().text(), "open " + target + ": changed while being packaged");
  }
}

// A bind mount of a directory onto a directory inside it: the same
// directory (device and inode) again below itself.
class BindMount {
 public:
  // Binding needs privileges the test may not have, so a failure is recorded with its errno text
  // instead of failing the test.
  BindMount(const std::string& from, const std::string& onto) : onto_(onto) {
    if (::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~BindMount() {
    // MNT_DETACH detaches the mount even when something still uses it, so the temporary directory
    // can then be removed.
    if (mounted_) ::umount2(onto_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string onto_;
  bool mounted_ = false;
  std::string error_;
};

TEST(TarGzDirectory, DirectoryMountedInsideItselfIsRefused) {
  TempDir dir;
  dir.write("a.py", "\n");
  ASSERT_EQ(::mkdir(dir.file("loop").c_str(), 0755), 0);
  BindMount mount(dir.path(), dir.file("loop"));  // unmounted before dir is removed
  // Where bind mounts are not allowed the test is skipped, not failed.
  if (!mount.mounted()) GTEST_SKIP() << "cannot bind-mount here: " << mount.error();
  auto archive = tar_gz_directory(dir.path());
  ASSERT_FALSE(archive.ok());
  // The loop is reported at the mount point, the first place where the root's device and inode
  // turn up again.
  EXPECT_EQ(archive.error().text(),
            "cannot archive " + dir.file("loop") + ": it is " + dir.path() + " again (a directory loop)");
}

TEST(ReadCodePath, KindsOfSource) {
  TempDir dir;
  dir.write("main.py", "print(1)\n");
  // The extension is matched without regard to case and the content is not checked, so this file
  // counts as an archive even though it is not gzip.
  dir.write("app.TGZ", "not really gzip");
  dir.write("bundle.zip", "");
  // The length of 8 covers the four signature bytes and "rest".
  dir.write("blob", std::string("PK\x03\x04rest", 8));
  dir.write("gz-bytes", "\x1f\x8b...");
  // The .tar extension is not in the list, and a run of x bytes has no signature, so this file is
  // not an archive.
  dir.write("plain.tar", std::string(512, 'x'));
  dir.write("v1.gz.d/main", "x");  // the dot is before the last slash
  // Three bytes are one short of the four-byte zip signature.
  dir.write("pk", "PK\x03");       // too short for the signature
  dir.write("tree/x.py", "\n");

  struct Case {
    const char* path;
    bool archive;
  };
  const Case cases[] = {
      {"main.py", false},   {"app.TGZ", true}, {"bundle.zip", true},    {"blob", true}, {"gz-bytes", true},
      {"plain.tar", false}, {"pk", false},     {"v1.gz.d/main", false}, {"tree", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto code = read_code_path(dir.file(c.path));
    // All of these paths exist, so each one must read successfully; only the archive flag differs
    // between them.
    ASSERT_TRUE(code.ok()) << code.error().text();
    EXPECT_EQ(code->archive, c.archive);
  }
  auto file = read_code_path(dir.file("main.py"));
  EXPECT_EQ(file->bytes, "print(1)\n");
}

TEST(ReadCodePath, Failures) {
  TempDir dir;
  dir.write("file", "x");
  auto missing = read_code_path(dir.file("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "file not found: " + dir.file("nope"));
  // A path that runs through a regular file fails stat with "Not a directory" rather than "not
  // found", so it gets the stat error.
  auto not_dir = read_code_path(dir.file("file/below"));
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().text(),
            "failed to stat file: stat " + dir.file("file/below") + ": Not a directory");
}

TEST(HumanSize, Units) {
  struct Case {
    int64_t n;
    const char* text;
  };
  // 1048575 is 1023.999 KB, which %.1f rounds to 1024.0 while the value is still below 1 MiB. -5
  // is below 1024, so it is shown in bytes.
  const Case cases[] = {{0, "0 B"},       {1023, "1023 B"},       {1024, "1.0 KB"},
                        {1536, "1.5 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
                        {-5, "-5 B"}};
  for (const Case& c : cases) EXPECT_EQ(human_size(c.n), c.text) << c.n;
}

}  // namespace
}  // namespace rz::furnel
