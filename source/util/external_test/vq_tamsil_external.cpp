// vq_tamsil_external: interactive console client for the instrument
// controller. One thread prints every frame the controller sends (the reply
// receiver), one reads commands from standard input and sends them (the
// command console); the main thread starts both, waits for the run to end,
// watches the time-outs and the signals, and says how the run ended.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "vq_json_lines.h"
#include "vq_record_writer.h"
#include "vq_tamsil_connection.h"
#include "vq_tamsil_console.h"
#include "vq_tamsil_ending.h"
#include "vq_tamsil_images.h"
#include "vq_tamsil_options.h"
#include "vq_tamsil_output.h"
#include "vq_tamsil_receiver.h"
#include "vq_tamsil_run_state.h"

namespace {

using vq_options::program_name;
using vq_run::now_ms;

constexpr int64_t signal_grace_ms = 2000;   // a signal's wait for the controller
constexpr int64_t console_grace_ms = 1000;  // then a write still blocked is cut
constexpr int json_pipe_size = 1 << 20;     // asked for a pipe carrying JSON lines

// Everything one run of the client holds, passed by reference: what lives
// across connections.
struct client {
  vq_options::settings opts;
  vq_connection::connection conn;  // the controller's address; the socket in use
  vq_run::run_control control;
  vq_record::session_clock clock;  // the records' times
  vq_record::trace_file trace{clock, control.writes};
  // With --json standard output carries only the JSON lines.
  vq_record::json_sink json;
  std::unique_ptr<vq_output::output> out;            // the output mode's writer
  std::unique_ptr<vq_images::image_saver> images;    // null: images are not kept
  vq_console::console_input input;                   // the lines, read across connections
  std::unique_ptr<vq_edit::terminal_editor> editor;  // null: no line editing
  bool ever_connected = false;
  int connection_number = 0;  // of the connection in progress, from 1
  // For the JSON end record, also a signal handler's.
  std::atomic<int> reconnects{0}, unanswered{0}, cut_images{0};
  int partial_pages = 0;  // of the stack files finished
};

// One connection: its socket and the run state its threads share. Made anew
// for each connection.
struct session {
  session(client &c, bool connected)
      : up(connected), sock(c.conn.tcp_sockfd), run(c.control) {}
  const bool up;  // frames are recorded only on a connection that came up
  const int sock;
  vq_run::run_state run;
  bool image_cut = false;  // the receiver's: the connection ended mid-image
  int read_error = 0;      // the receiver's: errno of the read that ended it, 0: a close
};

// The one client the stop signals reach: a handler takes no argument.
client *p_signalled_client = nullptr;

// What a worker thread is started with: its role text ("0" or "1") first.
struct thread_role {
  char text[2];
  client &c;
  session &s;
};

vq_record::trace_file *trace_of(client &c, const session &s) {
  return s.up && c.trace.is_open() ? &c.trace : nullptr;
}

void run_console_role(client &c, session &s, bool &end_step) {
  vq_console::console_context ctx(s.run, *c.out, c.input);
  ctx.sock = s.sock;
  ctx.connected = s.up;
  ctx.p_trace = trace_of(c, s);
  ctx.p_editor = c.editor.get();
  end_step = vq_console::run_console(ctx);
}

// Runs the receiver (role "0") or the console (role "1"), then the common
// end step: the thread's number into pis; a cancelled console skips it.
int com_process(void *arg) {
  const thread_role &role = *static_cast<thread_role *>(arg);
  const int iproc = role.text[0] - '0';
  client &c = role.c;
  session &s = role.s;
  bool end_step = true;
  if (iproc == 0) {
    vq_receiver::receiver_context ctx{s.run, s.sock, *c.out, trace_of(c, s),
                                      c.images.get()};
    ctx.hold_wait_before_end = c.opts.reconnect;
    ctx.quiet = c.opts.quiet;
    vq_receiver::run_receiver(ctx);
    s.image_cut = ctx.image_cut;
    s.read_error = ctx.read_error;
  }
  if (iproc == 1) run_console_role(c, s, end_step);
  s.run.thread_ends(iproc, end_step);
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
            c.opts.timeout_text.c_str());
  b.blame_told = true;
  s.run.time_out(silent);
  shutdown(s.sock, SHUT_RD);
}

// Ends a run whose output (or the controller's side of the socket) took
// nothing for the time-out: that write fails, and the run ends as above.
void end_by_blocked_write(client &c, session &s, end_bounds &b, write_point point) {
  if (!b.blame_told)
    fprintf(stderr, "%s: %s not read for %s s\n", program_name,
            vq_watch::point_name(point), c.opts.timeout_text.c_str());
  b.blame_told = true;
  s.run.time_out(false);
  c.control.writes.cut(point);
  // The console is cancelled before the shutdown wakes its wait for room.
  if (point == write_point::socket) s.run.cancel_console();
  shutdown(s.sock, point == write_point::socket ? SHUT_RDWR : SHUT_RD);
}

// How long the run's end may take after a stop signal or a failed output:
// the time-out where one is given, else 2 s. Async-signal-safe.
int64_t end_grace_ms(const client &c) {
  const int64_t timeout_ms = c.control.timeout_ms();
  return timeout_ms > 0 ? timeout_ms : signal_grace_ms;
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
  if (s.run.pis.load() == 1 && timeout_ms > 0) return next;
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
  while (s.run.pis.load() == -1) {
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
  const bool session_ended = s.run.pis.load() == 1;  // not the receiver's own end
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

// The threads are joined; what is left to write (the last lines, the JSON
// end record) is bounded by the time-out where one is given.
void bound_last_writes(client &c) {
  const int64_t timeout_ms = c.control.timeout_ms();
  if (timeout_ms > 0) c.control.writes.set_deadline(now_ms() + timeout_ms);
}

// The counts of the JSON end record with --reconnect; null without.
const vq_record::end_counts *counts_of(const client &c, vq_record::end_counts &counts) {
  counts.reconnects = c.reconnects.load();
  counts.unanswered = c.unanswered.load();
  counts.cut_images = c.cut_images.load();
  return c.opts.reconnect ? &counts : nullptr;
}

// SIGINT, SIGTERM and SIGHUP (a terminal gone) reach only the main thread;
// the first ends the session
// as the end of input does, and whatever still blocks is cut once its grace
// (the time-out, or 2 s) is over; a second ends the process at once, with the
// JSON end record as its last line when the output takes it at once.
void on_stop_signal(int sig) {
  const int saved_errno = errno;  // the interrupted code may read it next
  client &c = *p_signalled_client;
  if (c.control.on_signal(sig)) {
    c.control.writes.set_deadline(now_ms() + end_grace_ms(c));
    errno = saved_errno;
    return;
  }
  if (c.json.is_open()) {
    char record[vq_record::end_record_max];
    vq_record::end_counts counts;
    const size_t size = vq_record::write_end_record(
        record, c.clock.elapsed_us(), "signal", 128 + sig, sig, counts_of(c, counts));
    c.json.write_now_unlocked(record, size);
  }
  vq_edit::restore_terminal_now();
  // The second one: its default action, once this handler returns.
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigaction(sig, &default_action, nullptr);
  raise(sig);
}

void block_stop_signals(bool block) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void install_signal_handlers(client &c) {
  p_signalled_client = &c;
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // A file-size limit or a reader gone fails the write, which is reported,
  // instead of killing the client in the middle of a session.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

// The first failed write of each output: one line, and the run ends.
void report_failed_writes(client &c) {
  c.control.writes.on_failure([&c](write_point point, int error) {
    fprintf(stderr, "%s: cannot write %s: %s\n", program_name,
            vq_watch::point_name(point), strerror(error));
    c.control.output_failed();
  });
}

// Starts both threads of one connection, waits until its run state changes,
// joins them and closes the socket.
void main_srv(client &c, session &s) {
  thread_role receiver_role{"0", c, s};
  thread_role console_role{"1", c, s};
  pthread_t thread0, thread1;
  block_stop_signals(true);  // the threads start with them blocked
  if (pthread_create(&thread0, nullptr, com_process_thread, &receiver_role) != 0 ||
      pthread_create(&thread1, nullptr, com_process_thread, &console_role) != 0) {
    puts("cannot make thread");
    fflush(stdout);
    vq_edit::restore_terminal_now();
    _exit(1);  // a receiver may be running; end the program here
  }
  block_stop_signals(false);
  end_bounds bounds;
  wait_while_running(c, s, bounds);
  wait_for_receiver(c, s, bounds);
  wait_for_console(c, s, bounds);
  if (pthread_join(thread0, nullptr) != 0 || pthread_join(thread1, nullptr) != 0)
    puts("thread join failed");
  close(s.sock);
}

// ---- Start-up and the end -------------------------------------------------

// Descriptors 0 to 2 closed at start would be taken by the client's own;
// /dev/null, open only for reading, in their place makes a closed input read
// as its end and a write to a closed output fail as it would have.
void occupy_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDONLY);
}

// How the run ended, by the one rule.
vq_ending::ending how_it_ended(const client &c) {
  vq_ending::run_facts facts;
  facts.stop_signal = c.control.stop_signal();
  facts.input_refused = c.control.input_refused();
  facts.timed_out = c.control.how_it_ended() == vq_run::outcome::timed_out;
  facts.output_failed = c.control.how_it_ended() == vq_run::outcome::output_failed;
  facts.lost = c.control.how_it_ended() == vq_run::outcome::lost;
  facts.ever_connected = c.ever_connected;
  facts.unanswered = c.unanswered.load();
  facts.cut_images = c.cut_images.load();
  facts.command_error = c.control.stopped_by_error();
  return vq_ending::decide(facts);
}

// One ending's line on standard error, with its detail.
void print_end_line(const vq_ending::ending_row &row, const std::string &detail) {
  fprintf(stderr, "%s: ", program_name);
  fprintf(stderr, row.end_line, detail.c_str());
  fputc('\n', stderr);
}

// Ends the program after the options were read: the lines on standard
// error that count the commands left without an answer and the images cut,
// whatever the ending, then the ending's own line where it has one; the
// last JSON record; the status.
int finish(client &c, vq_ending::ending what) {
  const vq_ending::ending_row &row = vq_ending::row_of(what);
  const int status = vq_ending::exit_status(what, c.control.stop_signal());
  const int unanswered = c.unanswered.load(), cut = c.cut_images.load();
  if (unanswered > 0)
    print_end_line(vq_ending::row_of(vq_ending::ending::unanswered),
                   std::to_string(unanswered));
  if (cut > 0 && c.opts.p_stack_path)
    fprintf(stderr, "%s: images cut by a lost connection: %d; partial stack pages: %d\n",
            program_name, cut, c.partial_pages);
  else if (cut > 0)
    fprintf(stderr, "%s: images cut by a lost connection: %d\n", program_name, cut);
  if (row.end_line && what != vq_ending::ending::unanswered)
    print_end_line(row, std::string(c.conn.p_remote) + ":" + std::to_string(c.opts.port));
  vq_record::end_counts counts;
  c.out->run_ended(row.json_name, status, c.control.stop_signal(), counts_of(c, counts));
  return status;
}

// --trace and --json: opens the trace (exit 2 when it cannot), and moves
// standard output's descriptor to the JSON lines, sending whatever else
// the program and its libraries print to standard error instead.
// --trace: checked at start (exit 2 when it cannot be written), opened, and
// an existing file truncated, only once the connection is up: a run that
// never connects leaves the file as it was.
void check_trace(const client &c, const char *p_argv0) {
  std::string error;
  const char *p_trace = c.opts.p_trace_path;
  if (p_trace && !vq_record::trace_file::can_write(p_trace, error)) {
    fprintf(stderr, "%s: cannot open the trace file '%s': %s\n", p_argv0, p_trace,
            error.c_str());
    exit(vq_options::exit_usage);
  }
}

void open_trace(client &c, const char *p_argv0) {
  std::string error;
  const char *p_trace = c.opts.p_trace_path;
  if (p_trace && !c.trace.open(p_trace, error)) {
    fprintf(stderr, "%s: cannot open the trace file '%s': %s\n", p_argv0, p_trace,
            error.c_str());
    exit(vq_options::exit_usage);
  }
}

// The first line of the trace and the first JSON record: when the records'
// times start, in UTC, and which client wrote them.
void write_start_records(client &c) {
  const std::string version = std::string(program_name) + " " + VQ_VERSION;
  c.trace.start(version);
  if (!c.json.is_open()) return;
  std::string record = "{\"start\":\"";
  vq_codec::append_iso_utc(record, c.clock.start_wall_ms());
  record += "\",\"version\":\"" + std::string(VQ_VERSION) + "\"}\n";
  c.json.add([&record](std::string &out) { out += record; }, false);
}

void start_records(client &c, const char *p_argv0) {
  check_trace(c, p_argv0);
  if (c.opts.timestamps && !vq_output::stamp_standard_error()) {
    fprintf(stderr, "%s: cannot set up standard error: %s\n", p_argv0, strerror(errno));
    exit(1);
  }
  c.json.stamp_wall(c.opts.timestamps);
  if (!c.opts.json) {
    if (!vq_watch::route_stdout(c.control.writes)) {
      fprintf(stderr, "%s: cannot set up standard output: %s\n", p_argv0,
              strerror(errno));
      exit(1);
    }
    c.out = vq_output::make_plain_output(c.opts.echo, c.opts.quiet);
    return;
  }
  const int json_fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (json_fd < 0 || dup2(2, 1) < 0) {
    fprintf(stderr, "%s: cannot set up the JSON output: %s\n", p_argv0, strerror(errno));
    exit(1);
  }
  // A pipe of 1 MiB takes a burst of image rows with fewer wake-ups of both
  // ends; where the system refuses, the pipe stays as it is.
  struct stat out_stat;
  if (fstat(json_fd, &out_stat) == 0 && S_ISFIFO(out_stat.st_mode))
    fcntl(json_fd, F_SETPIPE_SZ, json_pipe_size);
  c.json.open(json_fd, c.control.writes);
  c.out = vq_output::make_json_output(c.json, c.clock, c.opts.json_binary_hex);
}

// --save-images and --preview: a folder that cannot take the images is a
// usage error before anything connects; a preview needs a terminal.
void start_images(client &c, const char *p_argv0) {
  vq_images::image_settings settings;
  if (c.opts.p_image_dir) {
    if (!vq_images::files_supported()) {
      fprintf(
          stderr,
          "%s: --save-images: this build writes no image files (no libtiff, libpng)\n",
          p_argv0);
      exit(vq_options::exit_usage);
    }
    std::string error;
    if (!vq_images::load_file_libraries(error)) {
      fprintf(stderr, "%s: --save-images: cannot load the image libraries: %s\n", p_argv0,
              error.c_str());
      exit(vq_options::exit_usage);
    }
    if (!vq_images::check_directory(c.opts.p_image_dir, error)) {
      fprintf(stderr, "%s: cannot save images in '%s': %s\n", p_argv0, c.opts.p_image_dir,
              error.c_str());
      exit(vq_options::exit_usage);
    }
    settings.dir = c.opts.p_image_dir;
  }
  if (c.opts.p_stack_path) {
    struct stat existing;
    std::string error;
    const std::string stack = c.opts.p_stack_path;
    const size_t slash = stack.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : stack.substr(0, slash + 1);
    if (stat(stack.c_str(), &existing) == 0)
      error = "it exists, and is never overwritten";
    else if (stat(vq_stack::sidecar_name(stack).c_str(), &existing) == 0)
      error = vq_stack::sidecar_name(stack) + " exists, and is never overwritten";
    if (error.empty()) vq_images::check_directory(dir, error);
    if (!error.empty()) {
      fprintf(stderr, "%s: cannot write the stack '%s': %s\n", p_argv0, stack.c_str(),
              error.c_str());
      exit(vq_options::exit_usage);
    }
    settings.stack = stack;
    settings.bigtiff = c.opts.bigtiff;
    if (c.opts.sync_ms >= 0)
      settings.sync_seconds = static_cast<double>(c.opts.sync_ms) / 1000;
  }
  settings.bits = c.opts.bits;
  settings.preview = c.opts.preview && !c.opts.json && isatty(STDOUT_FILENO);
  if (c.opts.preview && !settings.preview)
    fprintf(stderr,
            "%s: --preview: standard output is not a terminal, so no preview is drawn\n",
            program_name);
  if (settings.dir.empty() && !settings.preview && settings.stack.empty()) return;
  settings.format = c.opts.format;
  settings.pixel = c.opts.pixel;
  c.images = std::make_unique<vq_images::image_saver>(
      settings, [&c](const vq_images::saved_image &image) { c.out->image_saved(image); },
      [&c](const vq_stack::closed_stack &stack) {
        c.partial_pages += stack.partial;
        c.out->stack_saved(stack);
      },
      [&c]() { c.control.output_failed(); });
}

// ---- Reconnecting (--reconnect) -------------------------------------------

// A lost connection is made again when the operator had not ended the
// session, the controller did not end it itself, and nothing asked the run
// to end.
bool should_reconnect(const client &c, const session &s) {
  const vq_run::connection_end end = s.run.how_it_ended();
  return c.opts.reconnect && s.up && c.control.stop_signal() == 0 &&
         !c.control.end_requested() && !c.control.input_refused() &&
         (end == vq_run::connection_end::lost || end == vq_run::connection_end::silent);
}

// The command in flight when the connection was lost is never sent again:
// one line names it, and the run counts it. One that a reply answered, or
// whose frame never began to go out, was not in flight.
void report_unanswered(client &c, const session &s) {
  vq_console::console_input &input = c.input;
  if (vq_console::settle_in_flight(input, s.run.last_answered()) !=
      vq_console::command_fate::unanswered)
    return;
  fprintf(stderr, "%s: command %d '%s' got no answer: not sent again\n", program_name,
          input.in_flight, input.in_flight_line.c_str());
  c.unanswered++;
  input.in_flight = 0;
}

// Waits ms before the next attempt. False when the run ends instead: a stop
// signal, or the operator's q (or the end of the input, no line left).
bool backoff_sleep(client &c, int64_t ms) {
  const int64_t until = now_ms() + ms;
  for (;;) {
    if (c.control.stop_signal() != 0) return false;
    if (vq_console::input_ends_run(c.input)) return false;
    const int64_t left = until - now_ms();
    if (left <= 0) return true;
    // Keys for the line editor wait for its next prompt.
    const int input_fd = vq_console::input_wait_fd(c.input);
    struct pollfd fds[2] = {{c.control.main_wake_fd(), POLLIN, 0}, {input_fd, POLLIN, 0}};
    poll(fds, input_fd >= 0 ? 2 : 1,
         static_cast<int>(left < vq_run::poll_step_ms ? left : vq_run::poll_step_ms));
    char bytes[64];
    while (read(c.control.main_wake_fd(), bytes, sizeof bytes) > 0) {
    }
  }
}

// Why a connection was lost, for the line that says so.
std::string loss_reason(const client &c, const session &s) {
  if (s.run.how_it_ended() == vq_run::connection_end::silent)
    return "no frame within " + c.opts.timeout_text + " s";
  return s.read_error == 0 ? "closed by the controller" : strerror(s.read_error);
}

// Connects again after a loss, with the waits of the reconnect policy
// between the attempts, up to its limit. True when a new connection is up.
bool reconnect(client &c, const std::string &reason) {
  const std::string where =
      std::string(c.conn.p_remote) + ":" + std::to_string(c.opts.port);
  const vq_options::reconnect_policy &policy = c.opts.backoff;
  for (int attempt = 1; policy.tries(attempt); attempt++) {
    // Only an attempt that will be made is announced.
    if (c.control.stop_signal() != 0 || vq_console::input_ends_run(c.input)) return false;
    const int64_t wait_ms = policy.delay_ms(attempt);
    const std::string of =
        policy.limit > 0 ? " of " + std::to_string(policy.limit) : std::string();
    const std::string what = attempt == 1 ? "lost (" + reason + ")" : "not made again";
    fprintf(stderr, "%s: connection to %s %s; reconnecting in %g s (attempt %d%s)\n",
            program_name, where.c_str(), what.c_str(),
            static_cast<double>(wait_ms) / 1000.0, attempt, of.c_str());
    if (!backoff_sleep(c, wait_ms)) return false;
    if (vq_connection::connect_controller(c.conn, c.opts, c.control,
                                          {.startup = false, .keepalive = true}) ==
        vq_connection::connect_result::connected)
      return true;
    if (c.conn.tcp_sockfd >= 0) close(c.conn.tcp_sockfd);
  }
  return false;
}

// Runs connections until one ends the run.
void run_connections(client &c, bool up) {
  for (;;) {
    c.connection_number++;
    session s(c, up);
    main_srv(c, s);
    if (!should_reconnect(c, s)) return;
    report_unanswered(c, s);
    if (s.image_cut) c.cut_images++;
    c.out->connection_changed(c.connection_number, false);
    if (!reconnect(c, loss_reason(c, s))) {
      if (c.control.stop_signal() == 0 && vq_console::input_ends_run(c.input))
        c.control.forgive_loss();  // the operator ended the run while it waited
      return;
    }
    c.control.forgive_loss();
    c.reconnects++;
    fprintf(stderr, "%s: connection to %s:%d up again\n", program_name, c.conn.p_remote,
            c.opts.port);
    c.out->connection_changed(c.connection_number + 1, true);
    if (c.images) c.images->set_connection(c.connection_number + 1);
    c.trace.connection(c.connection_number + 1);
  }
}

// Lines are edited where a person types at a terminal and reads the same
// terminal: not with -c or -f, a pipe, --json, --no-edit or a terminal type
// known to lack cursor movement (TERM=dumb, cons25, emacs).
void start_editor(client &c) {
  const char *p_term = getenv("TERM");
  if (c.opts.no_edit || c.opts.json || !c.opts.command_lines.empty() ||
      !isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) ||
      !vq_edit::terminal_can_edit(p_term))
    return;
  c.editor = std::make_unique<vq_edit::terminal_editor>(
      c.control.writes, STDIN_FILENO, STDOUT_FILENO,
      c.opts.no_history ? "" : vq_edit::history_path(), vq_console::command_hint);
  if (!c.editor->start()) {
    c.editor.reset();
    return;
  }
  vq_console::input_edited(c.input);
}

int run_client(client &c, const char *p_argv0) {
  // First of all: without its wake-up pipes no run could end.
  if (!c.control.open_wake_ups() || !c.control.writes.open()) {
    fprintf(stderr, "%s: cannot make a wake-up pipe: %s\n", program_name,
            strerror(errno));
    return 1;
  }
  report_failed_writes(c);
  start_images(c, p_argv0);
  start_records(c, p_argv0);
  c.clock.start();
  c.control.set_timeout(c.opts.timeout_ms);
  c.control.set_stop_on_error(c.opts.stop_on_error);
  install_signal_handlers(c);
  if (!c.opts.command_lines.empty())
    vq_console::preload_lines(c.input.lines, c.opts.command_lines);
  start_editor(c);
  if (!vq_connection::resolve_remote(c.conn, c.opts.p_machine_id, c.opts.port)) {
    puts("Error, unknown host");
    fprintf(stderr, "%s: unknown host '%s'\n", program_name, c.conn.p_remote);
    return finish(c, vq_ending::ending::unknown_host);
  }
  const bool up =
      vq_connection::connect_controller(
          c.conn, c.opts, c.control, {.startup = true, .keepalive = c.opts.reconnect}) ==
      vq_connection::connect_result::connected;
  if (up) c.clock.start();
  if (up) open_trace(c, p_argv0);
  write_start_records(c);
  c.ever_connected = up;
  run_connections(c, up);
  if (c.editor) c.editor->stop();
  if (c.images) c.images->run_ended();
  bound_last_writes(c);
  c.out->finished();
  return finish(c, how_it_ended(c));
}

// --finish-stack FILE: completes a stack that a killed run left.
int finish_stack(const char *p_path) {
  std::string error;
  vq_stack::closed_stack done;
  const int status = vq_stack::finish_stack_file(p_path, error, done);
  if (status != 0)
    fprintf(stderr, "%s: cannot finish the stack '%s': %s\n", program_name, p_path,
            error.c_str());
  else if (done.pages == 0)
    fprintf(stderr, "%s: the stack '%s' is finished already: left as it is\n",
            program_name, p_path);
  else
    fprintf(stderr, "%s: finished stack %s: %d pages of %d x %d%s\n", program_name,
            p_path, done.pages, done.width, done.height,
            done.partial > 0 ? (", " + std::to_string(done.partial) + " partial").c_str()
                             : "");
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  occupy_standard_descriptors();
  setvbuf(stdout, nullptr, _IOLBF, 0);  // every line shows at once, also in a pipe
  if (argc <= 1) {
    printf("usage: %s machine-id\n", argc > 0 ? argv[0] : program_name);
    return 2;
  }
  static client c;  // outlives the signal handlers and the exit handlers
  vq_options::parse_options(argc, argv, c.opts);
  if (c.opts.p_finish_stack) return finish_stack(c.opts.p_finish_stack);
  const int status = run_client(c, argv[0]);
  fflush(stdout);  // while the watch its writes go through still stands
  return status;
}
