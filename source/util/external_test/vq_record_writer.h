// Where the frame records go: the clock they share, the trace file (one
// line per frame, on disk at once) and the descriptor of the JSON lines
// (gathered, written in large pieces).
#ifndef VQ_RECORD_WRITER_H
#define VQ_RECORD_WRITER_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "vq_frame_log.h"
#include "vq_frame_trace.h"
#include "vq_image_summary.h"
#include "vq_ip_util.h"
#include "vq_json_lines.h"
#include "vq_write_watch.h"

namespace vq_record {

// Microseconds since the connection came up. start() runs before the threads
// that read it; elapsed_us() is async-signal-safe.
class session_clock {
 public:
  void start();
  uint64_t elapsed_us() const;
  // The same at an earlier reading of vq_clock::now_us (the same steady
  // clock); 0 before the start.
  uint64_t elapsed_us_at(int64_t steady_us) const;
  // The wall clock's time at the last start, ms since the epoch (UTC).
  int64_t start_wall_ms() const { return start_wall_ms_; }

 private:
  int64_t start_us_ = 0;
  int64_t start_wall_ms_ = 0;
};

// The frame trace, written through the watch (a write nobody takes can be
// cut; the first failure is reported once). A long frame is written in
// pieces, so no line of its size is held. Thread rules: sent() and
// received() may run in two threads at once; open() runs before them.
class trace_file {
 public:
  trace_file(const session_clock &clock, vq_watch::write_watch &watch)
      : clock_(clock), watch_(watch) {}
  trace_file(const trace_file &) = delete;
  trace_file &operator=(const trace_file &) = delete;
  ~trace_file();
  // Opens the trace at path ("-": standard error). A regular file that
  // holds something is never written over: with append the run's lines go
  // after its own, else open fails; an empty file, a pipe or a device is
  // written as it is. On failure returns false and sets error to the reason.
  bool open(const char *path, bool append, std::string &error);
  // Whether open would succeed, without creating or changing anything: an
  // existing file that can be written (one that holds something only with
  // append), or a folder that takes a new one.
  static bool can_write(const char *path, bool append, std::string &error);
  bool is_open() const { return fd_ >= 0; }
  // A frame the console sends, as it goes out.
  void sent(unsigned char type, const char *p_payload, int length);
  // The frame sent just before could not be written.
  void send_failed();
  // What one receive returned and read of the wire: its line is held with
  // the others received until flush(), 64 KiB of them or 50 ms; every other entry
  // writes what is held, then its own line, at once.
  // part: what the frame is to an image; with summary(), a whole row has no
  // line and each image a line of its own as it ends.
  // read_at_us: when the receive returned (vq_clock::now_us), its line's
  // time; 0: now.
  void received(const vq_frame_seen &seen, int type, const char *p_payload, int length,
                image_part part = image_part::other, int64_t read_at_us = 0);
  // --trace-binary summary: image rows summed up; before the receiver starts.
  void summary(bool on) { summary_ = on; }
  // The connection's receiving ended: an image in progress gets its line as
  // cut short (with summary()). From the receiving thread.
  void receiving_ended();
  // Writes the received lines held. pending(): whether any are held. Both
  // from the receiving thread.
  void flush();
  bool pending() const { return held_size_.load(std::memory_order_relaxed) > 0; }
  // Connection number (2 on) came up.
  void connection(int number);
  // The first line: the clock's start in UTC and the program's version.
  void start(std::string_view version);

 private:
  // Stamps the entry with the time now and writes its line, the entry's
  // payload followed by tail.
  // at_us: the entry's time on the steady clock; 0: now.
  void write(trace_entry &entry, std::string_view tail, bool hold = false,
             int64_t at_us = 0);
  void write_held_locked();
  void write_summary(const image_summary *p_image);

  const session_clock &clock_;
  vq_watch::write_watch &watch_;
  int fd_ = -1;
  bool owned_ = false;
  std::mutex lock_;
  std::string held_;                  // whole lines not yet written, under lock_
  int64_t held_since_us_ = 0;         // the oldest held line's time, under lock_
  std::atomic<size_t> held_size_{0};  // held_.size(), for pending()
  bool summary_ = false;
  image_tally images_;  // with summary_: the image in progress, receiving thread
};

// The trace as a frame log: each frame received, sent or failed, the end of
// receiving and each connection made again, as its lines. trace outlives
// the result; a trace never opened writes nothing. The caller owns it.
std::unique_ptr<vq_log::frame_log> make_trace_log(trace_file &trace);

// The JSON lines' descriptor, owned, written through the watch as standard
// output. Thread rules: add() and flush() may run in any threads at once;
// write_now_unlocked() only from a signal handler.
class json_sink {
 public:
  json_sink() = default;
  json_sink(const json_sink &) = delete;
  json_sink &operator=(const json_sink &) = delete;
  ~json_sink();
  void open(int fd, vq_watch::write_watch &watch) {  // before any thread writes
    fd_ = fd;
    p_watch_ = &watch;
  }
  bool is_open() const { return fd_ >= 0; }
  // --timestamps: each record gains "wall", the UTC time it was made.
  void stamp_wall(bool stamp) { stamp_wall_ = stamp; }
  // Appends records under the lock with fill(buffer); they are written once
  // the buffer is large, at flush, or at once with write_now.
  template <class Fill>
  void add(Fill fill, bool write_now) {
    std::lock_guard<std::mutex> hold(lock_);
    fill(buffer_);
    if (stamp_wall_) add_wall();
    if (write_now || buffer_.size() >= buffer_limit) write_locked();
  }
  // The same for a record that may be long: fill(buffer, spill) may hand
  // the buffer to spill, which writes it, as often as it grows large.
  template <class Fill>
  void add_long(Fill fill, bool write_now) {
    std::lock_guard<std::mutex> hold(lock_);
    const spill_fn spill = [this](std::string &) { write_locked(); };
    fill(buffer_, spill);
    if (stamp_wall_) add_wall();
    if (write_now || buffer_.size() >= buffer_limit) write_locked();
  }
  void flush();
  // Writes bytes straight to the descriptor, past the buffer and the lock,
  // when it takes them at once; drops them otherwise: the last words of a
  // process a signal ends. Async-signal-safe.
  void write_now_unlocked(const char *p_bytes, size_t size) const;

 private:
  static constexpr size_t buffer_limit = 65536;  // JSON lines gathered for one write
  void write_locked();
  void add_wall();  // "wall" into the record that ends the buffer
  bool stamp_wall_ = false;

  int fd_ = -1;
  vq_watch::write_watch *p_watch_ = nullptr;
  std::mutex lock_;
  std::string buffer_;  // records not yet written
};

}  // namespace vq_record

#endif
