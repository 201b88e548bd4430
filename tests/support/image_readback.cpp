/*
 * Decodes a TIFF or PNG file through libtiff or libpng and rebuilds each row as wire bytes, so
 * that a caller can compare them with what was sent. Both readers turn a stored sample into a
 * number first, and one shared helper then lays that number out in the byte order asked for. A
 * result starts as not ok and becomes ok only at a reader's end, so an early return reports
 * failure. The PNG path also parses the file a second time, without libpng, to check its
 * compressed stream.
 */
#include "image_readback.h"

#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace vqtest {

using vq_codec::sample_format;

namespace {

// Appends one sample: 0x1234 becomes 34 12 for u16le and 12 34 for u16be, while u8 keeps the low
// byte alone.
void put_sample(bytes &row, unsigned value, sample_format pixel) {
  if (pixel == sample_format::u8) row.push_back(static_cast<char>(value));
  if (pixel == sample_format::u16le) row += {char(value & 0xff), char(value >> 8)};
  if (pixel == sample_format::u16be) row += {char(value >> 8), char(value & 0xff)};
}

// The caller guarantees four bytes from at. The unsigned char casts keep a byte of 0x80 or more
// from sign-extending over the others.
uint32_t big_endian(const bytes &data, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(data[at]) << 24 |
                               static_cast<unsigned char>(data[at + 1]) << 16 |
                               static_cast<unsigned char>(data[at + 2]) << 8 |
                               static_cast<unsigned char>(data[at + 3]));
}

// Whether the PNG's IDAT chunks hold one whole zlib stream whose checksum
// holds and nothing after it (libpng stops reading once it has the rows).
bool whole_zlib_stream(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  const bytes data((std::istreambuf_iterator<char>(file)),
                   std::istreambuf_iterator<char>());
  bytes stream;
  // Chunks start after the 8-byte signature, and each adds 12 bytes to its data: length, type and
  // CRC. A 13-byte IHDR at 8 thus puts the next chunk at 33.
  for (size_t at = 8; at + 12 <= data.size();) {
    const uint32_t length = big_endian(data, at);
    if (at + 12 + length > data.size()) return false;
    if (data.compare(at + 4, 4, "IDAT") == 0) stream += data.substr(at + 8, length);
    at += 12 + length;
  }
  z_stream z = {};
  if (inflateInit(&z) != Z_OK) return false;
  std::vector<unsigned char> out(1 << 16);
  z.next_in = reinterpret_cast<Bytef *>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  int result = Z_OK;
  // The output is overwritten on each pass, since only the stream's validity matters. A truncated
  // stream ends the loop too: inflate returns Z_BUF_ERROR once it can make no progress.
  while (result == Z_OK) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    result = inflate(&z, Z_NO_FLUSH);
  }
  const bool whole = result == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole;
}

}  // namespace

read_image read_tiff(const std::string &path, sample_format pixel) {
  read_image im;
  TIFF *p_tif = TIFFOpen(path.c_str(), "r");
  if (p_tif == nullptr) return im;
  uint32_t width = 0, height = 0;
  uint16_t bits = 0;
  char *p_text = nullptr;
  TIFFGetField(p_tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(p_tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetField(p_tif, TIFFTAG_BITSPERSAMPLE, &bits);
  // The text belongs to libtiff, so it is copied before TIFFClose.
  if (TIFFGetField(p_tif, TIFFTAG_IMAGEDESCRIPTION, &p_text)) im.description = p_text;
  if (TIFFGetField(p_tif, TIFFTAG_DATETIME, &p_text)) im.date = p_text;
  im.width = static_cast<int>(width);
  im.height = static_cast<int>(height);
  im.bits = bits;
  std::vector<unsigned char> line(TIFFScanlineSize(p_tif));
  for (uint32_t y = 0; y < height; y++) {
    if (TIFFReadScanline(p_tif, line.data(), y, 0) != 1) break;
    bytes row;
    for (uint32_t x = 0; x < width; x++) {
      unsigned value = line[x];
      // libtiff hands over 16-bit samples in host order, whatever the file's order.
      if (bits == 16) value = reinterpret_cast<const uint16_t *>(line.data())[x];
      put_sample(row, value, pixel);
    }
    im.rows.push_back(row);
  }
  TIFFClose(p_tif);
  // A failed scanline ended the loop early, which shows here as too few rows.
  im.ok = im.rows.size() == height;
  return im;
}

read_image read_png(const std::string &path, sample_format pixel) {
  read_image im;
  FILE *p_file = fopen(path.c_str(), "rb");
  if (p_file == nullptr) return im;
  png_structp p_png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop p_info = png_create_info_struct(p_png);
  // libpng reports errors by jumping back here, so this branch cleans up for every later libpng
  // call.
  if (setjmp(png_jmpbuf(p_png))) {
    png_destroy_read_struct(&p_png, &p_info, nullptr);
    fclose(p_file);
    return im;
  }
  png_init_io(p_png, p_file);
  png_read_info(p_png, p_info);
  im.width = static_cast<int>(png_get_image_width(p_png, p_info));
  im.height = static_cast<int>(png_get_image_height(p_png, p_info));
  im.bits = png_get_bit_depth(p_png, p_info);
  png_textp p_texts = nullptr;
  const int texts = png_get_text(p_png, p_info, &p_texts, nullptr);
  for (int i = 0; i < texts; i++) {
    im.keys.push_back(p_texts[i].key);
    if (std::string(p_texts[i].key) == "Description") im.description = p_texts[i].text;
    if (std::string(p_texts[i].key) == "Creation Time") im.date = p_texts[i].text;
  }
  std::vector<unsigned char> line(png_get_rowbytes(p_png, p_info));
  for (int y = 0; y < im.height; y++) {
    png_read_row(p_png, line.data(), nullptr);
    bytes row;
    for (int x = 0; x < im.width; x++) {
      // PNG stores 16-bit samples high byte first: 12 34 reads as 0x1234.
      const unsigned value = im.bits == 16 ? line[2 * x] << 8 | line[2 * x + 1] : line[x];
      put_sample(row, value, pixel);
    }
    im.rows.push_back(row);
  }
  png_color_8p p_significant = nullptr;
  if (png_get_sBIT(p_png, p_info, &p_significant) & PNG_INFO_sBIT)
    im.significant = p_significant->gray;
  png_read_end(p_png, nullptr);
  png_destroy_read_struct(&p_png, &p_info, nullptr);
  fclose(p_file);
  im.ok = whole_zlib_stream(path);
  return im;
}

read_image read_back(const std::string &path, sample_format pixel) {
  // The match is case-sensitive, so a name ending in .PNG goes to libtiff.
  return path.ends_with(".png") ? read_png(path, pixel) : read_tiff(path, pixel);
}

}  // namespace vqtest
