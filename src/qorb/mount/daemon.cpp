#include "qorb/mount/daemon.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <utility>

namespace rz::qorb::mount {
namespace {

// What tells a rewritten configuration file from the one last read: a file
// replaced by rename or written in place changes one of these.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};

  static FileStamp of(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  }
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

class SettingsAccess final : public Access {
 public:
  explicit SettingsAccess(Settings& settings) : settings_(settings) {
    std::lock_guard lock(mu_);
    config_ =
        Config{.api_endpoint = settings_.api_endpoint(), .token = settings_.token(), .org = settings_.org()};
    file_ = settings_.store().config_file_used();
    seen_ = FileStamp::of(file_);
  }

  ObjectAccess object_access() override {
    Config c = current();
    return {std::move(c.api_endpoint), std::move(c.token), std::move(c.org)};
  }

  ObjectAccess recent_object_access() override {
    std::lock_guard lock(mu_);
    if (std::chrono::steady_clock::now() - checked_ >= kRecheck) refresh();
    return {config_.api_endpoint, config_.token, config_.org};
  }

  std::unique_ptr<Client> client() override { return std::make_unique<Client>(current()); }

 private:
  static constexpr std::chrono::seconds kRecheck{1};

  Config current() {
    std::lock_guard lock(mu_);
    refresh();
    return config_;
  }

  void refresh() {
    checked_ = std::chrono::steady_clock::now();
    FileStamp now = FileStamp::of(file_);
    if (!(now == seen_)) {
      seen_ = now;
      // Forgets the file read at start; the next lookups read it afresh,
      // still after the flags and the environment.
      settings_.initialize();
      config_.token = settings_.token();
      config_.org = settings_.org();
    }
  }

  std::mutex mu_;  // guards everything below and the tree's settings store
  Settings& settings_;
  Config config_;
  std::string file_;
  FileStamp seen_;
  std::chrono::steady_clock::time_point checked_;
};

}  // namespace

std::unique_ptr<Access> settings_access(Settings& settings) {
  return std::make_unique<SettingsAccess>(settings);
}

Status start_mount(Access& access, const std::string& bucket, const std::string& mount_path,
                   const std::string& type) {
  if (type == "fuse") return start_fuse_mount(access, bucket, mount_path);
  if (type == "nfs") return start_nfs_mount(access, bucket, mount_path);
  return Error("unsupported mount type: " + type);
}

}  // namespace rz::qorb::mount
