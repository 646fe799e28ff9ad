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
    EXPECT_EQ(yaml.find(raw), std::string::npos) << "raw in\n" << yaml;
  }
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
  const std::string python = "/usr/bin/python3";
  test::RunResult probe = test::run_binary({"-c", "import yaml"}, {.binary = python});
  if (probe.status != 0) GTEST_SKIP() << "python3 with its yaml module is not installed";
  test::RunResult r =
      test::run_binary({"-c", "import json, sys, yaml; print(json.dumps(yaml.safe_load(sys.stdin.read())))"},
                       {.binary = python, .stdin_mode = test::Stdin::Bytes, .stdin_bytes = yaml_of_hidden()});
  ASSERT_EQ(r.status, 0) << r.describe();
  const auto read = nlohmann::json::parse(r.out);
  for (size_t i = 0; i < kHidden.size(); ++i) EXPECT_EQ(read["k" + std::to_string(i)], kHidden[i].second);
  EXPECT_EQ(read["key \x7f"], "plain");
}

}  // namespace
}  // namespace rz
