// vq_tamsil_external: interactive console client for the instrument
// controller. One thread prints every frame the controller sends (the reply
// receiver), one reads commands from standard input and sends them (the
// command console): a connection's life is vq_tamsil_session's, the
// connections one after another vq_tamsil_reconnect's. Here: the start-up
// (options, outputs, records, images, the editor, the signals, the first
// connection) and the end (how the run ended, its lines, its status).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "vq_clock.h"
#include "vq_program.h"
#include "vq_run_id.h"
#include "vq_stack_finish.h"
#include "vq_tamsil_connection.h"
#include "vq_tamsil_ending.h"
#include "vq_tamsil_reconnect.h"
#include "vq_tamsil_session.h"
#include "vq_tamsil_signals.h"

namespace {

using vq_clock::now_ms;
using vq_program::program_name;
using vq_session::client;

constexpr int json_pipe_size = 1 << 20;  // asked for a pipe carrying JSON lines

// ---- The stop signals -------------------------------------------------------

// SIGINT, SIGTERM and SIGHUP (a terminal gone) reach only the main thread;
// the first ends the session as the end of input does, and whatever still
// blocks is cut once its grace (the time-out, or 2 s) is over.
bool first_stop(int sig, void *p_client) {
  client &c = *static_cast<client *>(p_client);
  if (!c.control.on_signal(sig)) return false;
  c.control.writes.set_deadline(now_ms() + vq_session::end_grace_ms(c));
  return true;
}

// A second one ends the process at once, with the JSON end record as its
// last line when the output takes it at once.
void last_words(int sig, void *p_client) {
  client &c = *static_cast<client *>(p_client);
  if (!c.json.is_open()) return;
  char record[vq_record::end_record_max];
  vq_record::end_counts counts;
  const size_t size =
      vq_record::write_end_record(record, c.clock.elapsed_us(), "signal", 128 + sig, sig,
                                  vq_session::counts_of(c, counts));
  c.json.write_now_unlocked(record, size);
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
  facts.expected_images = c.opts.expected_images;
  facts.whole_images = c.control.whole_images();
  return vq_ending::decide(facts);
}

// One ending's line on standard error, with its detail.
void print_end_line(const vq_ending::ending_row &row, const std::string &detail) {
  fprintf(stderr, "%s: ", program_name);
  fprintf(stderr, row.end_line, detail.c_str());
  fputc('\n', stderr);
}

// The last line on standard error of a run that keeps count (--expect-images,
// --reconnect): what came, what was cut, what went wrong.
void print_counts_line(const vq_record::end_counts &counts) {
  fprintf(stderr,
          "%s: images: %d whole, %d cut; E replies: %d; reconnects: %d; commands "
          "unanswered: %d\n",
          program_name, counts.whole_images, counts.cut_images, counts.e_replies,
          counts.reconnects, counts.unanswered);
}

// The detail of an ending's own line: the host and port, or the images.
std::string end_line_detail(const client &c, vq_ending::ending what) {
  if (what == vq_ending::ending::images_missing)
    return std::to_string(c.control.whole_images()) + " of " +
           std::to_string(c.opts.expected_images);
  return std::string(c.conn.p_remote) + ":" + std::to_string(c.opts.port);
}

// Ends the program after the options were read: the lines on standard
// error that count the commands left without an answer and the images cut,
// whatever the ending, then the ending's own line where it has one, then
// the run's counts where it keeps count; the last JSON record; the status.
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
    print_end_line(row, end_line_detail(c, what));
  vq_record::end_counts counts;
  vq_session::counts_of(c, counts);
  if (c.opts.expected_images > 0 || c.opts.reconnect) print_counts_line(counts);
  c.logs.run_ended({row.json_name, status, c.control.stop_signal(), &counts});
  return status;
}

// A start-up step's result: nothing when the run goes on, else the ending
// that stops it before its session (the line that says why printed).
using stop = std::optional<vq_ending::ending>;

// The status of a run stopped at its start: its ending's, by the one table.
// Nothing more is printed and no end record is written: the step printed
// why, and no record was started.
int stopped_at_start(vq_ending::ending what) {
  return vq_ending::exit_status(what, 0);
}

// The trace cannot be written: its line, with the reason; a usage error.
stop trace_refused(const char *p_argv0, const char *p_trace, const std::string &error) {
  fprintf(stderr, "%s: cannot open the trace file '%s': %s\n", p_argv0, p_trace,
          error.c_str());
  return vq_ending::usage_error;
}

// --trace: checked at start (a usage error when it cannot be written, or is a
// regular file that exists without --trace-append), opened only once the
// connection is up: a run that never connects leaves the file as it was.
stop check_trace(const client &c, const char *p_argv0) {
  std::string error;
  const char *p_trace = c.opts.p_trace_path;
  if (p_trace && !vq_record::trace_file::can_write(p_trace, c.opts.trace_append, error))
    return trace_refused(p_argv0, p_trace, error);
  return std::nullopt;
}

stop open_trace(client &c, const char *p_argv0) {
  std::string error;
  const char *p_trace = c.opts.p_trace_path;
  c.trace.summary(c.opts.trace_binary_summary);
  if (p_trace && !c.trace.open(p_trace, c.opts.trace_append, error))
    return trace_refused(p_argv0, p_trace, error);
  return std::nullopt;
}

// The first line of the trace and the first JSON record: when the records'
// times start, in UTC, which client wrote them, and the run's id.
void write_start_records(client &c) {
  const std::string version = std::string(program_name) + " " + VQ_VERSION;
  c.trace.start(version + " run=" + c.run_id);
  if (!c.json.is_open()) return;
  std::string record = "{\"start\":\"";
  vq_codec::append_iso_utc(record, c.clock.start_wall_ms());
  record += "\",\"version\":\"" + std::string(VQ_VERSION) + "\",\"run\":\"" + c.run_id +
            "\"}\n";
  c.json.add([&record](std::string &out) { out += record; }, false);
}

// A start-up step that the system refused: its line, with the reason.
stop setup_refused(const char *p_argv0, const char *p_what) {
  fprintf(stderr, "%s: cannot set up %s: %s\n", p_argv0, p_what, strerror(errno));
  return vq_ending::setup_failed;
}

// --trace and --json: checks the trace (a usage error when it cannot be
// written), sets up the stamps of --timestamps, and moves standard output's
// descriptor to the JSON lines, sending whatever else the program and its
// libraries print to standard error instead.
stop start_records(client &c, const char *p_argv0) {
  if (const stop refused = check_trace(c, p_argv0)) return refused;
  if (c.opts.timestamps && !vq_output::stamp_standard_error())
    return setup_refused(p_argv0, "standard error");
  c.json.stamp_wall(c.opts.timestamps);
  if (!c.opts.json) {
    if (!vq_watch::route_stdout(c.control.writes))
      return setup_refused(p_argv0, "standard output");
    c.out = vq_output::make_plain_output(c.opts.echo, c.opts.quiet);
    return std::nullopt;
  }
  const int json_fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (json_fd < 0 || dup2(2, 1) < 0) return setup_refused(p_argv0, "the JSON output");
  // A pipe of 1 MiB takes a burst of image rows with fewer wake-ups of both
  // ends; where the system refuses, the pipe stays as it is.
  struct stat out_stat;
  if (fstat(json_fd, &out_stat) == 0 && S_ISFIFO(out_stat.st_mode))
    fcntl(json_fd, F_SETPIPE_SZ, json_pipe_size);
  c.json.open(json_fd, c.control.writes);
  c.out = vq_output::make_json_output(c.json);
  return std::nullopt;
}

// A usage error of the image options: its line after the program's name.
stop images_refused(const char *p_argv0, const std::string &line) {
  fprintf(stderr, "%s: %s\n", p_argv0, line.c_str());
  return vq_ending::usage_error;
}

// --save-images: the build, the format's library and the folder.
stop check_image_dir(const client &c, const char *p_argv0) {
  if (!vq_images::files_supported())
    return images_refused(
        p_argv0, "--save-images: this build writes no image files (no libtiff, libpng)");
  std::string error;
  if (!vq_images::load_file_libraries(c.opts.format, error))
    return images_refused(p_argv0, "--save-images: " + error);
  if (!vq_images::check_directory(c.opts.p_image_dir, error))
    return images_refused(p_argv0, std::string("cannot save images in '") +
                                       c.opts.p_image_dir + "': " + error);
  return std::nullopt;
}

// --stack: neither the file nor its sidecar may exist, its folder must take it.
stop check_stack(const std::string &stack, const char *p_argv0) {
  struct stat existing;
  std::string error;
  const size_t slash = stack.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : stack.substr(0, slash + 1);
  if (stat(stack.c_str(), &existing) == 0)
    error = "it exists, and is never overwritten";
  else if (stat(vq_stack::sidecar_name(stack).c_str(), &existing) == 0)
    error = vq_stack::sidecar_name(stack) + " exists, and is never overwritten";
  if (error.empty()) vq_images::check_directory(dir, error);
  if (!error.empty())
    return images_refused(p_argv0, "cannot write the stack '" + stack + "': " + error);
  return std::nullopt;
}

// --save-images and --preview: a folder that cannot take the images is a
// usage error before anything connects; a preview needs a terminal.
stop start_images(client &c, const char *p_argv0) {
  vq_images::image_settings settings;
  if (c.opts.p_image_dir) {
    if (const stop refused = check_image_dir(c, p_argv0)) return refused;
    settings.dir = c.opts.p_image_dir;
  }
  if (c.opts.p_stack_path) {
    if (const stop refused = check_stack(c.opts.p_stack_path, p_argv0)) return refused;
    settings.stack = c.opts.p_stack_path;
    settings.bigtiff = c.opts.bigtiff;
    settings.ome = c.opts.ome;
    if (c.opts.sync_ms >= 0)
      settings.sync_seconds = static_cast<double>(c.opts.sync_ms) / 1000;
  }
  settings.bits = c.opts.bits;
  settings.run_id = c.run_id;
  settings.preview = c.opts.preview && !c.opts.json && isatty(STDOUT_FILENO);
  if (c.opts.preview && !settings.preview)
    fprintf(stderr,
            "%s: --preview: standard output is not a terminal, so no preview is drawn\n",
            program_name);
  if (settings.dir.empty() && !settings.preview && settings.stack.empty())
    return std::nullopt;
  settings.format = c.opts.format;
  settings.pixel = c.opts.pixel;
  c.images = std::make_unique<vq_images::image_saver>(
      settings, [&c](const vq_images::saved_image &image) { c.out->image_saved(image); },
      [&c](const vq_stack::closed_stack &stack) {
        c.partial_pages += stack.partial;
        c.out->stack_saved(stack);
      },
      [&c]() {
        c.monitor.watch.write_failed();
        c.control.output_failed();
      });
  return std::nullopt;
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

// The run's id, and the names of its files with their time fields filled in
// for the time the run starts (UTC): chosen once, before anything is checked.
void name_run(client &c) {
  c.run_id = vq_run_id::make_run_id();
  const int64_t now = time(nullptr);
  const auto expand = [now](const char *&p_path, std::string &name) {
    if (!p_path) return;
    name = vq_run_id::expand_utc_fields(p_path, now);
    p_path = name.c_str();
  };
  expand(c.opts.p_trace_path, c.names.trace);
  expand(c.opts.p_stack_path, c.names.stack);
  expand(c.opts.p_image_dir, c.names.image_dir);
}

// Everything before the first connect: the wake-ups, the run's names, the
// watchers, the images, the records, the signals, the lines, the editor.
stop start_run(client &c, const char *p_argv0) {
  // First of all: without its wake-up eventfds no run could end.
  if (!c.control.open_wake_ups() || !c.control.writes.open()) {
    fprintf(stderr, "%s: cannot make a wake-up eventfd: %s\n", program_name,
            strerror(errno));
    return vq_ending::setup_failed;
  }
  vq_session::report_failed_writes(c);
  name_run(c);
  if (!c.monitor.configure(c.opts, p_argv0)) return vq_ending::usage_error;
  if (const stop refused = start_images(c, p_argv0)) return refused;
  if (const stop refused = start_records(c, p_argv0)) return refused;
  vq_session::make_logs(c);
  c.clock.start();
  c.control.set_timeout(c.opts.timeout_ms, c.opts.timeout_text);
  c.control.set_stop_on_error(c.opts.stop_on_error);
  vq_signals::install_stop_handlers({first_stop, last_words, &c});
  if (!c.opts.command_lines.empty())
    vq_console::preload_lines(c.input.lines, c.opts.command_lines);
  for (const std::string &line : c.opts.command_lines)
    if (!line.empty() && line[0] == vq_steps::step_mark && !c.tally)
      c.tally = std::make_unique<vq_steps::frame_tally>(c.control);
  start_editor(c);
  c.monitor.watch.counts = {&c.reconnects, &c.unanswered, &c.cut_images};
  c.monitor.watch.run_id = c.run_id;
  if (!c.monitor.start(p_argv0)) return vq_ending::usage_error;
  return std::nullopt;
}

int run_client(client &c, const char *p_argv0) {
  if (const stop refused = start_run(c, p_argv0)) return stopped_at_start(*refused);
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
  if (up)
    if (const stop refused = open_trace(c, p_argv0)) return stopped_at_start(*refused);
  write_start_records(c);
  c.ever_connected = up;
  vq_reconnect::run_connections(c, up);
  c.monitor.stop();
  if (c.editor) c.editor->stop();
  if (c.images) c.images->run_ended();
  vq_session::bound_last_writes(c);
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
    fprintf(stderr, "%s: finished stack %s: %d pages of %d x %d%s; marked finished%s\n",
            program_name, p_path, done.pages, done.width, done.height,
            done.partial > 0 ? (", " + std::to_string(done.partial) + " partial").c_str()
                             : "",
            done.finished.empty() ? " in its OME-XML" : ("=" + done.finished).c_str());
  return status;
}

// Memory refused (a limit too tight for the run): one line and status 1 from
// any thread, at once, with nothing allocated, instead of an uncaught
// std::bad_alloc (or a terminate when even the exception finds no room).
void out_of_memory() {
  static const char line[] = ": out of memory: the run ends\n";
  ssize_t ignored = write(STDERR_FILENO, program_name, strlen(program_name));
  ignored = write(STDERR_FILENO, line, sizeof line - 1);
  (void)ignored;
  _exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  std::set_new_handler(out_of_memory);
  occupy_standard_descriptors();
  setvbuf(stdout, nullptr, _IOLBF, 0);  // every line shows at once, also in a pipe
  if (argc <= 1) {
    printf("usage: %s machine-id\n", argc > 0 ? argv[0] : program_name);
    return stopped_at_start(vq_ending::usage_error);
  }
  // The messages (getopt's too) begin with the program's name, not its path.
  argv[0] = const_cast<char *>(vq_options::base_name(argv[0]));
  static client c;  // outlives the signal handlers and the exit handlers
  const int read = vq_options::read_options(argc, argv, c.opts);
  if (read == 0) return 0;  // --help, --version: printed and flushed
  if (read > 0) return stopped_at_start(vq_ending::usage_error);
  if (c.opts.p_finish_stack) {
    if (c.opts.timestamps && !vq_output::stamp_standard_error())
      return stopped_at_start(*setup_refused(argv[0], "standard error"));
    return finish_stack(c.opts.p_finish_stack);
  }
  const int status = run_client(c, argv[0]);
  fflush(stdout);  // while the watch its writes go through still stands
  return status;
}
