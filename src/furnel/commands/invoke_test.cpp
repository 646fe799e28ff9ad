// invoke run in process against the fake gateway.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/terminal.h"
#include "tests/support/furnel_bench.h"
#include "tests/support/grpc_runs.h"

namespace rz::furnel {
namespace {

using fakes::Frame;
using fakes::Reply;

// A head frame carrying the given status and execution id.
Frame head(int status, const std::string& id) {
  pb::InvokeResponse r;
  r.mutable_head()->set_status_code(status);
  r.mutable_head()->set_execution_id(id);
  return Frame::of(r);
}

// A body chunk; an empty string gives a frame that invoke_app skips.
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

// The first three lines that every table-form success prints: the success line and the head's two
// fields.
std::string ok_lines(const std::string& id, int status) {
  return "OK Invocation complete\n  Execution ID: " + id + "\n  HTTP Status: " + std::to_string(status) +
         "\n";
}

TEST(Invoke, Run) {
  // Every case invokes acme:fn with the same payload and time limit.
  const std::vector<std::string> invoke = {"invoke", "acme:fn", "-p", R"({"x":1})", "--timeout-ms", "900"};
  // The request as the fake gateway records it in JSON; timeoutMs is a string because protobuf's
  // JSON mapping writes int64 fields as strings.
  const std::string request =
      R"({"organizationName":"acme","appName":"fn","body":"eyJ4IjoxfQ==","timeoutMs":"900"})";
  // The object case splits the body across chunks, one of them empty, to show they are joined
  // before parsing, and the failing-stream case expects empty standard output and exit status 9
  // even though a head and a chunk arrived.
  const std::vector<test::GrpcRun> cases = {
      {.name = "an object: sorted keys, exact integers",
       .path = invoke,
       .calls = {{"Invoke",
                  Reply::stream({head(200, "ex1"), chunk(R"({"b":1,)"), chunk(""),
                                 chunk(R"("a":[1,2],"id":12345678901234567890})"), trailer(12, 44)}),
                  request}},
       .out = ok_lines("ex1", 200) +
              "\n  Result:\n    {\n      \"a\": [\n        1,\n        2\n      ],\n      \"b\": 1,\n"
              "      \"id\": 12345678901234567890\n    }\n  Duration: 12ms\n"},
      {.name = "an array keeps its order and spelling",
       .path = invoke,
       .calls = {{"Invoke", Reply::stream({head(200, "ex1"), chunk(R"([3, 1.50, {"z": [], "y": {}}])")}),
                  request}},
       .out = ok_lines("ex1", 200) +
              "\n  Result:\n    [\n      3,\n      1.50,\n      {\n        \"z\": [],\n      "
              "  \"y\": {}\n      }\n"
              "    ]\n"},
      {.name = "a JSON string",
       .path = invoke,
       .calls = {{"Invoke", Reply::stream({chunk(R"("hi")")}), request}},
       .out = ok_lines("", 0) + "\n  Result:\n    \"hi\"\n"},
      {.name = "null prints an empty object",
       .path = invoke,
       .calls = {{"Invoke", Reply::stream({chunk("null")}), request}},
       .out = ok_lines("", 0) + "\n  Result:\n    {}\n"},
      {.name = "text",
       .path = invoke,
       .calls = {{"Invoke", Reply::stream({head(500, "ex2"), chunk("{oops")}), request}},
       .out = ok_lines("ex2", 500) + "\n  Result:\n    {oops\n"},
      {.name = "a later head and trailer win",
       .path = invoke,
       .calls = {{"Invoke", Reply::stream({head(100, "a"), trailer(1, 1), head(201, "b"), trailer(7, 0)}),
                  request}},
       .out = ok_lines("b", 201) + "  Duration: 7ms\n"},
      {.name = "json: the body is text",
       .path = invoke,
       .args = {"-o", "json"},
       .calls = {{"Invoke", Reply::stream({head(200, "ex1"), chunk(R"({"b":1})"), trailer(12, 7)}), request}},
       .out = "{\n  \"status\": \"success\",\n  \"data\": {\n    \"body\": \"{\\\"b\\\":1}\",\n    "
              "\"duration_ms\": "
              "12,\n"
              "    \"execution_id\": \"ex1\",\n    \"status_code\": 200,\n    \"total_body_bytes\": 7\n  "
              "}\n}\n"},
      {.name = "yaml without a trailer",
       .path = invoke,
       .args = {"-o", "yaml"},
       .calls = {{"Invoke", Reply::stream({head(200, "ex1")}), request}},
       .out = "body: \"\"\nexecution_id: ex1\nstatus_code: 200\n"},
      {.name = "a stream failing after a chunk prints nothing",
       .path = invoke,
       .calls = {{"Invoke",
                  Reply::stream({head(200, "ex1"), chunk("partial")},
                                grpc::Status(grpc::StatusCode::UNAVAILABLE, "reset")),
                  request}},
       .err = "Error: reset\n",
       .status = 9},
  };
  test::expect_runs<test::FurnelBench>(cases);
}

// Covers both colour paths: the error prefix is coloured, and an object result gets escape
// sequences around keys, string values and null.
TEST(Invoke, ObjectResultIsColouredWhenColoursAreOn) {
  test::FurnelBench b;
  b.server.on("Invoke", Reply::stream({chunk(R"({"k":"v","n":null})")}));
  // Colours are switched off again right after each run so that other tests see plain output.
  term::set_colors_for_test(true);
  // Uses the alias call with a bare app name and an unreadable payload file, so the run fails on
  // the file before any call, as the empty call list confirms.
  test::TreeRun r = b.run({"call"}, {"fn", "-f", "/nonexistent"});
  term::set_colors_for_test(false);
  EXPECT_EQ(
      r.err_after_banner,
      "\x1b[31mError:\x1b[0m failed to read payload file: open /nonexistent: No such file or directory\n");
  EXPECT_TRUE(b.server.calls().empty());

  term::set_colors_for_test(true);
  // No -p or -f this time, so the default payload is sent.
  r = b.run({"call"}, {"fn"});
  term::set_colors_for_test(false);
  // With no head frame, the execution id prints empty and the status prints as 0.
  EXPECT_EQ(r.out,
            "\x1b[32mOK\x1b[0m Invocation complete\n  Execution ID: \n  HTTP Status: 0\n\n  Result:\n    {\n"
            "      \x1b[94m\"k\": \x1b[0m\x1b[36m\"v\"\x1b[0m,\n      \x1b[94m\"n\": "
            "\x1b[0m\x1b[30mnull\x1b[0m\n    }\n");
  // The recorded request has no organizationName or timeoutMs: with an id that has no org part and
  // no timeout flag, those fields stay empty and are left out of the JSON.
  EXPECT_EQ(b.server.calls("Invoke")[0].request_json(), R"({"appName":"fn","body":"e30="})");
}

}  // namespace
}  // namespace rz::furnel
