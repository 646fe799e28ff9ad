// The secret commands run in process against the fake gateway.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/furnel_bench.h"
#include "tests/support/grpc_runs.h"

namespace rz::furnel {
namespace {

using fakes::Reply;

// Every case runs with a configured organisation: it travels as metadata,
// never in the request.
void run_secret_cases(const std::vector<test::GrpcRun>& cases) {
  // Each case gets the same org flags appended and the same expected headers, so no case lists
  // them. The headers pair the bearer token with the organisation id and name, and none of the
  // request bodies below contains either organisation value.
  test::expect_runs<test::FurnelBench>(cases, {.extra = {"--org", "id-1", "--org-name", "acme"},
                                               .headers = {{"authorization", "Bearer t"},
                                                           {"x-organization-id", "id-1"},
                                                           {"x-organization-name", "acme"}}});
}

// Covers create: flags that are ignored, an optional server address, yaml output, and validation
// errors that stop before any call.
TEST(SecretCreate, Run) {
  // createdAtMs is written as a string, as proto3 json does for 64-bit integers. The git case and
  // the registry case without a server address both reuse this reply.
  const std::string meta = R"({"metadata": {"name": "s", "type": "git", "createdAtMs": "1700000000000"}})";
  // The default output is a bare json object without the status and data wrapper. updated_at is
  // absent because the reply has no update time.
  const std::string printed =
      "{\n  \"name\": \"s\",\n  \"type\": \"git\",\n  \"created_at\": \"2023-11-14T22:13:20Z\"\n}\n";
  // Each call entry gives the method, the canned reply and the expected request json. The cases
  // that expect an error list no calls at all, and "registry needs a password" shows that json
  // mode wraps the error text too.
  run_secret_cases({
      {.name = "git",
       .path = {"secret", "create"},
       .args = {"org:s", "--username", "u", "--token", "tk", "--password", "ignored"},
       .calls = {{"SecretService/CreateSecret", Reply::json(meta),
                  R"({"name":"org:s","value":{"gitSecret":{"username":"u","token":"tk"}}})"}},
       .out = printed},
      {.name = "registry without server address",
       .path = {"secret", "create"},
       .args = {"s", "--type", "registry", "--username", "u", "--password", "pw", "--token", "ignored"},
       .calls = {{"SecretService/CreateSecret", Reply::json(meta),
                  R"({"name":"s","value":{"registrySecret":{"username":"u","password":"pw"}}})"}},
       .out = printed},
      {.name = "registry in yaml",
       .path = {"secret", "create"},
       .args = {"s", "--type", "registry", "--username", "u", "--password", "pw", "--server-address",
                "reg.example", "-o", "yaml"},
       .calls =
           {{"SecretService/CreateSecret", Reply::json("{}"),
             R"({"name":"s","value":{"registrySecret":{"username":"u","password":"pw","serverAddress":"reg.example"}}})"}},
       .out = "name: \"\"\ntype: \"\"\ncreatedat: \"\"\nupdatedat: \"\"\n"},
      {.name = "type compared exactly",
       .path = {"secret", "create"},
       .args = {"s", "--type", "Git", "--username", "u", "--token", "t"},
       .err = "Error: invalid --type \"Git\" (valid: git, registry)\n",
       .status = 1},
      {.name = "git needs a token",
       .path = {"secret", "create"},
       .args = {"s", "--username", "u"},
       .err = "Error: --username and --token are required for --type git\n",
       .status = 1},
      {.name = "registry needs a password",
       .path = {"secret", "create"},
       .args = {"s", "--type", "registry", "--username", "u", "-o", "json"},
       .err = "{\n  \"status\": \"error\",\n  \"error\": \"--username and --password are required for --type "
              "registry\"\n}\n",
       .status = 1},
  });
}

// Covers get: the type fallback from the value kind, metadata type taking precedence, json
// dropping empty fields, and yaml keeping every key even when the reply has no value.
TEST(SecretGet, Run) {
  // The not-found case expects exit status 5, the gRPC code number for NOT_FOUND, with the
  // service's message after "Error:".
  run_secret_cases({
      {.name = "git value, type from the kind",
       .path = {"secret", "get"},
       .args = {"s"},
       .calls = {{"SecretService/GetSecret",
                  Reply::json(R"({"name": "s", "value": {"gitSecret": {"username": "u", "token": "ghp_x"}},
                       "metadata": {"updatedAtMs": "1700000000000"}})"),
                  R"({"name":"s"})"}},
       .out = "\nSecret\n  Name: s\n  Type: git_secret\n  Username: u\n  Token: ghp_x\n  Updated: "
              "2023-11-14T22:13:20Z\n"},
      {.name = "registry value",
       .path = {"secret", "get"},
       .args = {"r"},
       .calls = {{"SecretService/GetSecret",
                  Reply::json(R"({"name": "r", "value": {"registrySecret": {"username": "u", "password": "pw",
                       "serverAddress": "reg"}}, "metadata": {"type": "registry", "createdAtMs": "1700000000000"}})"),
                  R"({"name":"r"})"}},
       .out = "\nSecret\n  Name: r\n  Type: registry\n  Username: u\n  Password: pw\n  Server Address: reg\n"
              "  Created: 2023-11-14T22:13:20Z\n"},
      {.name = "json",
       .path = {"secret", "get"},
       .args = {"r", "-o", "json"},
       .calls = {{"SecretService/GetSecret",
                  Reply::json(
                      R"({"name": "r", "value": {"registrySecret": {"username": "u", "password": "pw"}}})"),
                  R"({"name":"r"})"}},
       .out = "{\n  \"status\": \"success\",\n  \"data\": {\n    \"name\": \"r\",\n    \"type\": "
              "\"registry_secret\",\n"
              "    \"username\": \"u\",\n    \"password\": \"pw\"\n  }\n}\n"},
      {.name = "no value",
       .path = {"secret", "get"},
       .args = {"n1", "-o", "yaml"},
       .calls = {{"SecretService/GetSecret", Reply::json(R"({"name": "n1"})"), R"({"name":"n1"})"}},
       .out = "name: n1\ntype: \"\"\nusername: \"\"\ntoken: \"\"\npassword: \"\"\nserveraddress: "
              "\"\"\ncreatedat: "
              "\"\"\n"
              "updatedat: \"\"\n"},
      {.name = "not found",
       .path = {"secret", "get"},
       .args = {"s"},
       .calls = {{"SecretService/GetSecret", Reply::error(grpc::StatusCode::NOT_FOUND, "secret s not found"),
                  R"({"name":"s"})"}},
       .err = "Error: secret s not found\n",
       .status = 5},
  });
}

// Covers list with table padding, the ls alias, and empty replies in text and yaml, then delete's
// two outcomes.
TEST(SecretListAndDelete, Run) {
  // The second secret's updatedAtMs of -1 produces the "-" table cell and the missing updated_at
  // key in json.
  const std::string two = R"({"secrets": [{"name": "my-git", "type": "git", "updatedAtMs": "1700000000000"},
                                          {"name": "r", "type": "registry", "updatedAtMs": "-1"}]})";
  // Table columns are padded to the widest cell and each ends in a tab. The delete reply of {}
  // sets no status, so deleted false counts as success, and the expected text lists deleted before
  // name.
  run_secret_cases({
      {.name = "table",
       .path = {"secret", "list"},
       .args = {"extra", "words"},
       .calls = {{"SecretService/ListSecrets", Reply::json(two), "{}"}},
       .out = "NAME  \tTYPE    \tUPDATED             \t\nmy-git\tgit     \t2023-11-14T22:13:20Z\t\n"
              "r     \tregistry\t-                   \t\n"},
      {.name = "json",
       .path = {"secret", "ls"},
       .args = {"-o", "json"},
       .calls = {{"SecretService/ListSecrets", Reply::json(two), "{}"}},
       .out =
           "{\n  \"status\": \"success\",\n  \"data\": {\n    \"secrets\": [\n      {\n        \"name\": "
           "\"my-git\",\n"
           "        \"type\": \"git\",\n        \"updated_at\": \"2023-11-14T22:13:20Z\"\n      },\n      {\n"
           "        \"name\": \"r\",\n        \"type\": \"registry\"\n      }\n    ]\n  }\n}\n"},
      {.name = "none",
       .path = {"secret", "list"},
       .calls = {{"SecretService/ListSecrets", Reply::json("{}"), "{}"}},
       .out = "No secrets found.\n"},
      {.name = "none in yaml",
       .path = {"secret", "list"},
       .args = {"-o", "yaml"},
       .calls = {{"SecretService/ListSecrets", Reply::json("{}"), "{}"}},
       .out = "secrets: []\n"},
      {.name = "deleted false is no failure",
       .path = {"secret", "delete"},
       .args = {"s"},
       .calls = {{"SecretService/DeleteSecret", Reply::json("{}"), R"({"name":"s"})"}},
       .out = "{\n  \"deleted\": false,\n  \"name\": \"s\"\n}\n"},
      {.name = "deleted",
       .path = {"secret", "delete"},
       .args = {"s", "-o", "json"},
       .calls = {{"SecretService/DeleteSecret", Reply::json(R"({"deleted": true})"), R"({"name":"s"})"}},
       .out = "{\n  \"status\": \"success\",\n  \"data\": {\n    \"deleted\": true,\n    \"name\": \"s\"\n  "
              "}\n}\n"},
  });
}

}  // namespace
}  // namespace rz::furnel
