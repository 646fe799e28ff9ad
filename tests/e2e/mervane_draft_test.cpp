// The draft commands through the shell: capture order, and the external
// validator as the program finds and runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/fakes/workflow_server.h"
#include "tests/support/fake_validator.h"
#include "tests/support/runner.h"

namespace rz::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

RunResult mervane(std::vector<std::string> args, RunOptions o = {}) {
  args.insert(args.begin(), "mervane");
  return run_binary(args, o);
}

// The red line reaches standard output at once, ahead of the captured
// diagnostics.
TEST(MervaneDraft, CompileFailureLineComesFirst) {
  fakes::WorkflowServer server;
  server.always("CompileScriptDraft",
                fakes::Reply::json(R"({"success": false, "error": "1 error", "diagnostics": [
      {"line": 3, "col": 5, "message": "unexpected token", "hint": "add ;", "severity": "error",
       "sourceLine": "do x"}]})"));
  RunResult r = mervane({"draft", "compile", "bad", "--api-endpoint", server.endpoint()});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(
      r.out,
      "Error: compilation failed: 1 error\nbad:3:5: error: unexpected token\n  do x\n  hint: add ;\n\n");
}

// validate needs no settings and no service: a settings file that does not
// parse and no endpoint change nothing. Its output is the validator's alone.
TEST(MervaneDraft, ValidatePassesTheValidatorsOutputThrough) {
  TempDir home;
  home.write(".config/ruridez-evu/config.yaml", "global: [unclosed\n");
  TempDir work;
  RunOptions o;
  o.home = home.path();
  o.env = {{"MERVANE_VALIDATE_BIN", fake_validator_path()},
           {"FAKE_VALIDATE_ARGV", work.file("argv")},
           {"FAKE_VALIDATE_STDOUT", "{\"ok\":false}"},
           {"FAKE_VALIDATE_STDERR", "E1\n"},
           {"FAKE_VALIDATE_EXIT", "2"}};
  RunResult r = mervane({"draft", "validate", "--json", "a.mervane", "b.mervane"}, o);
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(read_file(work.file("argv")).value_or(""), "--json\na.mervane\nb.mervane\n");
  EXPECT_EQ(r.out, "{\"ok\":false}");                // a payload: as the validator wrote it
  EXPECT_THAT(r.err, HasSubstr("\x1b[0m\n\nE1\n"));  // after the banner
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("Error")));
  EXPECT_THAT(r.err, Not(HasSubstr("Usage:")));

  o.env["FAKE_VALIDATE_EXIT"] = "0";
  o.env["FAKE_VALIDATE_STDOUT"] = "";
  RunResult fmt = mervane({"draft", "fmt", "a", "b"}, o);
  EXPECT_EQ(fmt.status, 0) << fmt.describe();
  EXPECT_EQ(read_file(work.file("argv")).value_or(""), "--format\na\nb\n");
  EXPECT_EQ(fmt.out, "");
}

// MERVANE_VALIDATE_BIN, then beside the program (a copy, not a link), then
// PATH.
TEST(MervaneDraft, WhereTheValidatorIsFound) {
  TempDir dir;
  namespace fs = std::filesystem;
  const std::string copy_dir = dir.file("copy"), link_dir = dir.file("link"), path_dir = dir.file("path");
  for (const std::string& d : {copy_dir, link_dir, path_dir}) fs::create_directories(d);
  fs::copy_file(release_binary(), copy_dir + "/ruridez-evu");
  fs::create_symlink(release_binary(), link_dir + "/ruridez-evu");
  for (const std::string& d : {copy_dir, link_dir}) {
    ::symlink(fake_validator_path().c_str(), (d + "/mervane-validate").c_str());
  }
  dir.write("path/mervane-validate", "#!/bin/sh\nprintf 'from PATH'\n", 0755);
  const std::string not_found =
      "Error: mervane-validate not found. Install it on your PATH, put it beside this program, or set "
      "MERVANE_VALIDATE_BIN to its path.\n\n";

  struct Case {
    const char* name;
    std::string binary;
    std::string bin_env;  // MERVANE_VALIDATE_BIN, "" for unset
    bool on_path;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"named but missing, whatever else there is", copy_dir + "/ruridez-evu", "/nope", true,
       "Error: MERVANE_VALIDATE_BIN=\"/nope\" not found\n\n", 1},
      {"beside a copy of the program", copy_dir + "/ruridez-evu", "", true, "beside", 0},
      {"beside a link to the program does not count", link_dir + "/ruridez-evu", "", false, not_found, 1},
      {"on PATH", link_dir + "/ruridez-evu", "", true, "from PATH", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.binary = c.binary;
    o.env = {{"FAKE_VALIDATE_STDOUT", "beside"}};
    if (!c.bin_env.empty()) o.env["MERVANE_VALIDATE_BIN"] = c.bin_env;
    if (c.on_path) o.path_prepend = {path_dir};
    RunResult r = mervane({"draft", "validate", "a.mervane"}, o);
    EXPECT_EQ(r.out, c.out) << r.describe();
    EXPECT_EQ(r.status, c.status);
  }
}

}  // namespace
}  // namespace rz::test
