// Bounded writes of vq_tamsil_external: no write of the run's own output
// (standard output, the trace) blocks where the run's end cannot cut it. A
// regular file or /dev/null takes any size at once; a pipe or a terminal is
// written through a non-blocking description of its own (reopened through
// /proc), in large pieces, waiting in poll when it is full; anything else (a
// socket) waits in poll before each piece of at most PIPE_BUF bytes. The watch knows
// since when each output point has been blocked, so that the main thread can end a run
// whose output nobody reads, and reports the first failed write of each point once. No
// shared descriptor is made non-blocking: a terminal or a pipe shared with other
// processes stays as it is.
#ifndef VQ_WRITE_WATCH_H
#define VQ_WRITE_WATCH_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "vq_waiter.h"

namespace vq_watch {

class write_watch;

constexpr int recheck_ms = 1000;  // the step of a blocked write's wait

// What stands between standard output's stream and its descriptor (the line
// editor, which keeps its line below what is written). Writes all of the
// bytes through the watch, or fails as write_all fails. Any thread.
class stdout_filter {
 public:
  virtual ~stdout_filter() = default;
  virtual bool write_through(write_watch &watch, const char *p_bytes, size_t size) = 0;
};

// The points where a thread of the client can block on a write.
enum class write_point : int { standard_output, trace, socket };
constexpr int write_points = 3;

// What the point is, for the lines on standard error: "standard output",
// "the trace file", "the controller's socket".
const char *point_name(write_point point);

// Thread rules: every member may run in any thread at once, unless its
// comment says otherwise; writes of one point are serialised by its caller.
class write_watch {
 public:
  write_watch() = default;
  write_watch(const write_watch &) = delete;
  write_watch &operator=(const write_watch &) = delete;
  ~write_watch();

  // Makes the pipes that cut blocked writes (close-on-exec). False, with
  // errno set, when the system refuses. Main thread, before any write.
  bool open();
  // Called once per point with the errno of its first failed write (not of
  // a cut). Main thread, before any write.
  void on_failure(std::function<void(write_point, int error)> report) {
    report_ = std::move(report);
  }

  // Writes all size bytes to fd, in pieces as fd's kind allows, waiting in
  // poll while it takes nothing. True when all went out. False
  // with errno set when a write failed or the point was cut (ECANCELED);
  // once a point failed, its later writes fail at once with the same errno.
  bool write_all(write_point point, int fd, const char *p_bytes, size_t size);
  // Writes at most PIPE_BUF bytes to fd only when fd takes them now; drops
  // them otherwise. Async-signal-safe: the last words of a signal handler.
  static void write_if_ready(int fd, const char *p_bytes, size_t size);

  // Standard output's stream writes through filter from now on; null: to
  // its descriptor again. The filter outlives its use. Any thread.
  void filter_stdout(stdout_filter *p_filter) { stdout_filter_.store(p_filter); }
  stdout_filter *stdout_filter_now() const { return stdout_filter_.load(); }

  // The thread that writes to the point elsewhere (the console's frames)
  // marks it blocked while it waits and writes, and clears the mark after.
  void mark_blocked(write_point point, bool blocked);
  // Since when (ms on the run's steady clock) a write of the point waits, or
  // -1 when none does.
  int64_t blocked_since(write_point point) const;
  // When the point's last blocked write went on (ms), or -1: the time its
  // writer spent blocked is not the controller's silence.
  int64_t unblocked_at(write_point point) const;

  // From deadline (ms on the run's steady clock) on, a write that waits is
  // cut: the run's end is bounded whatever blocks; one that goes out at once
  // still goes out. An earlier deadline replaces a
  // later one. Async-signal-safe.
  void set_deadline(int64_t deadline_ms);

  // Ends the blocked write of the point and makes its later ones fail at
  // once. A descriptor that turns readable when the point is cut, for a
  // writer that polls on its own. Any thread.
  void cut(write_point point);
  void cut_blocked();  // every point whose write waits now
  bool is_cut(write_point point) const;
  int cut_fd(write_point point) const;

 private:
  struct point_state {
    std::atomic<int64_t> blocked_since{-1};
    std::atomic<int64_t> unblocked_at{-1};
    std::atomic<bool> cut{false};
    std::atomic<int> failed_errno{0};
    std::atomic<int> kind{0};     // a write_kind, once the descriptor is known
    std::atomic<int> own_fd{-1};  // the pipe's own non-blocking description
    int cut_fd = -1;              // an eventfd, readable once the point is cut
  };
  point_state &at(write_point point) { return points_[static_cast<int>(point)]; }
  const point_state &at(write_point point) const {
    return points_[static_cast<int>(point)];
  }
  bool wait_writable(point_state &state, int fd);
  static int kind_of(point_state &state, int fd);
  void fail(write_point point, int error);

  point_state points_[write_points];
  // How long a wait in poll lasts before it looks at the cut again, should
  // the cut's wake-up be lost (it never is; this bounds the cost of a fault).
  vq_wait::pace pace_{recheck_ms};
  std::atomic<int64_t> deadline_ms_{-1};
  std::function<void(write_point, int)> report_;
  std::atomic<stdout_filter *> stdout_filter_{nullptr};
};

// Standard output as a stdio stream whose writes go through the watch: the
// formats stay printf's, the bytes the same, and a write nobody takes can
// be cut. Replaces stdout, line-buffered. False when the system refuses.
// Main thread, before the workers.
bool route_stdout(write_watch &watch);

}  // namespace vq_watch

#endif
