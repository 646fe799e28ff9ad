/*
 * Provides a loopback listener, an HTTP/1-style request reader, and RawServer, which serves one
 * connection at a time on its own thread. The connection being served is kept in client_ under
 * mu_, so send_now and the destructor can reach it from the test's thread. The stopping_ flag and
 * cv_ let the destructor cut a trickle short.
 */
#include "tests/fakes/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

namespace rz::fakes {

// Binding port 0 lets the kernel choose a port, which getsockname reads back. errno is saved
// before close can overwrite it.
int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    throw std::system_error(err, std::generic_category(), "listen on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Reads until the blank line, then until the body's length is complete. The head is lowercased
// only for the search; the returned text keeps its case. Skipping the 17 characters of
// "\r\ncontent-length:" in "...\r\nContent-Length: 5" leaves " 5", which stoul reads as 5. On
// early EOF, the partial text is returned.
std::string read_request(int c) {
  std::string seen;
  char buf[4096];
  size_t end = 0;
  auto more = [&] {
    const ssize_t got = ::read(c, buf, sizeof buf);
    if (got > 0) seen.append(buf, static_cast<size_t>(got));
    return got > 0;
  };
  while ((end = seen.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return seen;
  }
  std::string head = seen.substr(0, end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
  const size_t at = head.find("\r\ncontent-length:");
  const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
  while (seen.size() < end + 4 + length && more()) {
  }
  return seen;
}

RawServer::RawServer(std::vector<std::string> replies, Trickle trickle)
    : replies_(std::move(replies)), trickle_(trickle) {
  start();
}

RawServer::RawServer(Answers answers) : answers_(std::move(answers)) { start(); }

RawServer::~RawServer() {
  {
    std::lock_guard lock(mu_);
    // Setting stopping_ and notifying ends any trickle wait. Shutting fd_ makes accept fail, so
    // serve returns once the current connection ends.
    stopping_ = true;
  }
  cv_.notify_all();
  ::shutdown(fd_, SHUT_RDWR);
  {
    // A connection the client keeps waits for its next request.
    std::lock_guard lock(mu_);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  }
  thread_.join();
  ::close(fd_);
}

bool RawServer::send_now(const std::string& bytes) {
  std::lock_guard lock(mu_);
  return client_ >= 0 && ::write(client_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void RawServer::start() {
  fd_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

void RawServer::serve() {
  for (;;) {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    {
      std::lock_guard lock(mu_);
      // A connection accepted during stop is shut at once, so read_request sees EOF.
      if (stopping_) ::shutdown(c, SHUT_RDWR);
      client_ = c;
    }
    ++connections_;
    // With answer, the loop serves up to per_connection requests, or without limit when that is 0.
    // With replies, it serves one request per reply and then closes the connection.
    for (size_t i = 0;
         answers_.answer ? answers_.per_connection == 0 || i < answers_.per_connection : i < replies_.size();
         ++i) {
      const std::string seen = read_request(c);
      if (seen.empty()) break;
      ++requests_;
      std::optional<std::string> answer = answers_.answer ? answers_.answer(seen) : replies_[i];
      if (!answer) break;
      std::string reply = std::move(*answer);
      // late is prepended to each reply after the first, so its bytes arrive only after the
      // client's next request has been read.
      if (i > 0) reply.insert(0, answers_.late);
      if (::write(c, reply.data(), reply.size()) < 0) break;
      for (int n = 0; n < trickle_.bytes; ++n) {
        std::unique_lock lock(mu_);
        // wait_for returns true on stop, which ends the trickle.
        if (cv_.wait_for(lock, trickle_.every, [&] { return stopping_; }) || ::write(c, "t", 1) < 0) break;
      }
    }
    {
      std::lock_guard lock(mu_);
      client_ = -1;
    }
    ::close(c);
  }
}

}  // namespace rz::fakes
