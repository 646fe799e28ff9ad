// Output cleaning (JSON held as text opened at every depth, within a bound)
// and the status filter words.
#include "mervane/thread_view.h"

#include <gtest/gtest.h>

#include <string>

#include "mervane/printer.h"

namespace rz::mervane {
namespace {

// Renders the cleaned value as JSON with integral doubles written bare, so every case can be
// compared against literal JSON text.
std::string shown(std::string_view bytes) {
  return to_json(deep_parse_output(bytes), JsonOptions{.integral_doubles_bare = true});
}

// Each case runs raw bytes through deep_parse_output and compares the rendered result once the
// layout whitespace between tokens is stripped.
TEST(DeepParseOutput, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string json;  // of the cleaned value, compacted by hand below
  };
  // The number cases check that literals come back exactly as sent: 1.50 keeps its trailing zero,
  // and 9007199254740993, which a double cannot hold exactly, keeps its last digit.
  const Case cases[] = {
      {"a fenced json block in a member", R"({"a":"```json\n{\"x\":[1,2]}\n```","n":3})",
       R"({"a":{"x":[1,2]},"n":3})"},
      {"text holding an object holding text holding an object, spaces around",
       R"({"a":"  {\"b\": \"[1, {\\\"c\\\": 2.5}]\"}  "})", R"({"a":{"b":[1,{"c":2.5}]}})"},
      {"a bare fence pair", R"(["```{\"k\": true}```"])", R"([{"k":true}])"},
      {"an unclosed bracket stays text", R"({"a":"[1, 2"})", R"({"a":"[1, 2"})"},
      {"a fence alone stays", R"({"a":"```"})", R"({"a":"```"})"},
      {"another language's fence stays", R"({"a":"```yaml\n{}\n```"})", R"({"a":"```yaml\n{}\n```"})"},
      {"text that does not decode keeps its spaces", R"({"a":" {nope} "})", R"({"a":" {nope} "})"},
      {"not JSON at all", "plain text", R"("plain text")"},
      {"empty", "", R"("")"},
      {"numbers as sent", R"([1.50, 9007199254740993, 1e3, -2, 18446744073709551616, 1E-7, 0.0])",
       R"([1.50,9007199254740993,1e3,-2,18446744073709551616,1E-7,0.0])"},
      {"numbers as sent in text opened", R"({"a":"{\"v\": 2.50e+1}"})", R"({"a":{"v":2.50e+1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = shown(c.bytes);
    std::string compact;
    // in_string flips on each quote not preceded by a backslash, so spaces and newlines inside
    // strings are kept; for example " {nope} " keeps its padding while the indentation between
    // tokens is dropped.
    bool in_string = false;
    for (size_t i = 0; i < got.size(); ++i) {
      const char ch = got[i];
      if (ch == '"' && (i == 0 || got[i - 1] != '\\')) in_string = !in_string;
      if (!in_string && (ch == ' ' || ch == '\n')) continue;
      compact += ch;
    }
    EXPECT_EQ(compact, c.json);
  }
}

TEST(DeepParseOutput, NestingIsBounded) {
  // Deeper than the bound: the whole document stays text, and no stack is
  // spent on it.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // 200000 opening brackets go far past kMaxNesting, so the whole input comes back as one string
  // of the same 400000 bytes.
  const Value v = deep_parse_output(deep);
  ASSERT_EQ(v.kind(), Value::Kind::String);
  EXPECT_EQ(v.as_string().size(), deep.size());

  // Within the bound it opens; text nested inside text counts against the
  // same bound.
  const std::string ok = std::string(kMaxNesting - 1, '[') + std::string(kMaxNesting - 1, ']');
  EXPECT_EQ(deep_parse_output(ok).kind(), Value::Kind::List);
  const std::string inner = std::string(kMaxNesting - 1, '[') + std::string(kMaxNesting - 1, ']');
  // The same 999-level text, placed two lists deep, starts after 2 levels are already spent, and 2
  // + 999 passes the bound of 1000, so the innermost member stays a string.
  const Value wrapped = deep_parse_output("[[\"" + inner + "\"]]");
  EXPECT_EQ(wrapped.items()[0].items()[0].kind(), Value::Kind::String);
}

TEST(DeepParseOutput, InvalidUtf8BecomesReplacement) {
  // The byte 0xff is not valid UTF-8; the expected output holds U+FFFD (EF BF BD) in its place.
  const Value v = deep_parse_output("{\"a\":\"x\xff\"}");
  ASSERT_EQ(v.kind(), Value::Kind::Map);
  EXPECT_EQ(render_json(v), "{\n  \"a\": \"x\xEF\xBF\xBD\"\n}");
}

TEST(ParseThreadStatus, Words) {
  struct Case {
    std::string text;
    int status;  // -1: error
  };
  // Matching ignores case but not spelling or spaces: "canceled", "done" and " running" all fail,
  // while the empty text maps to 0.
  const Case cases[] = {{"", 0},       {"pending", 1},   {"Running", 2},   {"PAUSED", 3}, {"completed", 4},
                        {"failed", 5}, {"cancelled", 6}, {"canceled", -1}, {"done", -1},  {" running", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_thread_status(c.text);
    if (c.status < 0) {
      ASSERT_FALSE(got);
      // The error quotes the text exactly as typed, including its case and any spaces.
      EXPECT_EQ(got.error().text(), "invalid thread status \"" + c.text +
                                        "\" (valid: pending, running, paused, completed, failed, cancelled)");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.status);
    }
  }
}

}  // namespace
}  // namespace rz::mervane
