/*
 * Locates the mervane-validate program and runs it once, collecting what it prints. find_binary
 * tries, in order, the environment override, then the directory of the running executable read
 * from /proc/self/exe, then each PATH entry. run_validate spawns the given path with standard
 * output and standard error on two separate pipes, then closes the parent's write ends. It then
 * drains both pipes with poll until each reaches end of file, and only after that waits for the
 * child, so the child can never block on a full pipe.
 */
#include "mervane/validator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "cli/value_text.h"
#include "core/env.h"
#include "core/process.h"

namespace rz::mervane::validator {
namespace {

constexpr const char* kProgram = "mervane-validate";

// Any kind of entry counts, directories included: only whether stat succeeds matters.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Requires a regular file with any execute bit set (owner, group or other); the bits are not
// checked against the current user.
bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The directory of the running program, links resolved; "" when unknown.
std::string program_dir() {
  std::array<char, 4096> buf;
  // readlink does not add a terminator, so the length n builds the string; n equal to the buffer
  // size may mean the path was cut, so that case also gives "".
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  const std::string exe(buf.data(), static_cast<size_t>(n));
  const size_t slash = exe.find_last_of('/');
  // A program directly under the root, such as "/x", gives slash at 0 and the directory "/" rather
  // than "".
  return slash == std::string::npos ? "" : exe.substr(0, slash == 0 ? 1 : slash);
}

// The first executable `name` in the PATH directories (an empty entry is
// the working directory, as for the shell).
std::string search_path(const std::string& name) {
  const std::string path = env::get_or("PATH", "");
  size_t start = 0;
  // start may reach path.size() when PATH ends in ':', which yields one last empty entry read as
  // "."; for example "/bin:" tries "/bin/name" and then "./name". The loop ends once start is size
  // + 1.
  while (start <= path.size() && !path.empty()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

// Owns both pipe ends and closes whichever is still open when it leaves scope, so every early
// return in run_validate releases them.
struct Pipe {
  int read = -1, write = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  Status open() {
    int fds[2];
    // On failure neither member is set, so the destructor has nothing to close.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
    read = fds[0];
    write = fds[1];
    return {};
  }
  void close_write() {
    ::close(write);
    write = -1;
  }
  void close_read() {
    ::close(read);
    read = -1;
  }
};

// Reads both pipes to their end, whichever has data first.
Status drain(Pipe& out, Pipe& err, std::string& out_text, std::string& err_text) {
  // Both read ends are watched until each reports end of file; an entry whose fd is set to -1 is
  // skipped by poll.
  struct pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  std::string* texts[2] = {&out_text, &err_text};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    // A timeout of -1 blocks until a pipe is readable or closed; a call interrupted by a signal
    // simply retries.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("poll: ") + std::strerror(errno));
    }
    for (int i = 0; i < 2; ++i) {
      // revents may report a hangup without data; read then returns 0 and that pipe counts as
      // closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error(std::string("read: ") + std::strerror(errno));
      if (n == 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open_count;
        continue;
      }
      // Chunks of up to 64 KiB are appended per stream, in the order they arrive.
      texts[i]->append(buf, static_cast<size_t>(n));
    }
  }
  return {};
}

}  // namespace

Result<std::string> find_binary() {
  // A set variable is final: if nothing exists at its path, the error is returned and the other
  // places are not tried.
  if (auto given = env::get("MERVANE_VALIDATE_BIN")) {
    if (exists(*given)) return *given;
    return Error("MERVANE_VALIDATE_BIN=" + cli::value_text::quote(*given) + " not found");
  }
  if (const std::string dir = program_dir(); !dir.empty()) {
    // The root directory gives "/mervane-validate" rather than "//mervane-validate".
    const std::string beside = (dir == "/" ? "" : dir) + "/" + kProgram;
    if (exists(beside)) return beside;
  }
  if (std::string found = search_path(kProgram); !found.empty()) return found;
  return Error(std::string(kProgram) +
               " not found. Install it on your PATH, put it beside this program, or set "
               "MERVANE_VALIDATE_BIN to its path.");
}

Result<Run> run_validate(const std::string& path, const std::vector<std::string>& args) {
  Pipe out, err;
  // A Status holds a value only on failure, so this branch means the pipe could not be made.
  if (Status st = out.open()) return *st;
  if (Status st = err.open()) return *st;

  // argv[0] is the path itself; with search_path false, a bare name is not looked up on PATH.
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::SpawnOptions options;
  options.in = proc::Stream::DevNull;
  options.out_fd = out.write;
  options.err_fd = err.write;
  options.search_path = false;
  auto pid = proc::spawn(argv, options);
  if (!pid) return pid.error();
  // Only the child holds the write ends now, so the reads end with it.
  out.close_write();
  err.close_write();

  Run run;
  // If draining fails, the read ends are closed before waiting, so a child still writing is not
  // left blocked while wait_exit waits for it.
  Status drained = drain(out, err, run.out, run.err);
  if (drained) {
    // Nobody reads any more: a child still writing gets EPIPE and ends.
    out.close_read();
    err.close_read();
  }
  // The child is waited for even when draining failed, so it is always reaped; the drain error
  // then takes precedence over the exit result.
  auto exit = proc::wait_exit(*pid);
  if (drained) return *drained;
  if (!exit) return exit.error();
  // A child ended by a signal reports -1; otherwise its exit status is used as is.
  run.code = exit->killed() ? -1 : exit->status;
  return run;
}

}  // namespace rz::mervane::validator
