// One wait of vq_tamsil_external: a poll on a wake-up eventfd and at most
// one other descriptor, until a deadline, in steps of a given length, so
// that a caller looks at its own words again after each step. The step
// bounds what a lost wake-up costs; a test makes it long to show one.
#ifndef VQ_WAITER_H
#define VQ_WAITER_H

#include <atomic>
#include <cstdint>

namespace vq_wait {

constexpr int default_step_ms = 100;  // the longest a wait oversleeps a lost wake-up

// The pace of a run's waits: the step's length, and how many steps ran out
// with nothing to show (a wake-up that was lost costs one). Shared by
// reference; step_ms is set before the threads that wait start; the count
// may be read and added to in any thread.
struct pace {
  int step_ms = default_step_ms;
  std::atomic<long> steps_over{0};
};

// How one step of a wait ended.
enum class step_end : int {
  ready,      // the descriptor has one of the events asked for
  woken,      // the wake-up eventfd turned readable
  step_over,  // the step (or what was left before the deadline) ran out
  deadline,   // the deadline had passed: no poll was made
  failed,     // poll failed (not EINTR); errno says why
};

// Thread rules: one thread uses a waiter; the pace it counts into may be
// shared.
class waiter {
 public:
  // wake_fd: an eventfd that says "look again", or -1; drained after each
  // step when drain is set (a cut's eventfd stays readable: not drained).
  // deadline_ms on vq_clock's steady clock, -1: none.
  waiter(pace &run_pace, int wake_fd, int64_t deadline_ms, bool drain = true)
      : pace_(run_pace), wake_fd_(wake_fd), deadline_ms_(deadline_ms), drain_(drain) {}

  // A new deadline (-1: none), for a wait whose end moves.
  void set_deadline(int64_t deadline_ms) { deadline_ms_ = deadline_ms; }
  // Milliseconds until the deadline (0 once it passed), or -1 without one.
  int64_t ms_left() const;
  bool past_deadline() const { return ms_left() == 0; }

  // Polls once for events on fd (-1: the wake-up alone), for at most one
  // step and never past the deadline. An event on fd counts before a wake-up.
  step_end step(int fd = -1, short events = 0);

 private:
  void drain_wake() const;

  pace &pace_;
  int wake_fd_;
  int64_t deadline_ms_;
  bool drain_;
};

}  // namespace vq_wait

#endif
