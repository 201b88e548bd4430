/* A C program that links both libraries through their headers alone: one
 * frame through a socket pair, and one text split into its two parts. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vq_ip_util.h"
#include "vq_rumo_sys.h"

static int fail(const char *p_what) {
  fprintf(stderr, "c_consumer: %s\n", p_what);
  return 1;
}

int main(void) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return fail("socketpair");
  char text[] = "my_session \"my comment\"";
  vq_tcp_senddata(fds[0], (int)strlen(text), 'o', text);

  int length = 0;
  char *p_data = NULL;
  if (vq_tcp_recdata(fds[1], &length, &p_data) != 'o') return fail("type");
  if (length != (int)strlen(text) || strcmp(p_data, text) != 0) return fail("payload");

  char *p_token = NULL;
  char delim[] = " ";
  if (u_get_string(p_data, delim, &p_token) != 11 || strcmp(p_token, "my_session") != 0)
    return fail("first token");
  if (u_get_string(NULL, delim, &p_token) != 11 || strcmp(p_token, "my comment") != 0)
    return fail("second token");
  free(p_data - 1);
  close(fds[0]);
  close(fds[1]);
  puts("c_consumer: ok");
  return 0;
}
