// Feeds an arbitrary byte stream through a socket pair into vq_tcp_recdata,
// frame after frame until it returns 0, and checks what each call hands over.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vq_ip_util.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;  // stays within the socket buffer
  int fds[2];
  check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  int buffer = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  check(write(fds[1], data, size) == static_cast<ssize_t>(size));
  close(fds[1]);
  for (;;) {
    int length = -1;
    char *p_data = reinterpret_cast<char *>(1);
    const int type = vq_tcp_recdata(fds[0], &length, &p_data);
    check(type >= -128 && type <= 127);
    check(length >= 0);
    check((p_data == nullptr) == (length == 0));
    if (p_data != nullptr) {
      check(p_data[length] == '\0');
      free(p_data - 1);
    }
    if (type == 0) break;
  }
  close(fds[0]);
  return 0;
}
