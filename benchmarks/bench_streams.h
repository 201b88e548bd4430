// Byte streams for the benchmarks: frames as bytes, connected socket pairs
// (Unix or loopback TCP) and the minimal frame readers that set the floor.
#ifndef VQ_BENCH_STREAMS_H
#define VQ_BENCH_STREAMS_H

#include <cstddef>
#include <string>

namespace vqbench {

std::string frame(unsigned char type, const std::string &payload);

struct connected_pair {
  int reader = -1, writer = -1;
  ~connected_pair();
};

// A connected pair: a Unix socket pair, or TCP over 127.0.0.1.
void connect_pair(connected_pair &pair, bool tcp);

// Writes all of data; false once the peer is gone.
bool write_all(int fd, const char *p_data, size_t size);

// Reads exactly len bytes; false at the end of the stream.
bool read_exact(int fd, char *p_buf, size_t len);

// The floor for this frame format: one read for the length field, one for the
// rest, into a buffer of the reader's own. Returns the frame's bytes, 0 at the end.
size_t read_frame_two_reads(int fd, char *p_buf, size_t capacity);

}  // namespace vqbench

#endif
