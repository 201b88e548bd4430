// The preview: the samples stretched to the grey ramp, two rows a line.
#include "vq_image_preview.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace vq_preview {

namespace {

// Draws an image in two passes over its rows: one finds the darkest and brightest sample, the
// other picks samples and prints them. The rows come through a callback that must be able to
// return to row 0 for the second pass. The sink spools rows as they arrive and draws at the end;
// an image whose spool fails is left out without a message.
constexpr int preview_levels = 26;    // black, the 24 greys, white
constexpr int grey_ramp_first = 232;  // the 256-colour palette's first grey

// The grey of a value from 0 to 1 in the 256-colour palette.
int grey_colour(double value) {
  // Rounds to the nearest of 26 levels: 0.5 gives 12.5, so level 13 and colour 244. Levels 1 to 24
  // are colours 232 to 255; black and white come from the colour cube.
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
  // One scale for both axes keeps the proportions, and at least 1.0 means no enlarging. For 640 x
  // 480 in 80 columns and 40 lines: max(1, 8, 6) = 8, so 80 cells and 60 pixel rows on 30 lines.
  const double scale = std::max({1.0, static_cast<double>(width) / columns,
                                 static_cast<double>(height) / (2.0 * max_lines)});
  const int cells = static_cast<int>(std::ceil(width / scale));
  const int pixel_rows = static_cast<int>(std::ceil(height / scale));
  // An image of a single value would divide by zero; with 1 it is drawn black.
  const double span = brightest > darkest ? brightest - darkest : 1;
  std::vector<int> upper(static_cast<size_t>(cells));
  for (int line = 0; line * 2 < pixel_rows; line++) {
    for (int half = 0; half < 2; half++) {
      // An odd count of pixel rows leaves the last lower half past the image; the clamp repeats
      // the last row there.
      const int y = std::min(height - 1, static_cast<int>((line * 2 + half) * scale));
      if (!next_row(y, row.data())) return;
      for (int c = 0; c < cells; c++) {
        const int x = std::min(width - 1, static_cast<int>(c * scale));
        const int colour = grey_colour((value_at(x) - darkest) / span);
        // Only one row is in memory, so the upper colours wait here until the lower row is read;
        // the foreground then paints the upper half, the background the lower.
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

void preview_sink::begin(const vq_images::image_info &) {
  p_spool_ = std::make_unique<vq_images::row_spool>();
  failed_ = !p_spool_->open("");
}

void preview_sink::row(std::string_view bytes, size_t) {
  std::string reason;
  // After a failed write the later rows are ignored, since a gap would shift whatever is read
  // after it.
  if (!failed_) failed_ = !p_spool_->add(bytes, reason);
}

void preview_sink::end(const vq_images::image_done &image) {
  std::string reason;
  // The flush must come before any reading, as the last rows may still be in the spool's buffer.
  if (!p_spool_ || failed_ || !p_spool_->flush(reason) || image.rows() == 0 ||
      image.width_bytes == 0) {
    p_spool_.reset();
    return;
  }
  if (report_uneven_) report_uneven("image " + std::to_string(image.info.number), image);
  const size_t sample = vq_codec::sample_bytes(image.info.pixel);
  struct winsize size = {};
  // Asked anew for each image, so a resized terminal counts from the next one.
  const int columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0
                          ? size.ws_col
                          : default_columns;
  const std::vector<uint32_t> &lengths = image.lengths;
  // Rows were spooled at their own lengths, so the reader needs these to find where each starts.
  // It borrows the spool's descriptor, which must stay open until the drawing is done.
  vq_images::spool_reader rows(p_spool_->fd(), image.width_bytes, [&lengths](int y) {
    return lengths[static_cast<size_t>(y)];
  });
  draw_preview(stdout, static_cast<int>(image.width_bytes / sample), image.rows(),
               image.info.pixel, columns, max_lines, [&](int y, unsigned char *p_row) {
                 const unsigned char *p_read = rows.row(y);
                 if (p_read) memcpy(p_row, p_read, image.width_bytes);
                 return p_read != nullptr;
               });
  p_spool_.reset();
}

}  // namespace vq_preview
