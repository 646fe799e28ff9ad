/*
 * Starts a program from an argv vector through posix_spawn or posix_spawnp, binding the child's
 * three standard streams, resetting its signals, optionally giving it a new session, and layering
 * given variables over our environment. wait_exit then reaps a child by pid and reports its exit
 * status or killing signal, and wait folds that into one shell-style number.
 */
#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace rz::proc {

Result<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return Error("spawn: empty argument list");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A given descriptor wins and is duplicated onto the child's stream; otherwise DevNull opens
  // /dev/null, read-only for 0 and write-only for 1 and 2, and Inherit leaves our stream in place.
  auto bind = [&](int child_fd, int given_fd, Stream choice) {
    if (given_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, given_fd, child_fd);
    } else if (choice == Stream::DevNull) {
      posix_spawn_file_actions_addopen(&actions, child_fd, "/dev/null", child_fd == 0 ? O_RDONLY : O_WRONLY,
                                       0);
    }
  };
  bind(0, options.in_fd, options.in);
  bind(1, options.out_fd, options.out);
  bind(2, options.err_fd, options.err);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Every signal goes back to its default and none stays blocked in the child, so a signal we
  // ignore or block is not passed on.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.detach) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  std::vector<char*> cenv;
  char** envp = environ;
  if (!options.env.empty()) {
    // An entry of ours is dropped when its name before '=' equals a given name: "A=1" given drops
    // "A=..." but keeps "AB=...".
    auto given = [&](const char* entry) {
      for (const auto& e : options.env) {
        const size_t eq = e.find('=');
        if (eq == std::string::npos) continue;
        if (std::strncmp(entry, e.c_str(), eq) == 0 && entry[eq] == '=') return true;
      }
      return false;
    };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      if (!given(*e)) cenv.push_back(*e);
    }
    for (const auto& e : options.env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    envp = cenv.data();
  }

  pid_t pid = -1;
  int rc = options.search_path ? posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), envp)
                               : posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn reports failure through its return value, not errno.
  if (rc != 0) return Error("starting " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

Result<Exit> wait_exit(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return Error(std::string("waitpid: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) return Exit{.status = WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return Exit{.signal = WTERMSIG(status)};
  return Error("waitpid: unexpected status " + std::to_string(status));
}

Result<int> wait(pid_t pid) {
  auto exit = wait_exit(pid);
  if (!exit) return exit.error();
  // SIGTERM gives 143, as an exit 143 would; callers that must tell them apart use wait_exit.
  return exit->killed() ? 128 + exit->signal : exit->status;
}

}  // namespace rz::proc
