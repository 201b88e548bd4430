// The preview of an image at a terminal (--preview): Unicode upper half
// blocks in the 256-colour grey ramp. No state; safe in any thread.
#ifndef VQ_IMAGE_PREVIEW_H
#define VQ_IMAGE_PREVIEW_H

#include <cstdio>
#include <functional>

#include "vq_record_codec.h"

namespace vq_preview {

using vq_codec::sample_format;

constexpr int max_lines = 40;        // of a preview, two image rows each
constexpr int default_columns = 80;  // when the terminal does not say

// Draws an image at a terminal: scaled to columns and at most max_lines lines
// of Unicode upper half blocks, two rows a line, in the 256-colour grey ramp;
// the samples are stretched from the image's darkest to its brightest.
// next_row(y, p_row) reads row y (width samples of pixel) into p_row.
void draw_preview(FILE *out, int width, int height, sample_format pixel, int columns,
                  int max_lines,
                  const std::function<bool(int y, unsigned char *p_row)> &next_row);

}  // namespace vq_preview

#endif
