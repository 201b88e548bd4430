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

// Creates tcp_sockfd and connects it to adresse, bounded by the settings'
// time-out and by a stop signal recorded in run. Prints the start-up lines
// ("Could not open tcp-socket", "Connect failed!") on standard output and the
// reason on standard error. On failure tcp_sockfd is an unconnected socket
// (every later call on it fails at once) and the return is false; a connect
// that timed out is recorded in run. Main thread.
bool connect_controller(connection &conn, const vq_options::settings &opts,
                        vq_run::run_state &run);

}  // namespace vq_connection

#endif
