#pragma once
// A mount's world in one process: a temporary HOME, the fake storage server,
// an Access on it (token "T", organisation "O"), and the lines the mount
// code writes straight to the real standard output, captured.
//
//   test::MountBench b;
//   auto spooler = qorb::mount::Spooler::create(b.access, "b1", 100ms, 0ms);
//   ...
//   EXPECT_TRUE(test::eventually([&] { return !b.home.exists(".qorb/spool/b1/f"); }));
//   EXPECT_EQ(b.output(), "...");
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/output.h"
#include "qorb/client.h"
#include "qorb/mount/daemon.h"
#include "tests/fakes/storage_server.h"
#include "tests/support/scoped.h"

namespace rz::test {

class FixedAccess final : public qorb::mount::Access {
 public:
  explicit FixedAccess(qorb::ObjectAccess a) : a_(std::move(a)) {}
  qorb::ObjectAccess object_access() override { return a_; }
  std::unique_ptr<qorb::Client> client() override {
    return std::make_unique<qorb::Client>(
        qorb::Config{.api_endpoint = a_.endpoint, .token = a_.token, .org = a_.org_id});
  }

 private:
  qorb::ObjectAccess a_;
};

// Polls `done` every 10 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct MountBench {
  TempDir home;
  ScopedEnv home_env{"HOME", home.path()};
  fakes::StorageServer server;
  FixedAccess access{{server.endpoint(), "T", "O"}};

  MountBench() {
    out::push();
    out::set_real_writes_captured(true);
  }
  ~MountBench() {
    out::set_real_writes_captured(false);
    out::pop_raw();
  }
  // What the mount code wrote so far, taken out of the capture.
  std::string output() {
    std::string text = out::pop_raw();
    out::push();
    return taken_ += text;
  }

 private:
  std::string taken_;
};

}  // namespace rz::test
