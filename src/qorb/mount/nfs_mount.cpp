#include "qorb/mount/nfs_mount.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "qorb/mount/nfs/nfs3_service.h"
#include "qorb/mount/nfs/rpc_server.h"
#include "qorb/mount/paths.h"
#include "qorb/mount/spooler.h"
#include "qorb/printer.h"

namespace rz::qorb::mount {
namespace {

namespace st = tavri::qorb::storage::v1;

constexpr auto kListTimeout = std::chrono::seconds(10);

// The daemon's lines go straight to its standard output (the command does
// not end while the mount serves, so nothing may wait in a capture).
void print(const std::string& line) { Printer::daemon_line(line); }

Result<st::ListObjectsResponse> list_objects(Client& client, const std::string& bucket) {
  auto ctx = rpc::UnaryCallContext::with_timeout(kListTimeout);
  st::ListObjectsRequest req;
  req.set_bucket(bucket);
  return client.storage().ListObjects(*ctx, req);
}

// Streams one object into the file at its key. Only a 200 reply whose body
// arrived whole makes a file: one broken off (cut short of its length, a
// chunked body cut, a stall) is left out like a refused one, never kept as
// if whole. The file carries the object's own time, as the FUSE mount
// shows it, not the moment of the copy.
void copy_object(const ObjectAccess& access, const std::string& bucket, const st::ObjectInfo& object,
                 MemFs& fs) {
  const std::string& key = object.key();
  const uint64_t size = uint64_t(std::max<int64_t>(object.size(), 0));
  std::optional<uint64_t> file;
  bool placeable = true;
  uint64_t offset = 0;
  auto sink = [&](std::string_view chunk) {
    if (!file && placeable) {
      file = fs.open_truncated(key, size);
      placeable = file.has_value();
    }
    if (!file) return true;  // drain: the reply is read to its end either way
    Wcc wcc;
    if (fs.write(*file, offset, chunk, wcc) != FsError::Ok) return false;
    offset += chunk.size();
    return true;
  };
  auto reply = get_object(access, bucket, key, std::nullopt, sink);
  if (!reply || reply->status != 200) {
    if (file) fs.drop_file(*file);
    return;
  }
  if (!file && placeable) file = fs.open_truncated(key);  // an empty object
  if (file) fs.set_times(*file, timespec{static_cast<time_t>(object.last_modified()), 0});
}

// "exit status N" when the program ran and failed, the start error's text
// when it could not run; nullopt on success. `output` gets its standard
// output and error, interleaved as written.
std::optional<std::string> run_collecting(const std::vector<std::string>& argv, std::string& output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  auto pid = proc::spawn(argv, {.in = proc::Stream::DevNull, .out_fd = fds[1], .err_fd = fds[1]});
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return pid.error().text();
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, size_t(n));
  }
  ::close(fds[0]);
  auto exit = proc::wait_exit(*pid);
  if (!exit) return exit.error().text();
  if (exit->killed()) return std::string("signal: ") + strsignal(exit->signal);
  if (exit->status != 0) return "exit status " + std::to_string(exit->status);
  return std::nullopt;
}

uint64_t random_instance() {
  std::random_device rd;
  return uint64_t(rd()) << 32 | rd();
}

}  // namespace

void copy_bucket(Access& access, const std::string& bucket, MemFs& fs) {
  auto client = access.client();
  auto listing = list_objects(*client, bucket);
  if (!listing) {
    print("Listing objects for NFS failed: " + listing.error().text() + "\n");
    return;
  }
  ObjectAccess objects = access.object_access();
  for (const auto& object : listing->objects()) copy_object(objects, bucket, object, fs);
}

std::string shell_quote(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

Status start_nfs_mount(Access& access, const std::string& bucket, const std::string& mount_path) {
  auto spooler = Spooler::create(access, bucket);
  if (!spooler) return Error::wrap("failed to init spooler: ", spooler.error());
  (*spooler)->start();

  MemFs fs(::getuid(), ::getgid());
  copy_bucket(access, bucket, fs);

  nfs::Nfs3Service service(fs, random_instance());
  nfs::RpcServer server([&service](const nfs::Call& call, nfs::XdrReader& args, nfs::XdrWriter& res) {
    return service.dispatch(call, args, res);
  });
  auto port = server.listen(0);
  if (!port) {
    (*spooler)->stop();
    return Error::wrap("failed to bind NFS listener: ", port.error());
  }
  print("VFS NFS Local Server securely listening on 127.0.0.1:" + std::to_string(*port) +
        " for bucket: " + bucket + "\n");

  // Absolute, so the path cannot read as an option of mount and the hint
  // works from any directory.
  const std::string path = absolute_path(mount_path);
  if (Status failed = files::ensure_dir(path, 0755)) {
    print("Warning: failed to create mount point " + path + ": " + failed->text() + "\n");
  }

  try {
    std::thread([&server] {
      if (Status failed = server.serve()) print("NFS server error: " + failed->text() + "\n");
    }).detach();
  } catch (const std::system_error& e) {
    (*spooler)->stop();
    return Error(std::string("NFS server error: ") + e.what());
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const std::string options =
      "port=" + std::to_string(*port) + ",mountport=" + std::to_string(*port) + ",tcp,nosuid,nodev";
  std::string output;
  auto failure =
      run_collecting({"sudo", "-n", "mount", "-t", "nfs", "-o", options, "127.0.0.1:/", path}, output);
  if (failure) {
    print("\nAutomount failed securely: " + *failure + " - Output: " + output + "\n");
    print("💡 You can manually mount this to your OS using:\nsudo mount -t nfs -o " + options +
          " 127.0.0.1:/ " + shell_quote(path) + "\n\n");
  } else {
    print("Successfully automounted NFS at " + path + "!\n");
  }

  // Serves until the process ends; the spooler keeps running beside it.
  for (;;) ::pause();
}

}  // namespace rz::qorb::mount
