/*
 * Drives the engine and table command groups end to end against a scripted storage server through
 * test::expect_runs. Each case gives a name, the command line, the requests the server must see
 * (method, path, JSON body and canned reply), the expected stdout and, where set, the expected
 * stderr and exit status. An empty request list means the command must stop before calling.
 * Together the cases pin down the request shapes, the default values sent, the checks made before
 * a call, and the two output forms, text and "-o json".
 */
#include "qorb/commands/table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/storage_runs.h"

namespace rz::qorb {
namespace {

using Reply = test::StorageReply;
using testing::HasSubstr;
using testing::IsEmpty;

// A reply as the service encodes it: camelCase keys, with the enum given by its name.
constexpr const char* kEngine =
    R"({"engineId":"e1","bucket":"b1","status":"ENGINE_STATUS_ACTIVE","tableCount":2})";
// How that reply prints in either mode: snake_case keys, a two-space indent, a trailing newline
// and the enum as its number, so ENGINE_STATUS_ACTIVE shows as 1.
constexpr const char* kEngineRecord =
    "{\n  \"engine_id\": \"e1\",\n  \"bucket\": \"b1\",\n  \"status\": 1,\n  \"table_count\": 2\n}\n";

// Enable and get print the record in text mode as well. Disable prints a sentence in text mode and
// "{}" in json mode. The bucket goes into the path unchecked, so no -b gives "//tables/_engine",
// and positional words after enable are ignored. A failed call leaves stdout empty, writes "Error:
// HTTP <status>: <body>" to stderr and exits 1.
TEST(EngineCommands, Run) {
  const std::vector<test::StorageRun> cases = {
      {"enable",
       {"engine", "enable", "-b", "b1"},
       {{"POST", "/b1/tables/_engine", R"({"bucket":"b1"})", Reply::json(kEngine)}},
       kEngineRecord},
      {"enable ignores arguments, json mode alike",
       {"engine", "enable", "x", "y", "-b", "b1", "-o", "json"},
       {{"POST", "/b1/tables/_engine", R"({"bucket":"b1"})", Reply::json(kEngine)}},
       kEngineRecord},
      {"get prints the reply in text mode too",
       {"engine", "get", "--bucket", "b1"},
       {{"GET", "/b1/tables/_engine", "", Reply::json(kEngine)}},
       kEngineRecord},
      {"no bucket is sent as it is",
       {"engine", "get"},
       {{"GET", "//tables/_engine", "", Reply::json("{}")}},
       "{}\n"},
      {"disable",
       {"engine", "disable", "-b", "b1"},
       {{"DELETE", "/b1/tables/_engine", "", Reply::json("{}")}},
       "Disabled engine for bucket b1\n"},
      {"disable json",
       {"engine", "disable", "-b", "b1", "-o", "json"},
       {{"DELETE", "/b1/tables/_engine", "", Reply::json("{}")}},
       "{}\n"},
      {"failure",
       {"engine", "disable", "-b", "b1"},
       {{"DELETE", "/b1/tables/_engine", "", Reply::text(404, "engine not found")}},
       "",
       "Error: HTTP 404: engine not found\n",
       1},
  };
  test::expect_runs(cases);
}

// The 64-bit rowCount arrives as the string "12", the way proto JSON writes such integers.
constexpr const char* kTable =
    R"({"tableId":"t-1","bucket":"b1","name":"orders","columns":[{"name":"id","type":"COLUMN_TYPE_LONG"}],"status":"TABLE_STATUS_ACTIVE","rowCount":"12"})";
// The count prints as the number 12, in a fixed field order rather than the reply's: row_count
// comes before status here although the reply sends status first.
constexpr const char* kTableRecord = R"({
  "table_id": "t-1",
  "bucket": "b1",
  "name": "orders",
  "columns": [
    {
      "name": "id",
      "type": 3
    }
  ],
  "row_count": 12,
  "status": 2
}
)";

// Create reports the name from the reply, not the argument: creating "t" prints "Created table
// orders" because the canned reply names orders.
TEST(TableCommands, CreateListGetDescribeDelete) {
  // Each warning goes to stderr whenever its flag is given, even with an empty value as in the
  // json case, and neither flag reaches the request body.
  const std::string warn_source = "Warning: --source is deprecated and ignored for current Qorb tables API\n";
  const std::string warn_template =
      "Warning: --pipeline-template-id is ignored by table create (use pipeline/table-pipeline flow)\n";
  // NAME and STATUS are each padded to 20 characters with a space between, so the header line ends
  // in spaces.
  const std::string list_header = "NAME                 STATUS              \n";
  // The column JSON is read into the service's Column message. Keys match whatever their case
  // ("NAME" and "Type" both land), unknown keys such as extra are dropped, and a null element
  // becomes an empty column. Of default_expression and defaultExpression, the first one given is
  // kept. The type must be a number and is sent by name, so 2 goes out as COLUMN_TYPE_INT while
  // the string COLUMN_TYPE_INT is refused. "null" sends no columns; a non-object element or broken
  // JSON stops before any request.
  const std::vector<test::StorageRun> cases = {
      {"create",
       {"table", "create", "t", "-b", "b1"},
       {{"POST", "/b1/tables", R"({"bucket":"b1","name":"t"})", Reply::json(kTable)}},
       "Created table orders\n"},
      {"create warns and decodes columns",
       {"table", "create", "t", "-b", "b1", "--source", "manual", "--pipeline-template-id", "x",
        "--columns-json", R"([{"NAME":"id","type":2,"nullable":true,"extra":1}])"},
       {{"POST", "/b1/tables",
         R"({"bucket":"b1","name":"t","columns":[{"name":"id","type":"COLUMN_TYPE_INT","nullable":true}]})",
         Reply::json(kTable)}},
       "Created table orders\n",
       warn_source + warn_template},
      {"create json",
       {"table", "create", "t", "-b", "b1", "-o", "json", "--pipeline-template-id", ""},
       {{"POST", "/b1/tables", R"({"bucket":"b1","name":"t"})", Reply::json(kTable)}},
       kTableRecord,
       warn_template},
      {"create with columns null",
       {"table", "create", "t", "-b", "b1", "--columns-json", "null"},
       {{"POST", "/b1/tables", R"({"bucket":"b1","name":"t"})", Reply::json(kTable)}},
       "Created table orders\n"},
      {"create with a type by name",
       {"table", "create", "t", "-b", "b1", "--source", "pipeline_generated", "--columns-json",
        R"([{"name":"id","type":"COLUMN_TYPE_INT"}])"},
       {},
       "",
       warn_source + "Error: invalid --columns-json: cannot read string into field Column.type of type enum "
                     "ColumnType\n",
       1},
      {"create with a column that is no object",
       {"table", "create", "t", "--columns-json", "[1]"},
       {},
       "",
       "Error: invalid --columns-json: cannot read number 1 into tavri.qorb.tables.v1.Column\n",
       1},
      {"create with broken JSON",
       {"table", "create", "t", "--columns-json", "[{"},
       {},
       "",
       "Error: invalid --columns-json: invalid JSON: parse error at line 1, column 3: syntax error while "
       "parsing object key - unexpected end "
       "of "
       "input; expected string literal\n",
       1},
      {"create failure",
       {"table", "create", "t", "-b", "b1"},
       {{"POST", "/b1/tables", R"({"bucket":"b1","name":"t"})", Reply::text(409, "table exists")}},
       "",
       "Error: HTTP 409: table exists\n",
       1},
      {"list",
       {"table", "list", "-b", "b1", "extra"},
       {{"GET", "/b1/tables", "",
         Reply::json(
             R"({"tables":[{"name":"orders","status":"TABLE_STATUS_ACTIVE"},{"name":"a-very-long-table-name-here","status":7}],
                       "pagination":{"totalCount":"2"}})")}},
       list_header + "orders               TABLE_STATUS_ACTIVE \n" +
           "a-very-long-table-name-here 7                   \n"},
      {"list empty",
       {"table", "list", "-b", "b1"},
       {{"GET", "/b1/tables", "", Reply::json("{}")}},
       list_header},
      {"list json",
       {"table", "list", "-b", "b1", "-o", "json"},
       {{"GET", "/b1/tables", "",
         Reply::json(
             R"({"tables":[{"name":"orders","status":"TABLE_STATUS_CREATING"}],"pagination":{"totalCount":"1"}})")}},
       "{\n  \"tables\": [\n    {\n      \"name\": \"orders\",\n      \"status\": 1\n    }\n  ],\n"
       "  \"pagination\": {\n    \"total_count\": 1\n  }\n}\n"},
      {"get",
       {"table", "get", "orders", "-b", "b1"},
       {{"GET", "/b1/tables/orders", "", Reply::json(kTable)}},
       kTableRecord},
      {"get escapes the name",
       {"table", "get", "a b/c", "-b", "b1"},
       {{"GET", "/b1/tables/a%20b%2Fc", "", Reply::json("{}")}},
       "{}\n"},
      {"describe",
       {"table", "describe", "orders", "-b", "b1"},
       {{"GET", "/b1/tables/orders/describe", "",
         Reply::json(R"({"tableName":"orders","version":"4","walObjectCount":"0","pkColumns":["id"]})")}},
       "{\n  \"table_name\": \"orders\",\n  \"version\": 4,\n  \"pk_columns\": [\n    \"id\"\n  ]\n}\n"},
      {"describe failure",
       {"table", "describe", "orders", "-b", "b1"},
       {{"GET", "/b1/tables/orders/describe", "", Reply::text(404, "no such table")}},
       "",
       "Error: HTTP 404: no such table\n",
       1},
      {"delete",
       {"table", "delete", "orders", "-b", "b1"},
       {{"DELETE", "/b1/tables/orders", "", Reply::json("{}")}},
       "Deleted table orders\n"},
      {"delete json",
       {"table", "delete", "orders", "-b", "b1", "-o", "json"},
       {{"DELETE", "/b1/tables/orders", "", Reply::json("{}")}},
       "{}\n"},
      {"delete refuses a dot-dot name",
       {"table", "delete", "..", "-b", "b1"},
       {},
       "",
       "Error: invalid path value for table_name: \"..\"\n",
       1},
  };
  // These cases also show the following. List accepts extra words, lets a name over 20 characters
  // push its status right, shows an unnamed status as its number 7, and prints only the header for
  // an empty reply. Get escapes the name as one path segment, so "a b/c" becomes a%20b%2Fc. Delete
  // refuses ".." before any request. Describe leaves out fields at zero, such as walObjectCount.
  test::expect_runs(cases);
}

// Query wraps whatever result member the reply holds under "Result", with a capitalised Query or
// Write key, and prints it the same in both modes. A reply with neither member gives "Result":
// null.
TEST(TableCommands, QueryAndRowWrites) {
  // Rows are sent exactly as typed, each as one unparsed string, so even an empty row goes
  // through; a run with no --row at all stops before calling. Insert defaults mode to append.
  // Merge defaults whenMatched to update and whenNotMatched to insert.
  const std::vector<test::StorageRun> cases = {
      {"query a select",
       {"table", "query", "select 1", "-b", "b1"},
       {{"POST", "/b1/tables/_execute", R"({"bucket":"b1","sql":"select 1"})",
         Reply::json(
             R"({"query":{"columns":["a","b"],"rows":["{\"a\":1,\"b\":\"x\"}"],"rowCount":"1","servedBy":"SERVED_BY_WAREHOUSE"}})")}},
       R"({
  "Result": {
    "Query": {
      "columns": [
        "a",
        "b"
      ],
      "rows": [
        "{\"a\":1,\"b\":\"x\"}"
      ],
      "row_count": 1,
      "served_by": 1
    }
  }
}
)"},
      {"query a write, json mode alike",
       {"table", "query", "insert", "-b", "b1", "-o", "json"},
       {{"POST", "/b1/tables/_execute", R"({"bucket":"b1","sql":"insert"})",
         Reply::json(R"({"write":{"rowsWritten":"3","pendingDrain":true}})")}},
       "{\n  \"Result\": {\n    \"Write\": {\n      \"rows_written\": 3,\n      \"pending_drain\": true\n    "
       "}\n  }\n}\n"},
      {"query without a result member",
       {"table", "query", "vacuum", "-b", "b1"},
       {{"POST", "/b1/tables/_execute", R"({"bucket":"b1","sql":"vacuum"})", Reply::json("{}")}},
       "{\n  \"Result\": null\n}\n"},
      {"query failure",
       {"table", "query", "select", "-b", "b1"},
       {{"POST", "/b1/tables/_execute", R"({"bucket":"b1","sql":"select"})",
         Reply::text(400, "syntax error at 1:7")}},
       "",
       "Error: HTTP 400: syntax error at 1:7\n",
       1},
      {"insert",
       {"table", "insert", "t1", "-b", "b1", "-r", R"({"a":1,"b":"x,y"})", "-r", R"({"a":2})"},
       {{"POST", "/b1/tables/t1/insert",
         R"({"bucket":"b1","tableName":"t1","rows":["{\"a\":1,\"b\":\"x,y\"}","{\"a\":2}"],"mode":"append"})",
         Reply::json(R"({"rowsWritten":"2","version":"7"})")}},
       "{\n  \"rows_written\": 2,\n  \"version\": 7\n}\n"},
      {"insert without rows",
       {"table", "insert", "t1", "-b", "b1", "--mode", "overwrite"},
       {},
       "",
       "Error: provide at least one --row\n",
       1},
      {"insert one empty row is sent",
       {"table", "insert", "t1", "-b", "b1", "-r", ""},
       {{"POST", "/b1/tables/t1/insert", R"({"bucket":"b1","tableName":"t1","rows":[""],"mode":"append"})",
         Reply::json("{}")}},
       "{}\n"},
      {"merge",
       {"table", "merge", "t1", "-b", "b1", "--row", R"({"id":1})"},
       {{"POST", "/b1/tables/t1/merge",
         R"({"bucket":"b1","tableName":"t1","rows":["{\"id\":1}"],"whenMatched":"update","whenNotMatched":"insert"})",
         Reply::json(R"({"rowsWritten":"1","pendingDrain":true})")}},
       "{\n  \"rows_written\": 1,\n  \"pending_drain\": true\n}\n"},
      {"merge without rows",
       {"table", "merge", "t1", "-b", "b1", "--match-column", "id"},
       {},
       "",
       "Error: provide at least one --row\n",
       1},
      {"update",
       {"table", "update", "t", "-b", "b1", "--updates-json", R"({"n":1,"o":{"k":[true,null]}})"},
       {{"POST", "/b1/tables/t/update",
         R"({"bucket":"b1","tableName":"t","updates":{"n":1,"o":{"k":[true,null]}}})",
         Reply::json(R"({"columnsUpdated":["n","o"],"rowsWritten":"5"})")}},
       "{\n  \"columns_updated\": [\n    \"n\",\n    \"o\"\n  ],\n  \"rows_written\": 5\n}\n"},
      {"update with a predicate and null updates",
       {"table", "update", "t", "-b", "b1", "--predicate", "id = 1", "--updates-json", "null"},
       {{"POST", "/b1/tables/t/update",
         R"({"bucket":"b1","tableName":"t","updates":{},"predicate":"id = 1"})", Reply::json("{}")}},
       "{}\n"},
      {"update without updates",
       {"table", "update", "t", "-b", "b1", "--predicate", "x"},
       {},
       "",
       "Error: --updates-json is required\n",
       1},
      {"update with an array",
       {"table", "update", "t", "-b", "b1", "--updates-json", "[1]"},
       {},
       "",
       "Error: invalid --updates-json: cannot read array into google.protobuf.Struct\n",
       1},
      {"update with a scalar",
       {"table", "update", "t", "--updates-json", "\"x\""},
       {},
       "",
       "Error: invalid --updates-json: cannot read string into google.protobuf.Struct\n",
       1},
      {"update with a number out of range",
       {"table", "update", "t", "--updates-json", R"({"n":1e999})"},
       {},
       "",
       "Error: invalid --updates-json: invalid JSON: number overflow parsing '1e999'\n",
       1},
      {"delete-rows",
       {"table", "delete-rows", "t", "-b", "b1", "--predicate", "id < 10"},
       {{"POST", "/b1/tables/t/delete-rows", R"({"bucket":"b1","tableName":"t","predicate":"id \u003c 10"})",
         Reply::json(R"({"predicate":"id < 10","rowsWritten":"9"})")}},
       "{\n  \"predicate\": \"id \\u003c 10\",\n  \"rows_written\": 9\n}\n"},
      {"delete-rows with an empty predicate",
       {"table", "delete-rows", "t", "-b", "b1", "--predicate", ""},
       {},
       "",
       "Error: --predicate is required\n",
       1},
  };
  test::expect_runs(cases);
}

// ID is padded to 30 characters and DESCRIPTION to 40, joined by a space.
const std::string kTemplatesHeader =
    "ID                             DESCRIPTION                             \n";

// With no flags, optimize sends targetFileSizeMb 128, vacuum sends retentionHours 168 and compact
// sends batchSize 10000, each as a string. A failed call with an empty body still prints "HTTP
// 503: " with the colon and space.
TEST(TableCommands, MaintenanceAndTemplates) {
  // A template id over 30 characters pushes its description right instead of being cut, and extra
  // words are ignored. Json mode prints the reply as is, labels map included. A label without "="
  // stops the command before calling, even when an earlier label was fine.
  const std::vector<test::StorageRun> cases = {
      {"optimize defaults",
       {"table", "optimize", "t", "-b", "b1"},
       {{"POST", "/b1/tables/t/optimize", R"({"bucket":"b1","tableName":"t","targetFileSizeMb":"128"})",
         Reply::json(R"({"version":"5","optimizeType":"compaction","filesAdded":"1"})")}},
       "{\n  \"version\": 5,\n  \"optimize_type\": \"compaction\",\n  \"files_added\": 1\n}\n"},
      {"vacuum defaults",
       {"table", "vacuum", "t", "-b", "b1"},
       {{"POST", "/b1/tables/t/vacuum", R"({"bucket":"b1","tableName":"t","retentionHours":"168"})",
         Reply::json(R"({"filesDeleted":"2","filesDeletedPaths":["a","b"]})")}},
       "{\n  \"files_deleted\": 2,\n  \"files_deleted_paths\": [\n    \"a\",\n    \"b\"\n  ]\n}\n"},
      {"compact defaults",
       {"table", "compact", "t", "-b", "b1"},
       {{"POST", "/b1/tables/t/_compact", R"({"bucket":"b1","tableName":"t","batchSize":"10000"})",
         Reply::json(R"({"tableName":"t","walEntriesProcessed":"10","truncated":true})")}},
       "{\n  \"table_name\": \"t\",\n  \"wal_entries_processed\": 10,\n  \"truncated\": true\n}\n"},
      {"compact failure",
       {"table", "compact", "t", "-b", "b1", "-o", "json"},
       {{"POST", "/b1/tables/t/_compact", R"({"bucket":"b1","tableName":"t","batchSize":"10000"})",
         Reply::text(503)}},
       "",
       "Error: HTTP 503: \n",
       1},
      {"templates",
       {"table", "templates", "-b", "b1"},
       {{"GET", "/b1/tables/_templates", "",
         Reply::json(
             R"({"templates":[{"id":"csv-to-table","description":"Load CSV files"},{"id":"a-template-id-longer-than-thirty","description":"x"}]})")}},
       kTemplatesHeader + "csv-to-table                   Load CSV files                          \n" +
           "a-template-id-longer-than-thirty x                                       \n"},
      {"templates empty",
       {"table", "templates", "-b", "b1", "ignored"},
       {{"GET", "/b1/tables/_templates", "", Reply::json("{}")}},
       kTemplatesHeader},
      {"templates json",
       {"table", "templates", "-b", "b1", "-o", "json"},
       {{"GET", "/b1/tables/_templates", "",
         Reply::json(R"({"templates":[{"id":"t1","labels":{"k":"v"}}]})")}},
       "{\n  \"templates\": [\n    {\n      \"id\": \"t1\",\n      \"labels\": {\n        \"k\": \"v\"\n     "
       " }\n    "
       "}\n  ]\n}\n"},
      {"templates with a label without =",
       {"table", "templates", "-b", "b1", "--label", "a=1", "--label", "nokey"},
       {},
       "",
       "Error: --label must be key=value (got \"nokey\")\n",
       1},
  };
  test::expect_runs(cases);
}

// How the flags reach the request: lists split at commas and append over
// repeats, rows never split, numbers as the transport's strings, optional
// filters present once given.
TEST(TableCommands, FlagsReachTheRequest) {
  // Replies are left out here, and the outputs show the server then answers with an empty object:
  // create prints "Created table " with no name, and the other commands print "{}". The label
  // "a=1,a=x=y" splits at the comma into two items, the later a wins, and only the first "="
  // separates key from value, giving labels[a]=x%3Dy. A given but empty --category still appears
  // as "category=". Merge words such as bogus, a negative file size and the largest int64 batch
  // size pass through unchecked, while zero retention hours is left out of the body.
  test::expect_runs({
      {"create: lists split at commas and append over repeats",
       {"table", "create", "t", "-b", "b1", "-d", "all orders", "--partition-column", "day,region",
        "--partition-column", "shop", "--merge-key", "id"},
       {{"POST", "/b1/tables",
         R"({"bucket":"b1","name":"t","description":"all orders","partitionColumns":["day","region","shop"],"mergeKeys":["id"]})"}},
       "Created table \n"},
      {"create: columns as the decoder reads them, the first of two names kept",
       {"table", "create", "t", "-b", "b1", "--columns-json",
        R"j([{"name":"ts","Type":9,"default_expression":"now()","defaultExpression":"x"},null])j"},
       {{"POST", "/b1/tables",
         R"j({"bucket":"b1","name":"t","columns":[{"name":"ts","type":"COLUMN_TYPE_TIMESTAMP","defaultExpression":"now()"},{}]})j"}},
       "Created table \n"},
      {"insert: rows never split",
       {"table", "insert", "t", "-b", "b1", "-r", "a,b", "--row=c", "--mode", "overwrite"},
       {{"POST", "/b1/tables/t/insert",
         R"({"bucket":"b1","tableName":"t","rows":["a,b","c"],"mode":"overwrite"})"}},
       "{}\n"},
      {"merge: words passed on as given",
       {"table", "merge", "t", "-b", "b1", "-r", "{}", "--match-column", "id,ts", "--match-column", "k",
        "--when-matched", "delete", "--when-not-matched", "bogus"},
       {{"POST", "/b1/tables/t/merge",
         R"({"bucket":"b1","tableName":"t","rows":["{}"],"matchColumns":["id","ts","k"],"whenMatched":"delete","whenNotMatched":"bogus"})"}},
       "{}\n"},
      {"optimize: numbers as the transport's strings",
       {"table", "optimize", "t", "-b", "b1", "--target-file-size-mb", "-1", "--z-order-column", "a,b"},
       {{"POST", "/b1/tables/t/optimize",
         R"({"bucket":"b1","tableName":"t","targetFileSizeMb":"-1","zOrderColumns":["a","b"]})"}},
       "{}\n"},
      {"vacuum: zero hours left out",
       {"table", "vacuum", "t", "-b", "b1", "--retention-hours", "0", "--dry-run",
        "--disable-retention-check"},
       {{"POST", "/b1/tables/t/vacuum",
         R"({"bucket":"b1","tableName":"t","dryRun":true,"disableRetentionCheck":true})"}},
       "{}\n"},
      {"compact: the largest batch",
       {"table", "compact", "t", "-b", "b1", "--batch-size", "9223372036854775807"},
       {{"POST", "/b1/tables/t/_compact",
         R"({"bucket":"b1","tableName":"t","batchSize":"9223372036854775807"})"}},
       "{}\n"},
      {"templates: filters present once given, also empty",
       {"table", "templates", "-b", "b1", "--label", "a=1,a=x=y", "--category", "", "--search", "csv files"},
       {{"GET", "/b1/tables/_templates?labels[a]=x%3Dy&category=&search=csv%20files", ""}},
       kTemplatesHeader},
      {"templates: one filter",
       {"table", "templates", "-b", "b1", "--category", "etl"},
       {{"GET", "/b1/tables/_templates?category=etl", ""}},
       kTemplatesHeader},
  });
}

// Help output goes to stderr with exit status 0: the long help text first, then Usage and the flag
// lines.
TEST(TableCommands, HelpTexts) {
  test::QorbBench b;
  test::TreeRun templates = b.run_bare({"table", "templates", "--help"});
  EXPECT_EQ(templates.exit_status, 0);
  EXPECT_THAT(
      templates.err,
      testing::StartsWith("Calls tables.ListTemplates \xe2\x80\x94 server pins `warehouse_compatible=true`\n"
                          "and enriches each template with table-specific metadata. The\n"
                          "-b/--bucket flag from the parent is accepted but ignored\n"
                          "server-side (path-required by the REST route only).\n\nUsage:\n"));
  // The templates leaf lists the -b bucket flag alongside its own filter flags.
  EXPECT_THAT(templates.err, HasSubstr("--label strings     Filter by label (key=value, repeatable)\n"));
  EXPECT_THAT(templates.err, HasSubstr("-b, --bucket string         Bucket name\n"));

  test::TreeRun insert = b.run_bare({"table", "insert", "--help"});
  // --row is a stringArray and is kept whole, unlike the --label strings list, which splits at
  // commas as the flag cases show.
  EXPECT_THAT(insert.err, HasSubstr("-r, --row stringArray   JSON row payload (repeat for multiple rows)\n"));
  EXPECT_THAT(insert.err,
              HasSubstr("--mode string       Insert mode (append|overwrite) (default \"append\")\n"));

  // A group run with no subcommand prints its short text and then its usage.
  test::TreeRun group = b.run_bare({"engine"});
  EXPECT_THAT(group.err, testing::StartsWith("Manage Qorb Engines (Tables Engine, etc)\n\nUsage:\n"));

  // A missing positional argument fails the count check: exit 1, the count message on stderr, and
  // no request reaches the server.
  test::TreeRun count = b.run({"table", "get"});
  EXPECT_EQ(count.exit_status, 1);
  EXPECT_THAT(count.err, testing::StartsWith("Error: accepts 1 arg(s), received 0\n"));
  EXPECT_THAT(b.server.requests(), IsEmpty());
}

}  // namespace
}  // namespace rz::qorb
