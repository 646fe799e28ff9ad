/*
 * Tests the pipeline and template command groups against a stubbed storage service. Each run case
 * gives the command words, the exact requests expected (method, path and body) with canned
 * replies, then the wanted output, error text and exit status. parse_pipeline_options is also
 * called directly, for accepted objects and for the error text of rejected input. Output is
 * compared byte for byte, including column padding and the renaming of the service's camelCase
 * keys to snake_case in printed JSON.
 */
#include "qorb/commands/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/storage_runs.h"

namespace rz::qorb {
namespace {

using test::StorageExchange;
using Reply = test::StorageReply;
using testing::IsEmpty;

// In the good half, blank text and a padded null both give an empty map, the same as {}. A
// repeated key keeps its last value, and a JSON null value becomes an empty string.
TEST(ParsePipelineOptions, ObjectOfStrings) {
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"empty text", "", {}},
      {"null", " null ", {}},
      {"empty object", "{}", {}},
      {"strings", R"({"a":"1","b":"x y"})", {{"a", "1"}, {"b", "x y"}}},
      {"later duplicate wins", R"({"a":"1","a":"2"})", {{"a", "2"}}},
      {"null value reads as empty", R"({"a":null})", {{"a", ""}}},
      {"escapes", R"({"k\n":"\u00e9\""})", {{"k\n", "\u00e9\""}}},
  };
  // ASSERT_TRUE ends the test at the first case that fails to parse, so *got is only read from a
  // successful Result.
  for (const Case& c : cases) {
    auto got = parse_pipeline_options(c.text);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // An empty error marks a syntax fault whose exact wording belongs to the decoder; for those
  // cases only the failure and its class are checked.
  struct Bad {
    const char* name;
    std::string text;
    std::string error;  // "" when only the failure matters
  } bad[] = {
      {"array", "[1]", "json: cannot unmarshal array into Go value of type map[string]string"},
      {"string", R"("a")", "json: cannot unmarshal string into Go value of type map[string]string"},
      {"number value", R"({"a":1})", "json: cannot unmarshal number into Go value of type string"},
      {"bool value", R"({"a":"x","b":true})", "json: cannot unmarshal bool into Go value of type string"},
      {"object value", R"({"a":{"b":"c"}})", "json: cannot unmarshal object into Go value of type string"},
      {"a wrong earlier duplicate still fails", R"({"a":1,"a":"x"})",
       "json: cannot unmarshal number into Go value of type string"},
      {"syntax fault wins over a type fault", R"({"a":1,)", ""},
      {"two documents", R"({} {})", ""},
      {"not JSON", "a=b", ""},
      {"cut short", R"({"a":"b")", ""},
      {"deep nesting is no crash", std::string(100000, '[') + std::string(100000, ']'),
       "json: cannot unmarshal array into Go value of type map[string]string"},
      {"deep nesting in a value", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "json: cannot unmarshal array into Go value of type string"},
  };
  // A type fault on an earlier duplicate still fails even though a later string would replace it,
  // and "{"a":1," reports its syntax fault, not the number. The two cases with 100000 nested
  // arrays must end in the ordinary type error for the outermost array, not in a crash.
  for (const Bad& c : bad) {
    auto got = parse_pipeline_options(c.text);
    ASSERT_FALSE(got.ok()) << c.name;
    const std::string text = got.error().text();
    if (!c.error.empty()) {
      EXPECT_EQ(text, c.error) << c.name;
    }
    // Every message must fit on one line, because the command prints it after its own "Error:
    // invalid --options-json: " prefix.
    EXPECT_EQ(text.find('\n'), std::string::npos) << c.name << ": one line";
    // A syntax fault is reported as such, never as a type fault.
    EXPECT_EQ(text.find("cannot unmarshal") == std::string::npos, c.error.empty()) << c.name << ": " << text;
  }
}

// A canned service reply, reused by the create, get and update cases, with keys in camelCase as
// the service sends them.
const Reply kPipeline = Reply::json(
    R"({"pipelineId":"pl-1","bucket":"b1","name":"emb","mervaneTemplate":"chunk-embed","options":{"k":"v"},
        "createdAt":"1700000000"})");
// How kPipeline prints as JSON: two-space indent, snake_case keys, a final newline, and createdAt
// as a bare number although the reply quoted it.
const std::string kPipelineJson =
    "{\n  \"pipeline_id\": \"pl-1\",\n  \"bucket\": \"b1\",\n  \"name\": \"emb\",\n"
    "  \"mervane_template\": \"chunk-embed\",\n  \"options\": {\n    \"k\": \"v\"\n  },\n"
    "  \"created_at\": 1700000000\n}\n";

// Without --mervane the body still carries mervaneTemplate as an empty string. The text line names
// the id from the reply (pl-1), not the name argument (p).
TEST(PipelineCreate, Run) {
  test::expect_runs({
      {"template sent also when empty",
       {"pipeline", "create", "p", "-b", "b1"},
       {{"POST", "/b1/pipelines", R"({"bucket":"b1","name":"p","mervaneTemplate":""})", kPipeline}},
       "Created pipeline pl-1\n"},
      {"json",
       {"pipeline", "create", "p", "-b", "b1", "--mervane", "chunk-embed", "-o", "json"},
       {{"POST", "/b1/pipelines", R"({"bucket":"b1","name":"p","mervaneTemplate":"chunk-embed"})",
         kPipeline}},
       kPipelineJson},
      {"service fails",
       {"pipeline", "create", "p", "-b", "b1"},
       {{"POST", "/b1/pipelines", R"({"bucket":"b1","name":"p","mervaneTemplate":""})",
         Reply::text(500, "boom")}},
       "",
       "Error: HTTP 500: boom\n",
       1},
  });
}

TEST(PipelineList, Run) {
  // Each cell is padded to 20 display columns, and cells are joined by one space. The last header
  // cell, TEMPLATE, is 8 letters plus 12 spaces with nothing after it.
  const std::string header = "ID                   NAME                 TEMPLATE            \n";
  const Reply two = Reply::json(
      R"({"pipelines":[{"pipelineId":"p1","name":"pipeline-with-a-long-name","mervaneTemplate":"tmpl"},
                       {"pipelineId":"p2"}],"pagination":{"nextPageToken":"n"}})");
  // The 25-character name is not cut, so tmpl starts one space after it and is pushed right. An
  // extra positional word is accepted and ignored. A reply of {} still prints the header, and the
  // pagination token is not shown.
  test::expect_runs({
      {"long values shift the columns",
       {"pipeline", "list", "-b", "b1"},
       {{"GET", "/b1/pipelines", "", two}},
       header + "p1                   pipeline-with-a-long-name tmpl                \n"
                "p2                                                            \n"},
      {"none: the header alone",
       {"pipeline", "list", "-b", "b1", "extra"},
       {{"GET", "/b1/pipelines", "", Reply::json("{}")}},
       header},
      {"json",
       {"pipeline", "list", "-b", "b1", "-o", "json"},
       {{"GET", "/b1/pipelines", "", Reply::json(R"({"pipelines":[{"pipelineId":"p1"}]})")}},
       "{\n  \"pipelines\": [\n    {\n      \"pipeline_id\": \"p1\"\n    }\n  ]\n}\n"},
      {"service fails",
       {"pipeline", "list", "-b", "b1"},
       {{"GET", "/b1/pipelines", "", Reply::text(401, "no")}},
       "",
       "Error: HTTP 401: no\n",
       1},
  });
}

// get prints JSON even without -o json, so both modes give kPipelineJson. delete echoes the id as
// typed (a/b), sends the slash as %2F in the path, ignores the reply body, and the json-mode case
// lists no output.
TEST(PipelineGetAndDelete, Run) {
  test::expect_runs({
      {"get: json in text mode",
       {"pipeline", "get", "pl-1", "-b", "b1"},
       {{"GET", "/b1/pipelines/pl-1", "", kPipeline}},
       kPipelineJson},
      {"get: json mode",
       {"pipeline", "get", "pl-1", "-b", "b1", "-o", "json"},
       {{"GET", "/b1/pipelines/pl-1", "", kPipeline}},
       kPipelineJson},
      {"get fails",
       {"pipeline", "get", "x", "-b", "b1"},
       {{"GET", "/b1/pipelines/x", "", Reply::text(404, "missing")}},
       "",
       "Error: HTTP 404: missing\n",
       1},
      {"delete names the argument",
       {"pipeline", "delete", "a/b", "-b", "b1"},
       {{"DELETE", "/b1/pipelines/a%2Fb", "", Reply::json(R"({"other":"x"})")}},
       "Deleted pipeline a/b\n"},
      {"delete: nothing in json mode",
       {"pipeline", "delete", "id", "-b", "b1", "-o", "json"},
       {{"DELETE", "/b1/pipelines/id", ""}}},
      {"delete fails",
       {"pipeline", "delete", "id", "-b", "b1"},
       {{"DELETE", "/b1/pipelines/id", "", Reply::text(409, "in use")}},
       "",
       "Error: HTTP 409: in use\n",
       1},
  });
}

// update sends only the fields whose flags were given, even when a flag is given as empty. Blank
// or null --options-json sends options as {}, which clears them, while a real object goes under
// options.entries. Options are parsed before the at-least-one-field rule, so an invalid value wins
// over a valid --name.
TEST(PipelineUpdate, Run) {
  const std::string kNothingToUpdate =
      "Error: provide at least one field to update (--name, --mervane, --store-entity-id, --options-json)\n";
  // Builds the single PATCH exchange that every sending case expects, with kPipeline as the
  // default reply.
  auto updated = [](const std::string& body, Reply reply = kPipeline) {
    return StorageExchange{"PATCH", "/b1/pipelines/id", body, std::move(reply)};
  };
  test::expect_runs({
      {"empty name passes the check and is sent",
       {"pipeline", "update", "id", "-b", "b1", "--name", ""},
       {updated(R"({"bucket":"b1","pipelineId":"id","name":""})")},
       "Updated pipeline pl-1\n"},
      {"empty options clear them",
       {"pipeline", "update", "id", "-b", "b1", "--options-json", ""},
       {updated(R"({"bucket":"b1","pipelineId":"id","options":{}})")},
       "Updated pipeline pl-1\n"},
      {"null options clear them too",
       {"pipeline", "update", "id", "-b", "b1", "--options-json", "null"},
       {updated(R"({"bucket":"b1","pipelineId":"id","options":{}})")},
       "Updated pipeline pl-1\n"},
      {"every field, json",
       {"pipeline", "update", "id", "-b", "b1", "--name", "n", "--mervane", "m", "--store-entity-id", "se",
        "--options-json", R"({"a":"1","b":"x"})", "-o", "json"},
       {updated(
           R"({"bucket":"b1","pipelineId":"id","name":"n","mervaneTemplate":"m",
               "options":{"entries":{"a":"1","b":"x"}},"storeEntityId":"se"})")},
       kPipelineJson},
      {"nothing to update", {"pipeline", "update", "id", "-b", "b1"}, {}, "", kNothingToUpdate, 1},
      {"options must be an object",
       {"pipeline", "update", "id", "-b", "b1", "--options-json", "[1]"},
       {},
       "",
       "Error: invalid --options-json: json: cannot unmarshal array into Go value of type "
       "map[string]string\n",
       1},
      {"option values must be strings",
       {"pipeline", "update", "id", "-b", "b1", "--options-json", R"({"a":1})"},
       {},
       "",
       "Error: invalid --options-json: json: cannot unmarshal number into Go value of type string\n",
       1},
      {"options checked before the at-least-one rule",
       {"pipeline", "update", "id", "-b", "b1", "--name", "n", "--options-json", "true"},
       {},
       "",
       "Error: invalid --options-json: json: cannot unmarshal bool into Go value of type map[string]string\n",
       1},
      {"service fails",
       {"pipeline", "update", "id", "-b", "b1", "--mervane", ""},
       {updated(R"({"bucket":"b1","pipelineId":"id","mervaneTemplate":""})", Reply::text(500, "err"))},
       "",
       "Error: HTTP 500: err\n",
       1},
  });
}

// A newline inside the bad JSON must not split the message: stderr after the banner holds exactly
// one newline. No request reaches the server, because the options fail before any call.
TEST(PipelineUpdate, MalformedOptionsFailOnOneLineBeforeAnyCall) {
  test::QorbBench b;
  test::TreeRun r = b.run({"pipeline", "update"}, {"id", "-b", "b1", "--options-json", "{\"a\":\n"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err_after_banner, testing::StartsWith("Error: invalid --options-json: "));
  EXPECT_EQ(std::count(r.err_after_banner.begin(), r.err_after_banner.end(), '\n'), 1);
  EXPECT_THAT(b.server.requests(), IsEmpty());
}

// template list ignores -b. A filter appears in the query only when its flag is given, even if
// empty, and labels come first as labels[key]=value. Keys follow map order (a before b, whatever
// order they were typed), and values are percent-encoded: = as %3D, space as %20. An item without
// = fails before any request.
TEST(TemplateList, Run) {
  const std::string header = "ID                   DESCRIPTION                   \n";
  const Reply templates = Reply::json(
      R"({"templates":[{"id":"t1","name":"ce","description":"Chunk and embed","labels":{"pillar":"vector"}}]})");
  test::expect_runs({
      {"text",
       {"template", "list"},
       {{"GET", "/admin/templates", "", templates}},
       header + "t1                   Chunk and embed               \n"},
      {"bucket never read; filters present when given, also empty",
       {"template", "list", "-b", "b1", "--category", "", "--search", "a b", "--label", "k=v=w"},
       {{"GET", "/admin/templates?labels[k]=v%3Dw&category=&search=a%20b", "", Reply::json("{}")}},
       header},
      {"json",
       {"template", "list", "-o", "json"},
       {{"GET", "/admin/templates", "", templates}},
       "{\n  \"templates\": [\n    {\n      \"id\": \"t1\",\n      \"name\": \"ce\",\n"
       "      \"description\": \"Chunk and embed\",\n      \"labels\": {\n        \"pillar\": \"vector\"\n"
       "      }\n    }\n  ]\n}\n"},
      {"labels split at the first =, a later key wins",
       {"template", "list", "--label", "b=x=y,a=1", "--label", "a=2", "--category", ""},
       {{"GET", "/admin/templates?labels[a]=2&labels[b]=x%3Dy&category=", "", Reply::json("{}")}},
       header},
      {"label without =",
       {"template", "list", "--label", "a=1,nokey"},
       {},
       "",
       "Error: --label must be key=value (got \"nokey\")\n",
       1},
      {"service fails",
       {"template", "list"},
       {{"GET", "/admin/templates", "", Reply::text(500, "t")}},
       "",
       "Error: HTTP 500: t\n",
       1},
  });
}

// get prints the reply's JSON in both modes, keeping its key order (id, tags, category). The id's
// space becomes %20 in the path, and -b is ignored. An empty 404 body still leaves the space after
// the colon in the error.
TEST(TemplateGet, Run) {
  const Reply tmpl = Reply::json(R"({"id":"t 1","tags":["a"],"category":"embedding"})");
  const std::string printed =
      "{\n  \"id\": \"t 1\",\n  \"tags\": [\n    \"a\"\n  ],\n  \"category\": \"embedding\"\n}\n";
  test::expect_runs({
      {"json in text mode",
       {"template", "get", "t 1", "-b", "ignored"},
       {{"GET", "/admin/templates/t%201", "", tmpl}},
       printed},
      {"json mode",
       {"template", "get", "t 1", "-o", "json"},
       {{"GET", "/admin/templates/t%201", "", tmpl}},
       printed},
      {"service fails",
       {"template", "get", "t"},
       {{"GET", "/admin/templates/t", "", Reply::text(404, "")}},
       "",
       "Error: HTTP 404: \n",
       1},
  });
}

}  // namespace
}  // namespace rz::qorb
