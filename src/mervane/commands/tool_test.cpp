// "mervane tool list" in-process against the fake workflow service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/mervane_bench.h"

namespace rz::mervane {
namespace {

using fakes::Reply;

TEST(ToolList, Run) {
  const std::string sixty(60, 'd');
  const std::string fifty(50, 'e');
  const Reply tools = Reply::json(R"({"tools": [
      {"name": "fetch", "version": "1.2", "description": ")" +
                                  sixty + R"(",
       "inputs": [{"name": "url", "required": true}, {"name": "n"}], "outputs": [{"name": "body"}]},
      {"name": "echo", "version": "0.1", "description": ")" +
                                  fifty + R"("}],
      "nextPageToken": "more"})");
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> args;
    std::string request;
    std::string out;
    int status;
  };
  // 60 bytes show as 47 and "...", 50 stay whole; the cells then wrap like
  // any cell wider than 30 columns (one word: one line as wide as itself).
  const std::string cut = sixty.substr(0, 47) + "...";
  const Case cases[] = {
      {"descriptions cut at 50 bytes; required inputs starred, in reply order",
       tools,
       {},
       "{}",
       "NAME   VERSION  " + std::string("DESCRIPTION") + std::string(50 - 11, ' ') + "  INPUTS  \n" +
           "fetch  1.2      " + cut + "  url*, n  \n" + "echo   0.1      " + fifty + "           \n",
       0},
      {"json: the whole rows",
       tools,
       {"-o", "json", "--page-size", "2"},
       R"({"pageSize":2})",
       "{\n  \"status\": \"ok\",\n  \"data\": [\n    {\n      \"description\": \"" + cut +
           "\",\n      \"inputs\": \"url*, n\",\n      \"name\": \"fetch\",\n      \"version\": \"1.2\"\n    "
           "},\n"
           "    {\n      \"description\": \"" +
           fifty +
           "\",\n      \"inputs\": \"\",\n      \"name\": \"echo\",\n      \"version\": \"0.1\"\n    }\n  "
           "]\n}\n",
       0},
      {"none: a plain line in every format", Reply::json("{}"), {"-o", "yaml"}, "{}", "No tools found.\n", 0},
      {"permission denied",
       Reply::error(grpc::StatusCode::PERMISSION_DENIED, "tools are private"),
       {},
       "{}",
       "Error: tools are private\n\n",
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MervaneBench b;
    b.server.on("ListTools", c.reply);
    test::TreeRun r = b.run({"tool", "list"}, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err_after_banner, "");
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(b.server.verify(), "");
    ASSERT_EQ(b.server.calls("ListTools").size(), 1u);
    EXPECT_EQ(b.server.calls("ListTools")[0].request_json(), c.request);
  }
}

// A cut at 47 bytes can split a character: the table shows the bytes as
// they are, json and yaml show U+FFFD in their place.
TEST(ToolList, CutInsideACharacter) {
  const std::string description = std::string(46, 'a') + "\xC3\xA9" + std::string(12, 'b');
  const std::string cut = std::string(46, 'a') + "\xC3...";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{},
       "NAME  VERSION  DESCRIPTION" + std::string(50 - 11, ' ') + "  INPUTS \n" + "t     1        " + cut +
           "  " + std::string(6 + 2, ' ') + "\n"},
      {{"-o", "yaml"},
       "status: ok\ndata:\n  - description: " + std::string(46, 'a') +
           "\xEF\xBF\xBD...\n    inputs: \"\"\n"
           "    name: t\n    version: \"1\"\n"},
  };
  for (const Case& c : cases) {
    test::MervaneBench b;
    b.server.on("ListTools", Reply::json(R"({"tools": [{"name": "t", "version": "1", "description": ")" +
                                         description + R"("}]})"));
    test::TreeRun r = b.run({"tool", "list"}, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status, 0);
  }
}

}  // namespace
}  // namespace rz::mervane
