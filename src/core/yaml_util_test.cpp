#include "core/yaml_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rz::yaml {
namespace {

// What a hand-written document becomes when rewritten.
struct RewriteCase {
  const char* name;
  const char* in;
  const char* out;
};

class Rewrite : public testing::TestWithParam<RewriteCase> {};

TEST_P(Rewrite, KeepsContentAndTypesWithSortedKeys) {
  auto parsed = parse_mapping(GetParam().in);
  ASSERT_EQ(parsed.state, ParseState::Ok);
  EXPECT_EQ(emit(parsed.root), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, Rewrite,
    testing::Values(
        RewriteCase{"SortedAtEveryLevel", "b: 1\na:\n  z: x\n  c: y\n", "a:\n  c: y\n  z: x\nb: 1\n"},
        RewriteCase{"QuotedTextStaysText", "org_id: \"12345\"\nflag: 'true'\nnone: \"null\"\n",
                    "flag: \"true\"\nnone: \"null\"\norg_id: \"12345\"\n"},
        RewriteCase{"PlainScalarsKeepTheirType", "n: 12\nf: 1.5\nb: false\nh: 0x1F\ns: hello world\n",
                    "b: false\nf: 1.5\nh: 0x1F\nn: 12\ns: hello world\n"},
        RewriteCase{"ListsAndNestedMapsSurvive", "items:\n  - one\n  - k: v\n    a: 2\n  - [1, 2]\n",
                    "items:\n  - one\n  - a: 2\n    k: v\n  -\n    - 1\n    - 2\n"},
        RewriteCase{"NullsAndEmptiesSurvive", "a: ~\nb:\nc: []\nd: {}\ne: \"\"\n",
                    "a: ~\nb: ~\nc: []\nd: {}\ne: \"\"\n"},
        RewriteCase{"EmptyMapping", "{}", "{}\n"},
        RewriteCase{"ExplicitStringTagBecomesQuotes", "port: !!str 8080\n", "port: \"8080\"\n"},
        RewriteCase{"CustomTagKept", "x: !custom thing\n", "x: !custom thing\n"},
        RewriteCase{"OtherCoreTagsKept", "b: !!binary aGVsbG8=\nt: !!timestamp 2024-01-31\n",
                    "b: !!binary aGVsbG8=\nt: !!timestamp 2024-01-31\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Text, ValuesThatLookLikeOtherTypesReadBackAsText) {
  for (const char* value : {"12345",      "-7",          "1.5",        "1e3",        "true",
                            "False",      "yes",         "no",         "on",         "off",
                            "y",          "null",        "~",          "",           "0x1F",
                            "0o17",       ".inf",        "-.nan",      "2024-01-31", "2024-01-31T10:00:00Z",
                            "plain text", "a: b",        "- dash",     "#hash",      "\"quoted\"",
                            "tab\there",  "multi\nline", "cr at end\r"}) {
    YAML::Node doc = mapping();
    doc["k"] = text(value);
    auto back = parse_mapping(emit(doc));
    ASSERT_EQ(back.state, ParseState::Ok) << value;
    EXPECT_EQ(kind_of(back.root["k"]), Kind::Text) << "[" << value << "] written as " << emit(doc);
    EXPECT_EQ(get_text(back.root, "k"), std::optional<std::string>(value));
  }
}

TEST(Scalars, BuiltValuesKeepTheirTypeThroughARewrite) {
  YAML::Node doc = mapping();
  doc["i"] = integer(1700000000);
  doc["neg"] = integer(-3);
  doc["b"] = boolean(true);
  doc["whole"] = real(2.0);
  doc["frac"] = real(0.25);
  const std::string written = emit(doc);
  EXPECT_EQ(written, "b: true\nfrac: 0.25\ni: 1700000000\nneg: -3\nwhole: 2.0\n");
  auto back = parse_mapping(written).root;
  EXPECT_EQ(get_int(back, "i"), 1700000000);
  EXPECT_EQ(get_int(back, "neg"), -3);
  EXPECT_EQ(get_bool(back, "b"), true);
  EXPECT_EQ(kind_of(back["whole"]), Kind::Float);
  EXPECT_EQ(get_number(back, "frac"), 0.25);
}

TEST(Lookups, ValuesOfAnotherTypeAreAbsent) {
  auto doc = parse_mapping("t: text\ni: 5\nf: 2.5\nq: \"5\"\nm:\n  k: v\nl: [1]\n").root;
  EXPECT_EQ(get_text(doc, "t"), "text");
  EXPECT_EQ(get_text(doc, "i"), std::nullopt);
  EXPECT_EQ(get_text(doc, "m"), std::nullopt);
  EXPECT_EQ(get_text(doc, "missing"), std::nullopt);
  EXPECT_EQ(get_int(doc, "i"), 5);
  EXPECT_EQ(get_int(doc, "q"), std::nullopt);
  EXPECT_EQ(get_int(doc, "f"), std::nullopt);
  EXPECT_EQ(get_number(doc, "f"), 2.5);
  EXPECT_EQ(get_number(doc, "i"), 5.0);
  EXPECT_TRUE(get_map(doc, "m").IsDefined());
  EXPECT_FALSE(get_map(doc, "l").IsDefined());
  EXPECT_FALSE(get_map(doc, "t").IsDefined());
  // Lookups never add keys.
  EXPECT_EQ(emit(doc), "f: 2.5\ni: 5\nl:\n  - 1\nm:\n  k: v\nq: \"5\"\nt: text\n");
  // A scalar is not a mapping to look into.
  EXPECT_EQ(get_text(doc["t"], "x"), std::nullopt);
}

TEST(Parse, StatesOfTexts) {
  struct Case {
    const char* text;
    ParseState state;
  };
  for (const auto& c :
       {Case{"", ParseState::Empty}, Case{"---\n", ParseState::Empty}, Case{"~", ParseState::Empty},
        Case{"{}", ParseState::Ok}, Case{"a: 1", ParseState::Ok}, Case{"- a\n", ParseState::NotMapping},
        Case{"5", ParseState::NotMapping}, Case{"a: [b", ParseState::Invalid},
        Case{"a: b\n c: d\n:", ParseState::Invalid}, Case{"\t- x: :", ParseState::Invalid}}) {
    auto parsed = parse_mapping(c.text);
    EXPECT_EQ(parsed.state, c.state) << c.text;
    EXPECT_TRUE(parsed.root.IsMap()) << c.text;
    if (c.state != ParseState::Ok) {
      EXPECT_EQ(parsed.root.size(), 0u) << c.text;
    }
  }
}

}  // namespace
}  // namespace rz::yaml
