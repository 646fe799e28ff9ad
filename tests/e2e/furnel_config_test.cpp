// "ruridez-evu furnel config view|set|init" run as a user would, in a fresh
// HOME: what is printed where, what lands in the files, and the exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "tests/support/runner.h"

namespace rz::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Path under HOME of the document shared with the login; once it exists, set and init use it.
constexpr const char* kUnified = ".config/ruridez-evu/config.yaml";
// Path under HOME of the furnel-only document, used while the shared one is absent.
constexpr const char* kLegacy = ".furnel/config.yaml";

// A document as the login leaves it.
constexpr const char* kAfterLogin =
    "global:\n"
    "  api_endpoint: api.tavri.cloud:443\n"
    "  auth_method: user\n"
    "  org_id: id-1\n"
    "  org_name: acme\n"
    "  refresh_token: refresh-xyz\n"
    "  token: eyJhbGciOi.login.token\n"
    "  token_expires_at: 1700000000\n"
    "lumbra:\n"
    "  gateway_host: api.tavri.cloud:443\n"
    "  service_account_id: \"\"\n"
    "  service_account_secret: \"\"\n";

// Fixture with a fresh temporary HOME for each test, so the program never sees the real user's
// files.
class FurnelConfig : public ::testing::Test {
 protected:
  // Puts "furnel" in front of the arguments and sets HOME; other options, such as the environment
  // or the time limit, pass through unchanged.
  RunResult furnel(std::vector<std::string> args, RunOptions o = {}) {
    args.insert(args.begin(), "furnel");
    o.home = home_.path();
    return run_binary(args, o);
  }
  std::string path(const char* rel) const { return home_.file(rel); }
  // A file that cannot be read gives "<missing>", which matches no expected content.
  std::string content(const char* rel) const { return read_file(path(rel)).value_or("<missing>"); }
  // Returns only the permission bits, or 0 when the path does not exist, so a result of 0 means
  // the program created nothing there.
  unsigned mode(const char* rel) const {
    struct stat st {};
    return ::stat(path(rel).c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  TempDir home_;
};

// init writes the legacy file with mode 0600 in a 0700 directory; a second init finds that file
// and leaves its edited content untouched.
TEST_F(FurnelConfig, InitWritesAStarterFileOnce) {
  RunResult r = furnel({"config", "init"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "OK Configuration file created at " + path(kLegacy) + "\n");
  EXPECT_EQ(content(kLegacy), "api_endpoint: api.tavri.cloud:443\noutput: json\n");
  EXPECT_EQ(mode(kLegacy), 0600u);
  EXPECT_EQ(mode(".furnel"), 0700u);

  home_.write(kLegacy, "output: yaml\n", 0600);
  r = furnel({"config", "init"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "Info: Configuration file already exists at " + path(kLegacy) + "\n");
  EXPECT_EQ(content(kLegacy), "output: yaml\n");
}

// Once the shared document exists, init reports it as the existing file and creates no legacy one.
TEST_F(FurnelConfig, InitAfterALoginLeavesTheUnifiedDocumentAlone) {
  home_.write(kUnified, kAfterLogin, 0600);
  RunResult r = furnel({"config", "init"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "Info: Configuration file already exists at " + path(kUnified) + "\n");
  EXPECT_EQ(content(kUnified), kAfterLogin);
  EXPECT_EQ(mode(".furnel"), 0u) << "no legacy directory is made";
}

TEST_F(FurnelConfig, SetAfterALoginKeepsEverySection) {
  home_.write(kUnified, kAfterLogin, 0600);
  RunResult r = furnel({"config", "set", "output", "json"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "OK Set output = json\n");
  // set keeps every section of the login document and adds debug and output at the top level. Keys
  // come out sorted, so debug lands before global and output after lumbra.
  EXPECT_EQ(content(kUnified), std::string("debug: false\n") + kAfterLogin + "output: json\n");
  EXPECT_EQ(mode(kUnified), 0600u);

  // The tree still finds the login in section global.
  r = furnel({"config", "view", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.describe();
  // view reads the login values from section global and masks the token down to its first and last
  // four characters.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"data\": {\n"
            "    \"api_endpoint\": \"api.tavri.cloud:443\",\n"
            "    \"debug\": false,\n"
            "    \"org_id\": \"id-1\",\n"
            "    \"org_name\": \"acme\",\n"
            "    \"output\": \"json\",\n"
            "    \"token\": \"eyJh...oken\"\n"
            "  },\n"
            "  \"status\": \"success\"\n"
            "}\n");
}

// Defaults for debug and output are written along with the key and the flags given, but
// FURNEL_API_ENDPOINT and TAVRI_TOKEN from the environment never reach the file.
TEST_F(FurnelConfig, SetWritesTheKeyAsTextAndGivenFlagsOnly) {
  RunResult r = furnel({"config", "set", "token", "abcdefghijkl", "--org", "o-1"},
                       {.env = {{"FURNEL_API_ENDPOINT", "env.example:1"}, {"TAVRI_TOKEN", "env-token"}}});
  ASSERT_EQ(r.status, 0) << r.describe();
  // A twelve-character token shows as its first and last four characters, while the five-character
  // token below shows only as ***.
  EXPECT_EQ(r.out, "OK Set token = abcd...ijkl\n");
  EXPECT_EQ(content(kLegacy), "debug: false\norg_id: o-1\noutput: table\ntoken: abcdefghijkl\n")
      << "no environment value and no flag left unset is written";
  EXPECT_EQ(mode(kLegacy), 0600u);

  r = furnel({"config", "set", "token", "short"});
  EXPECT_EQ(r.out, "OK Set token = ***\n");
  r = furnel({"config", "set", "debug", "true"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "OK Set debug = true\n");
  // The value is stored as the string "true", quoted so that YAML does not read it as a boolean.
  EXPECT_EQ(content(kLegacy), "debug: \"true\"\norg_id: o-1\noutput: table\ntoken: short\n");

  r = furnel({"config", "view", "-o", "yaml"});
  ASSERT_EQ(r.status, 0) << r.describe();
  YAML::Node view = YAML::Load(r.out);
  // view still reads that string as true.
  EXPECT_EQ(view["debug"].as<std::string>(), "true") << "the text reads as true";
  EXPECT_EQ(view["token"].as<std::string>(), "***");
  EXPECT_EQ(view["org_id"].as<std::string>(), "o-1");
}

// Keys outside the five listed, including org_name and a wrongly cased output, are usage errors
// with status 2 and create no directory.
TEST_F(FurnelConfig, SetRefusesUnknownKeysAndWritesNothing) {
  for (const char* key : {"region", "org_name", "Output"}) {
    RunResult r = furnel({"config", "set", key, "x"});
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(std::string("Error: invalid key \"") + key +
                                 "\" (valid: api_endpoint, token, org_id, output, debug)\n"
                                 "Usage:\n  ruridez-evu furnel config set [key] [value] [flags]\n"));
    EXPECT_EQ(mode(".furnel"), 0u) << key;
  }
}

// A 0644 file that holds a token is rewritten as 0600.
TEST_F(FurnelConfig, SetTightensAGroupReadableFileHoldingCredentials) {
  home_.write(kLegacy, "token: old\n", 0644);
  ASSERT_EQ(::chmod(path(kLegacy).c_str(), 0644), 0);
  RunResult r = furnel({"config", "set", "output", "yaml"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(mode(kLegacy), 0600u);
  EXPECT_EQ(content(kLegacy), "debug: false\noutput: yaml\ntoken: old\n");

  // A file that does not parse is kept beside the new one.
  home_.write(kLegacy, "token: [broken\n", 0600);
  // A file that fails to parse is replaced by a fresh one, which drops its old keys, and the old
  // text is kept in config.yaml.bak.
  r = furnel({"config", "set", "output", "json"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(content(kLegacy), "debug: false\noutput: json\n");
  EXPECT_EQ(content(".furnel/config.yaml.bak"), "token: [broken\n");
}

// Reading the path fails with "Is a directory", which is reported as a runtime error with status 1
// and no usage text.
TEST_F(FurnelConfig, SetThatCannotWriteIsARuntimeError) {
  // A directory where the file should be: it can be neither read nor replaced.
  ASSERT_EQ(::mkdir(path(".furnel").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path(kLegacy).c_str(), 0700), 0);
  RunResult r = furnel({"config", "set", "output", "json"});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, testing::EndsWith("\nError: failed to write config: read " + path(kLegacy) +
                                       ": Is a directory\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("Usage:")));
}

// A FIFO and a link to /dev/zero must both fail fast, so view still succeeds well inside its
// ten-second limit.
TEST_F(FurnelConfig, HostileConfigFiles) {
  // A FIFO would block and /dev/zero never ends: both read as unreadable, at once.
  ASSERT_EQ(::mkdir(path(".furnel").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(path(kLegacy).c_str(), 0600), 0);
  RunResult r = furnel({"config", "view", "-o", "json"}, {.time_limit = std::chrono::seconds(10)});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.describe();
  ::unlink(path(kLegacy).c_str());
  ASSERT_EQ(::symlink("/dev/zero", path(kLegacy).c_str()), 0);
  r = furnel({"config", "view", "-o", "json"}, {.time_limit = std::chrono::seconds(10)});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.describe();
  ::unlink(path(kLegacy).c_str());

  // Invalid UTF-8 given on the command line is written as valid text, so the
  // file still reads; a cycle in the file is written back as one.
  home_.write(kLegacy, "mine: &x\n  self: *x\n", 0600);
  // The lone byte \xe9 is not valid UTF-8 and is written as U+FFFD; the anchor that points to
  // itself is written back under the anchor name a1.
  r = furnel({"config", "set", "org_id", "caf\xe9"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(content(kLegacy), "debug: false\nmine: &a1\n  self: *a1\norg_id: caf\uFFFD\noutput: table\n");
  r = furnel({"config", "view", "-o", "json"});
  EXPECT_THAT(r.out, HasSubstr("\"org_id\": \"caf\uFFFD\""));
}

// With --config pointing at another file, set still writes the shared document and leaves the
// other file as it was.
TEST_F(FurnelConfig, SetWithAnotherConfigFileKeepsTheLogin) {
  home_.write(kUnified, kAfterLogin, 0600);
  const std::string other = home_.write("other.yaml", "org_id: from-other\n");
  RunResult r = furnel({"config", "set", "output", "json", "--config", other});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(content(kUnified), std::string("debug: false\n") + kAfterLogin + "output: json\n");
  EXPECT_EQ(read_file(other), "org_id: from-other\n");
}

TEST_F(FurnelConfig, FailuresShowTheLibraryErrorAndUsage) {
  // A missing argument gives status 1, with the argument-count error first and the usage after it.
  RunResult r = furnel({"config", "set", "output"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: accepts 2 arg(s), received 1\nUsage:\n")) << "no banner";

  // A home directory that is a file: the config directory cannot be made.
  const std::string file_home = home_.write("not-a-dir", "");
  for (const char* cmd : {"set", "init"}) {
    std::vector<std::string> args = {"furnel", "config", cmd};
    if (std::string(cmd) == "set") args.insert(args.end(), {"output", "json"});
    r = run_binary(args, {.home = file_home});
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_THAT(r.err, HasSubstr("\n\nError: failed to create config directory: failed to create config "
                                 "directory: mkdir " +
                                 file_home));
    EXPECT_THAT(r.err, HasSubstr(": not a directory\nUsage:\n"));
  }
}

// view prints JSON even when FURNEL_OUTPUT is yaml, and the six-character FURNEL_TOKEN is masked
// as ***.
TEST_F(FurnelConfig, ViewPrintsJsonInEveryFormat) {
  RunResult r = furnel({"config", "view"}, {.env = {{"FURNEL_TOKEN", "sixsix"}, {"FURNEL_OUTPUT", "yaml"}}});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out,
            "{\n"
            "  \"api_endpoint\": \"api.tavri.cloud:443\",\n"
            "  \"debug\": false,\n"
            "  \"org_id\": \"\",\n"
            "  \"org_name\": \"\",\n"
            "  \"output\": \"yaml\",\n"
            "  \"token\": \"***\"\n"
            "}\n")
      << "FURNEL_OUTPUT shows in the view but does not choose the format";
}

}  // namespace
}  // namespace rz::test
