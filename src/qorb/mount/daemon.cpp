#include "qorb/mount/daemon.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "core/file_stamp.h"

namespace rz::qorb::mount {
namespace {

class SettingsAccess final : public Access {
 public:
  explicit SettingsAccess(Settings& settings) : settings_(settings) {
    std::lock_guard lock(mu_);
    config_ =
        Config{.api_endpoint = settings_.api_endpoint(), .token = settings_.token(), .org = settings_.org()};
    file_ = settings_.store().config_file_used();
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
    std::optional<files::Stamp> now = file_.empty() ? std::nullopt : files::stamp_of(file_);
    if (!reread_ && now == seen_) return;
    seen_ = now;
    // A stamp taken within a tick of the file's last change may stay the
    // same through another change (a rotated token is mostly the same size):
    // read again next time, until the stamp has settled.
    reread_ = now && files::changed_lately(*now);
    // Forgets the file read at start; the next lookups read it afresh,
    // still after the flags and the environment.
    settings_.initialize();
    config_.token = settings_.token();
    config_.org = settings_.org();
  }

  std::mutex mu_;  // guards everything below and the tree's settings store
  Settings& settings_;
  Config config_;
  std::string file_;
  std::optional<files::Stamp> seen_;  // taken before the last read; nullopt: no file
  // What was read may not be what seen_ describes: read at start before any
  // stamp was taken, or while the file was changing.
  bool reread_ = true;
  std::chrono::steady_clock::time_point checked_;
};

}  // namespace

std::unique_ptr<Access> settings_access(Settings& settings) {
  return std::make_unique<SettingsAccess>(settings);
}

Status start_mount(Access& access, const std::string& bucket, const std::string& mount_path, MountType type,
                   const std::function<void()>& up) {
  if (type == MountType::Nfs) return start_nfs_mount(access, bucket, mount_path);
  return start_fuse_mount(access, bucket, mount_path, up);
}

}  // namespace rz::qorb::mount
