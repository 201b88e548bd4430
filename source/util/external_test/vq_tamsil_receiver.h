// The reply receiver of vq_tamsil_external: reads every frame the controller
// sends, hands it to the frame logs, and moves the run state by the reply
// table. Runs in one thread, the only reader of the socket.
#ifndef VQ_TAMSIL_RECEIVER_H
#define VQ_TAMSIL_RECEIVER_H

#include "vq_command_steps.h"
#include "vq_frame_log.h"
#include "vq_tamsil_output.h"
#include "vq_tamsil_run_state.h"

namespace vq_receiver {

// What the receiver works with; all of it outlives the receiver.
struct receiver_context {
  vq_run::run_state &run;
  int sock;                         // the controller connection
  vq_output::output &out;           // the receiver's own lines
  const vq_log::frame_logs &logs;   // every frame, in the order received
  unsigned other_type_pause_s = 1;  // the hold after a type the table does not name
  bool image_cut = false;           // out: the connection ended in the middle of an image
  int read_error = 0;  // out: errno of a failed read that ended it, 0: a close
  // With --reconnect: a reply read just before the connection's end, known
  // already, ends no wait, so that the console starts no command on a
  // connection that is gone; the next line waits for the next connection.
  bool hold_wait_before_end = false;
  bool quiet = false;  // --quiet: the close that answers q is not reported
  vq_steps::frame_tally *p_tally = nullptr;  // each frame, for the steps; null: none
};

// Reads and handles frames until one ends the run: type 0 (also no frame at
// all), Q, 0xFF, or the first frame or close read after the operator's q
// went out. Then ends the receiver's output and cancels the console.
// Receiver thread.
void run_receiver(receiver_context &ctx);

}  // namespace vq_receiver

#endif
