// Reconnecting: the losses that are made good, the waits between attempts.
#include "vq_tamsil_reconnect.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "vq_clock.h"
#include "vq_program.h"

namespace vq_reconnect {

namespace {

using vq_clock::now_ms;
using vq_program::program_name;
using vq_session::client;
using vq_session::session;

// A lost connection is made again when the operator had not ended the
// session, the controller did not end it itself, and nothing asked the run
// to end.
bool should_reconnect(const client &c, const session &s) {
  const vq_run::connection_end end = s.run.how_it_ended();
  return c.opts.reconnect && s.up && c.control.stop_signal() == 0 &&
         !c.control.end_requested() && !c.control.input_refused() &&
         (end == vq_run::connection_end::lost || end == vq_run::connection_end::silent);
}

// A command left without an answer by a loss: its number (0: none), its line.
struct unanswered_command {
  int number = 0;
  std::string line;
};

// The command in flight when the connection was lost is never sent again:
// one line names it, and the run counts it. One that a reply answered, or
// whose frame never began to go out, was not in flight.
unanswered_command report_unanswered(client &c, const session &s) {
  vq_console::console_input &input = c.input;
  if (vq_console::settle_in_flight(input, s.run.last_answered()) !=
      vq_console::command_fate::unanswered)
    return {};
  fprintf(stderr, "%s: command %d '%s' got no answer: not sent again\n", program_name,
          input.in_flight, input.in_flight_line.c_str());
  c.unanswered++;
  const unanswered_command left{input.in_flight, input.in_flight_line};
  input.in_flight = 0;
  return left;
}

// Waits ms before the next attempt. False when the run ends instead: a stop
// signal, or the operator's q (or the end of the input, no line left).
bool backoff_sleep(client &c, int64_t ms) {
  vq_wait::waiter wait(c.control.pace, c.control.main_wake_fd(), now_ms() + ms);
  for (;;) {
    if (c.control.stop_signal() != 0) return false;
    if (vq_console::input_ends_run(c.input)) return false;
    // Keys for the line editor wait for its next prompt.
    if (wait.step(vq_console::input_wait_fd(c.input), POLLIN) ==
        vq_wait::step_end::deadline)
      return true;
  }
}

// Why a connection was lost, for the line that says so.
std::string loss_reason(const client &c, const session &s) {
  if (s.run.how_it_ended() == vq_run::connection_end::silent)
    return std::string("no frame within ") + c.control.timeout_text() + " s";
  return s.read_error == 0 ? "closed by the controller" : strerror(s.read_error);
}

// Connects again after a loss, with the waits of the reconnect policy
// between the attempts, up to its limit, from attempt first on (the
// connections before it that ended with no frame used the ones before).
// True when a new connection is up, made by attempt number made.
bool reconnect(client &c, const std::string &reason, int first, int &made) {
  const std::string where =
      std::string(c.conn.p_remote) + ":" + std::to_string(c.opts.port);
  const vq_options::reconnect_policy &policy = c.opts.backoff;
  if (first > 1 && !policy.tries(first))
    fprintf(stderr,
            "%s: the controller at %s closes every connection at once, before any "
            "frame: %d attempts made, no more\n",
            program_name, where.c_str(), first - 1);
  for (int attempt = first; policy.tries(attempt); attempt++) {
    // Only an attempt that will be made is announced.
    if (c.control.stop_signal() != 0 || vq_console::input_ends_run(c.input)) return false;
    const int64_t wait_ms = policy.delay_ms(attempt);
    const std::string of =
        policy.limit > 0 ? " of " + std::to_string(policy.limit) : std::string();
    const std::string what = attempt > first ? "not made again"
                             : first > 1     ? "closed at once, before any frame"
                                             : "lost (" + reason + ")";
    fprintf(stderr, "%s: connection to %s %s; reconnecting in %g s (attempt %d%s)\n",
            program_name, where.c_str(), what.c_str(),
            static_cast<double>(wait_ms) / 1000.0, attempt, of.c_str());
    if (!backoff_sleep(c, wait_ms)) {
      c.logs.reconnect_attempted(attempt, wait_ms, "abandoned");
      return false;
    }
    if (vq_connection::connect_controller(c.conn, c.opts, c.control,
                                          {.startup = false, .keepalive = true}) ==
        vq_connection::connect_result::connected) {
      c.logs.reconnect_attempted(attempt, wait_ms, "connected");
      made = attempt;
      return true;
    }
    c.logs.reconnect_attempted(attempt, wait_ms, "failed");
    if (c.conn.tcp_sockfd >= 0) close(c.conn.tcp_sockfd);
  }
  return false;
}

}  // namespace

void run_connections(client &c, bool up) {
  // A connection made again that ends before any frame came (a forwarder
  // that takes connections and drops them) is one more failed attempt.
  int next_attempt = 1;
  for (;;) {
    c.connection_number++;
    session s(c, up);
    vq_session::serve(c, s);
    if (!should_reconnect(c, s)) return;
    const unanswered_command left = report_unanswered(c, s);
    if (s.image_cut) c.cut_images++;
    const std::string reason = loss_reason(c, s);
    c.logs.connection_lost(c.connection_number,
                           {.reason = reason, .command = left.number, .line = left.line});
    if (c.reconnects == 0 || s.run.any_frame_arrived()) next_attempt = 1;
    int made = 0;
    if (!reconnect(c, reason, next_attempt, made)) {
      if (c.control.stop_signal() == 0 && vq_console::input_ends_run(c.input))
        c.control.forgive_loss();  // the operator ended the run while it waited
      return;
    }
    next_attempt = made + 1;
    c.control.forgive_loss();
    c.reconnects++;
    fprintf(stderr, "%s: connection to %s:%d up again\n", program_name, c.conn.p_remote,
            c.opts.port);
    c.logs.connection_up(c.connection_number + 1);
  }
}

}  // namespace vq_reconnect
