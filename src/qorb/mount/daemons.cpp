/*
 * Tells mount daemons apart from other processes by reading their /proc entries: the NUL-separated
 * command line and the cwd and exe links. daemon_matches holds the one check; is_mount_daemon
 * applies it to a registry entry's pid, while fuse_daemons_at applies it to every numeric entry
 * under `proc_root` with no bucket given. `proc_root` lets tests point the lookup at another tree.
 */
#include "qorb/mount/daemons.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "core/files.h"
#include "qorb/mount/paths.h"

namespace rz::qorb::mount {
namespace {

// readlink does not NUL-terminate, and a result that fills the buffer may be cut short, so it
// counts as unreadable.
std::optional<std::string> read_link(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
  if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// The NUL-separated arguments of /proc/<pid>/cmdline.
std::optional<std::vector<std::string>> read_cmdline(const std::string& path) {
  // A trailing NUL adds no empty argument: for "a\0b\0" the loop stops at 4, the size, and yields
  // {"a", "b"}.
  auto data = files::read_file(path);
  if (!data || data->empty()) return std::nullopt;  // gone, or a zombie
  std::vector<std::string> args;
  size_t i = 0;
  while (i < data->size()) {
    size_t j = data->find('\0', i);
    if (j == std::string::npos) j = data->size();
    args.emplace_back(data->substr(i, j - i));
    i = j + 1;
  }
  return args;
}

// Whether `pid` is a mount daemon of `type` at `mount_path`, and of
// `bucket` unless that is null.
bool daemon_matches(int64_t pid, const std::string* bucket, const std::string& mount_path,
                    const std::string& type, const std::string& exe, const std::string& proc_root) {
  // The upper bound keeps the pid within pid_t before it names a /proc directory.
  if (pid <= 0 || pid > INT_MAX) return false;
  const std::string dir = proc_root + "/" + std::to_string(pid);
  auto args = read_cmdline(dir + "/cmdline");
  // The seven arguments are the ones daemon_argv builds; a[0] is not compared, the exe link is
  // checked below instead.
  if (!args || args->size() != 7) return false;
  const auto& a = *args;
  if (a[1] != "qorb" || a[2] != "mount-daemon" || a[3] != "--" || (bucket != nullptr && a[4] != *bucket) ||
      a[6] != type) {
    return false;
  }
  auto cwd = read_link(dir + "/cwd");
  if (!cwd || absolute_path_in(*cwd, a[5]) != mount_path) return false;
  // Unreadable for another user's process; the command line then decides.
  // A daemon started before its program file was replaced still counts.
  auto their_exe = read_link(dir + "/exe");
  if (!their_exe) return true;
  constexpr std::string_view kDeleted = " (deleted)";
  if (their_exe->ends_with(kDeleted)) their_exe->resize(their_exe->size() - kDeleted.size());
  return *their_exe == exe;
}

}  // namespace

bool is_mount_daemon(const MountInfo& entry, const std::string& exe, const std::string& proc_root) {
  return daemon_matches(entry.pid, &entry.bucket, entry.mount_path, entry.type, exe, proc_root);
}

std::vector<int64_t> fuse_daemons_at(const std::string& mount_path, const std::string& exe,
                                     const std::string& proc_root) {
  std::vector<int64_t> found;
  DIR* dir = ::opendir(proc_root.c_str());
  if (dir == nullptr) return found;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    // Entries such as "self" are skipped; at most nine digits keeps std::stoll in range and the
    // pid below INT_MAX.
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    const int64_t pid = std::stoll(std::string(name));
    if (daemon_matches(pid, nullptr, mount_path, "fuse", exe, proc_root)) found.push_back(pid);
  }
  ::closedir(dir);
  return found;
}

}  // namespace rz::qorb::mount
