// Start-up: every schema is registered once and builds without a name
// conflict, and the release program starts (static initialisation included)
// and answers --help.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rzproto/schemas.h"
#include "tests/support/runner.h"

namespace rz::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> schema_files() {
  const char* src = std::getenv("RZ_SOURCE_DIR");
  std::vector<std::string> names;
  if (!src) return names;
  fs::path root = fs::path(src) / "proto";
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().extension() == ".proto") {
      names.push_back(fs::relative(e.path(), root).generic_string());
    }
  }
  return names;
}

TEST(Startup, EverySchemaFileBuildsInTheGeneratedPool) {
  auto files = schema_files();
  ASSERT_FALSE(files.empty()) << "RZ_SOURCE_DIR unset or no schemas";
  // Schemas are added to the pool on first use; add them all, as any
  // lookup by name must.
  rzproto::RegisterAllSchemas();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& name : files) {
    // Finding the file builds it and everything it imports; a duplicate
    // symbol would make that fail.
    const google::protobuf::FileDescriptor* f = pool->FindFileByName(name);
    ASSERT_NE(f, nullptr) << name << " is not linked or does not build";
    for (int i = 0; i < f->message_type_count(); ++i) {
      EXPECT_EQ(pool->FindMessageTypeByName(f->message_type(i)->full_name()), f->message_type(i)) << name;
    }
    for (int i = 0; i < f->service_count(); ++i) {
      EXPECT_EQ(pool->FindServiceByName(f->service(i)->full_name()), f->service(i)) << name;
    }
  }
}

TEST(Startup, ReleaseProgramStarts) {
  RunResult r = run_binary({"--help"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("A unified CLI\n", 0), 0u) << r.describe();
}

}  // namespace
}  // namespace rz::test
