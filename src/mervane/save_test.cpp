// The raw-JSON re-indenter behind saved step records: keys keep their
// order, numbers their literals, strings are escaped as the other records.
#include "mervane/save.h"

#include <gtest/gtest.h>

#include <string>

#include "mervane/thread_view.h"

namespace rz::mervane {
namespace {

// Each case either renders exactly to out or fails with exactly the error text. The first case
// shows that key order, 1.50, 1e3 and -0 pass through unchanged and that empty containers stay on
// one line.
TEST(IndentJson, Table) {
  struct Case {
    const char* name;
    std::string raw;
    int depth;
    std::string out;  // "" with error set: fails
    std::string error;
  };
  const Case cases[] = {
      {"order and literals kept", R"( {"z":1.50,"a":[1e3,-0,true,null],"e":{},"l":[]} )", 0,
       "{\n  \"z\": 1.50,\n  \"a\": [\n    1e3,\n    -0,\n    true,\n    null\n  ],\n  \"e\": {},\n  \"l\": "
       "[]\n}",
       ""},
      {"at a depth", R"({"q":"<a&b>"})", 1, "{\n    \"q\": \"\\u003ca\\u0026b\\u003e\"\n  }", ""},
      {"escapes kept, line separators escaped", "[\"\\n\\u00e9\xe2\x80\xa8\"]", 0,
       "[\n  \"\\n\\u00e9\\u2028\"\n]", ""},
      {"bytes that are not UTF-8", "\"a\xff\"", 0, "\"a\\ufffd\"", ""},
      {"a scalar", "42", 0, "42", ""},
      {"plain text", "plain", 0, "", "invalid character 'p' looking for beginning of value"},
      {"empty", "", 0, "", "unexpected end of JSON input"},
      {"unclosed", R"({"a":1)", 0, "", "unexpected end of JSON input"},
      {"two values", "1 2", 0, "", "invalid character '2' after top-level value"},
      {"trailing comma", "[1,]", 0, "", "invalid character ']' looking for beginning of value"},
      {"missing colon", R"({"a" 1})", 0, "", "invalid character '1' after object key"},
      {"bad number", "01", 0, "", "invalid character '1' after top-level value"},
      {"control character in a string", "\"a\nb\"", 0, "", "invalid character '\\x0a' in string literal"},
  };
  // SCOPED_TRACE names the failing case, and an ASSERT failure ends the whole test at that case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = indent_json(c.raw, c.depth);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(IndentJson, NestingIsBounded) {
  // Every level indents the lines inside it, so depth costs its square.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto refused = indent_json(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "exceeded max depth");
  // kMaxNesting brackets are accepted because the innermost pair is empty and is written whole
  // without being pushed. Only kMaxNesting-1 levels are ever open, while the refusal needs
  // kMaxNesting levels already open.
  const std::string ok = std::string(kMaxNesting, '[') + std::string(kMaxNesting, ']');
  EXPECT_TRUE(indent_json(ok));
}

}  // namespace
}  // namespace rz::mervane
