// The assembly of images from h, R and r frames, and the lines about them.
#include "vq_image_assembler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "vq_program.h"

namespace vq_images {

namespace {

using vq_program::program_name;

// Milliseconds on the steady clock, to the microsecond.
double steady_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The inner division is on integers, so anything below a microsecond is dropped: 2 s and 3456789
  // ns give 2003.456.
  return static_cast<double>(now.tv_sec) * 1000.0 +
         static_cast<double>(now.tv_nsec / 1000) / 1000.0;
}

}  // namespace

// Compares each row's raw byte count with the image's final width, so it can run only once all
// rows are in. An image whose rows all reach the width prints nothing.
void report_uneven(const std::string &name, const image_done &image) {
  size_t widest = 0;
  int padded = 0;
  for (const uint32_t length : image.lengths) {
    widest = std::max<size_t>(widest, length);
    padded += length < image.width_bytes ? 1 : 0;
  }
  if (padded == 0) return;
  fprintf(stderr,
          "%s: %s: %d of %d rows padded with zeros to %zu bytes (the widest has %zu)\n",
          program_name, name.c_str(), padded, image.rows(), image.width_bytes, widest);
}

image_assembler::image_assembler(sample_format pixel, int bits,
                                 std::vector<std::unique_ptr<image_sink>> sinks)
    : pixel_(pixel), bits_(bits), sinks_(std::move(sinks)) {}

void image_assembler::begin(std::string_view text) {
  // An image still open here never got its end; it must be finished before the fields below are
  // overwritten, since finish reads them.
  if (info_) finish(true);
  info_.emplace();
  // The text ends at its first NUL, or at the view's size when it has none.
  info_->header.assign(text.data(), strnlen(text.data(), text.size()));
  info_->wall_ms = vq_codec::wall_clock_ms();
  info_->arrived = static_cast<time_t>(info_->wall_ms / 1000);  // one reading for both
  const double now = steady_ms();
  // Negative means no image has begun yet, so the run's first image gets 0 ms and later ones their
  // distance from it.
  if (first_arrival_ms_ < 0) first_arrival_ms_ = now;
  info_->ms = now - first_arrival_ms_;
  info_->number = ++images_;
  info_->connection = connection_;
  info_->pixel = pixel_;
  lengths_.clear();
  width_bytes_ = 0;
  above_range_ = 0;
  brightest_ = 0;
  for (const auto &p_sink : sinks_) p_sink->begin(*info_);
}

void image_assembler::header(std::string_view text) {
  begin(text);
}

void image_assembler::row(std::string_view bytes) {
  if (!info_) begin("");  // rows without a header are an image too
  if (bits_ > 0) check_range(bytes);
  lengths_.push_back(static_cast<uint32_t>(bytes.size()));
  // Widened before the sinks see the row, so the width they get already covers it.
  width_bytes_ = std::max(width_bytes_, whole_samples(bytes.size(), pixel_));
  for (const auto &p_sink : sinks_) p_sink->row(bytes, width_bytes_);
}

void image_assembler::end() {
  if (info_) finish(false);
}

void image_assembler::connection_ended() {
  if (info_) finish(true);
}

void image_assembler::run_ended() {
  // The cut image has to reach each sink's end before that sink's run_ended.
  connection_ended();
  for (const auto &p_sink : sinks_) p_sink->run_ended();
}

// Counts the 16-bit samples above the range --bits gives.
void image_assembler::check_range(std::string_view bytes) {
  if (pixel_ == sample_format::u8) return;
  // With bits_ 12 this is 4095: a sample of 4095 passes, 4096 is counted.
  const unsigned most = (1u << bits_) - 1;
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  // An odd byte at the row's end is no whole sample and is skipped.
  for (size_t x = 0; x + 1 < bytes.size(); x += 2) {
    const unsigned value = vq_codec::sample_value(p + x, pixel_);
    if (value > most) above_range_++;
    brightest_ = std::max(brightest_, value);
  }
}

// Needs an image in progress, as info_ is dereferenced unchecked; callers test it first.
void image_assembler::finish(bool partial) {
  if (above_range_ > 0)
    fprintf(stderr,
            "%s: image %d: %llu samples above the %d-bit range (the brightest %u)\n",
            program_name, info_->number, static_cast<unsigned long long>(above_range_),
            bits_, brightest_);
  const image_done done{.info = *info_,
                        .lengths = lengths_,
                        .width_bytes = width_bytes_,
                        .partial = partial};
  for (const auto &p_sink : sinks_) p_sink->end(done);
  if (lengths_.empty()) {  // nothing to keep: its number stays free
    fprintf(stderr, "%s: image header '%s' had no rows: nothing saved\n", program_name,
            info_->header.c_str());
    // The next begin counts up to the same number again.
    images_--;
  }
  // Empty info_ marks that no image is open, so a later end or connection_ended does nothing.
  info_.reset();
}

}  // namespace vq_images
