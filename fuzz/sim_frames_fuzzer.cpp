// Feeds an arbitrary byte stream through a socket pair into the simulator's
// frame reader, frame after frame until it reads no frame, and splits each
// payload into words: whatever arrives is read within its limit, handed over
// whole or reported as what it is, and never read past.
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "sim_frames.h"
#include "test_support.h"

using vqtest::require;

namespace {

constexpr uint32_t fuzz_max_frame = 4096;  // a larger length field ends the client

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;  // stays within the socket buffer
  vqtest::fd_pair pair = vqtest::socket_pair(SOCK_STREAM);
  int buffer = 1 << 20;
  setsockopt(pair.b.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  const std::string stream(reinterpret_cast<const char *>(data), size);
  vqtest::write_all(pair.b.get(), stream);
  pair.b.reset();
  size_t consumed = 0;
  using kind = sim::client_frame::kind;
  for (;;) {
    const sim::client_frame f = sim::read_client_frame(pair.a.get(), fuzz_max_frame);
    if (f.what == kind::frame) {
      require(f.length >= 1 && f.length <= fuzz_max_frame);
      require(f.payload.size() == f.length - 1);
      require(stream.compare(consumed + 5, f.payload.size(), f.payload) == 0);
      require(f.type == static_cast<signed char>(stream[consumed + 4]));
      consumed += 4 + f.length;
      for (const std::string &word : sim::split_words(f.payload))
        require(word.size() <= f.payload.size());
      continue;
    }
    if (f.what == kind::cut) require(f.bytes == stream.substr(consumed));
    if (f.what == kind::closed) require(consumed == stream.size());
    if (f.what == kind::too_long) require(f.length > fuzz_max_frame);
    if (f.what == kind::bad_length)
      require(f.length == 0 || (f.length & 0x80000000u) != 0);
    require(f.what != kind::failed);
    break;
  }
  return 0;
}
