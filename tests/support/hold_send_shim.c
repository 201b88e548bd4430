/* A preload shim for the tests, in one of three modes (VQ_SHIM):
 * - unset: holds the send of a length field of 1 (the header of a frame that
 *   is a type alone, such as s or q) until the socket is shut down for
 *   writing, as a send blocked on a full connection is held;
 * - "roomless N": once N frame headers have been sent, a poll never reports
 *   room for writing on a socket, as a connection that the peer stopped
 *   reading; other events are reported as they come;
 * - "roomless N for MS": the same, for MS milliseconds from the N-th header
 *   on, then room comes again (a connection lost while a frame waited, then
 *   a new one);
 * - "slow T" (T one character): the send of the type byte T returns only
 *   200 ms after it went out, as a thread that the system runs late;
 * - "no tmpfile": an open with O_TMPFILE fails with EOPNOTSUPP, as on a file
 *   system without unnamed files;
 * - "log syncs": each pwrite and fdatasync is told on standard error as it
 *   returns, "shim: head FD" for a write at offset 0, "shim: data FD" for
 *   one elsewhere, "shim: sync FD", so that a test sees their order. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { poll_us = 10000, header_size = 4, most_fds = 64, slow_send_us = 200000 };

static int headers_sent;
static long long roomless_since_ms = -1; /* the N-th header's time */

static long long now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* "slow T": the send of the one byte T is slow. */
static int slow_byte(const void *p_buf, size_t len) {
  const char *p_mode = getenv("VQ_SHIM");
  return p_mode != NULL && strncmp(p_mode, "slow ", 5) == 0 && strlen(p_mode) == 6 &&
         len == 1 && *(const char *)p_buf == p_mode[5];
}

static int mode_is(const char *p_name) {
  const char *p_mode = getenv("VQ_SHIM");
  return p_mode != NULL && strcmp(p_mode, p_name) == 0;
}

/* -1: hold mode; else the headers after which sockets have no room. */
static int roomless_after(void) {
  const char *p_mode = getenv("VQ_SHIM");
  if (p_mode == NULL || strncmp(p_mode, "roomless ", 9) != 0) return -1;
  return atoi(p_mode + 9);
}

/* How long the room stays away, in ms; -1: for good. */
static long long roomless_for_ms(void) {
  const char *p_for = strstr(getenv("VQ_SHIM"), " for ");
  return p_for ? atoll(p_for + 5) : -1;
}

ssize_t send(int fd, const void *p_buf, size_t len, int flags) {
  static ssize_t (*real_send)(int, const void *, size_t, int);
  static const unsigned char held[header_size] = {0, 0, 0, 1};
  if (real_send == NULL)
    real_send = (ssize_t(*)(int, const void *, size_t, int))dlsym(RTLD_NEXT, "send");
  if (len == header_size &&
      __atomic_add_fetch(&headers_sent, 1, __ATOMIC_SEQ_CST) == roomless_after())
    __atomic_store_n(&roomless_since_ms, now_ms(), __ATOMIC_SEQ_CST);
  /* An empty send succeeds until the writing side is shut down. */
  if (slow_byte(p_buf, len)) {
    const ssize_t sent = real_send(fd, p_buf, len, flags);
    usleep(slow_send_us);
    return sent;
  }
  if (getenv("VQ_SHIM") == NULL && len == sizeof held &&
      memcmp(p_buf, held, sizeof held) == 0)
    while (real_send(fd, p_buf, 0, MSG_DONTWAIT | MSG_NOSIGNAL) == 0) usleep(poll_us);
  return real_send(fd, p_buf, len, flags);
}

static int is_socket(int fd) {
  struct stat info;
  return fd >= 0 && fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

int poll(struct pollfd *p_fds, nfds_t count, int timeout) {
  static int (*real_poll)(struct pollfd *, nfds_t, int);
  if (real_poll == NULL)
    real_poll = (int (*)(struct pollfd *, nfds_t, int))dlsym(RTLD_NEXT, "poll");
  const int after = roomless_after();
  if (after < 0 || __atomic_load_n(&headers_sent, __ATOMIC_SEQ_CST) < after ||
      count > most_fds)
    return real_poll(p_fds, count, timeout);
  const long long since = __atomic_load_n(&roomless_since_ms, __ATOMIC_SEQ_CST);
  if (roomless_for_ms() >= 0 && since >= 0 && now_ms() >= since + roomless_for_ms())
    return real_poll(p_fds, count, timeout);
  short asked[most_fds];
  for (nfds_t i = 0; i < count; i++) {
    asked[i] = p_fds[i].events;
    if (is_socket(p_fds[i].fd)) p_fds[i].events &= (short)~POLLOUT;
  }
  int ready = real_poll(p_fds, count, timeout);
  if (ready > 0) {
    ready = 0;
    for (nfds_t i = 0; i < count; i++) ready += p_fds[i].revents != 0;
  }
  for (nfds_t i = 0; i < count; i++) p_fds[i].events = asked[i];
  return ready;
}

/* The open routines, refusing O_TMPFILE in the "no tmpfile" mode. */
static int refused_tmpfile(int flags) {
  if ((flags & O_TMPFILE) != O_TMPFILE || !mode_is("no tmpfile")) return 0;
  errno = EOPNOTSUPP;
  return 1;
}

static mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

typedef int (*open_routine)(const char *, int, ...);

/* Calls the next library's routine of that name unless the mode refuses. */
static int open_through(const char *p_symbol, open_routine *p_real, const char *p_path,
                        int flags, mode_t mode) {
  if (*p_real == NULL) *p_real = (open_routine)dlsym(RTLD_NEXT, p_symbol);
  return refused_tmpfile(flags) ? -1 : (*p_real)(p_path, flags, mode);
}

int open(const char *p_path, int flags, ...) {
  static open_routine real_open;
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return open_through("open", &real_open, p_path, flags, mode);
}

int open64(const char *p_path, int flags, ...) {
  static open_routine real_open64;
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return open_through("open64", &real_open64, p_path, flags, mode);
}

/* One line on standard error, written at once: "shim: WHAT FD". */
static void log_event(const char *p_what, int fd) {
  char line[48];
  int n = 0;
  const char *p = "shim: ";
  while (*p) line[n++] = *p++;
  while (*p_what) line[n++] = *p_what++;
  line[n++] = ' ';
  char digits[12];
  int d = 0;
  unsigned value = (unsigned)fd;
  do digits[d++] = (char)('0' + value % 10);
  while ((value /= 10) != 0 && d < (int)sizeof digits);
  while (d > 0) line[n++] = digits[--d];
  line[n++] = '\n';
  ssize_t ignored = write(2, line, (size_t)n);
  (void)ignored;
}

int fdatasync(int fd) {
  static int (*real_fdatasync)(int);
  if (real_fdatasync == NULL)
    real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  const int result = real_fdatasync(fd);
  if (mode_is("log syncs")) log_event("sync", fd);
  return result;
}

ssize_t pwrite(int fd, const void *p_buf, size_t len, off_t at) {
  static ssize_t (*real_pwrite)(int, const void *, size_t, off_t);
  if (real_pwrite == NULL)
    real_pwrite =
        (ssize_t(*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  const ssize_t n = real_pwrite(fd, p_buf, len, at);
  if (mode_is("log syncs")) log_event(at == 0 ? "head" : "data", fd);
  return n;
}

ssize_t pwrite64(int fd, const void *p_buf, size_t len, off64_t at) {
  static ssize_t (*real_pwrite64)(int, const void *, size_t, off64_t);
  if (real_pwrite64 == NULL)
    real_pwrite64 =
        (ssize_t(*)(int, const void *, size_t, off64_t))dlsym(RTLD_NEXT, "pwrite64");
  const ssize_t n = real_pwrite64(fd, p_buf, len, at);
  if (mode_is("log syncs")) log_event(at == 0 ? "head" : "data", fd);
  return n;
}
