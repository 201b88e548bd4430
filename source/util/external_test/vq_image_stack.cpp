// The stack file: contiguous pages, then the directories (TIFF 6.0, or
// BigTIFF), little-endian.
#include "vq_image_stack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "vq_tamsil_options.h"

namespace vq_stack {

namespace {

using vq_options::program_name;

constexpr size_t copy_piece = 65536;       // a page moved to the next file, per write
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
  tag_ij_counts = 50838,
  tag_ij_data = 50839,
};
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

std::string directory_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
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
  size_t field() const { return big_ ? 8 : 4; }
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

std::string stack_writer::imagej_description(int pages, int bits, sample_format pixel,
                                             const std::vector<double> &times_ms) {
  const int depth = bits > 0 ? bits : pixel == sample_format::u8 ? 8 : 16;
  std::string text =
      "ImageJ=1.11a\nimages=" + std::to_string(pages) +
      "\nframes=" + std::to_string(pages) +
      "\nmode=grayscale\nloop=false\nmin=0.0\nmax=" + std::to_string((1L << depth) - 1) +
      ".0\n";
  if (times_ms.size() < 2) return text;
  double lowest = 1e300, highest = 0;
  for (size_t i = 1; i < times_ms.size(); i++) {
    const double gap = times_ms[i] - times_ms[i - 1];
    lowest = std::min(lowest, gap);
    highest = std::max(highest, gap);
  }
  const double mean = (times_ms.back() - times_ms.front()) / (times_ms.size() - 1);
  // Even gaps: within 2 ms, or 10 % of the mean gap, of each other.
  if (mean > 0 && highest - lowest <= std::max(2.0, mean / 10)) {
    char interval[32];
    snprintf(interval, sizeof interval, "%.6g", mean / 1000.0);
    text += "finterval=" + std::string(interval) + "\n";
  }
  return text;
}

// ---- The file in progress -----------------------------------------------------

struct stack_writer::file {
  int number = 1;  // FILE is 1, FILE-2.tif is 2
  int fd = -1;
  std::string temporary;  // its hidden name, empty when it has none
  uint64_t data_end = 0;  // where the next page's samples go
  std::vector<page> pages;
};

stack_writer::stack_writer(stack_settings settings,
                           std::function<void(const closed_stack &)> on_closed)
    : settings_(std::move(settings)), on_closed_(std::move(on_closed)) {}

stack_writer::~stack_writer() {
  close();
}

void stack_writer::fail(const std::string &reason) {
  if (!failed_)
    fprintf(
        stderr, "%s: cannot write the stack %s: %s\n", program_name,
        stack_file_name(settings_.path, p_file_ ? p_file_->number : files_ + 1).c_str(),
        reason.c_str());
  failed_ = true;
}

bool stack_writer::open_next() {
  files_++;
  p_file_ = new file;
  p_file_->number = files_;
  const std::string dir = directory_of(settings_.path);
  const mode_t mask = umask(0);
  umask(mask);
  const unsigned mode = 0666 & ~mask;
  p_file_->fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (p_file_->fd < 0) {
    p_file_->temporary = dir + "/.stack-XXXXXX";
    p_file_->fd = mkostemp(p_file_->temporary.data(), O_CLOEXEC);
    if (p_file_->fd >= 0) fchmod(p_file_->fd, mode);
  }
  if (p_file_->fd < 0) {
    fail(strerror(errno));
    return false;
  }
  std::string header = settings_.bigtiff
                           ? std::string("II\x2b\0\x08\0\0\0", 8) + std::string(8, '\0')
                           : std::string("II\x2a\0", 4) + std::string(4, '\0');
  p_file_->data_end = header.size();
  if (!write_at(p_file_->fd, header.data(), header.size(), 0)) {
    fail(strerror(errno));
    return false;
  }
  return true;
}

void stack_writer::begin_page(std::string_view text, double ms) {
  if (in_page_) end_page(true);
  if (failed_ || (!p_file_ && !open_next())) return;
  in_page_ = true;
  current_ = page{};
  current_.offset = p_file_->data_end;
  current_.ms = ms;
  text_.assign(text.data(), strnlen(text.data(), text.size()));
  row_bytes_ = 0;
  rows_ = 0;
}

// The page's rows so far laid out again at a larger width, from the last
// row backwards, so that no row is overwritten before it moved.
bool stack_writer::widen(size_t width_bytes) {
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

void stack_writer::write_row(std::string_view bytes) {
  row_.assign(bytes.data(), bytes.size());
  row_.resize(row_bytes_, '\0');
  if (settings_.pixel == sample_format::u16be)  // the file is little-endian
    for (size_t x = 0; x + 1 < row_.size(); x += 2) std::swap(row_[x], row_[x + 1]);
  if (!write_at(p_file_->fd, row_.data(), row_.size(),
                current_.offset + uint64_t{rows_} * row_bytes_))
    fail(strerror(errno));
}

void stack_writer::row(std::string_view bytes) {
  if (!in_page_) begin_page("", 0);
  if (failed_) return;
  const size_t sample = vq_codec::sample_bytes(settings_.pixel);
  const size_t width = (bytes.size() + sample - 1) / sample * sample;
  if (width > row_bytes_ && rows_ > 0 && !widen(width)) return fail(strerror(errno));
  row_bytes_ = std::max(row_bytes_, width);
  write_row(bytes);
  rows_++;
}

// The page just completed goes to the next file instead: its bytes are
// copied there and cut from this one, which is closed.
bool stack_writer::move_page_to_next_file() {
  file *p_old = p_file_;
  const uint64_t from = current_.offset, size = uint64_t{rows_} * row_bytes_;
  p_file_ = nullptr;
  if (!open_next()) {
    p_file_ = p_old;
    return false;
  }
  std::string piece;
  for (uint64_t done = 0; done < size; done += piece.size()) {
    piece.resize(std::min<uint64_t>(copy_piece, size - done));
    if (!read_at(p_old->fd, piece.data(), piece.size(), from + done) ||
        !write_at(p_file_->fd, piece.data(), piece.size(), p_file_->data_end + done)) {
      fail(strerror(errno));
      break;
    }
  }
  current_.offset = p_file_->data_end;
  if (ftruncate(p_old->fd, static_cast<off_t>(from)) != 0) fail(strerror(errno));
  file *p_new = p_file_;
  p_file_ = p_old;
  finish_file();
  p_file_ = p_new;
  return !failed_;
}

void stack_writer::end_page(bool partial) {
  if (!in_page_) return;
  in_page_ = false;
  if (failed_ || rows_ == 0 || row_bytes_ == 0) return;
  const size_t sample = vq_codec::sample_bytes(settings_.pixel);
  current_.width = static_cast<uint32_t>(row_bytes_ / sample);
  current_.height = rows_;
  char time[48];
  snprintf(time, sizeof time, "t=%.3f ms", current_.ms);
  current_.label = std::string(time) + (partial ? " partial" : "") +
                   (text_.empty() ? "" : " " + text_);
  const uint64_t bytes = uint64_t{rows_} * row_bytes_;
  const std::vector<page> &pages = p_file_->pages;
  const bool other_size = !pages.empty() && (pages[0].width != current_.width ||
                                             pages[0].height != current_.height);
  const uint64_t room =
      metadata_room + (pages.size() + 1) * (directory_room + current_.label.size());
  const bool too_large = !settings_.bigtiff && !pages.empty() &&
                         current_.offset + bytes + room > settings_.file_limit;
  if (other_size || too_large) {
    const std::string next = stack_file_name(settings_.path, files_ + 1);
    if (other_size)
      fprintf(stderr, "%s: an image of %u x %u starts the next stack file %s\n",
              program_name, current_.width, current_.height, next.c_str());
    else
      fprintf(stderr, "%s: the stack file would pass %llu bytes: continued in %s\n",
              program_name, static_cast<unsigned long long>(settings_.file_limit),
              next.c_str());
    if (!move_page_to_next_file()) return;
  }
  p_file_->pages.push_back(current_);
  p_file_->data_end = current_.offset + bytes;
}

// Writes every page's directory after the samples, points the header at
// the first and gives the file its name.
bool stack_writer::finish_file() {
  file &f = *p_file_;
  const bool big = settings_.bigtiff;
  const int bits = settings_.pixel == sample_format::u8 ? 8 : 16;
  std::vector<double> times;
  for (const page &p : f.pages) times.push_back(p.ms);
  uint64_t at = (f.data_end + 1) & ~uint64_t{1};
  const uint64_t first = at;
  bool ok = !f.pages.empty();
  for (size_t i = 0; ok && i < f.pages.size(); i++) {
    const page &p = f.pages[i];
    directory_builder d(big, at);
    const uint16_t offsets = big ? t_long8 : t_long;
    d.number(tag_subfile, t_long, 0);
    d.number(tag_width, t_long, p.width);
    d.number(tag_length, t_long, p.height);
    d.number(tag_bits, t_short, static_cast<uint64_t>(bits));
    d.number(tag_compression, t_short, 1);
    d.number(tag_photometric, t_short, 1);  // black is zero
    d.number(tag_strip_offsets, offsets, p.offset);
    d.number(tag_samples, t_short, 1);
    d.number(tag_rows_per_strip, t_long, p.height);
    d.number(tag_strip_counts, offsets,
             uint64_t{p.width} * p.height * vq_codec::sample_bytes(settings_.pixel));
    if (settings_.bits > 0) d.number(tag_max_sample, t_short, (1u << settings_.bits) - 1);
    d.bytes(tag_page_name, t_ascii, p.label.size() + 1, p.label + '\0');
    if (i == 0) {
      const std::string text = imagej_description(static_cast<int>(f.pages.size()),
                                                  settings_.bits, settings_.pixel, times);
      d.bytes(tag_description, t_ascii, text.size() + 1, text + '\0');
      const std::string software = std::string(program_name) + " " + VQ_VERSION;
      d.bytes(tag_software, t_ascii, software.size() + 1, software + '\0');
      std::string counts, data;
      put(counts, 12, 4);
      put(data, ij_magic, 4);
      put(data, ij_labels, 4);
      put(data, f.pages.size(), 4);
      for (const page &labelled : f.pages) {
        const std::string label = utf16le(labelled.label);
        put(counts, label.size(), 4);
        data += label;
      }
      d.bytes(tag_ij_counts, t_long, f.pages.size() + 1, counts);
      d.bytes(tag_ij_data, t_byte, data.size(), data);
    }
    const uint64_t next = i + 1 < f.pages.size() ? at + d.size() : 0;
    const std::string bytes = d.build(next);
    ok = write_at(f.fd, bytes.data(), bytes.size(), at);
    at = next;
  }
  std::string pointer;
  put(pointer, first, big ? 8 : 4);
  ok = ok && write_at(f.fd, pointer.data(), pointer.size(), big ? 8 : 4);
  if (!ok && !f.pages.empty()) fail(strerror(errno));
  const std::string path = stack_file_name(settings_.path, f.number);
  if (ok) {
    const std::string from =
        f.temporary.empty() ? "/proc/self/fd/" + std::to_string(f.fd) : f.temporary;
    const int flags = f.temporary.empty() ? AT_SYMLINK_FOLLOW : 0;
    // Never over an existing file.
    ok = linkat(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), flags) == 0;
    if (!ok) fail(strerror(errno));
  }
  if (!f.temporary.empty()) unlink(f.temporary.c_str());
  ::close(f.fd);
  if (ok)
    on_closed_(closed_stack{.path = path,
                            .pages = static_cast<int>(f.pages.size()),
                            .width = static_cast<int>(f.pages[0].width),
                            .height = static_cast<int>(f.pages[0].height)});
  delete p_file_;
  p_file_ = nullptr;
  return ok;
}

void stack_writer::close() {
  if (in_page_) end_page(true);
  if (p_file_) finish_file();
}

}  // namespace vq_stack
