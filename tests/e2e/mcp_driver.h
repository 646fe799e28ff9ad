#pragma once
// Drives `<program> mcp` as a child process over pipes, the way an MCP
// client does: newline-delimited JSON-RPC on its standard input and output.
// Standard error is drained on a thread so the child never blocks on it.
// Every wait is bounded; a test that waits too long fails instead of hanging.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/runner.h"
#include "tests/support/scoped.h"

namespace rz::test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class McpChild {
 public:
  // Starts `binary mcp` with HOME set to a fresh directory (or `home`), a
  // minimal environment as run_binary gives (the sanitizers' options too) and
  // `env`.
  explicit McpChild(const std::string& binary, std::vector<std::pair<std::string, std::string>> env = {},
                    std::string home = {}) {
    if (home.empty()) {
      home_dir_ = std::make_unique<TempDir>("rz-mcp-");
      home = home_dir_->path();
    }
    home_ = home;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) std::abort();
    std::vector<std::string> envs = {"HOME=" + home, "PATH=/usr/local/bin:/usr/bin:/bin", "TZ=UTC"};
    for (auto& [k, v] : sanitizer_options()) envs.push_back(k + "=" + v);
    bool auth_url_given = false;
    for (auto& [k, v] : env) {
      envs.push_back(k + "=" + v);
      auth_url_given = auth_url_given || k == "TAVRI_AUTH_URL";
    }
    // Nothing reaches a real identity provider.
    if (!auth_url_given) envs.push_back("TAVRI_AUTH_URL=http://127.0.0.1:9");
    // Built before fork: the child of a threaded process may only make
    // async-signal-safe calls.
    std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>("mcp"), nullptr};
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(binary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_thread_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        std::lock_guard l(mu_);
        err_.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    });
  }

  ~McpChild() {
    close_stdin();
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (stderr_thread_.joinable()) stderr_thread_.join();
    if (stdout_ >= 0) ::close(stdout_);
  }

  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "write to the server failed";
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void send(const Json& message) { send_raw(message.dump() + "\n"); }

  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The next line of standard output (without its newline), or nullopt at
  // end of output or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      raw_.append(buf, static_cast<size_t>(n));
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads `n` bytes of standard output, no more (fewer at its end or after
  // `limit`); read_line goes on from there. Returns how many it read.
  size_t read_bytes(size_t n, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t got = 0;
    while (got < n) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{stdout_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      char buf[65536];
      ssize_t m = ::read(stdout_, buf, std::min(sizeof buf, n - got));
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) break;
      raw_.append(buf, static_cast<size_t>(m));
      pending_.append(buf, static_cast<size_t>(m));
      got += static_cast<size_t>(m);
    }
    return got;
  }

  // The next message; a line that is not JSON fails the test.
  Json read_message(std::chrono::milliseconds limit = 20s) {
    auto line = read_line(limit);
    if (!line) {
      ADD_FAILURE() << "no reply from the server; stderr:\n" << err();
      return Json();
    }
    Json j = Json::parse(*line, nullptr, false);
    if (j.is_discarded()) ADD_FAILURE() << "not a JSON line on standard output: " << *line;
    return j;
  }

  Json request(const std::string& method, Json params = nullptr) {
    Json m{{"jsonrpc", "2.0"}, {"id", ++next_id_}, {"method", method}};
    if (!params.is_null()) m["params"] = std::move(params);
    send(m);
    Json reply = read_message();
    EXPECT_EQ(reply.value("id", Json()), next_id_) << reply.dump();
    return reply;
  }

  void initialize(const std::string& version = "2025-06-18") {
    Json r = request("initialize", {{"protocolVersion", version},
                                    {"capabilities", Json::object()},
                                    {"clientInfo", {{"name", "e2e"}, {"version", "0"}}}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }

  // tools/call; returns the result object.
  Json call(const std::string& tool, Json arguments = Json::object()) {
    Json r = request("tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.value("result", Json());
  }

  static std::string text_of(const Json& result) {
    if (!result.contains("content") || result["content"].empty()) return {};
    return result["content"][0].value("text", "");
  }
  static bool is_error(const Json& result) { return result.value("isError", false); }

  // Waits for the child to exit; nullopt when it did not within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s) {
    if (exit_status_) return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return exit_status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Everything still on standard output until it closes (bounded).
  void drain_stdout(std::chrono::milliseconds limit = 20s) {
    while (read_line(limit)) {
    }
    pending_.clear();
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // Waits until the pipe of the server's standard output is full but for a
  // page at most (a reply ending part-way through a page leaves the rest of
  // it unused), so that the server's next write waits for us. False after
  // `limit`.
  bool wait_stdout_full(std::chrono::milliseconds limit = 20s) {
    const int full = ::fcntl(stdout_, F_GETPIPE_SZ) - PIPE_BUF;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int unread = 0; ::ioctl(stdout_, FIONREAD, &unread) == 0 && unread < full;) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return full > 0;
  }

  const std::string& raw_stdout() const { return raw_; }
  std::string err() {
    std::lock_guard l(mu_);
    return err_;
  }
  const std::string& home() const { return home_; }

 private:
  std::unique_ptr<TempDir> home_dir_;
  std::string home_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string pending_;
  std::string raw_;
  std::thread stderr_thread_;
  std::mutex mu_;
  std::string err_;
  std::optional<int> exit_status_;
  int next_id_ = 0;
};

inline std::string env_or_fail(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) ADD_FAILURE() << name << " is not set (run the test through ctest)";
  return v ? v : "";
}

}  // namespace rz::test
