// The run state's transitions; which thread makes each is in the header.
#include "vq_tamsil_run_state.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vq_run {

// ---- run_control ------------------------------------------------------------

run_control::~run_control() {
  // Both descriptors start at -1, so this also holds when open_wake_ups was not called or got only
  // one of the two.
  for (int fd : {console_wake_, main_wake_})
    if (fd >= 0) close(fd);
}

bool run_control::open_wake_ups() {
  console_wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  main_wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return console_wake_ >= 0 && main_wake_ >= 0;
}

// A count added says "look at the words again"; reading drains it.
// Async-signal-safe; keeps errno, so that a signal handler that wakes a
// thread leaves the interrupted code's errno as it was.
void run_control::wake(int wake_fd) {
  const int saved_errno = errno;
  const uint64_t one = 1;
  if (wake_fd >= 0) {
    ssize_t ignored = write(wake_fd, &one, sizeof one);
    (void)ignored;
  }
  errno = saved_errno;
}

void run_control::set_outcome(outcome why) {
  int expected = static_cast<int>(outcome::running);
  outcome_.compare_exchange_strong(expected, static_cast<int>(why));
}

void run_control::forgive_loss() {
  int expected = static_cast<int>(outcome::lost);
  // A failed exchange overwrites expected with the value it found, so expected is set again before
  // the second try. An outcome of output_failed matches neither and stays.
  if (!outcome_.compare_exchange_strong(expected, static_cast<int>(outcome::running))) {
    expected = static_cast<int>(outcome::timed_out);
    outcome_.compare_exchange_strong(expected, static_cast<int>(outcome::running));
  }
}

void run_control::output_failed() {
  set_outcome(outcome::output_failed);
  // Stored before the wake-ups, so that a thread that wakes and looks at the words again finds the
  // request.
  end_requested_.store(true);
  wake(console_wake_);
  wake(main_wake_);
}

void run_control::error_received(std::string_view text) {
  if (!stop_on_error_) return;
  {
    std::lock_guard<std::mutex> hold(error_lock_);
    if (stopped_by_error_.load()) return;
    // The copy ends at the first NUL inside the payload: 7 bytes holding "abc", a NUL and "xyz"
    // keep 3 characters.
    error_text_.assign(text.data(), strnlen(text.data(), text.size()));
    // Set after the text and under the same lock, so whoever sees the flag gets the whole text
    // from error_text().
    stopped_by_error_.store(true);
  }
  wake(console_wake_);
}

std::string run_control::error_text() const {
  std::lock_guard<std::mutex> hold(error_lock_);
  return error_text_;
}

bool run_control::on_signal(int sig) {
  int none = 0;
  // Succeeds only from 0, so a second signal, even the same one, keeps the first number and wakes
  // nobody.
  if (!stop_signal_.compare_exchange_strong(none, sig)) return false;
  wake(console_wake_);
  wake(main_wake_);
  return true;
}

void run_control::main_sleep(int64_t deadline) {
  vq_wait::waiter(pace, main_wake_, deadline).step();
}

// ---- run_state ----------------------------------------------------------------

void run_state::set_end(connection_end why) {
  int expected = static_cast<int>(connection_end::orderly);
  // Only orderly can be replaced: a connection marked silent by the time-out stays silent when the
  // receiver later reports it lost.
  end_.compare_exchange_strong(expected, static_cast<int>(why));
}

void run_state::begin_wait(bool waits, int command) {
  wait_since_ms_.store(waits ? now_ms() : 0);
  open_command_.store(waits ? command : 0);
  // Stored last, so that a thread that sees this wait open finds its start time and command number
  // in place.
  wait_out.store(waits ? reply_wait::waiting : reply_wait::ended);
}

void run_state::end_wait() {
  open_command_.store(0);
  // The exchange yields the old value, so a wait that was already ended costs no wake-up.
  if (wait_out.exchange(reply_wait::ended) == reply_wait::waiting) control.wake_console();
}

at_read run_state::frame_read() {
  at_read state;
  state.quit_out = quit_out_.load();
  state.operator_ended = state.quit_out || pis.load() == worker::console;
  if (wait_out.load() == reply_wait::waiting) state.command = open_command_.load();
  // The stamp serves only reply_deadline, so without a time-out no frame pays for a clock read.
  if (control.timeout_ms() > 0) last_frame_ms_.store(now_ms(), std::memory_order_release);
  return state;
}

int64_t run_state::reply_deadline() const {
  const int64_t since = wait_since_ms_.load();
  const int64_t timeout_ms = control.timeout_ms();
  if (timeout_ms == 0 || wait_out.load() != reply_wait::waiting || since == 0) return -1;
  const int64_t last = last_frame_ms_.load();
  // With a time-out of 5000, a wait begun at 1000 and a last frame at 4000 give 9000; a last frame
  // at 400, older than the wait, gives 6000.
  return (last > since ? last : since) + timeout_ms;
}

void run_state::operator_ends() {
  pis.store(worker::console);
  control.wake_main();
}

void run_state::cancel_console() {
  console_cancelled_.store(true);
  control.wake_console();
}

void run_state::time_out(bool silent) {
  control.set_outcome(outcome::timed_out);
  // Without silent the connection's end is left as it is, and an orderly one is not made again.
  if (silent) set_end(connection_end::silent);
}

void run_state::receiver_ends(bool lost, bool console_finishing, bool by_controller) {
  if (lost) {
    control.set_outcome(outcome::lost);
    set_end(by_controller ? connection_end::controller_ended : connection_end::lost);
  }
  if (!console_finishing) cancel_console();
  // No wake-up for the wait: the cancellation has woken the console already.
  open_command_.store(0);
  wait_out.store(reply_wait::ended);
  // Follows the outcome and the connection's end, so that a thread that reads receiver here finds
  // both settled.
  pis.store(worker::receiver);
  control.wake_main();
}

void run_state::thread_ends(worker role, bool store_pis) {
  {
    std::lock_guard<std::mutex> hold(pi_lock);
    // The lock keeps the done mark from falling between the check in wait_console_done and its
    // sleep, where the notification would be lost.
    if (store_pis) pis.store(role);
    (role == worker::receiver ? receiver_done_ : console_done_).store(true);
  }
  console_ended_.notify_all();
  control.wake_main();
}

bool run_state::wait_console_done(int64_t limit_ms) {
  std::unique_lock<std::mutex> hold(pi_lock);
  // Returns the predicate's value: true at once when the console is already done, and a spurious
  // wake-up goes back to waiting.
  return console_ended_.wait_for(hold, std::chrono::milliseconds(limit_ms),
                                 [this] { return console_done_.load(); });
}

}  // namespace vq_run
