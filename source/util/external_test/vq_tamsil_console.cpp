// The command console: command lines, one frame each, and the wait for the
// reply that ends the exchange.
#include "vq_tamsil_console.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vq_ip_util.h"
#include "vq_program.h"

namespace vq_console {

namespace {

const char *const help_lines[] = {
    "a {light source name} {intensity [0..63]}: Set AOTF or light-source intensity!",
    "B {cycle_type} {cycle_name} [{position}]: Begin a predefined cycle (not yet implemented)!",
    "C {name} {exposure time, camera gain etc.}: Define camera parameters!",
    "c : Close the current session!",
    "d : List all available pins (electrodes) with some of the relevant information!",
    "E {cycle-type} {name of running cycle} [ end ]: End a predefined running cycle (not yet implemented)!",
    "e {pin-ID} {-, +, z}: Apply a certain potential to an electrode!",
    "g {[pin-ID] }: Get intensity values from a certain sensors!",
    "G {cycle-type} {name of cycle}: Get status of a cycle (not yet implemented)!",
    "i : Get a single image (snap-shot)!",
    "L {list-type}: Extract a list of names of this type (not yet implemented)!",
    "l {sensor-ID}: List all data from a certain sensor!",
    "m : Show all defined measurements! (returns sensors)",
    "n {norm, active, ref} {value}: Define norm-duty, active-duty or ref. cycle in 1/10ms!",
    "o {session-name} : Open a session!",
    "p {dia, unit, flow} {value}: Define pump-paramters (dia in [mm], unit [vol/time], flow [unit]!",
    "q : Abort!",
    "r [{since, after} {time, counter}]: Get a full report on actions taken (not yet implemented)!",
    "S {cycle-type} {name}: Synchronize to an existing event or cycle!",
    "s : Get the current state of the system!",
    "T {name-of controller} {temperature in \u00b0C}: Set a certain temperature!",
    "t {name of program + parameters} : Execute a test program (not yet implemented)!",
    "u {action} {pump-nr}: Control the pumps (start, stop etc.)",
    "v : Update design-window.",
    "x {controller-name} {nr. axes} {coordinate}: Move the xy-table to a certain position",
    "y {position-name} : Move the xy-table and zStage to a certain predefined position",
    "z {controller-name} {height} : Move the zStage to a certain height [um]",
};

// The help line of a command letter, or null.
const char *help_line_of(char letter) {
  for (const char *p_line : help_lines)
    if (p_line[0] == letter && p_line[1] == ' ') return p_line;
  return nullptr;
}

using vq_run::now_ms;
using vq_run::poll_step_ms;

bool cancelled(const console_context &ctx) {
  return ctx.run.console_cancelled();
}

// A stop signal came or the output failed: the session ends as at the end
// of input.
bool end_requested(const console_context &ctx) {
  return ctx.run.end_requested();
}

enum class woke { ready, timeout, cancelled };

// Waits up to timeout_ms (-1: no limit) for events on fd, or with fd -1 for
// a wake-up, one step of the run's pace at a time; a cancellation ends any
// wait. A stop signal counts as ready when stop_ends_wait is set.
woke wait_for(console_context &ctx, int fd, short events, int timeout_ms,
              bool stop_ends_wait) {
  vq_wait::waiter wait(ctx.run.control.pace, ctx.run.console_wake_fd(),
                       timeout_ms < 0 ? -1 : now_ms() + timeout_ms);
  for (;;) {
    if (cancelled(ctx)) return woke::cancelled;
    if (stop_ends_wait && end_requested(ctx)) return woke::ready;
    const vq_wait::step_end got = wait.step(fd, events);
    if (got == vq_wait::step_end::deadline) return woke::timeout;
    if (got == vq_wait::step_end::failed) return woke::ready;  // let the call itself fail
    if (got == vq_wait::step_end::ready || (fd < 0 && got == vq_wait::step_end::woken))
      return cancelled(ctx) ? woke::cancelled : woke::ready;
  }
}

bool print_prompt(console_context &ctx) {
  if (cancelled(ctx)) return false;
  if (ctx.p_editor) {
    ctx.p_editor->begin_line(vq_output::prompt_text);
    return true;
  }
  ctx.out.prompt(ctx.commands_read);
  ctx.logs.console_reads(true);
  return true;
}

bool print_help(console_context &ctx) {
  for (const char *p_line : help_lines) {
    if (cancelled(ctx)) return false;
    ctx.out.help_line(p_line);
  }
  return true;
}

// Waits until the socket takes more; while it does not, the socket is marked
// blocked, so that the time-out can end a controller that stopped reading.
// False when the console was cancelled.
bool wait_for_room(console_context &ctx) {
  struct pollfd p = {ctx.sock, POLLOUT, 0};
  if (poll(&p, 1, 0) == 1) return true;
  vq_watch::write_watch &writes = ctx.run.writes;
  writes.mark_blocked(vq_watch::write_point::socket, true);
  const woke got = wait_for(ctx, ctx.sock, POLLOUT, -1, false);
  writes.mark_blocked(vq_watch::write_point::socket, false);
  return got != woke::cancelled;
}

// Sends one frame once the socket can take all of it, so that a frame's
// writes never block and a cancelled console leaves no write half done. Its
// records come just before its write, so that no reply is recorded before
// its command; command 0 is the session's frame. The q frame (quit) is
// marked as going out after its records and before its write: whatever the
// receiver reads from then on ends the run.
bool send_frame(console_context &ctx, unsigned char type, char *p_payload, int length,
                int command, bool quit = false) {
  if (ctx.sock >= 0 && !wait_for_room(ctx)) return false;
  if (cancelled(ctx)) return false;
  if (ctx.connected) ctx.logs.sent({type, p_payload, length, command});
  if (quit) ctx.run.quit_going_out();
  ctx.input.in_flight_written = true;
  errno = 0;  // the framing routine reports a failed write only in words
  vq_tcp_senddata(ctx.sock, length, type, p_payload);
  if (errno == 0 || !ctx.connected) return true;
  ctx.logs.send_failed(command);
  return true;
}

// --stop-on-error: an e waits for nothing, but its E comes at once; the
// next line waits until end (a poll step after the e's write) for it, or
// until the E came, whatever wake-up was pending. False when cancelled.
bool wait_error_window(console_context &ctx, int64_t end) {
  for (;;) {
    if (ctx.run.control.stopped_by_error() || end_requested(ctx)) return true;
    const int64_t left = end - now_ms();
    if (left <= 0) return true;
    if (wait_for(ctx, -1, 0, static_cast<int>(left), false) == woke::cancelled)
      return false;
  }
}

// Sends one command line as a frame: the first character is the type, the
// text from the third character on the payload; the second is never sent.
bool send_command(console_context &ctx, char *p_com, int len) {
  const char first = p_com[0];
  const bool waits = first != 'e' && first != 'q' && first != 'Q';
  const int command = ctx.commands_read;
  ctx.run.begin_wait(waits, command);
  const auto type = static_cast<unsigned char>(first);
  const bool quit = first == 'q';
  // In flight until its frame is out and, when it waits, its wait has ended.
  ctx.input.in_flight = command;
  ctx.input.in_flight_line.assign(p_com, static_cast<size_t>(len));
  ctx.input.in_flight_written = false;
  if (ctx.p_tally) ctx.p_tally->command_sent();  // before a reply can come
  const bool sent = len >= 3 ? send_frame(ctx, type, p_com + 2, len - 2, command, quit)
                             : send_frame(ctx, type, nullptr, 0, command, quit);
  if (sent) {
    ctx.input.last_sent = command;
    ctx.input.last_sent_line.assign(p_com, static_cast<size_t>(len));
  }
  if (sent && !waits) ctx.input.in_flight = 0;
  if (sent && !waits && !quit && ctx.run.control.stop_on_error() &&
      !wait_error_window(ctx, now_ms() + poll_step_ms))
    return false;
  return sent;
}

// Ends the session as at the end of input: no later line is read.
void end_input(console_context &ctx) {
  ctx.lines.at_eof = true;
  ctx.lines.held.clear();
  ctx.lines.start = 0;
}

// Waits on the step in progress. Past its deadline the run ends as a
// time-out does (status 4), with a line that names the step, and the
// session as at the end of input; a stop signal or -e's E ends the step and
// the session. False when the console was cancelled: the step stays in
// progress for the next connection.
bool go_on_with_step(console_context &ctx) {
  const auto sleep = [&ctx](int ms) {
    return wait_for(ctx, -1, 0, ms, true) != woke::cancelled && !end_requested(ctx) &&
           !ctx.run.control.stopped_by_error();
  };
  vq_steps::step_progress &step = ctx.input.step;
  const vq_steps::step_end end = vq_steps::wait_step(step, *ctx.p_tally, sleep);
  if (end == vq_steps::step_end::interrupted && cancelled(ctx)) return false;
  step.active = false;
  if (end == vq_steps::step_end::past_deadline) {
    fprintf(stderr, "%s: %s\n", vq_program::program_name,
            vq_steps::past_deadline_text(step).c_str());
    ctx.run.control.set_outcome(vq_run::outcome::timed_out);
    end_input(ctx);
  }
  return true;
}

// A step line: never sent; parsed before the run began, so it parses.
bool run_step(console_context &ctx, const char *p_com) {
  vq_steps::step what;
  std::string why;
  if (!vq_steps::parse_step(p_com, what, why)) return true;
  vq_steps::begin_step(ctx.input.step, what, p_com, ctx.commands_read,
                       ctx.run.timeout_ms());
  return go_on_with_step(ctx);
}

// Handles one command line; false when the console was cancelled.
bool handle_line(console_context &ctx, char *p_com) {
  const int len = static_cast<int>(strlen(p_com));
  if (ctx.p_tally && p_com[0] == vq_steps::step_mark) return run_step(ctx, p_com);
  if (toupper(static_cast<unsigned char>(p_com[0])) == 'H') return print_help(ctx);
  // The operator's end is recorded before its frame can draw a close.
  if (p_com[0] == 'q') ctx.run.operator_ends();
  return len < 1 || send_command(ctx, p_com, len);
}

enum class taken { none, line, too_long };

// Moves the next line out of the source into p_com, NUL-terminated, without
// its newline and one carriage return before it; at the end of the input
// what is left is the last line. A line longer than line_max is dropped as
// it arrives and reported as too_long with its length. none: no whole line
// is held yet.
taken take_line(line_source &lines, char *p_com, size_t &length) {
  const char *p_from = lines.held.data() + lines.start;
  const size_t held = lines.held.size() - lines.start;
  const auto *p_nl = static_cast<const char *>(memchr(p_from, '\n', held));
  if (!p_nl && !lines.at_eof) {
    // Too long already (a carriage return may still be dropped): drop it.
    if (lines.dropped > 0 || held > static_cast<size_t>(line_max) + 1) {
      lines.dropped += held;
      if (held > 0) lines.dropped_last = p_from[held - 1];
      lines.start += held;
    }
    return taken::none;
  }
  if (!p_nl && held == 0 && lines.dropped == 0) return taken::none;  // the end
  const size_t raw = p_nl ? static_cast<size_t>(p_nl - p_from) : held;
  const size_t whole = lines.dropped + raw;
  const char last = raw > 0 ? p_from[raw - 1] : lines.dropped_last;
  length = p_nl && whole > 0 && last == '\r' ? whole - 1 : whole;
  lines.start += raw + (p_nl ? 1 : 0);
  lines.dropped = 0;
  if (length > static_cast<size_t>(line_max)) return taken::too_long;
  memcpy(p_com, p_from, length);  // nothing was dropped: the line is short
  p_com[length] = '\0';
  return taken::line;
}

// Lets go of the bytes already taken, before more are added.
void drop_taken(line_source &lines) {
  lines.held.erase(0, lines.start);
  lines.start = 0;
}

// Reads more bytes from the source's descriptor; false once input ended.
bool refill(line_source &lines) {
  drop_taken(lines);
  char chunk[8192];
  ssize_t got;
  do got = read(lines.fd, chunk, sizeof chunk);
  while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  lines.held.append(chunk, static_cast<size_t>(got));
  return true;
}

enum class read_result { line, too_long, end_of_input, cancelled };

// Reads more input: the bytes as they come, or the keys through the editor,
// which adds each line done. False once input ended.
bool take_input(console_context &ctx) {
  if (!ctx.p_editor) return refill(ctx.lines);
  drop_taken(ctx.lines);
  return ctx.p_editor->take_input(ctx.lines.held);
}

// The line being edited when the console stops reading: kept for the next
// prompt when the connection is lost.
read_result leave_edit(console_context &ctx, read_result result) {
  if (ctx.p_editor) ctx.p_editor->leave_line(result == read_result::cancelled);
  return result;
}

// --stop-on-error: one line names the error and the command before it, and
// the session ends as at the end of input.
bool stopped_by_error(console_context &ctx) {
  if (!ctx.run.control.stopped_by_error()) return false;
  if (!ctx.input.stop_told)
    fprintf(
        stderr,
        "%s: the controller answered E after command %d '%s': %s; no later line is sent\n",
        vq_program::program_name, ctx.input.last_sent, ctx.input.last_sent_line.c_str(),
        ctx.run.control.error_text().c_str());
  ctx.input.stop_told = true;
  return true;
}

// Reads the next command line into p_com, waiting for input as needed; for
// a line too long, length is its length.
read_result read_line(console_context &ctx, char *p_com, size_t &length) {
  line_source &lines = ctx.lines;
  for (;;) {
    if (cancelled(ctx)) return leave_edit(ctx, read_result::cancelled);
    if (end_requested(ctx) || stopped_by_error(ctx))
      return leave_edit(ctx, read_result::end_of_input);
    const taken line = take_line(lines, p_com, length);
    if (line == taken::line) return read_result::line;
    if (line == taken::too_long) return read_result::too_long;
    if (lines.at_eof) return read_result::end_of_input;
    if (!ctx.p_editor || !ctx.p_editor->has_pending()) {
      const woke got = wait_for(ctx, lines.fd, POLLIN, -1, true);
      if (got == woke::cancelled) return leave_edit(ctx, read_result::cancelled);
      if (end_requested(ctx) || stopped_by_error(ctx))
        return leave_edit(ctx, read_result::end_of_input);
    }
    if (!take_input(ctx)) lines.at_eof = true;
  }
}

}  // namespace

std::string command_hint(std::string_view line) {
  if (line.empty() || line.size() > 2 || (line.size() == 2 && line[1] != ' ')) return "";
  const char *p_help = help_line_of(line[0]);
  return p_help ? std::string(p_help + line.size()) : "";
}

bool input_ends_run(line_source &lines) {
  struct pollfd p = {lines.fd, POLLIN, 0};
  if (!lines.at_eof && lines.fd >= 0 && !lines.edited && poll(&p, 1, 0) == 1 &&
      !refill(lines))
    lines.at_eof = true;
  const size_t held = lines.held.size() - lines.start;
  if (held == 0) return lines.at_eof && lines.dropped == 0;
  return lines.dropped == 0 && lines.held[lines.start] == 'q';
}

command_fate settle_in_flight(console_input &input, int last_answered) {
  command_fate fate = command_fate::unanswered;
  if (input.in_flight == 0)
    fate = command_fate::none;
  else if (last_answered >= input.in_flight)
    fate = command_fate::answered;
  else if (!input.in_flight_written)  // a q that never went out ends the run anyway
    fate = input.in_flight_line == "q" ? command_fate::none : command_fate::resent;
  if (fate == command_fate::resent) {
    // Back to the front of the input, read again as the same command.
    line_source &lines = input.lines;
    lines.held.insert(lines.start, input.in_flight_line + "\n");
    input.commands_read = input.in_flight - 1;
  }
  if (fate != command_fate::unanswered) input.in_flight = 0;
  return fate;
}

void preload_lines(line_source &lines, const std::vector<std::string> &given) {
  lines.fd = -1;
  lines.held.clear();
  lines.start = 0;
  for (const std::string &line : given) lines.held += line + "\n";
  lines.at_eof = true;
}

// A line too long for one frame: none of it is sent. At a terminal the
// operator can type again; from -c or a pipe later lines may depend on it,
// so the session ends. True when it goes on.
bool refuse_line(console_context &ctx, size_t length) {
  fprintf(stderr, "%s: command line of %zu bytes refused: at most %d fit in one frame\n",
          vq_program::program_name, length, line_max);
  if (ctx.lines.fd >= 0 && isatty(ctx.lines.fd)) return true;
  ctx.run.control.refuse_input();
  end_input(ctx);
  return false;
}

step_result console_step(console_context &ctx) {
  char p_com[line_size];
  size_t length = 0;
  const read_result got = read_line(ctx, p_com, length);
  if (got == read_result::cancelled) return step_result::cancelled;
  if (got == read_result::too_long && refuse_line(ctx, length))
    return step_result::handled;
  ctx.out.line_read(got == read_result::line ? p_com : "");
  ctx.logs.console_reads(false);
  if (got != read_result::line) strcpy(p_com, "q");  // same as q
  ctx.commands_read++;
  return handle_line(ctx, p_com) ? step_result::handled : step_result::cancelled;
}

bool console_wait_reply(console_context &ctx) {
  vq_wait::waiter wait(ctx.run.control.pace, ctx.run.console_wake_fd(), -1);
  for (;;) {
    if (cancelled(ctx)) return false;
    if (end_requested(ctx)) return true;
    if (ctx.run.wait_out.load() != vq_run::reply_wait::waiting) break;
    wait.step();
  }
  // A loss cancels the console before it ends the wait: a wait ended by a
  // loss between the two looks above is no answer.
  if (cancelled(ctx)) return false;
  ctx.input.in_flight = 0;  // answered
  return true;
}

// Lines of -c or -f that send nothing (comments, blank lines) are taken
// without a prompt; they still count as lines read.
void skip_silent_lines(console_context &ctx) {
  line_source &lines = ctx.lines;
  while (lines.fd < 0 && lines.start < lines.held.size() &&
         lines.held[lines.start] == '\n') {
    lines.start++;
    ctx.commands_read++;
  }
}

bool run_console(console_context &ctx) {
  char p_buf[line_size];
  snprintf(p_buf, sizeof p_buf, "%s \"%s\"", "my_session", "my comment");
  if (!send_frame(ctx, 'o', p_buf, static_cast<int>(strlen(p_buf)), 0)) return false;
  // The first prompt comes a step after the session frame, answered or not.
  const int64_t first_prompt_at = now_ms() + poll_step_ms;
  for (int64_t left = poll_step_ms; left > 0; left = first_prompt_at - now_ms())
    if (wait_for(ctx, -1, 0, static_cast<int>(left), false) == woke::cancelled)
      return false;
  ctx.run.wait_out.store(vq_run::reply_wait::session_open);
  do {
    if (!console_wait_reply(ctx)) return false;
    // A step a lost connection interrupted goes on first.
    if (ctx.input.step.active && ctx.p_tally && !go_on_with_step(ctx)) return false;
    // After a stop signal (or a failed output) the session just ends: no
    // prompt is offered for a line that will not be read.
    skip_silent_lines(ctx);
    if (!end_requested(ctx) && !print_prompt(ctx)) return false;
    if (console_step(ctx) == step_result::cancelled) return false;
  } while (ctx.run.pis.load() == vq_run::worker::running);
  if (cancelled(ctx)) return false;
  ctx.out.console_ended();
  ctx.logs.console_reads(false);
  return true;
}

}  // namespace vq_console
