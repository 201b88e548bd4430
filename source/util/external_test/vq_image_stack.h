// An acquisition's images as the pages of one multi-page TIFF that ImageJ
// opens as one stack (--stack), on disk under its name as it grows.
//
// The file: the TIFF header, the first page's directory in a fixed room at
// its start, then every page's samples, contiguous. After each page the
// first directory is rewritten in place with the page count in its ImageJ
// description (images=), so that at any moment, also after SIGKILL, ImageJ
// and tifffile (which read a contiguous ImageJ stack from its first
// directory) see every completed page. The other pages' directories, the
// slice labels and each page's PageName follow the samples once the stack
// is finished: at the end of the run, or later by finish_stack_file()
// (vq_stack_finish.h). Each page's metadata is also a line of a JSON-lines
// file beside the stack (FILE.jsonl), appended as the page ends; the finish
// takes the labels back from it, so that no page's label is held in memory.
// Writes with POSIX calls alone, so every build has it.
//
// With ome the stack is an OME-TIFF instead: the first directory's
// description is OME-XML (vq_ome_xml.h) that describes exactly the pages in
// the file at any moment, and each page's directory and PageName are written
// as the page ends, the chain extended to it once its samples and directory
// are written; the sidecar line follows.
#ifndef VQ_IMAGE_STACK_H
#define VQ_IMAGE_STACK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vq_gap_median.h"
#include "vq_image_sink.h"
#include "vq_record_codec.h"
#include "vq_stack_file.h"

namespace vq_stack {

using vq_codec::sample_format;

// --sync's default: page data reaches the disk at least this often.
constexpr double default_sync_seconds = 5.0;

struct stack_settings {
  std::string path;  // FILE; later files FILE-2.tif, FILE-3.tif ...
  sample_format pixel = sample_format::u8;
  int bits = 0;          // significant bits of a 16-bit sample, 0: all of them
  bool bigtiff = false;  // one BigTIFF file, no 4 GiB rollover
  uint64_t file_limit = classic_tiff_limit;  // a test's seam: a smaller limit
  double sync_seconds =
      default_sync_seconds;  // fdatasync at most this apart; 0: each page
  bool ome = false;          // an OME-TIFF: OME-XML, each page's directory as it ends
  std::string run_id{};      // the run's UUID: run= (or the OME-XML), "run" per page
  std::string software{};    // the Software tag; empty: the program, its version (a seam)
};

// What is known of a page as it begins.
struct page_start {
  std::string_view text;  // its header's text
  double ms = 0;          // its arrival since the first page's
  int64_t wall_ms = 0;    // its arrival, ms since the epoch (UTC)
  int connection = 1;     // the connection it came on, from 1
};

// Each file holds an exclusive flock while it is written (see
// finish_stack_file). Thread rules: one thread at a time uses a stack writer
// (the receiver; the main thread after the workers).
class stack_writer {
 public:
  // on_closed is called with each file as it is finished; messages (a
  // rollover, a failure) go to standard error; on_failed once when a write
  // fails (the stack is then finished with the pages it has, and takes no
  // more).
  stack_writer(stack_settings settings,
               std::function<void(const closed_stack &)> on_closed,
               std::function<void()> on_failed = nullptr);
  stack_writer(const stack_writer &) = delete;
  stack_writer &operator=(const stack_writer &) = delete;
  ~stack_writer();  // closes the stack

  void begin_page(const page_start &start);  // an image begins
  void row(std::string_view bytes);          // its next row
  void end_page(bool partial);               // it is complete, or cut short
  // Writes the directories and the labels after the samples. Also at the end
  // of an interrupted run.
  void close();

  // The ImageJ description of a stack (tests read it back); start_iso,
  // run_id or finished empty: no start, run or finished key.
  static std::string imagej_description(int pages, int bits, sample_format pixel,
                                        const std::vector<double> &times_ms,
                                        const std::string &start_iso = "",
                                        const std::string &run_id = "",
                                        const std::string &finished = "");

  // The page in progress; its label goes to the lines beside the stack.
  struct page {
    uint64_t offset = 0;  // of its samples in the file
    uint32_t width = 0, height = 0;
    double ms = 0;
  };

 private:
  bool open_next();
  void add_row(std::string_view bytes);
  bool flush_rows();
  bool widen(size_t width_bytes);
  bool pad_page(uint32_t height);
  bool move_page_to_next_file();
  void page_done(bool partial, uint32_t rows_received);
  void ome_page_done(const std::string &line, const std::string &label, bool partial,
                     bool sync_due);
  bool size_from_header();
  void hold_first_page();
  void count_held_page(bool whole_follows, bool image_follows);
  bool move_forward(uint64_t from, uint64_t size, uint64_t to);
  void swap_held();
  void fail(const std::string &reason);
  void finish_current();

  stack_settings settings_;
  std::function<void(const closed_stack &)> on_closed_;
  std::function<void()> on_failed_;
  stack_file *p_file_ = nullptr;
  int files_ = 0;
  bool failed_ = false;
  double last_sync_ms_ = -1;
  // The page in progress.
  bool in_page_ = false;
  page current_;
  page_start start_;
  std::string text_;
  size_t row_bytes_ = 0;  // each row in the file, padded
  size_t widest_ = 0;     // the widest row that came, in bytes
  uint32_t rows_ = 0;     // rows that came
  // Rows not yet written, from row pending_row_: the first pending_bytes_
  // bytes of a buffer that is kept from page to page.
  std::vector<char> pending_;
  size_t pending_bytes_ = 0;
  uint32_t pending_row_ = 0;
  // A file's first image cut short, whose header names no size: its rows stay
  // at the file's start, uncounted, until the first whole image gives the
  // page size (it is then padded to it), or until another cut one follows.
  struct held_page {
    page where;
    page_start start;
    std::string text;
    size_t row_bytes = 0, widest = 0;
    uint32_t rows = 0;
  };
  bool holding_ = false;
  held_page held_;
};

// The stack as a sink of the assembled images. Thread rules: image_sink's.
class stack_sink : public vq_images::image_sink {
 public:
  explicit stack_sink(std::unique_ptr<stack_writer> p_writer)
      : p_writer_(std::move(p_writer)) {}
  void begin(const vq_images::image_info &info) override {
    p_writer_->begin_page(page_start{.text = info.header,
                                     .ms = info.ms,
                                     .wall_ms = info.wall_ms,
                                     .connection = info.connection});
  }
  void row(std::string_view bytes, size_t) override { p_writer_->row(bytes); }
  void end(const vq_images::image_done &image) override {
    p_writer_->end_page(image.partial);
  }
  void run_ended() override { p_writer_->close(); }

 private:
  std::unique_ptr<stack_writer> p_writer_;
};

// The size an image's header names: its first word WxH of two numbers above
// 0 ("snap-shot 16x8": 16 samples by 8 rows). False when it names none.
bool header_size(std::string_view text, uint32_t &width, uint32_t &height);

}  // namespace vq_stack

#endif
