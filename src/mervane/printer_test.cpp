// The workflow printer's pure parts: tables, JSON, formats, exit statuses,
// and what each print call writes where.
#include "mervane/printer.h"

#include <gtest/gtest.h>

#include "core/terminal.h"
#include "rpc/call_context.h"
#include "tests/support/capture.h"

namespace rz::mervane {
namespace {

// Case is ignored, and every unknown name, the empty one included, gives Table.
TEST(Printer, ParseFormatAndExitStatus) {
  EXPECT_EQ(parse_format("JSON"), Format::Json);
  EXPECT_EQ(parse_format("Yaml"), Format::Yaml);
  EXPECT_EQ(parse_format("wide"), Format::Wide);
  EXPECT_EQ(parse_format("xml"), Format::Table);
  EXPECT_EQ(parse_format(""), Format::Table);

  // Only 0, 3, 5, 6, 7, 14 and 16 keep their number; neighbours such as 4, 13, 15 and 17 check
  // that nothing between them passes, and no code gives 1.
  const std::pair<std::optional<int>, int> codes[] = {
      {std::nullopt, 1}, {0, 0},   {1, 1},  {2, 1},   {3, 3},  {4, 1}, {5, 5}, {6, 6}, {7, 7}, {8, 1},
      {13, 1},           {14, 14}, {15, 1}, {16, 16}, {17, 1},
  };
  for (const auto& [code, status] : codes)
    EXPECT_EQ(grpc_code_to_exit_code(code), status) << code.value_or(-1);
}

TEST(Printer, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
    std::string out;
    // Set only where a column holds our own colour escapes, so those cells are measured and shown
    // as given.
    std::optional<size_t> painted = std::nullopt;
  };
  // Filling each line first would leave "ddd eeeeeeeeee fffffff" (22 of 30)
  // after a full first line; the least raggedness balances the first two.
  const std::string words = "aaaaaaaaaaaa bbbbbbbbbbbb cccc ddd eeeeeeeeee fffffff ggggggggggg";
  // Wider than the 30-column limit, so wrap_words raises the limit to its width and keeps it
  // whole.
  const std::string word40(40, 'w');
  // In the first case column one is 6 wide (longer): NAME is padded to 6 plus two blanks, and the
  // last header gets one. In the painted case the coloured ok counts 2 columns against failed's 6,
  // so four blanks of padding and two of gap follow the reset, while the two Japanese characters
  // count as 4 columns.
  const Case cases[] = {
      {"layout: two blanks after each cell, one after the header's last",
       {"name", "draft_status"},
       {{"a", "ok"}, {"longer", "x"}},
       "NAME    DRAFT STATUS \na       ok            \nlonger  x             \n"},
      {"dots: kept between digits or blanks, else blanks; trimmed",
       {"v1.2", "a.b", ".x."},
       {},
       "V1.2  A B  X \n"},
      {"a long cell wraps at 30 columns with the least raggedness",
       {"D"},
       {{words}},
       "D" + std::string(27, ' ') +
           "\naaaaaaaaaaaa bbbbbbbbbbbb    \ncccc ddd eeeeeeeeee fffffff  \n"
           "ggggggggggg" +
           std::string(18, ' ') + "\n"},
      {"the last line is free: a cell of 45 columns fills its first line",
       {"D"},
       {{"alpha beta gamma delta epsilon zeta eta theta"}},
       "D" + std::string(30, ' ') + "\nalpha beta gamma delta epsilon  \nzeta eta theta" +
           std::string(18, ' ') + "\n"},
      {"a single long word stays whole and widens its column",
       {"D", "E"},
       {{word40, "x"}},
       "D" + std::string(39, ' ') + "  E \n" + word40 + "  x  \n"},
      {"colour escapes of the painted column and wide characters are measured by what shows",
       {"S", "T"},
       {{"\x1b[32mok\x1b[0m", "日本"}, {"failed", "x"}},
       "S       T    \n\x1b[32mok\x1b[0m      日本  \nfailed  x     \n",
       0},
      {"control characters of other columns show as escapes",
       {"S", "T"},
       {{"\x1b[32mok\x1b[0m", "\x1b]0;x\x07"}},
       "S                  T          \n\\x1b[32mok\\x1b[0m  \\x1b]0;x\\a  \n"},
      {"a row stays one line: newline, tab and bidi controls of a cell show as escapes",
       {"A", "B"},
       {{"one\ntwo\tFAKE", "x"}, {"\u202egnp.exe", "y"}},
       "A               B \none\\ntwo\\tFAKE  x  \n\\u202egnp.exe   y  \n"},
  };
  // Each case names itself in the trace, so a failure shows which layout rule broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_table(c.headers, c.rows, c.painted), c.out);
  }
}

TEST(Printer, Json) {
  Value v = Value::map({{"b", 3.0}, {"a", "<&>"}, {"c", 2.5}, {"d", Value::list()}});
  EXPECT_EQ(render_json(v),
            "{\n  \"a\": \"\\u003c\\u0026\\u003e\",\n  \"b\": 3,\n  \"c\": 2.5,\n  \"d\": []\n}");
  // An invalid UTF-8 byte comes out as the replacement character U+FFFD.
  EXPECT_EQ(render_json(Value(std::string("bad \xff byte"))), "\"bad \xEF\xBF\xBD byte\"");
}

// Plain output goes to the output stack; colour lines to the real standard
// output (captured here because MCP-style capture is on).
TEST(Printer, WhatGoesWhere) {
  // Colours on so the Table case shows SGR wrapping; real writes are captured so colour lines
  // reach the same capture as plain output.
  term::set_colors_for_test(true);
  out::set_real_writes_captured(true);
  struct Case {
    Format format;
    std::string success, error;
  };
  const Case cases[] = {
      {Format::Table, "\x1b[32m✓ done\n\x1b[0m\n", "\x1b[31mError: not there\n\x1b[0m\n"},
      {Format::Json, "{\n  \"status\": \"ok\",\n  \"data\": \"done\"\n}\n",
       "{\n  \"status\": \"error\",\n  \"error\": \"not there\"\n}\n"},
      {Format::Yaml, "status: ok\ndata: done\n", "status: error\nerror: not there\n"},
  };
  for (const Case& c : cases) {
    // A fresh printer per format, with success and error captured apart so each check sees only
    // its own output.
    Printer p(c.format);
    {
      test::CaptureStdout out;
      // An empty Status means success returned no error.
      EXPECT_FALSE(p.success("done").has_value());
      // In Table the reset follows the line's newline, and the empty plain line comes after it.
      EXPECT_EQ(out.take(), c.success);
    }
    {
      test::CaptureStdout out;
      // Every format prints only the status description, and the returned error takes exit status
      // 5 from grpc_code_to_exit_code.
      Error e = p.output_error(rpc::status_error(grpc::Status(grpc::StatusCode::NOT_FOUND, "not there")));
      EXPECT_EQ(out.take(), c.error);
      EXPECT_EQ(e.exit_status(), 5);
      EXPECT_TRUE(e.is_reported());
      // The returned error keeps the whole status text, though only its description was printed.
      EXPECT_EQ(e.text(), "rpc error: code = NotFound desc = not there");
    }
  }
  {
    // No rows: null in JSON, an empty sequence in YAML.
    test::CaptureStdout out;
    // No rows in JSON gives data null rather than an empty list.
    Printer(Format::Json).table({"DRAFT STATUS"}, {});
    // The extra cell has no header and is dropped, since only as many cells as headers are set;
    // the key is the lower-cased header.
    Printer(Format::Yaml).table({"DRAFT STATUS"}, {{"ok", "extra"}});
    EXPECT_EQ(out.take(),
              "{\n  \"status\": \"ok\",\n  \"data\": null\n}\nstatus: ok\ndata:\n  - draft status: ok\n");
  }
  // Both switches go back off, so later tests print uncoloured and uncaptured.
  out::set_real_writes_captured(false);
  term::set_colors_for_test(false);
}

// Colour lines carry the server's text (errors, step names, reasons): it
// cannot retitle or clear the terminal.
TEST(Printer, ColourLinesAreTerminalSafe) {
  // Colours off, so only the escaped forms of the server's controls appear in the expected text.
  term::set_colors_for_test(false);
  out::set_real_writes_captured(true);
  {
    test::CaptureStdout out;
    Printer p(Format::Table);
    (void)p.output_error(
        rpc::status_error(grpc::Status(grpc::StatusCode::INTERNAL, "\x1b]0;owned\x07\x1b[2J\rok \xff")));
    // Colour lines use terminal_safe without the Cell setting: ESC shows escaped, but the tab
    // stays a real tab, unlike in table cells.
    p.colour_line(Colour::Cyan, "  \xe2\x86\x92 Step 1: \x1b[8mhidden\tx");
    // The error line is followed by the empty plain line, and the 0xff byte becomes the
    // replacement character.
    EXPECT_EQ(out.take(),
              "Error: \\x1b]0;owned\\a\\x1b[2J\\rok \xef\xbf\xbd\n\n"
              "  \xe2\x86\x92 Step 1: \\x1b[8mhidden\tx\n");
  }
  // Real writes go back to uncaptured for later tests.
  out::set_real_writes_captured(false);
}

}  // namespace
}  // namespace rz::mervane
