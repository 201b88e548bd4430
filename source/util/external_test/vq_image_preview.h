// The preview of an image at a terminal (--preview): Unicode upper half
// blocks in the 256-colour grey ramp. draw_preview has no state and is safe
// in any thread; the preview sink follows image_sink's thread rules.
#ifndef VQ_IMAGE_PREVIEW_H
#define VQ_IMAGE_PREVIEW_H

#include <cstdio>
#include <functional>
#include <memory>

#include "vq_image_sink.h"
#include "vq_image_spool.h"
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

// Draws each image at standard output (a terminal) once it is complete; its
// rows wait in an unnamed spool file meanwhile, so memory holds one row.
// report_uneven: this sink names an image with uneven rows (no file does).
class preview_sink : public vq_images::image_sink {
 public:
  explicit preview_sink(bool report_uneven) : report_uneven_(report_uneven) {}
  void begin(const vq_images::image_info &info) override;
  void row(std::string_view bytes, size_t width_bytes) override;
  void end(const vq_images::image_done &image) override;

 private:
  bool report_uneven_;
  bool failed_ = false;
  std::unique_ptr<vq_images::row_spool> p_spool_;
};

}  // namespace vq_preview

#endif
