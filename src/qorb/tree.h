#pragma once
// What the commands of one built storage tree share: its settings and its
// seams to the world. Every handler captures the tree it belongs to, so two
// trees built in one process (tests, MCP) never see each other's state.
// A handler prints and fails only through printer() (qorb/printer.h).
#include <chrono>
#include <memory>
#include <string>

#include "cli/command.h"
#include "core/error.h"
#include "core/seams.h"
#include "qorb/client.h"
#include "qorb/printer.h"
#include "qorb/settings.h"

namespace rz::qorb {

struct Tree {
  Settings settings;
  Seams seams = real_seams();
  // The program `mount` starts as its daemon and `unmount` expects to find
  // running; "" for this program itself (/proc/self/exe). Tests name a
  // stand-in, since their own program is no daemon.
  std::string mount_program;
  // How long `mount` waits for a FUSE daemon to say its file system is up
  // (or why not) before it ends the daemon and fails.
  std::chrono::milliseconds mount_wait{15000};

  // The printer of this run's --output, writing failures to the seams'
  // standard error.
  Printer printer() const { return Printer(settings.json(), seams.err); }
  // The endpoint, token and organisation this run resolves to.
  Config config() const;
  // A client for this run's resolved settings whose call context carries
  // the run's one deadline: now plus --timeout (30 s when it does not
  // parse; zero or negative: already passed).
  std::unique_ptr<Client> new_client() const;
};

using TreePtr = std::shared_ptr<Tree>;

// The root command "qorb" over `tree`, with every group attached and the
// tree's settings initialiser registered (root_command() makes a fresh tree).
std::unique_ptr<cli::Command> build_root(const TreePtr& tree);

}  // namespace rz::qorb
