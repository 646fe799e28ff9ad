/*
 * Tests rerender and rerender_to against one table of documents, each paired with its expected
 * rendering or with nullopt for text that is not one JSON value. Every case runs through both
 * Plain, which compares the whole result, and InPieces, which joins the pieces rerender_to hands
 * out at several piece sizes and must get the same bytes. Two further tests cover coloured output
 * and the nesting limit.
 */
#include "core/json_render.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace rz::json {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::optional<std::string> out;  // nullopt: not one JSON document
};

class Rerender : public ::testing::TestWithParam<Case> {};

TEST_P(Rerender, Plain) {
  const Case& c = GetParam();
  EXPECT_EQ(rerender(c.in), c.out) << c.in;
}

// In pieces, the same bytes: a piece ends only at a line end, so a piece
// of one byte shows every place a piece may end. Nothing is written for
// what is not one document.
TEST_P(Rerender, InPieces) {
  const Case& c = GetParam();
  // One byte makes a piece end at every line end, 5 bytes lets a few short lines share a piece,
  // and 1 MiB holds any of these documents in a single piece.
  for (size_t piece : {size_t{1}, size_t{5}, size_t{1} << 20}) {
    std::string joined;
    const bool ok = rerender_to(
        c.in, {},
        [&](std::string_view p) {
          EXPECT_EQ(p.back(), '\n');
          joined.append(p);
        },
        piece);
    EXPECT_EQ(ok, c.out.has_value()) << c.in;
    // When the document is invalid, rerender_to must write nothing at all, so the joined text has
    // to stay empty.
    EXPECT_EQ(joined, c.out.value_or("")) << c.in << ", pieces of " << piece;
  }
}

// The lambda names each instantiated case after its name field, so every name must be unique and
// made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Documents, Rerender,
    ::testing::Values(
        Case{"sorted_and_indented", R"({"b":1,"a":[true,null]})",
             "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1\n}\n"},
        Case{"nested_depth", R"({"x":{"y":[{}]}})", "{\n  \"x\": {\n    \"y\": [\n      {}\n    ]\n  }\n}\n"},
        Case{"empty_containers", " {\"a\":{},\"b\":[]}\n\n", "{\n  \"a\": {},\n  \"b\": []\n}\n"},
        Case{"scalar_document", "\"hi\"", "\"hi\"\n"},
        Case{"keys_by_bytes", R"({"b":0,"B":0,"é":0,"a":0,"_":0})",
             "{\n  \"B\": 0,\n  \"_\": 0,\n  \"a\": 0,\n  \"b\": 0,\n  \"é\": 0\n}\n"},
        Case{"duplicate_key_keeps_last", R"({"a":1,"a":2})", "{\n  \"a\": 2\n}\n"},
        // Integer literals keep their digits; everything else is the shortest
        // round-trip decimal without an exponent.
        Case{"big_integer_exact", "[9007199254740993,-12345678901234567890123,0,-0]",
             "[\n  9007199254740993,\n  -12345678901234567890123,\n  0,\n  -0\n]\n"},
        Case{"no_exponent", "[1e21,1e-7,1.5,1.0,2E2,-0.0,0.1]",
             "[\n  1000000000000000000000,\n  0.0000001,\n  1.5,\n  1,\n  200,\n  -0,\n  0.1\n]\n"},
        Case{"tiny_number_is_not_an_error", "1e-400", "0\n"},
        Case{"negative_tiny_and_subnormal", "[-1e-400,4.9e-324,2.2250738585072014e-308]",
             "[\n  -0,\n  0." + std::string(323, '0') + "5,\n  0." + std::string(307, '0') +
                 "22250738585072014\n]\n"},
        Case{"long_fraction_rounds_once", "[0.1000000000000000055511151231257827,123456789012345678901234.5]",
             "[\n  0.1,\n  123456789012345690000000\n]\n"},
        // Shortest digits padded with zeros, not the double's exact expansion.
        Case{"large_and_small_shortest_digits", "[1e23,-1.5e300,5e-324,123.456e-5]",
             "[\n  100000000000000000000000,\n  -15" + std::string(299, '0') + ",\n  0." +
                 std::string(323, '0') + "5,\n  0.00123456\n]\n"},
        // Strings: HTML-safe escapes, line separators, control characters,
        // invalid UTF-8 and lone surrogates.
        Case{"html_escapes", R"(["<a&b>","\u003c"])",
             "[\n  \"\\u003ca\\u0026b\\u003e\",\n  \"\\u003c\"\n]\n"},
        Case{"control_escapes", R"("\b\f\n\r\t\u0001\/\"\\")", "\"\\b\\f\\n\\r\\t\\u0001/\\\"\\\\\"\n"},
        Case{"line_separators", "\"\xE2\x80\xA8\\u2029\"", "\"\\u2028\\u2029\"\n"},
        Case{"invalid_utf8", "\"a\xFF\xC3\"", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\"\n"},
        Case{"surrogates", R"(["\ud83d\ude00","\ud800x","\udc00"])",
             "[\n  \"\xF0\x9F\x98\x80\",\n  \"\xEF\xBF\xBDx\",\n  \"\xEF\xBF\xBD\"\n]\n"},
        Case{"key_escaped_like_strings", "{\"a\\\"b\\n\":1}", "{\n  \"a\\\"b\\n\": 1\n}\n"},
        // Not one document: passed over.
        Case{"empty", "", std::nullopt}, Case{"white_space_only", " \n\t", std::nullopt},
        Case{"two_documents", "{} {}", std::nullopt}, Case{"json_then_text", "{\"a\":1}\nok\n", std::nullopt},
        Case{"out_of_range", "[1e400]", std::nullopt},
        Case{"huge_integer_literal", std::string(400, '9'), std::nullopt},
        Case{"leading_zero", "01", std::nullopt}, Case{"raw_control_char", "\"a\nb\"", std::nullopt},
        Case{"trailing_comma", "[1,]", std::nullopt}, Case{"bad_escape", R"("\x")", std::nullopt},
        Case{"unterminated", R"({"a":)", std::nullopt}, Case{"bare_word", "nul", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The key and its ": " share one colour span, while brackets, commas and indentation stay outside
// every span.
TEST(RerenderColors, KeyAndSeparatorInBlueScalarsInTheirColours) {
  RenderOptions o{.colors = true};
  EXPECT_EQ(rerender(R"({"k":["s",1,true,null]})", o),
            "{\n  \x1b[94m\"k\": \x1b[0m[\n    \x1b[36m\"s\"\x1b[0m,\n    \x1b[33m1\x1b[0m,\n"
            "    \x1b[35mtrue\x1b[0m,\n    \x1b[30mnull\x1b[0m\n  ]\n}\n");
}

// 20000 nested arrays exceed the 10000-level limit and must yield nullopt, while 1000 levels stay
// within it and render.
TEST(RerenderLimits, DeepNestingIsRefusedNotCrashed) {
  std::string deep = std::string(20000, '[') + std::string(20000, ']');
  EXPECT_EQ(rerender(deep), std::nullopt);
  std::string ok = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(rerender(ok).has_value());
}

}  // namespace
}  // namespace rz::json
