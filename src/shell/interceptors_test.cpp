#include "shell/interceptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/output.h"
#include "core/output_form.h"
#include "core/terminal.h"

namespace rz::shell {
namespace {

// Notes `rows` as header rows of tables, as a printer does, after
// forgetting earlier notes.
void note_rows(const std::vector<std::string>& rows) {
  output_form::reset();
  for (const std::string& row : rows) output_form::note_header_row(row);
}

#define H(w) "\x1b[96;1m" w "\x1b[0;22m"
TEST(Headers, OnlyNotedHeaderRowsAreColoured) {
  const struct Case {
    const char* name;
    std::vector<std::string> noted;  // header rows the printers noted
    std::string in;
    std::string out;
  } cases[] = {
      {"header_words",
       {"NAME   STATUS\tCREATED AT"},
       "NAME   STATUS\tCREATED AT\nweb    ok\n",
       H("NAME") "   " H("STATUS") "\t" H("CREATED") " " H("AT") "\nweb    ok\n"},
      // Lines no printer noted pass as they came, however they look: a log
      // line, a data row of digits or capitals.
      {"log_line", {}, "ERROR 500 TIMEOUT\n", "ERROR 500 TIMEOUT\n"},
      {"data_rows",
       {"ID   \tSCORE"},
       "ID   \tSCORE\n9007199254740993\t0.5\nMAX_BYTES 1024\nREADME.TXT 12\n",
       H("ID") "   \t" H("SCORE") "\n9007199254740993\t0.5\nMAX_BYTES 1024\nREADME.TXT 12\n"},
      // A row noted once colours one line: a later line like it is data.
      {"noted_once_coloured_once",
       {"KEY VALUE"},
       "KEY VALUE\nKEY VALUE\n",
       H("KEY") " " H("VALUE") "\nKEY VALUE\n"},
      {"noted_twice_coloured_twice",
       {"A B", "A B"},
       "A B\nx\nA B\n",
       H("A") " " H("B") "\nx\n" H("A") " " H("B") "\n"},
      // A noted row is still coloured only where it is made of upper-case
      // words, and only those words.
      {"single_word_stays", {"NAME"}, "NAME\n", "NAME\n"},
      {"not_upper_case_words",
       {"SERVICE ID   NAME (ALIAS)"},
       "SERVICE ID   NAME (ALIAS)\n",
       "SERVICE ID   NAME (ALIAS)\n"},
      {"trailing_blanks_kept", {"A B \t"}, "A B \t\n", H("A") " " H("B") " \t\n"},
      {"symbols_in_words", {"HOST:PORT ./X_Y-Z"}, "HOST:PORT ./X_Y-Z", H("HOST:PORT") " " H("./X_Y-Z")},
      {"blank_lines_and_no_final_newline", {"A B"}, "\n\nA B", "\n\n" H("A") " " H("B")},
      {"empty", {"A B"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    note_rows(c.noted);
    EXPECT_EQ(colour_header_lines(std::string(c.in)), c.out);
  }
  output_form::reset();
}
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
  return colour_header_lines(render_json_capture(std::string(capture), colors));
}

TEST(WriteThroughLayers, SameBytesWhateverThePieceSize) {
  const std::string long_text = std::string(3000, 'x') + " 1700000000";
  const struct Case {
    const char* name;
    std::string capture;
    std::string written;  // without colours
    std::vector<std::string> noted = {};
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
      // Text: numbers stay as they came (the printer shows the times it
      // knows), the noted header rows are coloured, the last one without
      // its newline; a row of capitals no printer noted is not.
      {"table",
       "NAME SIZE\nweb 1700000000\r\nID 42\nID 43",
       "\x1b[96;1mNAME\x1b[0;22m \x1b[96;1mSIZE\x1b[0;22m\nweb 1700000000\r\nID 42\n"
       "\x1b[96;1mID\x1b[0;22m \x1b[96;1m43\x1b[0;22m",
       {"NAME SIZE", "ID 43"}},
      {"not_one_document", "{\"t\": 1700000000} A B\n", "{\"t\": 1700000000} A B\n"},
      {"blank_lines_around_header",
       "\n\nA B\n\n",
       "\n\n\x1b[96;1mA\x1b[0;22m \x1b[96;1mB\x1b[0;22m\n\n",
       {"A B"}},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool colors : {false, true}) {
      note_rows(c.noted);
      const std::string whole = layers_whole(c.capture, colors);
      if (!colors) {
        EXPECT_EQ(whole, c.written);
      }
      for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{1} << 20}) {
        std::string streamed;
        size_t pieces = 0;
        note_rows(c.noted);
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
// prints passes JSON, then headers.
std::string big_document() {
  std::string s = "[";
  for (int i = 0; i < 100000; ++i) s += (i ? ",\"" : "\"") + std::to_string(1700000000 + i) + "\"";
  return s + "]";
}

TEST(InstalledLayers, ChainInOrderIntoTheLayerBelow) {
  term::set_colors_for_test(false);
  struct Case {
    std::string printed;
    std::string written;
  } cases[] = {
      // A JSON document keeps its values as they came.
      {"{\"ID\":1700000000,\"s\":\"1700000000\"}", "{\n  \"ID\": 1700000000,\n  \"s\": \"1700000000\"\n}\n"},
      // Plain text: numbers as they came, the noted header row coloured,
      // a log line of capitals as it came.
      {"NAME SIZE\nweb 1073741824 2147483648\nERROR 500 TIMEOUT\n",
       "\x1b[96;1mNAME\x1b[0;22m \x1b[96;1mSIZE\x1b[0;22m\nweb 1073741824 2147483648\nERROR 500 TIMEOUT\n"},
      {"", ""},
      // Larger than a piece: it reaches the layer below in several writes,
      // in order.
      {big_document(), layers_whole(big_document(), false)},
  };
  for (const auto& c : cases) {
    term::set_colors_for_test(false);
    out::push();  // stands in for the real standard output
    install_interceptors();
    output_form::note_header_row("NAME SIZE");
    out::write(c.printed);
    uninstall_interceptors();
    uninstall_interceptors();  // a second undo does nothing
    EXPECT_EQ(out::pop_raw(), c.written) << c.printed;
  }
  EXPECT_EQ(out::depth(), 0u);
  EXPECT_TRUE(term::colors_enabled()) << "the table layer switches colours on";
}

// A payload (a log, a function's result) is shown as the service sent it,
// even where it is one JSON document; blank lines a command writes around a
// document of its own do not make it one.
TEST(InstalledLayers, PayloadPassesTheJsonLayerAsItIs) {
  const std::string log = "{\"b\": 1.50, \"a\": 1700000000}\n";
  const struct Case {
    const char* name;
    std::string payload;  // noted as a payload
    std::string printed;  // printed as any output
    std::string written;
  } cases[] = {
      {"one document", log, "", log},
      {"json lines", log + log, "", log + log},
      {"blank around a document of our own", "\n", log, "{\n  \"a\": 1700000000,\n  \"b\": 1.5\n}\n"},
      {"our document alone", "", log, "{\n  \"a\": 1700000000,\n  \"b\": 1.5\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    term::set_colors_for_test(false);
    out::push();  // stands in for the real standard output
    install_interceptors();
    output_form::note_payload(c.payload);
    out::write(c.payload);
    out::write(c.printed);
    uninstall_interceptors();
    EXPECT_EQ(out::pop_raw(), c.written);
  }
  // The note is the run's: the next installation forgets it.
  term::set_colors_for_test(false);
  out::push();
  install_interceptors();
  out::write(log);
  uninstall_interceptors();
  EXPECT_EQ(out::pop_raw(), "{\n  \"a\": 1700000000,\n  \"b\": 1.5\n}\n");
}

// A command that follows a stream makes the layer live: each line passes
// the table layer as it comes, and what would have been one
// JSON document to re-render passes as the service sent it.
TEST(InstalledLayers, LiveLinesPassTheLayersOneByOne) {
  const struct Case {
    const char* name;
    std::vector<std::string> printed;
    std::string written;
  } cases[] = {
      {"text",
       {"NAME SIZE\nweb 17000", "00000\n", "ERROR 500", " TIMEOUT\n", "tail"},
       "\x1b[96;1mNAME\x1b[0;22m \x1b[96;1mSIZE\x1b[0;22m\nweb 1700000000\nERROR 500 TIMEOUT\ntail"},
      {"one document", {"{\"b\": 1,\n", "\"a\": 1.50}\n"}, "{\"b\": 1,\n\"a\": 1.50}\n"},
      {"json lines",
       {"{\"t\": 1700000000}\n", "{\"t\": 1700000001}\n"},
       "{\"t\": 1700000000}\n{\"t\": 1700000001}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    term::set_colors_for_test(false);
    out::push();  // stands in for the real standard output
    install_interceptors();
    output_form::note_header_row("NAME SIZE");
    ASSERT_TRUE(out::go_live());
    for (const std::string& p : c.printed) out::write(p);
    uninstall_interceptors();
    EXPECT_EQ(out::pop_raw(), c.written);
  }
}

}  // namespace
}  // namespace rz::shell
