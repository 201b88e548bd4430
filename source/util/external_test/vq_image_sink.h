// What an image's assembly hands on: each image of h, R and r frames as it
// begins, row by row, and once complete, to every sink that keeps or shows
// images (single files, the stack, the preview). The assembler knows no
// format; a sink knows no frame.
#ifndef VQ_IMAGE_SINK_H
#define VQ_IMAGE_SINK_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "vq_record_codec.h"

namespace vq_images {

using vq_codec::sample_format;

// An image as it begins.
struct image_info {
  std::string header;   // its header's text, up to a NUL
  time_t arrived = 0;   // the header's arrival on the wall clock
  int64_t wall_ms = 0;  // the same, ms since the epoch
  double ms = 0;        // since the run's first image, on the steady clock
  int number = 0;       // in the run, from 1
  int connection = 1;   // the connection it came on, from 1
  sample_format pixel = sample_format::u8;
};

// An image complete, or cut short.
struct image_done {
  const image_info &info;
  const std::vector<uint32_t> &lengths;  // each row's length as it arrived
  size_t width_bytes = 0;                // the widest row, in whole samples
  bool partial = false;                  // cut short, or interrupted by a header
  int rows() const { return static_cast<int>(lengths.size()); }
};

// Thread rules: the thread that feeds the assembler (the receiver; the main
// thread at the run's end) calls a sink's routines.
class image_sink {
 public:
  virtual ~image_sink() = default;
  virtual void begin(const image_info &info) = 0;
  // The image's next row; width_bytes is the widest so far, this one included.
  virtual void row(std::string_view bytes, size_t width_bytes) = 0;
  // The image ends (also one without rows, which nothing keeps).
  virtual void end(const image_done &image) = 0;
  // The run ends: whatever the sink holds open is finished.
  virtual void run_ended() {}
};

// bytes rounded up to whole samples.
inline size_t whole_samples(size_t bytes, sample_format pixel) {
  return vq_codec::sample_bytes(pixel) == 1 ? bytes : (bytes + 1) & ~size_t{1};
}

// One line on standard error for an image whose rows were not all of one
// length, naming it by name.
void report_uneven(const std::string &name, const image_done &image);

}  // namespace vq_images

#endif
