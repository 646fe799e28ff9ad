// The printed forms of an app: runtime labels, environment entries, and the
// records' JSON and YAML shapes.
#include "furnel/commands/app_render.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <map>

#include "tests/support/scoped.h"

namespace rz::furnel {
namespace {

// Parses the proto3 JSON mapping into an AppMeta. A parse failure is recorded as a test failure,
// but the partly filled message is still returned, so the case's own expectation also shows what
// came out.
pb::AppMeta app_of(const std::string& json) {
  pb::AppMeta app;
  auto st = google::protobuf::util::JsonStringToMessage(json, &app);
  EXPECT_TRUE(st.ok()) << st.ToString();
  return app;
}

// The image mode decides first: under DEPLOYMENT_MODE_IMAGE the runtime choice is ignored. A
// Dockerfile path of whitespace only, including a no-break space, counts as no Dockerfile, so
// "image:prebuilt" is printed. An imageRef of only a newline counts as no image, so plain "image"
// is printed. Outside image mode, image fields alone still give "unknown".
TEST(RuntimeLabelForApp, ImageModeComesBeforeTheRuntime) {
  struct Case {
    const char* app;
    const char* label;
  };
  const Case cases[] = {
      {R"({})", "unknown"},
      {R"({"runtime": {"python": {}}})", "python"},
      {R"({"runtime": {"python": {"version": "3.12"}}})", "python:3.12"},
      {R"({"runtime": {"rust": {"target": "RUST_COMPILATION_TARGET_WASM"}}})", "rust:wasm"},
      {R"({"runtime": {"go": {"toolchainVersion": "1.22"}}})", "go:1.22"},
      // Image deployments ignore the runtime choice.
      {R"({"deploymentMode": "DEPLOYMENT_MODE_IMAGE", "runtime": {"python": {}},
           "gitSource": {}, "dockerfilePath": "Dockerfile"})",
       "image:git"},
      {R"({"deploymentMode": "DEPLOYMENT_MODE_IMAGE", "dockerfilePath": "Dockerfile", "imageRef": "r"})",
       "image:build"},
      {R"({"deploymentMode": "DEPLOYMENT_MODE_IMAGE", "dockerfilePath": " \t\u00a0", "imageRef": "r:1"})",
       "image:prebuilt"},
      {R"({"deploymentMode": "DEPLOYMENT_MODE_IMAGE", "imageRef": "\n"})", "image"},
      {R"({"deploymentMode": "DEPLOYMENT_MODE_COMPILATION", "imageRef": "r"})", "unknown"},
  };
  for (const Case& c : cases) {
    // Puts the case's JSON into any failure message, so a failing row of the table can be found.
    SCOPED_TRACE(c.app);
    EXPECT_EQ(runtime_label_for_app(app_of(c.app)), c.label);
  }
}

TEST(SplitEnvVar, FirstEqualsSplitsLastKeyWinsBareWordsSkipped) {
  // Walks each rule of split_env_var. "B" has no '=' and is skipped. "A=2" replaces "A=1". "C==x"
  // splits at its first '=' into "C" and "=x". "=empty-key" gives the empty key. "D=" gives an
  // empty value.
  auto env = split_env_var({"A=1", "B", "A=2", "C==x", "=empty-key", "D=", "E=a,b"});
  // Copied into a std::map so the comparison does not depend on the protobuf Map's iteration
  // order.
  std::map<std::string, std::string> got(env.begin(), env.end());
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"", "empty-key"}, {"A", "2"}, {"C", "=x"}, {"D", ""}, {"E", "a,b"}}));
}

TEST(AppFromProto, JsonLeavesOutEmptyPartsYamlWritesEveryField) {
  // Fixes the zone so the formatted times come out the same on any machine.
  test::ScopedEnv tz("TZ", "UTC");
  const pb::AppMeta bare = app_of(R"({"id": "a1", "name": "fn"})");
  EXPECT_EQ(to_json(app_from_proto(bare)), R"({
  "id": "a1",
  "name": "fn",
  "runtime": "unknown",
  "deployment_state": "unknown",
  "resource_tier": "default",
  "storage_mode": "unspecified",
  "version": 0,
  "active_version": 0,
  "created_at": "-"
})");
  // The YAML keys are the field names lower-cased with no separators, such as "orgname" and
  // "createdat". Empty parts are still written, as "", [], {} or null.
  EXPECT_EQ(to_yaml(app_from_proto(bare)), R"(id: a1
name: fn
orgname: ""
runtime: unknown
state: unknown
tier: default
storagemode: unspecified
version: 0
activeversion: 0
description: ""
mcpenabled: false
createdat: "-"
updatedat: ""
lastinvokedat: ""
dependencies: []
env: {}
limits: null
scaling: null
autonomous: null
)");

  // "target": 1 is the numeric form of the enum and prints as "rust:native". lastInvokedAtMs of -5
  // is not above zero, so last_invoked_at is left out. limits sets only cpuMillicores, so only
  // that key is printed, even at 0. An empty scaling still prints its zero fields. Map keys come
  // out sorted.
  const pb::AppMeta full = app_of(R"({
    "id": "a1", "name": "fn", "organizationName": "acme", "runtime": {"rust": {"target": 1}},
    "deploymentState": "DEPLOYMENT_STATE_DEPLOYED", "resourceTier": "RESOURCE_TIER_LARGE",
    "storageMode": "STORAGE_MODE_TTL", "version": 4, "activeVersion": 3, "description": "d",
    "mcpEnabled": true, "createdAtMs": "1700000000000", "updatedAtMs": "1700000001000",
    "lastInvokedAtMs": "-5", "dependencies": ["serde"], "env": {"B": "2", "A": "1"},
    "limits": {"cpuMillicores": 0}, "scaling": {},
    "autonomous": {"mode": "AUTONOMOUS_MODE_TIER_ONLY", "predictiveWarmingEnabled": true, "minInstances": 2}
  })");
  EXPECT_EQ(to_json(app_from_proto(full)), R"({
  "id": "a1",
  "name": "fn",
  "organization_name": "acme",
  "runtime": "rust:native",
  "deployment_state": "deployed",
  "resource_tier": "large",
  "storage_mode": "ttl",
  "version": 4,
  "active_version": 3,
  "description": "d",
  "mcp_enabled": true,
  "created_at": "2023-11-14T22:13:20Z",
  "updated_at": "2023-11-14T22:13:21Z",
  "dependencies": [
    "serde"
  ],
  "env": {
    "A": "1",
    "B": "2"
  },
  "limits": {
    "cpu_millicores": 0
  },
  "scaling": {
    "max_replicas": 0,
    "reserved_capacity": 0
  },
  "autonomous": {
    "max_instances": 0,
    "min_instances": 2,
    "mode": "tier-only",
    "predictive_warming": true,
    "target_concurrency": 0
  }
})");
}

TEST(AppListRows, NameVersionCreatedAndWideMcp) {
  test::ScopedEnv tz("TZ", "UTC");
  pb::ListAppsResponse reply;
  *reply.add_apps() = app_of(R"({"name": "fn", "organizationName": "acme", "activeVersion": 7,
                                 "createdAtMs": "1700000000000"})");
  *reply.add_apps() = app_of(R"({"name": "g", "mcpEnabled": true})");
  // The second app has no organization, so its name prints as "/g". Its zero creation time prints
  // as "-". The CREATED column holds only the first 19 characters, so the trailing "Z" is cut.
  const std::vector<std::vector<std::string>> wide = {
      {"acme/fn", "unknown", "unknown", "default", "v7", "2023-11-14T22:13:20", ""},
      {"/g", "unknown", "unknown", "default", "v0", "-", "yes"},
  };
  EXPECT_EQ(app_list_rows(reply, true), wide);
  // Without `wide` the MCP column is dropped, which leaves 6 cells.
  EXPECT_EQ(app_list_rows(reply, false)[1].size(), 6u);
  EXPECT_EQ(app_list_headers(true).back(), "MCP");
}

}  // namespace
}  // namespace rz::furnel
