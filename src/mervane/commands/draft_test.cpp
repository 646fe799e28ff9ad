// "mervane draft ..." in-process against the fake workflow service, and the
// local commands against the fake validator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_validator.h"
#include "tests/support/grpc_runs.h"
#include "tests/support/mervane_bench.h"

namespace rz::mervane {
namespace {

using fakes::Reply;

// Each case writes its own file into the temporary directory and puts the returned path after -f,
// so the file's ending is what the cases vary.
TEST(DraftSave, Run) {
  test::TempDir dir;  // every file holds "body\n"
  // Each run lists the request the fake must receive, as JSON, beside the reply it gives, so these
  // cases check both the field chosen for the content and the printed result. The NotFound case
  // ends with status 5, while the publish refusal below ends with 1.
  const std::vector<test::GrpcRun> cases = {
      {.name = "workflow language",
       .path = {"draft", "save"},
       .args = {"s", "-f", dir.write("a.mervane", "body\n")},
       .calls = {{"SaveScriptDraft", Reply::json(R"({"status": "SCRIPT_VERSION_STATUS_DRAFT"})"),
                  R"({"name":"s","dslContent":"body\n"})"}},
       .out = "✓ Draft saved for \"s\" (status: draft)\n\n"},
      {.name = "the ending is compared with case",
       .path = {"draft", "save"},
       .args = {"s", "-f", dir.write("a.MERVANE", "body\n")},
       .calls = {{"SaveScriptDraft", Reply::json("{}"), R"({"name":"s","yamlContent":"body\n"})"}},
       .out = "✓ Draft saved for \"s\" (status: unknown)\n\n"},
      {.name = "yaml",
       .path = {"draft", "save"},
       .args = {"s", "-f", dir.write("a.yaml", "body\n"), "-o", "json"},
       .calls = {{"SaveScriptDraft", Reply::json(R"({"status": "SCRIPT_VERSION_STATUS_COMPILED"})"),
                  R"({"name":"s","yamlContent":"body\n"})"}},
       .out = "{\n  \"status\": \"ok\",\n  \"data\": \"Draft saved for \\\"s\\\" (status: compiled)\"\n}\n"},
      {.name = "no extension",
       .path = {"draft", "save"},
       .args = {"s", "-f", dir.write("a", "body\n")},
       .calls = {{"SaveScriptDraft", Reply::json("{}"), R"({"name":"s","yamlContent":"body\n"})"}},
       .out = "✓ Draft saved for \"s\" (status: unknown)\n\n"},
      {.name = "service error",
       .path = {"draft", "save"},
       .args = {"s", "-f", dir.write("a.mervane", "body\n")},
       .calls = {{"SaveScriptDraft", Reply::error(grpc::StatusCode::NOT_FOUND, "no script s"),
                  R"({"name":"s","dslContent":"body\n"})"}},
       .out = "Error: no script s\n\n",
       .status = 5},
  };
  test::expect_runs<test::MervaneBench>(cases);
}

// Failures before any call: nothing is sent.
TEST(DraftSave, RefusedBeforeTheCall) {
  // An explicit empty --file passes the library's required check and is refused by the command. A
  // missing file fails while being read. Neither sends a call.
  const std::vector<test::GrpcRun> cases = {
      {.name = "empty --file",
       .path = {"draft", "save"},
       .args = {"s", "-f", ""},
       .out = "Error: --file is required\n\n",
       .status = 1},
      {.name = "missing file",
       .path = {"draft", "save"},
       .args = {"s", "-f", "/nonexistent/a.mervane"},
       .out = "Error: reading file /nonexistent/a.mervane: open /nonexistent/a.mervane: No such file or "
              "directory\n\n",
       .status = 1},
  };
  test::expect_runs<test::MervaneBench>(cases);
  // Without --file at all the library refuses the command: its line and usage.
  test::MervaneBench b;
  test::TreeRun r = b.run({"draft", "save"}, {"s"});
  EXPECT_EQ(r.out, "");
  // rfind with position 0 can only match at the start, so this is a prefix check; the usage text
  // follows somewhere after it.
  EXPECT_EQ(r.err.rfind("Error: required flag(s) \"file\" not set\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Usage:"), std::string::npos);
  EXPECT_EQ(r.exit_status, 1);
}

// One failing reply with two diagnostics, the second lacking a source line and hint, is checked
// under each output format.
TEST(DraftCompile, Run) {
  const std::string failed = R"({"success": false, "error": "1 error", "diagnostics": [
      {"line": 3, "col": 5, "message": "unexpected token", "hint": "add ;", "severity": "error",
       "sourceLine": "do x"},
      {"line": 7, "col": 1, "message": "unused", "severity": "warning"}]})";
  // The same four lines open every failure case, because the diagnostics stay plain text even
  // under -o json or -o yaml, and the envelope comes after them.
  const std::string diagnostics =
      "bad:3:5: error: unexpected token\n  do x\n  hint: add ;\nbad:7:1: warning: unused\n";
  // astJson and irYaml are strings that hold other formats; the show flags print them unchanged.
  const std::string ok =
      R"({"success": true, "astJson": "{\"a\":1}", "irYaml": "steps: []", "toolsRequired": ["http", "llm"]})";
  const std::vector<test::GrpcRun> cases = {
      {.name = "failure",
       .path = {"draft", "compile"},
       .args = {"bad"},
       .calls = {{"CompileScriptDraft", Reply::json(failed), R"({"name":"bad"})"}},
       .out = diagnostics + "Error: compilation failed: 1 error\n\n",
       .status = 1},
      {.name = "failure: flags play no part",
       .path = {"draft", "compile"},
       .args = {"bad", "--show-ast"},
       .calls = {{"CompileScriptDraft", Reply::json(failed), R"({"name":"bad"})"}},
       .out = diagnostics + "Error: compilation failed: 1 error\n\n",
       .status = 1},
      {.name = "failure, json: the envelope after the diagnostics",
       .path = {"draft", "compile"},
       .args = {"bad", "-o", "json"},
       .calls = {{"CompileScriptDraft", Reply::json(failed), R"({"name":"bad"})"}},
       .out = diagnostics + "{\n  \"status\": \"error\",\n  \"error\": \"compilation failed: 1 error\"\n}\n",
       .status = 1},
      {.name = "failure, yaml",
       .path = {"draft", "compile"},
       .args = {"bad", "-o", "yaml"},
       .calls = {{"CompileScriptDraft", Reply::json(failed), R"({"name":"bad"})"}},
       .out = diagnostics + "status: error\nerror: \"compilation failed: 1 error\"\n",
       .status = 1},
      {.name = "the AST wins over the IR, as received",
       .path = {"draft", "compile"},
       .args = {"bad", "--show-ast", "--show-ir"},
       .calls = {{"CompileScriptDraft", Reply::json(ok), R"({"name":"bad"})"}},
       .out = "{\"a\":1}"},
      {.name = "the IR",
       .path = {"draft", "compile"},
       .args = {"bad", "--show-ir"},
       .calls = {{"CompileScriptDraft", Reply::json(ok), R"({"name":"bad"})"}},
       .out = "steps: []"},
      {.name = "success with tools",
       .path = {"draft", "compile"},
       .args = {"bad"},
       .calls = {{"CompileScriptDraft", Reply::json(ok), R"({"name":"bad"})"}},
       .out = "✓ Draft \"bad\" compiled successfully\n\nTools required: http, llm\n"},
      {.name = "success without tools",
       .path = {"draft", "compile"},
       .args = {"bad"},
       .calls = {{"CompileScriptDraft", Reply::json(R"({"success": true})"), R"({"name":"bad"})"}},
       .out = "✓ Draft \"bad\" compiled successfully\n\n"},
  };
  test::expect_runs<test::MervaneBench>(cases);
}

// TestScriptDraft only starts a thread: the command reports the thread's id and status word and
// succeeds whatever that status is.
TEST(DraftTest, Run) {
  // The first case keeps a trailing space in --input, so the input goes out exactly as typed
  // rather than re-encoded.
  const std::vector<test::GrpcRun> cases = {
      {.name = "input kept byte for byte, env loaded",
       .path = {"draft", "test"},
       .args = {"s", "--input", "[1, 2] ", "--env"},
       .calls = {{"TestScriptDraft",
                  Reply::json(R"({"threadId": "thr_1", "status": "THREAD_STATUS_RUNNING"})"),
                  R"({"name":"s","inputJson":"[1, 2] ","loadEnv":true})"}},
       .out = "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"status\": \"running\",\n    \"thread_id\": "
              "\"thr_1\"\n  }\n}\n"},
      {.name = "a failed thread still succeeds",
       .path = {"draft", "test"},
       .args = {"s"},
       .calls = {{"TestScriptDraft",
                  Reply::json(R"({"threadId": "thr_2", "status": "THREAD_STATUS_FAILED"})"),
                  R"({"name":"s"})"}},
       .out = "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"status\": \"failed\",\n    \"thread_id\": "
              "\"thr_2\"\n "
              " }\n}\n"},
      {.name = "unknown status",
       .path = {"draft", "test"},
       .args = {"s"},
       .calls = {{"TestScriptDraft", Reply::json(R"({"threadId": "t"})"), R"({"name":"s"})"}},
       .out = "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"status\": \"unknown\",\n    \"thread_id\": "
              "\"t\"\n  "
              "}\n}\n"},
      {.name = "missing input file",
       .path = {"draft", "test"},
       .args = {"s", "--input", "@/nonexistent/in.json"},
       .out = "Error: reading input file /nonexistent/in.json: open /nonexistent/in.json: No such file or "
              "directory\n\n",
       .status = 1},
  };
  test::expect_runs<test::MervaneBench>(cases);
  // Invalid JSON: the decoder's reason, no call.
  test::MervaneBench b;
  // A lone "{" fails to decode. Only the prefix is compared, because the rest is the decoder's own
  // wording.
  test::TreeRun r = b.run({"draft", "test"}, {"s", "--input", "{"});
  EXPECT_EQ(r.out.rfind("Error: invalid JSON input: ", 0), 0u) << r.out;
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(b.server.verify(), "");
}

// The published version number comes from the response. A FailedPrecondition refusal prints the
// service's text and exits with status 1.
TEST(DraftPublish, Run) {
  const std::vector<test::GrpcRun> cases = {
      {.name = "published",
       .path = {"draft", "publish"},
       .args = {"billing"},
       .calls = {{"PublishScriptDraft", Reply::json(R"({"version": 3})"), R"({"name":"billing"})"}},
       .out = "✓ Script \"billing\" published as version 3\n\n"},
      {.name = "nothing compiled",
       .path = {"draft", "publish"},
       .args = {"billing"},
       .calls = {{"PublishScriptDraft",
                  Reply::error(grpc::StatusCode::FAILED_PRECONDITION, "draft not compiled"),
                  R"({"name":"billing"})"}},
       .out = "Error: draft not compiled\n\n",
       .status = 1},
  };
  test::expect_runs<test::MervaneBench>(cases);
}

// validate and fmt run the validator with the files, pass its two streams
// through and add nothing of their own when it fails. No settings, no
// service: the bench's endpoint is not even given.
TEST(DraftLocal, Run) {
  // Each case steers the fake validator through FAKE_VALIDATE_* variables and reads back the
  // arguments it received.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // FAKE_VALIDATE_*
    std::string argv;                        // what the validator received, one a line
    std::string out, err;
    int status;
  };
  // The first case shows the command exiting 1 although the validator exited 2, with the
  // validator's stdout and stderr passed through unchanged and no line added.
  const Case cases[] = {
      {"validate --json, failing",
       {"validate", "--json", "a.mervane", "b.mervane"},
       {{"FAKE_VALIDATE_STDOUT", "{\"ok\":false}"},
        {"FAKE_VALIDATE_STDERR", "E1\n"},
        {"FAKE_VALIDATE_EXIT", "2"}},
       "--json\na.mervane\nb.mervane\n",
       "{\"ok\":false}",
       "E1\n",
       1},
      {"validate, passing and silent", {"validate", "a.mervane"}, {}, "a.mervane\n", "", "", 0},
      {"fmt",
       {"fmt", "a", "b"},
       {{"FAKE_VALIDATE_STDOUT", "formatted"}},
       "--format\na\nb\n",
       "formatted",
       "",
       0},
      {"fmt, failing", {"fmt", "a"}, {{"FAKE_VALIDATE_EXIT", "1"}}, "--format\na\n", "", "", 1},
      {"a validator killed by a signal fails",
       {"validate", "a"},
       {{"FAKE_VALIDATE_SIGNAL", "TERM"}},
       "a\n",
       "",
       "",
       1},
      {"a megabyte on stderr before stdout does not stall it",
       {"validate", "a"},
       {{"FAKE_VALIDATE_STDERR_BYTES", "1048576"}, {"FAKE_VALIDATE_STDOUT", "done"}},
       "a\n",
       "done",
       std::string(1048576, 'x'),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MervaneBench b;
    // The fake writes its arguments to this file. If the validator never ran, the file is absent
    // and "<not run>" is compared instead.
    const std::string argv_file = b.home().file("argv");
    // Points the command at the fake, so no validator found on PATH is used.
    b.bench.set_env("MERVANE_VALIDATE_BIN", test::fake_validator_path());
    b.bench.set_env("FAKE_VALIDATE_ARGV", argv_file);
    for (const auto& [k, v] : c.env) b.bench.set_env(k, v);
    std::vector<std::string> args = {"draft"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // run_bare gives only these arguments, so no endpoint or token reaches the local commands.
    test::TreeRun r = b.run_bare(args);
    EXPECT_EQ(r.out, c.out);
    // Compared exactly, so the megabyte case must deliver all of stderr and still print stdout,
    // even though stderr is written first.
    EXPECT_EQ(r.err_after_banner, c.err);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(test::read_file(argv_file).value_or("<not run>"), c.argv);
  }
}

// Without a file the library refuses the command: nothing runs.
TEST(DraftLocal, NeedsAFile) {
  // minimum_args(1) makes the library refuse both commands when no file is given. The absent argv
  // file shows that the validator was not started.
  for (const char* leaf : {"validate", "fmt"}) {
    SCOPED_TRACE(leaf);
    test::MervaneBench b;
    const std::string argv_file = b.home().file("argv");
    b.bench.set_env("MERVANE_VALIDATE_BIN", test::fake_validator_path());
    b.bench.set_env("FAKE_VALIDATE_ARGV", argv_file);
    test::TreeRun r = b.run_bare({"draft", leaf});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: requires at least 1 arg(s), only received 0\n", 0), 0u) << r.err;
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_FALSE(test::read_file(argv_file).has_value());
  }
}

// The error the command returns when the validator fails: its own text,
// exit status 1, reported (so no library line is added).
TEST(DraftLocal, FailureCarriesTheValidatorsCode) {
  // Looks at the Status the command returned rather than at the printed output.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string text;
  };
  const Case cases[] = {
      {{"validate", "a"}, {{"FAKE_VALIDATE_EXIT", "2"}}, "validation failed (exit code 2)"},
      {{"validate", "a"}, {{"FAKE_VALIDATE_SIGNAL", "TERM"}}, "validation failed (exit code -1)"},
      {{"fmt", "a"}, {{"FAKE_VALIDATE_EXIT", "3"}}, "formatting failed (exit code 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test::MervaneBench b;
    b.bench.set_env("MERVANE_VALIDATE_BIN", test::fake_validator_path());
    for (const auto& [k, v] : c.env) b.bench.set_env(k, v);
    std::vector<std::string> args = {"draft"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::TreeRun r = b.run_bare(args);
    // r.status holds the Status the command returned; a failing run must have one.
    ASSERT_TRUE(r.status.has_value());
    EXPECT_EQ(r.status->text(), c.text);
    // Reported, so the library prints no "Error:" line of its own for it.
    EXPECT_TRUE(r.status->is_reported());
    EXPECT_EQ(r.exit_status, 1);
  }
}

// Where the validator is looked for, and what cannot be run.
TEST(DraftLocal, FindingAndStarting) {
  // One bench and home serve every case. Each case sets MERVANE_VALIDATE_BIN and PATH afresh, and
  // nullopt leaves the variable unset.
  test::MervaneBench b;
  const std::string dir = b.home().path();
  // The script prints "on path", which shows when the PATH lookup found this program.
  b.home().write("bin/mervane-validate", "#!/bin/sh\nprintf 'on path'\n", 0755);
  // Readable but not executable, so starting it fails.
  b.home().write("noexec", "#!/bin/sh\nexit 0\n", 0644);
  ::mkdir(b.home().file("adir").c_str(), 0755);
  ::mkdir(b.home().file("dirs").c_str(), 0755);
  ::mkdir(b.home().file("dirs/mervane-validate").c_str(), 0755);
  struct Case {
    const char* name;
    std::optional<std::string> bin;  // MERVANE_VALIDATE_BIN
    std::string path;                // PATH
    std::vector<std::string> args;
    std::string out;
  };
  // A named but missing program is an error even when PATH holds a working one, and an empty
  // variable falls back to PATH. A directory with the right name on PATH is passed over, while a
  // directory or a non-executable file named directly fails to start with Permission denied.
  const Case cases[] = {
      {"named but missing: nothing else is tried",
       dir + "/nope",
       dir + "/bin",
       {"validate", "a"},
       "Error: MERVANE_VALIDATE_BIN=\"" + dir + "/nope\" not found\n\n"},
      {"on PATH", std::nullopt, dir + "/bin", {"validate", "a"}, "on path"},
      {"an empty variable counts as unset", "", dir + "/bin", {"validate", "a"}, "on path"},
      {"a directory on PATH is not the program",
       std::nullopt,
       dir + "/dirs",
       {"validate", "a"},
       "Error: mervane-validate not found. Install it on your PATH, put it beside this program, or set "
       "MERVANE_VALIDATE_BIN to its path.\n\n"},
      {"a directory",
       dir + "/adir",
       "",
       {"validate", "a"},
       "Error: running validator: starting " + dir + "/adir: Permission denied\n\n"},
      {"no execute bit",
       dir + "/noexec",
       "",
       {"fmt", "a"},
       "Error: running formatter: starting " + dir + "/noexec: Permission denied\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.bench.set_env("MERVANE_VALIDATE_BIN", c.bin);
    b.bench.set_env("PATH", c.path);
    std::vector<std::string> args = {"draft"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::TreeRun r = b.run_bare(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err_after_banner, "");
    // The expected status is derived from the output: 1 when the output begins with "Error: ",
    // otherwise 0, because the script found on PATH exits 0.
    EXPECT_EQ(r.exit_status, c.out.rfind("Error: ", 0) == 0 ? 1 : 0);
  }
}

}  // namespace
}  // namespace rz::mervane
