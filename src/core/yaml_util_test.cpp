/*
 * Tests the YAML helpers by round trip: a text is parsed with parse_mapping, rewritten with emit
 * or emit_exact, and often parsed and written again, so each case checks that written text reads
 * back with the same content and scalar types. Table cases pin the exact sorted block-style output
 * for ordinary files. Hostile cases (aliases, cycles, stray tags, duplicate keys, invalid UTF-8,
 * deep alias chains) check that output stays small and reads back as the same document. The rest
 * cover built scalars, typed lookups and the states parse_mapping reports.
 */
#include "core/yaml_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rz::yaml {
namespace {

// What a hand-written document becomes when rewritten.
struct RewriteCase {
  // Also the gtest parameter name, so it may hold only letters, digits and underscores.
  const char* name;
  const char* in;
  // The exact text emit must produce, trailing newline included.
  const char* out;
};

class Rewrite : public testing::TestWithParam<RewriteCase> {};

// The input must parse as a mapping first; the ASSERT stops a broken case before its output is
// compared.
TEST_P(Rewrite, KeepsContentAndTypesWithSortedKeys) {
  auto parsed = parse_mapping(GetParam().in);
  ASSERT_EQ(parsed.state, ParseState::Ok);
  EXPECT_EQ(emit(parsed.root), GetParam().out);
}

// Notable cases: an empty value "b:" comes back as "~", a flow list inside a list is written in
// block style under a bare dash, an explicit !!str tag becomes quotes, and other tags are kept
// verbatim.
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

// Hand-edited or hostile files: each must be written as text that reads back
// as the same document, in time and space linear in the file.
std::string alias_bomb(int levels, int width) {
  // Level 0 is a one-element list anchored &l0, and each later level i is a list of `width`
  // aliases of level i-1. Unfolded, that is width^(levels-1) leaves, while the text grows only
  // linearly. For example, levels 3 and width 2 give l1: &l1 [*l0, *l0] and l2: &l2 [*l1, *l1],
  // which is four leaves.
  std::string text = "l0: &l0 [lol]\n";
  for (int i = 1; i < levels; ++i) {
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    // For j == 0 the element is "*l" with no leading comma; every later one is ", *l".
    for (int j = 0; j < width; ++j) text += (j ? ", *l" : "*l") + std::to_string(i - 1);
    text += "]\n";
  }
  return text;
}

TEST(Rewrite, HostileDocumentsReadBackTheSame) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Anchors are renamed in write order (a1 here) and put only on nodes that are reached more than
  // once. A redefined anchor shadows the earlier one, so in the third case only the second mapping
  // is shared. A stray final tag adds an empty-keyed null entry, and tags without content become
  // tagged empty strings.
  const Case cases[] = {
      {"self alias", "global:\n  token: T\nmine: &x\n  self: *x\n",
       "global:\n  token: T\nmine: &a1\n  self: *a1\n"},
      {"self alias under a null key", "a: &x\n  : *x\n", "a: &a1\n  ~: *a1\n"},
      {"anchor redefined around its alias", "a: &x {b: 1}\nc: &x {d: *x}\n",
       "a:\n  b: 1\nc: &a1\n  d: *a1\n"},
      {"shared value", "a: &x {k: v}\nb: *x\n", "a: &a1\n  k: v\nb: *a1\n"},
      {"stray tag at the end", "global:\n  token: T\n!", "\"\": ~\nglobal:\n  token: T\n"},
      {"local tags without content", "a: !nul\n!nul : x\n", "!nul \"\": x\na: !nul \"\"\n"},
      {"duplicate keys keep the first", "a: 1\nb: 2\na: 3\n", "a: 1\nb: 2\n"},
      {"invalid UTF-8 replaced", "a: x\xffy\n\xfe: 1\n", "a: x\uFFFDy\n\uFFFD: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_mapping(c.in);
    ASSERT_EQ(parsed.state, ParseState::Ok);
    // emit_exact rather than emit, so a refusal fails the case instead of falling back to
    // plain_sections.
    auto text = emit_exact(parsed.root);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.out);
    // Parsing the output and writing it again must give the same text: the written form is a fixed
    // point of parse then emit.
    auto back = parse_mapping(*text);
    ASSERT_EQ(back.state, ParseState::Ok);
    EXPECT_EQ(emit(back.root), *text);
  }
}

TEST(Rewrite, AliasBombIsWrittenAsSmallAsItWasRead) {
  // Ten levels of nine: a billion leaves when unfolded.
  const std::string bomb = alias_bomb(10, 9);
  auto parsed = parse_mapping(bomb);
  ASSERT_EQ(parsed.state, ParseState::Ok);
  auto text = emit_exact(parsed.root);
  ASSERT_TRUE(text.has_value());
  // The factor four leaves room for anchors and for flow lists becoming block lines, but unfolding
  // even one level of the shared lists would far exceed it.
  EXPECT_LT(text->size(), 4 * bomb.size());
  // A copy keeps the sharing too.
  EXPECT_EQ(emit(clone(parsed.root)), *text);
}

TEST(Rewrite, CycleSurvivesACopy) {
  auto parsed = parse_mapping("a: &x\n  self: *x\n  k: v\n");
  YAML::Node copy = clone(parsed.root);
  // is() compares node identity, so this checks that the clone is a new tree rather than a second
  // handle on the original.
  EXPECT_FALSE(copy.is(parsed.root));
  // The cycle is rebuilt inside the copy: the alias points at the copy's own mapping, not the
  // original's.
  EXPECT_TRUE(copy["a"]["self"].is(copy["a"]));
  EXPECT_EQ(emit(copy), "a: &a1\n  k: v\n  self: *a1\n");
}

TEST(Rewrite, NestingBeyondTheLimitIsRefused) {
  // A chain of aliases nests far deeper than the text does.
  std::string text = "k0: &k0 [x]\n";
  // kMaxNesting + 10 levels, each a one-element list wrapping an alias of the previous one, so the
  // last key nests past the limit although every line is shallow.
  for (int i = 1; i <= kMaxNesting + 10; ++i) {
    text += "k" + std::to_string(i) + ": &k" + std::to_string(i) + " [*k" + std::to_string(i - 1) + "]\n";
  }
  text += "a: {token: T}\n";
  auto parsed = parse_mapping(text);
  ASSERT_EQ(parsed.state, ParseState::Ok);
  // emit then falls back to plain_sections, which drops the top-level k-chains (lists, not
  // scalars) and keeps the mapping of scalars under a.
  EXPECT_EQ(emit_exact(parsed.root), std::nullopt);
  // What a reader uses is still written.
  EXPECT_EQ(emit(parsed.root), "a:\n  token: T\n");
}

// Written plain, each of these would read back as another type, break the syntax or lose a control
// character. text() must make emit quote or escape it so that kind_of says Text and get_text
// returns the same bytes.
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
  // real(2.0) is written as 2.0, not 2, so it reads back as Float rather than Int; the keys come
  // out sorted.
  EXPECT_EQ(written, "b: true\nfrac: 0.25\ni: 1700000000\nneg: -3\nwhole: 2.0\n");
  auto back = parse_mapping(written).root;
  EXPECT_EQ(get_int(back, "i"), 1700000000);
  EXPECT_EQ(get_int(back, "neg"), -3);
  EXPECT_EQ(get_bool(back, "b"), true);
  // get_int would give nullopt here, so the written type is checked through kind_of directly.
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
  // The quoted "5" is text, so the integer lookup treats it as absent.
  EXPECT_EQ(get_int(doc, "q"), std::nullopt);
  EXPECT_EQ(get_int(doc, "f"), std::nullopt);
  EXPECT_EQ(get_number(doc, "f"), 2.5);
  // get_number widens an Int to double; get_int still refuses the Float under "f".
  EXPECT_EQ(get_number(doc, "i"), 5.0);
  EXPECT_TRUE(get_map(doc, "m").IsDefined());
  // A sequence is not a mapping, so get_map gives an undefined node rather than the list.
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
  // Empty covers empty text, a bare document marker and a null scalar; "{}" is Ok because an empty
  // mapping is still a mapping.
  for (const auto& c :
       {Case{"", ParseState::Empty}, Case{"---\n", ParseState::Empty}, Case{"~", ParseState::Empty},
        Case{"{}", ParseState::Ok}, Case{"a: 1", ParseState::Ok}, Case{"- a\n", ParseState::NotMapping},
        Case{"5", ParseState::NotMapping}, Case{"a: [b", ParseState::Invalid},
        Case{"a: b\n c: d\n:", ParseState::Invalid}, Case{"\t- x: :", ParseState::Invalid}}) {
    auto parsed = parse_mapping(c.text);
    EXPECT_EQ(parsed.state, c.state) << c.text;
    EXPECT_FALSE(parsed.more_documents) << c.text;
    // root is a mapping in every state and is empty unless Ok, so callers may look into it without
    // checking state first.
    EXPECT_TRUE(parsed.root.IsMap()) << c.text;
    if (c.state != ParseState::Ok) {
      EXPECT_EQ(parsed.root.size(), 0u) << c.text;
    }
  }
}

TEST(Parse, LaterDocumentsAreNoticed) {
  // Later documents are never read into root, even an unparsable one; they only set
  // more_documents, while the first document decides the state.
  for (const char* text : {"a: 1\n---\nb: 2\n", "a: 1\n--- [oops\n", "---\na: 1\n...\n---\n"}) {
    auto parsed = parse_mapping(text);
    EXPECT_EQ(parsed.state, ParseState::Ok) << text;
    EXPECT_EQ(get_int(parsed.root, "a"), 1) << text;
    EXPECT_TRUE(parsed.more_documents) << text;
  }
}

}  // namespace
}  // namespace rz::yaml
