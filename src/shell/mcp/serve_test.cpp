#include "shell/mcp/serve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/fdio.h"
#include "rpc/run_cancel.h"

namespace rz::shell::mcp {
namespace {

using namespace std::chrono_literals;

// A one-shot gate a tool handler can wait on.
class Gate {
 public:
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
  }
  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::string call(int id, const std::string& tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         tool + "\"}}\n";
}
std::string ping(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"ping"})"
         "\n";
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    ASSERT_GT(n, 0);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Runs serve on its own thread over pipes and collects the reply lines.
class Served {
 public:
  // Replies are collected, or handed to `write` when given.
  explicit Served(std::shared_ptr<Protocol> protocol, std::function<void(std::string_view, int)> write = {}) {
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    ServeOptions o;
    o.input_fd = in_[0];
    o.stop_fd = stop_[0];
    o.write = write ? std::move(write) : [this](std::string_view line, int) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
    done_ = std::async(std::launch::async, [p = std::move(protocol), o] { return serve(p, o); });
  }
  ~Served() {
    close_input();
    stop();
    if (done_.valid()) done_.wait();
    for (int fd : {in_[0], stop_[0], stop_[1]}) ::close(fd);
  }
  void send(std::string_view s) { write_all(in_[1], s); }
  void close_input() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  void stop() { [[maybe_unused]] auto n = ::write(stop_[1], "s", 1); }
  // Waits for serve to return (bounded, so a hang fails instead of blocking).
  Status finish() {
    EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
    return done_.get();
  }
  // Until the reader has taken every byte sent so far.
  void wait_until_read() {
    int pending = 1;
    for (int i = 0; i < 1000 && pending > 0; ++i) {
      ::ioctl(in_[0], FIONREAD, &pending);
      if (pending > 0) std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);  // and has queued what it read
  }
  std::vector<Json> replies() {
    std::lock_guard l(mu_);
    std::vector<Json> out;
    for (const auto& line : lines_) {
      EXPECT_EQ(line.find('\n'), line.size() - 1) << "one message per line";
      out.push_back(Json::parse(line));
    }
    return out;
  }
  bool wait_replies(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return lines_.size() >= n; });
  }

 private:
  int in_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::future<Status> done_;
};

std::vector<Json> ids_of(const std::vector<Json>& replies) {
  std::vector<Json> ids;
  for (const Json& r : replies) ids.push_back(r["id"]);
  return ids;
}

TEST(Serve, AnswersEverythingReadBeforeTheEndOfInputInOrder) {
  auto p = std::make_shared<Protocol>(kServerName, kServerVersion);
  p->add_tool({"t", "", Json::object(), [](const Json&) { return ToolResult{"out", false}; }});
  Served s(p);
  // Several messages in one write, a blank line, a CRLF line, garbage, and
  // a last line without its newline.
  s.send(call(1, "t") + ping(2) + "\n   \n" +
         R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
         "\r\n" +
         "{garbage\n" + R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  s.close_input();
  EXPECT_FALSE(s.finish());
  auto r = s.replies();
  EXPECT_EQ(ids_of(r), (std::vector<Json>{1, 2, 3, nullptr, 5}));
  EXPECT_EQ(r[0]["result"]["content"][0]["text"], "out");
  EXPECT_EQ(r[3]["error"]["code"], kParseError);
}

// Both the reader and an idle worker read the input, so the end of input
// can be read by either while the other is about to wait: served many times
// over, a lost wake-up shows as a finish that never comes.
TEST(Serve, EndOfInputAfterARequestFinishesWhicheverThreadReadsIt) {
  auto p = std::make_shared<Protocol>(kServerName, kServerVersion);
  for (int i = 0; i < 300 && !HasFailure(); ++i) {
    Served s(p);
    s.send(ping(1));
    ASSERT_TRUE(s.wait_replies(1));
    s.close_input();
    EXPECT_FALSE(s.finish()) << "round " << i;
  }
}

TEST(Serve, RunsOneRequestAtATimeInArrivalOrder) {
  auto p = std::make_shared<Protocol>(kServerName, kServerVersion);
  Gate started, release;
  std::atomic<int> running{0}, most{0};
  p->add_tool({"slow", "", Json::object(), [&](const Json&) {
                 most = std::max(most.load(), ++running);
                 started.open();
                 release.wait();
                 --running;
                 return ToolResult{"slow", false};
               }});
  p->add_tool({"fast", "", Json::object(), [&](const Json&) {
                 most = std::max(most.load(), ++running);
                 --running;
                 return ToolResult{"fast", false};
               }});
  Served s(p);
  s.send(call(1, "slow") + call(2, "fast") + ping(3));
  ASSERT_TRUE(started.wait_for(10s));
  s.wait_until_read();
  EXPECT_TRUE(s.replies().empty()) << "nothing overtakes the running call";
  release.open();
  ASSERT_TRUE(s.wait_replies(3));
  EXPECT_EQ(ids_of(s.replies()), (std::vector<Json>{1, 2, 3}));
  EXPECT_EQ(most, 1);
}

// A "slow" tool that waits until released, as a call waits for a silent
// service (its run's cancellation releases it too, as it ends a call), and
// a "fast" one that counts its calls. Shared with the tools' handlers, so a
// run still going after its test (a detached worker) never touches freed
// memory.
struct SlowAndFast : std::enable_shared_from_this<SlowAndFast> {
  Gate started, release;
  std::atomic<int> fast_calls{0};
  std::atomic<int> slow_cancelled{0};

  std::shared_ptr<Protocol> protocol() {
    auto p = std::make_shared<Protocol>(kServerName, kServerVersion);
    auto self = shared_from_this();
    p->add_tool({"slow", "", Json::object(), [self](const Json&) {
                   const rpc::JoinedRun call = rpc::join_current_run([self] {
                     ++self->slow_cancelled;
                     self->release.open();
                   });
                   self->started.open();
                   self->release.wait();
                   return ToolResult{"slow", false};
                 }});
    p->add_tool({"fast", "", Json::object(), [self](const Json&) {
                   ++self->fast_calls;
                   return ToolResult{"fast", false};
                 }});
    return p;
  }
};

std::string cancel(const std::string& id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}\n";
}

// Cancelled requests are never answered: a queued one is dropped, the
// running one has its calls ended and its reply dropped, and the request
// behind it is served without anyone releasing the slow tool. A
// cancellation of a request already answered, or of one never sent, changes
// nothing.
TEST(Serve, CancelledRequestsAreNeverAnswered) {
  auto tools = std::make_shared<SlowAndFast>();
  auto p = tools->protocol();
  Served s(p);
  s.send(call(1, "slow"));
  ASSERT_TRUE(tools->started.wait_for(10s));
  s.send(call(2, "fast") + cancel("2") + cancel("1") + ping(3));
  ASSERT_TRUE(s.wait_replies(1));
  EXPECT_EQ(ids_of(s.replies()), (std::vector<Json>{3}));
  EXPECT_EQ(tools->slow_cancelled, 1);
  s.send(cancel("3") + cancel("\"nobody\"") + call(4, "fast"));
  s.close_input();
  EXPECT_FALSE(s.finish());
  EXPECT_EQ(ids_of(s.replies()), (std::vector<Json>{3, 4}));
  EXPECT_EQ(tools->fast_calls, 1);
  EXPECT_EQ(tools->slow_cancelled, 1);
}

TEST(Serve, StopReturnsAtOnceAndNothingIsWrittenAfterwards) {
  auto tools = std::make_shared<SlowAndFast>();
  auto p = tools->protocol();
  auto s = std::make_unique<Served>(p);
  s->send(ping(1));
  ASSERT_TRUE(s->wait_replies(1));
  s->send(call(2, "slow") + call(3, "fast"));
  ASSERT_TRUE(tools->started.wait_for(10s));
  s->stop();  // input still open, a call still running
  EXPECT_FALSE(s->finish());
  tools->release.open();
  std::this_thread::sleep_for(100ms);  // give the detached run time to (not) answer
  EXPECT_EQ(ids_of(s->replies()), (std::vector<Json>{1}));
  EXPECT_EQ(tools->fast_calls, 0);
}

// A reply far larger than a pipe or socket buffers is being written when the
// server stops. A client that goes on reading gets it whole; one that takes
// nothing does not hold the stop up past the writer's idle limit, and what
// it finds stays cut short. Either way the request queued behind the reply
// is dropped.
TEST(Serve, AtAStopAReplyBeingReadIsFinishedAndOneNotReadIsGivenUp) {
  struct Output {
    const char* name;
    int (*open)(int ends[2]);
  };
  const Output outputs[] = {
      {"pipe", [](int ends[2]) { return ::pipe2(ends, O_CLOEXEC); }},
      {"socket", [](int ends[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends); }},
  };
  const std::string text(4 << 20, 'x');  // far more than either buffers
  for (const Output& output : outputs) {
    for (const bool reads_on : {false, true}) {
      SCOPED_TRACE(std::string(output.name) + (reads_on ? ", client reads on" : ", client takes nothing"));
      int ends[2];
      ASSERT_EQ(output.open(ends), 0);
      auto p = std::make_shared<Protocol>(kServerName, kServerVersion);
      p->add_tool({"big", "", Json::object(), [&](const Json&) { return ToolResult{text, false}; }});
      Gate writing;
      // A client that reads must be able to start within the idle limit on
      // a loaded machine; the limit itself is measured where nobody reads.
      const auto idle = reads_on ? 5s : 300ms;
      Served s(p, [&](std::string_view line, int halt) {
        writing.open();
        io::write_all_unless(ends[1], line, {halt, idle});
      });
      s.send(call(1, "big") + ping(2));
      ASSERT_TRUE(writing.wait_for(10s));
      const auto stopped_at = std::chrono::steady_clock::now();
      s.stop();
      // The client reads only once the stop is under way.
      std::string got;
      std::thread client;
      if (reads_on) {
        client = std::thread([&] {
          char buf[65536];
          while (got.find('\n') == std::string::npos) {
            ssize_t n = ::read(ends[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
          }
        });
      }
      EXPECT_FALSE(s.finish());
      if (!reads_on) {
        // Given up once the idle limit has passed, and not much later.
        const auto took = std::chrono::steady_clock::now() - stopped_at;
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 2s);
      }
      std::this_thread::sleep_for(100ms);  // time for a reply that must not come
      ::close(ends[1]);                    // the client reads to the end
      if (client.joinable()) client.join();
      ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
      char buf[65536];
      for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
      ::close(ends[0]);
      if (reads_on) {
        ASSERT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << "one reply, and only that";
        ASSERT_EQ(got.back(), '\n');
        EXPECT_EQ(Json::parse(got)["result"]["content"][0]["text"], text);
      } else {
        EXPECT_LT(got.size(), text.size());
        EXPECT_EQ(got.find('\n'), std::string::npos) << "cut short, and nothing after it";
      }
    }
  }
}

TEST(Serve, ReadFailureIsAServingError) {
  auto p = std::make_shared<Protocol>(kServerName, kServerVersion);
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ServeOptions o;
  o.input_fd = dir;
  o.write = [](std::string_view, int) {};
  Status st = serve(p, o);
  ::close(dir);
  ASSERT_TRUE(st);
  EXPECT_NE(st->text().find("read standard input"), std::string::npos) << st->text();
}

TEST(Serve, LargeMessagesBothWays) {
  auto p = std::make_shared<Protocol>(kServerName, kServerVersion);
  p->add_tool({"big", "", Json::object(), [](const Json& args) {
                 // Echo the (large) argument back twice as long.
                 std::string v = args["v"].get<std::string>();
                 return ToolResult{v + v, false};
               }});
  Served s(p);
  std::string value(700 * 1024, 'x');
  value[1000] = 'y';
  Json req{{"jsonrpc", "2.0"},
           {"id", 1},
           {"method", "tools/call"},
           {"params", {{"name", "big"}, {"arguments", {{"v", value}}}}}};
  std::thread writer([&] { s.send(req.dump() + "\n"); });
  ASSERT_TRUE(s.wait_replies(1));
  writer.join();
  EXPECT_EQ(s.replies()[0]["result"]["content"][0]["text"], value + value);
}

}  // namespace
}  // namespace rz::shell::mcp

namespace rz::shell::mcp {
namespace {

// A client that writes all its requests before it reads any reply: while one
// reply is being written, the reader must go on taking input, or the client
// and the server both wait on a full pipe. The whole exchange takes well
// under 2 s even instrumented for ThreadSanitizer; only a reader that stopped
// taking input reaches the bounds.
TEST(Serve, KeepsReadingWhileAReplyIsBeingWritten) {
  auto p = std::make_shared<Protocol>(kServerName, kServerVersion);
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  Gate all_sent;
  Gate first_write;
  std::atomic<bool> reader_kept_up{false};
  std::atomic<int> written{0};
  ServeOptions o;
  o.input_fd = in[0];
  o.write = [&](std::string_view, int) {
    if (written++ == 0) {
      first_write.open();
      // The client reads nothing until it has sent everything.
      reader_kept_up = all_sent.wait_for(60s);
    }
  };
  auto done = std::async(std::launch::async, [&] { return serve(p, o); });
  write_all(in[1], ping(0));
  ASSERT_TRUE(first_write.wait_for(10s));
  std::thread client([&] {
    std::string many;
    for (int i = 1; i <= 20000; ++i) many += ping(i);  // far more than a pipe holds
    write_all(in[1], many);
    all_sent.open();
    ::close(in[1]);
  });
  EXPECT_EQ(done.wait_for(120s), std::future_status::ready);
  client.join();
  EXPECT_FALSE(done.get());
  ::close(in[0]);
  EXPECT_TRUE(reader_kept_up);
  EXPECT_EQ(written, 20001);
}

}  // namespace
}  // namespace rz::shell::mcp
