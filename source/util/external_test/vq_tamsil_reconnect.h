// vq_tamsil_reconnect: connections one after another. With --reconnect a
// connection lost while the session goes on is made again, by the reconnect
// policy (--reconnect-delay, the attempts' limit), and the command it left
// without an answer is counted, never sent again.
#ifndef VQ_TAMSIL_RECONNECT_H
#define VQ_TAMSIL_RECONNECT_H

#include "vq_tamsil_session.h"

namespace vq_reconnect {

// Serves connections, the first one up or not (up), until one ends the run;
// each loss, attempt and new connection is said on standard error and in the
// records. The main thread.
void run_connections(vq_session::client &c, bool up);

}  // namespace vq_reconnect

#endif
