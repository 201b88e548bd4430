// The run state of vq_tamsil_external: the words through which the main
// thread, the reply receiver and the command console coordinate, and every
// transition they make. One object, shared by reference; each transition
// says which thread makes it.
#ifndef VQ_TAMSIL_RUN_STATE_H
#define VQ_TAMSIL_RUN_STATE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "vq_clock.h"
#include "vq_waiter.h"
#include "vq_write_watch.h"

namespace vq_run {

// The console's pauses of one step (before the first prompt, after an e).
constexpr int poll_step_ms = vq_wait::default_step_ms;

// Milliseconds on the steady clock; the clock of every deadline in the client.
using vq_clock::now_ms;

// What ended the run, when not the operator or the controller's end message.
enum class outcome : int { running, lost, timed_out, output_failed };

// The run state as the receiver found it when a receive call returned.
struct at_read {
  bool operator_ended = false;  // the operator had ended the session
  bool quit_out = false;        // the q frame had gone out: this frame ends the run
  int command = 0;              // the command line whose wait was open; 0: none
};

// What lives for the whole run, across connections: the time-out, the stop
// signal, the end that a failed output asks for, a refused line, the first
// cause of the run's end, the bounded writes and the wake-up eventfds.
// Thread rules: every member function may run in any thread at once, unless
// its comment names a thread; on_signal is async-signal-safe.
class run_control {
 public:
  run_control() = default;
  run_control(const run_control &) = delete;
  run_control &operator=(const run_control &) = delete;
  ~run_control();

  // Every write of the run's own output, bounded; see vq_write_watch.h.
  vq_watch::write_watch writes;
  // The step of every wait of the run's threads (set before they start),
  // and the count of steps that ran out.
  vq_wait::pace pace;

  // Makes the two wake-ups, an eventfd each (non-blocking, close-on-exec). False, with
  // errno set, when the system refuses. Main thread, before the workers.
  bool open_wake_ups();
  // The descriptor that turns readable when the console should look at the
  // words again; the console drains it. -1 before open_wake_ups.
  int console_wake_fd() const { return console_wake_; }
  int main_wake_fd() const { return main_wake_; }
  void wake_console() { wake(console_wake_); }
  void wake_main() { wake(main_wake_); }

  // -t: the run's one home of it, in milliseconds (0: nothing times out)
  // and as given, for the lines that name it. Main thread, before the workers.
  void set_timeout(int64_t ms, const std::string &text) {
    timeout_ms_ = ms;
    timeout_text_ = text;
  }
  int64_t timeout_ms() const { return timeout_ms_; }
  const char *timeout_text() const { return timeout_text_.c_str(); }

  // The first cause of the run's end holds; a later one is not recorded.
  void set_outcome(outcome why);
  outcome how_it_ended() const { return static_cast<outcome>(outcome_.load()); }
  // Main thread: a lost connection was made good again (--reconnect): the
  // loss is no longer the run's end.
  void forgive_loss();

  // Any thread: a write of the run's own output failed. The session ends as
  // at the end of input.
  void output_failed();
  // A stop signal came or the output failed: the console ends the session.
  bool end_requested() const { return stop_signal_.load() != 0 || end_requested_.load(); }
  // Console: a command line from -c or a pipe was too long for a frame; the
  // session ends as at the end of input and the exit status says so.
  void refuse_input() { input_refused_.store(true); }
  bool input_refused() const { return input_refused_.load(); }

  // --stop-on-error: the first E ends the session as the end of input does.
  // Main thread, before the workers.
  void set_stop_on_error(bool stop) { stop_on_error_ = stop; }
  bool stop_on_error() const { return stop_on_error_; }
  // Receiver: an E arrived (text its payload); the first is kept and wakes
  // the console. No effect without --stop-on-error.
  void error_received(std::string_view text);
  bool stopped_by_error() const { return stopped_by_error_.load(); }
  // The first E's text, once stopped_by_error() is true.
  std::string error_text() const;

  // Receiver: an image ended by its r, an E; counted over the run for its
  // end. The counts are async-signal-safe to read.
  void count_whole_image() { whole_images_.fetch_add(1); }
  void count_e_reply() { e_replies_.fetch_add(1); }
  int whole_images() const { return whole_images_.load(); }
  int e_replies() const { return e_replies_.load(); }

  // Signal handler: records the first SIGINT or SIGTERM and wakes both
  // waiting threads. Returns false for a later one (the caller ends the
  // process). Async-signal-safe.
  bool on_signal(int sig);
  int stop_signal() const { return stop_signal_.load(); }

  // Main thread: sleeps until woken or until deadline (-1: none), at most
  // one poll step, and drains its wake-up eventfd.
  void main_sleep(int64_t deadline);

 private:
  static void wake(int wake_fd);

  int64_t timeout_ms_ = 0;
  std::string timeout_text_;
  std::atomic<int> outcome_{static_cast<int>(outcome::running)};
  std::atomic<int> stop_signal_{0};
  std::atomic<bool> end_requested_{false};
  std::atomic<bool> input_refused_{false};
  bool stop_on_error_ = false;
  std::atomic<bool> stopped_by_error_{false};
  mutable std::mutex error_lock_;  // guards error_text_
  std::string error_text_;
  std::atomic<int> whole_images_{0}, e_replies_{0};
  int console_wake_ = -1;  // eventfds: readable while a wake-up waits
  int main_wake_ = -1;
};

// How one connection ended, when not by the operator or the controller's
// end message: the reconnect rule's question.
// controller_ended: it sent 0xFF, which ends the run; it is not reconnected.
enum class connection_end : int { orderly, lost, silent, controller_ended };

// The worker threads by the numbers pis holds for them (the receiver 0, the
// console 1), and running (-1): none has finished or asked to finish.
enum class worker : int { running = -1, receiver = 0, console = 1 };

// The console's wait for a reply, as wait_out holds it.
enum class reply_wait : int { session_open = -1, ended = 0, waiting = 1 };

// One connection's run state: the words both threads share (pis, wait_out,
// pi_lock), the reply wait and its
// clock, the cancellation of the console and the ends of both threads. A new
// one is made for each connection. Thread rules: every member function may
// run in any thread at once, unless its comment names a thread.
class run_state {
 public:
  // --- The shared words: pis, wait_out and pi_lock --------------------------
  // running while the run goes on; console once the operator ended the
  // session (stored before the q frame is written); receiver once the
  // receiver ended; each thread's end step stores its own role.
  std::atomic<worker> pis{worker::running};
  // waiting while the console waits for the reply to a command; ended once a
  // reply ended the exchange (or for a command that waits for none);
  // session_open, stored by the console once it opened the session and
  // before its first prompt: no wait is open yet. Only waiting holds the
  // console.
  std::atomic<reply_wait> wait_out{reply_wait::waiting};
  // Guards the end step: each thread's last store to pis and its done mark,
  // which wait_console_done reads under it.
  std::mutex pi_lock;

  // What lives for the whole run, and its writes.
  run_control &control;
  vq_watch::write_watch &writes;

  explicit run_state(run_control &run) : control(run), writes(run.writes) {}
  run_state(const run_state &) = delete;
  run_state &operator=(const run_state &) = delete;

  // The run's, for the threads of this connection.
  int console_wake_fd() const { return control.console_wake_fd(); }
  int64_t timeout_ms() const { return control.timeout_ms(); }
  int stop_signal() const { return control.stop_signal(); }
  bool end_requested() const { return control.end_requested(); }

  // --- The reply wait and its clock ----------------------------------------
  // Console, before it sends command line number command: opens its wait
  // (waiting) or none (ended).
  void begin_wait(bool waits, int command);
  // Receiver: a reply ended the exchange (ended); wakes a console that waited.
  void end_wait();
  // Receiver: a busy reply holds the console (waiting).
  void restart_wait() { wait_out.store(reply_wait::waiting); }
  // Receiver: a reply that ends a wait arrived for command (as frame_read
  // gave it): that command is answered, whatever happens afterwards.
  void answered(int command) {
    if (command > last_answered_.load()) last_answered_.store(command);
  }
  // The latest command answered on this connection, 0: none.
  int last_answered() const { return last_answered_.load(); }
  // Receiver: a frame (not the connection's end) arrived on this connection.
  // Stored once: a store each frame (a locked exchange) costs every row.
  void frame_arrived() {
    if (!frames_arrived_.load(std::memory_order_relaxed)) frames_arrived_.store(true);
  }
  // Whether any frame came from the controller on this connection.
  bool any_frame_arrived() const { return frames_arrived_.load(); }
  // Receiver: a receive call returned. Stamps the frame's arrival for the
  // reply deadline and returns the run state as it was at that moment.
  at_read frame_read();
  // Main thread: when the open wait for a reply times out, or -1 when none
  // can: the later of the wait's start and the last frame, plus -t.
  int64_t reply_deadline() const;

  // --- Ends ----------------------------------------------------------------
  // Console: the operator ended the session (q, the end of input, a stop
  // signal). Stores console into pis before the q frame goes out, so a close that
  // answers it is not taken for a lost connection.
  void operator_ends();
  // Console: the q frame goes out now; the next frame or close the receiver
  // reads ends the run.
  void quit_going_out() {
    quit_out_.store(true);
    __atomic_store_n(&quit_out_word_, 1, __ATOMIC_RELEASE);
  }
  // The same as a word that C code reads atomically: not 0 once q went out.
  const int *quit_out_word() const { return &quit_out_word_; }
  // Receiver: the run ends by its own frame (type 0, Q or 0xFF). lost: the
  // connection failed before the operator ended the session. Unless the
  // console is finishing by itself (its q frame went out), cancels it first,
  // so that it prints nothing after the receiver's end. by_controller: the
  // controller ended it with 0xFF.
  void receiver_ends(bool lost, bool console_finishing, bool by_controller = false);
  // Receiver: cancels the console: a flag it checks before each blocking
  // call, and a wake-up so that a wait or a read of input ends at once.
  void cancel_console();
  bool console_cancelled() const { return console_cancelled_.load(); }
  // Main thread: a time-out fired; silent when the controller let a reply
  // wait run out (the connection counts as lost for --reconnect).
  void time_out(bool silent);
  connection_end how_it_ended() const { return static_cast<connection_end>(end_.load()); }

  // The common end step of a worker: under pi_lock, stores its role into
  // pis when store_pis and marks the thread done.
  void thread_ends(worker role, bool store_pis);
  bool receiver_done() const { return receiver_done_.load(); }
  bool console_done() const { return console_done_.load(); }
  // Receiver: waits until the console has ended, at most limit_ms; false on
  // time-out. Keeps the console's end line before the receiver's.
  bool wait_console_done(int64_t limit_ms);

 private:
  void set_end(connection_end why);

  std::atomic<int> end_{static_cast<int>(connection_end::orderly)};
  std::atomic<bool> quit_out_{false};
  int quit_out_word_ = 0;  // read and written with __atomic builtins only
  std::atomic<bool> console_cancelled_{false};
  std::atomic<bool> receiver_done_{false};
  std::atomic<bool> console_done_{false};
  std::atomic<int64_t> wait_since_ms_{0};  // when the console's wait began, 0: none
  std::atomic<int> open_command_{0};       // whose wait is open, 0: none
  std::atomic<int> last_answered_{0};      // the receiver's; read by main after the join
  std::atomic<bool> frames_arrived_{false};  // the same
  std::atomic<int64_t> last_frame_ms_{0};    // when the last frame arrived
  std::condition_variable console_ended_;    // with pi_lock
};

}  // namespace vq_run

#endif
