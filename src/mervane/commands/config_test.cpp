// "mervane config init|view|set" in-process against a fresh HOME: what is
// printed, what lands in the files (content and mode), and the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/mervane_bench.h"

namespace rz::mervane {
namespace {

// Paths relative to the bench's HOME: the unified document and the legacy flat file.
constexpr const char* kUnified = ".config/ruridez-evu/config.yaml";
constexpr const char* kLegacy = ".mervane/config.yaml";
// Compared against read_file(...).value_or(kNoFile), so a missing file matches this text.
constexpr const char* kNoFile = "<no file>";

// A unified document as login and the vector tree leave it.
constexpr const char* kShared =
    "global:\n"
    "  api_endpoint: api.tavri.cloud:443\n"
    "  org_id: \"0123\"\n"
    "  token: eyJhbGciOi.login.token\n"
    "  token_expires_at: 1700000000\n"
    "lumbra:\n"
    "  db_name: docs\n"
    "  gateway_host: api.tavri.cloud:443\n";

// The same, as the workflow tree writes it back (four-space indentation).
std::string shared_written(const std::string& mervane_section) {
  // Expected rewrite of kShared: the same keys re-indented to four spaces, with the given mervane
  // section appended after the others.
  return "global:\n"
         "    api_endpoint: api.tavri.cloud:443\n"
         "    org_id: \"0123\"\n"
         "    token: eyJhbGciOi.login.token\n"
         "    token_expires_at: 1700000000\n"
         "lumbra:\n"
         "    db_name: docs\n"
         "    gateway_host: api.tavri.cloud:443\n" +
         mervane_section;
}

// The valid keys are listed in the settings table's order, and timeout is not among them.
const std::string kUnknownKey =
    "Error: unknown config key \"timeout\" (valid: api_endpoint, token, org_id, org_name, output, debug)\n\n";

// What one file should hold before or after a run.
struct FileState {
  std::string content;
  unsigned mode = 0;  // 0: not checked
};

TEST(ConfigCommand, Run) {
  struct Case {
    const char* name;
    std::map<std::string, FileState> files;  // before the run, relative to HOME
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string out;
    // The process exit status: 0 on success, 1 on a printed error.
    int status;
    std::map<std::string, FileState> after;  // kNoFile: none
  };
  // Each case gets a fresh bench below, so no file or environment variable carries over to the
  // next case.
  const Case cases[] = {
      {"set writes its one key into section mervane, the rest as read",
       {{kUnified, {kShared, 0600}}},
       {},
       {"config", "set", "OUTPUT", "json"},
       "✓ Config \"output\" set to \"json\"\n\n",
       0,
       {{kUnified, {shared_written("mervane:\n    output: json\n"), 0600}}}},
      {"set token shows it masked",
       {{kUnified, {kShared, 0600}}},
       {},
       {"config", "set", "token", "abc"},
       "✓ Config \"token\" set to \"****\"\n\n",
       0,
       {{kUnified, {shared_written("mervane:\n    token: abc\n"), 0600}}}},
      {"an empty value and a debug that is off remove their keys",
       {{kLegacy, {"debug: true\norg_id: o-1\noutput: yaml\n", 0644}}},
       {},
       {"config", "set", "Debug", "TRUE"},
       "✓ Config \"debug\" set to \"TRUE\"\n\n",
       0,
       {{kLegacy, {"org_id: o-1\noutput: yaml\n", 0644}}}},
      {"a flat file: the key at the top level, a text stays a text",
       {{kLegacy, {"output: yaml\n", 0644}}},
       {},
       {"config", "set", "org_id", "0123"},
       "✓ Config \"org_id\" set to \"0123\"\n\n",
       0,
       {{kLegacy, {"org_id: \"0123\"\noutput: yaml\n", 0644}}}},
      {"a token tightens a readable file",
       {{kLegacy, {"output: yaml\n", 0644}}},
       {},
       {"config", "set", "token", "abcdefghijkl"},
       "✓ Config \"token\" set to \"abcd...ijkl\"\n\n",
       0,
       {{kLegacy, {"output: yaml\ntoken: abcdefghijkl\n", 0600}}}},
      {"debug on for exactly true or 1",
       {},
       {},
       {"config", "set", "debug", "1"},
       "✓ Config \"debug\" set to \"1\"\n\n",
       0,
       {{kUnified, {"mervane:\n    debug: true\n", 0600}}}},
      {"timeout is not settable; nothing is written",
       {{kUnified, {kShared, 0600}}},
       {},
       {"config", "set", "timeout", "5s"},
       kUnknownKey,
       1,
       {{kUnified, {kShared, 0600}}}},
      {"an unknown key in json mode still prints text: offline commands know no format",
       {},
       {},
       {"config", "set", "timeout", "5s", "-o", "json"},
       kUnknownKey,
       1,
       {{kUnified, {kNoFile}}}},
      {"a file that does not parse is never written",
       {{kLegacy, {"output: [unclosed\n", 0644}}},
       {},
       {"config", "set", "output", "json"},
       "",  // the parser's message, checked below
       1,
       {{kLegacy, {"output: [unclosed\n", 0644}}}},
      {"a top level that is not a mapping",
       {{kLegacy, {"- a\n- b\n", 0644}}},
       {},
       {"config", "set", "output", "json"},
       "Error: parsing config: the top level is not a mapping\n\n",
       1,
       {{kLegacy, {"- a\n- b\n", 0644}}}},
      {"MERVANE_CONFIG_DIR without a file: the unified document is the first that exists",
       {{kUnified, {kShared, 0600}}},
       {{"MERVANE_CONFIG_DIR", "{home}/mc"}},
       {"config", "set", "output", "json"},
       "✓ Config \"output\" set to \"json\"\n\n",
       0,
       {{kUnified, {shared_written("mervane:\n    output: json\n")}}, {"mc/config.yaml", {kNoFile}}}},
      {"init: a fresh unified document",
       {},
       {},
       {"config", "init"},
       "✓ Config created at {home}/.config/ruridez-evu/config.yaml\n\n",
       0,
       {{kUnified,
         {"mervane:\n    api_endpoint: api.tavri.cloud:443\n    output: table\n    timeout: 30s\n", 0600}}}},
      {"init: a flat file becomes the defaults",
       {{kLegacy, {"token: old\nextra: kept?\n", 0640}}},
       {},
       {"config", "init"},
       "✓ Config created at {home}/.mervane/config.yaml\n\n",
       0,
       {{kLegacy, {"api_endpoint: api.tavri.cloud:443\noutput: table\n", 0640}}}},
      {"init: in a scoped document only section mervane changes",
       {{kUnified, {std::string(kShared) + "mervane:\n  token: own\n  custom: 1\n", 0600}}},
       {},
       {"config", "init"},
       "✓ Config created at {home}/.config/ruridez-evu/config.yaml\n\n",
       0,
       {{kUnified,
         {shared_written("mervane:\n    api_endpoint: api.tavri.cloud:443\n    custom: 1\n    output: table\n"
                         "    timeout: 30s\n"),
          0600}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MervaneBench b;
    // Replaces every "{home}" with the bench's home path, because expected output and environment
    // values name paths under it; the search restarts from the start since the home path contains
    // no "{home}".
    auto expand = [&](std::string s) {
      const std::string home = "{home}";
      for (auto pos = s.find(home); pos != std::string::npos; pos = s.find(home)) {
        s.replace(pos, home.size(), b.home().path());
      }
      return s;
    };
    // The mode is applied again with chmod after writing, so the file starts with exactly the
    // case's mode, which the after-checks compare against.
    for (const auto& [path, f] : c.files) {
      b.home().write(path, f.content, f.mode);
      ::chmod(b.home().file(path).c_str(), f.mode);
    }
    for (const auto& [name, value] : c.env) b.bench.set_env(name, expand(value));

    test::TreeRun r = b.run_bare(c.args);
    // An empty expectation stands for the YAML parser's own message: only its "Error: parsing
    // config: " prefix is checked, as rfind at position 0 tests a prefix.
    if (c.out.empty()) {
      EXPECT_EQ(r.out.rfind("Error: parsing config: ", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, expand(c.out));
    }
    // None of these commands may write to standard error after the banner, success or failure.
    EXPECT_EQ(r.err_after_banner, "");
    EXPECT_EQ(r.exit_status, c.status);
    for (const auto& [path, f] : c.after) {
      const std::string full = b.home().file(path);
      // A file that must not exist reads as kNoFile, so the same comparison covers content and
      // absence.
      EXPECT_EQ(test::read_file(full).value_or(kNoFile), f.content) << path;
      struct stat st {};
      // A mode of 0 skips the permission check, as does a file that stat cannot find.
      if (f.mode != 0 && ::stat(full.c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & 07777, f.mode) << path;
      }
    }
    // The bench's server must report nothing; the config commands are run without any expected
    // calls.
    EXPECT_EQ(b.server.verify(), "");
  }
}

// The settings directory that set creates under HOME must be private (0700).
TEST(ConfigCommand, NewDirectoryIsPrivate) {
  test::MervaneBench b;
  test::TreeRun r = b.run_bare({"config", "set", "output", "json"});
  ASSERT_EQ(r.exit_status, 0) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat(b.home().file(".config/ruridez-evu").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(ConfigCommand, View) {
  // Columns of 12 and 19 characters; the header's last cell is followed by
  // one blank, every row cell by two.
  const std::string header = "KEY           VALUE" + std::string(15, ' ') + "\n";
  // Pads the key to 14 columns, then the whole line to 35; for example "token" gets 9 blanks
  // before its value.
  auto row = [](const std::string& key, const std::string& value) {
    std::string line = key + std::string(14 - key.size(), ' ') + value;
    return line + std::string(14 + 21 - line.size(), ' ') + "\n";
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  // First case: view ignores the environment token, the output variable and both flags, and shows
  // the file's "yes" as true and its timeout as written. Second: with no file, TAVRI_TOKEN is not
  // shown. Third: a short token masks to "****".
  const Case cases[] = {
      {"what the files give, no overrides; json still prints the table",
       {{kUnified, std::string(kShared) + "mervane:\n  debug: yes\n  timeout: 1m30s\n"}},
       {{"TAVRI_TOKEN", "from-env"}, {"OUTPUT", "yaml"}},
       {"config", "view", "-o", "json", "--org", "flag-org"},
       header + row("api_endpoint", "api.tavri.cloud:443") + row("token", "eyJh...oken") +
           row("org_id", "0123") + row("org_name", "") + row("output", "table") + row("debug", "true") +
           row("timeout", "1m30s") + "Config file: {home}/.config/ruridez-evu/config.yaml\n",
       0},
      {"no file: the defaults and the unified path",
       {},
       {{"TAVRI_TOKEN", "from-env"}},
       {"config", "view"},
       header + row("api_endpoint", "api.tavri.cloud:443") + row("token", "") + row("org_id", "") +
           row("org_name", "") + row("output", "table") + row("debug", "false") + row("timeout", "30s") +
           "Config file: {home}/.config/ruridez-evu/config.yaml\n",
       0},
      {"a directory named by TAVRI_CONFIG_DIR/mervane is found, never made",
       {{"tc/mervane/config.yaml", "token: short\n"}},
       {{"TAVRI_CONFIG_DIR", "{home}/tc"}},
       {"config", "view"},
       header + row("api_endpoint", "api.tavri.cloud:443") + row("token", "****") + row("org_id", "") +
           row("org_name", "") + row("output", "table") + row("debug", "false") + row("timeout", "30s") +
           "Config file: {home}/tc/mervane/config.yaml\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MervaneBench b;
    auto expand = [&](std::string s) {
      const std::string home = "{home}";
      for (auto pos = s.find(home); pos != std::string::npos; pos = s.find(home)) {
        s.replace(pos, home.size(), b.home().path());
      }
      return s;
    };
    // Every file is written with mode 0600 here, since View checks only the printed output.
    for (const auto& [path, content] : c.files) b.home().write(path, content, 0600);
    for (const auto& [name, value] : c.env) b.bench.set_env(name, expand(value));
    test::TreeRun r = b.run_bare(c.args);
    EXPECT_EQ(r.out, expand(c.out));
    EXPECT_EQ(r.exit_status, c.status);
  }
}

// A settings file that is not a regular file is refused without blocking.
TEST(ConfigCommand, FifoIsNotRead) {
  test::MervaneBench b;
  // The legacy directory is made by hand so that a FIFO can stand where the flat file is looked
  // for.
  ASSERT_EQ(::mkdir(b.home().file(".mervane").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(b.home().file(kLegacy).c_str(), 0600), 0);
  // view reports a reading error and exits 1.
  test::TreeRun view = b.run_bare({"config", "view"});
  EXPECT_EQ(view.exit_status, 1);
  EXPECT_EQ(view.out.rfind("Error: reading config: ", 0), 0u) << view.out;

  // health goes through run rather than run_bare and fails the same way: nothing on standard
  // output, and the same reading error on standard error.
  test::TreeRun health = b.run({"health"});
  EXPECT_EQ(health.exit_status, 1);
  EXPECT_EQ(health.out, "");
  EXPECT_EQ(health.err_after_banner.rfind("Error: reading config: ", 0), 0u) << health.err_after_banner;
}

}  // namespace
}  // namespace rz::mervane
