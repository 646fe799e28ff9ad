/*
 * Tests the JSON and YAML writers declared in value.h. The YAML tests write one map built from
 * kHidden, check that none of the listed raw byte sequences reaches the text, then read it back
 * with the project's own yaml reader and, when present, with Python's yaml module run as a child
 * process. The JSON test takes the library's dump of an equivalent ordered_json as the expected
 * layout, then checks that literal numbers pass through unchanged. The last test covers both
 * YamlKeys choices for records.
 */
#include "core/value.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/yaml_util.h"
#include "tests/support/runner.h"
#include "tests/support/scoped.h"

namespace rz {
namespace {

// Service text that no YAML reader takes raw, or whose meaning it hides,
// and what each must read back as (invalid bytes as U+FFFD).
const std::vector<std::pair<std::string, std::string>> kHidden = {
    {"del \x7f", "del \x7f"},
    {"nel \xc2\x85 csi \xc2\x9b", "nel \xc2\x85 csi \xc2\x9b"},
    {"\xe2\x80\xaegnp.exe \xe2\x81\xa6", "\xe2\x80\xaegnp.exe \xe2\x81\xa6"},
    {"bad \xff byte", "bad \xef\xbf\xbd byte"},
    {"cr\r\nlf\tend", "cr\r\nlf\tend"},
    {"bom \xef\xbb\xbf ls \xe2\x80\xa8", "bom \xef\xbb\xbf ls \xe2\x80\xa8"},
    {"\xe6\x97\xa5\xe6\x9c\xac \x1b[31m", "\xe6\x97\xa5\xe6\x9c\xac \x1b[31m"},
};

// Each kHidden input goes under "k0", "k1", … in order. The last key itself holds a control byte,
// so keys must be escaped as well as values.
std::string yaml_of_hidden() {
  Value doc = Value::map();
  for (size_t i = 0; i < kHidden.size(); ++i) doc.set("k" + std::to_string(i), kHidden[i].first);
  doc.set("key \x7f", "plain");
  return to_yaml(doc);
}

TEST(Yaml, TextThatHidesItsMeaningIsEscaped) {
  const std::string yaml = yaml_of_hidden();
  // None of them reaches the text raw: each is an escape.
  for (std::string_view raw : {"\x7f", "\xc2\x85", "\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6", "\r",
                               "\xef\xbb\xbf", "\xe2\x80\xa8", "\x1b"}) {
    // The search covers the whole text, so a raw sequence in a key fails the test just as one in a
    // value does.
    EXPECT_EQ(yaml.find(raw), std::string::npos) << "raw in\n" << yaml;
  }
  // Reading back must give each entry's second column, not its input, because bytes that are not
  // valid UTF-8 are replaced on writing.
  auto back = yaml::parse_mapping(yaml);
  ASSERT_EQ(back.state, yaml::ParseState::Ok) << yaml;
  for (size_t i = 0; i < kHidden.size(); ++i) {
    EXPECT_EQ(yaml::get_text(back.root, "k" + std::to_string(i)), kHidden[i].second) << yaml;
  }
  EXPECT_EQ(yaml::get_text(back.root, "key \x7f"), "plain");
  // Ordinary text stays as it was written before.
  EXPECT_EQ(to_yaml(Value::map({{"a", "\xe6\x97\xa5\xe6\x9c\xac"}, {"b", "yes"}, {"c", "x\ny"}})),
            "a: \xe6\x97\xa5\xe6\x9c\xac\nb: \"yes\"\nc: \"x\\ny\"\n");
}

// PyYAML, an independent reader, refuses DEL or a C1 control written raw.
TEST(Yaml, AnotherReaderTakesIt) {
  // A missing interpreter or module skips the test instead of failing it.
  const std::string python = "/usr/bin/python3";
  test::RunResult probe = test::run_binary({"-c", "import yaml"}, {.binary = python});
  if (probe.status != 0) GTEST_SKIP() << "python3 with its yaml module is not installed";
  // safe_load, then json.dumps, so the result reaches C++ as JSON text; the YAML goes to stdin as
  // raw bytes.
  test::RunResult r =
      test::run_binary({"-c", "import json, sys, yaml; print(json.dumps(yaml.safe_load(sys.stdin.read())))"},
                       {.binary = python, .stdin_mode = test::Stdin::Bytes, .stdin_bytes = yaml_of_hidden()});
  ASSERT_EQ(r.status, 0) << r.describe();
  const auto read = nlohmann::json::parse(r.out);
  for (size_t i = 0; i < kHidden.size(); ++i) EXPECT_EQ(read["k" + std::to_string(i)], kHidden[i].second);
  EXPECT_EQ(read["key \x7f"], "plain");
}

// The JSON writer lays values out as the JSON library dumps them, indented
// and on one line; a number read from the service keeps its literal.
TEST(Json, LayoutIsTheLibrarysAndNumbersKeepTheirLiterals) {
  // Keys are given unsorted; Value::map sorts them, which is why `want` lists them in byte order
  // ("nested" before "nil").
  Value v = Value::map({{"empty list", Value::list()},
                        {"empty map", Value::map()},
                        {"nil", Value::nil_list()},
                        {"nested", Value::list({Value::map({{"a", 1}, {"b", Value::list({true, Value()})}}),
                                                Value(-7), Value(uint64_t{18446744073709551615u})})},
                        {"text", "tab\t \"q\" bad \xff \x01 <&>"},
                        {"double", 0.1}});
  // "Gone" is empty and marked WhenEmpty, so JSON drops it; "Zero" is 0 but marked Never, so it
  // stays.
  v.set("rec", Value::record({{"Shown", "shown", "x"},
                              {"Gone", "gone", "", Omit::WhenEmpty},
                              {"Zero", "zero", 0, Omit::Never}}));
  nlohmann::ordered_json want = {{"double", 0.1},
                                 {"empty list", nlohmann::ordered_json::array()},
                                 {"empty map", nlohmann::ordered_json::object()},
                                 {"nested", {{{"a", 1}, {"b", {true, nullptr}}}, -7, 18446744073709551615u}},
                                 {"nil", nullptr},
                                 {"rec", {{"shown", "x"}, {"zero", 0}}},
                                 {"text", "tab\t \"q\" bad \xff \x01 <&>"}};
  using Json = nlohmann::ordered_json;
  // Indent 2, no ASCII escaping, and invalid bytes replaced, matching the writer's defaults
  // (escape_html off, so "<&>" stays raw).
  EXPECT_EQ(to_json(v), want.dump(2, ' ', false, Json::error_handler_t::replace));
  EXPECT_EQ(to_json(v, {.one_line = true}), want.dump(-1, ' ', false, Json::error_handler_t::replace));

  // 9007199254740993 is 2^53 + 1, which a double would round, so only keeping the literal prints
  // it exactly.
  const Value numbers = Value::map({{"e", Value::number("1e3")},
                                    {"id", Value::number("9007199254740993")},
                                    {"v", Value::list({Value::number("1.50"), Value::number("-0.0")})}});
  EXPECT_EQ(to_json(numbers),
            "{\n  \"e\": 1e3,\n  \"id\": 9007199254740993,\n  \"v\": [\n    1.50,\n    -0.0\n  ]\n}");
  EXPECT_EQ(to_json(numbers, {.one_line = true}), R"({"e":1e3,"id":9007199254740993,"v":[1.50,-0.0]})");
  EXPECT_EQ(to_yaml(numbers), "e: 1e3\nid: 9007199254740993\nv:\n  - 1.50\n  - -0.0\n");
  // A Number counts as empty by its value: "-0.0" is zero, while "1e-3" is not.
  EXPECT_TRUE(Value::number("-0.0").is_empty());
  EXPECT_FALSE(Value::number("1e-3").is_empty());
}

TEST(Yaml, RecordsKeyedByFieldNameOrJsonKey) {
  const Value rec = Value::record({{"StartedAt", "started_at", "t"}, {"ID", "id", 1}});
  // Fields keep declared order rather than sorting ("startedat" comes before "id"), and the name
  // "StartedAt" is lower-cased.
  EXPECT_EQ(to_yaml(rec), "startedat: t\nid: 1\n");
  // As a list item the record's second field is indented two spaces, under the first.
  EXPECT_EQ(to_yaml(Value::list({rec}), YamlKeys::JsonKeys), "- started_at: t\n  id: 1\n");
}

}  // namespace
}  // namespace rz
