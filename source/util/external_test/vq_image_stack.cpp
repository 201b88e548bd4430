// The stack writer: rows into a page's place in the file as they come, each
// page counted in the first directory as it ends, the file finished (its
// layout in vq_stack_file.h) when the run ends or it would pass its limit.
#include "vq_image_stack.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "vq_file_at.h"
#include "vq_image_spool.h"
#include "vq_json_lines.h"
#include "vq_ome_xml.h"
#include "vq_program.h"

namespace vq_stack {

namespace {

using vq_io::read_at;
using vq_io::write_at;
using vq_program::program_name;

constexpr size_t copy_piece = 65536;       // a page moved to the next file, per write
constexpr uint64_t directory_room = 4096;  // a page's directory and label, at most
constexpr uint64_t metadata_room = 65536;  // the first page's description and metadata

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

// A stack being written holds an exclusive flock on its file until it is
// closed, so that --finish-stack refuses it. flock, not fcntl: its lock
// belongs to the open file, so no other descriptor of the file that this
// process opens or closes takes it away, and the same process's finisher
// is refused too. Advisory, and only a convenience: a file system that
// has no locks writes the stack all the same.
void lock_while_written(int fd) {
  (void)flock(fd, LOCK_EX | LOCK_NB);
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
  stack_file *p_next = new stack_file;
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
  pending_bytes_ = 0;
  pending_row_ = 0;
}

// The rows gathered so far, written in one piece.
bool stack_writer::flush_rows() {
  if (pending_bytes_ == 0) return true;
  const bool ok = write_at(p_file_->fd, pending_.data(), pending_bytes_,
                           current_.offset + uint64_t{pending_row_} * row_bytes_);
  pending_bytes_ = 0;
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

inline void stack_writer::add_row(std::string_view bytes) {
  const size_t at = pending_bytes_, kept = std::min(bytes.size(), row_bytes_);
  if (pending_.size() < at + row_bytes_)  // once a page size: a write's worth and a row
    pending_.resize(std::max(at, write_piece) + row_bytes_);
  char *p_row = pending_.data() + at;
  if (kept > 0) memcpy(p_row, bytes.data(), kept);
  if (kept < row_bytes_) memset(p_row + kept, 0, row_bytes_ - kept);
  if (settings_.pixel == sample_format::u16be)  // the file is little-endian
    for (size_t x = 0; x + 1 < row_bytes_; x += 2) std::swap(p_row[x], p_row[x + 1]);
  pending_bytes_ = at + row_bytes_;
  rows_++;
  if (pending_bytes_ >= write_piece) flush_rows();
}

void stack_writer::row(std::string_view bytes) {
  if (!in_page_)
    begin_page(page_start{
        .text = "", .ms = 0, .wall_ms = vq_codec::wall_clock_ms(), .connection = 1});
  if (failed_ || !in_page_) return;
  const size_t width = vq_images::whole_samples(bytes.size(), p_file_->pixel);
  if (width > row_bytes_) {
    if (rows_ > 0 && !widen(width)) return fail(strerror(errno));
    row_bytes_ = width;
  }
  widest_ = std::max(widest_, width);
  add_row(bytes);
}

// A page smaller than the stack's: zero rows up to its height.
bool stack_writer::pad_page(uint32_t height) {
  const std::string zeros(std::min<size_t>(write_piece, (height - rows_) * row_bytes_),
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
  stack_file *p_old = p_file_;
  const uint64_t from = current_.offset, size = uint64_t{rows_} * row_bytes_;
  if (!open_next()) {
    p_file_ = p_old;
    return false;
  }
  stack_file *p_new = p_file_;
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
  stack_file &f = *p_file_;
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
  stack_file &f = *p_file_;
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
  stack_file &f = *p_file_;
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
  stack_file &f = *p_file_;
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
  if (!write_head(f)) fail(strerror(errno));
}

// An OME-TIFF's page: its directory after its samples (the first page's in
// the head), on the disk when a sync is due, its plane in the XML room no
// reader is sent to, then the chain extended to it and the head sent to
// both, and last its line beside the stack, so that the file holds every
// page its sidecar names.
void stack_writer::ome_page_done(const std::string &line, const std::string &label,
                                 bool partial, bool sync_due) {
  stack_file &f = *p_file_;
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
      !write_head(f))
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
  stack_file *p_f = p_file_;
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

}  // namespace vq_stack
