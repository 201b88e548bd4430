// The CRC-32 and the images summed up.
#include "vq_image_summary.h"

#include <array>

namespace vq_record {

namespace {

constexpr uint32_t crc32_polynomial = 0xedb88320;  // zlib's, bits reflected

// Entry n is what eight single-bit steps make of byte value n, so crc32_update() needs one lookup
// per byte: 128 shifts down to 1 in seven steps, and the eighth gives the polynomial itself.
constexpr std::array<uint32_t, 256> make_crc32_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int bit = 0; bit < 8; bit++) c = c & 1 ? crc32_polynomial ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> crc32_table = make_crc32_table();

}  // namespace

uint32_t crc32_update(uint32_t crc, std::string_view bytes) {
  // Undoes the inversion the previous call returned with, so rows fed one at a time give the CRC
  // of their joined bytes.
  uint32_t c = ~crc;
  for (const char byte : bytes)
    c = crc32_table[(c ^ static_cast<unsigned char>(byte)) & 0xff] ^ (c >> 8);
  return ~c;
}

void image_tally::begin(std::string_view header) {
  current_ = image_summary{};
  current_.number = ++images_;
  current_.header.assign(header.data(), header.size());
  open_ = true;
}

const image_summary *image_tally::finish(bool partial) {
  open_ = false;
  // A separate copy, since take() may begin the next image in current_ before the caller reads
  // this one.
  done_ = std::move(current_);
  done_.partial = partial;
  return &done_;
}

const image_summary *image_tally::take(image_part part, std::string_view payload) {
  const image_summary *p_ended = nullptr;
  switch (part) {
    case image_part::header:
      // Must precede begin(), which overwrites current_.
      if (open_) p_ended = finish(true);
      begin(payload);
      break;
    case image_part::row:
      // Also after an end: a stray row then opens a new numbered image with an empty header.
      if (!open_) begin({});
      current_.rows++;
      current_.bytes += payload.size();
      current_.crc32 = crc32_update(current_.crc32, payload);
      break;
    case image_part::end:
      if (open_) p_ended = finish(false);
      break;
    case image_part::connection_end:
      if (open_) p_ended = finish(true);
      break;
    case image_part::other:
      break;
  }
  return p_ended;
}

}  // namespace vq_record
