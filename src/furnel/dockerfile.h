#pragma once
// Dockerfiles for build contexts that have none, chosen by the project's
// marker file.
#include <array>
#include <string>
#include <string_view>

#include "core/error.h"

namespace rz::furnel {

struct ProjectKind {
  std::string_view marker;      // file name tested inside the context
  std::string_view label;       // shown in the detection line
  std::string_view dockerfile;  // the template, every line ending in "\n"
};

// The kinds in the order their markers are tested; the first present wins.
const std::array<ProjectKind, 5>& project_kinds();

struct GeneratedDockerfile {
  bool written = false;  // false when a "Dockerfile" (or a link by that name) was already there
  std::string label;
};

// Writes the template of the first marker found in `dir` (a marker of any
// file type counts) to `dir`/Dockerfile with mode 0644 (less what the umask
// removes). The file is created exclusively and never through a link: when
// anything named "Dockerfile" is already there, a dangling link included,
// nothing is written and `written` is false. Fails when no marker is present
// or the file cannot be written (a partly written file is removed).
Result<GeneratedDockerfile> generate_dockerfile(const std::string& dir);

}  // namespace rz::furnel
