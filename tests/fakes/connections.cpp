#include "tests/fakes/connections.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace rz::fakes {

namespace {

// Which end of a connection a port names.
enum class End : bool { Local, Peer };

// Calls `f` with each connected socket of this process whose local port (or
// its peer's) is `port`, and the port of its peer.
template <class F>
void each_connected(int port, End end, F f) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    char* stop = nullptr;
    const long fd = std::strtol(entry->d_name, &stop, 10);
    if (stop == entry->d_name || *stop != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (local.ss_family != AF_INET) continue;
    // A listening socket has no peer; only connected ones do.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    const int local_port = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    const int peer_port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    if ((end == End::Local ? local_port : peer_port) != port) continue;
    f(static_cast<int>(fd), peer_port);
  }
  ::closedir(dir);
}

}  // namespace

void shutdown_accepted(int port) {
  each_connected(port, End::Local, [](int fd, int) { ::shutdown(fd, SHUT_RDWR); });
}

void close_accepted(int port, int peer_port) {
  each_connected(port, End::Local, [peer_port](int fd, int peer) {
    if (peer != peer_port) return;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    ::dup3(null, fd, O_CLOEXEC);
    ::close(null);
  });
}

bool accepted_gone(int port, int peer_port) {
  bool gone = false;
  each_connected(port, End::Local, [&](int fd, int peer) {
    if (peer != peer_port) return;
    // Readable bytes may be the next request; only the end counts.
    pollfd p{fd, POLLRDHUP, 0};
    gone = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  });
  return gone;
}

int connections_to(int port) {
  int n = 0;
  each_connected(port, End::Peer, [&](int, int) { ++n; });
  return n;
}

}  // namespace rz::fakes
