// The stack file on disk as its writer (vq_image_stack.h) and its
// finisher (vq_stack_finish.h) both lay it out: the TIFF header and the
// first page's directory in a fixed room at its start, every page's samples
// contiguous from samples_start, and once finished the other pages'
// directories and ImageJ's labels after them (TIFF 6.0, or BigTIFF),
// little-endian. Each page's line is in a JSON-lines file beside it.
// Thread rules: the routines keep no state; a file's writer or finisher
// calls them from its one thread. Returned strings are the caller's.
#ifndef VQ_STACK_FILE_H
#define VQ_STACK_FILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vq_gap_median.h"
#include "vq_ome_xml.h"
#include "vq_record_codec.h"

namespace vq_stack {

using vq_codec::sample_format;

// Classic TIFF keeps offsets in 32 bits: a file stops short of 4 GiB.
constexpr uint64_t classic_tiff_limit = uint64_t{1} << 32;
// Where the first page's samples start: the header and the first directory
// stand before it.
constexpr uint64_t samples_start = 4096;
// Bytes gathered into one write (rows, directories, labels).
constexpr size_t write_piece = 1 << 20;

// TIFF field types and tags.
enum : uint16_t { t_byte = 1, t_ascii = 2, t_short = 3, t_long = 4, t_long8 = 16 };
enum : uint16_t {
  tag_subfile = 254,
  tag_width = 256,
  tag_length = 257,
  tag_bits = 258,
  tag_compression = 259,
  tag_photometric = 262,
  tag_description = 270,
  tag_strip_offsets = 273,
  tag_samples = 277,
  tag_rows_per_strip = 278,
  tag_strip_counts = 279,
  tag_max_sample = 281,
  tag_page_name = 285,
  tag_software = 305,
  tag_date_time = 306,
  tag_ij_counts = 50838,
  tag_ij_data = 50839,
};
// The most pages one stack file counts (its report counts them in an int).
constexpr uint64_t most_pages = 0x7fffffff;

// A stack file finished, for the output to report.
struct closed_stack {
  std::string path;
  int pages = 0;
  int width = 0, height = 0;  // in samples, rows
  int partial = 0;            // pages cut short or padded
  std::string finished;       // by finish_stack_file: its finished= value
  bool complete = true;       // false: only its first directory counts the pages
};

// The name of the n-th file of a stack (n from 1): FILE, then FILE-2.tif.
std::string stack_file_name(const std::string &path, int n);
// The JSON-lines file of a stack file's pages: FILE.jsonl.
std::string sidecar_name(const std::string &stack_file);

// Appends value's low bytes, little-endian.
void put(std::string &out, uint64_t value, int bytes);
// The little-endian number of size bytes at bytes[at] (the caller checks
// that they are there).
uint64_t get(const std::string &bytes, size_t at, int size);

// One directory, its entries sorted by tag, values that do not fit in an
// entry placed after it. Thread rules: one thread at a time.
class directory_builder {
 public:
  directory_builder(bool big, uint64_t at) : big_(big), at_(at) {}
  void number(uint16_t tag, uint16_t type, uint64_t value) {
    entries_.push_back({tag, type, 1, {}, value});
  }
  void bytes(uint16_t tag, uint16_t type, uint64_t count, std::string data) {
    entries_.push_back({tag, type, count, std::move(data), 0});
  }
  // A value that already stands in the file at offset.
  void located(uint16_t tag, uint16_t type, uint64_t count, uint64_t offset) {
    entries_.push_back({tag, type, count, {}, offset});
  }
  // Where the directory's next-directory offset stands in the file.
  uint64_t next_at() const { return at_ + head_size() - field(); }
  // Data that fits in the entry itself, or else stands at offset.
  void inline_or_at(uint16_t tag, uint16_t type, uint64_t count, const std::string &data,
                    uint64_t offset) {
    if (data.size() <= field()) return bytes(tag, type, count, data);
    located(tag, type, count, offset);
  }
  size_t field() const { return big_ ? 8 : 4; }
  // The directory's bytes; next is the offset of the next one (0: none).
  // size() tells where a next one may start.
  std::string build(uint64_t next) const;
  uint64_t size() const;

 private:
  struct entry {
    uint16_t tag, type;
    uint64_t count;
    std::string data;  // out of line or packed; empty: value
    uint64_t value;
  };
  size_t entry_size() const { return big_ ? 20 : 12; }
  uint64_t head_size() const {
    return (big_ ? 8 : 2) + entries_.size() * entry_size() + field();
  }
  bool big_;
  uint64_t at_;
  std::vector<entry> entries_;
};

// The size of one page's samples.
inline uint64_t page_bytes(uint32_t width, uint32_t height, size_t sample) {
  return uint64_t{width} * height * sample;
}

// The ImageJ description; median_gap_ms above 0 gives the frame interval, a
// run id run=, a finish its time finished=.
std::string description_text(int pages, int bits, sample_format pixel,
                             double median_gap_ms, const std::string &start_iso,
                             const std::string &run_id, const std::string &finished);

// A stack file as it is written or finished. Thread rules: one thread at a
// time (its writer's, or the finisher's).
struct stack_file {
  int number = 1;  // FILE is 1, FILE-2.tif is 2
  std::string path;
  int fd = -1;
  int sidecar_fd = -1;
  bool big = false;
  sample_format pixel = sample_format::u8;  // as stored: u8 or little-endian
  int bits = 0;                             // significant bits, 0: all
  uint64_t data_end = samples_start;        // where the next page's samples go
  uint32_t width = 0, height = 0;           // every page's, once the first is in
  uint64_t pages = 0;     // pages in the file; their labels are beside it
  double last_ms = 0;     // the last page's arrival
  gap_median gaps;        // between the pages' arrivals
  int partial = 0;        // pages cut short or padded
  std::string start_iso;  // the first page's arrival
  std::string date_time;  // the same, for the DateTime tag
  std::string software;   // the Software tag
  // An OME-TIFF's XML rooms, and its chain: the first page's label, the
  // second page's directory, the last one's next-directory offset.
  std::unique_ptr<vq_ome::ome_rooms> p_ome;
  std::string first_label;  // the first page's PageName, which the head holds
  uint64_t first_label_at = 0, second_directory = 0, last_next_at = 0;
  uint64_t ome_pages = 0;  // the pages its head names
  uint64_t kept() const { return p_ome ? ome_pages : pages; }
  std::string run_id;    // the run's id, empty: none
  std::string finished;  // set by finish_stack_file
  size_t sample() const { return vq_codec::sample_bytes(pixel); }
  uint64_t bytes_per_page() const { return page_bytes(width, height, sample()); }
  uint64_t page_offset(uint64_t index) const {
    return samples_start + index * bytes_per_page();
  }
};

// Where the first directory stands: right after the header.
uint64_t first_directory_at(bool big);

// Adds the tags every page's directory has; the first one's description and
// software are added by the caller.
void page_fields(directory_builder &d, const stack_file &f, uint64_t offset);

// Rewrites the header and the first directory in place, counting the pages
// so far. False when a write fails or the directory outgrows its room
// (errno says why).
bool write_head(const stack_file &f);

// Finishes a file: the other pages' directories and the labels after the
// samples, then the first directory pointing at them; the file ends there.
// An OME-TIFF's pages are in already: its XML takes the finished mark.
// With from_lines the pages' times (for the description) and the count of
// partial pages come from the lines beside the stack. False when a write
// fails (errno says why).
bool finish_on_disk(stack_file &f, bool from_lines = false);

}  // namespace vq_stack

#endif
