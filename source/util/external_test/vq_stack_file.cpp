// The stack file's layout: the head, each page's directory, and the tail
// that a finished file has after its samples.
#include "vq_stack_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "vq_file_at.h"
#include "vq_json_lines.h"

namespace vq_stack {

namespace {

using vq_io::read_at;
using vq_io::write_at;

constexpr uint32_t ij_magic = 0x494a494a;   // "IJIJ"
constexpr uint32_t ij_labels = 0x6c61626c;  // "labl"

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

// What a finished file's first directory points at after the samples.
struct tail_refs {
  uint64_t next = 0;       // the second page's directory, 0: none
  std::string first_name;  // the first page's label and its NUL
  uint64_t first_name_at = 0;
  std::string counts;  // the labels' sizes when they fit in the entry, else at counts_at
  uint64_t counts_at = 0;
  uint64_t labels_at = 0, labels_size = 0;  // ImageJ's labels block
};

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

// Rewrites the header and the first directory in place; with refs, of a
// finished file.
bool write_head_with(const stack_file &f, const tail_refs *p_refs) {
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
    return held_.size() < write_piece || flush();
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
    if (ok && !counts_inline && sizes.size() >= write_piece) {
      ok = counts.add(sizes);
      sizes.clear();
    }
  }
  if (counts_inline) refs.counts = sizes;
  refs.labels_size = block.end() - refs.labels_at;
  tail_end = block.end();
  return ok && (counts_inline || (counts.add(sizes) && counts.flush())) && block.flush();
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

void put(std::string &out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; i++)
    out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

uint64_t get(const std::string &bytes, size_t at, int size) {
  uint64_t value = 0;
  for (int i = size; i-- > 0;)
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return value;
}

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

uint64_t first_directory_at(bool big) {
  return big ? 16 : 8;
}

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

bool write_head(const stack_file &f) {
  return write_head_with(f, nullptr);
}

bool finish_on_disk(stack_file &f, bool from_lines) {
  if (f.pages == 0) return true;
  if (f.p_ome)  // every page is in already: the finished mark
    return ftruncate(f.fd, static_cast<off_t>(f.data_end)) == 0 &&
           f.p_ome->finish(f.fd, f.data_end) && fdatasync(f.fd) == 0 && write_head(f) &&
           fdatasync(f.fd) == 0;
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

}  // namespace vq_stack
