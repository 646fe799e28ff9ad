// A run cut short while it writes the configuration document (a command of
// its own, or the refresh that runs before a command) leaves no copy of the
// document (with its token) behind: the end after a stop signal removes the
// temporary file being written, and the next writer removes what a killed
// one left.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/fakes/idp.h"
#include "tests/support/background.h"
#include "tests/support/runner.h"

namespace rz::test {
namespace {

constexpr const char* kDir = ".config/ruridez-evu";
constexpr const char* kDoc = ".config/ruridez-evu/config.yaml";

// A login and enough beside it that writing the document takes a while.
const std::string kNotes = "notes: " + std::string(size_t{256} << 10, 'n') + "\n";
const std::string kDocument = "global:\n  token: eyJ.secret.token\n" + kNotes;
// The same with an expired login, which the refresh before a command renews.
const std::string kExpiredLogin =
    "global:\n  auth_method: user\n  refresh_token: r-1\n  token: eyJ.secret.token\n  token_expires_at: 1\n" +
    kNotes;

// The temporary copies of the document in its directory.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {"<cannot list " + dir + ">"};
  while (const dirent* e = ::readdir(d)) {
    if (std::string(e->d_name).rfind(".config.yaml.", 0) == 0) found.emplace_back(e->d_name);
  }
  ::closedir(d);
  return found;
}

// Tries for a signal that lands between the copy's creation and its rename.
// That window is a few milliseconds: on a loaded machine most tries miss it.
constexpr int kTries = 40;

// Runs `args` (by default `furnel config set output json`) and sends `sig`
// as soon as the temporary copy of the document appears. True when it
// appeared.
bool cut_while_writing(const TempDir& home, int sig, RunResult& result,
                       const std::vector<std::string>& args = {"furnel", "config", "set", "output", "json"},
                       RunOptions options = {}) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  EXPECT_GE(watch, 0);
  EXPECT_GE(::inotify_add_watch(watch, home.file(kDir).c_str(), IN_CREATE), 0);
  options.home = home.path();
  BackgroundRun run(args, options);
  bool appeared = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (run.started() && !appeared && std::chrono::steady_clock::now() < deadline) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(watch, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->len > 0 && std::string(e->name).rfind(".config.yaml.tmp", 0) == 0) appeared = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  if (appeared) run.signal(sig);
  ::close(watch);
  result = run.finish();
  return appeared;
}

TEST(InterruptedWrite, AStopSignalLeavesNoCopyOfTheDocument) {
  fakes::FakeIdp idp;
  struct Writer {
    const char* name;
    std::vector<std::string> args;
    std::string document;
    bool refreshes;  // the identity provider grants fresh tokens first
  };
  const Writer writers[] = {
      {"a configuration command", {"furnel", "config", "set", "output", "json"}, kDocument, false},
      {"the refresh before a command", {"--help"}, kExpiredLogin, true},
  };
  for (const Writer& w : writers) {
    for (const int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(w.name) + ", signal " + std::to_string(sig));
      // Until one signal lands before the copy is renamed into place.
      bool cut = false;
      for (int attempt = 0; attempt < kTries && !cut; ++attempt) {
        TempDir home;
        home.write(kDoc, w.document, 0600);
        if (w.refreshes) {
          idp.queue("token",
                    fakes::FakeIdp::json(
                        200, {{"access_token", "t-2"}, {"refresh_token", "r-2"}, {"expires_in", 300}}));
        }
        RunResult r;
        ASSERT_TRUE(cut_while_writing(home, sig, r, w.args, {.env = {{"TAVRI_AUTH_URL", idp.base_url()}}}))
            << r.describe();
        EXPECT_EQ(temporaries(home.file(kDir)), std::vector<std::string>{});
        cut = read_file(home.file(kDoc)) == w.document;
        if (cut) {
          EXPECT_EQ(r.status, 128 + sig) << r.describe();
          EXPECT_EQ(r.signal, 0) << "the run's own end, not the signal's default action";
        }
      }
      EXPECT_TRUE(cut) << "no signal came before the rename";
    }
  }
  EXPECT_EQ(idp.problems(), std::vector<std::string>{});
}

TEST(InterruptedWrite, TheNextWriterRemovesWhatAKilledOneLeft) {
  TempDir home;
  // Until a kill lands before the copy is renamed into place.
  bool left = false;
  for (int attempt = 0; attempt < kTries && !left; ++attempt) {
    home.write(kDoc, kDocument, 0600);
    RunResult r;
    ASSERT_TRUE(cut_while_writing(home, SIGKILL, r)) << r.describe();
    left = !temporaries(home.file(kDir)).empty();
  }
  ASSERT_TRUE(left) << "no kill came before the rename";

  RunResult next = run_binary({"furnel", "config", "set", "output", "yaml"}, {.home = home.path()});
  EXPECT_EQ(next.status, 0) << next.describe();
  EXPECT_EQ(temporaries(home.file(kDir)), std::vector<std::string>{});
  const std::string written = read_file(home.file(kDoc)).value_or("");
  EXPECT_NE(written.find("global:\n  token: eyJ.secret.token\n"), std::string::npos);
  EXPECT_NE(written.find("output: yaml\n"), std::string::npos);
}

}  // namespace
}  // namespace rz::test
