// The vector tree's output forms: the table layout and the plain JSON form
// of Milvus replies.
#include "lumbra/printer.h"

#include <gtest/gtest.h>

#include <limits>

#include "milvus/milvus.pb.h"
#include "rpc/record_json.h"
#include "tests/support/capture.h"

namespace rz::lumbra {
namespace {

TEST(TableHeader, Words) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Result ID", "RESULT ID"},
      {"collection_name", "COLLECTION NAME"},
      {"  padded_ ", "PADDED"},
      {"v1.2", "V1.2"},    // digits both sides
      {"a.b", "A B"},      // letters
      {"1.x", "1 X"},      // one side only
      {"end.", "END"},     // letter before, end after: replaced, then trimmed
      {"3.", "3."},        // digit and end
      {".5", ".5"},        // start and digit
      {"x _.1", "X  .1"},  // blank (from "_") and digit
  };
  for (const auto& c : cases) EXPECT_EQ(table_header(c.in), c.out) << c.in;
}

TEST(RenderTable, Layout) {
  EXPECT_EQ(render_table({"Status", "Reason"}, {{"true", "[]"}}), "STATUS\tREASON \ntrue  \t[]    \t\n");
  EXPECT_EQ(render_table({"Collection Name"}, {}), "COLLECTION NAME \n");
  // Widths in display columns: a wide character takes two.
  EXPECT_EQ(render_table({"Result ID", "Score"}, {{"日本", "0.500000"}, {"abcdefghijk", "1.000000"}}),
            "RESULT ID  \tSCORE    \n"
            "日本       \t0.500000\t\n"
            "abcdefghijk\t1.000000\t\n");
  // One line per row whatever an id holds: line ends, tabs and bidi
  // overrides show as escapes.
  EXPECT_EQ(render_table({"Result ID", "Score"}, {{"a\nFAKE\t9", "1"}, {"\u202e1", "2"}}),
            "RESULT ID \tSCORE \n"
            "a\\nFAKE\\t9\t1    \t\n"
            "\\u202e1   \t2    \t\n");
}

std::string Json(const google::protobuf::Message& m) {
  auto text = rpc::record_json(m);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

TEST(JsonForm, MilvusReplies) {
  namespace mv = milvus::proto::milvus;
  namespace ms = milvus::proto::schema;

  mv::DescribeCollectionResponse described;
  described.set_collectionid(9007199254740993LL);
  described.mutable_status();  // present, every field zero
  EXPECT_EQ(Json(described), "{\n  \"status\": {},\n  \"collectionID\": 9007199254740993\n}");

  mv::CheckHealthResponse health;
  health.set_ishealthy(true);
  EXPECT_EQ(Json(health), "{\n  \"isHealthy\": true\n}");

  ms::FieldData field;
  field.set_type(ms::VarChar);
  field.set_field_name("id");
  field.mutable_scalars()->mutable_string_data()->add_data("a<b");
  EXPECT_EQ(Json(field),
            "{\n"
            "  \"type\": 21,\n"
            "  \"field_name\": \"id\",\n"
            "  \"Field\": {\n"
            "    \"Scalars\": {\n"
            "      \"Data\": {\n"
            "        \"StringData\": {\n"
            "          \"data\": [\n"
            "            \"a\\u003cb\"\n"
            "          ]\n"
            "        }\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");

  // A oneof with no case set is written, as null.
  EXPECT_EQ(Json(ms::IDs()), "{\n  \"IdField\": null\n}");
}

TEST(Printer, ReplyThatCannotBeRenderedPrintsOnlyTheLineEnd) {
  milvus::proto::milvus::SearchResults results;
  results.mutable_results()->add_scores(std::numeric_limits<float>::quiet_NaN());
  test::CaptureStdout out;
  Printer p(Format::Json);
  EXPECT_FALSE(p.reply(results));
  EXPECT_EQ(out.take(), "\n");
}

TEST(Printer, FailureIsOneLineAndStatusOne) {
  Printer p(Format::Table, [](std::string_view) {});
  Error e = p.failure("Failed to check health: down");
  EXPECT_EQ(e.text(), "Failed to check health: down");
  EXPECT_EQ(e.exit_status(), 1);
  EXPECT_TRUE(e.is_reported());
  EXPECT_EQ(exit_status_for(14), 1);
  EXPECT_EQ(parse_format("json"), Format::Json);
  EXPECT_EQ(parse_format("JSON"), Format::Table);
  EXPECT_EQ(parse_format(""), Format::Table);
}

// Failure and status lines carry the server's text: it cannot retitle or
// clear the terminal.
TEST(Printer, LinesAreTerminalSafe) {
  test::CaptureStdout out;
  Printer p(Format::Table);
  (void)p.failure("Failed to check health: \x1b]0;owned\x07\x1b[2J\rok \xff");
  (void)p.line(
      "Remote lumbra cluster version: v2\xc2\x9b"
      "1m");
  EXPECT_EQ(out.take(),
            "Failed to check health: \\x1b]0;owned\\a\\x1b[2J\\rok \xef\xbf\xbd\n"
            "Remote lumbra cluster version: v2\\u009b1m\n");
}

}  // namespace
}  // namespace rz::lumbra
