// The buffered frame reader, owned and lent payloads, against the two-read
// routine: any byte stream, cut into pieces by the input's first two bytes,
// must give the same calls, the same views of the wire and the same
// messages through all three; and the frame decoder, fed the whole stream,
// the same calls (unless a huge announced block could not be had).
#include <cstdint>
#include <string>

#include "test_support.h"

using vqtest::receive_path;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 4096) return 0;  // at most a few hundred pieces
  const std::vector<size_t> sizes = {size_t{data[0]} * 16 + 1, size_t{data[1]} + 8};
  const vqtest::bytes stream(reinterpret_cast<const char *>(data) + 2, size - 2);
  const std::vector<vqtest::bytes> pieces = vqtest::cut_into(stream, sizes);
  const vqtest::receive_log two = vqtest::receive_stream(receive_path::two_reads, pieces);
  vqtest::require(two == vqtest::receive_stream(receive_path::buffered, pieces));
  vqtest::require(two == vqtest::receive_stream(receive_path::lent, pieces));
  if (two.printed.find("No memory") == std::string::npos)
    vqtest::require(two.calls == vqtest::decode_stream(stream).calls);
  return 0;
}
