#pragma once
// Test-only: a login Context wired to a fake identity provider, a clock that
// moves only when the code sleeps, a captured standard error and a recorded
// browser, in a temporary HOME with TZ=UTC.
#include <time.h>

#include <string>
#include <vector>

#include "core/files.h"
#include "shell/auth/login.h"
#include "tests/fakes/idp.h"
#include "tests/support/scoped.h"

namespace rz::shell::auth::fake {

// 2024-01-01T00:00:00Z, plus a fraction so rounding is exercised.
inline constexpr int64_t kStart = 1704067200;

class FakeWorld {
 public:
  FakeWorld() {
    ::tzset();
    ctx.auth_base = idp.base_url();
    ctx.gateway = "gw.test:443";
    ctx.now = [this] { return now; };
    ctx.sleep = [this](std::chrono::seconds d) {
      sleeps.push_back(static_cast<int>(d.count()));
      now += d;
    };
    ctx.err = [this](std::string_view text) { err += text; };
    ctx.open_browser = [this](const std::string& url) { opened.push_back(url); };
    ctx.random = system_random;
    ctx.refresh_limits = {std::chrono::seconds(2), std::chrono::milliseconds(500)};
    ctx.request_limits = {std::chrono::seconds(2), std::chrono::seconds(5)};
  }

  std::string dir() const { return home.path() + "/.config/ruridez-evu"; }
  std::string file() const { return dir() + "/config.yaml"; }
  void store(const std::string& yaml) {
    (void)files::ensure_dir(dir());
    home.write(".config/ruridez-evu/config.yaml", yaml, 0600);
  }
  std::string stored() const { return test::read_file(file()).value_or("<no file>"); }

  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path()};
  test::ScopedEnv tz_env{"TZ", "UTC"};
  fakes::FakeIdp idp;
  Clock::time_point now = Clock::time_point(std::chrono::seconds(kStart)) + std::chrono::milliseconds(250);
  std::vector<int> sleeps;
  std::string err;
  std::vector<std::string> opened;
  Context ctx;
};

}  // namespace rz::shell::auth::fake
