// The image assembler: any sequence of h, R and r frames, with any row
// lengths, in any format and pixel format, written to a folder of its own.
// Every file must read back through libtiff or libpng at the width of its
// widest row, with every row's bytes kept (shorter rows padded with zeros).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "image_readback.h"
#include "test_support.h"
#include "vq_tamsil_images.h"

using vq_codec::sample_format;
using vqtest::input_reader;
using vqtest::require;

namespace {

constexpr size_t most_ops = 96;
constexpr size_t longest_row = 700;

// What the assembler was given, image by image (those with rows get files).
struct sent_image {
  std::vector<std::string> rows;
  bool partial = true;
};

std::string padded(const std::string &row, size_t width) {
  return row + std::string(width - row.size(), '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  std::string error;
  require(vq_images::load_file_libraries(vq_codec::file_format::tiff, error) &&
          vq_images::load_file_libraries(vq_codec::file_format::png, error));
  input_reader in{data, size};
  const uint8_t how = in.next();
  vqtest::temp_dir dir;
  vq_images::image_settings settings;
  settings.dir = dir.path();
  settings.format = how & 1 ? vq_codec::file_format::png : vq_codec::file_format::tiff;
  const sample_format pixels[] = {sample_format::u8, sample_format::u16le,
                                  sample_format::u16be};
  settings.pixel = pixels[(how >> 1) % 3];
  settings.bits = how & 8 ? 12 : 0;
  std::vector<vq_images::saved_image> saved;
  std::vector<sent_image> sent;
  {
    vq_images::image_saver saver(settings, [&saved](const vq_images::saved_image &image) {
      saved.push_back(image);
    });
    for (size_t op = 0; op < most_ops && in.left > 0; op++) {
      const uint8_t code = in.next();
      if (code % 4 == 0) {
        saver.header("fuzz " + std::to_string(code));
        sent.push_back({});
      } else if (code % 4 == 3) {
        saver.end();
        if (!sent.empty()) sent.back().partial = false;
        sent.push_back({});  // a row after the end begins the next image
      } else {
        const size_t length =
            (size_t{in.next()} * (code >> 2 & 3) + in.next()) % longest_row;
        std::string row(length, '\0');
        for (size_t i = 0; i < length; i++)
          row[i] = static_cast<char>(in.next() ^ (i * 7));
        if (sent.empty()) sent.push_back({});
        saver.row(row);
        sent.back().rows.push_back(row);
      }
    }
    saver.run_ended();
  }
  // The images with a byte in a row, in order, against the files reported
  // (one whose rows are all empty is refused, with its reason).
  std::vector<sent_image> kept;
  for (const sent_image &image : sent)
    for (const std::string &row : image.rows)
      if (!row.empty()) {
        kept.push_back(image);
        break;
      }
  require(saved.size() == kept.size());
  const size_t sample = vq_codec::sample_bytes(settings.pixel);
  for (size_t i = 0; i < saved.size(); i++) {
    const vq_images::saved_image &file = saved[i];
    const sent_image &image = kept[i];
    size_t width = 0;
    for (const std::string &row : image.rows) width = std::max(width, row.size());
    width = (width + sample - 1) / sample * sample;
    require(file.width == static_cast<int>(width / sample));
    require(file.height == static_cast<int>(image.rows.size()));
    const vqtest::read_image got = vqtest::read_back(file.path, settings.pixel);
    require(got.ok && got.width == file.width && got.height == file.height);
    for (size_t y = 0; y < image.rows.size(); y++)
      require(got.rows[y] == padded(image.rows[y], width));
  }
  return 0;
}
