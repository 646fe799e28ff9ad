/*
 * Chooses a Dockerfile template by testing the build context for marker files and writes it there.
 * generate_dockerfile stats each marker in kKinds order and takes the first one that exists. It
 * then creates Dockerfile exclusively, writes the whole template and closes the file. If the write
 * or the close fails, it removes the file. A name already taken is reported as success with
 * written false, not as an error.
 */
#include "furnel/dockerfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fdio.h"

namespace rz::furnel {
namespace {

constexpr std::string_view kRequirements =
    "FROM python:3.11-slim\n"
    "WORKDIR /app\n"
    "COPY requirements.txt .\n"
    "RUN pip install --no-cache-dir -r requirements.txt\n"
    "COPY . .\n"
    "CMD [\"python\", \"handler.py\"]\n";

constexpr std::string_view kPyproject =
    "FROM python:3.11-slim\n"
    "WORKDIR /app\n"
    "COPY pyproject.toml .\n"
    "RUN pip install --no-cache-dir .\n"
    "COPY . .\n"
    "CMD [\"python\", \"handler.py\"]\n";

constexpr std::string_view kNode =
    "FROM node:20-slim\n"
    "WORKDIR /app\n"
    "COPY package*.json ./\n"
    "RUN npm ci --only=production\n"
    "COPY . .\n"
    "CMD [\"node\", \"index.js\"]\n";

constexpr std::string_view kGo =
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

constexpr std::string_view kRust =
    "FROM rust:1.77-slim AS builder\n"
    "WORKDIR /app\n"
    "COPY . .\n"
    "RUN cargo build --release\n"
    "\n"
    "FROM debian:bookworm-slim\n"
    "COPY --from=builder /app/target/release/* /usr/local/bin/\n"
    "CMD [\"app\"]\n";

// Table order is priority: with both package.json and requirements.txt present, the Python
// template wins because requirements.txt is tested first.
constexpr std::array<ProjectKind, 5> kKinds = {{
    {"requirements.txt", "Python (requirements.txt)", kRequirements},
    {"pyproject.toml", "Python (pyproject.toml)", kPyproject},
    {"package.json", "Node.js (package.json)", kNode},
    {"go.mod", "Go (go.mod)", kGo},
    {"Cargo.toml", "Rust (Cargo.toml)", kRust},
}};

Error file_error(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

const std::array<ProjectKind, 5>& project_kinds() { return kKinds; }

Result<GeneratedDockerfile> generate_dockerfile(const std::string& dir) {
  const ProjectKind* kind = nullptr;
  for (const ProjectKind& k : kKinds) {
    struct stat st {};
    // stat follows links, so a dangling link named like a marker is skipped, while a directory of
    // that name counts as found.
    if (::stat((dir + "/" + std::string(k.marker)).c_str(), &st) == 0) {
      kind = &k;
      break;
    }
  }
  if (!kind) {
    return Error(
        "could not detect project type (no requirements.txt, package.json, go.mod, or Cargo.toml found)");
  }

  const std::string path = dir + "/Dockerfile";
  // O_EXCL refuses any existing name, links included, so a file the user
  // already has is never replaced and a link never leads the write elsewhere.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Both errors mean something named Dockerfile is already there, so the kind is still reported
    // and nothing is touched.
    if (errno == EEXIST || errno == ELOOP) return GeneratedDockerfile{false, std::string(kind->label)};
    return file_error("open", path, errno);
  }
  int err = io::write_all(fd, kind->dockerfile);
  // A close failure is recorded only if the write succeeded, so the first error is the one
  // reported, and either one removes the file.
  if (::close(fd) != 0 && err == 0) err = errno;
  // The file was created by this call under O_EXCL, so unlinking it removes only this call's own
  // partial output.
  if (err != 0) {
    ::unlink(path.c_str());
    return file_error("write", path, err);
  }
  return GeneratedDockerfile{true, std::string(kind->label)};
}

}  // namespace rz::furnel
