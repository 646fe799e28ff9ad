/*
 * Tests how Settings resolves a Config from flags, environment variables and a configuration file
 * found along a search path. The tests drive a real command tree through Harness, whose probe
 * command runs the same initialise, load, get_config sequence a handler would. SettingsTest unsets
 * every variable the settings table lists and points HOME at a fresh temporary directory, so each
 * test starts from built-in defaults. ResolutionOrder is table-driven: each Case supplies flags,
 * environment and files, and only the fields named in its want are compared. The other tests pin
 * down the timeout flag, the order of validation messages, the config directory search, the
 * created directory's mode and the table's own consistency.
 */
#include "furnel/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "tests/support/scoped.h"

namespace rz::furnel {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// A tree with the compute settings on its root and one runnable command
// that resolves the Config the way a handler does (initialiser, pre-run
// step, then GetConfig).
class Harness {
 public:
  // The settings' flags go on the root, so the probe subcommand accepts them. Output and error are
  // discarded, so a failed run shows up only through the Status that run checks.
  Harness() {
    settings_.add_flags(root_);
    auto probe = std::make_unique<cli::Command>("probe", "");
    probe->args = cli::arbitrary_args();
    // The handler captures this, so the Harness must outlive every execute. seen_ keeps the most
    // recent resolution so that run can return it after execute comes back.
    probe->run = [this](cli::Command&, const cli::Args&) -> Status {
      settings_.initialize();
      settings_.load();
      seen_ = settings_.get_config();
      return {};
    };
    root_.add(std::move(probe));
    root_.set_out([](std::string_view) {});
    root_.set_err([](std::string_view) {});
  }

  // Prepends the subcommand name, so callers pass only flags. For example, {"--debug"} executes as
  // probe --debug.
  Config run(std::vector<std::string> flags) {
    flags.insert(flags.begin(), "probe");
    // Parsed flag values stay on the commands between executes. Resetting them stops one run's
    // values from leaking into the next run on the same Harness.
    root_.reset_flags_recursive();
    Status st = root_.execute(flags);
    // A failed execute is reported but does not stop the test. seen_ is still returned, holding
    // either a default Config or the previous run's result.
    EXPECT_FALSE(st) << st->text();
    return seen_;
  }

 private:
  cli::Command root_{"furnel", ""};
  Settings settings_;
  Config seen_;
};

class SettingsTest : public ::testing::Test {
 protected:
  // Each ScopedEnv with nullopt unsets one variable for the fixture's lifetime, so values from the
  // machine running the tests cannot change any resolution.
  SettingsTest() {
    for (const auto& v : settings_table().variables())
      env_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home_.path()));
  }
  // Relative to HOME. This unified document is searched after the two directory variables and
  // before ~/.furnel.
  std::string unified() const { return ".config/ruridez-evu/config.yaml"; }

  TempDir home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// One resolution scenario. Fields missing from want are not compared, so each case checks only the
// fields it is about.
struct Case {
  const char* name;
  std::vector<std::string> flags;
  std::map<std::string, std::string> env;    // "{home}" is replaced by the home directory
  std::map<std::string, std::string> files;  // relative to the home directory
  std::map<std::string, std::string> want;   // api_endpoint, token, org_id, org_name, output, debug
};

// Replaces every {home}, searching again from the front after each replacement; 6 is the length of
// {home}. For example, "{home}/tavri" with home /tmp/h becomes /tmp/h/tavri.
std::string expand(std::string s, const std::string& home) {
  for (auto pos = s.find("{home}"); pos != std::string::npos; pos = s.find("{home}")) s.replace(pos, 6, home);
  return s;
}

TEST_F(SettingsTest, ResolutionOrder) {
  const std::string U = unified();
  const std::string kGlobal =
      "global:\n  api_endpoint: g.example:443\n  token: g-token\n  org_id: g-org\n  org_name: g-name\n"
      "  debug: true\n";
  // From highest to lowest: flags, environment, top-level file keys, the global section, built-in
  // defaults. A flag or top-level key set to an empty string still counts as set, while YAML null
  // or an empty variable counts as absent. --api-key overrides global.token and an empty top-level
  // token, but loses to a non-empty file token, the environment and --token. The search takes the
  // first file it finds, a directory without a config file is skipped, and --config replaces the
  // search entirely.
  const Case cases[] = {
      {"built-in defaults",
       {},
       {},
       {},
       {{"api_endpoint", "api.tavri.cloud:443"},
        {"token", ""},
        {"org_id", ""},
        {"org_name", ""},
        {"output", "table"},
        {"debug", "false"}}},
      {"global section of the unified document",
       {},
       {},
       {{U, kGlobal}},
       {{"api_endpoint", "g.example:443"},
        {"token", "g-token"},
        {"org_id", "g-org"},
        {"org_name", "g-name"},
        {"debug", "false"}}},  // global.debug is never reached
      {"top-level keys before global",
       {},
       {},
       {{U, kGlobal + "api_endpoint: top:1\ntoken: top-token\norg_id: top-org\norg_name: top-name\n"}},
       {{"api_endpoint", "top:1"}, {"token", "top-token"}, {"org_id", "top-org"}, {"org_name", "top-name"}}},
      {"empty top-level text hides global",
       {},
       {},
       {{U, kGlobal + "api_endpoint: ''\ntoken: \"\"\n"}},
       {{"api_endpoint", ""}, {"token", ""}}},
      {"null top-level key does not",
       {},
       {},
       {{U, kGlobal + "api_endpoint:\ntoken: ~\n"}},
       {{"api_endpoint", "g.example:443"}, {"token", "g-token"}}},
      {"keys and sections in any case",
       {},
       {},
       {{U, "GLOBAL:\n  Token: upper\nAPI_ENDPOINT: up:1\n"}},
       {{"token", "upper"}, {"api_endpoint", "up:1"}}},
      {"FURNEL_TOKEN before TAVRI_TOKEN",
       {},
       {{"FURNEL_TOKEN", "f"}, {"TAVRI_TOKEN", "t"}},
       {},
       {{"token", "f"}}},
      {"empty FURNEL_TOKEN is absent",
       {},
       {{"FURNEL_TOKEN", ""}, {"TAVRI_TOKEN", "t"}},
       {},
       {{"token", "t"}}},
      {"environment before the file",
       {},
       {{"TAVRI_TOKEN", "t"},
        {"FURNEL_API_ENDPOINT", "env:1"},
        {"FURNEL_ORG_ID", "eo"},
        {"FURNEL_ORG_NAME", "en"}},
       {{U, "token: file\napi_endpoint: file:1\norg_id: fo\norg_name: fn\n"}},
       {{"token", "t"}, {"api_endpoint", "env:1"}, {"org_id", "eo"}, {"org_name", "en"}}},
      {"flags given win, even empty",
       {"--token=", "--api-endpoint", "flag:1", "--org", "fo", "--org-name", "fn"},
       {{"FURNEL_TOKEN", "f"}, {"FURNEL_API_ENDPOINT", "env:1"}, {"FURNEL_ORG_ID", "eo"}},
       {{U, "token: file\n"}},
       {{"token", ""}, {"api_endpoint", "flag:1"}, {"org_id", "fo"}, {"org_name", "fn"}}},
      {"--api-key beats global.token", {"--api-key", "key"}, {}, {{U, kGlobal}}, {{"token", "key"}}},
      {"--api-key after an empty top-level token",
       {"--api-key", "key"},
       {},
       {{U, kGlobal + "token: ''\n"}},
       {{"token", "key"}}},
      {"--api-key loses to a file token",
       {"--api-key", "key"},
       {},
       {{U, "token: file\n"}},
       {{"token", "file"}}},
      {"--api-key loses to the environment",
       {"--api-key", "key"},
       {{"TAVRI_TOKEN", "t"}},
       {},
       {{"token", "t"}}},
      {"--api-key loses to --token", {"--api-key", "key", "--token", "tok"}, {}, {}, {{"token", "tok"}}},
      {"output: variable and file change the resolved value",
       {},
       {{"FURNEL_OUTPUT", "json"}},
       {{U, "output: yaml\n"}},
       {{"output", "json"}}},
      {"output: file", {}, {}, {{U, "output: yaml\n"}}, {{"output", "yaml"}}},
      {"output: flag", {"-o", "wide"}, {{"FURNEL_OUTPUT", "json"}}, {}, {{"output", "wide"}}},
      {"debug: the variable's text rule", {}, {{"FURNEL_DEBUG", "yes"}}, {}, {{"debug", "false"}}},
      {"debug: variable 1", {}, {{"FURNEL_DEBUG", "1"}}, {{U, "debug: false\n"}}, {{"debug", "true"}}},
      {"debug: file", {}, {}, {{U, "debug: true\n"}}, {{"debug", "true"}}},
      {"debug: flag false beats the variable",
       {"--debug=false"},
       {{"FURNEL_DEBUG", "1"}},
       {},
       {{"debug", "false"}}},
      {"debug: flag", {"--debug"}, {}, {}, {{"debug", "true"}}},
      {"TAVRI_GATEWAY names the built-in endpoint",
       {},
       {{"TAVRI_GATEWAY", "gw.test:443"}},
       {},
       {{"api_endpoint", "gw.test:443"}}},
      // Search path.
      {"TAVRI_CONFIG_DIR without a file: on to the unified document",
       {},
       {{"TAVRI_CONFIG_DIR", "{home}/tavri"}},
       {{"tavri/other.txt", ""}, {U, "token: unified\n"}},
       {{"token", "unified"}}},
      {"TAVRI_CONFIG_DIR before FURNEL_CONFIG_DIR",
       {},
       {{"TAVRI_CONFIG_DIR", "{home}/tavri"}, {"FURNEL_CONFIG_DIR", "{home}/fdir"}},
       {{"tavri/config.yaml", "token: tavri\n"}, {"fdir/config.yaml", "token: furnel\n"}},
       {{"token", "tavri"}}},
      {"FURNEL_CONFIG_DIR before the unified document",
       {},
       {{"FURNEL_CONFIG_DIR", "{home}/fdir"}},
       {{"fdir/config.yml", "token: furnel\n"}, {U, "token: unified\n"}},
       {{"token", "furnel"}}},
      {"the unified document before ~/.furnel",
       {},
       {},
       {{U, "token: unified\n"}, {".furnel/config.yaml", "token: legacy\n"}},
       {{"token", "unified"}}},
      {"~/.furnel last", {}, {}, {{".furnel/config.yaml", "token: legacy\n"}}, {{"token", "legacy"}}},
      {"a file that does not parse still wins",
       {},
       {{"FURNEL_CONFIG_DIR", "{home}/fdir"}},
       {{"fdir/config.yaml", "token: [broken\n"}, {U, kGlobal}},
       {{"token", ""}, {"api_endpoint", "api.tavri.cloud:443"}}},
      {"--config replaces the search",
       {"--config", "{home}/named.json"},
       {},
       {{"named.json", "{\"token\": \"named\"}"}, {U, kGlobal}},
       {{"token", "named"}, {"org_id", ""}}},
      {"--config naming a missing file reads nothing",
       {"--config", "{home}/missing.yaml"},
       {{"TAVRI_TOKEN", "t"}},
       {{U, kGlobal}},
       {{"token", "t"}, {"org_id", ""}, {"api_endpoint", "api.tavri.cloud:443"}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own home, shadowing the fixture's, so files from one case never reach the
    // next. home_env is declared after home, so HOME is restored before the directory is
    // destroyed.
    TempDir home;
    ScopedEnv home_env("HOME", home.path());
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // Variables are set before the Harness exists and last only for this iteration. {home} in
    // their values lets cases name directories under this case's home.
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, expand(v, home.path())));
    for (const auto& [path, content] : c.files) home.write(path, content);
    std::vector<std::string> flags;
    for (const auto& f : c.flags) flags.push_back(expand(f, home.path()));

    // A fresh Harness per case, so no Settings or flag state carries over between cases.
    Harness h;
    Config got = h.run(flags);
    // debug is turned into text so every wanted value compares as a string. at() throws for a want
    // key that is not in this map, which fails the test.
    const std::map<std::string, std::string> fields = {
        {"api_endpoint", got.api_endpoint}, {"token", got.token},   {"org_id", got.org_id},
        {"org_name", got.org_name},         {"output", got.output}, {"debug", got.debug ? "true" : "false"},
    };
    for (const auto& [k, v] : c.want) EXPECT_EQ(fields.at(k), v) << k;
  }
}

// The flag takes duration text with units, including fractions, compound forms, zero and
// negatives. Empty, unparsable or unit-less text falls back to the five-minute default without
// making execute fail.
TEST_F(SettingsTest, TimeoutComesFromTheFlagAlone) {
  struct Case {
    std::vector<std::string> flags;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {{}, 5min},
      {{"--timeout", "30s"}, 30s},
      {{"--timeout", "1.5s"}, 1500ms},
      {{"--timeout", "1m30s"}, 90s},
      {{"--timeout", "0"}, 0s},
      {{"--timeout", "-2s"}, -2s},
      {{"--timeout", ""}, 5min},
      {{"--timeout", "soon"}, 5min},
      {{"--timeout", "30"}, 5min},  // a number needs a unit
  };
  ScopedEnv variable("FURNEL_TIMEOUT", "1s");  // not a source
  home_.write(unified(), "timeout: 2s\n");     // neither is the file
  // The variable and the file stay in place for every case, so each expected value shows that
  // neither is consulted.
  for (const auto& c : cases) {
    Harness h;
    // The failure message shows the flag's value text, or (none) when no flag was given.
    EXPECT_EQ(h.run(c.flags).timeout, c.want) << (c.flags.empty() ? "(none)" : c.flags[1]);
  }
}

// validate returns an error while a check fails and an empty result once both pass. The endpoint
// is checked first: its message appears even when a token is set, and the token message appears
// only once an endpoint exists.
TEST_F(SettingsTest, ValidateChecksTheEndpointFirst) {
  Config c;
  ASSERT_TRUE(c.validate());
  EXPECT_EQ(c.validate()->text(),
            "API endpoint not configured. Run 'ruridez-evu login' or set --api-endpoint");
  c.token = "t";
  EXPECT_EQ(c.validate()->text(),
            "API endpoint not configured. Run 'ruridez-evu login' or set --api-endpoint");
  c.api_endpoint = "h:1";
  c.token.clear();
  EXPECT_EQ(c.validate()->text(),
            "authentication token not configured. Run 'ruridez-evu login' or set TAVRI_TOKEN");
  c.token = "t";
  EXPECT_FALSE(c.validate());
}

// config_paths lists candidate directories in search order. config_dir returns the first that
// exists on disk, falling back to ~/.furnel when none does.
TEST_F(SettingsTest, ConfigDirectories) {
  const std::string h = home_.path();
  EXPECT_THAT(config_paths(), ::testing::ElementsAre(h + "/.config/ruridez-evu", h + "/.furnel"));
  EXPECT_EQ(config_dir(), h + "/.furnel") << "nothing exists yet";

  {
    ScopedEnv tavri("TAVRI_CONFIG_DIR", h + "/t");
    ScopedEnv furnel("FURNEL_CONFIG_DIR", h + "/t");  // the same directory once
    // Two variables naming the same directory give one entry, still placed ahead of the two
    // HOME-based directories.
    EXPECT_THAT(config_paths(), ::testing::ElementsAre(h + "/t", h + "/.config/ruridez-evu", h + "/.furnel"));
    // Writing a file inside creates the unified directory, which is enough for config_dir to
    // choose it while t is still absent.
    home_.write(".config/ruridez-evu/x", "");
    EXPECT_EQ(config_dir(), h + "/.config/ruridez-evu");
    home_.write("t", "a plain file counts");
    // t now exists, and since it comes first in the list it wins over the unified directory.
    EXPECT_EQ(config_dir(), h + "/t");
  }

  // Without HOME there are no candidates, and config_dir falls back to the relative path .furnel.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_TRUE(config_paths().empty());
  EXPECT_EQ(config_dir(), ".furnel");
}

// With nothing present, ensure_config_dir creates ~/.furnel and returns its path. On failure it
// returns an error that carries a fixed prefix.
TEST_F(SettingsTest, EnsureConfigDirCreatesOwnerOnlyOrSaysWhy) {
  auto dir = ensure_config_dir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, home_.path() + "/.furnel");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A home "directory" that is a file: ~/.furnel cannot be made.
  ScopedEnv blocked_home("HOME", home_.write("blocker", ""));
  auto failed = ensure_config_dir();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text(), ::testing::StartsWith("failed to create config directory: "));
}

// Builds flags from the table and checks the table against them: no key or variable appears twice,
// stored settings list FURNEL_ plus the upper-cased key first, flag-only settings read no variable
// and are not settable, and every setting has a flag with the matching shorthand and hidden state.
TEST(SettingsTable, IsConsistent) {
  const SettingsTable& table = settings_table();
  cli::Command root("furnel", "");
  Settings settings;
  settings.add_flags(root);

  std::set<std::string> variables, keys;
  for (const SettingSpec& s : table.settings) {
    SCOPED_TRACE(std::string(s.key));
    EXPECT_TRUE(keys.insert(std::string(s.key)).second) << "key twice";
    for (auto e : s.env) {
      // An empty entry marks an unused variable slot, so it may repeat across settings.
      if (e.empty()) continue;
      EXPECT_TRUE(variables.insert(std::string(e)).second) << e << " twice";
    }
    if (s.scope == SettingScope::Stored && !s.env.front().empty()) {
      // The store looks FURNEL_<KEY> up first by itself; the table says so.
      EXPECT_EQ(s.env.front(), "FURNEL_" + text::to_upper(s.key));
    }
    if (s.scope == SettingScope::FlagOnly) {
      EXPECT_TRUE(s.env.front().empty()) << "a flag-only setting reads no variable";
      EXPECT_FALSE(s.settable);
    }
    const cli::Flag* flag = root.persistent_flags().find(std::string(s.flag));
    ASSERT_NE(flag, nullptr) << "no flag --" << s.flag;
    EXPECT_EQ(flag->shorthand(), s.shorthand);
    EXPECT_EQ(flag->hidden(), s.hidden);
  }
  // other_variables go into the same set, so they may not repeat among themselves or collide with
  // any setting's variable.
  for (auto v : table.other_variables) EXPECT_TRUE(variables.insert(std::string(v)).second) << v << " twice";
}

// Writes one long value into every stored text setting in ~/.furnel, loads it, and checks that
// view shows secret settings through mask_token and the other text settings unchanged.
TEST(SettingsTable, ViewMasksEverySecret) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path());
  std::vector<std::unique_ptr<ScopedEnv>> env;
  // The same isolation SettingsTest sets up, done by hand because this is a plain TEST.
  for (const auto& v : settings_table().variables())
    env.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
  const std::string secret = "0123456789-secret-value";
  std::string file;
  for (const SettingSpec& s : settings_table().settings) {
    if (s.scope == SettingScope::Stored && s.kind == SettingKind::Text)
      file += std::string(s.key) + ": " + secret + "\n";
  }
  home.write(".furnel/config.yaml", file);

  Settings settings;
  cli::Command root("furnel", "");
  settings.add_flags(root);
  settings.initialize();
  settings.load();
  const Value view = settings.view();
  for (const auto& [key, value] : view.entries()) {
    const SettingSpec* s = settings_table().find(key);
    ASSERT_NE(s, nullptr) << key;
    // Only text settings were given the value, so non-text entries have nothing to compare.
    if (s->kind != SettingKind::Text) continue;
    EXPECT_EQ(value.as_string(), s->secret ? text::mask_token(secret) : secret) << key;
  }
}

}  // namespace
}  // namespace rz::furnel
