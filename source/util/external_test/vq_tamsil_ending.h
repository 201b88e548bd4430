// How a run of vq_tamsil_external ended: one value, decided by one rule, and
// one table that gives each its exit status, its name in the JSON end
// record and its meaning (the words of the status tables in the README and
// the manual page). No state; safe in any thread.
#ifndef VQ_TAMSIL_ENDING_H
#define VQ_TAMSIL_ENDING_H

#include <string>

namespace vq_ending {

enum class ending {
  ended,           // the operator ended the session and the controller answered, or Q
  unknown_host,    // the machine-id did not resolve
  no_connection,   // the connection never came up
  line_refused,    // a command line from -c or a pipe was too long for a frame
  lost,            // the connection was lost before the operator ended the session
  timed_out,       // a time-out of -t
  output_failed,   // standard output, the JSON lines or the trace could not be written
  unanswered,      // with --reconnect: a command got no answer
  images_cut,      // with --reconnect: an image was cut, every command answered
  command_error,   // with --stop-on-error: the controller answered E
  images_missing,  // with --expect-images N: fewer than N whole images came
  signal,          // SIGINT, SIGTERM or SIGHUP
};

// A run stopped at its start, before its session, ends by the row whose
// words name it: a usage error (a bad command line; a file, folder, token or
// address an option names that cannot be used) by the refused line's, status
// 2 ("also: a usage error"); a client that cannot set itself up (its wake-up
// eventfds, standard output or error) by the connection's that never came
// up, status 1.
constexpr ending usage_error = ending::line_refused;
constexpr ending setup_failed = ending::no_connection;

struct ending_row {
  ending what;
  int exit_status;  // for signal: 128, plus the signal's number
  const char *json_name;
  const char *meaning;
  // The line on standard error at the run's end, after the program's name
  // and ": ", with one %s (the host and port for lost, the count for
  // unanswered, "W of N" for images_missing); null: the line that says why
  // was printed as it happened.
  const char *end_line;
};

// The row of an ending.
const ending_row &row_of(ending what);
// Every row, in the order of the status tables; count rows.
const ending_row *all_rows(int &count);

// What the run knew at its end.
struct run_facts {
  int stop_signal = 0;          // the first SIGINT or SIGTERM, 0: none
  bool input_refused = false;   // a command line was refused
  bool timed_out = false;       // the first cause of the end was a time-out
  bool output_failed = false;   // ... or a failed write of the output
  bool lost = false;            // ... or the connection lost before the operator's end
  bool ever_connected = false;  // a connection came up
  int unanswered = 0;           // commands with no answer after a loss (--reconnect)
  int cut_images = 0;           // images cut by a loss the run went on from
  bool command_error = false;   // --stop-on-error stopped the session at an E
  int expected_images = 0;      // --expect-images N, 0: not given
  int whole_images = 0;         // images ended by their r
};

// The one rule for a run that got as far as a connect (an unknown host ends
// before it): of the endings that apply, the first in the order of
// precedence_sentence(): a signal, a refused line, the first cause of the
// end (time-out, failed output), a connection that never came up, a loss,
// fewer whole images than expected, an E with --stop-on-error, commands
// left without an answer, images cut; else ended.
ending decide(const run_facts &facts);
// That order in words, as the README and the manual give it ("When more
// than one applies, the first in this order wins: signal (128+N), ...").
std::string precedence_sentence();

// The exit status of an ending; signal_number for signal.
int exit_status(ending what, int signal_number);

}  // namespace vq_ending

#endif
