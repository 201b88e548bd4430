// Byte streams for the benchmarks: connected socket pairs (Unix or loopback
// TCP) and the minimal frame reader that sets the floor. Frames as bytes and
// writing them come from the test-support module.
#ifndef VQ_BENCH_STREAMS_H
#define VQ_BENCH_STREAMS_H

#include <cstddef>
#include <string>

namespace vqbench {

struct connected_pair {
  int reader = -1, writer = -1;
  ~connected_pair();
};

// A connected pair: a Unix socket pair, or TCP over 127.0.0.1.
void connect_pair(connected_pair &pair, bool tcp);

// Reads exactly len bytes; false at the end of the stream.
bool read_exact(int fd, char *p_buf, size_t len);

// The floor for this frame format: one read for the length field, one for the
// rest, into a buffer of the reader's own. Returns the frame's bytes, 0 at the end.
size_t read_frame_two_reads(int fd, char *p_buf, size_t capacity);

}  // namespace vqbench

#endif
