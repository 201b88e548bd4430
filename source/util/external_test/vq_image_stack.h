// An acquisition's images as the pages of one multi-page TIFF that ImageJ
// opens as one stack (--stack): every page's samples stand contiguously
// after the header, written as the rows arrive, and the directories follow
// them, written when the stack is closed, with the ImageJ keys (images=,
// frames=, min=, max=, finterval=) in the first page's ImageDescription and
// each page's arrival time, partial mark and header text as its slice label
// (ImageJ's metadata) and its PageName tag. Writes with POSIX calls alone,
// so every build has it.
#ifndef VQ_IMAGE_STACK_H
#define VQ_IMAGE_STACK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vq_record_codec.h"

namespace vq_stack {

using vq_codec::sample_format;

// Classic TIFF keeps offsets in 32 bits: a file stops short of 4 GiB.
constexpr uint64_t classic_tiff_limit = uint64_t{1} << 32;

struct stack_settings {
  std::string path;  // FILE; later files FILE-2.tif, FILE-3.tif ...
  sample_format pixel = sample_format::u8;
  int bits = 0;          // significant bits of a 16-bit sample, 0: all of them
  bool bigtiff = false;  // one BigTIFF file, no 4 GiB rollover
  uint64_t file_limit = classic_tiff_limit;  // a test's seam: a smaller limit
};

// A stack file closed and given its name, for the output to report.
struct closed_stack {
  std::string path;
  int pages = 0;
  int width = 0, height = 0;  // in samples, rows
};

// Thread rules: one thread (the receiver) uses a stack writer.
class stack_writer {
 public:
  // on_closed is called with each file as it gets its name; messages (a
  // rollover, a failure) go to standard error.
  stack_writer(stack_settings settings,
               std::function<void(const closed_stack &)> on_closed);
  stack_writer(const stack_writer &) = delete;
  stack_writer &operator=(const stack_writer &) = delete;
  ~stack_writer();  // closes the stack

  // An image begins; ms its arrival since the first page's; text its header.
  void begin_page(std::string_view text, double ms);
  void row(std::string_view bytes);  // its next row
  void end_page(bool partial);       // it is complete, or cut short
  // Writes the directories, rewrites the first page's description and gives
  // the file its name. Also at the end of an interrupted run.
  void close();

  // The ImageJ description of a stack (tests read it back).
  static std::string imagej_description(int pages, int bits, sample_format pixel,
                                        const std::vector<double> &times_ms);

 private:
  struct page {
    uint64_t offset = 0;  // of its samples in the file
    uint32_t width = 0, height = 0;
    std::string label;
    double ms = 0;
  };
  struct file;
  bool open_next();
  void write_row(std::string_view bytes);
  bool widen(size_t width_bytes);
  bool move_page_to_next_file();
  bool finish_file();
  void fail(const std::string &reason);

  stack_settings settings_;
  std::function<void(const closed_stack &)> on_closed_;
  file *p_file_ = nullptr;
  int files_ = 0;
  bool failed_ = false;
  // The page in progress.
  bool in_page_ = false;
  page current_;
  size_t row_bytes_ = 0;
  uint32_t rows_ = 0;
  std::string text_;
  std::string row_;  // a row padded to the width, in the file's byte order
};

// The name of the n-th file of a stack (n from 1): FILE, then FILE-2.tif.
std::string stack_file_name(const std::string &path, int n);

}  // namespace vq_stack

#endif
