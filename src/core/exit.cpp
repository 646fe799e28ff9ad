#include "core/exit.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/output.h"

namespace rz {
namespace {
std::mutex g_mu;
std::function<void()> g_steps;
bool g_ran = false;
thread_local int t_throw_depth = 0;
}  // namespace

void set_end_of_run_steps(std::function<void()> steps) {
  std::lock_guard lock(g_mu);
  g_steps = std::move(steps);
  g_ran = false;
}

void run_end_of_run_steps() {
  std::function<void()> steps;
  {
    std::lock_guard lock(g_mu);
    if (g_ran) return;
    g_ran = true;
    steps = std::move(g_steps);
  }
  if (steps) steps();
}

void exit_process(int status) {
  if (t_throw_depth > 0) throw ExitRequest{status};
  run_end_of_run_steps();
  out::flush();
  out::unwind_to(0);
  // Output that never arrived is a failure, whatever the command said. A
  // closed pipe (`| head`, an MCP client that hung up) is the reader's choice
  // and changes nothing.
  if (int err = out::real_write_error(); err != 0 && err != EPIPE && status == 0) {
    errout::write(std::string("Error: writing standard output: ") + std::strerror(err) + "\n");
    status = 1;
  }
  _exit(status);
}

ExitAsThrow::ExitAsThrow() { ++t_throw_depth; }
ExitAsThrow::~ExitAsThrow() { --t_throw_depth; }

}  // namespace rz
