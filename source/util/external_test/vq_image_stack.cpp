// The stack file: the header and the first directory, the pages' samples
// contiguous, then the other directories and the labels (TIFF 6.0, or
// BigTIFF), little-endian.
#include "vq_image_stack.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>

#include "vq_image_spool.h"
#include "vq_json_lines.h"
#include "vq_ome_xml.h"
#include "vq_program.h"

namespace vq_stack {

namespace {

using vq_program::program_name;

constexpr size_t copy_piece = 65536;       // a page moved to the next file, per write
constexpr size_t rows_piece = 1 << 20;     // rows gathered into one write
constexpr uint64_t directory_room = 4096;  // a page's directory and label, at most
constexpr uint64_t metadata_room = 65536;  // the first page's description and metadata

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
constexpr uint32_t ij_magic = 0x494a494a;   // "IJIJ"
constexpr uint32_t ij_labels = 0x6c61626c;  // "labl"

void put(std::string &out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; i++)
    out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

// UTF-8 text as UTF-16LE, for ImageJ's slice labels; a byte that starts no
// sequence is U+FFFD.
std::string utf16le(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t code = 0xfffd;
    size_t length = 1;
    if (c < 0x80) code = c;
    if (c >= 0xc2 && c < 0xe0) length = 2, code = c & 0x1f;
    if (c >= 0xe0 && c < 0xf0) length = 3, code = c & 0x0f;
    if (c >= 0xf0 && c < 0xf5) length = 4, code = c & 0x07;
    if (length > 1) {
      bool whole = i + length <= text.size();
      for (size_t k = 1; whole && k < length; k++) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        whole = (next & 0xc0) == 0x80;
        code = code << 6 | (next & 0x3f);
      }
      if (!whole) code = 0xfffd, length = 1;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      put(out, 0xd800 + (code >> 10), 2);
      put(out, 0xdc00 + (code & 0x3ff), 2);
    } else {
      put(out, code, 2);
    }
    i += length;
  }
  return out;
}

// All of size bytes through pread or pwrite at offset at; false when the
// file takes or gives fewer (errno says why).
template <class Buffer, class Transfer>
bool transfer_at(int fd, Buffer *p_bytes, size_t size, uint64_t at, Transfer transfer) {
  while (size > 0) {
    const ssize_t n = transfer(fd, p_bytes, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p_bytes += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

bool write_at(int fd, const char *p_bytes, size_t size, uint64_t at) {
  return transfer_at(fd, p_bytes, size, at, pwrite);
}

bool read_at(int fd, char *p_bytes, size_t size, uint64_t at) {
  return transfer_at(fd, p_bytes, size, at, pread);
}

// One directory, its entries sorted by tag, values that do not fit in an
// entry placed after it.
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

uint64_t directory_builder::size() const {
  uint64_t size = head_size();
  for (const entry &e : entries_)
    if (e.data.size() > field()) size += (e.data.size() + 1) & ~uint64_t{1};
  return size;
}

std::string directory_builder::build(uint64_t next) const {
  std::vector<entry> sorted = entries_;
  std::sort(sorted.begin(), sorted.end(),
            [](const entry &a, const entry &b) { return a.tag < b.tag; });
  std::string head, tail;
  put(head, sorted.size(), big_ ? 8 : 2);
  uint64_t out_of_line = at_ + head_size();
  for (const entry &e : sorted) {
    put(head, e.tag, 2);
    put(head, e.type, 2);
    put(head, e.count, static_cast<int>(field()));
    if (e.data.empty()) {
      put(head, e.value, static_cast<int>(field()));
    } else if (e.data.size() <= field()) {
      std::string packed = e.data;
      packed.resize(field(), '\0');
      head += packed;
    } else {
      put(head, out_of_line + tail.size(), static_cast<int>(field()));
      tail += e.data;
      if (tail.size() % 2) tail.push_back('\0');  // word-aligned
    }
  }
  put(head, next, static_cast<int>(field()));
  return head + tail;
}

// The size of one page's samples.
uint64_t page_bytes(uint32_t width, uint32_t height, size_t sample) {
  return uint64_t{width} * height * sample;
}

// A page's label (slice label and PageName): its time since the first page,
// its UTC time, whether it is whole, the connection after the first, the text.
std::string page_label(const page_start &start, std::string_view text, bool partial,
                       uint32_t rows, uint32_t height) {
  char time[48];
  snprintf(time, sizeof time, "t=%.3f ms ", start.ms);
  std::string label = time + vq_codec::iso_utc(start.wall_ms);
  if (partial)
    label += " partial " + std::to_string(rows) + "/" + std::to_string(height) + " rows";
  if (start.connection > 1) label += " connection " + std::to_string(start.connection);
  if (!text.empty()) label += " " + std::string(text);
  return label;
}

constexpr size_t max_size_digits = 6;  // of each number in a header's WxH
// The largest page a header's WxH may give a cut first image, so that a
// header's other numbers cannot make it pad gigabytes of zeros.
constexpr uint64_t max_header_row_bytes = 1 << 16;
constexpr uint32_t max_header_rows = 1 << 16;

bool is_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Digits at text[at] (at most max_size_digits, above 0) into value; at moves past them.
bool take_size_number(std::string_view text, size_t &at, uint32_t &value) {
  const size_t start = at;
  value = 0;
  while (at < text.size() && at - start < max_size_digits && text[at] >= '0' &&
         text[at] <= '9')
    value = value * 10 + static_cast<uint32_t>(text[at++] - '0');
  return at > start && value > 0;
}

}  // namespace

bool header_size(std::string_view text, uint32_t &width, uint32_t &height) {
  for (size_t at = 0; at < text.size(); at++) {
    if (at > 0 && is_word_char(text[at - 1])) continue;  // only at a word's start
    size_t end = at;
    if (take_size_number(text, end, width) && end < text.size() &&
        (text[end] == 'x' || text[end] == 'X') && take_size_number(text, ++end, height) &&
        (end == text.size() || !is_word_char(text[end])))
      return true;
  }
  return false;
}

namespace {

// The ImageJ description; median_gap_ms above 0 gives the frame interval, a
// run id run=, a finish its time finished=.
std::string description_text(int pages, int bits, sample_format pixel,
                             double median_gap_ms, const std::string &start_iso,
                             const std::string &run_id, const std::string &finished) {
  const int depth = bits > 0 ? bits : pixel == sample_format::u8 ? 8 : 16;
  std::string text =
      "ImageJ=1.11a\nimages=" + std::to_string(pages) +
      "\nframes=" + std::to_string(pages) +
      "\nmode=grayscale\nloop=false\nmin=0.0\nmax=" + std::to_string((1L << depth) - 1) +
      ".0\n";
  if (median_gap_ms > 0) {
    char interval[32];
    snprintf(interval, sizeof interval, "%.6g", median_gap_ms / 1000.0);
    text += "finterval=" + std::string(interval) + "\n";
  }
  if (!start_iso.empty()) text += "start=" + start_iso + "\n";
  if (!run_id.empty()) text += "run=" + run_id + "\n";
  if (!finished.empty()) text += "finished=" + finished + "\n";
  return text;
}

// TIFF's DateTime ("2026:12:19 03:12:07"), in UTC.
std::string tiff_date_time(int64_t epoch_ms) {
  const time_t seconds = static_cast<time_t>(epoch_ms / 1000);
  struct tm utc = {};
  gmtime_r(&seconds, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &utc);
  return text;
}

// A JSON string, or null and the bytes in hex under name_hex.
void append_text_field(std::string &out, const char *p_name, std::string_view text) {
  out += std::string(",\"") + p_name + "\":";
  if (vq_record::append_json_string(out, text)) return;
  out += "null,\"" + std::string(p_name) + "_hex\":\"";
  vq_codec::append_hex(out, text);
  out += '"';
}

}  // namespace

// ---- The file in progress -----------------------------------------------------

struct stack_writer::file {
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

namespace {

using stack_file = stack_writer::file;

// Where the first directory stands: right after the header.
uint64_t first_directory_at(bool big) {
  return big ? 16 : 8;
}

// The tags every page's directory has; the first one's description and
// software are added by the caller.
void page_fields(directory_builder &d, const stack_file &f, uint64_t offset) {
  const uint16_t offsets = f.big ? t_long8 : t_long;
  d.number(tag_subfile, t_long, 0);
  d.number(tag_width, t_long, f.width);
  d.number(tag_length, t_long, f.height);
  d.number(tag_bits, t_short, f.sample() * 8);
  d.number(tag_compression, t_short, 1);
  d.number(tag_photometric, t_short, 1);  // black is zero
  d.number(tag_strip_offsets, offsets, offset);
  d.number(tag_samples, t_short, 1);
  d.number(tag_rows_per_strip, t_long, f.height);
  d.number(tag_strip_counts, offsets, f.bytes_per_page());
  if (f.bits > 0) d.number(tag_max_sample, t_short, (1u << f.bits) - 1);
}

// A stack being written holds an exclusive flock on its file until it is
// closed, so that --finish-stack refuses it. flock, not fcntl: its lock
// belongs to the open file, so no other descriptor of the file that this
// process opens or closes takes it away, and the same process's finisher
// is refused too. Advisory, and only a convenience: a file system that
// has no locks writes the stack all the same.
void lock_while_written(int fd) {
  (void)flock(fd, LOCK_EX | LOCK_NB);
}

// What a finished file's first directory points at after the samples.
struct tail_refs {
  uint64_t next = 0;       // the second page's directory, 0: none
  std::string first_name;  // the first page's label and its NUL
  uint64_t first_name_at = 0;
  std::string counts;  // the labels' sizes when they fit in the entry, else at counts_at
  uint64_t counts_at = 0;
  uint64_t labels_at = 0, labels_size = 0;  // ImageJ's labels block
};

// The header and the first directory, with the description's count of
// the pages so far; with refs, of a finished file.

bool build_head(const stack_file &f, const tail_refs *p_refs, std::string &out) {
  const uint64_t at = first_directory_at(f.big);
  out = f.big ? std::string("II\x2b\0\x08\0\0\0", 8) : std::string("II\x2a\0", 4);
  put(out, at, f.big ? 8 : 4);
  directory_builder d(f.big, at);
  page_fields(d, f, samples_start);
  if (f.p_ome) {
    d.located(tag_description, t_ascii, f.p_ome->room_size(), f.p_ome->room_at());
    const std::string name = f.first_label + '\0';
    d.inline_or_at(tag_page_name, t_ascii, name.size(), name, f.first_label_at);
  } else {
    const std::string text =
        description_text(static_cast<int>(f.pages), f.bits, f.pixel, f.gaps.median(),
                         f.start_iso, f.run_id, f.finished);
    d.bytes(tag_description, t_ascii, text.size() + 1, text + '\0');
  }
  d.bytes(tag_software, t_ascii, f.software.size() + 1, f.software + '\0');
  if (!f.date_time.empty())
    d.bytes(tag_date_time, t_ascii, f.date_time.size() + 1, f.date_time + '\0');
  if (p_refs) {
    const tail_refs &r = *p_refs;
    d.inline_or_at(tag_page_name, t_ascii, r.first_name.size(), r.first_name,
                   r.first_name_at);
    if (!r.counts.empty())
      d.bytes(tag_ij_counts, t_long, f.pages + 1, r.counts);
    else
      d.located(tag_ij_counts, t_long, f.pages + 1, r.counts_at);
    d.located(tag_ij_data, t_byte, r.labels_size, r.labels_at);
  }
  out += d.build(p_refs ? p_refs->next : f.second_directory);
  return out.size() <= samples_start;
}

// Rewrites the header and the first directory in place.
bool write_head(const stack_file &f, const tail_refs *p_refs) {
  std::string head;
  if (!build_head(f, p_refs, head)) {
    errno = EOVERFLOW;
    return false;
  }
  return write_at(f.fd, head.data(), head.size(), 0);
}

// Bytes for consecutive offsets of a file from at on, written in pieces.
class piece_writer {
 public:
  piece_writer(int fd, uint64_t at) : fd_(fd), at_(at) {}
  uint64_t end() const { return at_ + held_.size(); }
  bool add(std::string_view bytes) {
    held_ += bytes;
    return held_.size() < rows_piece || flush();
  }
  bool align() { return end() % 2 == 0 || add(std::string_view("\0", 1)); }
  bool flush() {
    const bool ok = write_at(fd_, held_.data(), held_.size(), at_);
    at_ += held_.size();
    held_.clear();
    return ok;
  }

 private:
  int fd_;
  uint64_t at_;
  std::string held_;
};

// The pages' labels and times from the lines beside a stack, asked for page
// after page; a page without a line has an empty label and time 0.
class sidecar_reader {
 public:
  explicit sidecar_reader(const std::string &stack_path)
      : p_lines_(fopen(sidecar_name(stack_path).c_str(), "r")) {}
  sidecar_reader(const sidecar_reader &) = delete;
  sidecar_reader &operator=(const sidecar_reader &) = delete;
  ~sidecar_reader() {
    free(p_line_);
    if (p_lines_) fclose(p_lines_);
  }
  // Page number's (from 1, in increasing order) label and time.
  void page(uint64_t number, std::string &label, double &ms) {
    label.clear();
    ms = 0;
    while (held_ || next_line()) {
      if (held_number_ > number) return;  // kept for its own page
      held_ = false;
      if (held_number_ == number) {
        label = held_label_;
        ms = held_ms_;
        return;
      }
    }
  }

 private:
  bool next_line();
  FILE *p_lines_;
  char *p_line_ = nullptr;
  size_t room_ = 0;
  bool held_ = false;  // a line read, for a later page
  uint64_t held_number_ = 0;
  std::string held_label_;
  double held_ms_ = 0;
};

// Bytes from hex digits, as append_hex wrote them; stops at the first
// character that is no digit pair.
std::string from_hex(std::string_view hex) {
  std::string bytes;
  const auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (size_t i = 0; i + 1 < hex.size() && digit(hex[i]) >= 0 && digit(hex[i + 1]) >= 0;
       i += 2)
    bytes.push_back(static_cast<char>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  return bytes;
}

bool sidecar_reader::next_line() {
  ssize_t length;
  while (p_lines_ && (length = getline(&p_line_, &room_, p_lines_)) > 0) {
    const std::string_view line(p_line_, static_cast<size_t>(length));
    unsigned long long number = 0;
    if (sscanf(p_line_, "{\"page\":%llu,\"ms\":%lf", &number, &held_ms_) != 2 ||
        number == 0)
      continue;
    held_number_ = number;
    held_label_.clear();
    const size_t label_at = line.rfind(",\"label\":\"");
    const std::string_view hex_key = ",\"label\":null,\"label_hex\":\"";
    const size_t hex_at = line.rfind(hex_key);
    std::string_view rest =
        line.substr(label_at == std::string_view::npos ? 0 : label_at + 9);
    if (label_at != std::string_view::npos)
      vq_record::take_json_string(rest, held_label_);
    else if (hex_at != std::string_view::npos)
      held_label_ = from_hex(line.substr(hex_at + hex_key.size()));
    held_ = true;
    return true;
  }
  return false;
}

// The second to last pages' directories after the samples, each with its
// label; the first page's name where its entry cannot hold it; the labels'
// sizes and ImageJ's labels block. Streams the labels from the lines beside
// the stack, twice, so that its memory does not grow with the pages. With
// from_lines the pages' times (for the description) and the count of partial
// pages come from those lines too.
bool write_tail(stack_file &f, uint64_t tail_at, bool from_lines, tail_refs &refs,
                uint64_t &tail_end) {
  std::string label;
  double ms = 0, last_ms = 0;
  sidecar_reader lines(f.path);
  lines.page(1, label, last_ms);
  refs.first_name = label + '\0';
  refs.next = f.pages > 1 ? tail_at : 0;
  piece_writer out(f.fd, tail_at);
  for (uint64_t i = 1; i < f.pages; i++) {
    lines.page(i + 1, label, ms);
    if (from_lines) f.gaps.add(ms - last_ms);
    last_ms = ms;
    const uint64_t at = out.end();
    directory_builder d(f.big, at);
    page_fields(d, f, f.page_offset(i));
    d.bytes(tag_page_name, t_ascii, label.size() + 1, label + '\0');
    if (!out.add(d.build(i + 1 < f.pages ? at + d.size() : 0))) return false;
  }
  const size_t field = f.big ? 8 : 4;
  if (refs.first_name.size() > field) {
    refs.first_name_at = out.end();
    if (!out.add(refs.first_name) || !out.align()) return false;
  }
  // The sizes stand in their entry when they fit (one page of a BigTIFF).
  const bool counts_inline = (f.pages + 1) * 4 <= field;
  refs.counts_at = out.end();
  refs.labels_at = refs.counts_at + (counts_inline ? 0 : (f.pages + 1) * 4);
  if (!out.flush()) return false;
  piece_writer counts(f.fd, refs.counts_at), block(f.fd, refs.labels_at);
  std::string sizes, head;
  put(sizes, 12, 4);
  put(head, ij_magic, 4);
  put(head, ij_labels, 4);
  put(head, f.pages, 4);
  bool ok = block.add(head);
  sidecar_reader again(f.path);
  if (from_lines) f.partial = 0;
  for (uint64_t i = 0; ok && i < f.pages; i++) {
    again.page(i + 1, label, ms);
    if (from_lines) f.partial += label.find(" partial ") != std::string::npos ? 1 : 0;
    const std::string utf16 = utf16le(label);
    put(sizes, utf16.size(), 4);
    ok = block.add(utf16);
    if (ok && !counts_inline && sizes.size() >= rows_piece) {
      ok = counts.add(sizes);
      sizes.clear();
    }
  }
  if (counts_inline) refs.counts = sizes;
  refs.labels_size = block.end() - refs.labels_at;
  tail_end = block.end();
  return ok && (counts_inline || (counts.add(sizes) && counts.flush())) && block.flush();
}

// Finishes a file: the other pages' directories and the labels after the
// samples, then the first directory pointing at them; the file ends there.
// from_lines: as write_tail.
bool finish_on_disk(stack_file &f, bool from_lines = false) {
  if (f.pages == 0) return true;
  if (f.p_ome)  // every page is in already: the finished mark
    return ftruncate(f.fd, static_cast<off_t>(f.data_end)) == 0 &&
           f.p_ome->finish(f.fd, f.data_end) && fdatasync(f.fd) == 0 &&
           write_head(f, nullptr) && fdatasync(f.fd) == 0;
  const uint64_t tail_at = (f.data_end + 1) & ~uint64_t{1};
  tail_refs refs;
  uint64_t tail_end = 0;
  if (!write_tail(f, tail_at, from_lines, refs, tail_end)) return false;
  std::string head;
  if ((!f.big && tail_end > classic_tiff_limit) || !build_head(f, &refs, head)) {
    errno = EOVERFLOW;
    return false;
  }
  return ftruncate(f.fd, static_cast<off_t>(tail_end)) == 0 && fdatasync(f.fd) == 0 &&
         write_at(f.fd, head.data(), head.size(), 0) && fdatasync(f.fd) == 0;
}

// The JSON line of a page for the file beside the stack.
std::string sidecar_line(const stack_file &f, const page_start &start,
                         std::string_view text, bool partial, uint32_t rows,
                         const std::string &label) {
  std::string line = "{\"page\":" + std::to_string(f.pages);
  char ms[48];
  snprintf(ms, sizeof ms, ",\"ms\":%.3f", start.ms);
  line += ms;
  line += ",\"time\":\"" + vq_codec::iso_utc(start.wall_ms) + "\"";
  line += ",\"rows\":" + std::to_string(rows) +
          ",\"height\":" + std::to_string(f.height) +
          ",\"width\":" + std::to_string(f.width);
  line += partial ? ",\"partial\":true" : ",\"partial\":false";
  line += ",\"connection\":" + std::to_string(start.connection);
  if (!f.run_id.empty()) line += ",\"run\":\"" + f.run_id + "\"";
  append_text_field(line, "text", text);
  append_text_field(line, "label", label);
  return line + "}\n";
}

}  // namespace

std::string stack_file_name(const std::string &path, int n) {
  if (n <= 1) return path;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool has_ext =
      dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = has_ext ? path.substr(0, dot) : path;
  return stem + "-" + std::to_string(n) + (has_ext ? path.substr(dot) : ".tif");
}

std::string sidecar_name(const std::string &stack_file) {
  return stack_file + ".jsonl";
}

std::string stack_writer::imagej_description(int pages, int bits, sample_format pixel,
                                             const std::vector<double> &times_ms,
                                             const std::string &start_iso,
                                             const std::string &run_id,
                                             const std::string &finished) {
  // The median gap: one late page leaves the time axis as it is.
  gap_median gaps;
  for (size_t i = 1; i < times_ms.size(); i++) gaps.add(times_ms[i] - times_ms[i - 1]);
  return description_text(pages, bits, pixel, gaps.median(), start_iso, run_id, finished);
}

stack_writer::stack_writer(stack_settings settings,
                           std::function<void(const closed_stack &)> on_closed,
                           std::function<void()> on_failed)
    : settings_(std::move(settings)),
      on_closed_(std::move(on_closed)),
      on_failed_(std::move(on_failed)) {}

stack_writer::~stack_writer() {
  close();
}

void stack_writer::fail(const std::string &reason) {
  if (failed_) return;
  fprintf(stderr, "%s: cannot write the stack %s: %s\n", program_name,
          stack_file_name(settings_.path, p_file_ ? p_file_->number : files_ + 1).c_str(),
          reason.c_str());
  failed_ = true;
  if (on_failed_) on_failed_();
}

// The next file of the stack, created under its name (never over a file).
bool stack_writer::open_next() {
  file *p_next = new file;
  p_next->number = ++files_;
  p_next->path = stack_file_name(settings_.path, p_next->number);
  p_next->big = settings_.bigtiff;
  p_next->run_id = settings_.run_id;
  p_next->pixel =
      settings_.pixel == sample_format::u8 ? sample_format::u8 : sample_format::u16le;
  p_next->bits = settings_.bits;
  p_next->software = settings_.software.empty()
                         ? std::string(program_name) + " " + VQ_VERSION
                         : settings_.software;
  const int flags = O_CREAT | O_EXCL | O_CLOEXEC;
  p_next->fd = open(p_next->path.c_str(), flags | O_RDWR, 0666);
  if (p_next->fd >= 0) lock_while_written(p_next->fd);
  if (p_next->fd >= 0)
    p_next->sidecar_fd =
        open(sidecar_name(p_next->path).c_str(), flags | O_WRONLY | O_APPEND, 0666);
  if (p_next->fd < 0 || p_next->sidecar_fd < 0) {
    const int error = errno;
    if (p_next->fd >= 0) ::close(p_next->fd);
    delete p_next;
    p_file_ = nullptr;
    fail(strerror(error));
    return false;
  }
  p_file_ = p_next;
  return true;
}

void stack_writer::begin_page(const page_start &start) {
  if (in_page_) end_page(true);
  if (failed_ || (!p_file_ && !open_next())) return;
  in_page_ = true;
  current_ = page{};
  current_.offset = p_file_->data_end;
  current_.ms = start.ms;
  start_ = start;
  text_.assign(start.text.data(), strnlen(start.text.data(), start.text.size()));
  start_.text = text_;
  row_bytes_ = p_file_->width * p_file_->sample();  // 0 for a file's first page
  widest_ = 0;
  rows_ = 0;
  pending_.clear();
  pending_row_ = 0;
}

// The rows gathered so far, written in one piece.
bool stack_writer::flush_rows() {
  if (pending_.empty()) return true;
  const bool ok = write_at(p_file_->fd, pending_.data(), pending_.size(),
                           current_.offset + uint64_t{pending_row_} * row_bytes_);
  pending_.clear();
  pending_row_ = rows_;
  if (!ok) fail(strerror(errno));
  return ok;
}

// The page's rows so far laid out again at a larger width, from the last
// row backwards, so that no row is overwritten before it moved.
bool stack_writer::widen(size_t width_bytes) {
  if (!flush_rows()) return false;
  std::string row;
  for (uint32_t r = rows_; r-- > 0;) {
    row.assign(row_bytes_, '\0');
    if (!read_at(p_file_->fd, row.data(), row_bytes_, current_.offset + r * row_bytes_))
      return false;
    row.resize(width_bytes, '\0');
    if (!write_at(p_file_->fd, row.data(), width_bytes,
                  current_.offset + r * width_bytes))
      return false;
  }
  row_bytes_ = width_bytes;
  return true;
}

void stack_writer::add_row(std::string_view bytes) {
  const size_t at = pending_.size();
  pending_.append(bytes.data(), std::min(bytes.size(), row_bytes_));
  pending_.resize(at + row_bytes_, '\0');
  if (settings_.pixel == sample_format::u16be)  // the file is little-endian
    for (size_t x = at; x + 1 < pending_.size(); x += 2)
      std::swap(pending_[x], pending_[x + 1]);
  rows_++;
  if (pending_.size() >= rows_piece) flush_rows();
}

void stack_writer::row(std::string_view bytes) {
  if (!in_page_)
    begin_page(page_start{
        .text = "", .ms = 0, .wall_ms = vq_codec::wall_clock_ms(), .connection = 1});
  if (failed_ || !in_page_) return;
  const size_t sample = p_file_->sample();
  const size_t width = (bytes.size() + sample - 1) / sample * sample;
  if (width > row_bytes_ && rows_ > 0 && !widen(width)) return fail(strerror(errno));
  row_bytes_ = std::max(row_bytes_, width);
  widest_ = std::max(widest_, width);
  add_row(bytes);
}

// A page smaller than the stack's: zero rows up to its height.
bool stack_writer::pad_page(uint32_t height) {
  const std::string zeros(std::min<size_t>(rows_piece, (height - rows_) * row_bytes_),
                          '\0');
  uint64_t at = current_.offset + uint64_t{rows_} * row_bytes_;
  const uint64_t end = current_.offset + uint64_t{height} * row_bytes_;
  for (; at < end; at += zeros.size())
    if (!write_at(p_file_->fd, zeros.data(), std::min<uint64_t>(zeros.size(), end - at),
                  at)) {
      fail(strerror(errno));
      return false;
    }
  return true;
}

// The page just completed goes to the next file instead: its bytes are
// copied there and cut from this one, which is finished.
bool stack_writer::move_page_to_next_file() {
  file *p_old = p_file_;
  const uint64_t from = current_.offset, size = uint64_t{rows_} * row_bytes_;
  if (!open_next()) {
    p_file_ = p_old;
    return false;
  }
  file *p_new = p_file_;
  std::string piece;
  for (uint64_t done = 0; done < size; done += piece.size()) {
    piece.resize(std::min<uint64_t>(copy_piece, size - done));
    if (!read_at(p_old->fd, piece.data(), piece.size(), from + done) ||
        !write_at(p_new->fd, piece.data(), piece.size(), p_new->data_end + done)) {
      p_file_ = p_old;
      fail(strerror(errno));
      return false;
    }
  }
  current_.offset = p_new->data_end;
  if (ftruncate(p_old->fd, static_cast<off_t>(from)) != 0) {
    p_file_ = p_old;
    fail(strerror(errno));
    return false;
  }
  p_file_ = p_old;
  finish_current();
  p_file_ = p_new;
  return !failed_;
}

void stack_writer::end_page(bool partial) {
  if (!in_page_) return;
  in_page_ = false;
  if (failed_ || !flush_rows() || rows_ == 0 || row_bytes_ == 0) return;
  file &f = *p_file_;
  if (holding_) count_held_page(!partial, true);
  if (failed_) return;
  if (f.pages == 0 && f.height == 0 && partial && !size_from_header())
    return hold_first_page();
  if (failed_) return;
  const uint32_t width = static_cast<uint32_t>(row_bytes_ / f.sample());
  const bool larger = f.pages > 0 && (width > f.width || rows_ > f.height);
  const uint64_t room =
      metadata_room + (f.pages + 1) * (directory_room + text_.size() + 64) +
      (f.p_ome ? 4 * f.p_ome->room_size() : 0);  // the XML's rooms, grown
  const bool too_large =
      !settings_.bigtiff && f.pages > 0 && !larger &&
      current_.offset + f.bytes_per_page() + room > settings_.file_limit;
  if (larger || too_large) {
    const std::string next = stack_file_name(settings_.path, files_ + 1);
    if (larger)
      fprintf(stderr, "%s: an image of %u x %u starts the next stack file %s\n",
              program_name, width, rows_, next.c_str());
    else
      fprintf(stderr, "%s: the stack file would pass %llu bytes: continued in %s\n",
              program_name, static_cast<unsigned long long>(settings_.file_limit),
              next.c_str());
    if (!move_page_to_next_file()) return;
  }
  page_done(partial, rows_);
}

// A file's first image cut short takes the size its header names, when its
// rows fit in it: laid out at that width, to be padded. False when the header
// names none that fits.
bool stack_writer::size_from_header() {
  file &f = *p_file_;
  uint32_t width = 0, height = 0;
  if (!header_size(text_, width, height) || height < rows_ || height > max_header_rows ||
      uint64_t{width} * f.sample() < row_bytes_ ||
      uint64_t{width} * f.sample() > max_header_row_bytes)
    return false;
  const size_t width_bytes = width * f.sample();
  if (width_bytes > row_bytes_ && !widen(width_bytes)) fail(strerror(errno));
  f.width = width;
  f.height = height;
  return true;
}

// The cut first image waits at the file's start, uncounted; the next image's
// samples follow it.
void stack_writer::hold_first_page() {
  held_ = held_page{.where = current_,
                    .start = start_,
                    .text = text_,
                    .row_bytes = row_bytes_,
                    .widest = widest_,
                    .rows = rows_};
  held_.start.text = held_.text;
  p_file_->data_end = current_.offset + uint64_t{rows_} * row_bytes_;
  holding_ = true;
}

// The page in progress and the held one trade places.
void stack_writer::swap_held() {
  std::swap(current_, held_.where);
  std::swap(start_, held_.start);
  std::swap(text_, held_.text);
  std::swap(row_bytes_, held_.row_bytes);
  std::swap(widest_, held_.widest);
  std::swap(rows_, held_.rows);
  start_.text = text_;
  held_.start.text = held_.text;
}

// size bytes at from copied to to (not before from) within the file, the
// last piece first, so that no byte is overwritten before it moved.
bool stack_writer::move_forward(uint64_t from, uint64_t size, uint64_t to) {
  std::string piece;
  for (uint64_t left = size; left > 0;) {
    const uint64_t n = std::min<uint64_t>(copy_piece, left);
    left -= n;
    piece.resize(static_cast<size_t>(n));
    if (!read_at(p_file_->fd, piece.data(), piece.size(), from + left) ||
        !write_at(p_file_->fd, piece.data(), piece.size(), to + left))
      return false;
  }
  return true;
}

// The held page becomes the file's first, partial: padded to the size of
// the whole image that follows it when that one is at least as large (that
// image's samples move up behind it), else at its own size as it lies.
void stack_writer::count_held_page(bool whole_follows, bool image_follows) {
  file &f = *p_file_;
  holding_ = false;
  const size_t sample = f.sample();
  const bool fits = whole_follows && row_bytes_ >= held_.row_bytes && rows_ >= held_.rows;
  f.width = static_cast<uint32_t>((fits ? row_bytes_ : held_.row_bytes) / sample);
  f.height = fits ? rows_ : held_.rows;
  // An OME page's directory and XML go right after its samples, where the
  // next image's samples lie: those wait in memory while it is counted.
  std::string following;
  if (settings_.ome && image_follows) {
    following.resize(static_cast<size_t>(uint64_t{rows_} * row_bytes_));
    if (!read_at(f.fd, following.data(), following.size(), current_.offset))
      return fail(strerror(errno));
  } else if (fits) {
    const uint64_t to = held_.where.offset + f.bytes_per_page();
    if (!move_forward(current_.offset, uint64_t{rows_} * row_bytes_, to))
      return fail(strerror(errno));
    current_.offset = to;
  }
  swap_held();
  if (row_bytes_ < f.width * sample && !widen(f.width * sample))
    fail(strerror(errno));
  else
    page_done(true, rows_);
  swap_held();
  if (following.empty() || failed_) return;
  current_.offset = f.data_end;
  if (!write_at(f.fd, following.data(), following.size(), current_.offset))
    fail(strerror(errno));
}

// A page is in the file: padded to the stack's size, counted in the first
// directory, its line beside the stack, and on the disk when a sync is due.
void stack_writer::page_done(bool partial, uint32_t rows_received) {
  file &f = *p_file_;
  if (f.height == 0) {
    f.width = static_cast<uint32_t>(row_bytes_ / f.sample());
    f.height = rows_;
  }
  if (f.pages == 0) {
    f.start_iso = vq_codec::iso_utc(start_.wall_ms);
    f.date_time = tiff_date_time(start_.wall_ms);
  }
  if (rows_ < f.height && !pad_page(f.height)) return;
  partial = partial || rows_ < f.height || widest_ < row_bytes_;
  current_.width = f.width;
  current_.height = f.height;
  const std::string label = page_label(start_, text_, partial, rows_received, f.height);
  if (f.pages > 0) f.gaps.add(start_.ms - f.last_ms);
  f.last_ms = start_.ms;
  f.pages++;
  f.data_end = current_.offset + f.bytes_per_page();
  f.partial += partial ? 1 : 0;
  const double now = vq_codec::wall_clock_ms();
  const bool sync_due = settings_.sync_seconds <= 0 || last_sync_ms_ < 0 ||
                        now - last_sync_ms_ >= settings_.sync_seconds * 1000;
  const std::string line = sidecar_line(f, start_, text_, partial, rows_received, label);
  if (settings_.ome) return ome_page_done(line, label, partial, sync_due);
  std::string reason;
  if (!vq_images::write_all(f.sidecar_fd, line.data(), line.size(), reason))
    return fail(reason);
  if (sync_due && (fdatasync(f.fd) != 0 || fdatasync(f.sidecar_fd) != 0))
    return fail(strerror(errno));
  if (sync_due) last_sync_ms_ = now;
  if (!write_head(f, nullptr)) fail(strerror(errno));
}

// An OME-TIFF's page: its directory after its samples (the first page's in
// the head), on the disk when a sync is due, its plane in the XML room no
// reader is sent to, then the chain extended to it and the head sent to
// both, and last its line beside the stack, so that the file holds every
// page its sidecar names.
void stack_writer::ome_page_done(const std::string &line, const std::string &label,
                                 bool partial, bool sync_due) {
  file &f = *p_file_;
  const uint64_t at = (f.data_end + 1) & ~uint64_t{1};
  std::string written;
  uint64_t link_at = 0;
  if (f.pages == 1) {
    f.p_ome = std::make_unique<vq_ome::ome_rooms>(vq_ome::ome_image{
        .name = f.path.substr(f.path.rfind('/') + 1),
        .creator = f.software,
        .run_id = settings_.run_id,
        .width = f.width,
        .height = f.height,
        .sixteen = f.sample() == 2,
        .significant_bits = f.bits > 0 ? f.bits : static_cast<int>(f.sample()) * 8,
        .acquired = f.start_iso});
    f.first_label = label;
    f.first_label_at = at;
    written = label + '\0';
    f.last_next_at = 0;  // in the head
  } else {
    directory_builder d(f.big, at);
    page_fields(d, f, current_.offset);
    d.bytes(tag_page_name, t_ascii, label.size() + 1, label + '\0');
    written = d.build(0);
    link_at = f.last_next_at;
    f.last_next_at = d.next_at();
  }
  if (!write_at(f.fd, written.data(), written.size(), at)) return fail(strerror(errno));
  f.data_end = at + written.size();
  const double now = vq_codec::wall_clock_ms();
  if (sync_due && fdatasync(f.fd) != 0) return fail(strerror(errno));
  // The plane goes into a room no reader is sent to yet, so that a failed
  // write (a room's growth) leaves the chain and the XML as they were.
  const vq_ome::ome_plane plane{.delta_t = vq_ome::seconds_of_ms(start_.ms),
                                .ms = start_.ms,
                                .text = text_,
                                .partial = partial};
  if (!f.p_ome->add(f.fd, f.data_end, plane)) return fail(strerror(errno));
  std::string next;
  put(next, at, f.big ? 8 : 4);
  if (f.pages == 2) f.second_directory = at;
  if ((link_at != 0 && !write_at(f.fd, next.data(), next.size(), link_at)) ||
      !write_head(f, nullptr))
    return fail(strerror(errno));
  f.ome_pages = f.pages;
  std::string reason;
  if (!vq_images::write_all(f.sidecar_fd, line.data(), line.size(), reason))
    return fail(reason);
  if (sync_due && fdatasync(f.sidecar_fd) != 0) return fail(strerror(errno));
  if (sync_due) last_sync_ms_ = now;
}

// Finishes the file in progress and reports it; after a failed write the
// pages already counted stay readable as they were.
void stack_writer::finish_current() {
  file *p_f = p_file_;
  p_file_ = nullptr;
  if (!p_f) return;
  if (!failed_ && p_f->pages > 0 && !finish_on_disk(*p_f)) fail(strerror(errno));
  // A failed OME stack is left as its last whole page left it, unfinished.
  const bool unfinished = failed_ && p_f->pages > 0 &&
                          (ftruncate(p_f->fd, static_cast<off_t>(p_f->data_end)) != 0 ||
                           p_f->p_ome || !finish_on_disk(*p_f));
  if (unfinished)
    fprintf(stderr,
            "%s: the stack %s keeps %llu pages, readable by ImageJ and tifffile; "
            "with room for its directories, --finish-stack completes it\n",
            program_name, p_f->path.c_str(),
            static_cast<unsigned long long>(p_f->kept()));
  ::close(p_f->fd);
  ::close(p_f->sidecar_fd);
  if (p_f->pages == 0) {
    unlink(p_f->path.c_str());
    unlink(sidecar_name(p_f->path).c_str());
  } else {
    on_closed_(closed_stack{.path = p_f->path,
                            .pages = static_cast<int>(p_f->kept()),
                            .width = static_cast<int>(p_f->width),
                            .height = static_cast<int>(p_f->height),
                            .partial = p_f->partial,
                            .finished = "",
                            .complete = !unfinished});
  }
  delete p_f;
}

void stack_writer::close() {
  if (in_page_) end_page(true);
  if (holding_ && p_file_ && !failed_) count_held_page(false, false);
  finish_current();
}

// ---- Finishing a stack that a killed run left ---------------------------------

namespace {

uint64_t get(const std::string &bytes, size_t at, int size) {
  uint64_t value = 0;
  for (int i = size; i-- > 0;)
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return value;
}

// The first directory of a TIFF file, as far as a stack needs it.
struct first_directory {
  bool big = false;
  std::vector<uint16_t> tags;
  uint32_t width = 0, height = 0, bits = 0, max_sample = 0;
  uint64_t strip_offset = 0, strip_bytes = 0;
  std::string description, software, date_time;
  uint64_t description_entry = 0, description_count = 0, description_at = 0;
  uint64_t next_at = 0;  // where its next-directory offset stands
  bool has(uint16_t tag) const {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
  }
};

// An entry's text: in the entry or at its offset.
std::string entry_text(int fd, const std::string &entry, bool big, uint64_t count) {
  const size_t field_at = big ? 12 : 8, field = big ? 8 : 4;
  std::string text(static_cast<size_t>(std::min<uint64_t>(count, samples_start)), '\0');
  if (count <= field)
    text = entry.substr(field_at, text.size());
  else if (!read_at(fd, text.data(), text.size(),
                    get(entry, field_at, static_cast<int>(field))))
    return "";
  return text.substr(0, strnlen(text.data(), text.size()));
}

bool read_first_directory(int fd, first_directory &d) {
  std::string header(16, '\0');
  if (!read_at(fd, header.data(), header.size(), 0)) return false;
  d.big = header.compare(0, 4, "II\x2b\0", 4) == 0;
  if (!d.big && header.compare(0, 4, "II\x2a\0", 4) != 0) return false;
  const uint64_t at = d.big ? get(header, 8, 8) : get(header, 4, 4);
  if (at != first_directory_at(d.big)) return false;
  std::string count_bytes(d.big ? 8 : 2, '\0');
  if (!read_at(fd, count_bytes.data(), count_bytes.size(), at)) return false;
  const uint64_t count = get(count_bytes, 0, static_cast<int>(count_bytes.size()));
  const size_t entry_size = d.big ? 20 : 12;
  if (count == 0 || count > 64) return false;
  std::string entries(count * entry_size, '\0');
  if (!read_at(fd, entries.data(), entries.size(), at + count_bytes.size())) return false;
  for (size_t i = 0; i < count; i++) {
    const std::string entry = entries.substr(i * entry_size, entry_size);
    const auto tag = static_cast<uint16_t>(get(entry, 0, 2));
    const uint64_t n = d.big ? get(entry, 4, 8) : get(entry, 4, 4);
    const uint64_t value = d.big ? get(entry, 12, 8) : get(entry, 8, 4);
    const uint64_t small =
        get(entry, d.big ? 12 : 8, get(entry, 2, 2) == t_short ? 2 : 4);
    d.tags.push_back(tag);
    if (tag == tag_width) d.width = static_cast<uint32_t>(small);
    if (tag == tag_length) d.height = static_cast<uint32_t>(small);
    if (tag == tag_bits) d.bits = static_cast<uint32_t>(small);
    if (tag == tag_max_sample) d.max_sample = static_cast<uint32_t>(small);
    if (tag == tag_strip_offsets) d.strip_offset = value;
    if (tag == tag_strip_counts) d.strip_bytes = value;
    if (tag == tag_description) {
      d.description = entry_text(fd, entry, d.big, n);
      d.description_entry = at + count_bytes.size() + i * entry_size;
      d.description_count = n;
      d.description_at = value;
    }
    if (tag == tag_software) d.software = entry_text(fd, entry, d.big, n);
    if (tag == tag_date_time) d.date_time = entry_text(fd, entry, d.big, n);
  }
  d.next_at = at + count_bytes.size() + entries.size();
  return true;
}

// The value of "key=" in an ImageJ description, or empty.
std::string description_value(const std::string &text, const std::string &key) {
  const size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  return text.substr(from, text.find('\n', from) - from);
}

// The size of a page's samples, false when it does not fit in 64 bits.
bool checked_page_bytes(uint32_t width, uint32_t height, size_t sample, uint64_t &bytes) {
  return !__builtin_mul_overflow(uint64_t{width} * height, uint64_t{sample}, &bytes);
}

// The description's images= count; 0 when it is not a plain decimal count
// of at most 19 digits (so that it fits in 64 bits).
uint64_t announced_pages(const std::string &description) {
  const std::string digits = description_value(description, "images");
  if (digits.empty() || digits.size() > 19 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return std::stoull(digits);
}

// The whole pages a file of size bytes holds after the first page's start.
uint64_t held_pages(uint64_t size, uint64_t per_page) {
  return per_page == 0 || size <= samples_start ? 0 : (size - samples_start) / per_page;
}

// ---- Finishing a killed OME-TIFF stack ------------------------------------------

// The text after open and before the next close in text, or empty.
std::string between(const std::string &text, const std::string &open,
                    const std::string &close) {
  const size_t from = text.find(open);
  if (from == std::string::npos) return "";
  const size_t start = from + open.size(), end = text.find(close, start);
  return end == std::string::npos ? "" : text.substr(start, end - start);
}

// The pages' lines beside an OME stack, in order, up to the first that is
// not whole.
std::vector<vq_ome::ome_plane> read_ome_sidecar(const std::string &path, int &partial) {
  std::vector<vq_ome::ome_plane> planes;
  std::ifstream in(sidecar_name(path));
  for (std::string line; std::getline(in, line);) {
    unsigned long number = 0;
    double ms = 0;
    if (sscanf(line.c_str(), "{\"page\":%lu,\"ms\":%lf", &number, &ms) != 2 ||
        number != planes.size() + 1 || !line.ends_with("}"))
      break;
    vq_ome::ome_plane plane{
        .delta_t = vq_ome::seconds_of_ms(ms), .ms = ms, .text = "", .partial = false};
    plane.partial = line.find(",\"partial\":true,") != std::string::npos;
    partial += plane.partial ? 1 : 0;
    const size_t text_at = line.find(",\"text\":");
    std::string_view rest = std::string_view(line).substr(
        text_at == std::string::npos ? line.size() : text_at + 8);
    if (!vq_record::take_json_string(rest, plane.text)) {
      const std::string hex = between(line, "\"text_hex\":\"", "\"");
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        plane.text += static_cast<char>(std::max(0, vq_codec::hex_byte_at(hex, i)));
    }
    planes.push_back(plane);
  }
  return planes;
}

// Where each directory's next-directory offset stands, along the chain. The
// writer puts each directory after the one before: the chain stops at one
// that does not (so that a crafted loop ends), or at a count that passes
// the file's end.
std::vector<uint64_t> read_chain(int fd, bool big, uint64_t file_size) {
  std::vector<uint64_t> next_ats;
  const size_t count_size = big ? 8 : 2, entry_size = big ? 20 : 12, field = big ? 8 : 4;
  for (uint64_t at = first_directory_at(big); at != 0 && at < file_size;) {
    std::string bytes(count_size, '\0'), next(field, '\0');
    if (!read_at(fd, bytes.data(), count_size, at)) break;
    const uint64_t entries = get(bytes, 0, static_cast<int>(count_size));
    if (entries > (file_size - at) / entry_size) break;
    const uint64_t next_at = at + count_size + entries * entry_size;
    if (!read_at(fd, next.data(), field, next_at)) break;
    next_ats.push_back(next_at);
    const uint64_t following = get(next, 0, static_cast<int>(field));
    if (following != 0 && following <= next_at) break;
    at = following;
  }
  return next_ats;
}

// Completes an OME stack that a killed run left: its pages are those with
// both a directory and a line beside it; the XML is written anew for them,
// finished, the chain cut after them and the description sent to it.
int finish_ome_stack(int fd, const std::string &path, const first_directory &d,
                     uint64_t file_size, std::string &error, closed_stack &done) {
  std::string xml(static_cast<size_t>(std::min(d.description_count, file_size)), '\0');
  if (d.description_at > file_size - xml.size() ||
      !read_at(fd, xml.data(), xml.size(), d.description_at)) {
    error = "its OME-XML is cut short";
    return 2;
  }
  if (xml.find("<M K=\"finished\">true</M>") != std::string::npos) return 0;
  int partial = 0;
  std::vector<vq_ome::ome_plane> planes = read_ome_sidecar(path, partial);
  const std::vector<uint64_t> chain = read_chain(fd, d.big, file_size);
  if (planes.size() > chain.size()) planes.resize(chain.size());
  if (planes.empty()) {
    error = "it holds no page that " + sidecar_name(path) + " names";
    return 2;
  }
  uint32_t bits = d.bits;
  for (uint32_t b = 1; b <= 16; b++)
    if (d.has(tag_max_sample) && d.max_sample == (1u << b) - 1) bits = b;
  vq_ome::ome_rooms rooms(vq_ome::ome_image{
      .name = path.substr(path.rfind('/') + 1),
      .creator = d.software,
      .run_id = between(xml, "<M K=\"run\">", "</M>"),
      .width = d.width,
      .height = d.height,
      .sixteen = d.bits == 16,
      .significant_bits = static_cast<int>(bits),
      .acquired = between(xml, "<AcquisitionDate>", "</AcquisitionDate>")});
  for (const vq_ome::ome_plane &plane : planes) rooms.hold(plane);
  uint64_t end = file_size;
  std::string cut(d.big ? 8 : 4, '\0'), entry;
  const bool ok = rooms.finish(fd, end) && fdatasync(fd) == 0 &&
                  (planes.size() == chain.size() ||
                   write_at(fd, cut.data(), cut.size(), chain[planes.size() - 1]));
  put(entry, rooms.room_size(), d.big ? 8 : 4);
  put(entry, rooms.room_at(), d.big ? 8 : 4);
  if (!ok || !write_at(fd, entry.data(), entry.size(), d.description_entry + 4) ||
      fdatasync(fd) != 0) {
    error = strerror(errno);
    return 1;
  }
  done = closed_stack{.path = path,
                      .pages = static_cast<int>(planes.size()),
                      .width = static_cast<int>(d.width),
                      .height = static_cast<int>(d.height),
                      .partial = partial,
                      .finished = ""};
  return 0;
}

}  // namespace

int finish_stack_file(const std::string &path, std::string &error, closed_stack &done) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    error = strerror(errno);
    return 2;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    error = "a run is writing it (it is locked); it is finished when that run ends";
    close(fd);
    return 2;
  }
  first_directory d;
  struct stat info = {};
  const bool read = read_first_directory(fd, d);
  const bool is_ome = read && d.description.starts_with("<?xml") &&
                      d.description.find("<OME ") != std::string::npos;
  const bool ours = read && fstat(fd, &info) == 0 &&
                    d.software.starts_with(std::string(program_name) + " ") &&
                    (d.description.starts_with("ImageJ=") || is_ome) &&
                    (d.bits == 8 || d.bits == 16);
  stack_file f;
  f.fd = fd;
  f.big = d.big;
  f.pixel = d.bits == 8 ? sample_format::u8 : sample_format::u16le;
  f.width = d.width;
  f.height = d.height;
  uint64_t per_page = 0;
  const bool sized = checked_page_bytes(f.width, f.height, f.sample(), per_page);
  const uint64_t announced = announced_pages(d.description);
  const uint64_t held = held_pages(static_cast<uint64_t>(info.st_size), per_page);
  int status = 0;
  if (ours && is_ome && sized && per_page > 0) {
    status =
        finish_ome_stack(fd, path, d, static_cast<uint64_t>(info.st_size), error, done);
  } else if (!ours || !sized || per_page == 0 || d.strip_offset != samples_start ||
             d.strip_bytes != per_page) {
    error = "not a stack that " + std::string(program_name) + " wrote";
    status = 2;
  } else if (d.has(tag_ij_data)) {
    status = 0;  // finished already: left as it is
  } else if (announced == 0 || announced > held) {
    error = announced == 0 ? "its description announces no page count"
                           : "it is cut short: " + std::to_string(announced) +
                                 " pages announced, " + std::to_string(held) + " there";
    status = 2;
  } else if (announced > most_pages ||
             (!d.big && samples_start + announced * per_page > classic_tiff_limit)) {
    error = std::to_string(announced) + " pages announced: more than a stack file holds";
    status = 2;
  } else {
    for (uint32_t bits = 1; bits <= 16; bits++)
      if (d.max_sample == (1u << bits) - 1 && d.has(tag_max_sample))
        f.bits = static_cast<int>(bits);
    f.start_iso = description_value(d.description, "start");
    f.run_id = description_value(d.description, "run");
    f.finished = vq_codec::iso_utc(static_cast<int64_t>(vq_codec::wall_clock_ms()));
    f.date_time = d.date_time;
    f.software = d.software;
    f.path = path;
    f.pages = announced;
    f.data_end = samples_start + announced * per_page;
    if (finish_on_disk(f, true)) {
      done = closed_stack{.path = path,
                          .pages = static_cast<int>(f.pages),
                          .width = static_cast<int>(f.width),
                          .height = static_cast<int>(f.height),
                          .partial = f.partial,
                          .finished = f.finished};
    } else {
      error = strerror(errno);
      status = 1;
    }
  }
  close(fd);
  return status;
}

}  // namespace vq_stack
