/*
 * Runs generate_dockerfile against real temporary directories. The tests check which marker wins
 * and that the written file matches the expected bytes and has mode 0644. They check that any
 * entry already named Dockerfile, including links, is left unchanged. They also check that a
 * context with no usable marker fails and creates nothing. The expected templates are written out
 * here, not read from project_kinds(), so a changed template must change in both places.
 */
#include "furnel/dockerfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/scoped.h"

namespace rz::furnel {
namespace {

using test::TempDir;

// The generated files as users get them, written out in full.
const char* const kPython =
    "FROM python:3.11-slim\n"
    "WORKDIR /app\n"
    "COPY requirements.txt .\n"
    "RUN pip install --no-cache-dir -r requirements.txt\n"
    "COPY . .\n"
    "CMD [\"python\", \"handler.py\"]\n";
const char* const kPyproject =
    "FROM python:3.11-slim\n"
    "WORKDIR /app\n"
    "COPY pyproject.toml .\n"
    "RUN pip install --no-cache-dir .\n"
    "COPY . .\n"
    "CMD [\"python\", \"handler.py\"]\n";
const char* const kNode =
    "FROM node:20-slim\n"
    "WORKDIR /app\n"
    "COPY package*.json ./\n"
    "RUN npm ci --only=production\n"
    "COPY . .\n"
    "CMD [\"node\", \"index.js\"]\n";
const char* const kGo =
    "FROM golang:1.22-alpine AS builder\n"
    "WORKDIR /app\n"
    "COPY go.* ./\n"
    "RUN go mod download\n"
    "COPY . .\n"
    "RUN CGO_ENABLED=0 go build -o /app/server .\n"
    "\n"
    "FROM alpine:3.19\n"
    "COPY --from=builder /app/server /usr/local/bin/server\n"
    "CMD [\"server\"]\n";
const char* const kRust =
    "FROM rust:1.77-slim AS builder\n"
    "WORKDIR /app\n"
    "COPY . .\n"
    "RUN cargo build --release\n"
    "\n"
    "FROM debian:bookworm-slim\n"
    "COPY --from=builder /app/target/release/* /usr/local/bin/\n"
    "CMD [\"app\"]\n";

// Sets the process umask for the object's lifetime and restores the previous one afterwards, so
// the mode check below does not depend on the umask the test runner inherited.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(GenerateDockerfile, FirstMarkerDecidesAndTheTemplateIsWrittenWhole) {
  struct Case {
    std::vector<std::string> files;  // a trailing '/' makes a directory
    const char* label;
    const char* dockerfile;
  };
  // The mixed cases list markers out of table order to show that the table decides, not creation
  // order: Cargo.toml with a go.mod directory picks Go.
  const Case cases[] = {
      {{"requirements.txt"}, "Python (requirements.txt)", kPython},
      {{"pyproject.toml"}, "Python (pyproject.toml)", kPyproject},
      {{"package.json"}, "Node.js (package.json)", kNode},
      {{"go.mod"}, "Go (go.mod)", kGo},
      {{"Cargo.toml"}, "Rust (Cargo.toml)", kRust},
      {{"package.json", "requirements.txt"}, "Python (requirements.txt)", kPython},
      {{"go.mod", "pyproject.toml"}, "Python (pyproject.toml)", kPyproject},
      {{"Cargo.toml", "go.mod/"}, "Go (go.mod)", kGo},  // a marker of any file type counts
  };
  // Umask 022 removes no bit of 0644, so the file must come out exactly 0644.
  ScopedUmask umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    for (const std::string& f : c.files) {
      // The trailing slash stays in the path given to mkdir, which accepts it and creates the
      // directory.
      if (f.back() == '/') {
        ASSERT_EQ(::mkdir(dir.file(f).c_str(), 0755), 0);
      } else {
        dir.write(f, "x");
      }
    }
    auto got = generate_dockerfile(dir.path());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(got->written);
    EXPECT_EQ(got->label, c.label);
    EXPECT_EQ(test::read_file(dir.file("Dockerfile")), c.dockerfile);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("Dockerfile").c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits, so only permission, setuid, setgid and sticky
    // bits are compared.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST(GenerateDockerfile, AnythingNamedDockerfileIsLeftAlone) {
  TempDir outside;
  const std::string target = outside.write("mine", "keep me\n");
  struct Case {
    const char* name;
    std::string link_to;  // empty: a regular file "Dockerfile"
  };
  // Three entries that exclusive, no-follow creation has to refuse: a regular file, a link to an
  // existing file elsewhere and a link to nothing.
  const Case cases[] = {
      {"file", ""},
      {"link to a file outside", target},
      {"dangling link", outside.file("missing")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("requirements.txt", "flask\n");
    if (c.link_to.empty()) {
      dir.write("Dockerfile", "FROM scratch\n");
    } else {
      ASSERT_EQ(::symlink(c.link_to.c_str(), dir.file("Dockerfile").c_str()), 0);
    }
    auto got = generate_dockerfile(dir.path());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(got->written);
    // For links, only the outside targets are checked, after the loop, because reading through the
    // link would just show the target file.
    if (c.link_to.empty()) {
      EXPECT_EQ(test::read_file(dir.file("Dockerfile")), "FROM scratch\n");
    }
  }
  // The target keeps its content and the dangling target is still absent, so nothing was written
  // through either link.
  EXPECT_EQ(test::read_file(target), "keep me\n");
  EXPECT_EQ(test::read_file(outside.file("missing")), std::nullopt);
}

TEST(GenerateDockerfile, NoMarkerFailsAndWritesNothing) {
  TempDir dir;
  dir.write("README.md", "x");
  // A dangling link is not a marker that can be inspected.
  ASSERT_EQ(::symlink("nowhere", dir.file("go.mod").c_str()), 0);
  auto got = generate_dockerfile(dir.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "could not detect project type (no requirements.txt, package.json, go.mod, or Cargo.toml found)");
  // Detection fails before any open, so no Dockerfile appears.
  EXPECT_EQ(test::read_file(dir.file("Dockerfile")), std::nullopt);
}

}  // namespace
}  // namespace rz::furnel
