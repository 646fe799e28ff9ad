/*
 * Runs the object command group end to end against a fake storage server and checks what each
 * command line prints. A test::StorageRun gives a name, the argument list, the requests the fake
 * must receive (method, path, body check, reply) and the expected standard output, followed in
 * failure cases by the expected error text and exit status. The table test runs inside a temporary
 * directory holding data/r.csv so typed paths resolve; the other tests check the bucket rule, the
 * headers of the upload request, and a server that cannot be reached.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/storage_runs.h"

namespace rz::qorb {
namespace {

using fakes::StorageServer;
using Reply = StorageServer::Reply;

// A plain-text reply with a Location header. In the followed-redirect case a 302 to /b1/elsewhere
// must produce a second PUT there, and that request again expects exact_body(kCsv), so the same
// bytes have to be sent once more.
Reply redirect(int code, const std::string& location, std::string body = "") {
  Reply r = Reply::text(code, std::move(body));
  r.headers.emplace_back("Location", location);
  return r;
}

// Written to data/r.csv before the runs and matched byte for byte as the body of every create
// request.
const char* kCsv = "a,b\n1,2\n";

// What show -o json prints for the four-field reply in `info`: every field appears, the unset ones
// with empty values, and size and lastModified as quoted strings.
const char* kFullInfo = R"({
  "bucket": "b1",
  "key": "k",
  "size": "42",
  "etag": "",
  "contentType": "",
  "lastModified": "1700000000",
  "userMetadata": {},
  "storageClass": "",
  "indexStatus": "",
  "pipelineStatuses": []
}
)";

TEST(ObjectCommands, Run) {
  // A short info reply shared by both show cases; its lastModified is turned into time text in the
  // plain case and kept as a number string in the JSON one.
  const std::string info = R"({"bucket":"b1","key":"k","size":"42","lastModified":"1700000000"})";
  // Worked create cases: the key defaults to the last element of data/r.csv, giving r.csv; bucket
  // and key are percent-escaped, so 'my b' becomes my%20b while the slash in reports/a b?.csv
  // stays a separator; the 1ms --timeout run still succeeds against a reply held for 300 ms
  // because the upload has no deadline; 300 and 403 replies exit 1 with the server's body after
  // the status; a dot segment in the key, a directory or a missing file fail before any request,
  // so their request lists are empty.
  const std::vector<test::StorageRun> cases = {
      // create
      {"create takes the key from the path",
       {"object", "create", "data/r.csv", "-b", "b1"},
       {{"PUT", "/b1/r.csv", test::exact_body(kCsv), Reply::text(200)}},
       "Uploaded data/r.csv to bucket 'b1' with key 'r.csv'.\n"},
      {"create with a key of several segments, escaped",
       {"object", "create", "data/r.csv", "-b", "my b", "-k", "reports/a b?.csv", "-o", "json"},
       {{"PUT", "/my%20b/reports/a%20b%3F.csv", test::exact_body(kCsv), Reply::text(204)}},
       "{\"status\": \"created\", \"bucket\": \"my b\", \"key\": \"reports/a b?.csv\"}\n"},
      {"create json stays JSON whatever the key",
       {"object", "create", "data/r.csv", "--bucket", "b1", "--key", "x\"y\\", "-o", "json"},
       {{"PUT", "/b1/x%22y%5C", test::exact_body(kCsv), Reply::text(200)}},
       "{\"status\": \"created\", \"bucket\": \"b1\", \"key\": \"x\\\"y\\\\\"}\n"},
      {"create shows the key's control characters as escapes",
       {"object", "create", "data/r.csv", "-b", "b1", "-k", "\x1b]0;PWNED\x07\x1b[2J"},
       {{"PUT", "/b1/%1B%5D0%3BPWNED%07%1B%5B2J", test::exact_body(kCsv), Reply::text(200)}},
       "Uploaded data/r.csv to bucket 'b1' with key '\\x1b]0;PWNED\\a\\x1b[2J'.\n"},
      {"create is not bound by the time-out",
       {"object", "create", "data/r.csv", "-b", "b1", "--timeout", "1ms"},
       {{"PUT", "/b1/r.csv", test::exact_body(kCsv), Reply::text(200).after(std::chrono::milliseconds(300))}},
       "Uploaded data/r.csv to bucket 'b1' with key 'r.csv'.\n"},
      {"create refused by the server",
       {"object", "create", "data/r.csv", "-b", "b1"},
       {{"PUT", "/b1/r.csv", test::exact_body(kCsv), Reply::text(403, "denied\nby policy")}},
       "",
       "Failed to upload: HTTP 403: denied\nby policy\n",
       1},
      {"create followed through a redirect sends the same PUT again",
       {"object", "create", "data/r.csv", "-b", "b1"},
       {{"PUT", "/b1/r.csv", test::exact_body(kCsv), redirect(302, "/b1/elsewhere")},
        {"PUT", "/b1/elsewhere", test::exact_body(kCsv), Reply::text(200)}},
       "Uploaded data/r.csv to bucket 'b1' with key 'r.csv'.\n"},
      {"create answered by a redirect that is not followed stored nothing",
       {"object", "create", "data/r.csv", "-b", "b1"},
       {{"PUT", "/b1/r.csv", test::exact_body(kCsv), Reply::text(300, "choose")}},
       "",
       "Failed to upload: HTTP 300: choose\n",
       1},
      {"create of a directory",
       {"object", "create", "data/", "-b", "b1"},
       {},
       "",
       "Error reading file: read data/: is a directory\n",
       1},
      {"create of a missing file",
       {"object", "create", "nope.csv", "-b", "b1"},
       {},
       "",
       "Error reading file: open nope.csv: no such file or directory\n",
       1},
      {"create with a dot segment in the key",
       {"object", "create", "data/r.csv", "-b", "b1", "-k", "a/../../admin"},
       {},
       "",
       "Create Request Error: invalid path value for key: \"a/../../admin\"\n",
       1},
      // show
      {"show",
       {"object", "show", "k", "-b", "b1"},
       {{"GET", "/b1/objects/k/info", "", Reply::json(info)}},
       "Key: k\nBucket: b1\nSize: 42\nLastModified: 2023-11-14T22:13:20Z\n"},
      {"show json",
       {"object", "show", "k", "-b", "b1", "-o", "json"},
       {{"GET", "/b1/objects/k/info", "", Reply::json(info)}},
       kFullInfo},
      {"show of a missing object",
       {"object", "show", "k", "-b", "b1"},
       {{"GET", "/b1/objects/k/info", "", Reply::text(404, "no such key")}},
       "",
       "Error: HTTP 404: no such key\n",
       1},
      // list
      {"list",
       {"object", "list", "-b", "b1", "extra"},
       {{"GET", "/b1/objects", "",
         Reply::json(
             R"({"objects":[{"key":"k","size":"42","lastModified":"1700000000"},)"
             R"({"key":"a-key-longer-than-thirty-chars.bin","size":"7"}],"commonPrefixes":["p/"]})")}},
       "KEY                            SIZE            LAST MODIFIED       \n"
       "k                              42              2023-11-14T22:13:20Z\n"
       "a-key-longer-than-thirty-chars.bin 7               0                   \n"},
      // Keys anyone who can write to the bucket chose: their control
      // characters show as escapes, counted in the column's width.
      {"list shows control characters as escapes",
       {"object", "list", "-b", "b1"},
       {{"GET", "/b1/objects", "",
         Reply::json(R"({"objects":[{"key":"\u001b]0;PWNED\u0007\u001b[2J","size":"1"},)"
                     R"({"key":"k\u009b\u007f\tz","size":"2"}]})")}},
       "KEY                            SIZE            LAST MODIFIED       \n"
       "\\x1b]0;PWNED\\a\\x1b[2J          1               0                   \n"
       "k\\u009b\\x7f\\tz                 2               0                   \n"},
      // A line end or tab in a key stays inside its cell (no forged row),
      // a bidi override cannot reverse what follows, and wide characters
      // take two columns each.
      {"list keeps one line per object, aligned by display width",
       {"object", "list", "-b", "b1"},
       {{"GET", "/b1/objects", "",
         Reply::json(R"({"objects":[{"key":"k\r\nFAKE  999","size":"1"},)"
                     R"({"key":"\u202egnp.exe","size":"2"},)"
                     R"({"key":"\u65e5\u672c\u8a9e.txt","size":"3"}]})")}},
       "KEY                            SIZE            LAST MODIFIED       \n"
       "k\\r\\nFAKE  999                 1               0                   \n"
       "\\u202egnp.exe                  2               0                   \n"
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt                     3               0                   \n"},
      {"show shows control characters as escapes",
       {"object", "show", "k", "-b", "b1"},
       {{"GET", "/b1/objects/k/info", "",
         Reply::json(R"({"bucket":"b\u001b[2J","key":"\u001b]0;PWNED\u0007","size":"1"})")}},
       "Key: \\x1b]0;PWNED\\a\nBucket: b\\x1b[2J\nSize: 1\nLastModified: 0\n"},
      {"list empty",
       {"object", "list", "-b", "b1"},
       {{"GET", "/b1/objects", "", Reply::json("{}")}},
       "KEY                            SIZE            LAST MODIFIED       \n"},
      {"list json",
       {"object", "list", "-b", "b1", "-o", "json"},
       {{"GET", "/b1/objects", "", Reply::json("{}")}},
       "{\n  \"objects\": [],\n  \"commonPrefixes\": [],\n  \"isTruncated\": false,\n"
       "  \"nextContinuationToken\": \"\",\n  \"keyCount\": 0\n}\n"},
      // remove
      {"remove",
       {"object", "remove", "k", "-b", "b1"},
       {{"DELETE", "/b1/objects/k", "", Reply::json("{}")}},
       "Removed object 'k' from bucket 'b1'.\n"},
      {"remove json",
       {"object", "remove", "k", "-b", "b1", "-o", "json"},
       {{"DELETE", "/b1/objects/k", "", Reply::json("{}")}},
       "{\"status\": \"removed\", \"bucket\": \"b1\", \"key\": \"k\"}\n"},
      // url
      {"url with the default expiry",
       {"object", "url", "k", "-b", "b1"},
       {{"GET", "/b1/objects/k/url?expires_in_seconds=3600", "",
         Reply::json(R"({"url":"https://s/b1/k?sig=1","expiresAt":"1700003600"})")}},
       "https://s/b1/k?sig=1\n"},
      {"url with a negative expiry",
       {"object", "url", "k", "-b", "b1", "--expires", "-5", "-o", "json"},
       {{"GET", "/b1/objects/k/url?expires_in_seconds=-5", "", Reply::json(R"({"url":"u"})")}},
       "{\n  \"url\": \"u\",\n  \"expiresAt\": \"0\"\n}\n"},
      {"url with expiry 0, the unset value",
       {"object", "url", "k", "-b", "b1", "--expires", "0"},
       {{"GET", "/b1/objects/k/url", "", Reply::json(R"({"url":"u"})")}},
       "u\n"},
  };
  // Paths as typed are relative to a directory holding data/r.csv.
  test::TempDir dir;
  // Only data/r.csv exists: 'data/' names a directory and nope.csv is never written, which gives
  // the two read failures.
  dir.write("data/r.csv", kCsv);
  // The typed relative paths resolve against dir for as long as cwd lives, which covers
  // expect_runs.
  test::ScopedCwd cwd(dir.path());
  // Among the other cases: list accepts the stray word 'extra' and ignores commonPrefixes, and a
  // missing lastModified prints 0; a key past 30 columns is not cut and shifts the rest of its
  // row; escaped control characters count toward the cell width; url sends expires_in_seconds=-5
  // as given, omits the parameter for 0, the field's unset value, and puts the default 3600 in the
  // query.
  test::expect_runs(cases);
}

// Each subcommand must report the missing bucket on standard output with empty standard error and
// exit 1: create names a path that does not exist yet still gets the bucket error, and url passes
// -b with an empty value to show that empty counts as missing.
TEST(ObjectCommands, BucketIsCheckedFirstOnStandardOutput) {
  const std::string missing = "Error: --bucket is required\n";
  test::expect_runs({
      {"create", {"object", "create", "/nonexistent/file"}, {}, missing, "", 1},
      {"show", {"object", "show", "k"}, {}, missing, "", 1},
      {"list", {"object", "list"}, {}, missing, "", 1},
      {"remove", {"object", "remove", "k"}, {}, missing, "", 1},
      {"url", {"object", "url", "k", "-b", ""}, {}, missing, "", 1},
  });
}

// Authorization and organization headers must appear exactly when their flags are set, and the
// upload carries neither Content-Type nor Expect.
TEST(ObjectCreate, CredentialsOnlyWhenSetAndNoContentType) {
  struct Case {
    std::vector<std::string> settings;
    // header() must equal the value and has_header() must be false exactly when it is empty, so an
    // empty header cannot pass for an absent one.
    std::string authorization, org;  // "" when the header must be absent
  };
  const Case cases[] = {
      {{}, "", ""},
      {{"--token", "T"}, "Bearer T", ""},
      {{"--token", "T", "--org", "O"}, "Bearer T", "O"},
      {{"--org", "O"}, "", "O"},
  };
  for (const Case& c : cases) {
    // A fresh bench per case, so the recorded PUTs are only this run's.
    test::QorbBench b;
    b.server.on("PUT", "/b1/f.bin", Reply::text(200));
    // The key becomes f.bin, the last element of the full path that is typed.
    const std::string path = b.home().write("f.bin", "bytes");
    std::vector<std::string> line = {"object",         "create",           path, "-b", "b1",
                                     "--api-endpoint", b.server.endpoint()};
    line.insert(line.end(), c.settings.begin(), c.settings.end());
    test::TreeRun r = b.run_bare(line);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    auto sent = b.server.requests("PUT", "/b1/f.bin");
    // Exactly one PUT: a 200 reply is not followed by a second attempt.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), c.authorization);
    EXPECT_EQ(sent[0].has_header("Authorization"), !c.authorization.empty());
    EXPECT_EQ(sent[0].header("x-organization-id"), c.org);
    EXPECT_EQ(sent[0].has_header("x-organization-id"), !c.org.empty());
    EXPECT_FALSE(sent[0].has_header("Content-Type"));
    // Without Expect the body follows the headers at once instead of waiting for a 100 Continue;
    // the Content-Length of 5 shows the file goes out with its size known rather than in chunks.
    EXPECT_FALSE(sent[0].has_header("Expect"));
    EXPECT_EQ(sent[0].header("Content-Length"), "5");
  }
}

// With nothing listening, put_object itself fails, so the run takes the 'HTTP Error: ' branch of
// run_object_create and prints nothing on standard output.
TEST(ObjectCreate, ServerThatCannotBeReached) {
  test::QorbBench b;
  const std::string path = b.home().write("f.bin", "bytes");
  // A port nothing listens on: the fake's, once it is gone.
  std::string endpoint;
  {
    StorageServer gone;
    endpoint = gone.endpoint();
  }
  test::TreeRun r = b.run_bare({"object", "create", path, "-b", "b1", "--api-endpoint", endpoint});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  // Only the prefix is fixed: it names the method and the full upload URL, and the connection
  // error that follows is not matched.
  EXPECT_THAT(r.err_after_banner, testing::StartsWith("HTTP Error: Put \"" + endpoint + "/b1/f.bin\": "));
}

}  // namespace
}  // namespace rz::qorb
