// The last complete image of the run for the live page (--metrics): a sink
// that keeps the image in progress as 8-bit gray scaled to the display range
// of --bits, and hands each complete one over whole; and a PNG encoder of
// such an image. One page of memory, never a history.
#ifndef VQ_LIVE_IMAGE_H
#define VQ_LIVE_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vq_image_sink.h"

namespace vq_live {

using vq_codec::sample_format;

constexpr size_t max_pixels = size_t{1} << 24;  // kept of one image; the rest cut

// An image in 8-bit gray, row after row.
struct gray_image {
  int width = 0, height = 0;
  int number = 0;  // in the run, from 1
  std::string header;
  std::vector<uint8_t> pixels;
};

// Where the last complete image waits for the server. Thread rules: any
// thread; the lock is held only to swap or copy one pointer.
class last_image {
 public:
  void publish(std::shared_ptr<const gray_image> image);
  // The last complete image, null before the first; shared, never changed.
  std::shared_ptr<const gray_image> get() const;

 private:
  mutable std::mutex lock_;  // guards image_
  std::shared_ptr<const gray_image> image_;
};

// The sink: each complete image goes to where. Thread rules: image_sink's.
class live_sink : public vq_images::image_sink {
 public:
  live_sink(last_image &where, sample_format pixel, int bits)
      : where_(where), pixel_(pixel), bits_(bits) {}
  void begin(const vq_images::image_info &info) override;
  void row(std::string_view bytes, size_t width_bytes) override;
  void end(const vq_images::image_done &image) override;

 private:
  last_image &where_;
  sample_format pixel_;
  int bits_;
  std::unique_ptr<gray_image> p_building_;
};

// Page n (from 1) of the stack that --stack writes at path, across its
// files, as 8-bit gray: the samples of a completed page only (its line in
// FILE.jsonl is whole). False with the reason in error when there is no such
// page or it cannot be read. Any thread; reads the files only.
bool read_stack_page(const std::string &path, int n, sample_format pixel, int bits,
                     gray_image &out, std::string &error);

// Scales one sample to 0..255: 8-bit ones as they are, 16-bit ones so that
// 2^bits - 1 (bits 0: 16) is white, higher values white too. Any thread.
uint8_t display_value(unsigned sample, sample_format pixel, int bits);

// image as a PNG file's bytes (8-bit gray, stored deflate blocks). Any thread.
std::string encode_png(const gray_image &image);

}  // namespace vq_live

#endif
