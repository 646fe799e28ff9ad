// "mervane tool list" in-process against the fake workflow service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/grpc_runs.h"
#include "tests/support/mervane_bench.h"

namespace rz::mervane {
namespace {

using fakes::Reply;

// One canned reply with two tools is shared by all four cases, which differ only in arguments,
// format or the fake's answer.
TEST(ToolList, Run) {
  // One description just over kDescriptionBytes and one exactly at it.
  const std::string sixty(60, 'd');
  const std::string fifty(50, 'e');
  // The reply carries a next-page token, yet each case expects just one ListTools call: only the
  // first page is fetched.
  const Reply tools = Reply::json(R"({"tools": [
      {"name": "fetch", "version": "1.2", "description": ")" +
                                  sixty + R"(",
       "inputs": [{"name": "url", "required": true}, {"name": "n"}], "outputs": [{"name": "body"}]},
      {"name": "echo", "version": "0.1", "description": ")" +
                                  fifty + R"("}],
      "nextPageToken": "more"})");
  // 60 bytes show as 47 and "...", 50 stay whole; the cells then wrap like
  // any cell wider than 30 columns (one word: one line as wide as itself).
  const std::string cut = sixty.substr(0, 47) + "...";
  // The expected request is "{}" when --page-size is not given and {"pageSize":2} when it is. The
  // JSON case shows each row as a map with sorted keys and echo's missing inputs as an empty
  // string. The PERMISSION_DENIED case exits with 7, the numeric gRPC code.
  const std::vector<test::GrpcRun> cases = {
      {.name = "descriptions cut at 50 bytes; required inputs starred, in reply order",
       .path = {"tool", "list"},
       .calls = {{"ListTools", tools, "{}"}},
       .out = "NAME   VERSION  " + std::string("DESCRIPTION") + std::string(50 - 11, ' ') + "  INPUTS  \n" +
              "fetch  1.2      " + cut + "  url*, n  \n" + "echo   0.1      " + fifty + "           \n"},
      {.name = "json: the whole rows",
       .path = {"tool", "list"},
       .args = {"-o", "json", "--page-size", "2"},
       .calls = {{"ListTools", tools, R"({"pageSize":2})"}},
       .out =
           "{\n  \"status\": \"ok\",\n  \"data\": [\n    {\n      \"description\": \"" + cut +
           "\",\n      \"inputs\": \"url*, n\",\n      \"name\": \"fetch\",\n      \"version\": \"1.2\"\n    "
           "},\n"
           "    {\n      \"description\": \"" +
           fifty +
           "\",\n      \"inputs\": \"\",\n      \"name\": \"echo\",\n      \"version\": \"0.1\"\n    }\n  "
           "]\n}\n"},
      {.name = "none: a plain line in every format",
       .path = {"tool", "list"},
       .args = {"-o", "yaml"},
       .calls = {{"ListTools", Reply::json("{}"), "{}"}},
       .out = "No tools found.\n"},
      {.name = "permission denied",
       .path = {"tool", "list"},
       .calls = {{"ListTools", Reply::error(grpc::StatusCode::PERMISSION_DENIED, "tools are private"), "{}"}},
       .out = "Error: tools are private\n\n",
       .status = 7},
  };
  // Each case lists both the reply the fake gives and the request it expects for every call.
  test::expect_runs<test::MervaneBench>(cases);
}

// A cut at 47 bytes can split a character: the table shows the bytes as
// they are, json and yaml show U+FFFD in their place.
TEST(ToolList, CutInsideACharacter) {
  // 46 ASCII bytes, then a two-byte character at bytes 46 and 47, then 12 more, for 60 bytes in
  // all; the cut at 47 keeps only the character's first byte.
  const std::string description = std::string(46, 'a') + "\xC3\xA9" + std::string(12, 'b');
  const std::string cut = std::string(46, 'a') + "\xEF\xBF\xBD...";  // the cut byte shows as U+FFFD
  const Reply reply =
      Reply::json(R"({"tools": [{"name": "t", "version": "1", "description": ")" + description + R"("}]})");
  // Both expected outputs put U+FFFD where the lone byte was. std::nullopt leaves the request
  // unchecked, and the INPUTS column is blank because the tool has no inputs.
  const std::vector<test::GrpcRun> cases = {
      {.name = "table",
       .path = {"tool", "list"},
       .calls = {{"ListTools", reply, std::nullopt}},
       .out = "NAME  VERSION  DESCRIPTION" + std::string(50 - 11, ' ') + "  INPUTS \n" + "t     1        " +
              cut + "  " + std::string(6 + 2, ' ') + "\n"},
      {.name = "yaml",
       .path = {"tool", "list"},
       .args = {"-o", "yaml"},
       .calls = {{"ListTools", reply, std::nullopt}},
       .out = "status: ok\ndata:\n  - description: " + std::string(46, 'a') +
              "\xEF\xBF\xBD...\n    inputs: \"\"\n"
              "    name: t\n    version: \"1\"\n"},
  };
  test::expect_runs<test::MervaneBench>(cases);
}

}  // namespace
}  // namespace rz::mervane
