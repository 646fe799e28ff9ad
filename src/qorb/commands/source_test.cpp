/*
 * Tests for parse_source_provider and for the leaves of the "source" and "cred"/"credential"
 * groups. The parser is checked directly against good and bad spellings. Each leaf is checked
 * through test::expect_runs. A case there gives a label, the words typed, and the storage
 * exchanges expected as method, path, JSON body and canned reply. It then gives the expected
 * standard output and, for failures, standard error and exit status. The last test drives a
 * QorbBench directly to show that an argument-count error sends no request.
 */
#include "qorb/commands/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/storage_runs.h"

namespace rz::qorb {
namespace {

using test::StorageExchange;
using Reply = test::StorageReply;
namespace srcpb = tavri::qorb::source::v1;

// Every good case normalises to one enumeration name. Whitespace including tabs is trimmed and
// case is ignored. "-" is read as "_", and the SOURCE_PROVIDER_ prefix is added only when missing.
// So "source-provider-github" and "Google_Drive" reach the same names as "github" and
// "google-drive", without a doubled prefix.
TEST(ParseSourceProvider, NamesInAnyCaseWithOrWithoutThePrefix) {
  struct Case {
    std::string text;
    srcpb::SourceProvider want;
  } cases[] = {
      {"github", srcpb::SOURCE_PROVIDER_GITHUB},
      {" GitHub\t", srcpb::SOURCE_PROVIDER_GITHUB},
      {"source-provider-github", srcpb::SOURCE_PROVIDER_GITHUB},
      {"SOURCE_PROVIDER_GITHUB", srcpb::SOURCE_PROVIDER_GITHUB},
      {"google-drive", srcpb::SOURCE_PROVIDER_GOOGLE_DRIVE},
      {"Google_Drive", srcpb::SOURCE_PROVIDER_GOOGLE_DRIVE},
      {"internal-s3", srcpb::SOURCE_PROVIDER_INTERNAL_S3},
      {"unspecified", srcpb::SOURCE_PROVIDER_UNSPECIFIED},
  };
  // ASSERT_TRUE ends the test before *got is read from a failed result, and the streamed text
  // names the input that failed.
  for (const Case& c : cases) {
    auto got = parse_source_provider(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Empty or all-whitespace input counts as a missing flag. Any other miss quotes the input
  // exactly as typed. Surrounding spaces are kept, and an embedded quote or newline is shown
  // escaped, as the last case expects.
  struct Bad {
    std::string text;
    std::string error;
  } bad[] = {
      {"", "--provider-id is required"},
      {" \t ", "--provider-id is required"},
      {" internal ", "unknown provider-id \" internal \""},
      {"source_provider_", "unknown provider-id \"source_provider_\""},  // the prefix is not doubled
      {"20", "unknown provider-id \"20\""},                              // numbers are not names
      {"git\"hub\n", "unknown provider-id \"git\\\"hub\\n\""},
  };
  // error().text() is the bare message; the leaf runs below add the "Error: " prefix and a newline
  // when they print it.
  for (const Bad& c : bad) {
    auto got = parse_source_provider(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// Every provider form reaches the service by its enumeration name; the
// answer is record JSON in every output mode.
TEST(CredentialOAuthUrl, Run) {
  // The service answers with camelCase keys; the printed record uses snake_case keys, as printed
  // shows.
  const Reply url = Reply::json(R"({"authUrl":"https://idp/x?a=1&b=2","state":"s1"})");
  // Record JSON escapes "&" as the service's own JSON does.
  const std::string printed = "{\n  \"auth_url\": \"https://idp/x?a=1\\u0026b=2\",\n  \"state\": \"s1\"\n}\n";
  // Builds the one exchange every oauth-url case expects, varying only the request body; all of
  // them get the same reply.
  auto sent = [&](const std::string& body) {
    return StorageExchange{"POST", "/admin/oauth/authorize", body, url};
  };
  // Cases with no exchanges must fail before any request is made. "unspecified" parses to provider
  // 0, the default, so it is left out and the body is "{}". Extra positional words are accepted
  // and ignored. A service failure prints "HTTP <status>: <body>" on standard error with exit
  // status 1. An empty reply prints "{}".
  test::expect_runs({
      {"spaced and mixed case",
       {"cred", "oauth-url", "-p", " Google-Drive "},
       {sent(R"({"provider":"SOURCE_PROVIDER_GOOGLE_DRIVE"})")},
       printed},
      {"underscored",
       {"credential", "oauth-url", "-p", "google_drive"},
       {sent(R"({"provider":"SOURCE_PROVIDER_GOOGLE_DRIVE"})")},
       printed},
      {"plain name",
       {"cred", "oauth-url", "-p", "GitHub"},
       {sent(R"({"provider":"SOURCE_PROVIDER_GITHUB"})")},
       printed},
      {"dashed prefix",
       {"cred", "oauth-url", "--provider-id", "source-provider-github"},
       {sent(R"({"provider":"SOURCE_PROVIDER_GITHUB"})")},
       printed},
      {"full name, json mode",
       {"cred", "oauth-url", "-p", "SOURCE_PROVIDER_GITHUB", "-o", "json"},
       {sent(R"({"provider":"SOURCE_PROVIDER_GITHUB"})")},
       printed},
      {"unspecified is provider 0, left out",
       {"cred", "oauth-url", "-p", "unspecified", "extra", "args"},
       {sent("{}")},
       printed},
      {"empty reply",
       {"cred", "oauth-url", "-p", "github"},
       {{"POST", "/admin/oauth/authorize", R"({"provider":"SOURCE_PROVIDER_GITHUB"})", Reply::json("{}")}},
       "{}\n"},
      {"unknown provider",
       {"cred", "oauth-url", "-p", " internal "},
       {},
       "",
       "Error: unknown provider-id \" internal \"\n",
       1},
      {"bare prefix",
       {"cred", "oauth-url", "-p", "source_provider_"},
       {},
       "",
       "Error: unknown provider-id \"source_provider_\"\n",
       1},
      {"no provider", {"cred", "oauth-url"}, {}, "", "Error: --provider-id is required\n", 1},
      {"service fails",
       {"cred", "oauth-url", "-p", "github"},
       {{"POST", "/admin/oauth/authorize", R"({"provider":"SOURCE_PROVIDER_GITHUB"})",
         Reply::text(500, "boom")}},
       "",
       "Error: HTTP 500: boom\n",
       1},
  });
}

// The request body expected when every flag is given, with camelCase keys; flags left out are
// absent from the body rather than sent empty.
TEST(CredentialOAuthExchange, Run) {
  const std::string full_request =
      R"({"provider":"SOURCE_PROVIDER_GITHUB","code":"c1","redirectUri":"http://r","state":"st",
          "sourceId":"s1","displayName":"My GH"})";
  // The words typed for that full run; with() takes a copy and appends more words, so the json
  // case reuses them with "-o json".
  const std::vector<std::string> full = {
      "cred", "oauth-exchange", "-p", "github",         "-c",   "c1", "--redirect-uri", "http://r", "--state",
      "st",   "--source-id",    "s1", "--display-name", "My GH"};
  auto with = [](std::vector<std::string> words, std::initializer_list<std::string> more) {
    words.insert(words.end(), more);
    return words;
  };
  // Text mode prints a fixed line even when the reply is empty, leaving the ID blank. --code is
  // checked before the provider. With no flags the error names --code, and an empty -c is reported
  // before the unknown provider "nope" would be.
  test::expect_runs({
      {"text",
       full,
       {{"POST", "/admin/oauth/token", full_request, Reply::json(R"({"credentialId":"cr-9"})")}},
       "Credential securely stored with ID: cr-9\n"},
      {"json",
       with(full, {"-o", "json"}),
       {{"POST", "/admin/oauth/token", full_request, Reply::json(R"({"credentialId":"cr-9"})")}},
       "{\n  \"credential_id\": \"cr-9\"\n}\n"},
      {"code alone, provider 0",
       {"cred", "oauth-exchange", "-c", "c1", "-p", "unspecified"},
       {{"POST", "/admin/oauth/token", R"({"code":"c1"})", Reply::json("{}")}},
       "Credential securely stored with ID: \n"},
      {"code checked before the provider",
       {"cred", "oauth-exchange"},
       {},
       "",
       "Error: --code is required\n",
       1},
      {"empty code",
       {"cred", "oauth-exchange", "-c", "", "-p", "nope"},
       {},
       "",
       "Error: --code is required\n",
       1},
      {"provider missing",
       {"cred", "oauth-exchange", "-c", "c1"},
       {},
       "",
       "Error: --provider-id is required\n",
       1},
      {"provider unknown",
       {"cred", "oauth-exchange", "-c", "c1", "-p", "Dropbox"},
       {},
       "",
       "Error: unknown provider-id \"Dropbox\"\n",
       1},
      {"service fails",
       {"cred", "oauth-exchange", "-c", "c1", "-p", "github"},
       {{"POST", "/admin/oauth/token", R"({"provider":"SOURCE_PROVIDER_GITHUB","code":"c1"})",
         Reply::text(400, "bad code")}},
       "",
       "Error: HTTP 400: bad code\n",
       1},
  });
}

// store takes the display name as its one positional word. Unlike oauth-exchange, json mode still
// prints the text line rather than the record.
TEST(CredentialStore, Run) {
  const Reply stored = Reply::json(R"({"credentialId":"cr-1"})");
  test::expect_runs({
      {"text",
       {"credential", "store", "my key"},
       {{"POST", "/admin/credentials", R"({"displayName":"my key"})", stored}},
       "Credential securely stored with ID: cr-1\n"},
      {"json mode prints the text line too",
       {"cred", "store", "x", "-o", "json"},
       {{"POST", "/admin/credentials", R"({"displayName":"x"})", stored}},
       "Credential securely stored with ID: cr-1\n"},
      {"service fails",
       {"cred", "store", "x"},
       {{"POST", "/admin/credentials", R"({"displayName":"x"})", Reply::text(503, "down")}},
       "",
       "Error: HTTP 503: down\n",
       1},
  });
}

// The text line uses the reply's name, ID and bucket, not the words typed, and absent values print
// empty. The bucket goes into the path, percent-encoded so " " becomes %20. It also goes into the
// body with enabled true, and the name is sent untrimmed. In json mode enumerations print as
// numbers. A missing bucket is written to standard output, yet still exits 1 with no request.
TEST(SourceCreate, Run) {
  test::expect_runs({
      {"text shows the reply's values",
       {"source", "create", "s1", "-b", "b1"},
       {{"POST", "/b1/sources", R"({"bucket":"b1","name":"s1","enabled":true})",
         Reply::json(R"({"sourceId":"src-7","bucket":"b-other","name":"S One"})")}},
       "Source 'S One' (ID: src-7) created in bucket 'b-other'.\n"},
      {"empty values print as nothing",
       {"source", "create", "s1", "--bucket", "b1"},
       {{"POST", "/b1/sources", R"({"bucket":"b1","name":"s1","enabled":true})", Reply::json("{}")}},
       "Source '' (ID: ) created in bucket ''.\n"},
      {"json",
       {"source", "create", " s 1 ", "-b", "b1", "-o", "json"},
       {{"POST", "/b1/sources", R"({"bucket":"b1","name":" s 1 ","enabled":true})",
         Reply::json(R"({"sourceId":"src-7","provider":"SOURCE_PROVIDER_GITHUB","enabled":true})")}},
       "{\n  \"source_id\": \"src-7\",\n  \"provider\": 20,\n  \"enabled\": true\n}\n"},
      {"a bucket of one space is sent",
       {"source", "create", "s1", "-b", " "},
       {{"POST", "/%20/sources", R"({"bucket":" ","name":"s1","enabled":true})", Reply::json("{}")}},
       "Source '' (ID: ) created in bucket ''.\n"},
      {"no bucket: the line goes to standard output",
       {"source", "create", "s1"},
       {},
       "Error: --bucket is required to create a source\n",
       "",
       1},
      {"service fails",
       {"source", "create", "s1", "-b", "b1"},
       {{"POST", "/b1/sources", R"({"bucket":"b1","name":"s1","enabled":true})", Reply::text(409, "exists")}},
       "",
       "Error: HTTP 409: exists\n",
       1},
  });
}

// The command library checks the positional count before the leaf runs. Two words against one
// expected give its usage error on standard error, exit status 1, nothing on standard output, and
// an empty request log on the bench's server.
TEST(SourceCreate, WrongArgumentCountIsTheLibrarysUsageError) {
  test::QorbBench b;
  test::TreeRun r = b.run({"source", "create"}, {"a", "b", "-b", "b1"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, testing::StartsWith("Error: accepts 1 arg(s), received 2\nUsage:\n"));
  EXPECT_THAT(b.server.requests(), testing::IsEmpty());
}

}  // namespace
}  // namespace rz::qorb
