// Typed message frames over a connected stream socket.
#include "vq_ip_util.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Lengths above this are reported as illegal, though still read.
constexpr uint32_t warn_length = VQ_MAX_LEGAL_LENGTH;

// Reads exactly len bytes from sock into p_buf. Returns len, or 0 when the
// peer closed the connection or a read failed (reported through perror);
// *p_got receives the bytes that did arrive. p_buf[0] is cleared first, so a
// read that fails at once leaves it 0.
int read_sock(int sock, char *p_buf, int len, int *p_got) {
  *p_got = 0;
  if (len <= 0) {
    printf("Implausible length %d requested!\n", len);
    return 0;
  }
  p_buf[0] = 0;
  int ist = 0;
  do {
    errno = 0;  // a close sets none: its report then reads "Success", not a stale error
    ssize_t got = read(sock, p_buf + ist, static_cast<size_t>(len - ist));
    if (got == 0) {
      perror("Connection in read_sock closed!");
      return 0;
    }
    if (got < 0) {
      perror("Read in read_sock failed!");
      return 0;
    }
    ist += static_cast<int>(got);
    *p_got = ist;
  } while (ist < len);
  return ist;
}

// One send call that never raises SIGPIPE; true when all count bytes went.
bool send_all_at_once(int sock, const void *p_bytes, size_t count) {
  ssize_t sent = send(sock, p_bytes, count, MSG_NOSIGNAL);
  return sent >= 0 && static_cast<size_t>(sent) == count;
}

}  // namespace

extern "C" int vq_tcp_senddata(int tcp_sock, int length, unsigned char mtype,
                               char *p_data) {
  uint32_t l0 = htonl(static_cast<uint32_t>(length) + 1u);
  if (!send_all_at_once(tcp_sock, &l0, sizeof l0)) puts("Header not written!");
  if (!send_all_at_once(tcp_sock, &mtype, 1)) puts("Message type not sent!");
  if (p_data != nullptr &&
      !send_all_at_once(tcp_sock, p_data, static_cast<size_t>(length)))
    puts("Data not written!");
  return 0;
}

extern "C" int vq_tcp_recdata(int tcp_conn, int *p_length, char **pp_data) {
  return vq_tcp_recdata_seen(tcp_conn, p_length, pp_data, nullptr);
}

extern "C" int vq_tcp_recdata_seen(int tcp_conn, int *p_length, char **pp_data,
                                   struct vq_frame_seen *p_seen) {
  vq_frame_seen ignored;
  vq_frame_seen &seen = p_seen ? *p_seen : ignored;
  seen = vq_frame_seen{};
  *p_length = 0;
  *pp_data = nullptr;
  uint32_t l0 = 0;
  const int header_read =
      read_sock(tcp_conn, reinterpret_cast<char *>(&l0), 4, &seen.header_bytes);
  memcpy(seen.header, &l0, sizeof seen.header);
  if (header_read != 4) return 0;
  const uint32_t length = ntohl(l0);
  seen.length_field = length;
  const int32_t signed_length = static_cast<int32_t>(length);
  if (length > warn_length)
    printf("Message l0 = 0x%x length = %d has illegal value!\n", l0, signed_length);
  if (signed_length <= 0) return 0;

  // Zeroed, so that a cut-short payload reads as zeros and untouched pages of
  // a huge announced block are never committed.
  char *p_block = static_cast<char *>(calloc(static_cast<size_t>(length) + 1u, 1));
  if (p_block == nullptr) {
    printf("No memory for a message of length %d!\n", signed_length);
    return 0;
  }
  read_sock(tcp_conn, p_block, signed_length, &seen.body_bytes);
  const int type = static_cast<signed char>(p_block[0]);
  *p_length = signed_length - 1;
  if (length == 1) {
    free(p_block);
    return type;
  }
  p_block[length] = '\0';
  *pp_data = p_block + 1;
  return type;
}
