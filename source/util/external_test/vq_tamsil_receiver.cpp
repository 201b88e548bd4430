// The reply receiver: one row of the reply table per reply type, code for
// the image rows and the ends.
#include "vq_tamsil_receiver.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "vq_ip_util.h"

namespace vq_receiver {

namespace {

constexpr int64_t console_end_grace_ms = 1000;  // for the console's own end line

// What a reply does to the console's wait.
enum class wait_effect { unchanged, ends, restarts };
// What a reply prints: its format takes the payload, or the type and the payload.
enum class print_args { text, type_text };

struct reply_row {
  char type;
  bool empty_check;  // "No return parameter!" first when there is no payload
  const char *format;
  print_args args;
  wait_effect wait;
};

// The replies with a line of their own; every other type is handled below.
const reply_row reply_table[] = {
    {'y', true, "Okay with session %s\n", print_args::text, wait_effect::ends},
    {'s', true, "The state is return['%c']: %s\n", print_args::type_text,
     wait_effect::ends},
    {'E', true, "Error: %s\n", print_args::text, wait_effect::ends},
    {'g', true, "return['%c']: %s\n", print_args::type_text, wait_effect::ends},
    {'i', true, "return['%c']: %s\n", print_args::type_text, wait_effect::ends},
    {'I', false, "return['%c']: %s\n", print_args::type_text, wait_effect::restarts},
    {'S', true, "return['%c']: %s\n", print_args::type_text, wait_effect::unchanged},
    {'f', true, "return['%c']: %s\n", print_args::type_text, wait_effect::unchanged},
    {'l', true, "return['%c']: %s\n", print_args::type_text, wait_effect::unchanged},
    {'x', true, "return['%c']: %s\n", print_args::type_text, wait_effect::unchanged},
    {'m', true, "return['%c']: %s\n", print_args::type_text, wait_effect::unchanged},
    {'n', true, "return['%c']: %s\n", print_args::type_text, wait_effect::unchanged},
    {'p', true, "return['%c']: %s\n", print_args::type_text, wait_effect::unchanged},
    {'t', true, "\nreturn['%c']: %s\n", print_args::type_text, wait_effect::unchanged},
    {'h', false, "Got an image header return['%c']: %s!\n", print_args::type_text,
     wait_effect::unchanged},
};

const reply_row *find_row(int stype) {
  for (const reply_row &row : reply_table)
    if (row.type == stype) return &row;
  return nullptr;
}

// One receive: what it returned and the run state at its return.
struct received_frame {
  int stype = 0;
  int len = 0;
  char *p_b = nullptr;
  vq_frame_seen seen{};
  vq_run::at_read state;
};

class receiver {
 public:
  explicit receiver(receiver_context &ctx) : ctx_(ctx) {}
  void run();

 private:
  bool handle_reply(const received_frame &f);
  void print_row(const reply_row &row, int stype, int len, const char *p_text);
  bool print_row_progress();
  void print_other_reply(int stype, const char *p_text);
  void end_run(const received_frame &f, const char *p_text);
  void apply_wait(wait_effect effect);
  void flush_unless_rows_waiting();

  receiver_context &ctx_;
  int row_ctr_ = 0;
  size_t queued_ = 0;  // a lower bound of the bytes waiting on the socket
};

void receiver::apply_wait(wait_effect effect) {
  if (effect == wait_effect::ends) ctx_.run.end_wait();
  if (effect == wait_effect::restarts) ctx_.run.restart_wait();
}

void receiver::print_row(const reply_row &row, int stype, int len, const char *p_text) {
  if (ctx_.quiet) return;
  if (row.empty_check && len == 0) puts("No return parameter!");
  if (row.args == print_args::text)
    printf(row.format, p_text);
  else
    printf(row.format, stype, p_text);
}

// Image row progress: the first nine rows get a line each, later rows one
// character, a newline on every eightieth row and a full stop otherwise.
// Returns true when it left characters in the output buffer.
bool receiver::print_row_progress() {
  ++row_ctr_;
  if (ctx_.quiet) return false;
  if (row_ctr_ <= 9) {
    printf("Got image row %d!\n", row_ctr_);
    return false;
  }
  const bool newline = row_ctr_ % 80 == 0;
  putchar(newline ? '\n' : '.');
  return !newline;
}

// A type the table does not name: one line and a pause of a second.
void receiver::print_other_reply(int stype, const char *p_text) {
  if (stype == -1) puts("Could not read data elements!");
  if (!ctx_.quiet)
    printf("Got type = 0x%x and str = '%s'\n", static_cast<unsigned>(stype), p_text);
  fflush(stdout);
  sleep(1);
}

// The frames that end the run: type 0 (also no frame at all), Q and 0xFF.
// Type 0 is also a closed connection, a failed read or a frame cut short:
// unless the operator had ended the session when it was read, the run was
// lost. So is a run the controller ends with 0xFF. Only Q is orderly.
void receiver::end_run(const received_frame &f, const char *p_text) {
  if (f.stype == -1) print_other_reply(f.stype, p_text);
  const bool lost = f.stype != 'Q' && !f.state.operator_ended;
  ctx_.run.receiver_ends(lost, f.state.quit_out);
}

// Prints one reply by its type and updates the run state. Returns true when
// it left progress characters unflushed.
bool receiver::handle_reply(const received_frame &f) {
  if (f.stype == 'R') return print_row_progress();  // the stream's frame: first
  const char *p_text = f.p_b ? f.p_b : "";
  if (const reply_row *p_row = find_row(f.stype)) {
    print_row(*p_row, f.stype, f.len, p_text);
    apply_wait(p_row->wait);
    if (f.stype == 'h') row_ctr_ = 0;
  } else if (f.stype == 'r') {
    if (!ctx_.quiet)
      printf("Got last line of image data return['%c']: %s (row_ctr = %d)\n", f.stype,
             p_text, row_ctr_);
    ctx_.run.end_wait();
  } else if (f.stype == 0 || f.stype == 'Q' || f.stype == -1) {
    end_run(f, p_text);
  } else {
    print_other_reply(f.stype, p_text);
    ctx_.run.end_wait();
  }
  return false;
}

// Flushes progress characters unless the next frame is known to be waiting
// on the socket already.
void receiver::flush_unless_rows_waiting() {
  if (queued_ < VQ_MAX_FRAME_SIZE) {
    int available = 0;
    if (ioctl(ctx_.sock, FIONREAD, &available) == 0 && available > 0)
      queued_ = static_cast<size_t>(available);
  }
  if (queued_ < VQ_MAX_FRAME_SIZE) {
    fflush(stdout);
    ctx_.recorder.flush();
  }
}

bool ends_by_itself(int stype) {
  return stype == 0 || stype == 'Q' || stype == -1;
}

void receiver::run() {
  if (!ctx_.quiet) puts("... Datenempfang ");
  bool unflushed = false;
  received_frame f;
  do {
    if (unflushed) flush_unless_rows_waiting();
    f = received_frame{};
    f.stype = vq_tcp_recdata_seen(ctx_.sock, &f.len, &f.p_b, &f.seen);
    f.state = ctx_.run.frame_read();  // the run state as the receive returned
    if (ctx_.record) ctx_.recorder.received(f.seen, f.stype, f.p_b, f.len);
    // After the q the console ends by itself: its end line comes before the
    // line of this last frame.
    if (f.state.quit_out) ctx_.run.wait_console_done(console_end_grace_ms);
    const size_t frame_bytes = VQ_HEADER_SIZE + 1u + static_cast<size_t>(f.len);
    queued_ = queued_ > frame_bytes ? queued_ - frame_bytes : 0;
    unflushed = handle_reply(f) || ctx_.recorder.json();
    if (f.len > 0) free(f.p_b - 1);
  } while (!ends_by_itself(f.stype) && !f.state.quit_out);
  ctx_.recorder.flush();
  if (!ctx_.quiet) puts("finished thread 0");
  fflush(stdout);
  ctx_.run.cancel_console();
}

}  // namespace

void run_receiver(receiver_context &ctx) {
  receiver r(ctx);
  r.run();
}

}  // namespace vq_receiver
