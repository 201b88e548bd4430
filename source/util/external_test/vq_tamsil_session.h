// vq_tamsil_session: one connection's life. The receiver and the
// console run in threads of their own; the calling thread waits
// for the run state to change and bounds the end: the reply time-out, a
// write blocked for the time-out, the grace after a stop signal or a failed
// output, the controller's close after the session.
#ifndef VQ_TAMSIL_SESSION_H
#define VQ_TAMSIL_SESSION_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "vq_frame_log.h"
#include "vq_json_lines.h"
#include "vq_line_editor.h"
#include "vq_record_writer.h"
#include "vq_run_monitor.h"
#include "vq_tamsil_connection.h"
#include "vq_tamsil_console.h"
#include "vq_tamsil_images.h"
#include "vq_tamsil_options.h"
#include "vq_tamsil_output.h"
#include "vq_tamsil_run_state.h"

namespace vq_session {

// Everything one run of the client holds, passed by reference: what lives
// across connections. The main thread makes it once; the threads of each
// connection use it as their roles say.
struct client {
  vq_options::settings opts;
  vq_connection::connection conn;  // the controller's address; the socket in use
  vq_run::run_control control;
  vq_record::session_clock clock;  // the records' times
  vq_record::trace_file trace{clock, control.writes};
  // With --json standard output carries only the JSON lines.
  vq_record::json_sink json;
  std::unique_ptr<vq_output::output> out;            // the output mode's writer
  vq_log::frame_logs logs;                           // every frame's records
  std::unique_ptr<vq_images::image_saver> images;    // null: images are not kept
  vq_console::console_input input;                   // the lines, read across connections
  std::unique_ptr<vq_edit::terminal_editor> editor;  // null: no line editing
  std::unique_ptr<vq_steps::frame_tally> tally;      // null: no scripted line is a step
  bool ever_connected = false;
  int connection_number = 0;  // of the connection in progress, from 1
  // For the JSON end record, also a signal handler's.
  std::atomic<int> reconnects{0}, unanswered{0}, cut_images{0};
  int partial_pages = 0;  // of the stack files finished
  // The run id (vq_run_id.h) in every record and file of the run; the
  // names of --trace, --stack and --save-images with their time fields filled.
  std::string run_id;
  struct {
    std::string trace, stack, image_dir;
  } names;
  vq_monitor::run_monitor monitor;  // systemd's notifier, --metrics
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

// The frame logs of the run, in their order: the watch's counters, the
// output mode's records, the image feed, the trace. After the output, the
// images and the monitor are made; main thread, before the connections.
void make_logs(client &c);

// Serves one connection: starts its two threads (with the stop signals
// blocked in them), waits until its run state changes and its end is
// bounded, joins them and closes the socket. A thread that cannot start ends
// the process with status 1 ("cannot make thread"). The main thread.
void serve(client &c, session &s);

// How long the run's end may take after a stop signal or a failed output:
// the time-out where one is given, else 2 s. Async-signal-safe.
int64_t end_grace_ms(const client &c);

// The counts of the run's end (the JSON end record, the last line on
// standard error), filled into counts and returned. Async-signal-safe.
const vq_record::end_counts *counts_of(const client &c, vq_record::end_counts &counts);

// The threads are joined; what is left to write (the last lines, the JSON
// end record) is bounded by the time-out where one is given. The main thread.
void bound_last_writes(client &c);

// The first failed write of each output prints one line and ends the run.
// Set once at start, by the main thread.
void report_failed_writes(client &c);

}  // namespace vq_session

#endif
