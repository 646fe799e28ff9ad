#pragma once
// Source packaging: what `--code` (and a build context) sends to the service.
// A directory becomes a gzip-compressed tar archive held in memory; a file is
// sent as it is, flagged as an archive when it looks like one.
#include <cstdint>
#include <string>

#include "core/error.h"

namespace rz::furnel {

struct CodeContent {
  std::string bytes;
  bool archive = false;  // a zip or gzip archive (a packaged directory included)
};

// Reads what a `--code` path names. The path is followed through symbolic
// links: a directory is packaged with tar_gz_directory, a file is read whole
// and counts as an archive by its extension (.zip, .gz, .tgz in any case) or
// its leading zip/gzip signature. Errors: "file not found: <path>",
// "failed to stat file: ...", "failed to package directory: ...",
// "failed to read file: ...".
Result<CodeContent> read_code_path(const std::string& path);

// The directory `dir` (a link to a directory is followed) as a gzip-compressed
// POSIX tar archive (USTAR headers, PAX records where a field does not fit).
//   - Entries come in pre-order, siblings sorted by their bytes; the root is
//     "." and names use "/" with no trailing slash on directories.
//   - Below the root, directories named .git, node_modules, __pycache__,
//     target and .venv are left out with their contents.
//   - Symbolic links are stored as links with their target, never followed;
//     FIFOs and devices are headers only and never opened; a socket fails.
//   - Headers carry the lstat mode bits, ids and names, size and mtime.
// The gzip stream is a series of members (one per block of the tar stream,
// compressed in parallel on the usable cores), each with no file name and a
// zero time; every gzip reader treats the series as one stream. Memory holds
// the compressed archive plus the blocks in flight.
Result<std::string> tar_gz_directory(const std::string& dir);

// "%d B" below 1024, "%.1f KB" below 1 MiB, else "%.1f MB".
std::string human_size(int64_t bytes);

}  // namespace rz::furnel
