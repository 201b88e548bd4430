// The preview: the samples stretched to the grey ramp, two rows a line.
#include "vq_image_preview.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vq_preview {

namespace {

constexpr int preview_levels = 26;    // black, the 24 greys, white
constexpr int grey_ramp_first = 232;  // the 256-colour palette's first grey

// The grey of a value from 0 to 1 in the 256-colour palette.
int grey_colour(double value) {
  const int level = static_cast<int>(std::lround(value * (preview_levels - 1)));
  if (level <= 0) return 16;
  if (level >= preview_levels - 1) return 231;
  return grey_ramp_first + level - 1;
}

}  // namespace

void draw_preview(FILE *out, int width, int height, sample_format pixel, int columns,
                  int max_lines,
                  const std::function<bool(int y, unsigned char *p_row)> &next_row) {
  if (width <= 0 || height <= 0 || columns <= 0 || max_lines <= 0) return;
  const size_t sample = vq_codec::sample_bytes(pixel);
  std::vector<unsigned char> row(static_cast<size_t>(width) * sample);
  auto value_at = [&](int x) {
    return sample == 1 ? row[x]
                       : vq_codec::sample_value(&row[2 * static_cast<size_t>(x)], pixel);
  };
  unsigned darkest = 65535, brightest = 0;
  for (int y = 0; y < height && next_row(y, row.data()); y++)
    for (int x = 0; x < width; x++) {
      darkest = std::min<unsigned>(darkest, value_at(x));
      brightest = std::max<unsigned>(brightest, value_at(x));
    }
  const double scale = std::max({1.0, static_cast<double>(width) / columns,
                                 static_cast<double>(height) / (2.0 * max_lines)});
  const int cells = static_cast<int>(std::ceil(width / scale));
  const int pixel_rows = static_cast<int>(std::ceil(height / scale));
  const double span = brightest > darkest ? brightest - darkest : 1;
  std::vector<int> upper(static_cast<size_t>(cells));
  for (int line = 0; line * 2 < pixel_rows; line++) {
    for (int half = 0; half < 2; half++) {
      const int y = std::min(height - 1, static_cast<int>((line * 2 + half) * scale));
      if (!next_row(y, row.data())) return;
      for (int c = 0; c < cells; c++) {
        const int x = std::min(width - 1, static_cast<int>(c * scale));
        const int colour = grey_colour((value_at(x) - darkest) / span);
        if (half == 0)
          upper[c] = colour;
        else
          fprintf(out, "\x1b[38;5;%dm\x1b[48;5;%dm\u2580", upper[c], colour);
      }
    }
    fputs("\x1b[0m\n", out);
  }
  fflush(out);
}

}  // namespace vq_preview
