// The host lookup and the bounded connect.
#include "vq_tamsil_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vq_connection {

namespace {

using vq_options::program_name;
using vq_run::now_ms;

// One line on standard error that says why the connect failed.
void report_failure(const connection &conn, const vq_options::settings &opts, int error) {
  fprintf(stderr, "%s: cannot connect to %s:%d: %s\n", program_name, conn.p_remote,
          opts.port, strerror(error));
}

// Waits for a connect in progress to finish, within the time-out when one is
// set and until a stop signal.
connect_result finish_connect(connection &conn, const vq_options::settings &opts,
                              vq_run::run_control &control) {
  const int64_t timeout_ms = control.timeout_ms();  // -t, the run's one home of it
  vq_wait::waiter wait(control.pace, control.main_wake_fd(),
                       timeout_ms > 0 ? now_ms() + timeout_ms : -1);
  while (control.stop_signal() == 0) {
    const vq_wait::step_end got = wait.step(conn.tcp_sockfd, POLLOUT);
    if (got == vq_wait::step_end::deadline) {
      fprintf(stderr, "%s: no connection to %s:%d within %s s\n", program_name,
              conn.p_remote, opts.port, control.timeout_text());
      return connect_result::timed_out;
    }
    if (got == vq_wait::step_end::ready) {
      int error = 0;
      socklen_t size = sizeof error;
      getsockopt(conn.tcp_sockfd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error == 0) return connect_result::connected;
      report_failure(conn, opts, error);
      return connect_result::failed;
    }
  }
  return connect_result::abandoned;
}

// Connects without blocking, so that the time-out and a signal can end the
// attempt.
connect_result connect_bounded(connection &conn, const vq_options::settings &opts,
                               vq_run::run_control &control) {
  const int flags = fcntl(conn.tcp_sockfd, F_GETFL);
  fcntl(conn.tcp_sockfd, F_SETFL, flags | O_NONBLOCK);
  connect_result result = connect_result::connected;
  if (connect(conn.tcp_sockfd, reinterpret_cast<struct sockaddr *>(&conn.adresse),
              sizeof conn.adresse) != 0) {
    if (errno == EINPROGRESS) {
      result = finish_connect(conn, opts, control);
    } else {
      report_failure(conn, opts, errno);
      result = connect_result::failed;
    }
  }
  fcntl(conn.tcp_sockfd, F_SETFL, flags);
  return result;
}

}  // namespace

bool resolve_remote(connection &conn, const char *p_machine_id, int port) {
  strncpy(conn.p_remote, p_machine_id, sizeof conn.p_remote - 1);
  conn.adresse.sin_family = AF_INET;
  conn.adresse.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_aton(conn.p_remote, &conn.adresse.sin_addr) != 0) return true;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *p_found = nullptr;
  if (getaddrinfo(conn.p_remote, nullptr, &hints, &p_found) != 0 || p_found == nullptr)
    return false;
  conn.adresse.sin_addr =
      reinterpret_cast<struct sockaddr_in *>(p_found->ai_addr)->sin_addr;
  freeaddrinfo(p_found);
  return true;
}

namespace {

// TCP keepalive with short intervals: a link that died while nothing was
// sent is found within about half a minute.
void keep_alive(int sock) {
  const int on = 1, idle = keepalive_idle_s, interval = keepalive_interval_s,
            probes = keepalive_probes;
  setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace

connect_result connect_controller(connection &conn, const vq_options::settings &opts,
                                  vq_run::run_control &control, connect_mode mode) {
  const bool startup = mode.startup, keepalive = mode.keepalive;
  conn.tcp_sockfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (conn.tcp_sockfd < 0) {
    const int error = errno;
    if (startup) puts("Could not open tcp-socket");
    if (startup) puts("Connect failed!");
    report_failure(conn, opts, error);
    return connect_result::failed;
  }
  const connect_result result = connect_bounded(conn, opts, control);
  if (result != connect_result::connected) {
    // The threads of a connection that never came up work on a socket that
    // fails every call at once ("not connected"), not on one still connecting.
    close(conn.tcp_sockfd);
    conn.tcp_sockfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (startup && result == connect_result::timed_out)
      control.set_outcome(vq_run::outcome::timed_out);
    if (startup) puts("Connect failed!");
    return result;
  }
  // A frame goes out in up to three writes; send each at once.
  const int on = 1;
  setsockopt(conn.tcp_sockfd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (keepalive) keep_alive(conn.tcp_sockfd);
  return connect_result::connected;
}

}  // namespace vq_connection
