// Flag values: the text each type accepts and rejects (with Go's reasons),
// value and default texts, list semantics, and Go durations.
#include "cli/flag.h"

#include <gtest/gtest.h>

#include <cmath>

#include "cli/value_text.h"

namespace rz::cli {
namespace {

using std::chrono::nanoseconds;

// Builds a flag named f with no shorthand and its type's zero default. Each default is typed the
// way the constructor demands: int64_t for every signed kind and uint64_t for every unsigned one.
std::unique_ptr<Flag> make(FlagType type) {
  switch (type) {
    case FlagType::String:
      return std::make_unique<Flag>("f", 0, type, std::string(), "");
    case FlagType::Bool:
      return std::make_unique<Flag>("f", 0, type, false, "");
    case FlagType::Int:
    case FlagType::Int32:
    case FlagType::Int64:
      return std::make_unique<Flag>("f", 0, type, int64_t{0}, "");
    case FlagType::Uint:
    case FlagType::Uint32:
    case FlagType::Uint64:
      return std::make_unique<Flag>("f", 0, type, uint64_t{0}, "");
    case FlagType::Float32:
      return std::make_unique<Flag>("f", 0, type, 0.0f, "");
    case FlagType::Duration:
      return std::make_unique<Flag>("f", 0, type, nanoseconds(0), "");
    case FlagType::StringList:
    case FlagType::StringArray:
      return std::make_unique<Flag>("f", 0, type, std::vector<std::string>{}, "");
  }
  return nullptr;
}

// One row of the set table: ok decides whether want is compared with value_text() or with the
// error text.
struct SetCase {
  FlagType type;
  std::string input;
  std::string want;  // value_text() after set, or the error text
  bool ok;
};

// gtest prints parameters through this overload, so a failing row shows as, e.g., int32 2147483648
// instead of raw bytes.
void PrintTo(const SetCase& c, std::ostream* os) { *os << make(c.type)->go_type() << " " << c.input; }

class FlagSetTest : public testing::TestWithParam<SetCase> {};

// A rejected input must also leave changed() false. FailedSetKeepsValueAndMark checks the same
// rule with a non-zero default.
TEST_P(FlagSetTest, SetGivesValueOrGoReason) {
  const SetCase& c = GetParam();
  auto f = make(c.type);
  Status st = f->set(c.input);
  if (c.ok) {
    // The streamed st->text() is evaluated only when the assertion fails, which is exactly when st
    // holds an error.
    ASSERT_FALSE(st) << st->text();
    EXPECT_EQ(f->value_text(), c.want);
    EXPECT_TRUE(f->changed());
  } else {
    // Streaming value_text() shows what a wrongly accepted input turned into.
    ASSERT_TRUE(st) << "accepted as " << f->value_text();
    EXPECT_EQ(st->text(), c.want);
    EXPECT_FALSE(f->changed());
  }
}

// Rows are grouped by type. Bools accept only the listed spellings, integers accept base prefixes
// and underscores, and 32-bit kinds reject values their 64-bit siblings take. Floats print in
// shortest form. A string list keeps the empty item in a,,b, while an array keeps a,b whole,
// though both print as [a,b].
INSTANTIATE_TEST_SUITE_P(
    Values, FlagSetTest,
    testing::Values(
        SetCase{FlagType::String, "", "", true}, SetCase{FlagType::String, "a,b c", "a,b c", true},
        // Booleans: 1 t T TRUE true True and their false counterparts, nothing else.
        SetCase{FlagType::Bool, "1", "true", true}, SetCase{FlagType::Bool, "t", "true", true},
        SetCase{FlagType::Bool, "T", "true", true}, SetCase{FlagType::Bool, "TRUE", "true", true},
        SetCase{FlagType::Bool, "True", "true", true}, SetCase{FlagType::Bool, "0", "false", true},
        SetCase{FlagType::Bool, "f", "false", true}, SetCase{FlagType::Bool, "False", "false", true},
        SetCase{FlagType::Bool, "FALSE", "false", true},
        SetCase{FlagType::Bool, "yes", "strconv.ParseBool: parsing \"yes\": invalid syntax", false},
        SetCase{FlagType::Bool, "", "strconv.ParseBool: parsing \"\": invalid syntax", false},
        SetCase{FlagType::Bool, "tRUE", "strconv.ParseBool: parsing \"tRUE\": invalid syntax", false},
        // Integers: base prefixes (0x 0b 0o 0) and '_' digit separators.
        SetCase{FlagType::Int, "-42", "-42", true}, SetCase{FlagType::Int, "+7", "7", true},
        SetCase{FlagType::Int, "0x1F", "31", true}, SetCase{FlagType::Int, "0b101", "5", true},
        SetCase{FlagType::Int, "0o17", "15", true}, SetCase{FlagType::Int, "017", "15", true},
        SetCase{FlagType::Int, "1_000", "1000", true},
        SetCase{FlagType::Int64, "-9223372036854775808", "-9223372036854775808", true},
        SetCase{FlagType::Int, "x", "strconv.ParseInt: parsing \"x\": invalid syntax", false},
        SetCase{FlagType::Int, "", "strconv.ParseInt: parsing \"\": invalid syntax", false},
        SetCase{FlagType::Int, "1.5", "strconv.ParseInt: parsing \"1.5\": invalid syntax", false},
        SetCase{FlagType::Int, "09", "strconv.ParseInt: parsing \"09\": invalid syntax", false},
        SetCase{FlagType::Int, "0x", "strconv.ParseInt: parsing \"0x\": invalid syntax", false},
        SetCase{FlagType::Int, "1__0", "strconv.ParseInt: parsing \"1__0\": invalid syntax", false},
        SetCase{FlagType::Int, "_1", "strconv.ParseInt: parsing \"_1\": invalid syntax", false},
        SetCase{FlagType::Int64, "9223372036854775808",
                "strconv.ParseInt: parsing \"9223372036854775808\": value out of range", false},
        SetCase{FlagType::Uint, "18446744073709551615", "18446744073709551615", true},
        SetCase{FlagType::Uint64, "0x10", "16", true},
        SetCase{FlagType::Uint, "-1", "strconv.ParseUint: parsing \"-1\": invalid syntax", false},
        SetCase{FlagType::Uint, "+1", "strconv.ParseUint: parsing \"+1\": invalid syntax", false},
        SetCase{FlagType::Uint64, "18446744073709551616",
                "strconv.ParseUint: parsing \"18446744073709551616\": value out of range", false},
        // 32-bit integers: their own ranges, checked after the 64-bit syntax.
        SetCase{FlagType::Int32, "-2147483648", "-2147483648", true},
        SetCase{FlagType::Int32, "2147483647", "2147483647", true},
        SetCase{FlagType::Int32, "2147483648", "strconv.ParseInt: parsing \"2147483648\": value out of range",
                false},
        SetCase{FlagType::Int32, "-2147483649",
                "strconv.ParseInt: parsing \"-2147483649\": value out of range", false},
        SetCase{FlagType::Uint32, "4294967295", "4294967295", true},
        SetCase{FlagType::Uint32, "0xffffffff", "4294967295", true},
        SetCase{FlagType::Uint32, "4294967296",
                "strconv.ParseUint: parsing \"4294967296\": value out of range", false},
        SetCase{FlagType::Uint32, "-1", "strconv.ParseUint: parsing \"-1\": invalid syntax", false},
        // 32-bit floats, printed the shortest way that reads back the same.
        SetCase{FlagType::Float32, "0.1", "0.1", true}, SetCase{FlagType::Float32, "-2.5e3", "-2500", true},
        SetCase{FlagType::Float32, "1e6", "1e+06", true}, SetCase{FlagType::Float32, ".5", "0.5", true},
        SetCase{FlagType::Float32, "Inf", "+Inf", true},
        SetCase{FlagType::Float32, "-infinity", "-Inf", true},
        SetCase{FlagType::Float32, "0x1p-2", "0.25", true}, SetCase{FlagType::Float32, "1_0.5", "10.5", true},
        SetCase{FlagType::Float32, "1e-50", "0", true},
        SetCase{FlagType::Float32, "1e39", "strconv.ParseFloat: parsing \"1e39\": value out of range", false},
        SetCase{FlagType::Float32, "abc", "strconv.ParseFloat: parsing \"abc\": invalid syntax", false},
        SetCase{FlagType::Float32, "1e", "strconv.ParseFloat: parsing \"1e\": invalid syntax", false},
        SetCase{FlagType::Float32, "0x1", "strconv.ParseFloat: parsing \"0x1\": invalid syntax", false},
        SetCase{FlagType::Float32, " 1", "strconv.ParseFloat: parsing \" 1\": invalid syntax", false},
        // Durations.
        SetCase{FlagType::Duration, "1h30m", "1h30m0s", true}, SetCase{FlagType::Duration, "0", "0s", true},
        SetCase{FlagType::Duration, "x", "time: invalid duration \"x\"", false},
        // Lists: commas split a string list, not a string array.
        SetCase{FlagType::StringList, "a,b", "[a,b]", true}, SetCase{FlagType::StringList, "", "[]", true},
        SetCase{FlagType::StringList, "a,,b", "[a,,b]", true},
        SetCase{FlagType::StringArray, "a,b", "[a,b]", true}));

// Traces the list rule. [d1,d2] set to a,b gives [a,b] because changed_ is false, and set c then
// appends. The array keeps a,b as one item, and after reset() the next set replaces [d] again.
TEST(Flag, FirstSetReplacesListDefaultLaterSetsAppend) {
  Flag list("tags", 't', FlagType::StringList, std::vector<std::string>{"d1", "d2"}, "");
  ASSERT_FALSE(list.set("a,b"));
  ASSERT_FALSE(list.set("c"));
  EXPECT_EQ(list.as_list(), (std::vector<std::string>{"a", "b", "c"}));
  Flag array("item", 0, FlagType::StringArray, std::vector<std::string>{"d"}, "");
  ASSERT_FALSE(array.set("a,b"));
  ASSERT_FALSE(array.set("c"));
  EXPECT_EQ(array.as_list(), (std::vector<std::string>{"a,b", "c"}));
  array.reset();
  EXPECT_EQ(array.as_list(), std::vector<std::string>{"d"});
  EXPECT_FALSE(array.changed());
  ASSERT_FALSE(array.set("x"));
  EXPECT_EQ(array.as_list(), std::vector<std::string>{"x"});
}

// set of nope fails while parsing, before value_ or changed_ are touched, so the default 5
// survives.
TEST(Flag, FailedSetKeepsValueAndMark) {
  Flag n("n", 0, FlagType::Int, int64_t{5}, "");
  ASSERT_TRUE(n.set("nope"));
  EXPECT_EQ(n.as_int(), 5);
  EXPECT_FALSE(n.changed());
}

TEST(Flag, DefaultTextsAndZeroValues) {
  // Holds Flag by value. The array is built from temporaries without copying, which the deleted
  // copy constructor requires.
  struct Case {
    Flag flag;
    std::string text;
    bool zero;
  };
  const Case cases[] = {
      {Flag("a", 0, FlagType::String, std::string("table"), ""), "table", false},
      {Flag("b", 0, FlagType::String, std::string(), ""), "", true},
      {Flag("c", 0, FlagType::Bool, true, ""), "true", false},
      {Flag("d", 0, FlagType::Int, int64_t{0}, ""), "0", true},
      {Flag("e", 0, FlagType::Uint64, uint64_t{3}, ""), "3", false},
      {Flag("f", 0, FlagType::Float32, 1.5f, ""), "1.5", false},
      {Flag("g", 0, FlagType::Duration, nanoseconds(std::chrono::minutes(5)), ""), "5m0s", false},
      {Flag("h", 0, FlagType::Duration, nanoseconds(0), ""), "0s", true},
      {Flag("i", 0, FlagType::StringList, std::vector<std::string>{"a", "b"}, ""), "[a,b]", false},
      {Flag("j", 0, FlagType::StringArray, std::vector<std::string>{}, ""), "[]", true},
  };
  // Each row checks the default text and the zero test together. Row h is a zero duration printed
  // as 0s yet counted as zero, and row g shows whole minutes keeping 0s.
  for (const Case& c : cases) {
    EXPECT_EQ(c.flag.default_text(), c.text) << c.flag.name();
    EXPECT_EQ(c.flag.default_is_zero(), c.zero) << c.flag.name();
  }
}

// Help words: Int64 and Uint64 collapse to int and uint, and Bool has no word at all. Int32 and
// Uint32 are not in this table.
TEST(Flag, TypeWordsAsHelpShowsThem) {
  const std::pair<FlagType, const char*> cases[] = {
      {FlagType::String, "string"},
      {FlagType::Bool, ""},
      {FlagType::Int, "int"},
      {FlagType::Int64, "int"},
      {FlagType::Uint, "uint"},
      {FlagType::Uint64, "uint"},
      {FlagType::Float32, "float32"},
      {FlagType::Duration, "duration"},
      {FlagType::StringList, "strings"},
      {FlagType::StringArray, "stringArray"},
  };
  for (const auto& [type, word] : cases) EXPECT_EQ(make(type)->type_name(), word);
}

// The second add fails on the name; the third fails on the letter n alone, since its name is new.
TEST(Flag, DuplicateNameOrLetterIsRejected) {
  FlagSet set;
  set.add_string("name", 'n', "", "");
  EXPECT_THROW(set.add_bool("name", 0, false, ""), std::logic_error);
  EXPECT_THROW(set.add_bool("other", 'n', false, ""), std::logic_error);
}

// A failed read throws without changing the flag, so as_int still returns 5 afterwards.
TEST(Flag, ReadingAsAnotherTypeThrows) {
  Flag n("n", 0, FlagType::Int, int64_t{5}, "");
  EXPECT_THROW(n.as_string(), std::logic_error);
  EXPECT_EQ(n.as_int(), 5);
}

struct DurationCase {
  std::string text;
  std::string want;  // format_duration of the result, or the error text
};

void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.text; }

class DurationTest : public testing::TestWithParam<DurationCase> {};

// Both outcomes are compared as one string, so error rows and value rows share a format. Accepted
// values pass through format_duration, so each row also tests the round trip back to text.
TEST_P(DurationTest, ParsesLikeGo) {
  const DurationCase& c = GetParam();
  auto d = parse_duration(c.text);
  EXPECT_EQ(d ? format_duration(*d) : d.error().text(), c.want);
}

// Covers signs, fractions, repeated units, the three microsecond spellings, and truncated long
// fractions. It also covers the exact INT64_MIN and INT64_MAX bounds, one past INT64_MAX, and each
// error kind (invalid, missing unit, unknown unit), including a non-ASCII byte escaped in the
// message.
INSTANTIATE_TEST_SUITE_P(
    Go, DurationTest,
    testing::Values(
        DurationCase{"0", "0s"}, DurationCase{"-0", "0s"}, DurationCase{"5s", "5s"},
        DurationCase{"1h30m", "1h30m0s"}, DurationCase{"1.5s", "1.5s"}, DurationCase{"-1m", "-1m0s"},
        DurationCase{"+5s", "5s"}, DurationCase{"300ms", "300ms"}, DurationCase{".5s", "500ms"},
        DurationCase{"1.s", "1s"}, DurationCase{"1us", "1µs"}, DurationCase{"1µs", "1µs"},
        DurationCase{"1μs", "1µs"}, DurationCase{"1500ns", "1.5µs"}, DurationCase{"1h1h", "2h0m0s"},
        DurationCase{"1.0000000001s", "1s"}, DurationCase{"0.5h", "30m0s"},
        DurationCase{"2562047h47m16.854775807s", "2562047h47m16.854775807s"},
        DurationCase{"-2562047h47m16.854775808s", "-2562047h47m16.854775808s"},
        DurationCase{"", "time: invalid duration \"\""}, DurationCase{"-", "time: invalid duration \"-\""},
        DurationCase{"x", "time: invalid duration \"x\""},
        DurationCase{".s", "time: invalid duration \".s\""},
        DurationCase{"5", "time: missing unit in duration \"5\""},
        DurationCase{"1h5", "time: missing unit in duration \"1h5\""},
        DurationCase{"5d", "time: unknown unit \"d\" in duration \"5d\""},
        DurationCase{"1h-5m", "time: unknown unit \"h-\" in duration \"1h-5m\""},
        DurationCase{"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
        DurationCase{"9999999999h", "time: invalid duration \"9999999999h\""},
        DurationCase{"1\xC3", "time: unknown unit \"\\xc3\" in duration \"1\\xc3\""}));

// Raw nanosecond counts into text. 1500000 picks ms with .5, 3600000000000 keeps zero minutes and
// seconds, and INT64_MIN exercises the unsigned magnitude path.
TEST(Duration, FormatsLikeGo) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1500000, "1.5ms"},
      {1000000000, "1s"},
      {90000000000, "1m30s"},
      {3600000000000, "1h0m0s"},
      {-90000000000, "-1m30s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(format_duration(nanoseconds(ns)), text) << ns;
}

// Expects plain digits for 100 and 123456 but exponent form for 1234567, 1e6 and 0.00001. Negative
// zero keeps its sign, NaN is spelled out, and 16777216 keeps all its digits.
TEST(GoText, Float32ShortestForm) {
  const std::pair<float, const char*> cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {100.0f, "100"},
      {123456.0f, "123456"},
      {1234567.0f, "1.234567e+06"},
      {1e6f, "1e+06"},
      {0.0001f, "0.0001"},
      {0.00001f, "1e-05"},
      {3.14159f, "3.14159"},
      {0.1f, "0.1"},
      {1e-45f, "1e-45"},
      {NAN, "NaN"},
      {1e21f, "1e+21"},
      {16777216.0f, "1.6777216e+07"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(value_text::format_float32(v), text) << v;
}

// Quote and backslash are escaped with a backslash, tab and newline become t and n escapes, and
// 0x01 and 0x7f become hex escapes. A valid multibyte letter is kept as is, and a lone 0xff byte
// is escaped.
TEST(GoText, QuoteEscapesLikeGo) {
  EXPECT_EQ(value_text::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(value_text::quote("tab\there\n"), "\"tab\\there\\n\"");
  // Built with an explicit length of 2, so exactly these two bytes form the input.
  EXPECT_EQ(value_text::quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(value_text::quote("héllo"), "\"héllo\"");
  EXPECT_EQ(value_text::quote("\xff"), "\"\\xff\"");
}

}  // namespace
}  // namespace rz::cli
