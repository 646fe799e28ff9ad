// "mervane thread ..." in-process against the fake workflow service: what is
// printed (colour lines and plain output in the order they are written),
// exit statuses, requests, pauses asked of the clock, and saved files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/files.h"
#include "mervane.pb.h"
#include "tests/support/grpc_runs.h"
#include "tests/support/mervane_bench.h"

namespace rz::mervane {
namespace {

using fakes::Frame;
using fakes::Reply;
using std::chrono::milliseconds;

// The bench with the clock's pauses recorded instead of slept.
struct Bench : test::MervaneBench {
  // Every pause the command asks of the clock, in order, so a test can assert the polling cadence
  // (for example five 500 ms pauses) without actually waiting.
  std::vector<milliseconds> sleeps;
  Bench() {
    // The seam is replaced in the constructor, so every run made through this bench records its
    // pauses and never sleeps; the lambda captures this, so it writes into this Bench's own
    // vector.
    tree->seams.sleep = [this](milliseconds d) { sleeps.push_back(d); };
  }
};

// Wraps JSON text as one stream frame; the tests use it for watch events, output chunks, step
// metadata and step data alike.
Frame event(const std::string& json) { return Frame::of_json(json); }

// A run whose second step fails. The yielded and threadId events produce no line, and the
// completed event after failed must never be read, because failed is a final event.
const std::vector<Frame> kFailingRun = {
    event(R"({"started": {"scriptName": "hello", "totalSteps": 2}})"),
    event(R"({"stepStarted": {"stepPath": "1", "name": "fetch", "primitive": "call", "tool": "http"}})"),
    event(R"({"yielded": {"stepPath": "1", "name": "v"}})"),
    event(R"({"threadId": "thr_1"})"),
    event(R"({"stepCompleted": {"stepPath": "1", "name": "fetch", "durationMs": "1500"}})"),
    event(R"({"stepFailed": {"stepPath": "2", "name": "parse", "error": "bad"}})"),
    event(R"({"failed": {"error": "bad", "failedStepPath": "2", "failedStepName": "parse"}})"),
    event(R"({"completed": {"durationMs": "10", "stepsExecuted": 2}})"),
};

// The lines kFailingRun must print: the "1500" duration shows as 1.5s, and there is no line for
// yielded, threadId or the trailing completed.
const std::string kFailingRunLines =
    "▶ Thread started: hello (2 steps)\n"
    "  → Step 1: fetch [call] http\n"
    "  ✓ Step 1: fetch (1.5s)\n"
    "  ✗ Step 2: parse — bad\n"
    "✗ Thread failed at step 2 (parse): bad\n";

// Builds a GetThread reply. The status is a raw int cast to the enum so the poll tests can step
// through values; their expected output shows 0 printing nothing, 1 pending, 2 running, 4
// completed, 5 failed and 6 cancelled. The total feeds the "Step n/2" lines.
Reply thread(int status, const std::string& path = "", const std::string& name = "", int total = 2) {
  pb::Thread t;
  t.set_thread_id("thr_1");
  t.set_status(static_cast<pb::ThreadStatus>(status));
  t.set_current_step_path(path);
  t.set_current_step_name(name);
  t.set_total_steps(total);
  return Reply::with(t);
}

// Each case creates thr_1 and then watches it; it checks the printed lines, the exit status, and
// the shape and deadline of both requests.
TEST(ThreadRun, EventLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Reply watch;
    std::string out;
    int status;
  };
  // Exit statuses to note: a failed or cancelled thread still exits 0, a stream that ends before a
  // final event exits 1, and a NOT_FOUND receive error exits 5, the number of that gRPC code.
  const Case cases[] = {
      {"a failed thread still succeeds; nothing after the final event is read",
       {"hello", "--timeout", "5m"},
       Reply::stream(kFailingRun).then_hang(),
       "▶ Thread created: thr_1\n" + kFailingRunLines,
       0},
      {"completed and cancelled end the watch",
       {"hello", "--timeout", "5m"},
       Reply::stream({event(R"({"cancelled": {"reason": "user", "cancelledStepPath": "3"}})"),
                      event(R"({"completed": {}})")})
           .then_hang(),
       "▶ Thread created: thr_1\n⊘ Thread cancelled at step 3: user\n",
       0},
      {"a stream that just ends succeeds without a closing line",
       {"hello", "--timeout", "5m"},
       Reply::stream({event(R"({"stepStarted": {"stepPath": "1", "name": "a", "primitive": "p"}})"),
                      event(R"({"completed": {"durationMs": "61000", "stepsExecuted": 1}})")}),
       "▶ Thread created: thr_1\n  → Step 1: a [p] \n✓ Thread completed in 1.0m (1 steps)\n",
       0},
      {"a stream that ends before the final event fails",
       {"hello", "--timeout", "5m"},
       Reply::stream({event(R"({"started": {"scriptName": "hello", "totalSteps": 2}})")}),
       "▶ Thread created: thr_1\n▶ Thread started: hello (2 steps)\n"
       "Error: stream ended before the thread finished\n\n",
       1},
      {"a receive error after an event fails with its code",
       {"hello", "--timeout", "5m"},
       Reply::stream({event(R"({"started": {"scriptName": "hello", "totalSteps": 2}})")},
                     grpc::Status(grpc::StatusCode::NOT_FOUND, "thread gone")),
       "▶ Thread created: thr_1\n▶ Thread started: hello (2 steps)\nError: thread gone\n\n",
       5},
  };
  for (const Case& c : cases) {
    // Tags any failed expectation with the case name, since all cases share one loop body.
    SCOPED_TRACE(c.name);
    // A fresh Bench per case, so queued replies, recorded calls and sleeps never carry over from
    // one case to the next.
    Bench b;
    // Every case uses the same create reply; only the watch reply varies.
    b.server.on("CreateThread", Reply::json(R"({"threadId": "thr_1"})"));
    b.server.on("WatchThread", c.watch);
    // The command path and its arguments are passed separately.
    test::TreeRun r = b.run({"thread", "run"}, c.args);
    EXPECT_EQ(r.out, c.out);
    // All event lines and error lines go to standard output; standard error past the banner must
    // stay empty.
    EXPECT_EQ(r.err_after_banner, "");
    EXPECT_EQ(r.exit_status, c.status);
    // verify() must report nothing for every case, including the ones that hang after their last
    // frame.
    EXPECT_EQ(b.server.verify(), "");
    const auto create = b.server.calls("CreateThread");
    ASSERT_EQ(create.size(), 1u);
    // The thread's own time-out goes as typed; the call keeps the settings' deadline.
    EXPECT_EQ(create[0].request_json(), R"({"scriptName":"hello","timeout":"5m"})");
    // 25 s is only a lower bound, so the check holds however late the request arrived; it does not
    // pin the exact deadline.
    ASSERT_TRUE(create[0].deadline.has_value());
    EXPECT_GT(*create[0].deadline - create[0].received, std::chrono::seconds(25));
    EXPECT_EQ(b.server.calls("WatchThread")[0].request_json(), R"({"threadId":"thr_1"})");
    // The watch carries no deadline, so a long thread's stream is not cut short by one.
    EXPECT_FALSE(b.server.calls("WatchThread")[0].deadline.has_value());
  }
}

// Bad input must fail before any request is made; create_called marks the one case in which the
// service is reached and answers with a reply.
TEST(ThreadRun, FailuresBeforeTheWatch) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int status;
    bool create_called;
  };
  // "{nope" is not JSON; a leading "@" reads the input from a file, here a path that does not
  // exist; the third case sends --version 3 and --env to a service that refuses.
  const Case cases[] = {
      {"input that is not JSON", {"hello", "--input", "{nope"}, "", 1, false},
      {"an unreadable input file", {"hello", "--input", "@/nonexistent/in.json"}, "", 1, false},
      {"the service refuses", {"hello", "--version", "3", "--env"}, "Error: no such script\n\n", 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    // Only the refusing case gets a CreateThread reply; in the other two no reply is queued, and
    // verify() must still come back clean.
    if (c.create_called)
      b.server.on("CreateThread", Reply::error(grpc::StatusCode::NOT_FOUND, "no such script"));
    test::TreeRun r = b.run({"thread", "run"}, c.args);
    // When no exact output is given, only the "Error: " prefix is checked, because the rest of the
    // message comes from the JSON parser or the file system; rfind at position 0 is a starts-with
    // test.
    if (c.out.empty()) {
      EXPECT_EQ(r.out.rfind("Error: ", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(b.server.verify(), "");
    if (c.create_called) {
      // --version is sent as the number 3 and --env as loadEnv true; no timeout field is sent
      // because none was typed.
      EXPECT_EQ(b.server.calls("CreateThread")[0].request_json(),
                R"({"scriptName":"hello","version":3,"loadEnv":true})");
    }
  }
}

// An UNAVAILABLE error when opening WatchThread switches the command to polling GetThread, with
// the same lines for watch and for run.
TEST(ThreadWatch, PollsWhenTheStreamCannotBeOpened) {
  struct Case {
    const char* name;
    std::vector<std::string> path, args;
    std::string head;  // before the polled lines
  };
  // watch with --debug is silent about the fallback, run without --debug is also silent, and run
  // with --debug prints the reason in the rpc error wording.
  const Case cases[] = {
      {"watch says nothing about it", {"thread", "watch"}, {"thr_1", "--debug"}, ""},
      {"run without debug says nothing", {"thread", "run"}, {"hello"}, "▶ Thread created: thr_1\n"},
      {"run with debug says why",
       {"thread", "run"},
       {"hello", "--debug"},
       "▶ Thread created: thr_1\n"
       "WatchThread stream failed: rpc error: code = Unavailable desc = down, falling back to poll\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    // path[1] is the subcommand; only run creates a thread before it watches.
    if (c.path[1] == "run") b.server.on("CreateThread", Reply::json(R"({"threadId": "thr_1"})"));
    b.server.on("WatchThread", Reply::error(grpc::StatusCode::UNAVAILABLE, "down"));
    // Six GetThread replies are queued in order, one for each poll.
    b.server.on("GetThread", thread(0));  // status 0 prints nothing
    b.server.on("GetThread", thread(1));
    b.server.on("GetThread", thread(2, "1", "fetch"));
    b.server.on("GetThread", thread(2, "2", ""));  // no name yet: no step line
    b.server.on("GetThread", thread(2, "2", "parse"));
    b.server.on("GetThread", thread(4, "2", "parse"));
    test::TreeRun r = b.run(c.path, c.args);
    // Traced poll by poll: status 0 prints nothing; 1 prints pending; the first 2 prints running
    // and step 1/2; the repeat with no name prints nothing; the one with parse prints only step
    // 2/2, since the status has not changed; 4 prints completed and the closing line.
    EXPECT_EQ(r.out, c.head +
                         "Status: pending\n"
                         "Status: running\n"
                         "  Step 1/2: fetch\n"
                         "  Step 2/2: parse\n"
                         "Status: completed\n"
                         "✓ Thread completed\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(b.server.verify(), "");
    // Six polls and five 500 ms pauses: there is no pause after the poll that reaches a final
    // status.
    EXPECT_EQ(b.sleeps, std::vector<milliseconds>(5, milliseconds(500)));
    // Unlike the watch, each poll carries a deadline.
    for (const auto& call : b.server.calls("GetThread")) EXPECT_TRUE(call.deadline.has_value());
  }
}

// The first poll already ends the watch, either with a final status or with an error.
TEST(ThreadWatch, PollingEnds) {
  struct Case {
    const char* name;
    Reply last;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"failed", thread(5), "Status: failed\n✗ Thread failed: \n", 0},
      {"cancelled", thread(6), "Status: cancelled\n⊘ Thread cancelled\n", 0},
      {"a failed poll", Reply::error(grpc::StatusCode::PERMISSION_DENIED, "no"), "Error: no\n\n", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.server.on("WatchThread", Reply::error(grpc::StatusCode::UNAVAILABLE, "down"));
    b.server.on("GetThread", c.last);
    test::TreeRun r = b.run({"thread", "watch"}, {"thr_1"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status, c.status);
    // No pause is taken before the first poll.
    EXPECT_TRUE(b.sleeps.empty());
  }
}

// Only UNAVAILABLE leads to polling. NOT_FOUND from the watch is reported at once with status 5,
// and no GetThread reply is queued.
TEST(ThreadWatch, OtherStreamFailuresAreReceiveErrors) {
  Bench b;
  b.server.on("WatchThread", Reply::error(grpc::StatusCode::NOT_FOUND, "no thread"));
  test::TreeRun r = b.run({"thread", "watch"}, {"thr_1"});
  EXPECT_EQ(r.out, "Error: no thread\n\n");
  EXPECT_EQ(r.exit_status, 5);
  EXPECT_EQ(b.server.verify(), "");
}

// A completed two-step result. Its output's "answer" string holds a fenced JSON block, which
// kResultEnvelope shows unwrapped into the object {"x":[1,2]}; 2500 ms prints as 2.5s.
pb::ThreadResult two_step_result() {
  pb::ThreadResult res;
  res.set_thread_id("thr_1");
  res.set_status(pb::THREAD_STATUS_COMPLETED);
  res.set_output_data(R"({"answer":"```json\n{\"x\":[1,2]}\n```","n":3})");
  res.set_duration_ms(2500);
  res.set_steps_executed(2);
  auto* s1 = res.add_steps();
  s1->set_step_path("1");
  s1->set_name("fetch");
  s1->set_primitive("call");
  s1->set_status(pb::STEP_STATUS_COMPLETED);
  s1->set_duration_ms(1500);
  auto* s2 = res.add_steps();
  s2->set_step_path("2");
  s2->set_name("parse");
  s2->set_primitive("map");
  s2->set_status(pb::STEP_STATUS_FAILED);
  s2->set_duration_ms(250);
  return res;
}

// The JSON envelope for two_step_result: keys sorted, two-space indent, a trailing newline, and no
// step rows.
const std::string kResultEnvelope =
    "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"duration\": \"2.5s\",\n    \"output\": {\n"
    "      \"answer\": {\n        \"x\": [\n          1,\n          2\n        ]\n      },\n"
    "      \"n\": 3\n    },\n    \"status\": \"completed\",\n    \"steps_executed\": 2,\n"
    "    \"thread_id\": \"thr_1\"\n  }\n}\n";

// The step table for two_step_result: 1500 ms shows as 1.5s and 250 ms as 250ms. Each row keeps
// its trailing spaces, so the comparison is exact to the byte.
const std::string kStepTable =
    "PATH  NAME   PRIMITIVE  STATUS     DURATION \n"
    "1     fetch  call       completed  1.5s      \n"
    "2     parse  map        failed     250ms     \n";

// The format comes from -o, matched in any case, or from the OUTPUT environment variable. The
// table format prints the envelope and then "Steps:" with the table, json prints one document, and
// yaml writes the steps as a second document after "---".
TEST(ThreadResult, Run) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string out;
  };
  const Case cases[] = {
      {"table", {}, {}, kResultEnvelope + "\nSteps:\n" + kStepTable},
      {"-o json: one document", {"-o", "json"}, {}, kResultEnvelope},
      {"-o JSON: one document", {"-o", "JSON"}, {}, kResultEnvelope},
      {"json from the environment: one document", {}, {{"OUTPUT", "json"}}, kResultEnvelope},
      {"yaml: the table a document of its own",
       {"-o", "yaml"},
       {},
       "status: ok\ndata:\n  duration: 2.5s\n  output:\n    answer:\n      x:\n        - 1\n        - 2\n"
       "    \"n\": 3\n  status: completed\n  steps_executed: 2\n  thread_id: thr_1\n---\nstatus: ok\ndata:\n"
       "  - duration: 1.5s\n    name: fetch\n    path: \"1\"\n    primitive: call\n    status: completed\n"
       "  - duration: 250ms\n    name: parse\n    path: \"2\"\n    primitive: map\n    status: failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    // The environment is set on the bench before the run, so the command sees it.
    for (const auto& [k, v] : c.env) b.bench.set_env(k, v);
    b.server.on("GetThreadResult", Reply::with(two_step_result()));
    std::vector<std::string> args = {"thr_1"};
    // The thread id comes first, then the case's own flags.
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::TreeRun r = b.run({"thread", "result"}, args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(b.server.calls("GetThreadResult")[0].request_json(), R"({"threadId":"thr_1"})");
  }
}

// With --result, run fetches the result after the completed event; output_truncated adds a field
// and a warning on standard error.
TEST(ThreadRun, ResultAfterTheWatch) {
  Bench b;
  b.server.on("CreateThread", Reply::json(R"({"threadId": "thr_1"})"));
  b.server.on("WatchThread",
              Reply::stream({event(R"({"completed": {"durationMs": "5", "stepsExecuted": 2}})")}));
  pb::ThreadResult res = two_step_result();
  res.set_output_truncated(true);
  b.server.on("GetThreadResult", Reply::with(res));
  test::TreeRun r = b.run({"thread", "run"}, {"hello", "--result", "-o", "json"});
  // run shows the step rows in every format: a second envelope.
  EXPECT_EQ(
      r.out.substr(0, 70),
      ("▶ Thread created: thr_1\n✓ Thread completed in 5ms (2 steps)\n\n" + kResultEnvelope).substr(0, 70));
  EXPECT_NE(r.out.find("\"output_truncated\": true"), std::string::npos) << r.out;
  // run prints the step rows even in json, as a second envelope whose data is an array.
  EXPECT_NE(r.out.find("\nSteps:\n{\n  \"status\": \"ok\",\n  \"data\": [\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err_after_banner, "⚠ Output was truncated. Use --save to retrieve the full output.\n");
  EXPECT_EQ(r.exit_status, 0);
  // A single 200 ms pause is recorded, between the end of the watch and the result fetch.
  EXPECT_EQ(b.sleeps, std::vector<milliseconds>{milliseconds(200)});
  EXPECT_EQ(b.server.verify(), "");
}

// A completed "call" step of 1500 ms, used as the base that tests then adjust.
pb::StepDetail step(const std::string& path, const std::string& name) {
  pb::StepDetail s;
  s.set_step_path(path);
  s.set_name(name);
  s.set_primitive("call");
  s.set_status(pb::STEP_STATUS_COMPLETED);
  s.set_duration_ms(1500);
  return s;
}

// Wraps a step record in a StepResultChunk frame, in the form the step stream sends it.
Frame step_chunk(const pb::StepDetail& s) {
  pb::StepResultChunk c;
  *c.mutable_step() = s;
  return Frame::of(c);
}

// Returns only the permission bits, or 0 when stat fails, so a missing path never matches an
// expected mode.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Sets the process umask for one scope and restores the previous mask on destruction, so the mode
// checks are predictable and later tests see the old mask.
struct ScopedUmask {
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

TEST(ThreadResult, SaveStreamsACutOutputAndWritesEachStep) {
  // With 022 masked, the checks at the end expect 0755 directories and 0644 files.
  ScopedUmask umask(022);
  Bench b;
  // Neither out nor run1 exists yet, so the save must create both levels.
  const std::string dir = b.home().path() + "/out/run1";
  pb::ThreadResult res;
  res.set_thread_id("thr_1");
  res.set_status(pb::THREAD_STATUS_COMPLETED);
  res.set_output_data("ab");  // a cut prefix: discarded
  res.set_output_truncated(true);
  // The 5000000 total is what prints as "4.8MB" (5000000 / 1048576 ≈ 4.77) and what summary.json
  // stores raw; the stream's own totalBytes is "4".
  res.set_output_total_bytes(5000000);
  res.set_steps_executed(2);
  b.server.on("GetThreadResult", Reply::with(res));
  // Two GetThreadResult replies are queued with on(), unlike the always() reply in
  // SaveWithoutStepDetails.
  b.server.on("GetThreadResult", Reply::with(res));
  // isFinal on the second chunk ends the output, so the third chunk never reaches output.json;
  // then_hang would block if the stream were read any further.
  b.server.on("StreamThreadResult",
              Reply::stream({
                                event(R"({"meta": {"totalBytes": "4"}})"),
                                event(R"({"output": {"data": "YWI="}})"),                   // ab
                                event(R"({"output": {"data": "Y2Q=", "isFinal": true}})"),  // cd
                                event(R"({"output": {"data": "eno="}})"),                   // zz
                            })
                  .then_hang());
  pb::StepDetail first = step("1", "fetch");
  first.set_input_data(R"({"q":"<a&b>","z":1.50})");
  first.mutable_diagnostics()->set_error_detail("slow");
  // "plain" is not JSON, so writing this step's file fails. The warning carries the parser's
  // message, and step_1.json is never created.
  pb::StepDetail second = step("2", "parse");
  second.set_output_data("plain");
  b.server.on("StreamStepResult",
              Reply::stream({event(R"({"meta": {"totalSteps": 2}})"), step_chunk(first),
                             event(R"({"data": {"stepPath": "1", "data": "eA=="}})"), step_chunk(second)}));
  test::TreeRun r = b.run({"thread", "result"}, {"thr_1", "--save", dir, "-o", "json"});
  // Standard output shows the result as fetched: "-" for a zero duration and the cut "ab" prefix,
  // not the streamed bytes.
  EXPECT_EQ(
      r.out,
      "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"duration\": \"-\",\n    \"output\": \"ab\",\n"
      "    \"output_total_bytes\": \"4.8MB\",\n    \"output_truncated\": true,\n"
      "    \"status\": \"completed\",\n    \"steps_executed\": 2,\n    \"thread_id\": \"thr_1\"\n  }\n}\n");
  // In json the notes are on standard error, so the output stays one document.
  EXPECT_EQ(
      r.err_after_banner,
      "⚠ Output was truncated. Use --save to retrieve the full output.\n"
      "Streaming full output (4.8MB)...\n"
      "⚠ Could not write " +
          dir +
          "/steps/step_1.json: output is not JSON: invalid character 'p' looking for beginning of value\n"
          "✓ Saved to " +
          dir + " (2 steps)\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(b.server.verify(), "");
  // output.json holds the streamed chunks up to the final one.
  EXPECT_EQ(test::read_file(dir + "/output.json").value_or("?"), "abcd");
  // The summary has sorted keys, the raw byte count and no trailing newline.
  EXPECT_EQ(test::read_file(dir + "/summary.json").value_or("?"),
            "{\n  \"duration_ms\": 0,\n  \"output_total_bytes\": 5000000,\n  \"status\": \"completed\",\n"
            "  \"steps_executed\": 2,\n  \"thread_id\": \"thr_1\"\n}");
  // Step files are named by their order in the stream, step_0 for path 1, not by path; an unset
  // tool is still written as "".
  EXPECT_EQ(test::read_file(dir + "/steps/step_0.json").value_or("?"),
            "{\n  \"diagnostics\": {\n    \"error_detail\": \"slow\"\n  },\n  \"duration_ms\": 1500,\n"
            "  \"input\": {\n    \"q\": \"\\u003ca\\u0026b\\u003e\",\n    \"z\": 1.50\n  },\n"
            "  \"name\": \"fetch\",\n  \"primitive\": \"call\",\n  \"status\": \"completed\",\n"
            "  \"step_path\": \"1\",\n  \"tool\": \"\"\n}");
  EXPECT_FALSE(files::exists(dir + "/steps/step_1.json"));
  EXPECT_EQ(mode_of(dir), 0755u);
  EXPECT_EQ(mode_of(dir + "/steps"), 0755u);
  EXPECT_EQ(mode_of(dir + "/output.json"), 0644u);
  EXPECT_EQ(mode_of(dir + "/steps/step_0.json"), 0644u);
}

// A failing step stream is only a warning: the output and summary are still saved and the exit
// status is 0.
TEST(ThreadResult, SaveWithoutStepDetails) {
  struct Case {
    const char* name;
    Reply steps;
    std::string tail;
  };
  const Case cases[] = {
      {"the step stream cannot be opened", Reply::error(grpc::StatusCode::UNAVAILABLE, "down"),
       "⚠ Could not stream step details: rpc error: code = Unavailable desc = down\n✓ Saved to D\n"},
      {"the step stream breaks", Reply::error(grpc::StatusCode::INTERNAL, "boom"),
       "⚠ Step stream error: rpc error: code = Internal desc = boom\n✓ Saved to D (0 steps)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    const std::string dir = b.home().path() + "/D";
    pb::ThreadResult res;
    res.set_thread_id("thr_1");
    res.set_output_data("not json \xff");
    // always() answers every GetThreadResult call with the same result.
    b.server.always("GetThreadResult", Reply::with(res));
    b.server.on("StreamStepResult", c.steps);
    // A stale step file of an earlier save stays.
    b.home().write("D/steps/step_7.json", "old");
    test::TreeRun r = b.run({"thread", "result"}, {"thr_1", "--save", dir});
    std::string tail = c.tail;
    // "Saved to " is 9 characters, so find() + 9 is the index of the single "D", which is then
    // replaced by the full directory path.
    tail.replace(tail.find("Saved to D") + 9, 1, dir);
    // Only the tail is compared, because the lines before it are not fixed by this test.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(r.exit_status, 0);
    // Output that is not JSON, including the invalid byte, is written unchanged.
    EXPECT_EQ(test::read_file(dir + "/output.json").value_or("?"), "not json \xff");
    EXPECT_TRUE(files::exists(dir + "/summary.json"));
    // The save leaves unrelated files in steps/ in place.
    EXPECT_EQ(test::read_file(dir + "/steps/step_7.json").value_or("?"), "old");
  }
}

// The save path lies under a regular file, so creating the directory fails with exit status 1
// after the result has been fetched.
TEST(ThreadResult, SaveFailures) {
  Bench b;
  b.home().write("file", "x");
  b.server.on("GetThreadResult", Reply::json(R"({"threadId": "thr_1"})"));
  test::TreeRun r = b.run({"thread", "result"}, {"thr_1", "--save", b.home().path() + "/file/sub"});
  EXPECT_NE(r.out.find("Error: creating save directory: "), std::string::npos) << r.out;
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(b.server.verify(), "");
}

// --step sends stepPath in the request; with --detail the single step prints as a block.
TEST(ThreadSteps, Run) {
  pb::ThreadResult one;
  pb::StepDetail detail = step("1", "fetch");
  detail.set_status(pb::STEP_STATUS_FAILED);
  detail.set_duration_ms(250);
  // 501 characters exceed the limit, so the block shows 497 of them plus "...", 500 in all; the
  // 500-character output below is shown whole.
  detail.set_input_data(std::string(501, 'a'));
  detail.set_output_data(std::string(500, 'b'));
  detail.set_error("boom");
  // The block shows the error but not this diagnostic detail.
  detail.mutable_diagnostics()->set_error_detail("trace");
  *one.add_step_details() = detail;
  // Each entry in calls gives the method, its reply and the request JSON it must receive.
  const std::vector<test::GrpcRun> cases = {
      {.name = "no step at that path",
       .path = {"thread", "steps"},
       .args = {"thr_1", "--step", "9"},
       .calls = {{"GetThreadResult", Reply::json("{}"), R"({"threadId":"thr_1","stepPath":"9"})"}},
       .out = "No step found for path 9\n"},
      {.name = "one step's block",
       .path = {"thread", "steps"},
       .args = {"thr_1", "--step", "1", "--detail"},
       .calls = {{"GetThreadResult", Reply::with(one), R"({"threadId":"thr_1","stepPath":"1"})"}},
       .out = "\n─── Step 1: fetch ───\n  Primitive: call\n  Status:    failed\n  Duration:  250ms\n  Input: "
              "    " +
              std::string(497, 'a') + "...\n  Output:    " + std::string(500, 'b') + "\n  Error:     boom\n"},
      {.name = "no steps: nothing streamed",
       .path = {"thread", "steps"},
       .args = {"thr_1", "--detail"},
       .calls = {{"GetThreadResult", Reply::json("{}"), R"({"threadId":"thr_1"})"}},
       .out = "No steps found.\n"},
  };
  // Each GrpcRun is run through a Bench and checked against its calls, output and status.
  test::expect_runs<Bench>(cases);
}

// --detail without --step prints the table from GetThreadResult, then one block per streamed step;
// a receive error is printed after the blocks and exits 5.
TEST(ThreadSteps, DetailStreamsEveryStep) {
  struct Case {
    const char* name;
    grpc::Status end;
    std::string tail;
    int status;
  };
  const Case cases[] = {
      {"to the end", grpc::Status::OK, "", 0},
      {"a receive error fails", grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"), "Error: gone\n\n", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.server.on("GetThreadResult", Reply::with(two_step_result()));
    pb::StepDetail s = step("1", "fetch");
    s.set_tool("http");
    s.set_output_truncated(true);
    // 2048 bytes shows as "2.0KB" in the truncation line.
    s.set_output_total_bytes(2048);
    s.mutable_diagnostics()->set_execution_id("ex1");
    s.mutable_diagnostics()->set_logs_url("https://logs/1");
    // The metadata frame comes first, then the step; c.end is the status that ends the stream
    // after the frames.
    b.server.on("StreamStepResult", Reply::stream({event(R"({"meta": {}})"), step_chunk(s)}, c.end));
    test::TreeRun r = b.run({"thread", "steps"}, {"thr_1", "--detail"});
    EXPECT_EQ(r.out, kStepTable +
                         "\n\n─── Step 1: fetch ───\n  Primitive: call\n  Tool:      http\n"
                         "  Status:    completed\n  Duration:  1.5s\n  (output truncated — 2.0KB total)\n"
                         "  Execution: ex1\n  Logs:      https://logs/1\n" +
                         c.tail);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(b.server.verify(), "");
  }
}

// json and yaml: the steps' records as one document, their data with the
// numbers as sent; a broken stream leaves the error envelope alone.
TEST(ThreadSteps, DetailInJsonAndYamlIsOneDocument) {
  // The numbers are chosen to show they pass through as sent: 1.50 keeps its zero, 1e3 keeps its
  // exponent, and 9007199254740993 is 2^53 + 1, which a double cannot hold exactly.
  pb::StepDetail s = step("1", "fetch");
  s.set_tool("http");
  s.set_input_data(R"({"v": 1.50})");
  s.set_output_data(R"({"id": 9007199254740993, "e": 1e3})");
  s.set_output_truncated(true);
  s.set_output_total_bytes(2048);
  s.mutable_diagnostics()->set_execution_id("ex1");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    grpc::Status end;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"json",
       {"-o", "json"},
       grpc::Status::OK,
       "{\n  \"status\": \"ok\",\n  \"data\": [\n    {\n      \"duration\": \"1.5s\",\n"
       "      \"execution_id\": \"ex1\",\n      \"input\": {\n        \"v\": 1.50\n      },\n"
       "      \"name\": \"fetch\",\n      \"output\": {\n        \"e\": 1e3,\n"
       "        \"id\": 9007199254740993\n      },\n      \"output_total_bytes\": \"2.0KB\",\n"
       "      \"output_truncated\": true,\n      \"primitive\": \"call\",\n      \"status\": \"completed\",\n"
       "      \"step_path\": \"1\",\n      \"tool\": \"http\"\n    }\n  ]\n}\n",
       0},
      {"yaml",
       {"-o", "yaml"},
       grpc::Status::OK,
       "status: ok\ndata:\n  - duration: 1.5s\n    execution_id: ex1\n    input:\n      v: 1.50\n"
       "    name: fetch\n    output:\n      e: 1e3\n      id: 9007199254740993\n"
       "    output_total_bytes: 2.0KB\n    output_truncated: true\n    primitive: call\n"
       "    status: completed\n    step_path: \"1\"\n    tool: http\n",
       0},
      {"a receive error: the error alone",
       {"-o", "json"},
       grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"),
       "{\n  \"status\": \"error\",\n  \"error\": \"gone\"\n}\n",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.server.on("GetThreadResult", Reply::with(two_step_result()));
    b.server.on("StreamStepResult", Reply::stream({event(R"({"meta": {}})"), step_chunk(s)}, c.end));
    std::vector<std::string> args = {"thr_1", "--detail"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::TreeRun r = b.run({"thread", "steps"}, args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(b.server.verify(), "");
  }
}

// The status filter matches in any case and becomes the enum name. An unknown status fails before
// any call with exit 1, a missing step prints "-", and an empty list prints plain text even with
// -o json.
TEST(ThreadList, Run) {
  const std::string two_threads = R"({"threads": [
      {"threadId": "thr_1", "scriptName": "hello", "status": "THREAD_STATUS_RUNNING",
       "currentStepPath": "2", "totalSteps": 5, "createdAtMs": "1700000000000"},
      {"threadId": "thr_2", "scriptName": "etl", "status": "THREAD_STATUS_PENDING"}]})";
  const std::vector<test::GrpcRun> cases = {
      {.name = "a filter in any case",
       .path = {"thread", "list"},
       .args = {"--status", "Running", "--script", "hello", "--page-size", "5"},
       .calls = {{"ListThreads", Reply::json(two_threads),
                  R"({"pageSize":5,"statusFilter":"THREAD_STATUS_RUNNING","scriptNameFilter":"hello"})"}},
       .out = "THREAD ID  SCRIPT  STATUS   STEP  CREATED             \n"
              "thr_1      hello   running  2/5   2023-11-14 22:13:20  \n"
              "thr_2      etl     pending  -     -                    \n"},
      {.name = "a word that names no status",
       .path = {"thread", "list"},
       .args = {"--status", "done"},
       .out = "Error: invalid thread status \"done\" (valid: pending, running, paused, completed, failed, "
              "cancelled)\n\n",
       .status = 1},
      {.name = "none",
       .path = {"thread", "list"},
       .calls = {{"ListThreads", Reply::json("{}"), "{}"}},
       .out = "No threads found.\n"},
      {.name = "none, json",
       .path = {"thread", "list"},
       .args = {"-o", "json"},
       .calls = {{"ListThreads", Reply::json("{}"), "{}"}},
       .out = "No threads found.\n"},
  };
  test::expect_runs<Bench>(cases);
}

TEST(ThreadGet, Run) {
  // organizationName and metadata are in the reply but appear in neither output.
  const std::string reply = R"({"threadId": "thr_1", "scriptName": "hello", "scriptVersion": 3,
      "status": "THREAD_STATUS_PENDING", "totalSteps": 2, "createdAtMs": "1700000000000",
      "organizationName": "acme", "metadata": {"k": "v"}})";
  // In json the fields keep their declared order, the empty step name and error are left out, and
  // the empty step path stays. yaml drops the underscores, lower-cases the names and quotes empty
  // strings.
  const std::vector<test::GrpcRun> cases = {
      {.name = "json record in field order, empty name and error left out",
       .path = {"thread", "get"},
       .args = {"thr_1"},
       .calls = {{"GetThread", Reply::json(reply), R"({"threadId":"thr_1"})"}},
       .out = "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"thread_id\": \"thr_1\",\n    \"script_name\": "
              "\"hello\",\n"
              "    \"script_version\": 3,\n    \"status\": \"pending\",\n    \"current_step_path\": \"\",\n"
              "    \"total_steps\": 2,\n    \"created_at\": \"2023-11-14 22:13:20\",\n    \"started_at\": "
              "\"-\",\n"
              "    \"finished_at\": \"-\"\n  }\n}\n"},
      {.name = "yaml writes all eleven lower-cased names",
       .path = {"thread", "get"},
       .args = {"thr_1", "-o", "yaml"},
       .calls = {{"GetThread", Reply::json(reply), R"({"threadId":"thr_1"})"}},
       .out = "status: ok\ndata:\n  threadid: thr_1\n  scriptname: hello\n  scriptversion: 3\n  status: "
              "pending\n"
              "  currentsteppath: \"\"\n  totalsteps: 2\n  currentstepname: \"\"\n  error: \"\"\n"
              "  createdat: \"2023-11-14 22:13:20\"\n  startedat: \"-\"\n  finishedat: \"-\"\n"},
  };
  test::expect_runs<Bench>(cases);
}

// With "@" the file's text is sent as inputJson exactly as read, surrounding spaces included;
// create prints a json envelope with sorted keys without any -o flag.
TEST(ThreadCreate, Run) {
  Bench b;
  b.home().write("in.json", " {\"a\": 1} ");
  b.server.on("CreateThread", Reply::json(R"({"threadId": "thr_9", "status": "THREAD_STATUS_PENDING",
                                              "createdAtMs": "1700000000000"})"));
  test::TreeRun r = b.run({"thread", "create"}, {"hello", "--input", "@" + b.home().path() + "/in.json"});
  EXPECT_EQ(r.out,
            "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"created_at\": \"2023-11-14 22:13:20\",\n"
            "    \"status\": \"pending\",\n    \"thread_id\": \"thr_9\"\n  }\n}\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(b.server.calls("CreateThread")[0].request_json(),
            R"({"scriptName":"hello","inputJson":" {\"a\": 1} "})");
}

}  // namespace
}  // namespace rz::mervane
