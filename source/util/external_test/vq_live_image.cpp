// The last image as 8-bit gray, and its PNG bytes.
#include "vq_live_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vq_clock.h"
#include "vq_image_stack.h"

namespace vq_live {

namespace {

// Turns rows of samples into a picture a browser can show, along two paths. A live image is built
// row by row in live_sink, handed over through last_image's lock, and scaled by to_gray only when
// asked for. A stack page is located through the sidecar lines, read from its file into the same
// raw form and scaled by the same to_gray. Either gray image suits encode_png, which stores the
// pixels uncompressed. The image being built belongs to the sink alone; once published it is const
// and shared by pointer.
constexpr size_t stored_block_max = 65535;  // bytes of one stored deflate block
// The largest prime below 65536, the modulus of zlib's Adler-32: both running sums stay within 16
// bits.
constexpr uint32_t adler_base = 65521;

// Each entry is the CRC-32 remainder of one byte value, worked out lowest bit first. The table is
// built at first use, and the language runs that initialization once even when several threads
// arrive together.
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

// Covers the bytes from offset from to the end, so a chunk is summed in place behind what was
// written before it. Starting at all ones and inverting at the end are both part of the CRC that
// PNG readers check.
uint32_t crc32_of(const std::string &bytes, size_t from) {
  uint32_t c = 0xffffffffu;
  for (size_t i = from; i < bytes.size(); i++)
    c = crc_table()[(c ^ static_cast<unsigned char>(bytes[i])) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// Most significant byte first, as PNG fields and the zlib checksum need: 258 goes out as 0, 0, 1,
// 2.
void put_u32(std::string &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((v >> shift) & 0xff);
}

// One chunk: length, type, data, CRC of type and data.
void put_chunk(std::string &out, const char *p_type, const std::string &data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  // Taken after the length is written, because the CRC leaves the length out.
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
    // Needs width * height bytes in pixels; to_gray sizes them so.
    raw.append(reinterpret_cast<const char *>(image.pixels.data()) + width * y, width);
  }
  // The zlib header: deflate with a 32K window. Read as one number, 0x7801 is a multiple of 31,
  // which readers check.
  std::string z = "\x78\x01";
  // A 300 by 300 image gives 90300 raw bytes: a block of 65535 with flag 0, then one of 24765 with
  // flag 1. The test at == 0 lets empty input still write one empty last block, without which the
  // stream would have no end.
  for (size_t at = 0; at < raw.size() || at == 0; at += stored_block_max) {
    const size_t n =
        raw.size() - at < stored_block_max ? raw.size() - at : stored_block_max;
    z += static_cast<char>(at + n >= raw.size() ? 1 : 0);  // the last block
    // The block length goes low byte first, then its complement, unlike the big-endian fields
    // around it.
    z += static_cast<char>(n & 0xff);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xff);
    z += static_cast<char>((~n >> 8) & 0xff);
    z.append(raw, at, n);
    if (raw.empty()) break;
  }
  // Adler-32 covers the raw rows with their filter bytes, not the block headers; a must start at
  // 1.
  uint32_t a = 1, b = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % adler_base;
    b = (b + a) % adler_base;
  }
  put_u32(z, (b << 16) | a);
  return z;
}

}  // namespace

void last_image::publish(std::shared_ptr<const raw_image> image) {
  std::lock_guard<std::mutex> hold(lock_);
  image_.swap(image);
}  // the old image is released here, after the lock

// The copied pointer keeps this image alive for the caller even when publish replaces it
// meanwhile.
std::shared_ptr<const raw_image> last_image::get() const {
  std::lock_guard<std::mutex> hold(lock_);
  return image_;
}

gray_image to_gray(const raw_image &image) {
  gray_image g;
  g.width = image.width;
  g.height = image.height;
  g.number = image.number;
  const size_t sample = vq_codec::sample_bytes(image.pixel);
  const size_t count =
      static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  g.pixels.resize(count);
  const auto byte = [&](size_t i) {
    return static_cast<unsigned char>(image.samples[i]);
  };
  // Stops at the last whole sample present; pixels beyond it keep the 0 that resize gave them.
  for (size_t i = 0; i < count && (i + 1) * sample <= image.samples.size(); i++) {
    unsigned value = byte(i * sample);
    // Bytes 34 12 in little-endian order and 12 34 in big-endian order both become 0x1234.
    if (image.pixel == sample_format::u16le) value |= byte(i * 2 + 1) << 8;
    if (image.pixel == sample_format::u16be) value = value << 8 | byte(i * 2 + 1);
    g.pixels[i] = display_value(value, image.pixel, image.bits);
  }
  return g;
}

namespace {

// The next row of image, as wide as its first (a short row padded with
// zeros, a long one cut), unless the image holds max_pixels already.
void append_raw_row(std::string_view bytes, raw_image &image) {
  const size_t sample = vq_codec::sample_bytes(image.pixel);
  // The first row fixes the width for the image. One shorter than a sample gives width 0 and is
  // dropped below, so height stays 0 and the next row sets the width instead.
  if (image.height == 0) image.width = static_cast<int>(bytes.size() / sample);
  const size_t row = static_cast<size_t>(image.width) * sample;
  // A row that would pass the limit is dropped whole: with rows 4096 samples wide, 4096 rows are
  // kept.
  if (row == 0 || image.samples.size() + row > max_pixels * sample) return;
  const size_t taken = bytes.size() < row ? bytes.size() : row;
  image.samples.append(bytes.data(), taken);
  image.samples.append(row - taken, '\0');
  image.height++;
}

// A whole number after "key": in a sidecar line, or -1.
long long field_of(const std::string &line, const char *p_key) {
  // The quotes and colon are part of the search, so a longer key that merely contains this one
  // does not match.
  const std::string key = std::string("\"") + p_key + "\":";
  const size_t at = line.find(key);
  if (at == std::string::npos) return -1;
  return atoll(line.c_str() + at + key.size());
}

// Finds the whole line of page n in the sidecar at path; counts n down by
// the lines it has when it has fewer.
bool page_line(const std::string &path, int &n, std::string &line) {
  FILE *p_lines = fopen(path.c_str(), "re");
  if (!p_lines) return false;
  char *p_line = nullptr;
  size_t room = 0;
  ssize_t length;
  bool found = false;
  while (!found && (length = getline(&p_line, &room, p_lines)) > 0) {
    if (p_line[length - 1] != '\n') break;  // still being written
    // With n 5 and three whole lines here, n leaves as 2: the second line of the next sidecar is
    // wanted.
    if (--n == 0) {
      line.assign(p_line, static_cast<size_t>(length));
      found = true;
    }
  }
  // getline allocates and grows this buffer itself, so it is freed here even when no line was
  // found.
  free(p_line);
  fclose(p_lines);
  return found;
}

}  // namespace

bool read_stack_page(const std::string &path, int n, sample_format pixel, int bits,
                     gray_image &out, std::string &error) {
  // Stands for the early returns below. It is left set on success too, so callers must go by the
  // return value.
  error = "no such page";
  if (n < 1) return false;
  int left = n;
  std::string line, file;
  // Walks the stack's files from 1 with left carrying the pages still to skip; the first sidecar
  // that cannot be read ends the search.
  for (int k = 1; line.empty(); k++) {
    file = vq_stack::stack_file_name(path, k);
    if (access(vq_stack::sidecar_name(file).c_str(), R_OK) != 0) return false;
    page_line(vq_stack::sidecar_name(file), left, line);
  }
  const long long page = field_of(line, "page"), width = field_of(line, "width"),
                  height = field_of(line, "height");
  const size_t sample = vq_codec::sample_bytes(pixel);
  if (page < 1 || width < 1 || height < 1 ||
      static_cast<unsigned long long>(width) * static_cast<unsigned long long>(height) >
          max_pixels)
    return false;
  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  std::string samples(w * h * sample, '\0');
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error = strerror(errno), false;
  // page counts from 1 within its own file, and pages there are taken to be of equal size: page 3
  // of 640 by 480 16-bit samples starts 1228800 bytes after samples_start.
  const off_t at = static_cast<off_t>(vq_stack::samples_start +
                                      static_cast<uint64_t>(page - 1) * samples.size());
  const ssize_t got = pread(fd, samples.data(), samples.size(), at);
  close(fd);
  if (got != static_cast<ssize_t>(samples.size())) return error = "cut short", false;
  // The file holds 16-bit samples little-endian, whatever --pixel said.
  raw_image raw;
  raw.width = static_cast<int>(w);
  raw.height = static_cast<int>(h);
  raw.number = n;
  raw.pixel = sample == 1 ? sample_format::u8 : sample_format::u16le;
  raw.bits = bits;
  raw.samples = std::move(samples);
  out = to_gray(raw);
  return true;
}

uint8_t display_value(unsigned sample, sample_format pixel, int bits) {
  if (pixel == sample_format::u8) return static_cast<uint8_t>(sample);
  // With bits 12, top is 4095: sample 2048 becomes 127, and 4095 or more becomes 255.
  const unsigned top = bits > 0 && bits < 16 ? (1u << bits) - 1 : 0xffffu;
  if (sample >= top) return 255;
  return static_cast<uint8_t>(sample * 255u / top);
}

void live_sink::begin_image(int number) {
  // A null p_building_ means this image is skipped: add_row and end_image then do nothing with it.
  p_building_.reset();
  const int64_t now = vq_clock::now_ms();
  // The zero test lets the first image through at once. The interval runs from start to start, so
  // an image later cut short uses up its turn too.
  if (!where_.watched(now) && last_kept_ms_ != 0 &&
      now - last_kept_ms_ < unwatched_interval_ms)
    return;
  last_kept_ms_ = now;
  p_building_ = std::make_unique<raw_image>();
  p_building_->number = number;
  p_building_->samples.reserve(last_bytes_);  // one allocation for an image like the last
  p_building_->pixel = pixel_;
  p_building_->bits = bits_;
}

void live_sink::append_row(std::string_view bytes) {
  // Needs p_building_ set; add_row checks that before calling.
  append_raw_row(bytes, *p_building_);
}

void live_sink::end_image(bool whole) {
  if (p_building_ && whole && p_building_->height > 0) {
    // Read before the move below, which empties p_building_. A partial or rowless image is not
    // published, so the previous one stays on show.
    last_bytes_ = p_building_->samples.size();
    where_.publish(std::move(p_building_));
  }
  p_building_.reset();
}

std::string encode_png(const gray_image &image) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, static_cast<uint32_t>(image.width));
  put_u32(header, static_cast<uint32_t>(image.height));
  // The explicit length 5 is needed because the literal holds zero bytes; without it the string
  // would end after the first byte and the header would fall short of its 13.
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit gray, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", zlib_stored(image));
  put_chunk(png, "IEND", "");
  return png;
}

}  // namespace vq_live
