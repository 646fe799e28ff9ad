#include "shell/interceptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/output.h"
#include "core/output_form.h"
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
        // After the JSON layer re-rendered a document, every value stays as
        // it came: a key or a size of ten digits is no time.
        TsCase{"json_bare_number_stays", kUtc, "{\n  \"t\": 1700000000\n}\n", "{\n  \"t\": 1700000000\n}\n",
               true},
        TsCase{"json_string_stays", kUtc, "[\n  \"backup-1700000000.tar\",\n  \"1073741824\"\n]\n",
               "[\n  \"backup-1700000000.tar\",\n  \"1073741824\"\n]\n", true},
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

// The layers one after the other over whole strings: what the streamed
// layer must write, whatever the size of its pieces.
std::string layers_whole(const std::string& capture, bool colors) {
  bool rendered = false;
  std::string s = render_json_capture(std::string(capture), colors, &rendered);
  s = rewrite_timestamps(std::move(s), rendered);
  return colour_header_lines(std::move(s));
}

TEST(WriteThroughLayers, SameBytesWhateverThePieceSize) {
  test::ScopedEnv tz("TZ", kUtc);
  const std::string long_text = std::string(3000, 'x') + " 1700000000";
  const struct Case {
    const char* name;
    std::string capture;
    std::string written;  // without colours
  } cases[] = {
      // A document keeps every value as it came, strings and keys too; big
      // integers keep their digits, other numbers are plain decimals.
      {"document",
       R"({"b":"at 1700000000 and 1700000000999","a":[9007199254740993,1.5e3,-0.0,1e-7,1700000000],"1700000000":"k"})",
       "{\n  \"1700000000\": \"k\",\n  \"a\": [\n    9007199254740993,\n    1500,\n    -0,\n"
       "    0.0000001,\n    1700000000\n  ],\n  \"b\": \"at 1700000000 and 1700000000999\"\n}\n"},
      {"string_longer_than_a_piece", "[\"" + long_text + "\"]", "[\n  \"" + long_text + "\"\n]\n"},
      {"bare_timestamp_document", "1700000000", "1700000000\n"},
      {"string_document", "\"1700000000\"", "\"1700000000\"\n"},
      {"out_of_years_in_string", "[\"9999999999\"]", "[\n  \"9999999999\"\n]\n"},
      // Text: timestamps everywhere, then the header lines, the last one
      // without its newline.
      {"table", "NAME CREATED\nweb 1700000000\r\nID 42",
       "\x1b[96;1mNAME\x1b[0;22m \x1b[96;1mCREATED\x1b[0;22m\nweb 2023-11-14T22:13:20Z\r\n"
       "\x1b[96;1mID\x1b[0;22m \x1b[96;1m42\x1b[0;22m"},
      {"not_one_document", "{\"t\": 1700000000} A B\n", "{\"t\": 2023-11-14T22:13:20Z} A B\n"},
      {"blank_lines_around_header", "\n\nA B\n\n", "\n\n\x1b[96;1mA\x1b[0;22m \x1b[96;1mB\x1b[0;22m\n\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool colors : {false, true}) {
      const std::string whole = layers_whole(c.capture, colors);
      if (!colors) {
        EXPECT_EQ(whole, c.written);
      }
      for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{1} << 20}) {
        std::string streamed;
        size_t pieces = 0;
        write_through_layers(
            c.capture, colors,
            [&](std::string_view p) {
              EXPECT_FALSE(p.empty());
              streamed.append(p);
              ++pieces;
            },
            piece);
        EXPECT_EQ(streamed, whole) << "colors " << colors << ", pieces of " << piece;
        // Whole lines at least go out apart.
        if (piece == 1 && std::count(whole.begin(), whole.end(), '\n') > 2) {
          EXPECT_GT(pieces, 1u);
        }
      }
    }
  }
}

// The layers on the real output stack, in their order: what a command
// prints passes JSON, then timestamps, then headers.
std::string big_document() {
  std::string s = "[";
  for (int i = 0; i < 100000; ++i) s += (i ? ",\"" : "\"") + std::to_string(1700000000 + i) + "\"";
  return s + "]";
}

TEST(InstalledLayers, ChainInOrderIntoTheLayerBelow) {
  test::ScopedEnv tz("TZ", kUtc);
  term::set_colors_for_test(false);
  struct Case {
    std::string printed;
    std::string written;
  } cases[] = {
      // A JSON document keeps its values as they came.
      {"{\"ID\":1700000000,\"s\":\"1700000000\"}", "{\n  \"ID\": 1700000000,\n  \"s\": \"1700000000\"\n}\n"},
      // Plain text: timestamps rewritten, then the header line coloured.
      {"NAME CREATED\nweb 1700000000\n",
       "\x1b[96;1mNAME\x1b[0;22m \x1b[96;1mCREATED\x1b[0;22m\nweb 2023-11-14T22:13:20Z\n"},
      {"", ""},
      // Larger than a piece: it reaches the layer below in several writes,
      // in order.
      {big_document(), layers_whole(big_document(), false)},
  };
  for (const auto& c : cases) {
    term::set_colors_for_test(false);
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

// A run that chose JSON may print several documents (a watch prints one per
// event): they are not taken for text either.
TEST(InstalledLayers, JsonChosenByTheRunPassesAsItIs) {
  test::ScopedEnv tz("TZ", kUtc);
  const std::string printed = "{\"size\": \"1073741824\"}\n{\"size\": 1073741824}\n";
  const struct Case {
    const char* name;
    bool json_chosen;
    std::string written;
  } cases[] = {
      {"json chosen", true, printed},
      {"text", false, "{\"size\": \"2004-01-10T13:37:04Z\"}\n{\"size\": 2004-01-10T13:37:04Z}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    term::set_colors_for_test(false);
    out::push();  // stands in for the real standard output
    install_interceptors();
    if (c.json_chosen) output_form::note_json();
    out::write(printed);
    uninstall_interceptors();
    EXPECT_EQ(out::pop_raw(), c.written);
  }
}

// A command that follows a stream makes the layer live: each line passes
// the timestamp and table layers as it comes, and what would have been one
// JSON document to re-render passes as the service sent it.
TEST(InstalledLayers, LiveLinesPassTheLayersOneByOne) {
  test::ScopedEnv tz("TZ", kUtc);
  const struct Case {
    const char* name;
    bool json_chosen;
    std::vector<std::string> printed;
    std::string written;
  } cases[] = {
      {"text",
       false,
       {"NAME CREATED\nweb 17000", "00000\n", "tail"},
       "\x1b[96;1mNAME\x1b[0;22m \x1b[96;1mCREATED\x1b[0;22m\nweb 2023-11-14T22:13:20Z\ntail"},
      {"one document", false, {"{\"b\": 1,\n", "\"a\": 1.50}\n"}, "{\"b\": 1,\n\"a\": 1.50}\n"},
      {"json chosen",
       true,
       {"{\"t\": 1700000000}\n", "{\"t\": 1700000001}\n"},
       "{\"t\": 1700000000}\n{\"t\": 1700000001}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    term::set_colors_for_test(false);
    out::push();  // stands in for the real standard output
    install_interceptors();
    if (c.json_chosen) output_form::note_json();
    ASSERT_TRUE(out::go_live());
    for (const std::string& p : c.printed) out::write(p);
    uninstall_interceptors();
    EXPECT_EQ(out::pop_raw(), c.written);
  }
}

}  // namespace
}  // namespace rz::shell
