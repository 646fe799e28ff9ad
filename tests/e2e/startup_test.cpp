// Start-up: every schema is registered once and builds without a name
// conflict, and the release program starts (static initialisation included)
// and answers --help, its initialisers laid out to touch few pages.
#include <elf.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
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

// The entries of a 64-bit ELF program's .init_array: where its static
// initialisers start. Empty, with `why` set, where it cannot be read so.
std::vector<uint64_t> initialisers(const std::string& path, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  const std::string elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Elf64_Ehdr eh{};
  if (elf.size() < sizeof eh || elf.compare(0, SELFMAG, ELFMAG) != 0 || elf[EI_CLASS] != ELFCLASS64) {
    why = path + " is no 64-bit ELF program";
    return {};
  }
  std::memcpy(&eh, elf.data(), sizeof eh);
  if (eh.e_shoff + uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr) > elf.size()) {
    why = path + ": section headers out of the file";
    return {};
  }
  std::vector<uint64_t> starts;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh{};
    std::memcpy(&sh, elf.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    if (sh.sh_type != SHT_INIT_ARRAY || sh.sh_offset + sh.sh_size > elf.size()) continue;
    for (uint64_t at = 0; at + 8 <= sh.sh_size; at += 8) {
      uint64_t start = 0;
      std::memcpy(&start, elf.data() + sh.sh_offset + at, sizeof start);
      starts.push_back(start);
    }
  }
  if (starts.empty()) why = path + " has no initialisers";
  return starts;
}

// Start-up faults in every page of text that an initialiser runs from (and
// the kernel maps some 64 KiB around each): laid over the whole text, the
// program's several hundred initialisers cost a third of its start-up time
// and 5 MB. The compiler puts them in .text.startup; the linker must keep
// that together.
TEST(Startup, InitialisersLieTogether) {
#if defined(__SANITIZE_ADDRESS__) || defined(RZ_THREAD_SANITIZER)
  GTEST_SKIP() << "sanitizers add an initialiser to every unit";
#endif
  std::string why;
  const auto starts = initialisers(release_binary(), why);
  ASSERT_FALSE(starts.empty()) << why;
  std::set<uint64_t> pages;
  for (const uint64_t s : starts) pages.insert(s / 4096);
  EXPECT_LE(pages.size() * 4, starts.size())
      << starts.size() << " initialisers start on " << pages.size() << " pages of text";
}

}  // namespace
}  // namespace rz::test
