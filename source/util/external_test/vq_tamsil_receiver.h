// The reply receiver of vq_tamsil_external: reads every frame the controller
// sends, prints it by its type (the reply table) and moves the run state.
// Runs in one thread, the only reader of the socket.
#ifndef VQ_TAMSIL_RECEIVER_H
#define VQ_TAMSIL_RECEIVER_H

#include "vq_frame_record.h"
#include "vq_tamsil_run_state.h"

namespace vq_receiver {

// What the receiver works with.
struct receiver_context {
  vq_run::run_state &run;
  int sock;  // the controller connection
  vq_record::frame_recorder &recorder;
  bool record;  // the connection is up: frames go to the records
  bool quiet;   // prints none of the reply lines (--json)
};

// Reads and prints frames until one ends the run: type 0 (also no frame at
// all), Q, 0xFF, or the first frame or close read after the operator's q
// went out. Then prints "finished thread 0" and cancels the console.
// Receiver thread.
void run_receiver(receiver_context &ctx);

}  // namespace vq_receiver

#endif
