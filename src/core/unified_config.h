#pragma once
// The unified configuration document ~/.config/ruridez-evu/config.yaml, the
// one file that the shell and every tree share, and the generic reading and
// writing of YAML mapping files used for it (and for the trees' own files).
//
// Reading is forgiving: a missing, unreadable, non-YAML or non-mapping file
// reads as an empty mapping. Writing always writes the whole document (see
// rz::yaml::emit for the layout), atomically (temporary file, fsync,
// rename), through a symbolic link to its target. A new file gets 0600, an
// existing one keeps its mode, except that a document holding a token or a
// secret is never left readable by group or others. A file that existed but
// did not hold a YAML mapping, held several documents, or could not be
// written back as it was read (see rz::yaml::emit_exact) is copied to
// "<file>.bak" (0600) before it is replaced, so a hand edit is not lost; one
// that could not be read is not replaced (the write fails with the read
// error). Only text that reads back is ever renamed into place.
//
// Several processes write the document (a login, the refresh before each
// command, logout, the trees' configuration commands), so every writer goes
// through update_document: under an exclusive lock on "<file>.lock" it reads
// the file afresh and changes only its own keys, and no committed change of
// another process is lost. Readers never take the lock: a write is a rename,
// so they see one whole document or the other.
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/files.h"
#include "core/yaml_util.h"

namespace rz::unified {

// Sections and keys of the document.
inline constexpr const char* kGlobal = "global";
inline constexpr const char* kLumbra = "lumbra";
inline constexpr const char* kMervane = "mervane";
inline constexpr const char* kQorb = "qorb";
// global
inline constexpr const char* kToken = "token";
inline constexpr const char* kRefreshToken = "refresh_token";
inline constexpr const char* kTokenExpiresAt = "token_expires_at";
inline constexpr const char* kAuthMethod = "auth_method";
inline constexpr const char* kOrgId = "org_id";
inline constexpr const char* kOrgName = "org_name";
inline constexpr const char* kApiEndpoint = "api_endpoint";
// lumbra
inline constexpr const char* kGatewayHost = "gateway_host";
inline constexpr const char* kServiceAccountId = "service_account_id";
inline constexpr const char* kServiceAccountSecret = "service_account_secret";
inline constexpr const char* kHost = "host";
inline constexpr const char* kPort = "port";
inline constexpr const char* kDbName = "db_name";
inline constexpr const char* kServiceName = "service_name";

// What was found at a document's path when it was read.
enum class FileState {
  Missing,     // no file
  Unreadable,  // exists but could not be read (a directory, no permission)
  Empty,       // empty or a null document
  Invalid,     // not YAML, or YAML whose top level is not a mapping
  Ok,          // a mapping
};

struct Document {
  std::string path;
  YAML::Node root = yaml::mapping();  // always a mapping
  FileState state = FileState::Missing;
  bool more_documents = false;  // the file held YAML documents after the first
};

// $HOME/.config/ruridez-evu (the directory) and .../config.yaml. The only
// error is that of the home lookup ($HOME unset or empty).
Result<std::string> config_dir();
Result<std::string> config_path();

// Reads the YAML mapping file at `path`. Never fails; see FileState. A file
// whose stamp (files::Stamp) is that of an earlier read, with no write of
// this process in between, is not read again. Thread-safe.
Document read_document(const std::string& path);

// Reads the unified document. The only error is that of config_path().
Result<Document> read_config();

enum class DirPolicy {
  Create,     // create the file's directory (0700, with parents) when missing
  MustExist,  // a missing directory makes the write fail with the OS error
};
// Serialises doc.root and writes it to doc.path (see the top of this file
// for modes and the backup of an unparsable file). Errors carry the OS text.
// `indent` is yaml::emit's. Takes no lock: writers of a shared document go
// through update_document.
Status write_document(const Document& doc, DirPolicy dirs, int indent = 2);

// What update_document does once the edit has run.
enum class Edit {
  Write,  // write the edited document
  Keep,   // leave the file as it is
};
// Changes the document it is given (read under the lock) and says whether
// to write it; an error leaves the file as it is and is returned.
using Editor = std::function<Result<Edit>(Document& doc)>;

struct UpdateOptions {
  DirPolicy dirs = DirPolicy::Create;
  int indent = 2;  // yaml::emit's
  // How long to wait for another writer to let go of the lock. Writers
  // hold it for milliseconds, so running out means a stuck process.
  std::chrono::milliseconds lock_wait{30000};
};

// The one way to write a shared YAML document: takes the lock of the file
// at `path` (see lock_document), reads it with read_document, runs `edit`
// and, when it says so, writes with write_document; the lock is let go on
// every path. With DirPolicy::Create the directory is made first; with
// MustExist a missing directory fails as write_document does. Errors: the
// directory's, the lock's, the edit's or the write's.
Status update_document(const std::string& path, const Editor& edit, const UpdateOptions& options = {});
// The same on the unified document; also fails with config_path()'s error.
Status update_config(const Editor& edit, const UpdateOptions& options = {});

// The lock every writer of the document at `path` takes: "<file>.lock"
// beside the file the path leads to (symbolic links followed, so two names
// of one file share one lock).
std::string lock_path(const std::string& path);
Result<files::FileLock> lock_document(const std::string& path, std::chrono::milliseconds wait);

// Merges `partial` into `stored` section by section: where both values are
// mappings, the keys of the partial one are copied in (replacing equal keys,
// keeping the others); otherwise the stored entry is replaced whole.
// Entries that `partial` does not name stay. Values are copied, not shared.
void merge_sections(YAML::Node& stored, const YAML::Node& partial);

// Merges `partial` into the unified document under its lock, creating the
// directory when missing.
Status merge_config(const YAML::Node& partial);

// Removes the login keys: global.{token, refresh_token, token_expires_at,
// auth_method, org_id, org_name} and lumbra.{service_account_id,
// service_account_secret}; everything else stays. Under the document's lock;
// does not create the directory: when it is missing the write fails with
// the OS error.
Status clear_auth_fields();

// Case-insensitive keys, as every reader of these files matches them.
// has_key: `map` has a top-level key equal to `key` without regard to case.
// set_key: sets `key` at the top level under the spelling the document
// already uses for it, so the file never holds two keys that read as one.
bool has_key(const YAML::Node& map, std::string_view key);
void set_key(YAML::Node& map, std::string_view key, const YAML::Node& value);

// True when both paths name one existing file (symbolic links followed);
// false when either is empty or missing.
bool same_file(const std::string& a, const std::string& b);

// True when the document holds a non-empty credential (a token, refresh
// token, secret, password or API key) anywhere.
bool holds_secret(const YAML::Node& root);

}  // namespace rz::unified
