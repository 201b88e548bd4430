// The last image as 8-bit gray, and its PNG bytes.
#include "vq_live_image.h"

#include <array>

namespace vq_live {

namespace {

constexpr size_t stored_block_max = 65535;  // bytes of one stored deflate block
constexpr uint32_t adler_base = 65521;

const std::array<uint32_t, 256> &crc_table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

uint32_t crc32_of(const std::string &bytes, size_t from) {
  uint32_t c = 0xffffffffu;
  for (size_t i = from; i < bytes.size(); i++)
    c = crc_table()[(c ^ static_cast<unsigned char>(bytes[i])) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

void put_u32(std::string &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((v >> shift) & 0xff);
}

// One chunk: length, type, data, CRC of type and data.
void put_chunk(std::string &out, const char *p_type, const std::string &data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  const size_t type_at = out.size();
  out += p_type;
  out += data;
  put_u32(out, crc32_of(out, type_at));
}

// The rows, each behind filter byte 0, as a zlib stream of stored blocks.
std::string zlib_stored(const gray_image &image) {
  std::string raw;
  const size_t width = static_cast<size_t>(image.width);
  raw.reserve((width + 1) * static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; y++) {
    raw += '\0';
    raw.append(reinterpret_cast<const char *>(image.pixels.data()) + width * y, width);
  }
  std::string z = "\x78\x01";
  for (size_t at = 0; at < raw.size() || at == 0; at += stored_block_max) {
    const size_t n =
        raw.size() - at < stored_block_max ? raw.size() - at : stored_block_max;
    z += static_cast<char>(at + n >= raw.size() ? 1 : 0);  // the last block
    z += static_cast<char>(n & 0xff);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xff);
    z += static_cast<char>((~n >> 8) & 0xff);
    z.append(raw, at, n);
    if (raw.empty()) break;
  }
  uint32_t a = 1, b = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % adler_base;
    b = (b + a) % adler_base;
  }
  put_u32(z, (b << 16) | a);
  return z;
}

}  // namespace

void last_image::publish(std::shared_ptr<const gray_image> image) {
  std::lock_guard<std::mutex> hold(lock_);
  image_.swap(image);
}  // the old image is released here, outside no one's way but this thread's

std::shared_ptr<const gray_image> last_image::get() const {
  std::lock_guard<std::mutex> hold(lock_);
  return image_;
}

uint8_t display_value(unsigned sample, sample_format pixel, int bits) {
  if (pixel == sample_format::u8) return static_cast<uint8_t>(sample);
  const unsigned top = bits > 0 && bits < 16 ? (1u << bits) - 1 : 0xffffu;
  if (sample >= top) return 255;
  return static_cast<uint8_t>(sample * 255u / top);
}

void live_sink::begin(const vq_images::image_info &info) {
  p_building_ = std::make_unique<gray_image>();
  p_building_->number = info.number;
  p_building_->header = info.header;
}

void live_sink::row(std::string_view bytes, size_t) {
  if (!p_building_) return;
  gray_image &g = *p_building_;
  const size_t sample = vq_codec::sample_bytes(pixel_);
  if (g.height == 0) g.width = static_cast<int>(bytes.size() / sample);
  const size_t width = static_cast<size_t>(g.width);
  if (width == 0 || g.pixels.size() + width > max_pixels) return;
  for (size_t x = 0; x < width; x++) {
    unsigned value = 0;
    const size_t at = x * sample;
    if (at + sample <= bytes.size()) {
      const auto byte = [&](size_t i) {
        return static_cast<unsigned char>(bytes[at + i]);
      };
      if (pixel_ == sample_format::u8) value = byte(0);
      if (pixel_ == sample_format::u16le) value = byte(0) | byte(1) << 8;
      if (pixel_ == sample_format::u16be) value = byte(0) << 8 | byte(1);
    }
    g.pixels.push_back(display_value(value, pixel_, bits_));
  }
  g.height++;
}

void live_sink::end(const vq_images::image_done &image) {
  if (!p_building_) return;
  if (!image.partial && p_building_->height > 0) where_.publish(std::move(p_building_));
  p_building_.reset();
}

std::string encode_png(const gray_image &image) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, static_cast<uint32_t>(image.width));
  put_u32(header, static_cast<uint32_t>(image.height));
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit gray, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", zlib_stored(image));
  put_chunk(png, "IEND", "");
  return png;
}

}  // namespace vq_live
