// furnel models run in-process against the fake gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/furnel_bench.h"
#include "tests/support/scoped.h"

namespace rz::furnel {
namespace {

using fakes::Frame;
using fakes::Reply;
using test::TempDir;
using ::testing::StartsWith;

// One bench per test; server is a reference into it, so it must be declared after b in order to
// bind to an already constructed member.
class ModelsTest : public ::testing::Test {
 protected:
  test::FurnelBench b;
  fakes::ComputeServer& server = b.server;
};

// kModel as the JSON record the printer writes, unindented.
const std::string kModelJson =
    "{\n"
    "  \"id\": \"m1\",\n"
    "  \"object\": \"\",\n"
    "  \"created\": 1700000000,\n"
    "  \"owned_by\": \"acme\",\n"
    "  \"name\": \"\",\n"
    "  \"description\": \"\",\n"
    "  \"family\": \"\",\n"
    "  \"architecture\": \"\",\n"
    "  \"input_modality\": \"\",\n"
    "  \"output_modality\": \"\",\n"
    "  \"task\": \"\",\n"
    "  \"tags\": [\n"
    "    \"chat\",\n"
    "    \"yes\"\n"
    "  ],\n"
    "  \"category\": [],\n"
    "  \"billing_mode\": \"\",\n"
    "  \"parameters\": \"\",\n"
    "  \"context_window\": 131072,\n"
    "  \"quantization\": \"\",\n"
    "  \"precision\": \"\",\n"
    "  \"languages\": [],\n"
    "  \"performance\": {\n"
    "    \"inference_ms\": 0,\n"
    "    \"tokens_per_second\": 40,\n"
    "    \"throughput\": \"\"\n"
    "  },\n"
    "  \"use_cases\": []\n"
    "}";

// `text` with every line after the first indented by `indent`.
std::string indented(const std::string& text, const std::string& indent) {
  // For example, "{\n  x\n}" with four spaces becomes "{\n      x\n    }"; the first line is left
  // alone because the caller already places it after its own indentation.
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

TEST_F(ModelsTest, Run) {
  TempDir cwd;
  // The length 6 is needed because the literal holds a NUL byte, which would otherwise end the
  // string early.
  cwd.write("audio.wav", std::string("RIFF\0\x01", 6));
  // The working directory is the temp dir, so transcribe's default --file audio.wav is found
  // there.
  test::ScopedCwd in(cwd.path());

  // One command run: a set reply means exactly one call to method, with request as its JSON; no
  // reply means the command must fail before calling.
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after "models"
    const char* method;
    std::optional<Reply> reply;  // none: no call
    std::string request;
    std::string out;
    std::string err;  // the first line(s); usage may follow a failure
    int status;
  };
  // In these frames, a choice without a delta and a delta holding only reasoningContent and
  // toolCalls print nothing, so content and refusal give "Hel" + "lo" + "!" and the run prints
  // "Hello!\n".
  const std::vector<Frame> chat = {
      Frame::of_json(R"({"choices": [{"delta": {"role": "assistant", "content": "Hel"}}]})"),
      Frame::of_json(R"({"choices": [{"index": 0}, {"index": 1, "delta": {"content": "lo"}}]})"),
      Frame::of_json(R"({"choices": [{"delta": {"reasoningContent": "hmm", "toolCalls": [{"id": "t"}]}}]})"),
      Frame::of_json(R"({"choices": [{"delta": {"refusal": "!"}, "finishReason": "stop"}], "usage": {}})"),
  };
  // The int64 fields arrive as JSON strings, as protobuf's JSON mapping writes them, yet
  // kModelJson shows them as numbers; fields absent here print as empty values, and performance
  // fills inference_ms with 0.
  const std::string kModel = R"({"id": "m1", "ownedBy": "acme", "created": "1700000000",
      "tags": ["chat", "yes"], "contextWindow": "131072", "performance": {"tokensPerSecond": 40}})";
  // The cases also show that list accepts extra arguments, that get without data prints empty
  // fields, that chat prints plain text even with -o json, that YAML quotes yes so it stays a
  // string, and that infer keeps printing after a chunk marked done.
  const Case cases[] = {
      {"list",
       {"list", "extra"},
       "ListModels",
       Reply::json(R"({"data": [{"id": "m1", "ownedBy": "acme"}, {"id": "m2"}]})"),
       "{}",
       "Models:\n - m1 (acme)\n - m2 ()\n",
       "",
       0},
      {"list nothing, json",
       {"list", "-o", "json"},
       "ListModels",
       Reply::json("{}"),
       "{}",
       "{\n  \"status\": \"success\",\n  \"data\": []\n}\n",
       "",
       0},
      {"list json",
       {"list", "-o", "json"},
       "ListModels",
       Reply::json(R"({"data": [)" + kModel + "]}"),
       "{}",
       "{\n  \"status\": \"success\",\n  \"data\": [\n    " + indented(kModelJson, "    ") + "\n  ]\n}\n",
       "",
       0},
      {"list yaml",
       {"list", "-o", "yaml"},
       "ListModels",
       Reply::json(R"({"data": [)" + kModel + "]}"),
       "{}",
       "- id: m1\n"
       "  object: \"\"\n"
       "  created: 1700000000\n"
       "  owned_by: acme\n"
       "  name: \"\"\n"
       "  description: \"\"\n"
       "  family: \"\"\n"
       "  architecture: \"\"\n"
       "  input_modality: \"\"\n"
       "  output_modality: \"\"\n"
       "  task: \"\"\n"
       "  tags:\n"
       "    - chat\n"
       "    - \"yes\"\n"
       "  category: []\n"
       "  billing_mode: \"\"\n"
       "  parameters: \"\"\n"
       "  context_window: 131072\n"
       "  quantization: \"\"\n"
       "  precision: \"\"\n"
       "  languages: []\n"
       "  performance:\n"
       "    inference_ms: 0\n"
       "    tokens_per_second: 40\n"
       "    throughput: \"\"\n"
       "  use_cases: []\n",
       "",
       0},
      {"get json",
       {"get", "m1", "-o", "json"},
       "GetModel",
       Reply::json(R"({"data": )" + kModel + "}"),
       R"({"model":"m1"})",
       "{\n  \"status\": \"success\",\n  \"data\": " + indented(kModelJson, "  ") + "\n}\n",
       "",
       0},
      {"get",
       {"get", "m"},
       "GetModel",
       Reply::json(R"({"data": {"id": "m", "ownedBy": "acme"}})"),
       R"({"model":"m"})",
       "Model: m\nOwned By: acme\n",
       "",
       0},
      {"get without data",
       {"get", "m"},
       "GetModel",
       Reply::json("{}"),
       R"({"model":"m"})",
       "Model: \nOwned By: \n",
       "",
       0},
      {"get not found",
       {"get", "m"},
       "GetModel",
       Reply::error(grpc::StatusCode::NOT_FOUND, "nope"),
       R"({"model":"m"})",
       "",
       "Error: rpc error: code = NotFound desc = nope\nUsage:",
       1},
      {"get without argument",
       {"get"},
       "GetModel",
       std::nullopt,
       "",
       "",
       "Error: accepts 1 arg(s), received 0\n",
       1},
      {"chat",
       {"chat", "m", "-o", "json"},
       "StreamChatCompletion",
       Reply::stream(chat),
       R"({"model":"m","messages":[{"role":"user","content":"Hello!"}]})",
       "Hello!\n",
       "",
       0},
      // What came stays, without the closing newline; the error still
      // starts a line of its own where both outputs meet.
      {"chat broken",
       {"chat", "m"},
       "StreamChatCompletion",
       Reply::stream({chat[0]}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")),
       R"({"model":"m","messages":[{"role":"user","content":"Hello!"}]})",
       "Hel",
       "\nError: rpc error: code = Unavailable desc = gone\nUsage:",
       1},
      {"chat broken after a whole line",
       {"chat", "m"},
       "StreamChatCompletion",
       Reply::stream({Frame::of_json(R"({"choices": [{"delta": {"content": "line\n"}}]})")},
                     grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")),
       R"({"model":"m","messages":[{"role":"user","content":"Hello!"}]})",
       "line\n",
       "Error: rpc error: code = Unavailable desc = gone\nUsage:",
       1},
      {"infer broken",
       {"infer", "m"},
       "StreamInfer",
       Reply::stream({Frame::of_json(R"({"data": "b2s="})")},
                     grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")),
       R"({"model":"m","payload":"dGVzdCBwcm9tcHQ="})",
       "ok",
       "\nError: rpc error: code = Unavailable desc = gone\nUsage:",
       1},
      {"embed",
       {"embed", "m"},
       "Embed",
       Reply::json(R"({"data": [{"embedding": [0.5]}, {}]})"),
       R"({"model":"m","input":"test input"})",
       "Embeddings received: 2\n",
       "",
       0},
      {"embed given input",
       {"embed", "m", "--input", "x y"},
       "Embed",
       Reply::json("{}"),
       R"({"model":"m","input":"x y"})",
       "Embeddings received: 0\n",
       "",
       0},
      {"infer",
       {"infer", "m"},
       "StreamInfer",
       Reply::stream({Frame::of_json(R"({"data": "/w=="})"),
                      Frame::of_json(R"({"data": "b2s=", "done": true})"),
                      Frame::of_json(R"({"data": "IQ=="})")}),
       R"({"model":"m","payload":"dGVzdCBwcm9tcHQ="})",
       "\xffok!\n",
       "",
       0},
      {"transcribe",
       {"transcribe", "m"},
       "Transcribe",
       Reply::json(R"({"text": "hi"})"),
       R"({"model":"m","audio":"UklGRgAB"})",
       "Transcription: hi\n",
       "",
       0},
      {"transcribe missing file",
       {"transcribe", "m", "--file", "none.wav"},
       "Transcribe",
       std::nullopt,
       "",
       "",
       "Error: failed to read audio file: open none.wav: No such file or directory\nUsage:",
       1},
  };
  // The cases run in order against one bench and one server.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls accumulate on the shared server across cases, so the count taken before this run is
    // the baseline.
    const size_t before = server.calls(c.method).size();
    // A reply is registered only for cases that expect a call.
    if (c.reply) server.on(c.method, *c.reply);
    std::vector<std::string> args = {"models"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The run's standard output, its error text after the banner and its exit status are what the
    // checks below compare.
    test::TreeRun r = b.run(args);
    EXPECT_EQ(r.out, c.out);
    // Error text is compared whole when none is expected, and otherwise by prefix, because usage
    // text may follow a failure.
    if (c.err.empty()) {
      EXPECT_EQ(r.err_after_banner, "");
    } else {
      EXPECT_THAT(r.err_after_banner, StartsWith(c.err));
    }
    // In these cases, failures that reach the command library exit with 1 and successes with 0.
    EXPECT_EQ(r.exit_status, c.status);
    const auto calls = server.calls(c.method);
    // ASSERT ends the whole test on a wrong count, so calls.back() below is never read from an
    // empty list.
    ASSERT_EQ(calls.size(), before + (c.reply ? 1 : 0));
    if (c.reply) {
      EXPECT_EQ(calls.back().request_json(), c.request);
      EXPECT_EQ(calls.back().deadline, std::nullopt) << "model calls run without a deadline";
    }
  }
  // After every case has run, the fake must report no problems of its own.
  EXPECT_EQ(server.verify(), "");
}

// The global --timeout flag is given, yet the list call still carries no deadline.
TEST_F(ModelsTest, TheCallTimeoutDoesNotApply) {
  server.on("ListModels", Reply::json("{}"));
  test::TreeRun r = b.run({"model", "list", "--timeout", "1s"});
  EXPECT_EQ(r.exit_status, 0) << r.err_after_banner;
  EXPECT_EQ(server.calls("ListModels")[0].deadline, std::nullopt);
}

}  // namespace
}  // namespace rz::furnel
