#include "qorb/mount/daemon.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/file_stamp.h"
#include "tests/support/scoped.h"

namespace rz::qorb::mount {
namespace {

// The daemon follows the configuration file that other commands keep
// refreshing, in the usual order of variables and file keys.
TEST(SettingsAccess, ResolvesTokenAndOrganisationAfreshWhenTheFileChanges) {
  struct Step {
    const char* name;
    std::string file;  // rewritten before the step; "" leaves it alone, "-" removes it
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string token, org;
  };
  const Step steps[] = {
      {"at start", "token: t1\norg: o1\n", {}, "t1", "o1"},
      {"unchanged file keeps what was read",
       "",
       {{"QORB_TOKEN", "ignored until the file changes"}},
       "t1",
       "o1"},
      {"rewritten: the variable comes first", "token: t2\n", {}, "ignored until the file changes", ""},
      {"global keys after the top-level ones",
       "global:\n  token: gt\n  org_id: go\n",
       {{"QORB_TOKEN", std::nullopt}},
       "gt",
       "go"},
      {"QORB_GLOBAL.TOKEN before the file's global.token",
       "global:\n  token: gt2\n",
       {{"QORB_GLOBAL.TOKEN", "eg"}, {"QORB_GLOBAL.ORG_ID", "eo"}},
       "eg",
       "eo"},
      {"same size, new content",
       "global:\n  token: gt3\n",
       {{"QORB_GLOBAL.TOKEN", std::nullopt}},
       "gt3",
       "eo"},
      {"file removed", "-", {{"QORB_GLOBAL.ORG_ID", std::nullopt}}, "", ""},
      {"file back", "token: t9\n", {}, "t9", ""},
  };
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path());
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  const std::string file = home.file(".config/ruridez-evu/config.yaml");
  home.write(".config/ruridez-evu/config.yaml", steps[0].file);
  // A file read within a tick of its change is read again on the next call;
  // "unchanged" below means settled.
  while (files::changed_lately(files::stamp_of(file).value())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Settings settings;
  settings.initialize();
  auto access = settings_access(settings);
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    for (const auto& [k, v] : s.env) env.push_back(std::make_unique<test::ScopedEnv>(k, v));
    if (s.file == "-") {
      ::unlink(file.c_str());
    } else if (!s.file.empty() && n > 0) {
      home.write(".config/ruridez-evu/config.yaml", s.file);
      // Same size and a coarse clock must still count as a change.
      struct timespec times[2] = {{0, UTIME_OMIT}, {1000000 + n, 0}};
      ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }
    ObjectAccess a = access->object_access();
    EXPECT_EQ(a.token, s.token);
    EXPECT_EQ(a.org_id, s.org);
    EXPECT_EQ(a.endpoint, kDefaultEndpoint);
    EXPECT_EQ(access->client()->token(), s.token);
    ++n;
  }
}

// A token rotated in place keeps the size, and a copy that keeps times
// (cp -p, rsync -t) puts the modification time back: only the change time
// tells the new file from the old one.
TEST(SettingsAccess, SeesASameSizeEditWhoseModificationTimeWasPutBack) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path());
  test::ScopedEnv token_env("QORB_TOKEN", std::nullopt);
  const std::string file = home.write(".config/ruridez-evu/config.yaml", "token: t1\n");
  Settings settings;
  settings.initialize();
  auto access = settings_access(settings);
  EXPECT_EQ(access->object_access().token, "t1");
  for (const char* token : {"t2", "t3"}) {
    SCOPED_TRACE(token);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    home.write(".config/ruridez-evu/config.yaml", std::string("token: ") + token + "\n");
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(access->object_access().token, token);
    EXPECT_EQ(access->client()->token(), token);
  }
}

// Reads look at the file at most once a second, yet never miss a change
// for longer; the full check sees it at once.
TEST(SettingsAccess, ReadPathSeesAChangeWithinASecond) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path());
  test::ScopedEnv token_env("QORB_TOKEN", std::nullopt);
  home.write(".config/ruridez-evu/config.yaml", "token: t1\n");
  Settings settings;
  settings.initialize();
  auto access = settings_access(settings);
  EXPECT_EQ(access->recent_object_access().token, "t1");
  home.write(".config/ruridez-evu/config.yaml", "token: second\n");
  EXPECT_EQ(access->object_access().token, "second");
  home.write(".config/ruridez-evu/config.yaml", "token: t3\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ObjectAccess a = access->recent_object_access();
  EXPECT_EQ(a.token, "t3");
  EXPECT_EQ(a.endpoint, kDefaultEndpoint);
}

}  // namespace
}  // namespace rz::qorb::mount
