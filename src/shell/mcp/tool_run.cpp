#include "shell/mcp/tool_run.h"

#include <exception>
#include <mutex>
#include <utility>

#include "core/exit.h"
#include "core/output.h"
#include "core/unified_config.h"
#include "shell/auth/commands.h"
#include "shell/mcp/tools.h"

namespace rz::shell::mcp {
namespace {

constexpr const char* kNoOutput = "Command executed successfully.";

std::mutex& tool_lock() {
  static std::mutex m;
  return m;
}

// Captures standard output for the length of one run; ends the capture on
// every path out, also when the run threw.
class Capture {
 public:
  Capture() : base_(out::depth()) {
    out::push();
    out::set_real_writes_captured(true);
  }
  ~Capture() { take(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Ends the capture and returns what it holds. Layers the run pushed and
  // left behind flow into it first.
  std::string take() {
    if (done_) return {};
    done_ = true;
    out::flush();
    out::set_real_writes_captured(false);
    while (out::depth() > base_ + 1) out::pop();
    return out::depth() > base_ ? out::pop_raw() : std::string();
  }

 private:
  size_t base_;
  bool done_ = false;
};

}  // namespace

ToolResult run_tool(cli::Command& root, const std::vector<std::string>& words,
                    const std::function<void()>& before_run) {
  std::lock_guard lock(tool_lock());
  if (before_run) {
    try {
      before_run();
    } catch (...) {
      // The refresh is best effort: the run goes on with what is stored.
    }
  }

  std::optional<std::string> failure;
  Capture capture;
  try {
    ExitAsThrow exit_unwinds;
    if (Status st = root.rerun(words)) failure = st->text();
  } catch (const ExitRequest& e) {
    if (e.status != 0) failure = "exit status " + std::to_string(e.status);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the command failed with an unknown exception";
  }
  std::string output = capture.take();

  if (failure) return ToolResult{*failure + "\n" + output, true};
  if (output.empty()) return ToolResult{kNoOutput, false};
  return ToolResult{std::move(output), false};
}

ToolHandler make_tool_handler(cli::Command& root, std::string path, std::function<void()> before_run) {
  return [&root, path = std::move(path), before_run = std::move(before_run)](const Json& arguments) {
    return run_tool(root, argument_words(path, arguments), before_run);
  };
}

bool token_expires_within(std::chrono::seconds margin, std::time_t now) {
  auto doc = unified::read_config();
  if (!doc) return false;
  auto expires_at = yaml::get_number(yaml::get_map(doc->root, unified::kGlobal), unified::kTokenExpiresAt);
  if (!expires_at) return false;
  return *expires_at <= static_cast<double>(now) + static_cast<double>(margin.count());
}

void refresh_token_if_expiring() {
  if (token_expires_within(std::chrono::seconds(60))) auth::refresh_token();
}

}  // namespace rz::shell::mcp
