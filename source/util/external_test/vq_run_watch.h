// What an outside watcher learns of a run (--metrics, systemd's notify
// socket): counters the receiver and the console move with relaxed atomic
// adds only, through a frame log of their own; the rule that says whether the run
// progresses; the counters in Prometheus's text format.
#ifndef VQ_RUN_WATCH_H
#define VQ_RUN_WATCH_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vq_frame_log.h"
#include "vq_live_image.h"

namespace vq_run_watch {

// The counts the client keeps elsewhere, read where they are (null: 0).
struct outside_counts {
  const std::atomic<int> *p_reconnects = nullptr;
  const std::atomic<int> *p_unanswered = nullptr;
  const std::atomic<int> *p_cut_images = nullptr;
};

// The last few reply lines of the controller, kept without a lock: each
// slot's text lies in atomic words guarded by a sequence number (odd while
// written), so that a reader takes a line whole or skips it. One writer (the
// receiver); any number of readers.
class reply_lines {
 public:
  static constexpr size_t kept = 8;          // lines kept
  static constexpr size_t line_bytes = 120;  // of each, the rest cut
  void add(std::string_view text);           // receiver
  std::vector<std::string> last() const;     // oldest first; any thread
 private:
  static constexpr size_t words = line_bytes / 8;
  struct slot {
    std::atomic<uint32_t> sequence{0};
    std::atomic<uint32_t> length{0};
    std::atomic<uint64_t> text[words] = {};
  };
  slot slots_[kept];
  std::atomic<uint64_t> added_{0};
};

// The counters of one run. Thread rules: every member may be read and moved
// in any thread at once; the settings (run_id, version, counts) are set by
// the main thread before the workers start.
struct run_watch {
  std::atomic<uint64_t> frames_received{0}, bytes_received{0};
  std::atomic<uint64_t> frames_sent{0}, bytes_sent{0};
  std::atomic<uint64_t> images_whole{0}, error_replies{0}, failed_writes{0};
  std::atomic<uint64_t> stack_pages{0}, stack_bytes{0};
  // When tick() last saw the frame count grow (steady clock); 0: no frame
  // yet. The receiver reads no clock.
  std::atomic<int64_t> last_frame_ms{0};
  std::atomic<int> connection{0};  // the connection's number, from 1; 0: none yet
  std::atomic<bool> connected{false};
  std::atomic<bool> session_open{false};  // the session's frame went out
  std::atomic<bool> at_prompt{false};     // the console waits for a line
  std::atomic<bool> in_image{false};      // an image's header came, its end not yet
  reply_lines replies;                    // the text replies' last lines
  outside_counts counts;
  std::string run_id;    // the info metric's run_id label; empty until one is given
  std::string version;   // the client's version, for the info metric
  bool stacked = false;  // --stack: whole and cut images with rows are its pages
  vq_live::live_sink *p_live = nullptr;  // the live page's image; null: none

  // The ticker's, every tick_ms: a frame count that grew since the last
  // tick stamps last_frame_ms with now_ms. One thread.
  void tick(int64_t now_ms);
  static constexpr int64_t tick_ms = 100;

  // A write of the run's own output (an image file, a stack) failed.
  void write_failed() { failed_writes.fetch_add(1, std::memory_order_relaxed); }
  // Seconds since the last frame at now_ms, -1 before the first.
  double seconds_since_frame(int64_t now_ms) const;

 private:
  uint64_t frames_seen_ = 0;  // the ticker's
};

// True while the run progresses at now_ms: a frame arrived within period_ms,
// or the console waits for a typed line with no image in progress on a live
// connection. Any thread.
bool progressing(const run_watch &watch, int64_t now_ms, int64_t period_ms);

// The frame log that moves watch's counters. The caller owns the result;
// watch outlives it. Thread rules: frame_log's.
std::unique_ptr<vq_log::frame_log> make_watch_log(run_watch &watch);

// Every counter and gauge of watch at now_ms in Prometheus's text
// exposition format (version 0.0.4). Any thread.
std::string prometheus_text(const run_watch &watch, int64_t now_ms);

// One short line of the run's state for a service manager: connection,
// images, seconds since the last frame. Any thread.
std::string status_line(const run_watch &watch, int64_t now_ms);

}  // namespace vq_run_watch

#endif
