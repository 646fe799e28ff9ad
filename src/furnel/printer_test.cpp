/*
 * Tests for Printer, the format names, the exit status map and render_table, run by capturing
 * standard output and error around each call. Colours are off before and after each test, and the
 * few checks of colour turn them on themselves. Expected texts are given byte for byte, so they
 * fix the JSON envelope, the YAML quoting, float printing and the escaping of the service's text.
 */
#include "furnel/printer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <string>

#include "core/output.h"
#include "core/terminal.h"
#include "rpc/call_context.h"
#include "tests/support/capture.h"

namespace rz::furnel {
namespace {

struct Printed {
  std::string out;
  std::string err;
};

// Runs `fn` with standard output and standard error captured.
Printed capture(const std::function<void()>& fn) {
  test::CaptureStderr err;
  // Both streams are captured for the whole run of fn and read once it returns.
  test::CaptureStdout out;
  fn();
  return {out.take(), err.text()};
}

class PrinterTest : public ::testing::Test {
 protected:
  // Colours off, so the expected texts hold no escape codes unless a test asks for them.
  void SetUp() override { term::set_colors_for_test(false); }
  // Also reset afterwards, because a test that turns colours on must not change the tests after
  // it.
  void TearDown() override { term::set_colors_for_test(false); }
};

// A record shaped like the ones the commands print: a field left out of JSON
// when empty, an absent nested record, text that is not valid UTF-8.
Value sample_record() {
  // In JSON, OrgName (""), McpEnabled (false) and Limits (null) are omitted as empty, while
  // Metrics stays as null. The \xff byte is not valid UTF-8.
  return Value::record({
      {"ID", "id", "a1"},
      {"OrgName", "organization_name", "", Omit::WhenEmpty},
      {"ActiveVersion", "active_version", uint32_t{3}},
      {"McpEnabled", "mcp_enabled", false, Omit::WhenEmpty},
      {"Env", "env", Value::map({{"B", "2"}, {"A", "1"}}), Omit::WhenEmpty},
      {"Limits", "limits", Value(), Omit::WhenEmpty},
      {"Metrics", "metrics", Value()},
      {"Logs", "logs", std::string("bad \xff byte")},
  });
}

TEST_F(PrinterTest, FormatIsNormalised) {
  const std::pair<const char*, Format> cases[] = {
      {"json", Format::Json},   {"JSON", Format::Json}, {"Yaml", Format::Yaml}, {"wide", Format::Wide},
      {"table", Format::Table}, {"csv", Format::Table}, {"", Format::Table},    {" json", Format::Table},
  };
  // The last case shows that a leading space is not trimmed.
  for (const auto& [in, want] : cases) EXPECT_EQ(parse_format(in), want) << in;
  // Every name that format_name gives must parse back to its own format.
  for (Format f : {Format::Table, Format::Wide, Format::Json, Format::Yaml}) {
    EXPECT_EQ(parse_format(format_name(f)), f) << format_name(f);
  }
}

TEST_F(PrinterTest, JsonEnvelopeKeepsFieldOrderAndSortsMaps) {
  Printed p = capture([] { ASSERT_FALSE(Printer(Format::Json).output_success(sample_record())); });
  EXPECT_EQ(p.out,
            "{\n"
            "  \"status\": \"success\",\n"
            "  \"data\": {\n"
            "    \"id\": \"a1\",\n"
            "    \"active_version\": 3,\n"
            "    \"env\": {\n"
            "      \"A\": \"1\",\n"
            "      \"B\": \"2\"\n"
            "    },\n"
            "    \"metrics\": null,\n"
            "    \"logs\": \"bad \xef\xbf\xbd byte\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(p.err, "");

  // No value: no data member; message never appears.
  p = capture([] { ASSERT_FALSE(Printer(Format::Json).output_success(Value())); });
  EXPECT_EQ(p.out, "{\n  \"status\": \"success\"\n}\n");
  // An empty list is a value.
  p = capture([] { ASSERT_FALSE(Printer(Format::Json).output_success(Value::list())); });
  EXPECT_EQ(p.out, "{\n  \"status\": \"success\",\n  \"data\": []\n}\n");
}

TEST_F(PrinterTest, YamlWritesEveryFieldUnderItsLowerCasedName) {
  Printed p = capture([] { ASSERT_FALSE(Printer(Format::Yaml).output_success(sample_record())); });
  // YAML writes every field, including those JSON omits, keyed by the first name lowercased:
  // OrgName becomes orgname.
  EXPECT_EQ(p.out,
            "id: a1\n"
            "orgname: \"\"\n"
            "activeversion: 3\n"
            "mcpenabled: false\n"
            "env:\n"
            "  A: \"1\"\n"
            "  B: \"2\"\n"
            "limits: null\n"
            "metrics: null\n"
            "logs: bad \xef\xbf\xbd byte\n");
}

TEST_F(PrinterTest, NilListIsNullInJsonAndEmptyInYaml) {
  const Value v =
      Value::record({{"Empty", "empty", Value::nil_list()}, {"Full", "full", Value::nil_list({"a"})}});
  // A nil list is null in JSON but [] in YAML.
  EXPECT_EQ(to_json(v), "{\n  \"empty\": null,\n  \"full\": [\n    \"a\"\n  ]\n}");
  EXPECT_EQ(to_yaml(v), "empty: []\nfull:\n  - a\n");
}

TEST_F(PrinterTest, YamlQuotesTextThatWouldReadAsAnotherType) {
  const char* texts[] = {"true",
                         "False",
                         "yes",
                         "on",
                         "null",
                         "~",
                         "",
                         "12",
                         "-3.5",
                         "1e3",
                         "0x1F",
                         ".inf",
                         "2023-11-14T22:13:20Z",
                         "a: b",
                         "- x",
                         "#c",
                         "line\nbreak",
                         "  padded",
                         "plain"};
  for (const char* t : texts) {
    Value v = Value::map({{"k", t}});
    YAML::Node doc = YAML::Load(to_yaml(v));
    ASSERT_TRUE(doc["k"].IsScalar()) << t;
    EXPECT_EQ(doc["k"].as<std::string>(), t);
    // Plain scalars resolve by their look; a quoted one carries the "!" tag.
    if (std::string(t) != "plain") {
      // yaml-cpp gives a quoted scalar the "!" tag and a plain scalar "?". Every text except
      // "plain" would read as another type or break the structure, so it must be quoted.
      EXPECT_EQ(doc["k"].Tag(), "!") << "not quoted: " << t;
    }
  }
}

TEST_F(PrinterTest, LongTextsAreWrittenWhole) {
  // Log texts can be long; a date at the start still needs quotes.
  for (const std::string& t : {"2023-11-14 12:00:00 started " + std::string(300000, 'x'),
                               std::string(100, '7'), "log " + std::string(300000, 'y')}) {
    YAML::Node doc = YAML::Load(to_yaml(Value::map({{"logs", t}})));
    EXPECT_EQ(doc["logs"].as<std::string>(), t);
    // The date prefix and the all-digit text would read as other types and need quotes; "log "
    // followed by ys can stay plain.
    EXPECT_EQ(doc["logs"].Tag(), t.rfind("log ", 0) == 0 ? "?" : "!");
  }
}

TEST_F(PrinterTest, TableFormatsPrintTheBareValueAsJson) {
  for (const char* f : {"table", "wide"}) {
    Printed p = capture([f] {
      ASSERT_FALSE(Printer(parse_format(f)).output_success(Value::map({{"b", 1}, {"a", true}})));
    });
    // Table and wide formats print the map's keys sorted, with no envelope.
    EXPECT_EQ(p.out, "{\n  \"a\": true,\n  \"b\": 1\n}\n") << f;
  }
}

TEST_F(PrinterTest, FloatsPrintTheirOwnShortestForm) {
  // Embeddings and scores arrive as 32-bit numbers; widening them must not
  // show the float's binary noise (0.1f is 0.10000000149011612 as a double).
  const Value v = Value::map({{"e", Value::list({0.1f, -2.5f, 1e-7f, 3.4028235e38f})}, {"d", 0.1}});
  EXPECT_EQ(to_yaml(v), "d: 0.1\ne:\n  - 0.1\n  - -2.5\n  - 1e-07\n  - 3.4028235e+38\n");
  Printed p = capture([&] { ASSERT_FALSE(Printer(Format::Table).output_success(v)); });
  EXPECT_EQ(p.out,
            "{\n  \"d\": 0.1,\n  \"e\": [\n    0.1,\n    -2.5,\n    1e-07,\n    3.4028235e+38\n  ]\n}\n");
}

TEST_F(PrinterTest, OutputErrorReportsOnceAndMapsTheExitStatus) {
  const Error not_found = rpc::status_error(grpc::Status(grpc::StatusCode::NOT_FOUND, "app not found"));
  const Error wrapped = Error::wrap("create build failed: ", not_found);
  const Error local("open x: no such file or directory");
  struct Case {
    const char* format;
    Error err;
    std::string want_err;
    int want_status;
  };
  const Case cases[] = {
      {"table", not_found, "Error: app not found\n", 5},
      {"json", not_found, "{\n  \"status\": \"error\",\n  \"error\": \"app not found\"\n}\n", 5},
      {"table", wrapped, "Error: create build failed: rpc error: code = NotFound desc = app not found\n", 5},
      {"yaml", local, "Error: open x: no such file or directory\n", 1},
      {"json", local, "{\n  \"status\": \"error\",\n  \"error\": \"open x: no such file or directory\"\n}\n",
       1},
  };
  for (const auto& c : cases) {
    std::optional<Error> result;
    Printed p = capture([&] { result = Printer(parse_format(c.format)).output_error(c.err); });
    EXPECT_EQ(p.err, c.want_err) << c.format;
    EXPECT_EQ(p.out, "") << c.format;
    EXPECT_EQ(result->exit_status(), c.want_status);
    EXPECT_TRUE(result->is_reported());
    // The returned error's text is the original's, whatever was printed.
    EXPECT_EQ(result->text(), c.err.text()) << "the error's own text travels on";
  }

  term::set_colors_for_test(true);
  Printed p = capture([&] { Printer(Format::Table).output_error(local); });
  // The escape codes come from term::paint with "31"; only the label is coloured, not the message.
  EXPECT_EQ(p.err, "\x1b[31mError:\x1b[0m open x: no such file or directory\n");
}

TEST_F(PrinterTest, ExitStatusMap) {
  // Pairs of gRPC code number and exit status: for example 3 (INVALID_ARGUMENT) gives 2 and 16
  // (UNAUTHENTICATED) gives 3. Every code outside the table, and no code at all, gives 1.
  const std::pair<std::optional<int>, int> cases[] = {
      {3, 2}, {4, 8}, {5, 5}, {6, 6}, {7, 4},  {8, 7},  {13, 10}, {14, 9}, {16, 3},
      {0, 1}, {1, 1}, {2, 1}, {9, 1}, {10, 1}, {11, 1}, {12, 1},  {15, 1}, {std::nullopt, 1},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(grpc_code_to_exit_code(code), want) << code.value_or(-1);

  Error arg = new_arg_error("invalid key \"region\"");
  EXPECT_EQ(arg.exit_status(), 2);
  EXPECT_FALSE(arg.is_reported()) << "the command library shows argument errors with the usage";
}

TEST_F(PrinterTest, TableIsPaddedByDisplayWidthWithATabAfterEveryCell) {
  // A cell's escape sequence is the service's: shown, and measured as shown.
  EXPECT_EQ(render_table({"name", "created_at"}, {{"ab", "x"}, {"日本", "yy"}, {"\x1b[32mok\x1b[0m", ""}}),
            "NAME             \tCREATED AT\t\n"
            "ab               \tx         \t\n"
            "日本             \tyy        \t\n"
            "\\x1b[32mok\\x1b[0m\t          \t\n");
  // With no rows, the output is only the header line.
  EXPECT_EQ(render_table({"A"}, {}), "A\t\n");
  // A row stays one line: a name's line end or tab cannot forge a row, nor
  // a bidi override reverse what follows.
  EXPECT_EQ(render_table({"name", "n"}, {{"k\r\nFAKE\t9", "1"}, {"\u202egnp.exe", "2"}}),
            "NAME         \tN\t\n"
            "k\\r\\nFAKE\\t9 \t1\t\n"
            "\\u202egnp.exe\t2\t\n");
}

TEST_F(PrinterTest, MessageLines) {
  Printed p = capture([] {
    Printer p(Format::Table);
    EXPECT_FALSE(p.success("Set output = json"));
    p.info("Configuration file already exists at /x");
    p.error("boom");
    p.table({"a"}, {{"1"}});
  });
  // The error line goes to standard error; everything else, the table included, goes to standard
  // output.
  EXPECT_EQ(p.out, "OK Set output = json\nInfo: Configuration file already exists at /x\nA\t\n1\t\n");
  EXPECT_EQ(p.err, "Error: boom\n");

  term::set_colors_for_test(true);
  p = capture([] {
    // In JSON format the message lines are still coloured, plain lines; only results and errors
    // use the JSON envelope.
    Printer p(Format::Json);
    (void)p.success("s");
    p.info("i");
  });
  EXPECT_EQ(p.out, "\x1b[32mOK\x1b[0m s\n\x1b[34mInfo:\x1b[0m i\n");
}

// A status message is the server's text: it cannot retitle or clear the
// terminal, nor hide the line it is on.
TEST_F(PrinterTest, MessageLinesAreTerminalSafe) {
  const Error hostile =
      rpc::status_error(grpc::Status(grpc::StatusCode::INTERNAL, "\x1b]0;owned\x07\x1b[2J\rok \xff"));
  Printed p = capture([&] {
    Printer pr(Format::Table);
    (void)pr.output_error(hostile);
    (void)pr.success("app \x1b[8mhidden");
    pr.info(
        "\xc2\x9b"
        "2J");
  });
  // The title-setting OSC sequence, the screen clear, the carriage return and the invalid byte are
  // all written as visible escapes or as U+FFFD.
  EXPECT_EQ(p.err, "Error: \\x1b]0;owned\\a\\x1b[2J\\rok \xef\xbf\xbd\n");
  EXPECT_EQ(p.out, "OK app \\x1b[8mhidden\nInfo: \\u009b2J\n");
}

}  // namespace
}  // namespace rz::furnel
