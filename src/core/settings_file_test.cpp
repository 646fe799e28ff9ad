#include "core/settings_file.h"

#include <gtest/gtest.h>

#include <string>

#include "core/yaml_util.h"
#include "tests/support/scoped.h"

namespace rz::settings_file {
namespace {

// What a store reads from each format: the mapping as YAML writes it
// (texts quoted when they would read as another type), or the state.
TEST(SettingsFile, EveryFormatReadsAsOneMapping) {
  struct Case {
    const char* name;
    Format format;
    const char* text;
    const char* yaml;  // emitted mapping when the state is Ok
    State state = State::Ok;
  };
  const Case cases[] = {
      {"yaml", Format::Yaml, "token: t\nport: 5\non: true\n", "on: true\nport: 5\ntoken: t\n"},
      {"yaml empty", Format::Yaml, "# nothing\n", "", State::Empty},
      {"yaml list", Format::Yaml, "- a\n", "", State::NotMapping},
      {"yaml broken", Format::Yaml, "token: [x\n", "", State::Invalid},
      {"json keeps texts", Format::Json, R"({"port": "5", "n": 5, "b": false, "x": null, "l": [1, "2"]})",
       "b: false\nl:\n  - 1\n  - \"2\"\nn: 5\nport: \"5\"\nx: ~\n"},
      {"json an escape pair a YAML reader refuses", Format::Json, R"({"e": "\ud83d\ude00"})",
       "e: \xF0\x9F\x98\x80\n"},
      {"json not an object", Format::Json, "[1]", "", State::NotMapping},
      {"toml", Format::Toml,
       "token = \"123\"\nport = 5\nratio = 2.0\nbig = 1e300\non = true\n[lumbra]\nhost = \"h\"\nlist = [1, "
       "2]\n",
       "big: 1e+300\nlumbra:\n  host: h\n  list:\n    - 1\n    - 2\non: true\nport: 5\nratio: 2.0\ntoken: "
       "\"123\"\n"},
      {"toml date", Format::Toml, "when = 1979-05-27T07:32:00Z\n", "when: \"1979-05-27T07:32:00Z\"\n"},
      {"toml empty", Format::Toml, "# only a comment\n", "", State::Empty},
      {"toml broken", Format::Toml, "token = \n", "", State::Invalid},
      {"dotenv", Format::Dotenv,
       "# settings\nexport TOKEN=abc\nPORT=5 # a comment\nQUOTED=\"a\\nb # kept\"\nRAW='x\\n y'\nEMPTY=\n"
       "URL=http://h/#frag\r\n",
       "EMPTY: \"\"\nPORT: \"5\"\nQUOTED: \"a\\nb # kept\"\nRAW: x\\n y\nTOKEN: abc\nURL: http://h/#frag\n"},
      {"dotenv empty", Format::Dotenv, "\n# c\n", "", State::Empty},
      {"dotenv no equals", Format::Dotenv, "A=1\nJUST_A_WORD\n", "", State::Invalid},
      {"dotenv bad key", Format::Dotenv, "1A=x\n", "", State::Invalid},
      {"dotenv unterminated", Format::Dotenv, "A=\"open\n", "", State::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.text, c.format);
    EXPECT_EQ(p.state, c.state) << p.detail;
    EXPECT_TRUE(p.root.IsMap());
    if (c.state == State::Ok) {
      EXPECT_EQ(yaml::emit(p.root), c.yaml);
    }
  }
  EXPECT_EQ(parse("A=1\nJUST_A_WORD\n", Format::Dotenv).detail, "line 2: expected KEY=VALUE");
}

TEST(SettingsFile, FormatByExtension) {
  const std::pair<const char*, std::optional<Format>> cases[] = {
      {"/d/config.yaml", Format::Yaml}, {"c.yml", Format::Yaml},     {"c.json", Format::Json},
      {"c.toml", Format::Toml},         {"/d/.env", Format::Dotenv}, {"a.env", Format::Dotenv},
      {"/d.x/config", Format::Yaml},    {"c.ini", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(format_for(path), want) << path;
  EXPECT_EQ(format_for("config", std::nullopt), std::nullopt);
}

TEST(SettingsFile, ReadSaysWhyAFileCannotBeRead) {
  test::TempDir dir;
  auto ok = read(dir.write("s.toml", "a = 1\n"), Format::Toml);
  ASSERT_TRUE(ok);
  EXPECT_EQ(yaml::emit(ok->root), "a: 1\n");
  auto missing = read(dir.file("none.toml"), Format::Toml);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos)
      << missing.error().text();
}

}  // namespace
}  // namespace rz::settings_file
