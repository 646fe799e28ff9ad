// The secret commands run in process against the fake gateway.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "furnel/commands/command_bench_test.h"

namespace rz::furnel {
namespace {

using bench::FurnelBench;
using bench::TreeRun;
using fakes::Reply;

struct Case {
  const char* name;
  std::vector<std::string> words;
  std::optional<Reply> reply;  // of the one call the case expects; none: no call
  std::string request;         // canonical JSON
  std::string out;
  std::string err;  // after the banner
  int status = 0;
};

const char* method_of(const std::string& leaf) {
  if (leaf == "create") return "SecretService/CreateSecret";
  if (leaf == "get") return "SecretService/GetSecret";
  if (leaf == "list" || leaf == "ls") return "SecretService/ListSecrets";
  return "SecretService/DeleteSecret";
}

// Every case runs with a configured organisation: it travels as metadata,
// never in the request.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FurnelBench b;
    const char* method = method_of(c.words[1]);
    if (c.reply) b.server.on(method, *c.reply);
    TreeRun r = b.run(c.words, {"--org", "id-1", "--org-name", "acme"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err_after_banner, c.err);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(b.server.verify(), "");
    auto calls = b.server.calls(method);
    ASSERT_EQ(calls.size(), c.reply ? 1u : 0u);
    if (!c.reply) continue;
    EXPECT_TRUE(bench::same_json(calls[0].request_json(), c.request));
    EXPECT_EQ(calls[0].header("authorization"), "Bearer t");
    EXPECT_EQ(calls[0].header("x-organization-id"), "id-1");
    EXPECT_EQ(calls[0].header("x-organization-name"), "acme");
  }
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
      {"none in yaml", {"secret", "list", "-o", "yaml"}, Reply::json("{}"), "{}", "secrets:\n  []\n", ""},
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
