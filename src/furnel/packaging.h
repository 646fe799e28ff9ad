#pragma once
// Source packaging: what `--code` (and a build context) sends to the service.
// A directory becomes a gzip-compressed tar archive held in memory; a file is
// sent as it is, flagged as an archive when it looks like one.
#include <cstdint>
#include <functional>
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
// its leading zip/gzip signature. A path holding a NUL character is refused.
// Errors: "file not found: <path>",
// "failed to stat file: ...", "failed to package directory: ...",
// "failed to read file: ...".
Result<CodeContent> read_code_path(const std::string& path);

struct PackSeams {
  // Called with a file's or directory's path after it was listed and before
  // it is opened (tests change the tree here).
  std::function<void(const std::string& path)> before_open;
};

// The directory `dir` (a link to a directory is followed) as a gzip-compressed
// POSIX tar archive (USTAR headers, PAX records where a field does not fit).
//   - Entries come in pre-order, siblings sorted by their bytes; the root is
//     "." and names use "/" with no trailing slash on directories.
//   - Below the root, directories named .git, node_modules, __pycache__,
//     target and .venv are left out with their contents.
//   - Symbolic links are stored as links with their target, never followed;
//     FIFOs and devices are headers only and never opened; a socket fails.
//   - Each file and directory is opened without following a link and must
//     still be the one listed (same device, inode and type), else the
//     packaging fails: a link swapped in meanwhile is never followed.
//   - A directory met again below itself (same device and inode) fails the
//     packaging instead of being walked without end.
//   - Headers carry the mode bits, ids and names, size and mtime of the
//     opened file (the lstat status for links, FIFOs and devices).
// A path holding a NUL character is refused: the system would read a
// shorter one.
// The gzip stream is a series of members (one per block of the tar stream,
// compressed in parallel on the usable cores), each with no file name and a
// zero time; every gzip reader treats the series as one stream. Memory holds
// the compressed archive plus the blocks in flight.
Result<std::string> tar_gz_directory(const std::string& dir, const PackSeams& seams = {});

// "%d B" below 1024, "%.1f KB" below 1 MiB, else "%.1f MB".
std::string human_size(int64_t bytes);

}  // namespace rz::furnel
