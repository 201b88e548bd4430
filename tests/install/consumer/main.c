/* A program of a library user: splits a session text with the token reader
 * and carries it in a frame through a socket pair. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vq_ip_util.h>
#include <vq_rumo_sys.h>

int main(void) {
  char text[] = "my_session \"my comment\"", delim[] = " ", *p_name, *p_data;
  int fds[2], length;
  if (u_get_string(text, delim, &p_name) == 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, fds))
    return 1;
  vq_tcp_senddata(fds[0], (int)strlen(p_name), 'y', p_name);
  if (vq_tcp_recdata(fds[1], &length, &p_data) != 'y' ||
      strcmp(p_data, "my_session") != 0)
    return 1;
  printf("consumer: got '%s'\n", p_data);
  free(p_data - 1);
  close(fds[0]);
  close(fds[1]);
  return 0;
}
