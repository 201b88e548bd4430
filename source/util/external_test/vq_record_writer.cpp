// The session clock, the trace file and the JSON descriptor.
#include "vq_record_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vq_record_codec.h"

namespace vq_record {

namespace {

// Turns a run's events into timed trace lines and JSON records. trace_log passes frame log events
// to trace_file, which stamps each from the session clock and renders it into held_ under lock_.
// Received lines wait there for the size or age limit, a flush or the next entry that is not held;
// with summary_ on, image rows are first folded into one line by the image tally. json_sink
// gathers its records in a buffer under a lock of its own. The clock must be started before
// entries are stamped.
constexpr size_t trace_piece = 65536;  // a long line is written in pieces of this
// Received lines held while frames keep coming are written once they reach
// this much, or once the oldest is this old: few writes in a burst, and a
// SIGKILL in the middle of one loses at most its last 50 ms of lines.
constexpr size_t trace_hold_max = 65536;
// The age is checked only as a further line is written; when no more frames come, it takes flush()
// to write what is held.
constexpr int64_t trace_hold_us = 50000;

int64_t steady_us() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

void session_clock::start() {
  start_us_ = steady_us();
  start_wall_ms_ = vq_codec::wall_clock_ms();
}

uint64_t session_clock::elapsed_us() const {
  return static_cast<uint64_t>(steady_us() - start_us_);
}

// A reading from before the start would wrap to a huge unsigned number, so it gives 0: with a
// start at 5000, 5200 gives 200 and 4900 gives 0.
uint64_t session_clock::elapsed_us_at(int64_t steady) const {
  return steady > start_us_ ? static_cast<uint64_t>(steady - start_us_) : 0;
}

// Held lines go out before the descriptor is closed. Standard error is flushed but stays open,
// since owned_ is set only for a file that open() opened itself.
trace_file::~trace_file() {
  if (fd_ >= 0) flush();
  if (owned_) close(fd_);
}

namespace {

constexpr char trace_exists[] =
    "it exists, and is never overwritten (--trace-append adds to it)";

// A regular file with something in it: what a trace never writes over.
bool holds_a_file(const struct stat &info) {
  return S_ISREG(info.st_mode) && info.st_size > 0;
}

bool holds_a_file(const char *path) {
  struct stat info;
  return stat(path, &info) == 0 && holds_a_file(info);
}

}  // namespace

bool trace_file::open(const char *path, bool append, std::string &error) {
  if (strcmp(path, "-") == 0) {
    fd_ = STDERR_FILENO;
    return true;
  }
  // Without O_TRUNC an existing file keeps its content until the check below, which looks at the
  // open descriptor and so judges the very file that would be written.
  fd_ = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  struct stat info;
  if (fd_ >= 0 && !append && fstat(fd_, &info) == 0 && holds_a_file(info)) {
    ::close(fd_);
    // The entry methods, is_open() and the destructor all take fd_ >= 0 for an open trace.
    fd_ = -1;
    error = trace_exists;
    return false;
  }
  if (fd_ < 0) {
    error = strerror(errno);
    return false;
  }
  owned_ = true;
  return true;
}

bool trace_file::can_write(const char *path, bool append, std::string &error) {
  if (strcmp(path, "-") == 0) return true;
  if (!append && holds_a_file(path)) {
    error = trace_exists;
    return false;
  }
  std::string dir = path;
  const size_t slash = dir.rfind('/');
  // The folder a new file would go into: "run.log" gives ".", "/run.log" gives "/" and
  // "out/run.log" gives "out".
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  const bool ok = access(path, F_OK) == 0 ? access(path, W_OK) == 0
                                          : access(dir.c_str(), W_OK | X_OK) == 0;
  if (!ok) error = strerror(errno);
  return ok;
}

// Lines go out in pieces of trace_piece: what is held first, so that the
// file keeps the order of the entries.
void trace_file::write(trace_entry &entry, std::string_view tail, bool hold,
                       int64_t at_us) {
  // Taken before the lock, so that waiting for the other thread does not count as the entry's
  // time; lines of two threads may thus stand slightly out of time order.
  entry.micros = static_cast<int64_t>(at_us != 0 ? clock_.elapsed_us_at(at_us)
                                                 : clock_.elapsed_us());
  std::lock_guard<std::mutex> guard(lock_);
  if (held_.empty()) held_since_us_ = entry.micros;
  // The callback writes and empties held_ while a long line is still growing. lock_ is already
  // taken here, so it must not call flush(), which would lock it again.
  write_trace_line(held_, entry, tail, trace_piece,
                   [&](std::string &) { write_held_locked(); });
  held_ += '\n';
  // With the oldest line held since 1000 us, one stamped 51000 us writes both. An entry that is
  // not held also takes the earlier lines out with it, which keeps their order.
  if (!hold || held_.size() >= trace_hold_max ||
      entry.micros - held_since_us_ >= trace_hold_us)
    write_held_locked();
  held_size_.store(held_.size(), std::memory_order_relaxed);
}

void trace_file::write_held_locked() {
  // The callers hold lock_. The lines leave held_ whatever becomes of the write, so they are not
  // tried again.
  if (!held_.empty())
    watch_.write_all(vq_watch::write_point::trace, fd_, held_.data(), held_.size());
  held_.clear();
}

void trace_file::flush() {
  std::lock_guard<std::mutex> guard(lock_);
  write_held_locked();
  held_size_.store(0, std::memory_order_relaxed);
}

void trace_file::sent(unsigned char type, const char *p_payload, int length) {
  if (fd_ < 0) return;
  trace_entry entry;
  entry.sent = true;
  entry.type = type;
  write(entry, length > 0 ? std::string_view(p_payload, static_cast<size_t>(length))
                          : std::string_view());
}

void trace_file::send_failed() {
  if (fd_ < 0) return;
  trace_entry entry;
  entry.sent = true;
  entry.what = trace_entry::kind::send_failed;
  write(entry, {});
}

// With summary_, a whole row only adds to its image; the line of an image a
// header or the connection's end cuts short comes before that entry's, that
// of one its r completes after the r's.
void trace_file::received(const vq_frame_seen &seen, int type, const char *p_payload,
                          int length, image_part part, int64_t read_at_us) {
  if (fd_ < 0) return;
  received_parts parts = received_view(seen, type, p_payload, length);
  if (!summary_) return write(parts.entry, parts.tail, true, read_at_us);
  // An entry that is no frame is taken as the end of the connection, so an image in progress gets
  // its line as cut short.
  if (parts.entry.what != trace_entry::kind::frame) part = image_part::connection_end;
  if (part == image_part::row) {
    images_.take(part, parts.tail);
    return;
  }
  if (part != image_part::end) write_summary(images_.take(part, parts.tail));
  write(parts.entry, parts.tail, true, read_at_us);
  if (part == image_part::end) write_summary(images_.take(part, {}));
}

void trace_file::write_summary(const image_summary *p_image) {
  if (p_image == nullptr) return;
  trace_entry entry;
  entry.what = trace_entry::kind::image;
  entry.payload = p_image->header;
  entry.rows = p_image->rows;
  entry.bytes = p_image->bytes;
  entry.crc32 = p_image->crc32;
  entry.partial = p_image->partial;
  // Held like the received lines around it, but stamped with the time now, not with the time the
  // frame was read.
  write(entry, {}, true);
}

void trace_file::receiving_ended() {
  if (fd_ >= 0 && summary_) write_summary(images_.take(image_part::connection_end, {}));
}

void trace_file::start(std::string_view version) {
  if (fd_ < 0) return;
  trace_entry entry;
  entry.what = trace_entry::kind::start;
  entry.payload = vq_codec::iso_utc(clock_.start_wall_ms()) + " " + std::string(version);
  write(entry, {});
}

void trace_file::connection(int number) {
  if (fd_ < 0) return;
  trace_entry entry;
  entry.what = trace_entry::kind::connection;
  entry.connection = number;
  write(entry, {});
}

namespace {

class trace_log final : public vq_log::frame_log {
 public:
  explicit trace_log(trace_file &trace) : trace_(trace) {}
  void received(const vq_log::incoming &f) override {
    const vq_protocol::reply_rule &rule =
        f.p_rule ? *f.p_rule : vq_protocol::rule_of(f.type);
    const bool whole =
        static_cast<uint32_t>(f.p_seen->body_bytes) >= f.p_seen->length_field;
    trace_.received(*f.p_seen, f.type, f.p_payload, f.len,
                    vq_log::image_part_of(rule, whole), f.read_at_us);
  }
  bool pending() const override { return trace_.pending(); }
  void flush() override { trace_.flush(); }
  void receiving_ended() override {
    // The line of a cut image is only held, so the flush has to come second.
    trace_.receiving_ended();
    trace_.flush();
  }
  void sent(const vq_log::outgoing &f) override {
    trace_.sent(f.type, f.p_payload, f.length);
  }
  void send_failed(int) override { trace_.send_failed(); }
  void connection_up(int number) override { trace_.connection(number); }

 private:
  trace_file &trace_;
};

}  // namespace

std::unique_ptr<vq_log::frame_log> make_trace_log(trace_file &trace) {
  return std::make_unique<trace_log>(trace);
}

json_sink::~json_sink() {
  if (fd_ >= 0) close(fd_);
}

void json_sink::add_wall() {
  // Works only on a buffer that ends in a closed record, and the record needs a field already,
  // since the insertion starts with a comma: {"a":1} becomes {"a":1,"wall":"..."}, its line feed
  // kept.
  if (buffer_.size() < 2 || buffer_.compare(buffer_.size() - 2, 2, "}\n") != 0) return;
  std::string wall = ",\"wall\":\"";
  vq_codec::append_iso_utc(wall, vq_codec::wall_clock_ms());
  buffer_.insert(buffer_.size() - 2, wall + "\"");
}

void json_sink::flush() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!buffer_.empty()) write_locked();
}

void json_sink::write_locked() {
  if (fd_ >= 0 && p_watch_)
    p_watch_->write_all(vq_watch::write_point::standard_output, fd_, buffer_.data(),
                        buffer_.size());
  buffer_.clear();
}

void json_sink::write_now_unlocked(const char *p_bytes, size_t size) const {
  // Takes no lock, because the signal may have interrupted the thread that holds it. Records still
  // in buffer_ are not written by this.
  vq_watch::write_watch::write_if_ready(fd_, p_bytes, size);
}

}  // namespace vq_record
