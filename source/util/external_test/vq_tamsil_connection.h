// The connection of vq_tamsil_external to its controller: the host lookup
// and a connect bounded by the time-out and the stop signals.
#ifndef VQ_TAMSIL_CONNECTION_H
#define VQ_TAMSIL_CONNECTION_H

#include <netinet/in.h>

#include "vq_tamsil_options.h"
#include "vq_tamsil_run_state.h"

namespace vq_connection {

constexpr int machine_id_size = 60;  // the machine-id and its NUL

// The one connection. The receiver only reads tcp_sockfd, the console only
// writes it.
struct connection {
  int tcp_sockfd = -1;
  char p_remote[machine_id_size] = {};  // the machine-id, cut to 59 characters
  struct sockaddr_in adresse = {};      // where the socket connects
};

// Copies the machine-id into p_remote and looks it up: a dotted address as
// given, a host name through the resolver; fills adresse with it and port.
// False when the name does not resolve. Main thread.
bool resolve_remote(connection &conn, const char *p_machine_id, int port);

// How a connect ended.
enum class connect_result { connected, failed, timed_out, abandoned /* a stop signal */ };

// Creates tcp_sockfd and connects it to adresse, bounded by the settings'
// time-out and by a stop signal recorded in control; the reason of a failure
// goes to standard error. At start-up (startup) the client's own lines of a
// failed connect ("Could not open tcp-socket", "Connect failed!") go to
// standard output and a
// connect that timed out is the run's first cause of its end; a reconnect
// attempt prints only the reason. On failure tcp_sockfd is a fresh
// unconnected socket, so that every later call on it fails at once, as
// after a failed blocking connect (or -1 when none could be made). With
// keepalive, a dead link is probed after keepalive_idle_s. The time-out is
// control's (-t). Main thread.
struct connect_mode {
  bool startup = false;    // the first connect of the run
  bool keepalive = false;  // --reconnect: probe a silent link
};
connect_result connect_controller(connection &conn, const vq_options::settings &opts,
                                  vq_run::run_control &control, connect_mode mode);

constexpr int keepalive_idle_s = 10;     // a silent link is probed after this
constexpr int keepalive_interval_s = 5;  // between the probes
constexpr int keepalive_probes = 3;      // unanswered, and the link is dead

}  // namespace vq_connection

#endif
