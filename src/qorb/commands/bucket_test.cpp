/*
 * Drives the bucket command group end to end against a fake storage server. Each case runs one
 * command line on a fresh bench and checks standard output, the error text after the banner, the
 * exit status and the exact requests the fake received. The table in Run covers create, get, list,
 * delete, update, policy and CORS: URL escaping of names, partial updates, normalisation of JSON
 * input, and refusals that send nothing. The other tests script what a table row cannot: a file in
 * the bench's home, a redirect followed by a dropped connection, an oversized listing, a page that
 * is not JSON, and the argument count of every leaf.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qorb/http_conn.h"
#include "tests/support/storage_runs.h"

namespace rz::qorb {
namespace {

using fakes::StorageServer;
using Reply = StorageServer::Reply;
using testing::IsEmpty;
using testing::StartsWith;

// A bucket in the full JSON form: every field, 64-bit integers as strings.
std::string full_bucket(const std::string& name, const std::string& description, const std::string& created,
                        const std::string& mode) {
  // The JSON output mode prints every field of the bucket record, unset ones at their defaults,
  // with two-space indentation and a trailing newline. The caller passes createdAt already as a
  // string, because the "create json" case feeds it as the number 1700000000 and expects it back
  // quoted. mode is the enum name that accessMode prints as.
  return "{\n  \"name\": \"" + name + "\",\n  \"description\": \"" + description +
         "\",\n  \"status\": \"BUCKET_STATUS_UNSPECIFIED\",\n  \"internalSourceId\": \"\",\n"
         "  \"storageUsedBytes\": \"0\",\n  \"storageQuotaBytes\": \"0\",\n  \"objectCount\": \"0\",\n"
         "  \"sourceCount\": \"0\",\n  \"ruleCount\": \"0\",\n  \"indexCount\": \"0\",\n  \"createdAt\": \"" +
         created + "\",\n  \"updatedAt\": \"0\",\n  \"accessMode\": \"" + mode + "\"\n}\n";
}

// The compact reply the fake sends for every policy request; it sets only sid and effect.
const char* kPolicyReply = R"({"version":"2012","statements":[{"sid":"s1","effect":"POLICY_EFFECT_ALLOW"}]})";
// What the policy reply prints as: the fields the reply left out appear as null or empty lists, in
// the same two-space layout and with a final newline. Both "policy get" in text mode and "policy
// set -o json" expect exactly this text.
const char* kFullPolicy = R"({
  "version": "2012",
  "statements": [
    {
      "sid": "s1",
      "effect": "POLICY_EFFECT_ALLOW",
      "principal": null,
      "actions": [],
      "resources": []
    }
  ]
}
)";
// The compact CORS reply. maxAgeSeconds is a plain number here and stays one in kFullCors, unlike
// the 64-bit fields that full_bucket quotes.
const char* kCorsReply = R"({"corsRules":[{"allowedOrigins":["*"],"maxAgeSeconds":30}]})";
// The CORS reply as printed: the lists the reply left out appear empty, and the rule's one origin
// is laid out over several lines.
const char* kFullCors = R"({
  "corsRules": [
    {
      "allowedOrigins": [
        "*"
      ],
      "allowedMethods": [],
      "allowedHeaders": [],
      "exposeHeaders": [],
      "maxAgeSeconds": 30
    }
  ]
}
)";

// Each row gives a case name, the words after the program name, the exchanges the fake expects
// (method, target, body, reply), the expected output and, where present, the error text, the exit
// status and the text fed as standard input. A row whose exchange list is empty asserts that
// nothing is sent.
TEST(BucketCommands, Run) {
  // Every policy set, get and delete case targets this one URL.
  const std::string policy_url = "/admin/buckets/b1/policy";
  // Both "policy set" cases must send this exact body, whether the input gave the effect as a
  // number or by name. This shows that the input is parsed and sent again in canonical form, not
  // passed through.
  const std::string deny_body = R"({"statements":[{"effect":"POLICY_EFFECT_DENY","actions":["get"]}]})";
  // Points the table pins down: names are percent-escaped in the target ("my b" becomes my%20b,
  // b"1 becomes b%221); list ignores extra words; update sends only the flags given, so an empty
  // description and a zero quota are still sent, the quota as the string "0"; an access mode is
  // trimmed and matched in any case; and a bad access mode, bad JSON or a missing file fail before
  // any request, with status 1.
  const std::vector<test::StorageRun> cases = {
      // create
      {"create",
       {"bucket", "create", "b1", "-d", "photos"},
       {{"POST", "/admin/buckets", R"({"name":"b1","description":"photos"})",
         Reply::json(R"({"name":"b1","description":"photos"})")}},
       "Bucket 'b1' created successfully.\n"},
      {"create names the reply's name, even an empty one",
       {"bucket", "create", "b1"},
       {{"POST", "/admin/buckets", R"({"name":"b1"})", Reply::json("{}")}},
       "Bucket '' created successfully.\n"},
      {"create json",
       {"bucket", "create", "b1", "-o", "json"},
       {{"POST", "/admin/buckets", R"({"name":"b1"})",
         Reply::json(R"({"name":"b1","createdAt":1700000000})")}},
       full_bucket("b1", "", "1700000000", "BUCKET_ACCESS_MODE_UNSPECIFIED")},
      // get
      {"get",
       {"bucket", "get", "my b"},
       {{"GET", "/admin/buckets/my%20b", "",
         Reply::json(R"({"name":"my b","description":"d","createdAt":"1700000000"})")}},
       "Name: my b\nDescription: d\nCreated: 2023-11-14T22:13:20Z\n"},
      {"get json",
       {"bucket", "get", "b1", "-o", "json"},
       {{"GET", "/admin/buckets/b1", "", Reply::json(R"({"name":"b1","accessMode":2})")}},
       full_bucket("b1", "", "0", "BUCKET_ACCESS_MODE_PUBLIC")},
      {"get fails with the transport's text",
       {"bucket", "get", "gone"},
       {{"GET", "/admin/buckets/gone", "", Reply::text(404, "no such bucket")}},
       "",
       "Error: HTTP 404: no such bucket\n",
       1},
      {"the server's words reach the terminal escaped",
       {"bucket", "get", "gone"},
       {{"GET", "/admin/buckets/gone", "", Reply::text(502, "\x1b]0;owned\x07\x1b[2J\rlogin: \xff\n")}},
       "",
       "Error: HTTP 502: \\x1b]0;owned\\a\\x1b[2J\\rlogin: \xef\xbf\xbd\n\n",
       1},
      // list
      {"list pads by characters and never cuts",
       {"bucket", "list", "ignored", "words"},
       {{"GET", "/admin/buckets", "",
         Reply::json(R"({"buckets":[{"name":"b1","description":"été"},)"
                     R"({"name":"a-very-long-bucket-name-x","description":"d"}]})")}},
       "NAME                 DESCRIPTION                   \n"
       "b1                   été                           \n"
       "a-very-long-bucket-name-x d                             \n"},
      {"list empty",
       {"bucket", "list"},
       {{"GET", "/admin/buckets", "", Reply::json("{}")}},
       "NAME                 DESCRIPTION                   \n"},
      {"list empty json",
       {"bucket", "list", "-o", "json"},
       {{"GET", "/admin/buckets", "", Reply::json("{}")}},
       "{\n  \"buckets\": [],\n  \"pagination\": null\n}\n"},
      // delete
      {"delete",
       {"bucket", "delete", "b1"},
       {{"DELETE", "/admin/buckets/b1", "", Reply::json("{}")}},
       "Bucket 'b1' deleted.\n"},
      {"delete json escapes the name",
       {"bucket", "delete", "b\"1", "-o", "json"},
       {{"DELETE", "/admin/buckets/b%221", "", Reply::json("{}")}},
       "{\"status\": \"deleted\", \"name\": \"b\\\"1\"}\n"},
      // update: each field only when its flag was given
      {"update without flags still sends the name",
       {"bucket", "update", "b1"},
       {{"PATCH", "/admin/buckets/b1", R"({"name":"b1"})", Reply::json(R"({"name":"b1"})")}},
       "Bucket 'b1' updated.\n"},
      {"update with an empty description and a zero quota",
       {"bucket", "update", "b1", "--description", "", "--storage-quota-bytes", "0"},
       {{"PATCH", "/admin/buckets/b1", R"({"name":"b1","description":"","storageQuotaBytes":"0"})",
         Reply::json(R"({"name":"b1"})")}},
       "Bucket 'b1' updated.\n"},
      {"update access mode trimmed and in any case",
       {"bucket", "update", "b1", "--access-mode", " Public ", "-o", "json"},
       {{"PATCH", "/admin/buckets/b1", R"({"name":"b1","accessMode":"BUCKET_ACCESS_MODE_PUBLIC"})",
         Reply::json(R"({"name":"b1","accessMode":"BUCKET_ACCESS_MODE_PUBLIC"})")}},
       full_bucket("b1", "", "0", "BUCKET_ACCESS_MODE_PUBLIC")},
      {"update with an unknown access mode sends nothing",
       {"bucket", "update", "b1", "--access-mode", "readonly"},
       {},
       "",
       "Error: invalid access-mode \"readonly\" (want private | public | custom)\n",
       1},
      {"update with an empty access mode sends nothing",
       {"bucket", "update", "b1", "--access-mode", ""},
       {},
       "",
       "Error: invalid access-mode \"\" (want private | public | custom)\n",
       1},
      // policy
      {"policy set from standard input, effect by number",
       {"bucket", "policy", "set", "b1"},
       {{"PUT", policy_url, deny_body, Reply::json(kPolicyReply)}},
       "Policy set on bucket 'b1'.\n",
       "",
       0,
       R"({"statements":[{"effect":2,"actions":["get"]}]})"},
      {"policy set, effect by name and field names",
       {"bucket", "policy", "set", "b1", "-f", "-", "-o", "json"},
       {{"PUT", policy_url, deny_body, Reply::json(kPolicyReply)}},
       kFullPolicy,
       "",
       0,
       R"({"statements":[{"effect":"POLICY_EFFECT_DENY","actions":["get"]}]})"},
      {"policy set refuses an unknown key before sending",
       {"bucket", "policy", "set", "b1"},
       {},
       "",
       "Error parsing policy JSON: Statement: Cannot find field.\n",
       1,
       R"({"Statement":[]})"},
      {"policy set refuses empty input",
       {"bucket", "policy", "set", "b1", "--file", ""},
       {},
       "",
       "Error parsing policy JSON: Unexpected end of string. Expected a value.\n",
       1},
      {"policy set from a missing file",
       {"bucket", "policy", "set", "b1", "-f", "/nonexistent/p.json"},
       {},
       "",
       "Error reading policy: open /nonexistent/p.json: no such file or directory\n",
       1},
      {"policy get prints the document in text mode too",
       {"bucket", "policy", "get", "b1"},
       {{"GET", policy_url, "", Reply::json(kPolicyReply)}},
       kFullPolicy},
      {"policy delete",
       {"bucket", "policy", "delete", "b1"},
       {{"DELETE", policy_url, "", Reply::json("{}")}},
       "Policy deleted on bucket 'b1'.\n"},
      {"policy delete json",
       {"bucket", "policy", "delete", "b1", "-o", "json"},
       {{"DELETE", policy_url, "", Reply::json("{}")}},
       "{\"status\": \"deleted\", \"name\": \"b1\"}\n"},
      // cors
      {"cors set refuses a wrong type",
       {"bucket", "cors", "set", "b1"},
       {},
       "",
       "Error parsing CORS JSON: corsRules: expected an array\n",
       1,
       R"({"corsRules":{}})"},
      {"cors set refuses a lone value for a nested list",
       {"bucket", "cors", "set", "b1"},
       {},
       "",
       "Error parsing CORS JSON: allowedOrigins: expected an array\n",
       1,
       R"({"corsRules":[{"allowedOrigins":"*"}]})"},
      {"cors set from a missing file",
       {"bucket", "cors", "set", "b1", "-f", "/nonexistent/c.json"},
       {},
       "",
       "Error reading CORS config: open /nonexistent/c.json: no such file or directory\n",
       1},
      {"cors get in text mode",
       {"bucket", "cors", "get", "b1"},
       {{"GET", "/admin/buckets/b1/cors", "", Reply::json(kCorsReply)}},
       kFullCors},
      {"cors delete",
       {"bucket", "cors", "delete", "b1"},
       {{"DELETE", "/admin/buckets/b1/cors", "", Reply::json("{}")}},
       "CORS config deleted on bucket 'b1'.\n"},
  };
  // Runs the whole table. A failing row is reported under the name in its first field.
  test::expect_runs(cases);
}

// A CORS file may mix protobuf field names (cors_rules, max_age_seconds) with JSON names, and may
// give a 32-bit number as a string of digits. The request body must come out in JSON names with a
// real number.
TEST(BucketCommands, CorsSetFromAFile) {
  test::QorbBench b;
  // A reply is registered only for this PUT, so any other request the command made would get no
  // scripted reply.
  b.server.on("PUT", "/admin/buckets/b1/cors", Reply::json(kCorsReply));
  // Field names or JSON names; a 32-bit number also as a string of digits.
  const std::string file =
      b.home().write("cors.json", R"({"cors_rules":[{"allowedOrigins":["*"],"max_age_seconds":"30"}]})");
  // The command path and its arguments are passed separately. file is the absolute path that write
  // returned in the bench's home.
  test::TreeRun r = b.run({"bucket", "cors", "set"}, {"b1", "-f", file});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "CORS config set on bucket 'b1'.\n");
  // Exactly one PUT is expected, which shows the command reads the file once and does not retry.
  auto sent = b.server.requests("PUT", "/admin/buckets/b1/cors");
  ASSERT_EQ(sent.size(), 1u);
  // The exact string, not a JSON comparison, so key order and the number type are checked too.
  EXPECT_EQ(sent[0].body, R"({"corsRules":[{"allowedOrigins":["*"],"maxAgeSeconds":30}]})");
}

// A broken server answers the create with a redirect on the same kept
// connection, then reads the redirected request whole and closes the
// connection with no reply. The request is not sent again, since the server
// may have made the bucket: the command fails.
TEST(BucketCommands, CreateThatGotNoReplyIsNotSentAgain) {
  test::QorbBench b;
  // A 307 keeps the method and body, so the client repeats the POST to the Location target on the
  // same connection.
  b.server.on("POST", "/admin/buckets", Reply{307, "", {{"Location", "/admin/buckets/new"}}, {}});
  // Two replies are queued for the redirect target: the first drops the connection, and the second
  // would succeed. Because the command still fails, the queued success shows the POST was not sent
  // a third time.
  b.server.on("POST", "/admin/buckets/new", {Reply::no_reply(), Reply::json(R"({"name":"nb"})")});
  test::TreeRun r = b.run({"bucket", "create"}, {"nb"});
  EXPECT_EQ(r.out, "");
  // The error names the URL the command first asked for, /admin/buckets, not the redirect target.
  EXPECT_EQ(r.err_after_banner, "Error: Post \"" + b.server.endpoint() +
                                    "/admin/buckets\": connection closed without a reply; the request is not "
                                    "sent again (the server may have acted on it)\n");
  EXPECT_EQ(r.exit_status, 1);
  // Only one request may reach the redirect target. A second one would mean the client resent a
  // POST that the server may already have acted on.
  auto sent = b.server.requests("POST", "/admin/buckets/new");
  ASSERT_EQ(sent.size(), 1u);
  // The body forwarded through the redirect is the original create body, unchanged.
  EXPECT_EQ(sent[0].body, R"({"name":"nb"})");
}

// A listing is held whole: one announcing more than 64 MiB fails as soon as
// its headers arrive, not when the time-out ends it.
TEST(BucketCommands, ListRefusesAReplyBeyondTheBound) {
  test::QorbBench b;
  // The reply is larger than the bound (3 << 30 is 3 GiB, far above 64 MiB), so it can only end
  // through the size check or the time-out.
  b.server.on("GET", "/admin/buckets", Reply::endless(200, 4096, uint64_t{3} << 30));
  // A 20-second time-out leaves the size check to fire first. The expected error is therefore the
  // size one, not a time-out.
  test::TreeRun r = b.run({"bucket", "list"}, {"--timeout", "20s"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err_after_banner,
            "Error: Get \"" + b.server.endpoint() + "/admin/buckets\": reply body larger than 64 MiB\n");
  EXPECT_EQ(r.exit_status, 1);
}

// A page that is not JSON (a proxy's, say) is shown cut on its one error
// line, however much of it came.
TEST(BucketCommands, ListShowsAPageThatIsNotJsonCut) {
  test::QorbBench b;
  // An 8 MiB page behind an HTML opening, so it cannot be parsed as JSON and is far longer than
  // the part an error line may show.
  const std::string page = "<html>" + std::string(size_t{8} << 20, 'x');
  b.server.on("GET", "/admin/buckets", Reply::text(200, page));
  test::TreeRun r = b.run({"bucket", "list"}, {});
  EXPECT_EQ(r.out, "");
  // The error ends with ", body: " followed by the first kMaxErrorBody characters of the page and
  // "...". kMaxErrorBody comes from http_conn.h.
  const std::string shown = ", body: " + page.substr(0, kMaxErrorBody) + "...\n";
  EXPECT_THAT(r.err_after_banner, StartsWith("Error: failed to unmarshal response: "));
  // The text before the cut body stays under 200 characters, so the whole message is bounded
  // however large the page is.
  EXPECT_LT(r.err_after_banner.size(), shown.size() + 200);
  EXPECT_TRUE(r.err_after_banner.ends_with(shown));
  EXPECT_EQ(r.exit_status, 1);
}

// Every leaf of the group that takes a name is listed here. list is absent because it accepts any
// number of arguments.
TEST(BucketCommands, LeavesTakeExactlyOneName) {
  const std::vector<std::vector<std::string>> leaves = {
      {"bucket", "create"},           {"bucket", "get"},           {"bucket", "delete"},
      {"bucket", "update"},           {"bucket", "policy", "set"}, {"bucket", "policy", "get"},
      {"bucket", "policy", "delete"}, {"bucket", "cors", "set"},   {"bucket", "cors", "get"},
      {"bucket", "cors", "delete"},
  };
  for (const auto& leaf : leaves) {
    SCOPED_TRACE(leaf.back());
    // One bench per leaf, shared by the zero-argument and two-argument runs, so the request check
    // at the end covers both runs.
    test::QorbBench b;
    // With no arguments, the argument check fails before the command runs. The usage text follows
    // the error on standard error, and nothing goes to standard output.
    test::TreeRun none = b.run(leaf);
    EXPECT_EQ(none.exit_status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_THAT(none.err, StartsWith("Error: accepts 1 arg(s), received 0\nUsage:\n"));
    test::TreeRun two = b.run(leaf, {"a", "b"});
    EXPECT_THAT(two.err, StartsWith("Error: accepts 1 arg(s), received 2\nUsage:\n"));
    // Neither wrong argument count may reach the server.
    EXPECT_THAT(b.server.requests(), IsEmpty());
  }
}

}  // namespace
}  // namespace rz::qorb
