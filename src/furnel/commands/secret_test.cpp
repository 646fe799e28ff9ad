// The secret commands run in process against the fake gateway.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "furnel/commands/command_bench_test.h"

namespace rz::furnel {
namespace {

using bench::expect_runs;
using bench::RunCase;
using fakes::Reply;

std::string secret_method(const std::vector<std::string>& words) {
  const std::string& leaf = words[1];
  if (leaf == "create") return "SecretService/CreateSecret";
  if (leaf == "get") return "SecretService/GetSecret";
  if (leaf == "list" || leaf == "ls") return "SecretService/ListSecrets";
  return "SecretService/DeleteSecret";
}

// Every case runs with a configured organisation: it travels as metadata,
// never in the request.
void run_cases(const std::vector<RunCase>& cases) {
  expect_runs(
      secret_method, cases, {"--org", "id-1", "--org-name", "acme"},
      {{"authorization", "Bearer t"}, {"x-organization-id", "id-1"}, {"x-organization-name", "acme"}});
}

TEST(SecretCreate, Run) {
  const std::string meta = R"({"metadata": {"name": "s", "type": "git", "createdAtMs": "1700000000000"}})";
  const std::string printed =
      "{\n  \"name\": \"s\",\n  \"type\": \"git\",\n  \"created_at\": \"2023-11-14T22:13:20Z\"\n}\n";
  run_cases({
      {"git",
       {"secret", "create", "org:s", "--username", "u", "--token", "tk", "--password", "ignored"},
       Reply::json(meta),
       R"({"name":"org:s","value":{"gitSecret":{"username":"u","token":"tk"}}})",
       printed,
       ""},
      {"registry without server address",
       {"secret", "create", "s", "--type", "registry", "--username", "u", "--password", "pw", "--token",
        "ignored"},
       Reply::json(meta),
       R"({"name":"s","value":{"registrySecret":{"username":"u","password":"pw"}}})",
       printed,
       ""},
      {"registry in yaml",
       {"secret", "create", "s", "--type", "registry", "--username", "u", "--password", "pw",
        "--server-address", "reg.example", "-o", "yaml"},
       Reply::json("{}"),
       R"({"name":"s","value":{"registrySecret":{"username":"u","password":"pw","serverAddress":"reg.example"}}})",
       "name: \"\"\ntype: \"\"\ncreatedat: \"\"\nupdatedat: \"\"\n",
       ""},
      {"type compared exactly",
       {"secret", "create", "s", "--type", "Git", "--username", "u", "--token", "t"},
       std::nullopt,
       "",
       "",
       "Error: invalid --type \"Git\" (valid: git, registry)\n",
       1},
      {"git needs a token",
       {"secret", "create", "s", "--username", "u"},
       std::nullopt,
       "",
       "",
       "Error: --username and --token are required for --type git\n",
       1},
      {"registry needs a password",
       {"secret", "create", "s", "--type", "registry", "--username", "u", "-o", "json"},
       std::nullopt,
       "",
       "",
       "{\n  \"status\": \"error\",\n  \"error\": \"--username and --password are required for --type "
       "registry\"\n}\n",
       1},
  });
}

TEST(SecretGet, Run) {
  run_cases({
      {"git value, type from the kind",
       {"secret", "get", "s"},
       Reply::json(R"({"name": "s", "value": {"gitSecret": {"username": "u", "token": "ghp_x"}},
                       "metadata": {"updatedAtMs": "1700000000000"}})"),
       R"({"name":"s"})",
       "\nSecret\n  Name: s\n  Type: git_secret\n  Username: u\n  Token: ghp_x\n  Updated: "
       "2023-11-14T22:13:20Z\n",
       ""},
      {"registry value",
       {"secret", "get", "r"},
       Reply::json(R"({"name": "r", "value": {"registrySecret": {"username": "u", "password": "pw",
                       "serverAddress": "reg"}}, "metadata": {"type": "registry", "createdAtMs": "1700000000000"}})"),
       R"({"name":"r"})",
       "\nSecret\n  Name: r\n  Type: registry\n  Username: u\n  Password: pw\n  Server Address: reg\n"
       "  Created: 2023-11-14T22:13:20Z\n",
       ""},
      {"json",
       {"secret", "get", "r", "-o", "json"},
       Reply::json(R"({"name": "r", "value": {"registrySecret": {"username": "u", "password": "pw"}}})"),
       R"({"name":"r"})",
       "{\n  \"status\": \"success\",\n  \"data\": {\n    \"name\": \"r\",\n    \"type\": "
       "\"registry_secret\",\n"
       "    \"username\": \"u\",\n    \"password\": \"pw\"\n  }\n}\n",
       ""},
      {"no value",
       {"secret", "get", "n1", "-o", "yaml"},
       Reply::json(R"({"name": "n1"})"),
       R"({"name":"n1"})",
       "name: n1\ntype: \"\"\nusername: \"\"\ntoken: \"\"\npassword: \"\"\nserveraddress: \"\"\ncreatedat: "
       "\"\"\n"
       "updatedat: \"\"\n",
       ""},
      {"not found",
       {"secret", "get", "s"},
       Reply::error(grpc::StatusCode::NOT_FOUND, "secret s not found"),
       R"({"name":"s"})",
       "",
       "Error: secret s not found\n",
       5},
  });
}

TEST(SecretListAndDelete, Run) {
  const std::string two = R"({"secrets": [{"name": "my-git", "type": "git", "updatedAtMs": "1700000000000"},
                                          {"name": "r", "type": "registry", "updatedAtMs": "-1"}]})";
  run_cases({
      {"table",
       {"secret", "list", "extra", "words"},
       Reply::json(two),
       "{}",
       "NAME  \tTYPE    \tUPDATED             \t\nmy-git\tgit     \t2023-11-14T22:13:20Z\t\n"
       "r     \tregistry\t-                   \t\n",
       ""},
      {"json",
       {"secret", "ls", "-o", "json"},
       Reply::json(two),
       "{}",
       "{\n  \"status\": \"success\",\n  \"data\": {\n    \"secrets\": [\n      {\n        \"name\": "
       "\"my-git\",\n"
       "        \"type\": \"git\",\n        \"updated_at\": \"2023-11-14T22:13:20Z\"\n      },\n      {\n"
       "        \"name\": \"r\",\n        \"type\": \"registry\"\n      }\n    ]\n  }\n}\n",
       ""},
      {"none", {"secret", "list"}, Reply::json("{}"), "{}", "No secrets found.\n", ""},
      {"none in yaml", {"secret", "list", "-o", "yaml"}, Reply::json("{}"), "{}", "secrets: []\n", ""},
      {"deleted false is no failure",
       {"secret", "delete", "s"},
       Reply::json("{}"),
       R"({"name":"s"})",
       "{\n  \"deleted\": false,\n  \"name\": \"s\"\n}\n",
       ""},
      {"deleted",
       {"secret", "delete", "s", "-o", "json"},
       Reply::json(R"({"deleted": true})"),
       R"({"name":"s"})",
       "{\n  \"status\": \"success\",\n  \"data\": {\n    \"deleted\": true,\n    \"name\": \"s\"\n  }\n}\n",
       ""},
  });
}

}  // namespace
}  // namespace rz::furnel
