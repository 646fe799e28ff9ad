/*
 * Runs a command tree in process with a controlled environment and captured output. The
 * constructor clears the settings variables, sets HOME and TZ through ScopedEnv objects held in
 * env_, turns colours off, and builds a fresh program root holding the tree. Each run prefixes the
 * root's name, captures both streams around rerun, and derives the exit status and the error text
 * without the banner. The destructor tears down in reverse so the environment is restored last.
 */
#include "tests/support/tree_bench.h"

#include <time.h>

#include "core/terminal.h"
#include "tests/support/capture.h"

namespace rz::test {
namespace {

// The banner is one coloured block ended by a blank line.
std::string without_banner(const std::string& err) {
  static constexpr std::string_view kStart = "\x1b[38;5;18m";
  static constexpr std::string_view kEnd = "\x1b[0m\n\n";
  // Error text that does not begin with the banner's colour, or that never ends the block, is
  // returned whole.
  if (err.rfind(kStart, 0) != 0) return err;
  const auto end = err.find(kEnd);
  return end == std::string::npos ? err : err.substr(end + kEnd.size());
}

}  // namespace

TreeBench::TreeBench(Options options) : options_(std::move(options)) {
  if (options_.settings != nullptr) {
    // Going through set_env makes every removed variable come back when the bench dies.
    for (const std::string& name : options_.settings->variables()) set_env(name, std::nullopt);
  }
  set_env("HOME", home.path());
  set_env("TZ", "UTC");
  ::tzset();
  term::set_colors_for_test(false);
  cli::clear_initializers();
  program_ = std::make_unique<cli::Command>("ruridez-evu", "A unified CLI");
  tree_root_ = &program_->add(options_.make_root());
}

TreeBench::~TreeBench() {
  // Initialisers and the program go before env_ is cleared; tzset then re-reads the restored TZ.
  cli::clear_initializers();
  program_.reset();
  env_.clear();
  ::tzset();
}

void TreeBench::set_env(const std::string& name, std::optional<std::string> value) {
  env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
}

TreeRun TreeBench::run(const std::vector<std::string>& path, const std::vector<std::string>& args) {
  std::vector<std::string> all = path;
  all.insert(all.end(), args.begin(), args.end());
  all.insert(all.end(), options_.connect_args.begin(), options_.connect_args.end());
  return run_bare(all);
}

TreeRun TreeBench::run_bare(const std::vector<std::string>& args) {
  // The line starts with the tree root's name, as the program would see it below its own root.
  std::vector<std::string> line = {tree_root_->name()};
  line.insert(line.end(), args.begin(), args.end());
  TreeRun r;
  {
    CaptureStderr err;
    CaptureStdout out;
    r.status = program_->rerun(line);
    r.out = out.take();
    r.err = err.text();
  }
  // A status that tests false gives exit status 0.
  r.exit_status = r.status ? r.status->exit_status() : 0;
  r.err_after_banner = without_banner(r.err);
  return r;
}

}  // namespace rz::test
