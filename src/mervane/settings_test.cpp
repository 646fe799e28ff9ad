// Reading the workflow settings: where the file is, which values of it are
// usable, and what a file that cannot be used gives.
#include "mervane/settings.h"

#include <gtest/gtest.h>

#include "tests/support/mervane_bench.h"

namespace rz::mervane {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Each YAML literal is loaded and read as a switch; the expectations show that a quoted " On " is
// trimmed and lower-cased to true, while a bare 1 (an integer node), a null (~) and a sequence all
// give nullopt.
TEST(Settings, ReadingValues) {
  const std::pair<const char*, std::optional<bool>> bools[] = {
      {"true", true}, {"false", false}, {"'yes'", true}, {"\" On \"", true}, {"'0'", false},
      {"'n'", false}, {"'maybe'", {}},  {"1", {}},       {"~", {}},          {"[a]", {}},
  };
  for (const auto& [yaml, want] : bools) EXPECT_EQ(as_bool(YAML::Load(yaml)), want) << yaml;

  // Units are required: "1.5h" gives 5400 s (1.5 × 3600), and a quoted '0' gives zero, but a bare
  // 0 and both a bare and a quoted 45 give nullopt.
  const std::pair<const char*, std::optional<nanoseconds>> durations[] = {
      {"30s", 30s},     {"1m30s", 90s},   {"1.5h", 5400s},
      {"250ms", 250ms}, {"\" 2s \"", 2s}, {"'0'", nanoseconds{0}},
      {"0", {}},        {"-1s", -1s},     {"45", {}},
      {"'45'", {}},     {"5x", {}},
  };
  for (const auto& [yaml, want] : durations) EXPECT_EQ(as_duration(YAML::Load(yaml)), want) << yaml;
}

// Each case writes only the legacy file under a fresh HOME and compares five members of the loaded
// record with the expected one.
TEST(Settings, Load) {
  struct Case {
    const char* name;
    // An empty string here means no file, except for the case named "an empty file", which writes
    // an empty one.
    std::string file;  // the legacy file ("" for none)
    std::string error;
    Config want;
  };
  Config defaults = default_config();
  // Copies the defaults and applies one edit, so each expected record differs from the defaults
  // only where the case says.
  auto with = [&](auto edit) {
    Config c = defaults;
    edit(c);
    return c;
  };
  // The time-out case falls back to 30 s twice: top-level 45 is not a duration, and "0s" is not
  // usable, so the zero left afterwards becomes the default.
  const Case cases[] = {
      {"no file", "", "", defaults},
      {"an empty file", "", "", defaults},
      {"a number time-out is ignored, a zero is the default", "timeout: 45\nmervane:\n  timeout: 0s\n", "",
       defaults},
      {"a negative time-out stays", "mervane:\n  timeout: -1s\n", "",
       with([](Config& c) { c.timeout = -1s; })},
      {"debug: a later layer's off wins, unknown words leave it", "debug: yes\nglobal:\n  debug: perhaps\n",
       "", with([](Config& c) { c.debug = true; })},
      {"sections that are not mappings are skipped; empty texts are not usable",
       "output: json\nglobal: [1]\nmervane:\n  output: ''\n  org_id: 7\n", "",
       with([](Config& c) { c.output = "json"; })},
      {"a list at the top", "- a\n", "parsing config: the top level is not a mapping", {}},
      {"not YAML", "a: [b\n", "parsing config: ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench per case keeps files and environment from leaking between cases.
    test::MervaneBench b;
    if (!c.file.empty() || std::string(c.name) == "an empty file")
      b.home().write(".mervane/config.yaml", c.file);
    auto got = load_config();
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      // rfind with position 0 checks that the error text starts with the expected prefix, so
      // "parsing config: " matches whatever message the parser adds.
      EXPECT_EQ(got.error().text().rfind(c.error, 0), 0u) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->api_endpoint, c.want.api_endpoint);
    EXPECT_EQ(got->output, c.want.output);
    EXPECT_EQ(got->org_id, c.want.org_id);
    EXPECT_EQ(got->debug, c.want.debug);
    EXPECT_EQ(got->timeout, c.want.timeout);
  }
}

TEST(Settings, ConfigPath) {
  test::MervaneBench b;
  const std::string home = b.home().path();
  // With no candidate on disk, config_path() falls back to default_config_path(), which is the
  // unified document when HOME is set and neither directory variable is.
  EXPECT_EQ(config_path(), home + "/.config/ruridez-evu/config.yaml")
      << "nothing exists: the unified document";

  b.home().write(".mervane/config.yaml", "{}\n");
  EXPECT_EQ(config_path(), home + "/.mervane/config.yaml");

  b.bench.set_env("TAVRI_CONFIG_DIR", home + "/tc");
  // The $TAVRI_CONFIG_DIR files do not exist yet, so the existing legacy file still wins, while
  // the place for a first file moves to the variable's config.yaml.
  EXPECT_EQ(config_path(), home + "/.mervane/config.yaml");
  EXPECT_EQ(default_config_path(), home + "/tc/config.yaml");
  // Writing a file inside makes a directory called config.yaml; that entry counts, and this
  // candidate comes before the legacy file.
  b.home().write("tc/mervane/config.yaml/inside", "");  // a directory of that name counts
  EXPECT_EQ(config_path(), home + "/tc/mervane/config.yaml");

  b.bench.set_env("MERVANE_CONFIG_DIR", "");
  EXPECT_EQ(config_path(), home + "/tc/mervane/config.yaml") << "an empty variable does not count";
  b.bench.set_env("MERVANE_CONFIG_DIR", home + "/mc");
  EXPECT_EQ(default_config_path(), home + "/mc/config.yaml");

  // With HOME and both variables unset, only the relative legacy path is left as a candidate.
  b.bench.set_env("HOME", std::nullopt);
  b.bench.set_env("TAVRI_CONFIG_DIR", std::nullopt);
  b.bench.set_env("MERVANE_CONFIG_DIR", std::nullopt);
  EXPECT_EQ(config_path_candidates(), std::vector<std::string>{".mervane/config.yaml"});
}

// The default token is empty, so the port-443 endpoint fails on the token while port 4430 passes;
// validate returns an engaged optional only on failure.
TEST(Settings, Validate) {
  Config c = default_config();
  c.api_endpoint = "";
  EXPECT_EQ(validate(c)->text(),
            "api_endpoint is required (set via config, --api-endpoint, or MERVANE_API_ENDPOINT)");
  c.api_endpoint = "gw:443";
  EXPECT_EQ(validate(c)->text(), "token is required (set via 'ruridez-evu login', --token, or TAVRI_TOKEN)");
  c.api_endpoint = "gw:4430";
  EXPECT_FALSE(validate(c).has_value()) << "another port needs no token";
}

}  // namespace
}  // namespace rz::mervane
