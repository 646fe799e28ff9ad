/*
 * Tests the vector commands: parse_distance_metric and search_preview are called directly, and
 * each command is run through a QorbBench against a fake storage server that expects exactly the
 * listed exchanges. A TestClock takes over the tree's now and sleep seams, so the polling of
 * `vector store create` takes no real time and the sleeps it asks for can be compared. The helpers
 * engine, polls and configure_then build the scripted replies and exchanges, with the configuring
 * POST always placed before the polling GETs.
 */
#include "qorb/commands/vector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/storage_runs.h"

namespace rz::qorb {
namespace {

using Reply = test::StorageReply;
using test::StorageExchange;
using testing::IsEmpty;
using namespace std::chrono_literals;
namespace vpb = tavri::qorb::vector::v1;

// An empty or all-blank name gives cosine, and tabs and line feeds are trimmed like spaces. An
// inner blank ("dot product") is never accepted, and the error quotes the text as typed, blanks
// included.
TEST(ParseDistanceMetric, NamesTrimmedAndInAnyCase) {
  struct Case {
    const char* text;
    vpb::DistanceMetric want;
  };
  const Case cases[] = {
      {"", vpb::DISTANCE_METRIC_COSINE},         {"  ", vpb::DISTANCE_METRIC_COSINE},
      {"Cosine", vpb::DISTANCE_METRIC_COSINE},   {"euclidean", vpb::DISTANCE_METRIC_EUCLIDEAN},
      {" L2 ", vpb::DISTANCE_METRIC_EUCLIDEAN},  {"dot_product", vpb::DISTANCE_METRIC_DOT_PRODUCT},
      {"DOT", vpb::DISTANCE_METRIC_DOT_PRODUCT}, {"\tip\n", vpb::DISTANCE_METRIC_DOT_PRODUCT},
      {"hamming", vpb::DISTANCE_METRIC_HAMMING}, {"JACCARD", vpb::DISTANCE_METRIC_JACCARD},
  };
  for (const Case& c : cases) {
    auto got = parse_distance_metric(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Each of these fails, and the error message quotes the input exactly as it was given, including
  // any surrounding spaces.
  for (const char* bad : {"Manhattan", " manhattan ", "dot product", "l1", "cosine2"}) {
    auto got = parse_distance_metric(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().text(), "unknown distance metric \"" + std::string(bad) +
                                      "\" (want cosine | euclidean | dot_product | hamming | jaccard)");
  }
}

// The boundary is at 28 bytes: 28 are shown whole, while 29 keep 25 and add "...", and the count
// is in bytes, not characters.
TEST(SearchPreview, CountsBytes) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string want;
  };
  const Case cases[] = {
      {"absent", std::nullopt, "<not included>"},
      {"empty", "", "<not included>"},
      {"28 bytes whole", std::string(28, 'x'), std::string(28, 'x')},
      {"29 bytes cut", std::string(25, 'x') + "yyyy", std::string(25, 'x') + "..."},
      // "é" is two bytes: the 25th byte is its first half.
      {"a character cut in two", std::string(24, 'x') + "\xc3\xa9" + "zzzz",
       std::string(24, 'x') + "\xc3..."},
      {"line breaks kept", "a\nb\tc", "a\nb\tc"},
  };
  for (const Case& c : cases) {
    vpb::SearchResult r;
    // The content is set only when the case gives one, so the absent case leaves the field
    // untouched.
    if (c.content) r.set_content(*c.content);
    EXPECT_EQ(search_preview(r), c.want) << c.name;
  }
}

// ---- the commands against the fake ----

// A clock that moves only when the command sleeps.
struct TestClock {
  // The start is 20000 days after the clock's epoch. The tests compare only the recorded sleeps,
  // never this absolute value.
  Seams::Clock::time_point now = Seams::Clock::time_point{} + 24h * 20000;
  std::chrono::seconds extra{0};  // added to every sleep
  std::vector<std::chrono::milliseconds> sleeps;

  // The lambdas capture this, so the clock must outlive every run of the tree it is installed in.
  // In Run the clock is declared before expect_run, so it does.
  void install(Tree& tree) {
    tree.seams.now = [this] { return now; };
    // The requested duration is recorded first, then now advances by it plus extra: with extra =
    // 3s, a 2 s sleep moves the clock 5 s.
    tree.seams.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      now += d + extra;
    };
  }
};

// The title cells are 40, 10 and 30 wide, joined by single spaces, so the row ends in trailing
// blanks after PREVIEW.
const std::string kSearchHeader =
    "OBJECT KEY                               SCORE      PREVIEW                       \n";
// The first content is 28 bytes and is shown whole. The second is 29 bytes and gets cut. The third
// is empty, and the fourth result has no object, so it shows "<unknown>". The tookMs and warnings
// fields do not appear in the text.
const std::string kSearchReply = R"({"results": [
  {"object": {"bucket": "b1", "key": "a.txt"}, "score": 0.9, "content": "abcdefghijklmnopqrstuvwxyz01"},
  {"object": {"bucket": "b1", "key": "b.txt"}, "score": 0.75, "content": "abcdefghijklmnopqrstuvwxyz012"},
  {"object": {"bucket": "b1", "key": "c.txt"}, "score": 0.5, "content": ""},
  {"score": 0.25, "tookMs": "3"}
], "tookMs": "12", "warnings": ["w"]})";
// Scores print with four decimals, so 0.9 becomes 0.9000.
const std::string kSearchRows =
    "a.txt                                    0.9000     abcdefghijklmnopqrstuvwxyz01  \n"
    "b.txt                                    0.7500     abcdefghijklmnopqrstuvwxy...  \n"
    "c.txt                                    0.5000     <not included>                \n"
    "<unknown>                                0.2500     <not included>                \n";
const std::string kCollectionsHeader =
    "ID                        NAME                      DIM        STATUS         \n";
// The input uses JSON camelCase names. kCollectionJson shows that json mode prints proto field
// names with enums as numbers, here 1 for the cosine metric and 2 for the active status.
const std::string kCollection =
    R"({"collectionId": "col1", "bucket": "b1", "name": "c", "embedPipelineName": "p", "dimensions": 768,
        "distanceMetric": "DISTANCE_METRIC_COSINE", "status": "COLLECTION_STATUS_ACTIVE"})";
const std::string kCollectionText =
    "ID: col1\nName: c\nPipeline: p\nDimensions: 768\nMetric: DISTANCE_METRIC_COSINE\n"
    "Status: COLLECTION_STATUS_ACTIVE\n";
// The fields appear in the order json mode prints them, which is not the order of the input:
// status comes before embed_pipeline_name.
const std::string kCollectionJson =
    "{\n  \"collection_id\": \"col1\",\n  \"bucket\": \"b1\",\n  \"name\": \"c\",\n"
    "  \"status\": 2,\n  \"embed_pipeline_name\": \"p\",\n  \"dimensions\": 768,\n"
    "  \"distance_metric\": 1\n}\n";
const std::string kInstancesHeader = "SERVICE ID           NAME (ALIAS)         STATUS              \n";
// Printed once before polling begins. It appears even when every poll fails, but not when the
// configuring POST is refused.
const std::string kWaiting = "Waiting for Vector Store provisioning to complete on bucket 'b1'...\n";
const std::string kProvisioned =
    "Vector Store Provisioned for Bucket 'b1'\nMode: auto\nEndpoint: lum.example:19530\nDB Name: db1\n";

// The create command keeps polling while lumbraDbName is empty. engine("") is the not-yet-ready
// reply, and engine("db1") ends the wait.
Reply engine(std::string db) {
  return Reply::json(
      R"({"bucket": "b1", "mode": "auto", "lumbraEndpoint": "lum.example:19530", "lumbraDbName": ")" + db +
      R"("})");
}

// `n` polls of the store of bucket b1, answered in turn by `replies`, the
// last repeating (as the fake serves them).
std::vector<StorageExchange> polls(int n, const std::vector<Reply>& replies) {
  // With n = 3 and replies {a, b, c}, the GETs answer a, b and c in turn. With n = 30 and one
  // reply, all thirty answer it. The replies list must not be empty.
  std::vector<StorageExchange> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({"GET", "/b1/vector", "", replies[std::min<size_t>(i, replies.size() - 1)]});
  }
  return out;
}
// The store of bucket b1 configured in `mode` (answered `configured`), then `then`.
std::vector<StorageExchange> configure_then(const std::string& mode, std::vector<StorageExchange> then,
                                            Reply configured = engine("")) {
  // The POST goes at the front because the command configures the mode before it polls. The body
  // is compared as exact text, so bucket must precede mode.
  then.insert(then.begin(),
              StorageExchange{"POST", "/b1/vector", R"({"bucket":"b1","mode":")" + mode + R"("})",
                              std::move(configured)});
  return then;
}

TEST(VectorCommands, Run) {
  struct Case {
    test::StorageRun run;
    std::vector<std::chrono::milliseconds> sleeps = {};
  };
  // topK and minScore are sent as given. In the defaults case, topK becomes 10 and a zero minScore
  // is left out of the body.
  const std::string body_hello = R"({"bucket":"b1","text":"hello","topK":3,"minScore":0.5})";
  // The 0.5 minimum score prints with two decimals as 0.50, followed by a blank line.
  const std::string query_line = "Query: 'hello' (Top K: 3, Min Score: 0.50)\n\n";
  // Search, `collection get` and `store list-instances` print text even with -o json. A NaN
  // minimum score is sent as the string "NaN". Repeated --label values for one key keep the last
  // (a=2), and an = inside a value goes out as %3D. `collection list` ignores an extra argument. A
  // missing --bucket on create is reported on standard output.
  const Case cases[] = {
      // search
      {{"search",
        {"search", "hello", "-b", "b1", "-k", "3", "-s", "0.5"},
        {{"POST", "/b1/search/vector", body_hello, Reply::json(kSearchReply)}},
        query_line + kSearchHeader + kSearchRows}},
      {{"search prints text in json mode",
        {"search", "hello", "-b", "b1", "-k", "3", "-s", "0.5", "-o", "json"},
        {{"POST", "/b1/search/vector", body_hello, Reply::json(kSearchReply)}},
        query_line + kSearchHeader + kSearchRows}},
      {{"search in a collection, defaults, no results",
        {"search", "it's", "--bucket", "b1", "-c", "docs"},
        {{"POST", "/b1/search/vector", R"({"bucket":"b1","text":"it's","topK":10,"collectionName":"docs"})",
          Reply::json("{}")}},
        "Query: 'it's' (Top K: 10, Min Score: 0.00)\n\n" + kSearchHeader}},
      {{"search, values that are not finite as Go prints them",
        {"search", "q", "-b", "b1", "-s", "NaN"},
        {{"POST", "/b1/search/vector", R"({"bucket":"b1","text":"q","topK":10,"minScore":"NaN"})",
          Reply::json(
              R"({"results": [{"object": {"key": "x"}, "score": "-Infinity"}, {"score": "Infinity"}]})")}},
        "Query: 'q' (Top K: 10, Min Score: NaN)\n\n" + kSearchHeader +
            "x                                        -Inf       <not included>                \n"
            "<unknown>                                +Inf       <not included>                \n"}},
      {{"search fails",
        {"search", "hello", "-b", "b1"},
        {{"POST", "/b1/search/vector", R"({"bucket":"b1","text":"hello","topK":10})",
          Reply::text(503, "busy")}},
        "",
        "Error: HTTP 503: busy\n",
        1}},
      // vector templates
      {{"templates with labels and an empty search",
        {"vector", "templates", "-b", "b1", "--label", "a=1,b=x=y", "--label", "a=2", "--search", ""},
        {{"GET", "/b1/vector/_templates?labels[a]=2&labels[b]=x%3Dy&search=", "",
          Reply::json(R"({"templates": [{"id": "t1", "name": "n", "description": "Docs"}]})")}},
        "ID                             DESCRIPTION                             \n"
        "t1                             Docs                                    \n"}},
      {{"templates in json mode, no search sent",
        {"vector", "templates", "-b", "b1", "-o", "json"},
        {{"GET", "/b1/vector/_templates", "",
          Reply::json(R"({"templates": [{"id": "t1", "labels": {"z": "1", "a": "<"}}]})")}},
        "{\n  \"templates\": [\n    {\n      \"id\": \"t1\",\n      \"labels\": {\n        \"a\": "
        "\"\\u003c\",\n"
        "        \"z\": \"1\"\n      }\n    }\n  ]\n}\n"}},
      {{"templates label without =",
        {"vector", "templates", "-b", "b1", "--label", "a=1", "--label", "nokey"},
        {},
        "",
        "Error: --label must be key=value (got \"nokey\")\n",
        1}},
      // vector collection add
      {{"add needs a template",
        {"vector", "collection", "add", "c", "-b", "b1", "-d", "docs"},
        {},
        "",
        "Error: --template is required (the Mervane template ID)\n",
        1}},
      {{"add",
        {"vector", "collection", "add", "c", "-b", "b1", "-t", "tpl", "-d", "Docs"},
        {{"POST", "/b1/vector/pipelines",
          R"({"bucket":"b1","name":"c","description":"Docs","templateId":"tpl"})", Reply::json(kCollection)}},
        "Collection 'c' (ID: col1) added to bucket 'b1'.\n"}},
      {{"add in json mode",
        {"vector", "collection", "add", "c", "-b", "b1", "--template", "tpl", "-o", "json"},
        {{"POST", "/b1/vector/pipelines", R"({"bucket":"b1","name":"c","templateId":"tpl"})",
          Reply::json(kCollection)}},
        kCollectionJson}},
      // vector collection add-manual
      {{"add-manual, metric in capitals among blanks",
        {"vector", "collection", "add-manual", "c", "-b", "b1", "--metric", " L2 "},
        {{"POST", "/b1/vector/collections",
          R"({"bucket":"b1","name":"c","dimensions":1536,"distanceMetric":"DISTANCE_METRIC_EUCLIDEAN"})",
          Reply::json(kCollection)}},
        "Collection 'c' (ID: col1) added to bucket 'b1'.\n"}},
      {{"add-manual, empty metric and every flag",
        {"vector", "collection", "add-manual", "c", "-b", "b1", "--metric", "", "--dimensions", "-3", "-d",
         "D", "--embed-model", "jina", "-o", "json"},
        {{"POST", "/b1/vector/collections",
          R"({"bucket":"b1","name":"c","description":"D","dimensions":-3,"distanceMetric":"DISTANCE_METRIC_COSINE",)"
          R"("embedModel":"jina"})",
          Reply::json(kCollection)}},
        kCollectionJson}},
      {{"add-manual, unknown metric",
        {"vector", "collection", "add-manual", "c", "-b", "b1", "--metric", "Manhattan"},
        {},
        "",
        "Error: unknown distance metric \"Manhattan\" (want cosine | euclidean | dot_product | hamming | "
        "jaccard)\n",
        1}},
      // vector collection get / list / delete
      {{"get prints text in json mode",
        {"vector", "collection", "get", "col1", "-b", "b1", "-o", "json"},
        {{"GET", "/b1/vector/collections/col1", "", Reply::json(kCollection)}},
        kCollectionText}},
      {{"get, a metric outside the table by number",
        {"vector", "collection", "get", "col1", "-b", "b1"},
        {{"GET", "/b1/vector/collections/col1", "",
          Reply::json(R"({"collectionId": "col1", "distanceMetric": 9})")}},
        "ID: col1\nName: \nPipeline: \nDimensions: 0\nMetric: 9\nStatus: COLLECTION_STATUS_UNSPECIFIED\n"}},
      {{"get, not found",
        {"vector", "collection", "get", "col9", "-b", "b1"},
        {{"GET", "/b1/vector/collections/col9", "", Reply::text(404, "no such collection")}},
        "",
        "Error: HTTP 404: no such collection\n",
        1}},
      {{"list",
        {"vector", "collection", "list", "extra", "-b", "b1", "-o", "json"},
        {{"GET", "/b1/vector/collections", "",
          Reply::json(R"({"collections": [)" + kCollection +
                      R"(, {"collectionId": "col2", "name": "d"}]})")}},
        kCollectionsHeader +
            "col1                      c                         768        COLLECTION_STATUS_ACTIVE\n"
            "col2                      d                         0          "
            "COLLECTION_STATUS_UNSPECIFIED\n"}},
      {{"list, none",
        {"vector", "collection", "list", "-b", "b1"},
        {{"GET", "/b1/vector/collections", "", Reply::json("{}")}},
        kCollectionsHeader}},
      {{"delete",
        {"vector", "collection", "delete", "col1", "-b", "b1"},
        {{"DELETE", "/b1/vector/collections/col1", "", Reply::json("{}")}},
        "Collection 'col1' deleted.\n"}},
      {{"delete in json mode",
        {"vector", "collection", "delete", "col1", "-b", "b1", "-o", "json"},
        {{"DELETE", "/b1/vector/collections/col1", "", Reply::json("")}},
        "{}\n"}},
      // vector store create
      {{"create waits for the database name",
        {"vector", "store", "create", "-b", "b1", "--timeout", "1s"},
        configure_then("auto", polls(3, {engine(""), engine(""), engine("db1")})),
        kWaiting + kProvisioned},
       {2s, 2s}},
      {{"create in json mode",
        {"vector", "store", "create", "-b", "b1", "-m", "external", "-o", "json"},
        configure_then("external", polls(2, {Reply::text(502, "warming"), engine("db1")})),
        "{\n  \"bucket\": \"b1\",\n  \"mode\": \"auto\",\n  \"lumbra_endpoint\": \"lum.example:19530\",\n"
        "  \"lumbra_db_name\": \"db1\"\n}\n"},
       {2s}},
      {{"create without a bucket says so on standard output",
        {"vector", "store", "create", "-o", "json"},
        {},
        "Error: --bucket is required\n",
        "",
        1}},
      {{"create, every poll fails",
        {"vector", "store", "create", "-b", "b1"},
        configure_then("auto", polls(30, {Reply::text(500, "down")})),
        kWaiting,
        "Error: HTTP 500: down\n",
        1},
       std::vector<std::chrono::milliseconds>(30, 2s)},
      {{"create, no database name ever: the last reply",
        {"vector", "store", "create", "-b", "b1"},
        configure_then("auto", polls(30, {Reply::text(500, "down"), engine("")})),
        kWaiting +
            "Vector Store Provisioned for Bucket 'b1'\nMode: auto\nEndpoint: lum.example:19530\nDB Name: \n"},
       std::vector<std::chrono::milliseconds>(30, 2s)},
      {{"create, configuration refused",
        {"vector", "store", "create", "-b", "b1"},
        configure_then("auto", {}, Reply::text(409, "exists")),
        "",
        "Error: HTTP 409: exists\n",
        1}},
      // vector store get / delete / list-instances
      {{"store get ends without a line feed",
        {"vector", "store", "get", "-b", "b1"},
        {{"GET", "/b1/vector", "", engine("db1")}},
        "Bucket: b1\nMode: auto"}},
      {{"store get in json mode",
        {"vector", "store", "get", "-b", "b1", "-o", "json"},
        {{"GET", "/b1/vector", "", Reply::json(R"({"bucket": "b1", "status": "ENGINE_STATUS_ACTIVE"})")}},
        "{\n  \"bucket\": \"b1\",\n  \"status\": 3\n}\n"}},
      {{"store delete keeps the database",
        {"vector", "store", "delete", "-b", "b1"},
        {{"DELETE", "/b1/vector", "", Reply::json("{}")}},
        "Vector Store for bucket 'b1' deleted.\n"}},
      {{"store delete in json mode",
        {"vector", "store", "delete", "-b", "b1", "-o", "json"},
        {{"DELETE", "/b1/vector", "", Reply::json("{}")}},
        "{}\n"}},
      {{"list-instances prints text in json mode, bucket unread",
        {"vector", "store", "list-instances", "-b", "b1", "-o", "json"},
        {{"GET", "/admin/lumbra-instances", "",
          Reply::json(R"({"instances": [{"serviceId": "svc1", "name": "main", "status": "RUNNING"}]})")}},
        kInstancesHeader + "svc1                 main                 RUNNING             \n"}},
  };
  // Each case gets a fresh clock, installed on the bench's tree before the command runs. The
  // expected sleeps default to none, so a command that sleeps unexpectedly fails its case.
  for (const Case& c : cases) {
    TestClock clock;
    test::expect_run(c.run, [&](test::QorbBench& b) { clock.install(*b.tree); });
    EXPECT_EQ(clock.sleeps, c.sleeps) << c.run.name;
  }
}

// The store cases in Run show the polling rhythm: a 2 s sleep after each poll that is not ready,
// 30 polls at most, and success on the third poll after two sleeps. Here the limit is checked
// against the clock rather than the --timeout flag.
TEST(VectorStoreCreate, BudgetOfTwoMinutesNotTheTimeout) {
  // A poll slower than --timeout still counts.
  {
    test::QorbBench b;
    TestClock clock;
    clock.install(*b.tree);
    b.server.on("POST", "/b1/vector", engine(""));
    // The second GET answers with db1 only after 1500 ms, longer than the 1 s --timeout, and the
    // command still succeeds.
    b.server.on("GET", "/b1/vector", {engine(""), engine("db1").after(1500ms)});
    test::TreeRun r = b.run({"vector", "store", "create", "-b", "b1", "--timeout", "1s"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, kWaiting + kProvisioned);
  }
  // Once the two minutes have passed, the remaining polls fail without a
  // request and the sleeps go on; the last failure is the one reported.
  {
    test::QorbBench b;
    TestClock clock;
    // Each round is 2 s of sleep plus 3 s extra. The budget is 120 s, so after 24 rounds it is
    // used up.
    clock.extra = 3s;  // each poll round takes 5 s of the budget
    clock.install(*b.tree);
    b.server.on("POST", "/b1/vector", engine(""));
    b.server.on("GET", "/b1/vector", engine(""));
    test::TreeRun r = b.run({"vector", "store", "create", "-b", "b1"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, kWaiting);
    // The reported failure comes from the last poll, which made no request, not from any of the
    // empty-name replies.
    EXPECT_EQ(r.err_after_banner,
              "Error: Get \"" + b.server.endpoint() + "/b1/vector\": context deadline exceeded\n");
    // Requests go out at 0, 5, …, 115 s, 24 in all. The remaining six of the 30 polls fail at
    // once, yet each still sleeps, giving 30 sleeps.
    EXPECT_EQ(b.server.requests("GET", "/b1/vector").size(), 24u);
    EXPECT_EQ(clock.sleeps.size(), 30u);
    EXPECT_EQ(b.server.verify(), "");
  }
}

TEST(VectorCommands, ArgumentCountsAndHelp) {
  test::QorbBench b;
  for (const auto& path : std::vector<std::vector<std::string>>{
           {"search"}, {"vector", "collection", "get"}, {"vector", "collection", "add", "a", "b"}}) {
    test::TreeRun r = b.run(path);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.err, testing::StartsWith("Error: accepts 1 arg(s), received "));
  }
  // run_bare prints help to standard error, and the long description comes first, before "Usage:".
  test::TreeRun help = b.run_bare({"vector", "templates", "--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_THAT(help.err, testing::StartsWith(
                            "Calls vector.ListTemplates \xe2\x80\x94 server pins category=embedding and\n"
                            "enriches each template with vector-relevant metadata. Narrow with\n"
                            "--search or --label.\n\nUsage:\n"));
  // None of these runs, help included, sends any request to the server.
  EXPECT_THAT(b.server.requests(), IsEmpty());
}

}  // namespace
}  // namespace rz::qorb
