/*
 * Tests for how the command tree becomes MCP tools. A fixture tree built with the leaf and group
 * helpers feeds collect_tools and input_schema. value_text, argument_words and argument_error are
 * each driven by a table of JSON texts that Json::parse turns into values. The argument_error
 * table also runs argument_words on every accepted input and checks that no word holds a NUL, so
 * the two functions are held to agree.
 */
#include "shell/mcp/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rz::shell::mcp {
namespace {

using cli::Command;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A handler that succeeds and does nothing; having any handler is what makes a command runnable,
// and only runnable commands get a tool of their own.
cli::Handler ok() {
  return [](Command&, const cli::Args&) -> Status { return {}; };
}

// Adds a runnable child and returns the reference parent.add hands back, so a caller can add flags
// or set hidden or deprecated on it; the parent owns the child.
Command& leaf(Command& parent, const std::string& use, const std::string& short_help = "") {
  auto c = std::make_unique<Command>(use, short_help);
  c->run = ok();
  return parent.add(std::move(c));
}

// A child with no handler: per the expectations below it gets no tool, though its runnable
// descendants do.
Command& group(Command& parent, const std::string& use, const std::string& short_help = "") {
  return parent.add(std::make_unique<Command>(use, short_help));
}

// A small tree shaped like the program's: a shell group, a service tree with
// a root handler, nested groups, hidden and deprecated commands, and the
// library's own commands.
struct ToolsTree {
  // The top root; its children help, completion and mcp must be missing from the tools, while auth
  // and login stay.
  std::unique_ptr<Command> root = std::make_unique<Command>("ruridez-evu", "A unified CLI");
  // Both pointers point into the tree owned by root and stay valid only while this ToolsTree
  // lives.
  Command* obj_put = nullptr;
  Command* svc = nullptr;

  ToolsTree() {
    Command& auth = group(*root, "auth", "Authenticate");
    leaf(auth, "status", "Show status");
    leaf(auth, "login", "Log in");
    leaf(*root, "login", "Service account login");
    leaf(*root, "mcp", "Start the server");
    leaf(*root, "completion", "Completion scripts");
    leaf(*root, "help", "Help about any command");

    // A runnable group: its persistent output and endpoint flags show up in its own tool's schema
    // but in none of its descendants'.
    svc = &leaf(*root, "svc", "The service");
    svc->persistent_flags().add_string("output", 'o', "table", "output format");
    svc->persistent_flags().add_string("endpoint", 0, "", "endpoint");
    Command& object = group(*svc, "object", "Objects");
    object.persistent_flags().add_string("bucket", 'b', "", "bucket name");
    // With an empty short help the tool description falls back to "Execute " plus the command
    // path.
    obj_put = &leaf(object, "put-file");  // no short help
    obj_put->flags().add_string("name", 'n', "", "object name");
    obj_put->flags().add_bool("yes", 'y', false, "skip confirmation");
    // Hidden, yet input_schema still lists it.
    obj_put->flags().add_string("token-file", 0, "", "hidden helper").hide();
    // Same name as the object group's persistent bucket flag; the schema shows this flag's
    // description, so the command's own flag wins.
    obj_put->flags().add_string("bucket", 0, "", "shadows the group's bucket");
    Command& nested = group(object, "meta", "Metadata");
    // A second level of group flags: meta get must inherit both this flag and object's bucket.
    nested.persistent_flags().add_string("format", 0, "", "metadata format");
    leaf(nested, "get", "Get metadata");
    // Hidden leaf: no svc_object_daemon tool.
    leaf(object, "daemon", "Mount daemon").hidden = true;
    // Deprecated but still expected as the svc_old tool.
    leaf(*svc, "old", "Deprecated but runnable").deprecated = "use new";
    // A group whose only children are hidden or deprecated has nothing to offer.
    Command& dead = group(*svc, "dead", "Nothing visible");
    leaf(dead, "gone").hidden = true;
    leaf(dead, "older").deprecated = "no";
    // A hidden group hides its whole subtree.
    Command& secret = group(*svc, "secret", "Hidden group");
    secret.hidden = true;
    // Expected to be skipped, because its parent is hidden.
    leaf(secret, "visible-child", "Still skipped");
  }
};

std::vector<std::string> names(const std::vector<ToolSpec>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// On a miss it records a failure and returns a static empty spec, so the caller's checks fail
// without holding a dangling reference.
const ToolSpec& find(const std::vector<ToolSpec>& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t.name == name) return t;
  }
  ADD_FAILURE() << "no tool " << name;
  static ToolSpec none;
  return none;
}

// Collects keys in the schema's iteration order; callers compare with UnorderedElementsAre, so
// that order does not matter.
std::vector<std::string> property_names(const Json& schema) {
  std::vector<std::string> out;
  for (const auto& [k, v] : schema["properties"].items()) out.push_back(k);
  return out;
}

// auth, login and svc come in name order, and svc comes after all its descendants. Inside object,
// meta's get precedes put-file. The name joins the path words with "_" and keeps the hyphen.
TEST(CollectTools, WalksVisibleRunnableCommandsDescendantsFirst) {
  ToolsTree t;
  auto tools = collect_tools(*t.root);
  EXPECT_THAT(names(tools), ElementsAre("auth_login", "auth_status", "login", "svc_object_meta_get",
                                        "svc_object_put-file", "svc_old", "svc"));
  const ToolSpec& put = find(tools, "svc_object_put-file");
  EXPECT_EQ(put.path, "svc object put-file");
  EXPECT_EQ(put.description, "Execute svc object put-file");
  EXPECT_EQ(find(tools, "svc").description, "The service");
}

TEST(InputSchema, DeclaredFlagsAndGroupFlagsButNotTreeRootFlags) {
  ToolsTree t;
  Json schema = input_schema(*t.obj_put);
  EXPECT_EQ(schema["type"], "object");
  // No "required" key, so every property is optional, positional args included.
  EXPECT_FALSE(schema.contains("required"));
  // Own flags (the hidden one too) and the object group's persistent flag;
  // not the service root's output/endpoint, not help.
  EXPECT_THAT(property_names(schema), UnorderedElementsAre("name", "yes", "token-file", "bucket", "args"));
  // Every flag becomes a string property described by its usage text; the bool "yes" is typed as a
  // string as well.
  EXPECT_EQ(schema["properties"]["name"], (Json{{"type", "string"}, {"description", "object name"}}));
  EXPECT_EQ(schema["properties"]["bucket"]["description"], "shadows the group's bucket");
  EXPECT_EQ(schema["properties"]["args"], (Json{{"type", "array"},
                                                {"items", {{"type", "string"}}},
                                                {"description", "Positional arguments for the command"}}));

  // Two levels of groups: both groups' persistent flags.
  auto tools = collect_tools(*t.root);
  // get declares nothing itself: format comes from meta and bucket from object.
  EXPECT_THAT(property_names(find(tools, "svc_object_meta_get").input_schema),
              UnorderedElementsAre("format", "bucket", "args"));
  // A tree root's own persistent flags are declared on it.
  EXPECT_THAT(property_names(find(tools, "svc").input_schema),
              UnorderedElementsAre("output", "endpoint", "args"));
}

// Numbers are printed without exponents or a needless ".0". For example, 1e21 expands to 22 digits
// and 2^64-1 stays exact. Objects come out compact with keys sorted ("b","a" becomes "a","b").
TEST(ValueText, PlainDecimalsAndLiteralTexts) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {R"("a b")", "a b"},
      {R"("")", ""},
      {"true", "true"},
      {"false", "false"},
      {"1000000", "1000000"},
      {"1e6", "1000000"},
      {"1E+6", "1000000"},
      {"1000000.0", "1000000"},
      {"-42", "-42"},
      {"2.5", "2.5"},
      {"0.1", "0.1"},
      {"1e-7", "0.0000001"},
      {"-1.25e2", "-125"},
      {"18446744073709551615", "18446744073709551615"},
      {"1e21", "1000000000000000000000"},
      {R"({"b":1,"a":[1,"x"]})", R"({"a":[1,"x"],"b":1})"},
      {"[1,2]", "[1,2]"},
  };
  // Each failure message carries the JSON text of its case.
  for (const Case& c : cases) EXPECT_EQ(value_text(Json::parse(c.json)), c.text) << c.json;
}

TEST(ArgumentWords, BuildsTheCommandLine) {
  using W = std::vector<std::string>;
  struct Case {
    const char* arguments;
    W words;
  };
  // Non-object arguments and a non-array "args" add only "-o json". Null elements are dropped, and
  // objects become compact JSON. Flags come out in key order ("b","a" gives --a before --b). A
  // caller's own "output" is passed on, and "-o json" still comes after it.
  const Case cases[] = {
      {"null", {"svc", "app", "get", "-o", "json"}},
      {"{}", {"svc", "app", "get", "-o", "json"}},
      {R"(["x"])", {"svc", "app", "get", "-o", "json"}},
      {R"("x")", {"svc", "app", "get", "-o", "json"}},
      {R"({"args":["id-1","two words"]})", {"svc", "app", "get", "id-1", "two words", "-o", "json"}},
      {R"({"args":"id-1"})", {"svc", "app", "get", "-o", "json"}},
      {R"({"args":[7,true,null,{"k":1}]})", {"svc", "app", "get", "7", "true", R"({"k":1})", "-o", "json"}},
      {R"({"yes":false})", {"svc", "app", "get", "--yes=false", "-o", "json"}},
      {R"({"limit":1e6})", {"svc", "app", "get", "--limit=1000000", "-o", "json"}},
      {R"({"limit":1000000})", {"svc", "app", "get", "--limit=1000000", "-o", "json"}},
      {R"({"ratio":0.25})", {"svc", "app", "get", "--ratio=0.25", "-o", "json"}},
      {R"({"name":"a=b c"})", {"svc", "app", "get", "--name=a=b c", "-o", "json"}},
      {R"({"name":null})", {"svc", "app", "get", "-o", "json"}},
      {R"({"tag":["a",null,2]})", {"svc", "app", "get", "--tag=a", "--tag=2", "-o", "json"}},
      {R"({"tag":[]})", {"svc", "app", "get", "-o", "json"}},
      {R"({"filter":{"k":"v"}})", {"svc", "app", "get", R"(--filter={"k":"v"})", "-o", "json"}},
      {R"({"output":"table"})", {"svc", "app", "get", "--output=table", "-o", "json"}},
      {R"({"b":"2","a":"1","args":["p"]})", {"svc", "app", "get", "--a=1", "--b=2", "p", "-o", "json"}},
      // After a "--" every word is positional, so "-o json" must come before it.
      {R"({"args":["--","-5"],"n":1})", {"svc", "app", "get", "--n=1", "-o", "json", "--", "-5"}},
  };
  // The path string is split on spaces into the leading words.
  for (const Case& c : cases) {
    EXPECT_EQ(argument_words("svc app get", Json::parse(c.arguments)), c.words) << c.arguments;
  }
}

TEST(ArgumentError, RefusesANulWhereverItWouldReachAWord) {
  struct Case {
    const char* arguments;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"folder":"\u0000x"})", R"(argument "folder" holds a NUL character)"},
      {R"({"folder":"a\u0000"})", R"(argument "folder" holds a NUL character)"},
      {R"({"args":["ok","\u0000"]})", R"(argument "args" holds a NUL character)"},
      {R"({"tag":["a","b\u0000c"]})", R"(argument "tag" holds a NUL character)"},
      {R"({"args":"\u0000"})", R"(argument "args" holds a NUL character)"},
      {R"({"x\u0000y":"v"})", "an argument name holds a NUL character"},
      // Written as JSON text, where the NUL stays escaped.
      {R"({"filter":{"k":"\u0000"}})", nullptr},
      {R"({"args":[["\u0000"]]})", nullptr},
      {R"({"folder":"a\\u0000b","n":1,"yes":true,"args":["p"]})", nullptr},
      {R"("\u0000")", nullptr},
      {"null", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Json arguments = Json::parse(c.arguments);
    const std::optional<std::string> error = argument_error(arguments);
    if (c.error) {
      EXPECT_EQ(error, c.error);
      continue;
    }
    EXPECT_EQ(error, std::nullopt);
    // Accepted input must also produce NUL-free words, so argument_error may refuse no less than
    // the words need.
    for (const std::string& word : argument_words("svc app get", arguments)) {
      EXPECT_EQ(word.find('\0'), std::string::npos) << word;
    }
  }
}

}  // namespace
}  // namespace rz::shell::mcp
