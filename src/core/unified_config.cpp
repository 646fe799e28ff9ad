#include "core/unified_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "core/file_stamp.h"
#include "core/files.h"
#include "core/text.h"

namespace rz::unified {
namespace {

std::string dirname_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Where a document's old content is kept when a write replaces it with less.
std::string backup_path(const std::string& path) { return path + ".bak"; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_secret_key(std::string_view key) {
  return key == "token" || key == "secret" || key == "password" || key == "api_key" || key == "apikey" ||
         key == "api-key" || ends_with(key, "_token") || ends_with(key, "_secret") ||
         ends_with(key, "_password");
}

}  // namespace

Result<std::string> config_dir() {
  auto home = files::home_dir();
  if (!home) return home.error();
  return *home + "/.config/ruridez-evu";
}

Result<std::string> config_path() {
  auto dir = config_dir();
  if (!dir) return dir.error();
  return *dir + "/config.yaml";
}

namespace {

Document read_document_afresh(const std::string& path) {
  Document doc;
  doc.path = path;
  if (!files::exists(path)) {
    doc.state = FileState::Missing;
    return doc;
  }
  auto data = files::read_regular_file(path);
  if (!data) {
    doc.state = FileState::Unreadable;
    return doc;
  }
  auto parsed = yaml::parse_mapping(*data);
  doc.root = parsed.root;
  doc.more_documents = parsed.more_documents;
  switch (parsed.state) {
    case yaml::ParseState::Ok:
      doc.state = FileState::Ok;
      break;
    case yaml::ParseState::Empty:
      doc.state = FileState::Empty;
      break;
    case yaml::ParseState::NotMapping:
    case yaml::ParseState::Invalid:
      doc.state = FileState::Invalid;
      break;
  }
  return doc;
}

// Nodes are handles: a caller that edits its document must not edit what
// is kept.
Document copy_of(const Document& d) {
  return Document{d.path, YAML::Clone(d.root), d.state, d.more_documents};
}

// Documents read before: the shell and every tree read the shared document
// before each command of a long-lived process (the MCP server). Never
// destroyed: readers may run while the process ends.
files::KeptReads<Document>& kept_reads() {
  static auto* kept = new files::KeptReads<Document>(copy_of);
  return *kept;
}

}  // namespace

Document read_document(const std::string& path) {
  const uint64_t writes = files::write_count();
  // The common case of no document costs one look, as before.
  if (!files::exists(path)) return Document{.path = path, .state = FileState::Missing};
  const std::optional<files::Stamp> stamp = files::stamp_of(path);
  if (!stamp) return read_document_afresh(path);
  if (auto kept = kept_reads().find(path, *stamp, writes)) return std::move(*kept);
  Document doc = read_document_afresh(path);
  // One that could not be read is tried again next time.
  if (doc.state != FileState::Missing && doc.state != FileState::Unreadable) {
    kept_reads().keep(path, *stamp, writes, doc);
  }
  return doc;
}

Result<Document> read_config() {
  auto path = config_path();
  if (!path) return path.error();
  return read_document(*path);
}

namespace {
// Visits each node once: a document may share nodes, or hold a cycle.
bool holds_secret_in(const YAML::Node& node, std::unordered_set<const void*>& seen, int depth) {
  if (depth > yaml::kMaxNesting || !seen.insert(yaml::node_id(node)).second) return false;
  if (node.IsMap()) {
    for (const auto& kv : node) {
      const YAML::Node& value = kv.second;
      if (kv.first.IsScalar() && is_secret_key(kv.first.Scalar()) && value.IsScalar() &&
          !value.Scalar().empty()) {
        return true;
      }
      if (holds_secret_in(value, seen, depth + 1)) return true;
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) {
      if (holds_secret_in(item, seen, depth + 1)) return true;
    }
  }
  return false;
}
}  // namespace

bool holds_secret(const YAML::Node& root) {
  std::unordered_set<const void*> seen;
  return holds_secret_in(root, seen, 0);
}

Status write_document(const Document& doc, DirPolicy dirs, int indent) {
  // A document that cannot be written so that it reads back the same (one
  // nested beyond reason) is replaced by the keys any reader uses, and the
  // file as it was is kept beside it.
  std::optional<std::string> text = yaml::emit_exact(doc.root, indent);
  const bool keep_old =
      !text || doc.more_documents || doc.state == FileState::Invalid || doc.state == FileState::Unreadable;
  YAML::Node written = doc.root;
  if (!text) {
    written = yaml::plain_sections(doc.root);
    text = yaml::emit_exact(written, indent);
    if (!text) return Error("write " + doc.path + ": the document cannot be written as YAML");
  }
  const std::string dir = dirname_of(doc.path);
  if (dirs == DirPolicy::Create) {
    if (auto err = files::ensure_dir(dir, 0700)) return err;
  } else if (struct stat st{}; ::stat(dir.c_str(), &st) != 0) {
    // Name the document, not the temporary file the write would start with.
    return Error("open " + doc.path + ": " + std::strerror(errno));
  }
  // The old content is about to be replaced by less than it held: keep it
  // for the user to repair. A file we cannot read at all is not replaced
  // blindly.
  if (keep_old && doc.state != FileState::Missing) {
    auto old = files::read_regular_file(doc.path);
    if (!old && doc.state == FileState::Unreadable) return old.error();
    if (old) {
      if (auto err =
              files::write_file_atomic(backup_path(doc.path), *old, 0600, files::ModePolicy::Tighten)) {
        return err;
      }
    }
  }
  const auto policy = holds_secret(written) ? files::ModePolicy::Tighten : files::ModePolicy::Keep;
  return files::write_file_atomic(doc.path, *text, 0600, policy);
}

void merge_sections(YAML::Node& stored, const YAML::Node& partial) {
  if (!partial.IsMap()) return;
  for (const auto& entry : partial) {
    const std::string name = entry.first.Scalar();
    const YAML::Node& value = entry.second;
    YAML::Node current = yaml::get_map(stored, name);
    if (value.IsMap() && current.IsDefined()) {
      for (const auto& kv : value) current[kv.first.Scalar()] = yaml::clone(kv.second);
    } else {
      stored[name] = yaml::clone(value);
    }
  }
}

std::string lock_path(const std::string& path) { return files::link_target(path) + ".lock"; }

Result<files::FileLock> lock_document(const std::string& path, std::chrono::milliseconds wait) {
  return files::FileLock::acquire(lock_path(path), wait);
}

Status update_document(const std::string& path, const Editor& edit, const UpdateOptions& options) {
  const std::string dir = dirname_of(files::link_target(path));
  if (options.dirs == DirPolicy::Create) {
    if (auto err = files::ensure_dir(dir, 0700)) return err;
  } else if (struct stat st{}; ::stat(dir.c_str(), &st) != 0) {
    // The lock file would fail the same way; name the document instead.
    return Error("open " + path + ": " + std::strerror(errno));
  }
  auto lock = lock_document(path, options.lock_wait);
  if (!lock) return lock.error();
  // A writer killed mid-write left a copy of the document, or of its
  // backup, where it was writing; with the lock held, no write of either is
  // under way. Through a link, the document is written at the target and
  // the backup beside the link; a writer using the target's own name (it
  // takes the same lock) keeps its backup beside the target.
  files::remove_stale_temporaries(path);
  files::remove_stale_temporaries(backup_path(path));
  if (const std::string target = files::link_target(path); target != path) {
    files::remove_stale_temporaries(backup_path(target));
  }
  // Under the lock, from the file itself: what another writer committed a
  // moment ago must not be lost.
  Document doc = read_document_afresh(path);
  auto what = edit(doc);
  if (!what) return what.error();
  if (*what == Edit::Keep) return {};
  return write_document(doc, options.dirs, options.indent);
}

Status update_config(const Editor& edit, const UpdateOptions& options) {
  auto path = config_path();
  if (!path) return path.error();
  return update_document(*path, edit, options);
}

Status merge_config(const YAML::Node& partial) {
  return update_config([&](Document& doc) -> Result<Edit> {
    merge_sections(doc.root, partial);
    return Edit::Write;
  });
}

Status clear_auth_fields() {
  return update_config(
      [](Document& doc) -> Result<Edit> {
        // get_map returns handles into the document, so removing through them edits it.
        if (YAML::Node global = yaml::get_map(doc.root, kGlobal); global.IsDefined()) {
          for (const char* key : {kToken, kRefreshToken, kTokenExpiresAt, kAuthMethod, kOrgId, kOrgName})
            global.remove(key);
        }
        if (YAML::Node lumbra = yaml::get_map(doc.root, kLumbra); lumbra.IsDefined()) {
          for (const char* key : {kServiceAccountId, kServiceAccountSecret}) lumbra.remove(key);
        }
        return Edit::Write;
      },
      {.dirs = DirPolicy::MustExist});
}

namespace {

// The spelling of the top-level key of `map` equal to `key` without regard
// to case, or "".
std::string spelling_of(const YAML::Node& map, std::string_view key) {
  if (!map.IsMap()) return "";
  for (const auto& entry : map) {
    if (entry.first.IsScalar() && text::iequals(entry.first.Scalar(), key)) return entry.first.Scalar();
  }
  return "";
}

}  // namespace

bool has_key(const YAML::Node& map, std::string_view key) { return !spelling_of(map, key).empty(); }

void set_key(YAML::Node& map, std::string_view key, const YAML::Node& value) {
  std::string name = spelling_of(map, key);
  if (name.empty()) name = std::string(key);
  map[name] = value;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace rz::unified
