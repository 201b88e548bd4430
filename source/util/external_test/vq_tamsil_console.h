// The command console of vq_tamsil_external: reads command lines, turns
// each into a frame for the controller and waits for the reply that
// ends the exchange. Runs in one thread, the only writer of the socket.
#ifndef VQ_TAMSIL_CONSOLE_H
#define VQ_TAMSIL_CONSOLE_H

#include <cstddef>
#include <string>
#include <vector>

#include "vq_command_steps.h"
#include "vq_frame_log.h"
#include "vq_line_editor.h"
#include "vq_tamsil_output.h"
#include "vq_tamsil_run_state.h"

namespace vq_console {

constexpr int line_size = 3072;          // a command line and its NUL
constexpr int line_max = line_size - 1;  // the longest line one frame can carry

// Command lines not yet handled: bytes read from a descriptor.
struct line_source {
  int fd = 0;
  std::string held;  // bytes read but not yet taken, from start on
  size_t start = 0;
  bool at_eof = false;
  size_t dropped = 0;     // bytes of an over-long line already dropped
  char dropped_last = 0;  // the last of them
  bool edited = false;    // the line editor reads the descriptor
};

// What the console reads and where it is, kept across the connections of a
// run: the lines not yet handled, their count, and the last command handed
// to the socket until its fate is known (its answer awaited, or its frame
// going out) when a connection is lost.
struct console_input {
  line_source lines;
  int commands_read = 0;  // command lines handled so far, the end of input's q too
  int in_flight = 0;      // the command's number, 0: none
  std::string in_flight_line;
  bool in_flight_written = false;  // a byte of its frame may have gone out
  int last_sent = 0;               // the last command whose frame went out
  std::string last_sent_line;
  bool stop_told = false;        // --stop-on-error: the line about the E was printed
  vq_steps::step_progress step;  // a step being waited on, also across a loss
};

// What became of the command in flight when a connection ended.
enum class command_fate {
  none,        // no command was in flight, or a q whose frame never began to go out
  answered,    // a reply that ends its wait arrived, whatever came after
  resent,      // no byte of its frame went out: it is read again, first, with
               // its number, on the next connection
  unanswered,  // its frame went out (or began to), no answer came: never sent again
};
// The one rule for a command's fate at a lost connection; last_answered is
// the latest command a wait-ending reply answered on that connection. Clears
// the command in flight. Main thread, between connections.
command_fate settle_in_flight(console_input &input, int last_answered);

// What the console works with: the run state it shares with the other
// threads (its wait, its end, the cancellation and the stop signal), the
// output and the frame logs, the connection and its input. run, out, input
// and logs outlive it; without logs no frame is recorded.
struct console_context {
  console_context(vq_run::run_state &shared, vq_output::output &writer,
                  console_input &read,
                  const vq_log::frame_logs &records = vq_log::frame_logs::none())
      : run(shared),
        out(writer),
        logs(records),
        input(read),
        lines(read.lines),
        commands_read(read.commands_read) {}
  vq_run::run_state &run;
  vq_output::output &out;          // the prompts, the help, the end line
  const vq_log::frame_logs &logs;  // each frame sent, the waits for a line
  int sock = -1;                   // the controller connection
  bool connected = true;           // false: the frames sent fail and have no records
  vq_edit::terminal_editor *p_editor = nullptr;  // null: lines as the bytes come
  vq_steps::frame_tally *p_tally = nullptr;      // null: no line is a step
  console_input &input;
  line_source &lines;
  int &commands_read;
};

// The hint for a line being typed: for a known command letter alone (or
// with one space after it), the rest of its help line; else "". Any thread.
std::string command_hint(std::string_view line);

// Makes lines the whole input, in order, each as if typed with its newline;
// the descriptor is never read.
void preload_lines(line_source &lines, const std::vector<std::string> &given);

// While no console runs (between connections): reads what input is there
// without waiting (unless the line editor reads it), and says whether the next line ends
// the run: a q, or the end of the input with no line left. Nothing is taken from the
// input.
bool input_ends_run(line_source &lines);
// The same for the console's whole input, between connections; a step a
// loss interrupted goes on.
inline bool input_ends_run(console_input &input) {
  return !input.step.active && input_ends_run(input.lines);
}
// Between connections: the descriptor that turns readable when more input
// comes, or -1 when none is to be watched (-c and -f lines, or keys that the
// line editor keeps for its next prompt).
inline int input_wait_fd(const console_input &input) {
  return input.lines.fd >= 0 && !input.lines.edited ? input.lines.fd : -1;
}
// The line editor reads the input from now on. Main thread, before the
// workers.
inline void input_edited(console_input &input) {
  input.lines.edited = true;
}

enum class step_result { handled, cancelled };

// Reads the next command line (at the end of input, or once a stop signal
// is set, the line "q") and handles it: the help text, a frame sent by the
// command-line rule with its wait_out store; for q the operator's end is
// recorded before its frame goes out. One carriage return before the newline
// is dropped. A line longer than line_max is refused: nothing of it is sent
// and standard error says so; at a terminal the console goes on, otherwise
// the refusal is recorded and the session ends as at the end of input.
// Returns cancelled when the run state was cancelled before it finished;
// then it sends nothing more. Blocks until a line is there.
step_result console_step(console_context &ctx);

// Waits while wait_out is 1, in steps of at most poll_step_ms, waking at
// once through the console's wake-up eventfd. Returns false when cancelled;
// returns early, true, once a stop signal is set.
bool console_wait_reply(console_context &ctx);

// The whole console: opens the session, then prompts, reads and waits until
// q, the end of input or the end of the run, and prints "finished thread 1".
// Returns false when it was cancelled (then it printed nothing more).
bool run_console(console_context &ctx);

}  // namespace vq_console

#endif
