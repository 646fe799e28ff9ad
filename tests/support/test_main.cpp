// The main of every test program. A program holds the tests of one or more
// files (tests/CMakeLists.txt); CTest runs each file's tests in a process of
// their own with --tests_in=<the file's path below the source tree>.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kTestsIn = "--tests_in=";

// Whether a test was written in `file`: the path it was compiled from,
// relative or absolute, ends with the file's path below the source tree.
bool written_in(std::string_view compiled, std::string_view file) {
  if (!compiled.ends_with(file)) return false;
  return compiled.size() == file.size() || compiled[compiled.size() - file.size() - 1] == '/';
}

// Adds `item` to a gtest filter's list of patterns.
void append(std::string& list, const std::string& item) {
  if (item.empty()) return;
  list += (list.empty() ? "" : ":") + item;
}

// A gtest filter that keeps the tests of `file` and what `given` (the
// filter the user gave, "*" when none) keeps: the file's suites by name
// when no filter was given, else the given filter with every other test
// added to its negative patterns. "" when the file has no test here.
std::string filter_for(std::string_view file, const std::string& given) {
  std::string ours, others;
  const testing::UnitTest& all = *testing::UnitTest::GetInstance();
  for (int s = 0; s < all.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *all.GetTestSuite(s);
    std::string mine;
    int count = 0;
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo& test = *suite.GetTestInfo(t);
      std::string name = std::string(suite.name()) + "." + test.name();
      if (written_in(test.file(), file)) {
        append(mine, name);
        ++count;
      } else {
        append(others, name);
      }
    }
    if (count > 0 && count == suite.total_test_count()) mine = std::string(suite.name()) + ".*";
    append(ours, mine);
  }
  if (ours.empty()) return "";
  if (given == "*") return ours;
  if (others.empty()) return given;
  return given + (given.find('-') == std::string::npos ? "-" : ":") + others;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);  // takes gtest's own flags out of argv
  std::string file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with(kTestsIn)) {
      std::fprintf(stderr, "%s: unknown argument %s (--tests_in=FILE or gtest's flags)\n", argv[0], argv[i]);
      return 2;
    }
    file = arg.substr(kTestsIn.size());
  }
  // A death test's child is started again with these arguments and a filter
  // naming that one test, which must stand.
  if (!file.empty() && GTEST_FLAG_GET(internal_run_death_test).empty()) {
    std::string filter = filter_for(file, GTEST_FLAG_GET(filter));
    if (filter.empty()) {
      std::fprintf(stderr, "%s: no test of %s in this program\n", argv[0], file.c_str());
      return 1;
    }
    GTEST_FLAG_SET(filter, filter);
  }
  return RUN_ALL_TESTS();
}
