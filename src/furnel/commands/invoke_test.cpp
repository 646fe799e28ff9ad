// invoke run in process against the fake gateway.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/terminal.h"
#include "tests/support/furnel_bench.h"

namespace rz::furnel {
namespace {

using fakes::Frame;
using fakes::Reply;

Frame head(int status, const std::string& id) {
  pb::InvokeResponse r;
  r.mutable_head()->set_status_code(status);
  r.mutable_head()->set_execution_id(id);
  return Frame::of(r);
}

Frame chunk(const std::string& data) {
  pb::InvokeResponse r;
  r.set_chunk(data);
  return Frame::of(r);
}

Frame trailer(int64_t duration_ms, int64_t total) {
  pb::InvokeResponse r;
  r.mutable_trailer()->set_duration_ms(duration_ms);
  r.mutable_trailer()->set_total_body_bytes(total);
  return Frame::of(r);
}

std::string ok_lines(const std::string& id, int status) {
  return "OK Invocation complete\n  Execution ID: " + id + "\n  HTTP Status: " + std::to_string(status) +
         "\n";
}

TEST(Invoke, Run) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Reply reply;
    std::string out, err;
    int status;
  };
  const Case cases[] = {
      {"an object: sorted keys, exact integers",
       {},
       Reply::stream({head(200, "ex1"), chunk(R"({"b":1,)"), chunk(""),
                      chunk(R"("a":[1,2],"id":12345678901234567890})"), trailer(12, 44)}),
       ok_lines("ex1", 200) +
           "\n  Result:\n    {\n      \"a\": [\n        1,\n        2\n      ],\n      \"b\": 1,\n"
           "      \"id\": 12345678901234567890\n    }\n  Duration: 12ms\n",
       "",
       0},
      {"an array keeps its order and spelling",
       {},
       Reply::stream({head(200, "ex1"), chunk(R"([3, 1.50, {"z": [], "y": {}}])")}),
       ok_lines("ex1", 200) + "\n  Result:\n    [\n      3,\n      1.50,\n      {\n        \"z\": [],\n      "
                              "  \"y\": {}\n      }\n"
                              "    ]\n",
       "",
       0},
      {"a JSON string",
       {},
       Reply::stream({chunk(R"("hi")")}),
       ok_lines("", 0) + "\n  Result:\n    \"hi\"\n",
       "",
       0},
      {"null prints an empty object",
       {},
       Reply::stream({chunk("null")}),
       ok_lines("", 0) + "\n  Result:\n    {}\n",
       "",
       0},
      {"text",
       {},
       Reply::stream({head(500, "ex2"), chunk("{oops")}),
       ok_lines("ex2", 500) + "\n  Result:\n    {oops\n",
       "",
       0},
      {"a later head and trailer win",
       {},
       Reply::stream({head(100, "a"), trailer(1, 1), head(201, "b"), trailer(7, 0)}),
       ok_lines("b", 201) + "  Duration: 7ms\n",
       "",
       0},
      {"json: the body is text",
       {"-o", "json"},
       Reply::stream({head(200, "ex1"), chunk(R"({"b":1})"), trailer(12, 7)}),
       "{\n  \"status\": \"success\",\n  \"data\": {\n    \"body\": \"{\\\"b\\\":1}\",\n    \"duration_ms\": "
       "12,\n"
       "    \"execution_id\": \"ex1\",\n    \"status_code\": 200,\n    \"total_body_bytes\": 7\n  }\n}\n",
       "",
       0},
      {"yaml without a trailer",
       {"-o", "yaml"},
       Reply::stream({head(200, "ex1")}),
       "body: \"\"\nexecution_id: ex1\nstatus_code: 200\n",
       "",
       0},
      {"a stream failing after a chunk prints nothing",
       {},
       Reply::stream({head(200, "ex1"), chunk("partial")},
                     grpc::Status(grpc::StatusCode::UNAVAILABLE, "reset")),
       "",
       "Error: reset\n",
       9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FurnelBench b;
    b.server.on("Invoke", c.reply);
    std::vector<std::string> args = {"acme:fn", "-p", R"({"x":1})", "--timeout-ms", "900"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::TreeRun r = b.run({"invoke"}, args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err_after_banner, c.err);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(b.server.verify(), "");
    auto calls = b.server.calls("Invoke");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request_json(),
              R"({"organizationName":"acme","appName":"fn","body":"eyJ4IjoxfQ==","timeoutMs":"900"})");
  }
}

TEST(Invoke, ObjectResultIsColouredWhenColoursAreOn) {
  test::FurnelBench b;
  b.server.on("Invoke", Reply::stream({chunk(R"({"k":"v","n":null})")}));
  term::set_colors_for_test(true);
  test::TreeRun r = b.run({"call"}, {"fn", "-f", "/nonexistent"});
  term::set_colors_for_test(false);
  EXPECT_EQ(
      r.err_after_banner,
      "\x1b[31mError:\x1b[0m failed to read payload file: open /nonexistent: No such file or directory\n");
  EXPECT_TRUE(b.server.calls().empty());

  term::set_colors_for_test(true);
  r = b.run({"call"}, {"fn"});
  term::set_colors_for_test(false);
  EXPECT_EQ(r.out,
            "\x1b[32mOK\x1b[0m Invocation complete\n  Execution ID: \n  HTTP Status: 0\n\n  Result:\n    {\n"
            "      \x1b[94m\"k\": \x1b[0m\x1b[36m\"v\"\x1b[0m,\n      \x1b[94m\"n\": "
            "\x1b[0m\x1b[30mnull\x1b[0m\n    }\n");
  EXPECT_EQ(b.server.calls("Invoke")[0].request_json(), R"({"appName":"fn","body":"e30="})");
}

}  // namespace
}  // namespace rz::furnel
