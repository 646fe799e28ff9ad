/*
 * Pins the exact JSON and YAML text made from draft and execution messages, including which keys
 * appear.
 */
#include "furnel/outputs.h"

#include <gtest/gtest.h>

#include "tests/support/scoped.h"

namespace rz::furnel {
namespace {

TEST(DraftInfoToOutput, PresentKeysOnly) {
  // UTC makes the printed times independent of the machine's zone.
  test::ScopedEnv tz("TZ", "UTC");
  EXPECT_EQ(to_json(draft_info_to_output(nullptr)), "{\n  \"status\": \"no draft\"\n}");
  pb::DraftInfo d;
  d.set_status(pb::VERSION_STATUS_DRAFT);
  // code_hash is always written, even when empty, and the map's keys come out sorted.
  EXPECT_EQ(to_json(draft_info_to_output(&d)), "{\n  \"code_hash\": \"\",\n  \"status\": \"draft\"\n}");
  // An out-of-range status prints as "unknown".
  d.set_status(static_cast<pb::VersionStatus>(42));
  d.set_deploy_id("D");
  d.set_error("boom");
  d.set_image_ref("img");
  d.set_created_at_ms(1700000000000);
  d.set_last_deployment_at_ms(1700000001000);
  EXPECT_EQ(
      to_yaml(draft_info_to_output(&d)),
      "code_hash: \"\"\ncreated_at: \"2023-11-14T22:13:20Z\"\ndeploy_id: D\nerror: boom\nimage_ref: img\n"
      "last_deployment_at: \"2023-11-14T22:13:21Z\"\nstatus: unknown\n");
}

TEST(ExecutionFromProto, JsonLeavesOutEmptyFieldsYamlWritesThemAll) {
  pb::Execution e;
  e.set_id("ex1");
  e.set_app_id("a1");
  e.set_status(pb::EXECUTION_STATUS_FAILED);
  // JSON drops empty optional fields and a zero version; the YAML below writes every field under
  // lower-cased names, with null for an unset result or metrics.
  EXPECT_EQ(to_json(execution_from_proto(e)),
            "{\n  \"id\": \"ex1\",\n  \"app_id\": \"a1\",\n  \"status\": \"failed\"\n}");
  EXPECT_EQ(
      to_yaml(execution_from_proto(e)),
      "id: ex1\nappid: a1\nappname: \"\"\nstatus: failed\nversion: 0\nresult: null\nerror: \"\"\nlogs: \"\"\n"
      "startedat: \"\"\ncompletedat: \"\"\nmetrics: null\n");

  e.set_result(R"({"x":1})");
  e.set_function_version(3);
  // A present metrics message counts as set even when every field is zero.
  e.mutable_metrics();  // present, all zero: still printed
  EXPECT_EQ(to_json(execution_from_proto(e)),
            "{\n  \"id\": \"ex1\",\n  \"app_id\": \"a1\",\n  \"status\": \"failed\",\n  \"app_version\": 3,\n"
            "  \"result\": \"{\\\"x\\\":1}\",\n  \"metrics\": {\n    \"cold_start_ms\": 0,\n    "
            "\"execution_ms\": 0,\n"
            "    \"memory_used_mb\": 0,\n    \"was_warm\": false,\n    \"cpu_used_ms\": 0\n  }\n}");
}

}  // namespace
}  // namespace rz::furnel
