// "furnel config view|set|init" run in-process against a fresh HOME: what
// is printed where, what lands in the files, and the exit status.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/files.h"
#include "tests/support/furnel_bench.h"

namespace rz::furnel {
namespace {

// Paths relative to the bench's HOME: the file set writes when nothing else exists, and the file
// the login writes, which set and init use instead once it is there.
constexpr const char* kLegacy = ".furnel/config.yaml";
constexpr const char* kUnified = ".config/ruridez-evu/config.yaml";
// Sentinel for after: the path must not exist. It is also the fallback when a file can't be read,
// so a missing file fails with a readable mismatch.
constexpr const char* kNoFile = "<no file>";

// A document as the login leaves it.
constexpr const char* kAfterLogin =
    "global:\n"
    "  api_endpoint: api.tavri.cloud:443\n"
    "  org_id: id-1\n"
    "  org_name: acme\n"
    "  token: eyJhbGciOi.login.token\n";

// The usage text the command library appends after a usage error for config set, global flags
// included; it must match the set command's example and the root's flags exactly.
constexpr const char* kSetUsage =
    "Usage:\n"
    "  ruridez-evu furnel config set [key] [value] [flags]\n"
    "\n"
    "Examples:\n"
    "  furnel config set api_endpoint api.tavri.cloud:443\n"
    "  furnel config set token your-token-here\n"
    "  furnel config set output json\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for set\n"
    "\n"
    "Global Flags:\n"
    "      --api-endpoint string   Furnel API endpoint (overrides config)\n"
    "      --config string         config file (default $HOME/.furnel/config.yaml)\n"
    "      --debug                 Enable debug mode (disables TLS)\n"
    "      --org string            Organization ID (overrides config)\n"
    "      --org-name string       Organization name (test/dev only -- in production the gateway sets this "
    "from the auth token)\n"
    "  -o, --output string         Output format: json, table, yaml, wide (default \"table\")\n"
    "      --timeout string        Request timeout (e.g., 30s, 1m) (default \"5m\")\n"
    "      --token string          Authentication token (overrides config)\n"
    "\n";

// Expected standard error for a key that set rejects: the error line listing the settable keys,
// then the usage. Cases pair it with status 2, while a wrong word count exits with 1.
std::string invalid_key(const std::string& key) {
  return "Error: invalid key \"" + key + "\" (valid: api_endpoint, token, org_id, output, debug)\n" +
         kSetUsage;
}

// Each case seeds files and environment under a fresh HOME and runs the command line in-process.
// It then compares output, error after the banner, exit status and the files left behind.
TEST(ConfigCommand, Run) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // before the run, relative to HOME
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string out, err;
    int status;
    // An empty after checks no files at all.
    std::map<std::string, std::string> after;  // contents after the run (kNoFile: nothing there)
  };
  // Only args, out and err are expanded; files, env and after stay as written.
  const std::string home = "{home}";  // replaced by the bench's HOME in out and err
  // The set cases show what set writes: the defaults the file lacks (debug, output) together with
  // given global flags but not environment values, in sorted key order and with the file's own key
  // spelling, every value as text. It writes the login's file even when --config names another. A
  // directory standing where the lock file goes makes the write fail, reported once as text or as
  // one JSON error object.
  const Case cases[] = {
      {"view: built-in values, JSON in the table format",
       {},
       {},
       {"config", "view"},
       "{\n  \"api_endpoint\": \"api.tavri.cloud:443\",\n  \"debug\": false,\n  \"org_id\": \"\",\n"
       "  \"org_name\": \"\",\n  \"output\": \"table\",\n  \"token\": \"\"\n}\n",
       "",
       0,
       {{kLegacy, kNoFile}, {kUnified, kNoFile}}},
      {"view: the login's values, token masked, json envelope",
       {{kUnified, kAfterLogin}},
       {},
       {"config", "view", "-o", "json"},
       "{\n  \"status\": \"success\",\n  \"data\": {\n    \"api_endpoint\": \"api.tavri.cloud:443\",\n"
       "    \"debug\": false,\n    \"org_id\": \"id-1\",\n    \"org_name\": \"acme\",\n"
       "    \"output\": \"json\",\n    \"token\": \"eyJh...oken\"\n  }\n}\n",
       "",
       0,
       {}},
      {"view: the variables show but FURNEL_OUTPUT does not choose the format",
       {{kLegacy, "debug: true\n"}},
       {{"FURNEL_TOKEN", "sixsix"}, {"FURNEL_OUTPUT", "yaml"}, {"FURNEL_ORG_NAME", "env-org"}},
       {"config", "view"},
       "{\n  \"api_endpoint\": \"api.tavri.cloud:443\",\n  \"debug\": true,\n  \"org_id\": \"\",\n"
       "  \"org_name\": \"env-org\",\n  \"output\": \"yaml\",\n  \"token\": \"***\"\n}\n",
       "",
       0,
       {}},
      {"set: a fresh file with the defaults it lacks",
       {},
       {},
       {"config", "set", "output", "json"},
       "OK Set output = json\n",
       "",
       0,
       {{kLegacy, "debug: false\noutput: json\n"}}},
      {"set: a token is shown masked, given flags are written, environment values are not",
       {},
       {{"FURNEL_API_ENDPOINT", "env.example:1"}, {"TAVRI_TOKEN", "env-token"}},
       {"config", "set", "token", "abcdefghijkl", "--org", "o-1", "--debug"},
       "OK Set token = abcd...ijkl\n",
       "",
       0,
       {{kLegacy, "debug: true\norg_id: o-1\noutput: table\ntoken: abcdefghijkl\n"}}},
      {"set: the value is text, whatever it looks like",
       {{kLegacy, "token: short\n"}},
       {},
       {"config", "set", "debug", "true"},
       "OK Set debug = true\n",
       "",
       0,
       {{kLegacy, "debug: \"true\"\noutput: table\ntoken: short\n"}}},
      {"set: a key keeps the spelling the file gives it",
       {{kLegacy, "Output: yaml\nDEBUG: true\n"}},
       {},
       {"config", "set", "output", "json"},
       "OK Set output = json\n",
       "",
       0,
       {{kLegacy, "DEBUG: true\nOutput: json\n"}}},
      {"set after a login keeps every section",
       {{kUnified, kAfterLogin}},
       {},
       {"config", "set", "output", "json"},
       "OK Set output = json\n",
       "",
       0,
       {{kUnified, std::string("debug: false\n") + kAfterLogin + "output: json\n"}, {kLegacy, kNoFile}}},
      {"set with another --config file keeps the login",
       {{kUnified, kAfterLogin}, {"other.yaml", "org_id: from-other\n"}},
       {},
       {"config", "set", "output", "json", "--config", "{home}/other.yaml"},
       "OK Set output = json\n",
       "",
       0,
       {{kUnified, std::string("debug: false\n") + kAfterLogin + "output: json\n"},
        {"other.yaml", "org_id: from-other\n"}}},
      {"set: an unknown key is a usage error and writes nothing",
       {},
       {},
       {"config", "set", "region", "x"},
       "",
       invalid_key("region"),
       2,
       {{".furnel", kNoFile}}},
      {"set: keys are matched exactly",
       {},
       {},
       {"config", "set", "Output", "x"},
       "",
       invalid_key("Output"),
       2,
       {{kLegacy, kNoFile}}},
      {"set: org_name is not settable",
       {},
       {},
       {"config", "set", "org_name", "x"},
       "",
       invalid_key("org_name"),
       2,
       {{".furnel", kNoFile}}},
      {"set: nor is a flag-only name",
       {},
       {},
       {"config", "set", "timeout", "1s"},
       "",
       invalid_key("timeout"),
       2,
       {{".furnel", kNoFile}}},
      {"set: two words needed",
       {},
       {},
       {"config", "set", "output"},
       "",
       std::string("Error: accepts 2 arg(s), received 1\n") + kSetUsage,
       1,
       {{kLegacy, kNoFile}}},
      {"set: a write that fails is reported once",
       {{".furnel/config.yaml.lock/in-the-way", ""}},
       {},
       {"config", "set", "output", "json"},
       "",
       "Error: failed to write config: open {home}/.furnel/config.yaml.lock: Is a directory\n",
       1,
       {{kLegacy, kNoFile}}},
      {"set: a write that fails is one error object in JSON",
       {{".furnel/config.yaml.lock/in-the-way", ""}},
       {},
       {"config", "set", "output", "json", "-o", "json"},
       "",
       "{\n  \"status\": \"error\",\n  \"error\": \"failed to write config: open "
       "{home}/.furnel/config.yaml.lock: Is a directory\"\n}\n",
       1,
       {{kLegacy, kNoFile}}},
      {"init: a starter file",
       {},
       {},
       {"config", "init"},
       "OK Configuration file created at {home}/.furnel/config.yaml\n",
       "",
       0,
       {{kLegacy, "api_endpoint: api.tavri.cloud:443\noutput: json\n"}}},
      {"init: an existing file is left alone",
       {{kUnified, kAfterLogin}},
       {},
       {"config", "init"},
       "Info: Configuration file already exists at {home}/.config/ruridez-evu/config.yaml\n",
       "",
       0,
       {{kUnified, kAfterLogin}, {".furnel", kNoFile}}},
  };
  // Each case gets its own bench, so HOME, files and environment never carry over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FurnelBench b;
    auto expand = [&](std::string s) {
      // Searching from the start each time replaces every {home}, including one in the middle of
      // an error message.
      for (auto pos = s.find(home); pos != std::string::npos; pos = s.find(home)) {
        s.replace(pos, home.size(), b.home().path());
      }
      return s;
    };
    // Paths may name directories that don't exist yet; the lock cases use this to put a directory
    // where config.yaml.lock would be created.
    for (const auto& [path, content] : c.files) b.home().write(path, content, 0600);
    for (const auto& [name, value] : c.env) b.bench.set_env(name, value);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(expand(a));

    // Called directly, without run_with_input's endpoint flag and token, so the commands see only
    // what HOME and the case's environment give them.
    test::TreeRun r = b.run_bare(args);
    EXPECT_EQ(r.out, expand(c.out));
    EXPECT_EQ(r.err_after_banner, expand(c.err));
    EXPECT_EQ(r.exit_status, c.status);
    for (const auto& [path, content] : c.after) {
      // A directory such as .furnel can be named here too, showing that a rejected set created
      // nothing.
      if (content == kNoFile) {
        EXPECT_FALSE(files::exists(b.home().file(path))) << path;
      } else {
        EXPECT_EQ(test::read_file(b.home().file(path)).value_or(kNoFile), content) << path;
      }
    }
    // No case registers a reply on the fake gateway; its verify report must still be empty.
    EXPECT_EQ(b.server.verify(), "");
  }
}

}  // namespace
}  // namespace rz::furnel
