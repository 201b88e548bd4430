// The endings of a run and the rule that picks one.
#include "vq_tamsil_ending.h"

namespace vq_ending {

namespace {

// Turns the facts known at the end of a run into one ending, and that ending into an exit status,
// a JSON name and wording. decide walks the precedence list and asks applies about each entry, so
// list order alone settles overlapping facts; row_of finds the row of an ending in this table.
// precedence_sentence is built from the same two arrays and so follows a change to either. Both
// arrays are constant, so no call depends on an earlier one.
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
     "answer (it was not sent again)",
     "commands that got no answer after a lost connection: %s"},
    {ending::images_cut, 6, "images_cut",
     "with --reconnect: the run went on after a lost connection, every command was "
     "answered, but an image was cut",
     nullptr},
    {ending::command_error, 7, "command_error",
     "with --stop-on-error: the controller answered E, and no later line was sent",
     nullptr},
    {ending::images_missing, 8, "images_missing",
     "with --expect-images N: the run ended with fewer than N whole images (images "
     "ended by their r)",
     "whole images: %s expected"},
    {ending::signal, 128, "signal",
     "ended by SIGINT, SIGTERM or SIGHUP (128 plus its number)", nullptr},
};

// Which ending wins when several apply: the first of these that does.
const ending precedence[] = {
    ending::signal,         ending::line_refused,  ending::timed_out,
    ending::output_failed,  ending::no_connection, ending::lost,
    ending::images_missing, ending::command_error, ending::unanswered,
    ending::images_cut,     ending::ended};

// Tests one ending by itself, even when a stronger one holds too; the caller's order does the
// ranking.
bool applies(ending what, const run_facts &facts) {
  switch (what) {
    case ending::signal:
      return facts.stop_signal != 0;
    case ending::line_refused:
      return facts.input_refused;
    case ending::timed_out:
      return facts.timed_out;
    case ending::output_failed:
      return facts.output_failed;
    case ending::no_connection:
      return !facts.ever_connected;
    case ending::lost:
      return facts.lost;
    case ending::unanswered:
      return facts.unanswered > 0;
    case ending::images_cut:
      // Does not look at unanswered: the row's claim that every command was answered holds because
      // precedence tries unanswered first.
      return facts.cut_images > 0;
    case ending::images_missing:
      // An expected count of 0 turns the test off. With 5 expected, 4 whole images apply and 5 do
      // not.
      return facts.expected_images > 0 && facts.whole_images < facts.expected_images;
    case ending::command_error:
      return facts.command_error;
    case ending::unknown_host:
      return false;  // decided before any connect
    case ending::ended:
      // Applies to any facts, so it has to stay last in precedence: an entry after it would never
      // be reached.
      return true;
  }
  return false;
}

}  // namespace

const ending_row &row_of(ending what) {
  for (const ending_row &row : rows)
    if (row.what == what) return row;
  // An ending without a row gets the first one, ended with status 0, so a new ending needs its own
  // row or it reports success.
  return rows[0];
}

const ending_row *all_rows(int &count) {
  count = static_cast<int>(sizeof rows / sizeof rows[0]);
  return rows;
}

std::string precedence_sentence() {
  std::string text = "When more than one applies, the first in this order wins:";
  for (const ending what : precedence) {
    // The closing words after the loop name ended, so it is left out here.
    if (what == ending::ended) break;
    const ending_row &row = row_of(what);
    // Gives "wins: signal (128+N), line_refused (2), timeout (4)" and so on.
    text += std::string(what == precedence[0] ? " " : ", ") + row.json_name + " (" +
            (what == ending::signal ? std::string("128+N")
                                    : std::to_string(row.exit_status)) +
            ")";
  }
  return text + "; else ended (0).";
}

ending decide(const run_facts &facts) {
  for (const ending what : precedence)
    if (applies(what, facts)) return what;
  return ending::ended;
}

int exit_status(ending what, int signal_number) {
  const int status = row_of(what).exit_status;
  // SIGTERM, number 15, gives 128 + 15 = 143; for other endings signal_number is ignored.
  return what == ending::signal ? status + signal_number : status;
}

}  // namespace vq_ending
