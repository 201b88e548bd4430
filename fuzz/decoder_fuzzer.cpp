// The frame decoder fed bytes directly, without a socket: frame after frame,
// each takes its length field's bytes, every shorter piece of it decodes as
// "more" with what that piece holds, and the bytes after it change nothing.
#include <algorithm>
#include <cstdint>

#include "test_support.h"
#include "vq_ip_util.h"

using vqtest::require;

namespace {

constexpr uint32_t top_bit = 0x80000000u;

// A frame's first k bytes: a frame still to come, seen as far as they go.
void require_partial(const char *p_frame, size_t k, const vq_decoded_frame &whole) {
  vq_decoded_frame part;
  require(vq_decode_frame(p_frame, k, &part) == VQ_DECODE_MORE);
  require(part.size == k);
  require(part.seen.header_bytes == static_cast<int>(std::min<size_t>(k, 4)));
  require(part.seen.body_bytes == (k > 4 ? static_cast<int>(k - 4) : 0));
  if (k < 4) return;
  require(part.seen.length_field == whole.seen.length_field);
  require(part.length_warning == whole.length_warning);
  require(part.payload_length == whole.payload_length);
  require(part.type == (k > 4 ? whole.type : 0));
}

// One frame at p (rest bytes follow it); returns the bytes it takes, or 0
// at the stream's end.
size_t require_frame(const char *p, size_t rest) {
  vq_decoded_frame whole;
  const int status = vq_decode_frame(p, rest, &whole);
  if (status == VQ_DECODE_MORE) {
    require(whole.size == rest);
    require(whole.seen.header_bytes == static_cast<int>(std::min<size_t>(rest, 4)));
    return 0;
  }
  const uint32_t field = whole.seen.length_field;
  require(whole.seen.header_bytes == 4);
  require(whole.length_warning == (field > VQ_MAX_LEGAL_LENGTH ? 1 : 0));
  if (status == VQ_DECODE_NO_FRAME) {
    require(field == 0 || (field & top_bit) != 0);
    require(whole.size == 4 && whole.seen.body_bytes == 0);
    return 0;
  }
  require(status == VQ_DECODE_FRAME);
  require(field != 0 && (field & top_bit) == 0 && whole.size == 4 + size_t{field});
  require(whole.seen.body_bytes == static_cast<int>(field));
  require(whole.type == static_cast<signed char>(p[4]));
  require(whole.payload_length == static_cast<int>(field) - 1);
  require(whole.p_payload == (field > 1 ? p + 5 : nullptr));
  for (size_t k = 0; k < std::min<size_t>(whole.size, 8); k++)
    require_partial(p, k, whole);
  require_partial(p, whole.size - 1, whole);
  return whole.size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto *p_stream = reinterpret_cast<const char *>(data);
  size_t at = 0;
  while (const size_t taken = require_frame(p_stream + at, size - at)) at += taken;
  return 0;
}
