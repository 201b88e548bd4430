// Prints what the framing routine makes of the bytes on standard input, one
// line per call until one returns 0: the type it returned, the length field,
// the header and body bytes that arrived and the payload bytes that arrived,
// in hex, after "= " (the routine prints its own lines on the same stream),
// for the Python package's tests, which hold its reader to it.
#include <cstdio>
#include <cstdlib>

#include "vq_ip_util.h"

int main() {
  for (;;) {
    int length = 0;
    char *p_data = nullptr;
    vq_frame_seen seen;
    const int type = vq_tcp_recdata_seen(0, &length, &p_data, &seen);
    printf("= %d %u %d %d ", type, seen.length_field, seen.header_bytes, seen.body_bytes);
    for (int i = 0; p_data && i < seen.body_bytes - 1; i++)
      printf("%02x", static_cast<unsigned char>(p_data[i]));
    printf("\n");
    if (p_data) free(p_data - 1);
    if (type == 0) return 0;
  }
}
