// The endings of a run and the rule that picks one.
#include "vq_tamsil_ending.h"

namespace vq_ending {

namespace {

const ending_row rows[] = {
    {ending::ended, 0, "ended",
     "the operator ended the session (q, end of input) and the controller answered or "
     "closed; or the controller sent Q",
     nullptr},
    {ending::unknown_host, 1, "unknown_host", "the machine-id names no host", nullptr},
    {ending::no_connection, 1, "no_connection", "the connection never came up", nullptr},
    {ending::line_refused, 2, "line_refused",
     "a command line from -c or a pipe was too long for one frame (also: a usage "
     "error)",
     nullptr},
    {ending::lost, 3, "lost",
     "the connection was lost before the operator ended the session (with --reconnect: "
     "and every attempt to reconnect failed)",
     "connection to %s lost"},
    {ending::timed_out, 4, "timeout",
     "a time-out of -t: the controller silent, or standard output, the trace or the "
     "controller's socket not read",
     nullptr},
    {ending::output_failed, 5, "output_failed",
     "standard output, the JSON lines, the trace, the stack or an image file could not "
     "be written",
     nullptr},
    {ending::unanswered, 6, "unanswered",
     "with --reconnect: the run went on after a lost connection, but a command got no "
     "answer (it was not sent again) or an image was cut",
     "commands that got no answer after a lost connection: %s"},
    {ending::signal, 128, "signal",
     "ended by SIGINT, SIGTERM or SIGHUP (128 plus its number)", nullptr},
};

}  // namespace

const ending_row &row_of(ending what) {
  for (const ending_row &row : rows)
    if (row.what == what) return row;
  return rows[0];
}

const ending_row *all_rows(int &count) {
  count = static_cast<int>(sizeof rows / sizeof rows[0]);
  return rows;
}

ending decide(const run_facts &facts) {
  if (facts.stop_signal != 0) return ending::signal;
  if (facts.input_refused) return ending::line_refused;
  if (facts.timed_out) return ending::timed_out;
  if (facts.output_failed) return ending::output_failed;
  if (!facts.ever_connected) return ending::no_connection;
  if (facts.lost) return ending::lost;
  return facts.unanswered > 0 || facts.cut_images > 0 ? ending::unanswered
                                                      : ending::ended;
}

int exit_status(ending what, int signal_number) {
  const int status = row_of(what).exit_status;
  return what == ending::signal ? status + signal_number : status;
}

}  // namespace vq_ending
