// The reply receiver: the effects of each reply on the run state; what it
// prints is the output's.
#include "vq_tamsil_receiver.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vq_ip_util.h"

namespace vq_receiver {

namespace {

constexpr int64_t console_end_grace_ms = 1000;  // for the console's own end line

// One receive: what it returned and the run state at its return.
struct received_frame {
  int stype = 0;
  int len = 0;
  char *p_b = nullptr;
  vq_frame_seen seen{};
  vq_run::at_read state;
  int error = 0;  // errno after the receive, for a type 0
};

bool ends_by_itself(int stype) {
  return stype == 0 || stype == 'Q' || stype == -1;
}

class receiver {
 public:
  explicit receiver(receiver_context &ctx)
      : ctx_(ctx), p_reader_(vq_reader_new(ctx.sock)) {
    if (p_reader_ && ctx.quiet) vq_reader_quiet_close(p_reader_, ctx.run.quit_out_word());
  }
  ~receiver() { vq_reader_free(p_reader_); }
  receiver(const receiver &) = delete;
  receiver &operator=(const receiver &) = delete;
  void run();

 private:
  void handle(const received_frame &f);
  void apply_wait(vq_output::wait_effect effect, int command);
  void publish_wait();
  void keep_image(const received_frame &f);
  void settle_before_receive();
  bool next_frame_here();
  int receive(received_frame &f);

  receiver_context &ctx_;
  vq_frame_reader *p_reader_;  // null (no memory): two reads a frame
  int row_ctr_ = 0;
  bool in_image_ = false;  // an image's header or rows came, its end not yet
  // The wait's last change by the frames handled since the console was last
  // told: told only once no whole frame is left to read, so that a busy frame
  // behind a final reply is handled before the console can prompt.
  enum class wait_change { none, ends, restarts } pending_ = wait_change::none;
};

void receiver::apply_wait(vq_output::wait_effect effect, int command) {
  if (effect == vq_output::wait_effect::ends && command > 0) ctx_.run.answered(command);
  if (effect == vq_output::wait_effect::ends) pending_ = wait_change::ends;
  if (effect == vq_output::wait_effect::restarts) pending_ = wait_change::restarts;
}

void receiver::publish_wait() {
  if (pending_ == wait_change::ends) ctx_.run.end_wait();
  if (pending_ == wait_change::restarts) ctx_.run.restart_wait();
  pending_ = wait_change::none;
}

// True when the next frame is already read, whole (or its length field ends
// the reading), so that its receive returns at once: a look at the reader's
// buffer, and a read without waiting when the buffer holds less.
bool receiver::next_frame_here() {
  if (!p_reader_) return false;
  if (vq_reader_frame_ready(p_reader_)) return true;
  vq_reader_fill_nowait(p_reader_);
  return vq_reader_frame_ready(p_reader_) != 0 ||
         (ctx_.hold_wait_before_end && vq_reader_end_seen(p_reader_) != 0);
}

int receiver::receive(received_frame &f) {
  if (!p_reader_) return vq_tcp_recdata_seen(ctx_.sock, &f.len, &f.p_b, &f.seen);
  return vq_reader_recdata(p_reader_, &f.len, &f.p_b, &f.seen);
}

// Hands the frames of an image to the saver; a row cut by the connection's
// end is no row.
void receiver::keep_image(const received_frame &f) {
  const std::string_view payload(f.p_b ? f.p_b : "",
                                 f.p_b ? static_cast<size_t>(f.len) : 0);
  const bool whole = static_cast<uint32_t>(f.seen.body_bytes) >= f.seen.length_field;
  if (f.stype == 'h') ctx_.p_images->header(payload);
  if (f.stype == 'R' && whole) ctx_.p_images->row(payload);
  if (f.stype == 'r') ctx_.p_images->end();
}

// Prints one reply by its type and moves the run state: the wait, the row
// count, the ends. A type the table does not name holds the receiver.
void receiver::handle(const received_frame &f) {
  if (f.stype == 'R') ++row_ctr_;
  if (f.stype == 'h' || f.stype == 'R') in_image_ = true;
  if (f.stype == 'r') in_image_ = false;
  vq_output::received shown{.type = f.stype,
                            .len = f.len,
                            .p_payload = f.p_b,
                            .p_seen = &f.seen,
                            .command = f.state.command,
                            .row_ctr = row_ctr_,
                            .wait = vq_output::effect_of(f.stype)};
  ctx_.out.frame_received(shown);
  if (f.stype == 'E' && !f.state.operator_ended)
    ctx_.run.control.error_received(
        std::string_view(f.p_b ? f.p_b : "", f.p_b ? static_cast<size_t>(f.len) : 0));
  if (ctx_.p_images) keep_image(f);
  if (f.stype == 'R') return;
  if (vq_output::find_reply_row(f.stype)) {
    apply_wait(vq_output::effect_of(f.stype), f.state.command);
    if (f.stype == 'h') row_ctr_ = 0;
  } else if (ends_by_itself(f.stype)) {
    // Type 0 is also a closed connection, a failed read or a frame cut short:
    // unless the operator had ended the session when it was read, the run was
    // lost. So is a run the controller ends with 0xFF. Only Q is orderly.
    if (f.stype == -1) ctx_.out.flush();
    if (f.stype == -1) sleep(ctx_.other_type_pause_s);
    const bool lost = f.stype != 'Q' && !f.state.operator_ended;
    ctx_.run.receiver_ends(lost, f.state.quit_out, f.stype == -1);
  } else if (f.stype == 'r') {
    apply_wait(vq_output::wait_effect::ends, f.state.command);
  } else {
    ctx_.out.flush();
    sleep(ctx_.other_type_pause_s);
    apply_wait(vq_output::wait_effect::ends, f.state.command);
  }
}

// Before a receive that may wait: progress characters are flushed, so that
// the dot before a frame still arriving shows at once, and a wait change is
// told, once no whole frame is left. Neither while the next frame is here.
void receiver::settle_before_receive() {
  const bool flush = ctx_.out.pending();
  const bool publish = pending_ != wait_change::none;
  if ((!flush && !publish) || next_frame_here()) return;
  if (flush) ctx_.out.flush();
  if (publish) publish_wait();
}

void receiver::run() {
  ctx_.out.receiver_started();
  received_frame f;
  do {
    settle_before_receive();
    f = received_frame{};
    f.stype = receive(f);
    if (f.stype == 0 && p_reader_) f.error = vq_reader_last_error(p_reader_);
    f.state = ctx_.run.frame_read();  // the run state as the receive returned
    if (ctx_.p_trace) ctx_.p_trace->received(f.seen, f.stype, f.p_b, f.len);
    // After the q the console ends by itself: its end line comes before the
    // line of this last frame.
    if (f.state.quit_out) ctx_.run.wait_console_done(console_end_grace_ms);
    handle(f);
    if (f.len > 0) free(f.p_b - 1);
  } while (!ends_by_itself(f.stype) && !f.state.quit_out);
  ctx_.image_cut = in_image_;
  ctx_.read_error = f.error;
  if (ctx_.p_images) ctx_.p_images->connection_ended();
  ctx_.out.receiver_ended();
  ctx_.run.cancel_console();
}

}  // namespace

void run_receiver(receiver_context &ctx) {
  receiver r(ctx);
  r.run();
}

}  // namespace vq_receiver
