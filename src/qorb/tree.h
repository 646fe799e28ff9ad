#pragma once
// What the commands of one built storage tree share: its settings, its seams
// to the world, and the helpers every handler uses. Every handler captures
// the tree it belongs to, so two trees built in one process (tests, MCP)
// never see each other's state.
//
// How a handler fails: it prints "Error: <text>\n" on standard error itself
// (fail()) and returns the error fail() gives, which carries exit status 1
// and the "already reported" mark, so the command library adds no line and
// no usage and the shell ends the process with status 1 after writing the
// captured output. Nothing ends the process from here (MCP runs the tree
// in-process).
#include <google/protobuf/message.h>

#include <memory>
#include <string>

#include "cli/command.h"
#include "core/error.h"
#include "core/seams.h"
#include "qorb/client.h"
#include "qorb/settings.h"
#include "rpc/unary_conn.h"

namespace rz::qorb {

struct Tree {
  Settings settings;
  Seams seams = real_seams();
  // The program `mount` starts as its daemon and `unmount` expects to find
  // running; "" for this program itself (/proc/self/exe). Tests name a
  // stand-in, since their own program is no daemon.
  std::string mount_program;

  // A client for this run's resolved settings (getClient).
  std::unique_ptr<Client> get_client() const;
  // The one deadline of a handler's calls: now plus --timeout (30 s when it
  // does not parse; zero or negative: already passed).
  std::unique_ptr<rpc::UnaryCallContext> new_deadline() const {
    return rpc::UnaryCallContext::with_timeout(settings.timeout());
  }
  // Json mode: --output is exactly "json".
  bool json() const { return settings.json(); }

  // Prints "Error: <text>\n" on standard error, the text terminal-safe
  // (text::terminal_safe); returns the reported error with exit status 1
  // for the handler to return.
  Error fail(const Error& err) const;
  // Prints `line` on standard error, terminal-safe; returns the reported
  // error with exit status 1 whose text is `line` without its newline.
  Error fail_with_line(std::string line) const;

  // The bytes of `path`, or standard input to its end when `path` is "" or
  // "-". Not checked to be JSON. Fails with "open <path>: <reason>".
  Result<std::string> read_json_input(const std::string& path) const;
  // `message` as indented record JSON and a newline on standard output; just
  // the newline when it cannot be rendered.
  void print_json_response(const google::protobuf::Message& message) const;
};

using TreePtr = std::shared_ptr<Tree>;

// The root command "qorb" over `tree`, with every group attached and the
// tree's settings initialiser registered (root_command() makes a fresh tree).
std::unique_ptr<cli::Command> build_root(const TreePtr& tree);

}  // namespace rz::qorb
