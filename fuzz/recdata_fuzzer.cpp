// Feeds an arbitrary byte stream through a socket pair into vq_tcp_recdata,
// frame after frame until it returns 0, and checks what each call hands over.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "test_support.h"
#include "vq_ip_util.h"

using vqtest::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;  // stays within the socket buffer
  vqtest::fd_pair pair = vqtest::socket_pair(SOCK_STREAM);
  int buffer = 1 << 20;
  setsockopt(pair.b.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  vqtest::write_all(pair.b.get(),
                    std::string(reinterpret_cast<const char *>(data), size));
  pair.b.reset();
  for (;;) {
    int length = -1;
    char *p_data = reinterpret_cast<char *>(1);
    const int type = vq_tcp_recdata(pair.a.get(), &length, &p_data);
    require(type >= -128 && type <= 127);
    require(length >= 0);
    require((p_data == nullptr) == (length == 0));
    if (p_data != nullptr) {
      require(p_data[length] == '\0');
      free(p_data - 1);
    }
    if (type == 0) break;
  }
  return 0;
}
