/*
 * Sets up connected stream sockets and reads length-prefixed frames from them with blocking calls,
 * both parts of a frame going through the same exact-length loop.
 */
#include "bench_streams.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vqbench {

// An end closed early must be set to -1, or it is closed twice.
connected_pair::~connected_pair() {
  if (reader >= 0) close(reader);
  if (writer >= 0) close(writer);
}

void connect_pair(connected_pair &pair, bool tcp) {
  if (!tcp) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    pair.reader = fds[0];
    pair.writer = fds[1];
    return;
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose; getsockname then stores the chosen port in addr for connect.
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &size) != 0)
    abort();
  pair.writer = socket(AF_INET, SOCK_STREAM, 0);
  // One thread suffices: the backlog completes the connection before accept runs.
  if (connect(pair.writer, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    abort();
  pair.reader = accept(listener, nullptr, nullptr);
  close(listener);
  const int on = 1;
  setsockopt(pair.writer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool read_exact(int fd, char *p_buf, size_t len) {
  while (len > 0) {
    ssize_t n = read(fd, p_buf, len);
    if (n < 0 && errno == EINTR) continue;
    // Bytes already read stay in p_buf, but their count is lost.
    if (n <= 0) return false;
    p_buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

size_t read_frame_two_reads(int fd, char *p_buf, size_t capacity) {
  uint32_t length = 0;
  if (!read_exact(fd, reinterpret_cast<char *>(&length), 4)) return 0;
  length = ntohl(length);
  // The length excludes its own field: 5 gives 9. A rejected length leaves its body unread.
  if (length == 0 || length > capacity || !read_exact(fd, p_buf, length)) return 0;
  return 4u + length;
}

}  // namespace vqbench
