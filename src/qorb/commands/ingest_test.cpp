/*
 * Exercises the "ingest" command group, by both its name and its alias "rule", against a stub
 * storage service. Each case given to expect_runs lists the arguments, the exact HTTP exchanges
 * expected (method, path with query, JSON body and the reply to send), the standard output, and,
 * for failures, the standard error and exit status 1. Request bodies carry camelCase keys, while
 * JSON output shows snake_case keys. A service failure comes out as "Error: HTTP <status>: <body>"
 * with nothing on standard output.
 */
#include "qorb/commands/ingest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/storage_runs.h"

namespace rz::qorb {
namespace {

using test::StorageExchange;
using Reply = test::StorageReply;

// Shared reply whose ruleId, bucket and name differ from anything the cases send, so an output
// showing "r-9", "b-9" or "docs" proves the value was taken from the reply and not from the
// command line.
const Reply kRule = Reply::json(
    R"({"ruleId":"r-9","bucket":"b-9","name":"docs","sourceId":"s1","pipelineId":"col-1",
        "includePatterns":["**/*"],"enabled":true,"minSizeBytes":"0","priority":3,
        "binding":{"pipelineKind":"embedding"}})");

TEST(IngestAdd, Run) {
  // Builds the one expected POST to /b1/rules, answered with kRule unless a case passes its own
  // reply.
  auto created = [](const std::string& body, Reply reply = kRule) {
    return StorageExchange{"POST", "/b1/rules", body, std::move(reply)};
  };
  // "-i a --include b,c" shows that a flag's value is split at commas and a repeated flag appends,
  // giving ["a","b","c"]. "-i ''" leaves the list empty, so the key is left out entirely. Without
  // -b the bucket is empty, which yields the path "//rules" and no bucket key. In JSON mode, the
  // reply's string "1048576" prints as the number 1048576.
  test::expect_runs({
      {"defaults",
       {"ingest", "add", "n", "-b", "b1"},
       {created(R"({"bucket":"b1","name":"n","includePatterns":["**/*"],"enabled":true})")},
       "Rule 'docs' (ID: r-9) added to bucket 'b-9'.\n"},
      {"include list replaces the default; collection is the pipeline",
       {"rule", "add", "n", "-b", "b1", "-s", "s1", "-c", "col-1", "-i", "a/*,b/*", "-p", "extraction"},
       {created(
           R"({"bucket":"b1","sourceId":"s1","name":"n","includePatterns":["a/*","b/*"],"enabled":true,"pipelineId":"col-1"})")},
       "Rule 'docs' (ID: r-9) added to bucket 'b-9'.\n"},
      {"repeated include appends",
       {"ingest", "add", "n", "-b", "b1", "-i", "a", "--include", "b,c"},
       {created(R"({"bucket":"b1","name":"n","includePatterns":["a","b","c"],"enabled":true})")},
       "Rule 'docs' (ID: r-9) added to bucket 'b-9'.\n"},
      {"empty include sends no patterns",
       {"ingest", "add", "n", "-b", "b1", "-i", ""},
       {created(R"({"bucket":"b1","name":"n","enabled":true})")},
       "Rule 'docs' (ID: r-9) added to bucket 'b-9'.\n"},
      {"json",
       {"ingest", "add", "n", "-b", "b1", "-o", "json"},
       {created(R"({"bucket":"b1","name":"n","includePatterns":["**/*"],"enabled":true})",
                Reply::json(R"({"ruleId":"r-9","minSizeBytes":"1048576","enabled":true})"))},
       "{\n  \"rule_id\": \"r-9\",\n  \"min_size_bytes\": 1048576,\n  \"enabled\": true\n}\n"},
      {"no bucket goes out empty",
       {"ingest", "add", "n"},
       {{"POST", "//rules", R"({"name":"n","includePatterns":["**/*"],"enabled":true})", kRule}},
       "Rule 'docs' (ID: r-9) added to bucket 'b-9'.\n"},
      {"service fails",
       {"ingest", "add", "n", "-b", "b1"},
       {created(R"({"bucket":"b1","name":"n","includePatterns":["**/*"],"enabled":true})",
                Reply::text(500, "internal"))},
       "",
       "Error: HTTP 500: internal\n",
       1},
  });
}

TEST(IngestGet, Run) {
  // Collection is the reply's pipelineId and Type is its binding.pipelineKind.
  const std::string details =
      "ID: r-9\nName: docs\nSource: s1\nCollection: col-1\nType: embedding\nEnabled: true\n";
  // Get always prints these text lines, even with -o json. A reply holding only ruleId prints
  // empty fields and "Enabled: false". The argument "r 1" is escaped into the path as "r%201".
  test::expect_runs({
      {"text", {"ingest", "get", "r1", "-b", "b1"}, {{"GET", "/b1/rules/r1", "", kRule}}, details},
      {"text also in json mode",
       {"rule", "get", "r1", "-b", "b1", "-o", "json"},
       {{"GET", "/b1/rules/r1", "", kRule}},
       details},
      {"no binding, disabled",
       {"ingest", "get", "r 1", "-b", "b1"},
       {{"GET", "/b1/rules/r%201", "", Reply::json(R"({"ruleId":"r 1"})")}},
       "ID: r 1\nName: \nSource: \nCollection: \nType: \nEnabled: false\n"},
      {"not found",
       {"ingest", "get", "r1", "-b", "b1"},
       {{"GET", "/b1/rules/r1", "", Reply::text(404, "no such rule")}},
       "",
       "Error: HTTP 404: no such rule\n",
       1},
  });
}

TEST(IngestList, Run) {
  // Header row of the rule table, whose columns are ID, NAME, COLLECTION, TYPE and ENABLED.
  const std::string header =
      "ID                        NAME                 COLLECTION                TYPE            ENABLED   \n";
  const Reply rules = Reply::json(
      R"({"rules":[{"ruleId":"r1","name":"a-very-long-rule-name-here","pipelineId":"col-1","enabled":true,
                    "binding":{"pipelineKind":"embedding"}},
                   {"ruleId":"r2","name":"\u00e9t\u00e9"}],
          "pagination":{"nextPageToken":"more"}})");
  // The 26-character name is printed whole, with one space after it, which pushes the rest of its
  // row right. "été" is five bytes in UTF-8 but is padded as three characters. Row r2 lacks a
  // pipeline and a binding, so its blank columns are filled with spaces and it shows false.
  const std::string table = header +
                            "r1                        a-very-long-rule-name-here col-1                     "
                            "embedding       true      \n"
                            "r2                        \u00e9t\u00e9                                         "
                            "                   false     \n";
  // The reply's nextPageToken brings no second request and no extra output. The list takes the
  // extra argument "ignored" without complaint. The -s and -p values go into the query as
  // source_id and pipeline_id, escaped, and empty values are left out. An empty reply prints the
  // header alone.
  test::expect_runs({
      {"rows padded by characters, never cut",
       {"ingest", "list", "-b", "b1"},
       {{"GET", "/b1/rules", "", rules}},
       table},
      {"text also in json mode; filters in the query",
       {"rule", "list", "-b", "b1", "-s", "s 1", "-p", "p1", "-o", "json", "ignored"},
       {{"GET", "/b1/rules?source_id=s%201&pipeline_id=p1", "", rules}},
       table},
      {"empty filters stay out",
       {"ingest", "list", "-b", "b1", "-s", "", "-p", ""},
       {{"GET", "/b1/rules", "", Reply::json("{}")}},
       header},
      {"service fails",
       {"ingest", "list", "-b", "b1"},
       {{"GET", "/b1/rules", "", Reply::text(502, "")}},
       "",
       "Error: HTTP 502: \n",
       1},
  });
}

TEST(IngestUpdate, Run) {
  // Update sends bucket and ruleId plus only the flags given. A given list flag becomes
  // {"values":[...]}, and a given empty one becomes {}. Sizes are sent as strings, up to
  // 9223372036854775807. Priority reaches -2147483648, and a bare --enabled means true. Text
  // output takes the rule ID and enabled state from the reply, for example "r-reply" and false.
  test::expect_runs({
      {"only what was given, also zero and empty",
       {"rule", "update", "r1", "-b", "b1", "--include", "", "--enabled=false", "--min-size", "0"},
       {{"PATCH", "/b1/rules/r1",
         R"({"bucket":"b1","ruleId":"r1","includePatterns":{},"enabled":false,"minSizeBytes":"0"})",
         Reply::json(R"({"ruleId":"r-reply","enabled":false})")}},
       "Rule 'r-reply' updated (enabled=false).\n"},
      {"no optional flag",
       {"ingest", "update", "r1", "-b", "b1"},
       {{"PATCH", "/b1/rules/r1", R"({"bucket":"b1","ruleId":"r1"})", kRule}},
       "Rule 'r-9' updated (enabled=true).\n"},
      {"every flag",
       {"ingest",
        "update",
        "r1",
        "-b",
        "b1",
        "--name",
        "",
        "--description",
        "d",
        "--include",
        "a,b",
        "--exclude",
        "x",
        "--exclude",
        "y",
        "--include-mime",
        "text/plain",
        "--exclude-mime",
        "",
        "--min-size",
        "1",
        "--max-size",
        "9223372036854775807",
        "--enabled",
        "--priority",
        "-2147483648",
        "--pipeline",
        "p2"},
       {{"PATCH", "/b1/rules/r1",
         R"({"bucket":"b1","ruleId":"r1","name":"","description":"d","includePatterns":{"values":["a","b"]},
                "excludePatterns":{"values":["x","y"]},"includeMimeTypes":{"values":["text/plain"]},
                "excludeMimeTypes":{},"minSizeBytes":"1","maxSizeBytes":"9223372036854775807","enabled":true,
                "priority":-2147483648,"pipelineId":"p2"})",
         kRule}},
       "Rule 'r-9' updated (enabled=true).\n"},
      {"json",
       {"ingest", "update", "r1", "-b", "b1", "--priority", "5", "-o", "json"},
       {{"PATCH", "/b1/rules/r1", R"({"bucket":"b1","ruleId":"r1","priority":5})",
         Reply::json(R"({"ruleId":"r1","priority":5})")}},
       "{\n  \"rule_id\": \"r1\",\n  \"priority\": 5\n}\n"},
      {"service fails",
       {"ingest", "update", "r1", "-b", "b1"},
       {{"PATCH", "/b1/rules/r1", R"({"bucket":"b1","ruleId":"r1"})", Reply::text(400, "bad")}},
       "",
       "Error: HTTP 400: bad\n",
       1},
  });
}

// Values that are not of the flag's type are the parser's failures: usage,
// nothing sent.
TEST(IngestUpdate, BadFlagValuesFailInTheParser) {
  // "x" is not a number, and 2147483648 is one more than the largest 32-bit priority. "maybe" is
  // not a boolean.
  for (const std::vector<std::string>& flags : std::vector<std::vector<std::string>>{
           {"--min-size", "x"}, {"--priority", "2147483648"}, {"--enabled=maybe"}}) {
    SCOPED_TRACE(flags[0]);
    test::QorbBench b;
    std::vector<std::string> args = {"r1", "-b", "b1"};
    args.insert(args.end(), flags.begin(), flags.end());
    // Runs the group path with the flags appended after "r1 -b b1".
    test::TreeRun r = b.run({"ingest", "update"}, args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, testing::StartsWith("Error: invalid argument "));
    // The parser rejects the value before any client call, so the stub records no request.
    EXPECT_THAT(b.server.requests(), testing::IsEmpty());
  }
}

TEST(IngestDelete, Run) {
  // Text output names the rule given on the command line. In JSON mode, output is "{}" whatever
  // the reply holds.
  test::expect_runs({
      {"text names the argument",
       {"ingest", "delete", "r1", "-b", "b1"},
       {{"DELETE", "/b1/rules/r1", ""}},
       "Rule 'r1' deleted.\n"},
      {"json",
       {"rule", "delete", "r1", "-b", "b1", "-o", "json"},
       {{"DELETE", "/b1/rules/r1", "", Reply::json(R"({"ignored":1})")}},
       "{}\n"},
      {"service fails",
       {"ingest", "delete", "r1", "-b", "b1"},
       {{"DELETE", "/b1/rules/r1", "", Reply::text(404, "gone")}},
       "",
       "Error: HTTP 404: gone\n",
       1},
  });
}

TEST(IngestJobs, Run) {
  // Jobs prints JSON even without -o json. The reply's status name INGEST_STATUS_COMPLETED comes
  // out as 3. Although -r comes before -p, the query puts pipeline_id before rule_id.
  test::expect_runs({
      {"status as its number, in every mode",
       {"ingest", "jobs", "-b", "b1"},
       {{"GET", "/b1/ingest/jobs", "",
         Reply::json(R"({"jobs":[{"jobId":"j1","status":"INGEST_STATUS_COMPLETED","chunksCreated":4}]})")}},
       "{\n  \"jobs\": [\n    {\n      \"job_id\": \"j1\",\n      \"status\": 3,\n      \"chunks_created\": "
       "4\n"
       "    }\n  ]\n}\n"},
      {"filters in the query",
       {"ingest", "jobs", "-b", "b1", "-r", "r1", "-p", "p1", "-o", "json"},
       {{"GET", "/b1/ingest/jobs?pipeline_id=p1&rule_id=r1", "", Reply::json("{}")}},
       "{}\n"},
      {"service fails",
       {"ingest", "jobs", "-b", "b1"},
       {{"GET", "/b1/ingest/jobs", "", Reply::text(500, "x")}},
       "",
       "Error: HTTP 500: x\n",
       1},
  });
}

TEST(IngestTrigger, Run) {
  // The reply's false accepted and zero dispatched print as "{}", because fields holding default
  // values are left out. Without -s, the sources path gets an empty segment and the body gets no
  // sourceId. -r and --source-object-id add ruleId and sourceObjectId.
  test::expect_runs({
      {"by its alias under the group's alias",
       {"rule", "ingest-trigger", "-b", "b1", "-s", "s1", "--retry-failed"},
       {{"POST", "/b1/sources/s1/ingest", R"({"bucket":"b1","sourceId":"s1","retryFailed":true})",
         Reply::json(R"({"accepted":false,"dispatched":0})")}},
       "{}\n"},
      {"without a source the path segment is empty",
       {"ingest", "trigger", "-b", "b1"},
       {{"POST", "/b1/sources//ingest", R"({"bucket":"b1"})",
         Reply::json(R"({"accepted":true,"message":"queued","dispatched":2})")}},
       "{\n  \"accepted\": true,\n  \"message\": \"queued\",\n  \"dispatched\": 2\n}\n"},
      {"rule and object when given",
       {"ingest", "trigger", "-b", "b1", "-s", "s1", "-r", "r1", "--source-object-id", "o1"},
       {{"POST", "/b1/sources/s1/ingest",
         R"({"bucket":"b1","sourceId":"s1","ruleId":"r1","sourceObjectId":"o1"})"}},
       "{}\n"},
      {"service fails",
       {"ingest", "trigger", "-b", "b1", "-s", "s1"},
       {{"POST", "/b1/sources/s1/ingest", R"({"bucket":"b1","sourceId":"s1"})", Reply::text(409, "busy")}},
       "",
       "Error: HTTP 409: busy\n",
       1},
  });
}

TEST(IngestTriggerDiscovery, Run) {
  // --full-sync adds fullSync true, and discovery builds its path from the source the same way
  // trigger does.
  test::expect_runs({
      {"full sync",
       {"ingest", "trigger-discovery", "-b", "b1", "-s", "s1", "--full-sync"},
       {{"POST", "/b1/sources/s1/discover", R"({"bucket":"b1","sourceId":"s1","fullSync":true})",
         Reply::json(R"({"jobId":"j1","accepted":true})")}},
       "{\n  \"job_id\": \"j1\",\n  \"accepted\": true\n}\n"},
      {"scoped to a rule, no source",
       {"rule", "trigger-discovery", "-b", "b1", "-r", "r1"},
       {{"POST", "/b1/sources//discover", R"({"bucket":"b1","ruleId":"r1"})"}},
       "{}\n"},
      {"service fails",
       {"ingest", "trigger-discovery", "-b", "b1", "-s", "s1"},
       {{"POST", "/b1/sources/s1/discover", R"({"bucket":"b1","sourceId":"s1"})", Reply::text(500, "no")}},
       "",
       "Error: HTTP 500: no\n",
       1},
  });
}

}  // namespace
}  // namespace rz::qorb
