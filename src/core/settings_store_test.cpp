/*
 * Checks source precedence, the order of environment variables, file key matching and typing, the
 * boolean rule, the directory search, named files and reset. The fixture holds the variables these
 * tests use unset and gives each test a temporary directory whose write returns the full path of
 * the written file. FakeFlag enters through the templated bind_flag. Tests change its fields after
 * binding because the probe reads them on every lookup.
 */
#include "core/settings_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/scoped.h"

namespace rz {
namespace {

using test::ScopedEnv;
using test::TempDir;
using Source = SettingsStore::Source;

// A flag stand-in: the store only asks whether it was given and its text.
struct FakeFlag {
  // Read live by the bound probe, so changing it after bind_flag changes the next lookup.
  bool given = false;
  std::string text;
  bool changed() const { return given; }
  std::string value_text() const { return text; }
};

class SettingsStoreTest : public ::testing::Test {
 protected:
  // Variables these tests use, absent unless a test sets them.
  ScopedEnv a_{"ZZT_TOKEN", std::nullopt};
  ScopedEnv b_{"ZZT_ALT_TOKEN", std::nullopt};
  ScopedEnv c_{"ZZT_SECOND", std::nullopt};
  ScopedEnv d_{"ZZT_OUTPUT", std::nullopt};
  TempDir dir_;
};

// Each step adds a higher source and checks that the value moves to it: default, file, bound
// variable, prefix variable, flag, then program.
TEST_F(SettingsStoreTest, FirstSourceHoldingAValueWins) {
  // Each row adds one more source on top of the previous ones; the newest
  // (higher) source must win.
  SettingsStore store("ZZT");
  FakeFlag flag;
  store.bind_flag("token", &flag);
  store.bind_env("token", {"ZZT_ALT_TOKEN"});
  store.set_default("token", std::string("from-default"));
  // Only the default holds a value at this point.
  EXPECT_EQ(store.lookup("token")->source, Source::Default);

  store.set_config_file(dir_.write("c.yaml", "token: from-file\n"));
  // An empty Status means success.
  ASSERT_FALSE(store.read_config());
  EXPECT_EQ(store.get_string("token"), "from-file");

  // The bound variable outranks the file.
  ScopedEnv alt("ZZT_ALT_TOKEN", "from-bound-env");
  EXPECT_EQ(store.get_string("token"), "from-bound-env");

  ScopedEnv prefixed("ZZT_TOKEN", "from-prefix-env");
  EXPECT_EQ(store.get_string("token"), "from-prefix-env");

  flag.text = "from-flag";
  EXPECT_EQ(store.get_string("token"), "from-prefix-env") << "a flag not given is not a source";
  flag.given = true;
  EXPECT_EQ(store.get_string("token"), "from-flag");
  flag.text = "";
  // An unset key would also give "" from get_string, so the source is what proves the flag won.
  EXPECT_EQ(store.lookup("token")->source, Source::Flag) << "an empty value given counts";

  store.set("token", "from-program");
  EXPECT_EQ(store.get_string("token"), "from-program");
}

// ZZT_SECOND answers alone until ZZT_ALT_TOKEN, bound first, takes over. An empty ZZT_TOKEN,
// though tried before them, hides neither.
TEST_F(SettingsStoreTest, EnvironmentOrderAndEmptyVariables) {
  SettingsStore store("ZZT");
  store.bind_env("token", {"ZZT_ALT_TOKEN", "ZZT_SECOND"});
  ScopedEnv second("ZZT_SECOND", "second");
  EXPECT_EQ(store.get_string("token"), "second");
  ScopedEnv alt("ZZT_ALT_TOKEN", "alt");
  EXPECT_EQ(store.get_string("token"), "alt") << "explicit variables in the order bound";
  ScopedEnv empty_prefix("ZZT_TOKEN", "");
  EXPECT_EQ(store.get_string("token"), "alt") << "an empty variable is absent";

  SettingsStore no_prefix;
  ScopedEnv output("ZZT_OUTPUT", "json");
  EXPECT_FALSE(no_prefix.is_set("zzt_output")) << "without a prefix there are no automatic variables";
  SettingsStore prefixed("ZZT");
  EXPECT_EQ(prefixed.get_string("output"), "json") << "the automatic variable needs no binding";
}

// One file covers empty text, null and tilde, case-insensitive sections in both directions, deep
// nesting, and non-scalar values.
TEST_F(SettingsStoreTest, FileKeysSectionsNullsAndCase) {
  SettingsStore store;
  store.set_config_file(dir_.write("c.yaml",
                                   "API_Endpoint: ''\n"
                                   "token:\n"
                                   "org: ~\n"
                                   "Global:\n"
                                   "  Token: g-token\n"
                                   "  api_endpoint: g:443\n"
                                   "  debug: 2\n"
                                   "nested: {deeper: {key: v}}\n"
                                   "list: [1, 2]\n"));
  ASSERT_FALSE(store.read_config());
  struct Case {
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"api_endpoint", ""},              // empty text counts as set
      {"token", std::nullopt},           // null is absent
      {"org", std::nullopt},             // ~ is absent
      {"global.token", "g-token"},       // section and key, any case
      {"GLOBAL.API_ENDPOINT", "g:443"},  // the lookup key's case does not matter either
      {"global.missing", std::nullopt},
      {"nested.deeper.key", "v"},
      {"global", ""},  // a section is set, with no text
      {"list", ""},
  };
  // Presence is checked for every case, and text only where both sides hold a value.
  for (const auto& c : cases) {
    auto v = store.lookup(c.key);
    EXPECT_EQ(v.has_value(), c.want.has_value()) << c.key;
    if (v && c.want) {
      EXPECT_EQ(v->text, *c.want) << c.key;
    }
  }
  // global.debug is the YAML integer 2, so get_bool takes the non-zero rule instead of parse_bool.
  EXPECT_TRUE(store.get_bool("global.debug")) << "a non-zero number from the file is true";
  EXPECT_TRUE(store.document()["API_Endpoint"].IsDefined()) << "the document keeps its original keys";
}

TEST_F(SettingsStoreTest, BooleanRule) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {{"1", true},    {"t", true},    {"T", true},     {"TRUE", true}, {"true", true},
                        {"True", true}, {"yes", false}, {"on", false},   {"2", false},   {"tRuE", false},
                        {"", false},    {"0", false},   {"false", false}};
  // Each word goes through parse_bool directly and through ZZT_DEBUG, whose text never takes the
  // number rule; "2" is false there.
  for (const auto& c : cases) {
    EXPECT_EQ(SettingsStore::parse_bool(c.text), c.want) << c.text;
    SettingsStore store("ZZT");
    ScopedEnv v("ZZT_DEBUG", std::string(c.text));
    EXPECT_EQ(store.get_bool("debug"), c.want) << "text from the environment: " << c.text;
  }

  // Numbers from the file: non-zero is true, whatever their notation.
  const Case numbers[] = {{"2", true},    {"0", false},   {"-1", true},   {"0.0", false}, {"0.5", true},
                          {"0x10", true}, {"0o0", false}, {".inf", true}, {"yes", false}, {"0b1", true},
                          {"0b0", false}, {"0_1", true},  {"0_0", false}};
  // Written as file scalars, these are expected to keep numeric types and reach the non-zero rule:
  // "0_1" is true and "0o0" is false.
  for (const auto& c : numbers) {
    SettingsStore store;
    store.set_config_file(dir_.write("n.yaml", std::string("debug: ") + c.text + "\n"));
    ASSERT_FALSE(store.read_config());
    EXPECT_EQ(store.get_bool("debug"), c.want) << c.text;
  }

  // A bool default reads back both as its text and through parse_bool, and an unknown key is
  // false.
  SettingsStore typed;
  typed.set_default("debug", false);
  EXPECT_FALSE(typed.get_bool("debug"));
  EXPECT_EQ(typed.get_string("debug"), "false");
  EXPECT_FALSE(typed.get_bool("unknown"));
}

// The directories hold only another name, a file that does not parse, plain YAML, JSON, a bare
// name, two formats side by side, and a directory named config.yaml.
TEST_F(SettingsStoreTest, SearchPathTakesTheFirstDirectoryHoldingAFile) {
  const std::string empty_dir = dir_.path() + "/empty";
  dir_.write("empty/other.yaml", "token: not-mine\n");
  dir_.write("broken/config.yml", "token: [unclosed\n");
  dir_.write("good/config.yaml", "token: good\n");
  dir_.write("json/config.json", "{\"token\": \"from-json\"}");
  dir_.write("bare/config", "token: bare\n");
  dir_.write("both/config.yaml", "token: yaml\n");
  dir_.write("both/config.json", "{\"token\": \"json\"}");
  dir_.write("isdir/config.yaml/x", "");

  struct Case {
    std::vector<std::string> dirs;
    std::string want;
    std::string file;  // relative to the temp dir; "" when none
  };
  // A broken first find stops the search, leaves no values and still reports its path. When both
  // formats are present YAML is picked, as it comes first in the default order, and missing
  // directories are skipped.
  const Case cases[] = {
      {{"empty", "good"}, "good", "good/config.yaml"},
      {{"broken", "good"}, "", "broken/config.yml"},  // no fall-through past a bad file
      {{"json"}, "from-json", "json/config.json"},
      {{"bare"}, "bare", "bare/config"},
      {{"both"}, "yaml", "both/config.yaml"},
      {{"isdir", "good"}, "good", "good/config.yaml"},  // a directory named config.yaml is no file
      {{"missing", "empty"}, "", ""},
  };
  for (const auto& c : cases) {
    SettingsStore store;
    // Directories are added in list order, which is the search order.
    for (const auto& d : c.dirs) store.add_config_path(dir_.path() + "/" + d);
    Status err = store.read_config();
    EXPECT_EQ(store.get_string("token"), c.want) << c.dirs[0];
    EXPECT_EQ(store.config_file_used(), c.file.empty() ? "" : dir_.path() + "/" + c.file) << c.dirs[0];
    EXPECT_EQ(err.has_value(), c.want.empty()) << c.dirs[0];
  }

  // Adding the same string twice keeps one entry.
  SettingsStore dup;
  dup.add_config_path(empty_dir);
  dup.add_config_path(empty_dir);
  EXPECT_EQ(dup.config_paths().size(), 1u);
}

TEST_F(SettingsStoreTest, NamedFileIsReadByItsExtension) {
  struct Case {
    const char* name;
    const char* content;
    std::string want;
  };
  // Nested far deeper than a YAML reader takes: no values, as a broken file.
  const std::string deep =
      "{\"token\": \"j\", \"deep\": " + std::string(30000, '[') + std::string(30000, ']') + "}";
  // TOML is outside the default formats and a name without an extension has no format, so both are
  // refused even though their text is valid YAML.
  const Case cases[] = {
      {"a.yaml", "token: y\n", "y"},
      {"a.yml", "token: y\n", "y"},
      {"a.json", "{\"token\": \"j\"}", "j"},
      {"a.toml", "token: y\n", ""},  // not a format this store reads
      {"noext", "token: y\n", ""},
      {"list.yaml", "- a\n- b\n", ""},  // not a mapping
      {"deep.json", deep.c_str(), ""},
      {"broken.json", "{\"token\": ", ""},
      // Valid JSON that a YAML reader refuses: one character as an escape pair.
      {"pair.json", "{\"token\": \"a\\ud83d\\ude00b\"}",
       "a\xf0\x9f\x98\x80"
       "b"},
  };
  // A searchable config.yaml is written each time, and its value must never appear, because a
  // named file replaces the search.
  for (const auto& c : cases) {
    SettingsStore store;
    store.add_config_path(dir_.path());  // ignored: a named file replaces the search
    dir_.write("config.yaml", "token: searched\n");
    store.set_config_file(dir_.write(c.name, c.content));
    Status err = store.read_config();
    EXPECT_EQ(store.get_string("token"), c.want) << c.name;
    EXPECT_EQ(err.has_value(), c.want.empty()) << c.name;
  }
  // JSON values keep their types: a quoted number is text, a bare one a number.
  SettingsStore typed;
  typed.set_config_file(dir_.write(
      "typed.json", "{\"Global\": {\"Debug\": 2, \"org_id\": \"0\"}, \"output\": null, \"debug\": \"2\"}"));
  ASSERT_FALSE(typed.read_config());
  EXPECT_TRUE(typed.get_bool("global.debug"));
  EXPECT_FALSE(typed.get_bool("debug"));
  EXPECT_EQ(typed.get_string("global.org_id"), "0");
  EXPECT_FALSE(typed.is_set("output"));

  // A named file that does not exist is an error and yields no values.
  SettingsStore missing;
  missing.set_config_file(dir_.path() + "/nope.yaml");
  EXPECT_TRUE(missing.read_config());
  EXPECT_FALSE(missing.is_set("token"));
}

// After reset the program value and the file are gone, while the flag binding, the bound variable
// and the default still answer.
TEST_F(SettingsStoreTest, ResetForgetsTheRunButKeepsBindings) {
  SettingsStore store("ZZT");
  FakeFlag flag{true, "flagged"};
  store.bind_flag("other", &flag);
  store.bind_env("token", {"ZZT_ALT_TOKEN"});
  store.set_default("output", std::string("table"));
  store.set("token", "program");
  store.set_config_file(dir_.write("c.yaml", "org: from-file\n"));
  ASSERT_FALSE(store.read_config());

  store.reset();
  EXPECT_FALSE(store.is_set("token"));
  EXPECT_FALSE(store.is_set("org"));
  EXPECT_TRUE(store.config_file_used().empty());
  EXPECT_EQ(store.get_string("output"), "table");
  EXPECT_EQ(store.get_string("other"), "flagged");
  ScopedEnv alt("ZZT_ALT_TOKEN", "env");
  EXPECT_EQ(store.get_string("token"), "env");
}

}  // namespace
}  // namespace rz
