// One connection's life: its threads, the waits of the main thread, the
// bounds of the end.
#include "vq_tamsil_session.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vq_clock.h"
#include "vq_program.h"
#include "vq_tamsil_receiver.h"
#include "vq_tamsil_signals.h"

namespace vq_session {

namespace {

using vq_clock::now_ms;
using vq_program::program_name;

constexpr int64_t signal_grace_ms = 2000;   // a signal's wait for the controller
constexpr int64_t console_grace_ms = 1000;  // then a write still blocked is cut

using vq_run::worker;

// What a worker thread is started with: its role first.
struct thread_role {
  worker role;
  client &c;
  session &s;
};

void run_console_role(client &c, session &s, bool &end_step) {
  vq_console::console_context ctx(s.run, *c.out, c.input, c.logs);
  ctx.sock = s.sock;
  ctx.connected = s.up;
  ctx.p_editor = c.editor.get();
  ctx.p_tally = c.tally.get();
  end_step = vq_console::run_console(ctx);
}

// Runs the receiver or the console, then the common end step: the thread's
// role into pis; a cancelled console skips it.
int com_process(void *arg) {
  const thread_role &started = *static_cast<thread_role *>(arg);
  client &c = started.c;
  session &s = started.s;
  bool end_step = true;
  if (started.role == worker::receiver) {
    vq_receiver::receiver_context ctx{s.run, s.sock, *c.out, c.logs};
    ctx.hold_wait_before_end = c.opts.reconnect;
    ctx.quiet = c.opts.quiet;
    ctx.p_tally = c.tally.get();
    vq_receiver::run_receiver(ctx);
    s.image_cut = ctx.image_cut;
    s.read_error = ctx.read_error;
  }
  if (started.role == worker::console) run_console_role(c, s, end_step);
  s.run.thread_ends(started.role, end_step);
  return 0;
}

void *com_process_thread(void *arg) {
  com_process(arg);
  return nullptr;
}

// ---- The main thread's waits ----------------------------------------------

using vq_watch::write_point;

// What the main thread has done to bound the run's end.
struct end_bounds {
  int64_t end_requested_at = -1;  // a stop signal or a failed output, seen
  bool all_cut = false;           // the grace after it ran out
  bool blame_told = false;        // a time-out's line is printed once
};

// Ends a run whose controller went silent: the receiver's read returns as
// after a lost connection and the run ends the same way.
void end_by_timeout(client &c, session &s, end_bounds &b, const char *p_awaited,
                    bool silent) {
  if (!b.blame_told)
    fprintf(stderr, "%s: %s within %s s\n", program_name, p_awaited,
            c.control.timeout_text());
  b.blame_told = true;
  s.run.time_out(silent);
  shutdown(s.sock, SHUT_RD);
}

// Ends a run whose output (or the controller's side of the socket) took
// nothing for the time-out: that write fails, and the run ends as above.
void end_by_blocked_write(client &c, session &s, end_bounds &b, write_point point) {
  if (!b.blame_told)
    fprintf(stderr, "%s: %s not read for %s s\n", program_name,
            vq_watch::point_name(point), c.control.timeout_text());
  b.blame_told = true;
  s.run.time_out(false);
  c.control.writes.cut(point);
  // The console is cancelled before the shutdown wakes its wait for room.
  if (point == write_point::socket) s.run.cancel_console();
  shutdown(s.sock, point == write_point::socket ? SHUT_RDWR : SHUT_RD);
}

// The earlier of two deadlines, -1 being none.
int64_t earlier(int64_t a, int64_t b) {
  return a < 0 ? b : b < 0 ? a : a < b ? a : b;
}

// Applies every bound that has run out: a write blocked for longer than the
// time-out, and the grace after a stop signal or a failed output (the
// time-out, or 2 s), after which whatever still blocks is cut. Returns the
// next deadline, or -1.
int64_t apply_bounds(client &c, session &s, end_bounds &b) {
  int64_t next = -1;
  const int64_t now = now_ms(), timeout_ms = c.control.timeout_ms();
  for (int i = 0; timeout_ms > 0 && i < vq_watch::write_points; i++) {
    const auto point = static_cast<write_point>(i);
    const int64_t since = c.control.writes.blocked_since(point);
    if (since < 0 || c.control.writes.is_cut(point)) continue;
    if (now >= since + timeout_ms)
      end_by_blocked_write(c, s, b, point);
    else
      next = earlier(next, since + timeout_ms);
  }
  if (b.end_requested_at < 0 && c.control.end_requested()) {
    b.end_requested_at = now;
    c.control.writes.set_deadline(now + end_grace_ms(c));
  }
  if (b.end_requested_at < 0 || b.all_cut) return next;
  const int64_t cut_at = b.end_requested_at + end_grace_ms(c);
  if (now < cut_at) return earlier(next, cut_at);
  b.all_cut = true;
  c.control.writes.cut_blocked();
  // A session ended in time waits for the controller under the time-out's
  // own line; anything else still running is cut here.
  if (s.run.pis.load() == worker::console && timeout_ms > 0) return next;
  s.run.cancel_console();
  shutdown(s.sock, SHUT_RDWR);
  return next;
}

// When the open wait for a reply times out, or -1: the controller is not to
// blame while the receiver's own output blocks, nor for that time after.
int64_t reply_deadline(const client &c, const session &s) {
  const vq_watch::write_watch &writes = c.control.writes;
  int64_t deadline = s.run.reply_deadline();
  for (const write_point point : {write_point::standard_output, write_point::trace}) {
    if (deadline < 0 || writes.blocked_since(point) >= 0) return -1;
    const int64_t unblocked = writes.unblocked_at(point);
    if (unblocked >= 0 && unblocked + c.control.timeout_ms() > deadline)
      deadline = unblocked + c.control.timeout_ms();
  }
  return deadline;
}

// While the run goes on: wakes as soon as pis changes; ends a wait for a
// reply that outlasts the time-out.
void wait_while_running(client &c, session &s, end_bounds &b) {
  while (s.run.pis.load() == worker::running) {
    const int64_t deadline = reply_deadline(c, s);
    if (deadline >= 0 && now_ms() >= deadline) {
      end_by_timeout(c, s, b, "no reply from the controller", true);
      break;
    }
    c.control.main_sleep(earlier(deadline, apply_bounds(c, s, b)));
  }
}

// After the session ended: the receiver waits for the controller's next
// frame or its close, bounded by the time-out and after a signal.
void wait_for_receiver(client &c, session &s, end_bounds &b) {
  const int64_t ended_at = now_ms();
  const bool session_ended = s.run.pis.load() == worker::console;  // not the receiver's
  const int64_t timeout_ms = c.control.timeout_ms();
  bool cut = false;
  while (!s.run.receiver_done()) {
    const int64_t deadline = session_ended && timeout_ms > 0 ? ended_at + timeout_ms : -1;
    if (!cut && deadline >= 0 && now_ms() >= deadline) {
      end_by_timeout(c, s, b,
                     "no frame or close from the controller after the end of the session",
                     false);
      cut = true;
    }
    c.control.main_sleep(earlier(cut ? -1 : deadline, apply_bounds(c, s, b)));
  }
}

// A console that the receiver cancelled ends at once, unless a write it was
// in still blocks; a grace period later that write is cut.
void wait_for_console(client &c, session &s, end_bounds &b) {
  const int64_t cut_at = now_ms() + console_grace_ms;
  while (!s.run.console_done()) {
    if (now_ms() >= cut_at) {
      shutdown(s.sock, SHUT_WR);
      if (c.control.writes.blocked_since(write_point::standard_output) >= 0)
        c.control.writes.cut(write_point::standard_output);
      return;
    }
    c.control.main_sleep(earlier(cut_at, apply_bounds(c, s, b)));
  }
}

}  // namespace

int64_t end_grace_ms(const client &c) {
  const int64_t timeout_ms = c.control.timeout_ms();
  return timeout_ms > 0 ? timeout_ms : signal_grace_ms;
}

const vq_record::end_counts *counts_of(const client &c, vq_record::end_counts &counts) {
  counts.whole_images = c.control.whole_images();
  counts.cut_images = c.cut_images.load();
  counts.e_replies = c.control.e_replies();
  counts.reconnects = c.reconnects.load();
  counts.unanswered = c.unanswered.load();
  counts.expected_images = c.opts.expected_images;
  return &counts;
}

void bound_last_writes(client &c) {
  const int64_t timeout_ms = c.control.timeout_ms();
  if (timeout_ms > 0) c.control.writes.set_deadline(now_ms() + timeout_ms);
}

void report_failed_writes(client &c) {
  c.control.writes.on_failure([&c](write_point point, int error) {
    fprintf(stderr, "%s: cannot write %s: %s\n", program_name,
            vq_watch::point_name(point), strerror(error));
    c.control.output_failed();
  });
}

void make_logs(client &c) {
  c.monitor.observe(c.logs);
  if (c.opts.json)
    c.logs.add(vq_output::make_json_log(c.json, c.clock, c.opts.json_binary_hex,
                                        c.opts.json_binary_summary));
  else
    c.logs.add(vq_output::make_reply_log(c.opts.quiet));
  if (c.images) c.logs.add(vq_images::make_image_feed(*c.images));
  // Only a run with --trace has one: a log that cannot record costs every frame.
  if (c.opts.p_trace_path) c.logs.add(vq_record::make_trace_log(c.trace));
}

void serve(client &c, session &s) {
  thread_role receiver_role{worker::receiver, c, s};
  thread_role console_role{worker::console, c, s};
  pthread_t thread0, thread1;
  vq_signals::block_stop_signals(true);  // the threads start with them blocked
  if (pthread_create(&thread0, nullptr, com_process_thread, &receiver_role) != 0 ||
      pthread_create(&thread1, nullptr, com_process_thread, &console_role) != 0) {
    puts("cannot make thread");
    fflush(stdout);
    vq_signals::restore_now();
    _exit(1);  // a receiver may be running; end the program here
  }
  vq_signals::block_stop_signals(false);
  end_bounds bounds;
  wait_while_running(c, s, bounds);
  wait_for_receiver(c, s, bounds);
  wait_for_console(c, s, bounds);
  if (pthread_join(thread0, nullptr) != 0 || pthread_join(thread1, nullptr) != 0)
    puts("thread join failed");
  close(s.sock);
}

}  // namespace vq_session
