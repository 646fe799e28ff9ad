#include "tests/fakes/connections.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace rz::fakes {

namespace {

// Calls `f` with each connected socket of this process whose local port is
// `port`, and the port of its peer.
template <class F>
void each_accepted(int port, F f) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (local.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port) != port) continue;
    // The listening socket has no peer; only accepted connections do.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    f(static_cast<int>(fd), ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port));
  }
  ::closedir(dir);
}

}  // namespace

void shutdown_accepted(int port) {
  each_accepted(port, [](int fd, int) { ::shutdown(fd, SHUT_RDWR); });
}

void close_accepted(int port, int peer_port) {
  each_accepted(port, [peer_port](int fd, int peer) {
    if (peer != peer_port) return;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    ::dup3(null, fd, O_CLOEXEC);
    ::close(null);
  });
}

}  // namespace rz::fakes
