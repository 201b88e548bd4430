// vq_tamsil_external: interactive console client for the instrument
// controller. One thread prints every frame the controller sends (the reply
// receiver), one reads commands from standard input and sends them (the
// command console); the main thread starts both, waits for the run to end,
// watches the time-outs and the signals, and says how the run ended.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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
constexpr int exit_no_connection = 1, exit_lost = 3, exit_timeout = 4,
              exit_output_failed = 5;

// Everything one run of the client holds, passed by reference.
struct client {
  vq_options::settings opts;
  vq_connection::connection conn;
  vq_run::run_state run;
  vq_record::session_clock clock;  // the records' times
  vq_record::trace_file trace{clock, run.writes};
  // With --json standard output carries only the JSON lines.
  vq_record::json_sink json;
  std::unique_ptr<vq_output::output> out;          // the output mode's writer
  std::unique_ptr<vq_images::image_saver> images;  // null: images are not kept
  bool connection_up = false;  // frames are recorded only on a connection
};

// The one client the stop signals reach: a handler takes no argument.
client *p_signalled_client = nullptr;

// What a worker thread is started with: its role text ("0" or "1") first.
struct thread_role {
  char text[2];
  client &c;
};

vq_record::trace_file *trace_of(client &c) {
  return c.connection_up && c.trace.is_open() ? &c.trace : nullptr;
}

void run_console_role(client &c, bool &end_step) {
  vq_console::console_context ctx(c.run, *c.out);
  ctx.sock = c.conn.tcp_sockfd;
  ctx.connected = c.connection_up;
  ctx.p_trace = trace_of(c);
  if (!c.opts.command_lines.empty())
    vq_console::preload_lines(ctx.lines, c.opts.command_lines);
  end_step = vq_console::run_console(ctx);
}

// Runs the receiver (role "0") or the console (role "1"), then the common
// end step: the thread's number into pis; a cancelled console skips it.
int com_process(void *arg) {
  const thread_role &role = *static_cast<thread_role *>(arg);
  const int iproc = role.text[0] - '0';
  client &c = role.c;
  bool end_step = true;
  if (iproc == 0) {
    vq_receiver::receiver_context ctx{c.run, c.conn.tcp_sockfd, *c.out, trace_of(c),
                                      c.images.get()};
    vq_receiver::run_receiver(ctx);
  }
  if (iproc == 1) run_console_role(c, end_step);
  c.run.thread_ends(iproc, end_step);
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
void end_by_timeout(client &c, end_bounds &b, const char *p_awaited) {
  if (!b.blame_told)
    fprintf(stderr, "%s: %s within %s s\n", program_name, p_awaited,
            c.opts.timeout_text.c_str());
  b.blame_told = true;
  c.run.time_out();
  shutdown(c.conn.tcp_sockfd, SHUT_RD);
}

// Ends a run whose output (or the controller's side of the socket) took
// nothing for the time-out: that write fails, and the run ends as above.
void end_by_blocked_write(client &c, end_bounds &b, write_point point) {
  if (!b.blame_told)
    fprintf(stderr, "%s: %s not read for %s s\n", program_name,
            vq_watch::point_name(point), c.opts.timeout_text.c_str());
  b.blame_told = true;
  c.run.time_out();
  c.run.writes.cut(point);
  // The console is cancelled before the shutdown wakes its wait for room.
  if (point == write_point::socket) c.run.cancel_console();
  shutdown(c.conn.tcp_sockfd, point == write_point::socket ? SHUT_RDWR : SHUT_RD);
}

// The earlier of two deadlines, -1 being none.
int64_t earlier(int64_t a, int64_t b) {
  return a < 0 ? b : b < 0 ? a : a < b ? a : b;
}

// Applies every bound that has run out: a write blocked for longer than the
// time-out, and the grace after a stop signal or a failed output (the
// time-out, or 2 s), after which whatever still blocks is cut. Returns the
// next deadline, or -1.
int64_t apply_bounds(client &c, end_bounds &b) {
  int64_t next = -1;
  const int64_t now = now_ms(), timeout_ms = c.run.timeout_ms();
  for (int i = 0; timeout_ms > 0 && i < vq_watch::write_points; i++) {
    const auto point = static_cast<write_point>(i);
    const int64_t since = c.run.writes.blocked_since(point);
    if (since < 0 || c.run.writes.is_cut(point)) continue;
    if (now >= since + timeout_ms)
      end_by_blocked_write(c, b, point);
    else
      next = earlier(next, since + timeout_ms);
  }
  if (b.end_requested_at < 0 && c.run.end_requested()) {
    b.end_requested_at = now;
    c.run.writes.set_deadline(now + (timeout_ms > 0 ? timeout_ms : signal_grace_ms));
  }
  if (b.end_requested_at < 0 || b.all_cut) return next;
  const int64_t cut_at =
      b.end_requested_at + (timeout_ms > 0 ? timeout_ms : signal_grace_ms);
  if (now < cut_at) return earlier(next, cut_at);
  b.all_cut = true;
  c.run.writes.cut_blocked();
  // A session ended in time waits for the controller under the time-out's
  // own line; anything else still running is cut here.
  if (c.run.pis.load() == 1 && timeout_ms > 0) return next;
  c.run.cancel_console();
  shutdown(c.conn.tcp_sockfd, SHUT_RDWR);
  return next;
}

// When the open wait for a reply times out, or -1: the controller is not to
// blame while the receiver's own output blocks, nor for that time after.
int64_t reply_deadline(const client &c) {
  const vq_watch::write_watch &writes = c.run.writes;
  int64_t deadline = c.run.reply_deadline();
  for (const write_point point : {write_point::standard_output, write_point::trace}) {
    if (deadline < 0 || writes.blocked_since(point) >= 0) return -1;
    const int64_t unblocked = writes.unblocked_at(point);
    if (unblocked >= 0 && unblocked + c.run.timeout_ms() > deadline)
      deadline = unblocked + c.run.timeout_ms();
  }
  return deadline;
}

// While the run goes on: wakes as soon as pis changes; ends a wait for a
// reply that outlasts the time-out.
void wait_while_running(client &c, end_bounds &b) {
  while (c.run.pis.load() == -1) {
    const int64_t deadline = reply_deadline(c);
    if (deadline >= 0 && now_ms() >= deadline) {
      end_by_timeout(c, b, "no reply from the controller");
      break;
    }
    c.run.main_sleep(earlier(deadline, apply_bounds(c, b)));
  }
}

// After the session ended: the receiver waits for the controller's next
// frame or its close, bounded by the time-out and after a signal.
void wait_for_receiver(client &c, end_bounds &b) {
  const int64_t ended_at = now_ms();
  const bool session_ended = c.run.pis.load() == 1;  // not the receiver's own end
  const int64_t timeout_ms = c.run.timeout_ms();
  bool cut = false;
  while (!c.run.receiver_done()) {
    const int64_t deadline = session_ended && timeout_ms > 0 ? ended_at + timeout_ms : -1;
    if (!cut && deadline >= 0 && now_ms() >= deadline) {
      end_by_timeout(
          c, b, "no frame or close from the controller after the end of the session");
      cut = true;
    }
    c.run.main_sleep(earlier(cut ? -1 : deadline, apply_bounds(c, b)));
  }
}

// A console that the receiver cancelled ends at once, unless a write it was
// in still blocks; a grace period later that write is cut.
void wait_for_console(client &c, end_bounds &b) {
  const int64_t cut_at = now_ms() + console_grace_ms;
  while (!c.run.console_done()) {
    if (now_ms() >= cut_at) {
      shutdown(c.conn.tcp_sockfd, SHUT_WR);
      if (c.run.writes.blocked_since(write_point::standard_output) >= 0)
        c.run.writes.cut(write_point::standard_output);
      return;
    }
    c.run.main_sleep(earlier(cut_at, apply_bounds(c, b)));
  }
}

// The threads are joined; what is left to write (the last lines, the JSON
// end record) is bounded by the time-out where one is given.
void bound_last_writes(client &c) {
  if (c.run.timeout_ms() > 0) c.run.writes.set_deadline(now_ms() + c.run.timeout_ms());
}

// SIGINT and SIGTERM reach only the main thread; the first ends the session
// as the end of input does, and whatever still blocks is cut once its grace
// (the time-out, or 2 s) is over; a second ends the process at once, with the
// JSON end record as its last line when the output takes it at once.
void on_stop_signal(int sig) {
  client &c = *p_signalled_client;
  if (c.run.on_signal(sig)) {
    const int64_t timeout_ms = c.run.timeout_ms();
    c.run.writes.set_deadline(now_ms() + (timeout_ms > 0 ? timeout_ms : signal_grace_ms));
    return;
  }
  if (c.json.is_open()) {
    char record[vq_record::end_record_max];
    const size_t size = vq_record::write_end_record(record, c.clock.elapsed_us(),
                                                    "signal", 128 + sig, sig);
    c.json.write_now_unlocked(record, size);
  }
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
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void install_signal_handlers(client &c) {
  p_signalled_client = &c;
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A file-size limit or a reader gone fails the write, which is reported,
  // instead of killing the client in the middle of a session.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

// The first failed write of each output: one line, and the run ends.
void report_failed_writes(client &c) {
  c.run.writes.on_failure([&c](write_point point, int error) {
    fprintf(stderr, "%s: cannot write %s: %s\n", program_name,
            vq_watch::point_name(point), strerror(error));
    c.run.output_failed();
  });
}

// Starts both threads, waits until the run state changes, joins and closes.
int main_srv(client &c) {
  thread_role receiver_role{"0", c};
  thread_role console_role{"1", c};
  pthread_t thread0, thread1;
  block_stop_signals(true);  // the threads start with them blocked
  if (pthread_create(&thread0, nullptr, com_process_thread, &receiver_role) != 0 ||
      pthread_create(&thread1, nullptr, com_process_thread, &console_role) != 0) {
    puts("cannot make thread");
    fflush(stdout);
    _exit(1);  // a receiver may be running; end the program here
  }
  block_stop_signals(false);
  end_bounds bounds;
  wait_while_running(c, bounds);
  wait_for_receiver(c, bounds);
  wait_for_console(c, bounds);
  if (pthread_join(thread0, nullptr) != 0 || pthread_join(thread1, nullptr) != 0)
    puts("thread join failed");
  bound_last_writes(c);
  c.out->finished();
  close(c.conn.tcp_sockfd);
  return 0;
}

// ---- Start-up and the end -------------------------------------------------

// Descriptors 0 to 2 closed at start would be taken by the client's own;
// /dev/null, open only for reading, in their place makes a closed input read
// as its end and a write to a closed output fail as it would have.
void occupy_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDONLY);
}

// The exit status: how the run ended.
int exit_status(const client &c, bool connected) {
  if (const int sig = c.run.stop_signal()) return 128 + sig;
  if (c.run.input_refused()) return vq_options::exit_usage;
  if (c.run.how_it_ended() == vq_run::outcome::timed_out) return exit_timeout;
  if (c.run.how_it_ended() == vq_run::outcome::output_failed) return exit_output_failed;
  if (!connected) return exit_no_connection;
  return c.run.how_it_ended() == vq_run::outcome::lost ? exit_lost : 0;
}

// The name of the ending in the last JSON line.
const char *ending_name(const client &c, int status) {
  if (c.run.stop_signal() != 0) return "signal";
  if (c.run.input_refused()) return "line_refused";
  if (status == exit_timeout) return "timeout";
  if (status == exit_output_failed) return "output_failed";
  if (status == exit_no_connection) return "no_connection";
  return status == exit_lost ? "lost" : "ended";
}

// Ends the program after the options were read: the last JSON line first.
int finish(client &c, int status, const char *p_how) {
  c.out->run_ended(p_how, status, c.run.stop_signal());
  return status;
}

// --trace and --json: opens the trace (exit 2 when it cannot), and moves
// standard output's descriptor to the JSON lines, sending whatever else
// the program and its libraries print to standard error instead.
void start_records(client &c, const char *p_argv0) {
  std::string error;
  const char *p_trace = c.opts.p_trace_path;
  if (p_trace && !c.trace.open(p_trace, error)) {
    fprintf(stderr, "%s: cannot open the trace file '%s': %s\n", p_argv0, p_trace,
            error.c_str());
    exit(vq_options::exit_usage);
  }
  if (!c.opts.json) {
    if (!vq_watch::route_stdout(c.run.writes)) {
      fprintf(stderr, "%s: cannot set up standard output: %s\n", p_argv0,
              strerror(errno));
      exit(1);
    }
    c.out = vq_output::make_plain_output(c.opts.echo);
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
  c.json.open(json_fd, c.run.writes);
  c.out = vq_output::make_json_output(c.json, c.clock);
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
    if (!vq_images::check_directory(c.opts.p_image_dir, error)) {
      fprintf(stderr, "%s: cannot save images in '%s': %s\n", p_argv0, c.opts.p_image_dir,
              error.c_str());
      exit(vq_options::exit_usage);
    }
    settings.dir = c.opts.p_image_dir;
  }
  settings.preview = c.opts.preview && !c.opts.json && isatty(STDOUT_FILENO);
  if (c.opts.preview && !settings.preview)
    fprintf(stderr,
            "%s: --preview: standard output is not a terminal, so no preview is drawn\n",
            program_name);
  if (settings.dir.empty() && !settings.preview) return;
  settings.format =
      c.opts.png ? vq_images::file_format::png : vq_images::file_format::tiff;
  settings.pixel = c.opts.pixel;
  c.images = std::make_unique<vq_images::image_saver>(
      settings, [&c](const vq_images::saved_image &image) { c.out->image_saved(image); });
}

int run_client(client &c, const char *p_argv0) {
  // First of all: without its wake-up pipes no run could end.
  if (!c.run.open_wake_pipes() || !c.run.writes.open()) {
    fprintf(stderr, "%s: cannot make a wake-up pipe: %s\n", program_name,
            strerror(errno));
    return 1;
  }
  report_failed_writes(c);
  start_images(c, p_argv0);
  start_records(c, p_argv0);
  c.clock.start();
  c.run.set_timeout(c.opts.timeout_ms);
  install_signal_handlers(c);
  if (!vq_connection::resolve_remote(c.conn, c.opts.p_machine_id, c.opts.port)) {
    puts("Error, unknown host");
    return finish(c, exit_no_connection, "unknown_host");
  }
  const bool connected = vq_connection::connect_controller(c.conn, c.opts, c.run);
  if (connected) c.clock.start();
  c.connection_up = connected;
  main_srv(c);
  const int status = exit_status(c, connected);
  if (status == exit_lost)
    fprintf(stderr, "%s: connection to %s:%d lost\n", program_name, c.conn.p_remote,
            c.opts.port);
  return finish(c, status, ending_name(c, status));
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
  const int status = run_client(c, argv[0]);
  fflush(stdout);  // while the watch its writes go through still stands
  return status;
}
