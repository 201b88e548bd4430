// The reply receiver: the effects of each reply on the run state; what it
// records is the frame logs'.
#include "vq_tamsil_receiver.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vq_clock.h"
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
  int error = 0;           // errno after the receive, for a type 0
  int64_t read_at_us = 0;  // set where it is told later than read
};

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
  void handle(const received_frame &f, const vq_protocol::reply_rule &rule);
  void end_run(const received_frame &f, const vq_protocol::reply_rule &rule);
  void apply_wait(vq_output::wait_effect effect, int command);
  void publish_wait();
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
  return vq_reader_next(p_reader_, &f.len, &f.p_b, &f.seen);  // the reader's block
}

// A frame that ends the run: type 0 is also a closed connection, a failed
// read or a frame cut short: unless the operator had ended the session when
// it was read, the run was lost. So is a run the controller ends with 0xFF
// (after a pause). Only Q is orderly.
void receiver::end_run(const received_frame &f, const vq_protocol::reply_rule &rule) {
  using o = vq_protocol::other_effect;
  const bool by_controller = rule.other == o::ends_by_controller;
  if (by_controller) {
    ctx_.logs.flush();
    sleep(ctx_.other_type_pause_s);
  }
  const bool lost = rule.other != o::ends_session && !f.state.operator_ended;
  ctx_.run.receiver_ends(lost, f.state.quit_out, by_controller);
}

// Records one reply and moves the run state, all by its type's rule, looked
// up once: the wait, the row count, the pause, the end.
void receiver::handle(const received_frame &f, const vq_protocol::reply_rule &rule) {
  using o = vq_protocol::other_effect;
  if (rule.other == o::image_row) ++row_ctr_;
  if (rule.other == o::image_header || rule.other == o::image_row) in_image_ = true;
  if (rule.other == o::image_end && in_image_) ctx_.run.control.count_whole_image();
  if (rule.other == o::image_end) in_image_ = false;
  if (rule.other == o::error) ctx_.run.control.count_e_reply();
  const vq_log::incoming shown{.type = f.stype,
                               .len = f.len,
                               .p_payload = f.p_b,
                               .p_seen = &f.seen,
                               .command = f.state.command,
                               .row_ctr = row_ctr_,
                               .wait = rule.wait,
                               .p_rule = &rule,
                               .read_at_us = f.read_at_us};
  ctx_.logs.received(shown);
  if (ctx_.p_tally && f.stype != 0)
    ctx_.p_tally->frame(f.stype, rule.other == o::image_row, rule.other == o::image_end);
  if (rule.other == o::error && !f.state.operator_ended)
    ctx_.run.control.error_received(
        std::string_view(f.p_b ? f.p_b : "", f.p_b ? static_cast<size_t>(f.len) : 0));
  if (rule.other == o::image_row) return;
  if (vq_protocol::ends_run(rule)) return end_run(f, rule);
  if (rule.other == o::pause) {
    ctx_.logs.flush();
    sleep(ctx_.other_type_pause_s);
  }
  if (rule.other == o::image_header) row_ctr_ = 0;
  apply_wait(rule.wait, f.state.command);
}

// Before a receive that may wait: what the logs hold (progress characters,
// the trace's lines) is flushed, so that the dot before a frame still
// arriving shows at once and the trace is on the disk while the controller
// is quiet; a wait change is told, once no whole frame is left. Neither
// while the next frame is here: a look at the reader's buffer comes first,
// as it is all that most frames of an image need.
void receiver::settle_before_receive() {
  if (p_reader_ && vq_reader_frame_ready(p_reader_)) return;
  const bool flush = ctx_.logs.pending();
  const bool publish = pending_ != wait_change::none;
  const bool counted = ctx_.p_tally && ctx_.p_tally->unpublished();
  if ((!flush && !publish && !counted) || next_frame_here()) return;
  if (flush) ctx_.logs.flush();
  if (publish) publish_wait();
  if (counted) ctx_.p_tally->publish();  // after the wait: a step ends after it
}

void receiver::run() {
  ctx_.out.receiver_started();
  ctx_.logs.receiving_started();
  received_frame f;
  bool ended = false;
  do {
    settle_before_receive();
    f = received_frame{};
    f.stype = receive(f);
    if (f.stype == 0 && p_reader_) f.error = vq_reader_last_error(p_reader_);
    f.state = ctx_.run.frame_read();  // the run state as the receive returned
    if (f.stype != 0) ctx_.run.frame_arrived();
    const vq_protocol::reply_rule &rule = vq_protocol::rule_of(f.stype);
    // After the q the console ends by itself: its end line comes before the
    // line of this last frame, whose trace keeps the time it was read.
    if (f.state.quit_out) {
      f.read_at_us = vq_clock::now_us();
      ctx_.run.wait_console_done(console_end_grace_ms);
    }
    handle(f, rule);
    ended = vq_protocol::ends_run(rule);
    if (f.len > 0 && !p_reader_) free(f.p_b - 1);
  } while (!ended && !f.state.quit_out);
  if (ctx_.p_tally) ctx_.p_tally->publish();
  ctx_.image_cut = in_image_;
  ctx_.read_error = f.error;
  ctx_.logs.receiving_ended();
  ctx_.out.receiver_ended();
  ctx_.run.cancel_console();
}

}  // namespace

void run_receiver(receiver_context &ctx) {
  receiver r(ctx);
  r.run();
}

}  // namespace vq_receiver
