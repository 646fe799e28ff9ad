// Every generated Dockerfile read back by dockerfile-ast (read.js): the
// stages, the instruction sequence and the exec-form CMD as that parser
// understands them.
#include "furnel/dockerfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/runner.h"
#include "tests/support/scoped.h"

namespace rz::furnel {
namespace {

using nlohmann::json;

// Returns "" for an unset variable, so the test can check for a missing setting with empty()
// alone.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One generator case: the marker file that is put in the build context, the instruction keywords
// read.js must report in order, its stage list (image plus stage name, null when unnamed), and the
// exec-form CMD arguments.
struct Expected {
  const char* marker;
  std::vector<std::string> keywords;
  json stages;  // [{image, stage}]
  json cmd;     // the CMD's JSON strings
};

TEST(DockerfilePeer, GeneratedFilesParseAsIntended) {
  const std::string dir = env("RZ_DOCKERFILE_PEER_DIR");
  const std::string node = env("RZ_NODE");
  // Both values come from the environment, so when they are missing the test fails at once instead
  // of running read.js.
  ASSERT_FALSE(dir.empty() || node.empty()) << "run through ctest with Node installed";
  ASSERT_TRUE(test::read_file(dir + "/node_modules/dockerfile-ast/package.json"))
      << dir << "/node_modules is missing: run scripts/install-deps (npm ci) first";

  // A stage of null is an unnamed stage; the Python cases expect the same single stage.
  const json single_py = json::array({{{"image", "python:3.11-slim"}, {"stage", nullptr}}});
  const Expected cases[] = {
      {"requirements.txt",
       {"FROM", "WORKDIR", "COPY", "RUN", "COPY", "CMD"},
       single_py,
       {"python", "handler.py"}},
      {"pyproject.toml",
       {"FROM", "WORKDIR", "COPY", "RUN", "COPY", "CMD"},
       single_py,
       {"python", "handler.py"}},
      {"package.json",
       {"FROM", "WORKDIR", "COPY", "RUN", "COPY", "CMD"},
       json::array({{{"image", "node:20-slim"}, {"stage", nullptr}}}),
       {"node", "index.js"}},
      {"go.mod",
       {"FROM", "WORKDIR", "COPY", "RUN", "COPY", "RUN", "FROM", "COPY", "CMD"},
       json::array({{{"image", "golang:1.22-alpine"}, {"stage", "builder"}},
                    {{"image", "alpine:3.19"}, {"stage", nullptr}}}),
       {"server"}},
      {"Cargo.toml",
       {"FROM", "WORKDIR", "COPY", "RUN", "FROM", "COPY", "CMD"},
       json::array({{{"image", "rust:1.77-slim"}, {"stage", "builder"}},
                    {{"image", "debian:bookworm-slim"}, {"stage", nullptr}}}),
       {"app"}},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.marker);
    test::TempDir ctx;
    // The marker is written empty, so each case's expected output follows from the file name
    // alone.
    ctx.write(c.marker, "");
    auto got = generate_dockerfile(ctx.path());
    // generate_dockerfile must succeed and must write the file, because read.js reads it from the
    // context directory.
    ASSERT_TRUE(got && got->written);

    // read.js prints its parse as JSON on stdout; a nonzero exit fails the case before json::parse
    // could throw on its output.
    test::RunResult r = test::run_binary({dir + "/read.js", ctx.file("Dockerfile")}, {.binary = node});
    ASSERT_EQ(r.status, 0) << r.describe();
    const json parsed = json::parse(r.out);

    std::vector<std::string> keywords;
    for (const json& ins : parsed["instructions"]) keywords.push_back(ins["keyword"]);
    EXPECT_EQ(keywords, c.keywords);
    EXPECT_EQ(parsed["stages"], c.stages);
    EXPECT_EQ(parsed["comments"], 0);
    // The keyword lists all end in CMD, so the last instruction is the CMD; a shell-form CMD has
    // no matching json field and fails here.
    const json& cmd = parsed["instructions"].back();
    EXPECT_EQ(cmd["json"], c.cmd) << "CMD must be in exec form";
    for (const json& ins : parsed["instructions"]) {
      // Only multi-stage builds put flags on COPY, and the only flag allowed is a copy from the
      // builder stage.
      if (ins["keyword"] == "COPY" && !ins["flags"].empty()) {
        EXPECT_EQ(ins["flags"], json::array({"from=builder"}));
      }
    }
  }
}

}  // namespace
}  // namespace rz::furnel
