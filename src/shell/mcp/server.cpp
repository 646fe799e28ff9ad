#include "shell/mcp/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/exit.h"
#include "core/fdio.h"
#include "core/output.h"
#include "shell/mcp/serve.h"
#include "shell/mcp/tool_run.h"
#include "shell/mcp/tools.h"

namespace rz::shell::mcp {
namespace {

Error os_error(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// Descriptors of the serving period; the protocol stream is closed when it
// ends.
class StdioGuard {
 public:
  StdioGuard() = default;
  StdioGuard(const StdioGuard&) = delete;
  StdioGuard& operator=(const StdioGuard&) = delete;

  Status open() {
    // Requests keep coming from the original standard input; descriptor 0
    // itself becomes empty for the commands. Stray writes to descriptor 1 (a
    // child process, a raw write) must not land in the protocol stream, which
    // lives on its own saved descriptor. Both stay so after serving: the
    // process ends right after.
    input_ = fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (input_ < 0) return os_error("duplicate standard input");
    devnull_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull_ < 0) return os_error("open /dev/null");
    if (dup2(devnull_, 0) < 0) return os_error("redirect standard input");
    if (out::real_stdout_fd() != 1 && dup2(2, 1) < 0) return os_error("redirect standard output");
    return std::nullopt;
  }

  ~StdioGuard() {
    // The client learns that we are done; anything still written to the
    // real standard output on the way out (a run abandoned at a signal,
    // captured bytes unwound at exit) goes nowhere instead of into a
    // stream that must hold protocol messages only.
    if (devnull_ >= 0 && out::real_stdout_fd() != 1 && dup2(devnull_, out::real_stdout_fd()) >= 0) {
      io::forget_output(out::real_stdout_fd());
    }
    for (int fd : {input_, devnull_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  int input() const { return input_; }

 private:
  int input_ = -1;
  int devnull_ = -1;
};

}  // namespace

std::shared_ptr<Protocol> make_protocol(cli::Command& root, std::function<void()> before_run) {
  auto protocol = std::make_shared<Protocol>(kServerName, kServerVersion);
  for (ToolSpec& tool : collect_tools(root)) {
    protocol->add_tool(Tool{std::move(tool.name), std::move(tool.description), std::move(tool.input_schema),
                            make_tool_handler(root, tool.path, before_run), argument_error});
  }
  return protocol;
}

Status serve_stdio(cli::Command& root) {
  auto protocol = make_protocol(root, refresh_token_if_expiring);
  // The process's stop is the server's: a signal raises the process's halt,
  // which ends serving; serving then raises its own halt, which bounds the
  // reply being written, and the process's halt bounds what the end writes.
  // The end is ours, with status 0. The program's entry has put the stop in
  // place already; a tree run without it (the in-process tests) gets it here.
  handle_stop_signals();
  StopLeftToCaller stop;
  StdioGuard stdio;
  if (Status st = stdio.open()) return st;
  ServeOptions options;
  options.input_fd = stdio.input();
  options.stop_fd = io::process_halt().fd;
  options.write = [](std::string_view line, int halt) { out::write_real_unless(line, halt); };
  return serve(std::move(protocol), options);
}

std::unique_ptr<cli::Command> mcp_command() {
  auto cmd = std::make_unique<cli::Command>("mcp", "Start the Model Context Protocol (MCP) server");
  cmd->run = [](cli::Command& self, const cli::Args&) -> Status {
    if (Status st = serve_stdio(self.root())) errout::write("MCP Server error: " + st->text() + "\n");
    // After a stop (or a failed read) a tool call may still run on serve's
    // detached worker, through this same command tree: the process ends
    // here rather than return through the tree while the worker uses it.
    exit_process(0);
  };
  return cmd;
}

}  // namespace rz::shell::mcp
