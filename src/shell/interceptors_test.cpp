#include "shell/interceptors.h"

#include <gtest/gtest.h>

#include <string>

#include "core/output.h"
#include "core/terminal.h"
#include "tests/support/scoped.h"

namespace rz::shell {
namespace {

// POSIX zone rules need no time-zone database on the machine.
constexpr const char* kUtc = "UTC0";
constexpr const char* kIndia = "IST-5:30";  // +05:30
constexpr const char* kEastern = "EST5";    // -05:00

struct TsCase {
  const char* name;
  const char* tz;
  std::string in;
  std::string out;
  bool json = false;
};

class Timestamps : public ::testing::TestWithParam<TsCase> {};

TEST_P(Timestamps, Rewrite) {
  const TsCase& c = GetParam();
  test::ScopedEnv tz("TZ", c.tz);
  EXPECT_EQ(rewrite_timestamps(std::string(c.in), c.json), c.out);
}

// 1700000000 is 2023-11-14T22:13:20Z.
INSTANTIATE_TEST_SUITE_P(
    Cases, Timestamps,
    ::testing::Values(
        TsCase{"seconds_utc", kUtc, "at 1700000000\n", "at 2023-11-14T22:13:20Z\n"},
        TsCase{"seconds_offset_zone", kIndia, "1700000000", "2023-11-15T03:43:20+05:30"},
        TsCase{"negative_offset_zone", kEastern, "1700000000", "2023-11-14T17:13:20-05:00"},
        // Offsets of so many seconds, and zones that count leap seconds: a
        // minute of UTC is not a minute of local time.
        TsCase{"offset_of_seconds", "XXX-00:00:30", "1700000000 1700000009 1700000010",
               "2023-11-14T22:13:50+00:00 2023-11-14T22:13:59+00:00 2023-11-14T22:14:00+00:00"},
        TsCase{"leap_seconds_counted", "right/UTC", "1700000000 1700000001 1700000007",
               "2023-11-14T22:12:53Z 2023-11-14T22:12:54Z 2023-11-14T22:13:00Z"},
        TsCase{"milliseconds_drop_fraction", kUtc, "1700000000999", "2023-11-14T22:13:20Z"},
        TsCase{"year_2286_stays", kUtc, "9999999999", "9999999999"},
        // The year rule looks at the local year: 2556144000 is 2051 in UTC.
        TsCase{"last_second_of_2050", kUtc, "2556143999", "2050-12-31T23:59:59Z"},
        TsCase{"first_second_of_2051_stays", kUtc, "2556144000", "2556144000"},
        TsCase{"still_2050_west_of_utc", kEastern, "2556144000", "2050-12-31T19:00:00-05:00"},
        TsCase{"eleven_and_twelve_digits_stay", kUtc, "17000000000 170000000000", "17000000000 170000000000"},
        TsCase{"fourteen_digits_stay", kUtc, "17000000000000", "17000000000000"},
        TsCase{"nine_digits_stay", kUtc, "999999999", "999999999"},
        TsCase{"leading_zero_stays", kUtc, "0170000000", "0170000000"},
        TsCase{"after_letter_stays", kUtc, "x1700000000 1700000000x _1700000000",
               "x1700000000 1700000000x _1700000000"},
        TsCase{"after_colour_code_stays", kUtc, "\x1b[33m1700000000\x1b[0m", "\x1b[33m1700000000\x1b[0m"},
        TsCase{"fraction_stays_behind", kUtc, "1700000000.5", "2023-11-14T22:13:20Z.5"},
        TsCase{"sign_kept", kUtc, "-1700000000", "-2023-11-14T22:13:20Z"},
        TsCase{"several_and_utf8_neighbours", kUtc, "é1700000000é,1700000001",
               "é2023-11-14T22:13:20Zé,2023-11-14T22:13:21Z"},
        TsCase{"empty", kUtc, "", ""},
        // After the JSON layer re-rendered a document: bare numbers stay (the
        // output must remain JSON), numbers inside strings and keys change.
        TsCase{"json_bare_number_stays", kUtc, "{\n  \"t\": 1700000000\n}\n", "{\n  \"t\": 1700000000\n}\n",
               true},
        TsCase{"json_string_rewritten", kUtc, "[\n  \"at 1700000000\",\n  1700000000\n]\n",
               "[\n  \"at 2023-11-14T22:13:20Z\",\n  1700000000\n]\n", true},
        TsCase{"json_escaped_quote_keeps_string_state", kUtc, "[\"\\\" 1700000000\", 1700000000]",
               "[\"\\\" 2023-11-14T22:13:20Z\", 1700000000]", true},
        TsCase{"json_escape_letter_is_no_boundary", kUtc, "[\"\\n1700000000\"]", "[\"\\n1700000000\"]", true},
        TsCase{"text_capture_bare_number_rewritten", kUtc, "{\"t\": 1700000000} trailing",
               "{\"t\": 2023-11-14T22:13:20Z} trailing"}),
    [](const auto& info) { return std::string(info.param.name); });

struct HeaderCase {
  const char* name;
  std::string in;
  std::string out;
};

class Headers : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Headers, Colour) { EXPECT_EQ(colour_header_lines(std::string(GetParam().in)), GetParam().out); }

#define H(w) "\x1b[96;1m" w "\x1b[0;22m"
INSTANTIATE_TEST_SUITE_P(
    Cases, Headers,
    ::testing::Values(HeaderCase{"header_words", "NAME   STATUS\tCREATED AT\nweb    ok\n",
                                 H("NAME") "   " H("STATUS") "\t" H("CREATED") " " H("AT") "\nweb    ok\n"},
                      HeaderCase{"single_word_stays", "NAME\n", "NAME\n"},
                      HeaderCase{"data_lines_too", "ID 42\n---- ----\n",
                                 H("ID") " " H("42") "\n" H("----") " " H("----") "\n"},
                      HeaderCase{"trailing_blanks_and_cr_kept", "A B \t\r\n", H("A") " " H("B") " \t\r\n"},
                      HeaderCase{"symbols_in_words", "HOST:PORT ./X_Y-Z", H("HOST:PORT") " " H("./X_Y-Z")},
                      HeaderCase{"lower_case_stays", "NAME status\nName STATUS\n",
                                 "NAME status\nName STATUS\n"},
                      HeaderCase{"leading_space_stays", " NAME STATUS", " NAME STATUS"},
                      HeaderCase{"blank_lines_and_no_final_newline", "\n\nA B", "\n\n" H("A") " " H("B")},
                      HeaderCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });
#undef H

TEST(JsonCapture, RenderedFlagAndPassThrough) {
  bool rendered = true;
  EXPECT_EQ(render_json_capture("", false, &rendered), "");
  EXPECT_FALSE(rendered);
  EXPECT_EQ(render_json_capture("  \n", false, &rendered), "  \n");
  EXPECT_FALSE(rendered);
  EXPECT_EQ(render_json_capture("{} {}", false, &rendered), "{} {}");
  EXPECT_FALSE(rendered);
  EXPECT_EQ(render_json_capture("{\"b\":1,\"a\":[true,null]}", false, &rendered),
            "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1\n}\n");
  EXPECT_TRUE(rendered);
}

// The layers on the real output stack, in their order: what a command
// prints passes JSON, then timestamps, then headers.
TEST(InstalledLayers, ChainInOrderIntoTheLayerBelow) {
  test::ScopedEnv tz("TZ", kUtc);
  term::set_colors_for_test(false);
  struct Case {
    std::string printed;
    std::string written;
  } cases[] = {
      // A JSON document keeps its bare timestamp, so it stays JSON.
      {"{\"ID\":1700000000,\"s\":\"1700000000\"}",
       "{\n  \"ID\": 1700000000,\n  \"s\": \"2023-11-14T22:13:20Z\"\n}\n"},
      // Plain text: timestamps rewritten, then the header line coloured.
      {"NAME CREATED\nweb 1700000000\n",
       "\x1b[96;1mNAME\x1b[0;22m \x1b[96;1mCREATED\x1b[0;22m\nweb 2023-11-14T22:13:20Z\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    out::push();  // stands in for the real standard output
    install_interceptors();
    out::write(c.printed);
    uninstall_interceptors();
    uninstall_interceptors();  // a second undo does nothing
    EXPECT_EQ(out::pop_raw(), c.written) << c.printed;
  }
  EXPECT_EQ(out::depth(), 0u);
  EXPECT_TRUE(term::colors_enabled()) << "the table layer switches colours on";
}

}  // namespace
}  // namespace rz::shell
