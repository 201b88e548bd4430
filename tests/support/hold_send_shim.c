/* A preload shim for the tests: holds the send of a length field of 1 (the
 * header of a frame that is a type alone, such as s) until the socket is shut
 * down for writing, as a send blocked on a full connection is held. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { poll_us = 10000 };

ssize_t send(int fd, const void *p_buf, size_t len, int flags) {
  static ssize_t (*real_send)(int, const void *, size_t, int);
  static const unsigned char held[4] = {0, 0, 0, 1};
  if (real_send == NULL)
    real_send = (ssize_t(*)(int, const void *, size_t, int))dlsym(RTLD_NEXT, "send");
  /* An empty send succeeds until the writing side is shut down. */
  if (len == sizeof held && memcmp(p_buf, held, sizeof held) == 0)
    while (real_send(fd, p_buf, 0, MSG_DONTWAIT | MSG_NOSIGNAL) == 0) usleep(poll_us);
  return real_send(fd, p_buf, len, flags);
}
