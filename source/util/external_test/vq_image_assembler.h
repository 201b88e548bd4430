// Images assembled from the controller's frames: a header h begins one, each
// R is its next row, r completes it; a new header or the connection's end
// cuts the one in progress short. The assembler keeps what every sink needs
// (the header, the arrival, the number, each row's length, the widest row in
// whole samples), says once per image when 16-bit samples pass --bits' range
// or a header had no rows, and hands each step to its sinks in order. It
// knows no file format.
#ifndef VQ_IMAGE_ASSEMBLER_H
#define VQ_IMAGE_ASSEMBLER_H

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vq_image_sink.h"

namespace vq_images {

// Thread rules: one thread at a time (the receiver; the main thread between
// connections and at the run's end).
class image_assembler {
 public:
  // bits: the significant bits of a 16-bit sample (--bits), 0: all of them.
  image_assembler(sample_format pixel, int bits,
                  std::vector<std::unique_ptr<image_sink>> sinks);
  image_assembler(const image_assembler &) = delete;
  image_assembler &operator=(const image_assembler &) = delete;

  void header(std::string_view text);  // h: an image begins (one in progress is partial)
  void row(std::string_view bytes);    // R: its next row
  void end();                          // r: it is complete
  void connection_ended();             // an image in progress is partial
  void run_ended();                    // the same, then every sink finishes
  void set_connection(int number) { connection_ = number; }

 private:
  void begin(std::string_view text);
  void finish(bool partial);
  void check_range(std::string_view bytes);

  sample_format pixel_;
  int bits_;
  std::vector<std::unique_ptr<image_sink>> sinks_;
  // The image in progress.
  std::optional<image_info> info_;
  std::vector<uint32_t> lengths_;
  size_t width_bytes_ = 0;
  uint64_t above_range_ = 0;  // samples above --bits' range
  unsigned brightest_ = 0;
  int images_ = 0;  // numbered in this run
  int connection_ = 1;
  double first_arrival_ms_ = -1;  // the run's first image, on the steady clock
};

}  // namespace vq_images

#endif
