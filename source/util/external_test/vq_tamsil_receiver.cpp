// The reply receiver: the effects of each reply on the run state; what it
// prints is the output's.
#include "vq_tamsil_receiver.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "vq_ip_util.h"

namespace vq_receiver {

namespace {

constexpr int64_t console_end_grace_ms = 1000;  // for the console's own end line
constexpr unsigned other_type_pause_s = 1;      // after a type the table does not name

// One receive: what it returned and the run state at its return.
struct received_frame {
  int stype = 0;
  int len = 0;
  char *p_b = nullptr;
  vq_frame_seen seen{};
  vq_run::at_read state;
};

bool ends_by_itself(int stype) {
  return stype == 0 || stype == 'Q' || stype == -1;
}

class receiver {
 public:
  explicit receiver(receiver_context &ctx) : ctx_(ctx) {}
  void run();

 private:
  void handle(const received_frame &f);
  void apply_wait(vq_output::wait_effect effect);
  void publish_wait();
  void keep_image(const received_frame &f);
  void flush_unless_rows_waiting();

  receiver_context &ctx_;
  int row_ctr_ = 0;
  size_t queued_ = 0;  // a lower bound of the bytes waiting on the socket
  // The wait's last change by the frames handled since the console was last
  // told: told only once no whole frame is left to read, so that a busy frame
  // behind a final reply is handled before the console can prompt.
  enum class wait_change { none, ends, restarts } pending_ = wait_change::none;
};

void receiver::apply_wait(vq_output::wait_effect effect) {
  if (effect == vq_output::wait_effect::ends) pending_ = wait_change::ends;
  if (effect == vq_output::wait_effect::restarts) pending_ = wait_change::restarts;
}

void receiver::publish_wait() {
  if (pending_ == wait_change::ends) ctx_.run.end_wait();
  if (pending_ == wait_change::restarts) ctx_.run.restart_wait();
  pending_ = wait_change::none;
}

// True when a whole frame (or a length field that ends the reading) is
// already on the socket, so that the next read returns at once.
bool whole_frame_queued(int sock) {
  int available = 0;
  if (ioctl(sock, FIONREAD, &available) != 0 || available < VQ_HEADER_SIZE) return false;
  unsigned char header[VQ_HEADER_SIZE];
  if (recv(sock, header, sizeof header, MSG_PEEK | MSG_DONTWAIT) != VQ_HEADER_SIZE)
    return false;
  const uint32_t field = static_cast<uint32_t>(header[0]) << 24 |
                         static_cast<uint32_t>(header[1]) << 16 |
                         static_cast<uint32_t>(header[2]) << 8 | header[3];
  if (field == 0 || (field & 0x80000000u) != 0) return true;
  return static_cast<uint64_t>(available) >=
         VQ_HEADER_SIZE + static_cast<uint64_t>(field);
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
  vq_output::received shown{.type = f.stype,
                            .len = f.len,
                            .p_payload = f.p_b,
                            .p_seen = &f.seen,
                            .command = f.state.command,
                            .row_ctr = row_ctr_,
                            .wait = vq_output::effect_of(f.stype)};
  ctx_.out.frame_received(shown);
  if (ctx_.p_images) keep_image(f);
  if (f.stype == 'R') return;
  if (vq_output::find_reply_row(f.stype)) {
    apply_wait(vq_output::effect_of(f.stype));
    if (f.stype == 'h') row_ctr_ = 0;
  } else if (ends_by_itself(f.stype)) {
    // Type 0 is also a closed connection, a failed read or a frame cut short:
    // unless the operator had ended the session when it was read, the run was
    // lost. So is a run the controller ends with 0xFF. Only Q is orderly.
    if (f.stype == -1) ctx_.out.flush();
    if (f.stype == -1) sleep(other_type_pause_s);
    const bool lost = f.stype != 'Q' && !f.state.operator_ended;
    ctx_.run.receiver_ends(lost, f.state.quit_out, f.stype == -1);
  } else if (f.stype == 'r') {
    apply_wait(vq_output::wait_effect::ends);
  } else {
    ctx_.out.flush();
    sleep(other_type_pause_s);
    apply_wait(vq_output::wait_effect::ends);
  }
}

// Flushes progress characters unless the next frame is known to be waiting
// on the socket already.
void receiver::flush_unless_rows_waiting() {
  if (queued_ < VQ_MAX_FRAME_SIZE) {
    int available = 0;
    if (ioctl(ctx_.sock, FIONREAD, &available) == 0 && available > 0)
      queued_ = static_cast<size_t>(available);
  }
  if (queued_ < VQ_MAX_FRAME_SIZE) ctx_.out.flush();
}

void receiver::run() {
  ctx_.out.receiver_started();
  received_frame f;
  do {
    if (ctx_.out.pending()) flush_unless_rows_waiting();
    if (pending_ != wait_change::none && !whole_frame_queued(ctx_.sock)) publish_wait();
    f = received_frame{};
    f.stype = vq_tcp_recdata_seen(ctx_.sock, &f.len, &f.p_b, &f.seen);
    f.state = ctx_.run.frame_read();  // the run state as the receive returned
    if (ctx_.p_trace) ctx_.p_trace->received(f.seen, f.stype, f.p_b, f.len);
    // After the q the console ends by itself: its end line comes before the
    // line of this last frame.
    if (f.state.quit_out) ctx_.run.wait_console_done(console_end_grace_ms);
    const size_t frame_bytes = VQ_HEADER_SIZE + 1u + static_cast<size_t>(f.len);
    queued_ = queued_ > frame_bytes ? queued_ - frame_bytes : 0;
    handle(f);
    if (f.len > 0) free(f.p_b - 1);
  } while (!ends_by_itself(f.stype) && !f.state.quit_out);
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
