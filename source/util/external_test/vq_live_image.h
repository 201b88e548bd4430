// The last complete image of the run for the live page (--metrics): a sink
// that keeps the image in progress as 8-bit gray scaled to the display range
// of --bits, and hands each complete one over whole; and a PNG encoder of
// such an image. One page of memory, never a history.
#ifndef VQ_LIVE_IMAGE_H
#define VQ_LIVE_IMAGE_H

#include <atomic>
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
constexpr int64_t viewer_window_ms =
    10000;  // a page or image asked for this recently: watched
constexpr int64_t unwatched_interval_ms =
    1000;  // unwatched, one image kept a second at most

// An image in 8-bit gray, row after row.
struct gray_image {
  int width = 0, height = 0;
  int number = 0;  // in the run, from 1
  std::string header;
  std::vector<uint8_t> pixels;
};

// An image as its rows' bytes came, each row as wide as the first.
struct raw_image {
  int width = 0, height = 0;  // in samples, rows
  int number = 0;
  sample_format pixel = sample_format::u8;
  int bits = 0;
  std::string samples;
};

// The image in 8-bit gray, scaled by display_value. Any thread.
gray_image to_gray(const raw_image &image);

// Where the last complete image waits for the server. Thread rules: any
// thread; the lock is held only to swap or copy one pointer.
class last_image {
 public:
  void publish(std::shared_ptr<const raw_image> image);
  // The last image kept, null before the first; shared, never changed.
  std::shared_ptr<const raw_image> get() const;
  // The server: someone looks at the page or the image at now_ms.
  void viewed(int64_t now_ms) const {
    viewed_ms_.store(now_ms, std::memory_order_relaxed);
  }
  bool watched(int64_t now_ms) const {
    const int64_t at = viewed_ms_.load(std::memory_order_relaxed);
    return at != 0 && now_ms - at <= viewer_window_ms;
  }

 private:
  mutable std::mutex lock_;  // guards image_
  std::shared_ptr<const raw_image> image_;
  mutable std::atomic<int64_t> viewed_ms_{0};  // the server's, read by the sink
};

// The sink: keeps every image while the page is watched, else one a second
// at most, by copying its rows' bytes (scaled only when served). Thread
// rules: image_sink's.
class live_sink : public vq_images::image_sink {
 public:
  live_sink(last_image &where, sample_format pixel, int bits)
      : where_(where), pixel_(pixel), bits_(bits) {}
  void begin(const vq_images::image_info &info) override { begin_image(info.number); }
  void row(std::string_view bytes, size_t) override { add_row(bytes); }
  void end(const vq_images::image_done &image) override { end_image(!image.partial); }
  // The same from the frames themselves: an image's header, a row, its end
  // (whole false: cut short). The receiver's.
  void begin_image(int number);
  void add_row(std::string_view bytes) {
    if (p_building_) append_row(bytes);
  }
  void end_image(bool whole);

 private:
  last_image &where_;
  sample_format pixel_;
  int bits_;
  void append_row(std::string_view bytes);
  int64_t last_kept_ms_ = 0;
  size_t last_bytes_ = 0;  // of the last image kept
  std::unique_ptr<raw_image> p_building_;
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
