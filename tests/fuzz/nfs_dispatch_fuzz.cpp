// A run of NFS and MOUNT calls on one in-memory file system, as a hostile
// client would send them: nothing crashes, every reply keeps within what its
// call allowed, and the file system stays whole (every node reachable, the
// bytes it counts those its files hold).
//
// An input is a run of calls, each [selector][length: 2 bytes][arguments]:
// selector bit 7 picks MOUNT (procedure: the low 3 bits), else NFS (the low
// 5 bits); bit 6 calls as an unprivileged user; bit 5 asks for version 2.
// In the arguments, "FH" and a slot byte stand for a handle the server gave
// out earlier in the run (the root at first), and "VF" for the verifier of
// the last listing, so calls get past the handle and verifier checks. The
// harness keeps at most kSlots handles, one verifier and one call's bytes,
// so memory that grows is the server's.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "qorb/mount/memfs.h"
#include "qorb/mount/nfs/nfs3_service.h"

namespace {

using rz::qorb::mount::Attr;
using rz::qorb::mount::FsError;
using rz::qorb::mount::MemFs;
using rz::qorb::mount::NodeType;
using rz::qorb::mount::nfs::AcceptStat;
using rz::qorb::mount::nfs::Call;
using rz::qorb::mount::nfs::Nfs3Service;
using rz::qorb::mount::nfs::XdrReader;
using rz::qorb::mount::nfs::XdrWriter;

constexpr uint64_t kInstance = 0x0102030405060708ULL;
constexpr size_t kSlots = 32;
constexpr size_t kHandleSize = 28;
constexpr uint32_t kMaxIo = 1 << 20;

enum : uint32_t { kRead = 6, kReaddir = 16, kReaddirplus = 17 };

// The nfsstat3 values of the protocol.
bool known_status(uint32_t s) {
  constexpr uint32_t kKnown[] = {0,  1,     2,     5,     6,     13,    17,    18,    19,   20,
                                 21, 22,    27,    28,    30,    31,    63,    66,    69,   70,
                                 71, 10001, 10002, 10003, 10004, 10005, 10006, 10007, 10008};
  return std::find(std::begin(kKnown), std::end(kKnown), s) != std::end(kKnown);
}

// The arguments with each "FH" + slot replaced by that handle as XDR
// opaque, and each "VF" by the verifier.
std::string expand(std::string_view tmpl, const std::vector<std::string>& handles,
                   std::string_view verifier) {
  std::string out;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (i + 2 < tmpl.size() && tmpl[i] == 'F' && tmpl[i + 1] == 'H') {
      const std::string& h = handles[uint8_t(tmpl[i + 2]) % handles.size()];
      XdrWriter w;
      w.opaque(h);
      out += w.buffer();
      i += 2;
    } else if (i + 1 < tmpl.size() && tmpl[i] == 'V' && tmpl[i + 1] == 'F') {
      out += verifier;
      i += 1;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

// Keeps the handles a reply names (a ring of kSlots after the root).
void harvest(std::string_view reply, std::string_view prefix, std::vector<std::string>& handles,
             size_t& next) {
  for (size_t at = reply.find(prefix); at != reply.npos; at = reply.find(prefix, at + 1)) {
    if (reply.size() - at < kHandleSize) break;
    std::string h(reply.substr(at, kHandleSize));
    if (handles.size() < kSlots) {
      handles.push_back(std::move(h));
    } else {
      handles[1 + next++ % (kSlots - 1)] = std::move(h);
    }
  }
}

// The reply stays inside the count its call gave.
void check_limits(uint32_t proc, std::string_view args, std::string_view res) {
  XdrReader in(args), out(res);
  if (out.u32() != 0) return;
  if (proc == kReaddir || proc == kReaddirplus) {
    in.opaque(64);
    in.u64();
    in.fixed(8);
    uint32_t count = in.u32();
    uint32_t maxcount = proc == kReaddirplus ? in.u32() : count;
    FUZZ_CHECK(in.ok());
    FUZZ_CHECK(res.size() <= maxcount);
  } else if (proc == kRead) {
    in.opaque(64);
    in.u64();
    uint32_t count = in.u32();
    if (out.boolean()) out.fixed(84);
    uint32_t n = out.u32();
    out.u32();
    std::string_view data = out.opaque(kMaxIo);
    FUZZ_CHECK(out.ok() && out.remaining() == 0);
    FUZZ_CHECK(n == data.size() && n <= count && n <= kMaxIo);
  }
}

// Every node hangs from the root, and the bytes counted are the files' sizes.
void check_whole(const MemFs& fs) {
  uint64_t bytes = 0, nodes = 0, seen_bytes = 0, seen_nodes = 1;
  fs.usage(bytes, nodes);
  std::vector<uint64_t> dirs{MemFs::kRoot};
  while (!dirs.empty()) {
    uint64_t dir = dirs.back();
    dirs.pop_back();
    std::vector<std::string> names;
    FUZZ_CHECK(fs.list(dir, names) == FsError::Ok);
    for (const auto& n : names) {
      Attr a;
      FUZZ_CHECK(fs.lookup(dir, n, a) == FsError::Ok);
      Attr up;
      ++seen_nodes;
      if (a.type == NodeType::Directory) {
        FUZZ_CHECK(fs.lookup(a.id, "..", up) == FsError::Ok && up.id == dir);
        dirs.push_back(a.id);
      } else {
        seen_bytes += a.size;
      }
    }
  }
  FUZZ_CHECK(seen_nodes == nodes);
  FUZZ_CHECK(seen_bytes == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemFs fs(0, 0);
  Nfs3Service service(fs, kInstance);
  std::vector<std::string> handles{service.handle_of(MemFs::kRoot, 1)};
  const std::string prefix = handles[0].substr(0, 12);  // magic and instance
  size_t next = 0;
  std::string verifier(8, '\0');

  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (input.size() >= 3) {
    const uint8_t sel = uint8_t(input[0]);
    const size_t len = std::min<size_t>(size_t(uint8_t(input[1])) << 8 | uint8_t(input[2]), input.size() - 3);
    const std::string args = expand(input.substr(3, len), handles, verifier);
    input.remove_prefix(3 + len);

    Call call;
    call.flavor = 1;
    call.prog = (sel & 0x80) ? 100005 : 100003;
    call.proc = (sel & 0x80) ? (sel & 0x07) : (sel & 0x1f);
    call.vers = (sel & 0x20) ? 2 : 3;
    call.uid = call.gid = (sel & 0x40) ? 1000 : 0;
    XdrReader in(args);
    XdrWriter res;
    rz::qorb::mount::nfs::Answer answer = service.dispatch(call, in, res);
    if (answer.stat != AcceptStat::Success) continue;  // the server drops what was written
    if (call.prog == 100003 && call.proc != 0) {
      FUZZ_CHECK(res.size() >= 4);
      FUZZ_CHECK(known_status(XdrReader(res.buffer()).u32()));
      check_limits(call.proc, args, res.buffer());
    }
    harvest(res.buffer(), prefix, handles, next);
    if (call.prog == 100003 && (call.proc == kReaddir || call.proc == kReaddirplus)) {
      XdrReader r(res.buffer());
      if (r.u32() == 0 && r.boolean()) r.fixed(84);
      std::string_view v = r.fixed(8);
      if (r.ok()) verifier = v;
    }
  }
  check_whole(fs);
  return 0;
}
