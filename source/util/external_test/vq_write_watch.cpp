// Bounded writes: a poll before each piece, a cut that ends a blocked one.
#include "vq_write_watch.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "vq_clock.h"

namespace vq_watch {

namespace {

constexpr size_t write_piece = PIPE_BUF;  // a pipe takes it whole once poll says so

// How a point's descriptor is written.
enum write_kind : int {
  kind_unknown,
  takes_all,        // a regular file, /dev/null: never waits for a reader
  own_nonblocking,  // a pipe or a terminal: its own non-blocking description
  polled_pieces,    // anything else (a socket): poll, then at most write_piece bytes
};

// The memory devices (/dev/null, /dev/zero, /dev/full) take or refuse any
// write at once.
bool is_memory_device(const struct stat &info) {
  constexpr unsigned memory_major = 1, null_minor = 3, zero_minor = 5, full_minor = 7;
  const unsigned minor_number = minor(info.st_rdev);
  return S_ISCHR(info.st_mode) && major(info.st_rdev) == memory_major &&
         (minor_number == null_minor || minor_number == zero_minor ||
          minor_number == full_minor);
}

// A description of the pipe or terminal at fd of its own, non-blocking (and
// never made the controlling terminal), or -1.
int reopen_nonblocking(int fd) {
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

const char *point_name(write_point point) {
  switch (point) {
    case write_point::standard_output:
      return "standard output";
    case write_point::trace:
      return "the trace file";
    case write_point::socket:
      break;
  }
  return "the controller's socket";
}

write_watch::~write_watch() {
  for (point_state &state : points_) {
    if (state.cut_fd >= 0) close(state.cut_fd);
    if (state.own_fd >= 0) close(state.own_fd);
  }
}

bool write_watch::open() {
  for (point_state &state : points_)
    if ((state.cut_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) < 0) return false;
  return true;
}

void write_watch::fail(write_point point, int error) {
  int none = 0;
  if (at(point).failed_errno.compare_exchange_strong(none, error) && report_)
    report_(point, error);
}

// Waits until fd takes bytes or the point is cut; true when it takes them.
bool write_watch::wait_writable(point_state &state, int fd) {
  struct pollfd p = {fd, POLLOUT, 0};
  if (poll(&p, 1, 0) == 1 && p.revents != 0) return !state.cut.load();
  state.blocked_since.store(vq_clock::now_ms());
  // The cut's eventfd stays readable once cut: it is not drained.
  vq_wait::waiter wait(pace_, state.cut_fd, -1, false);
  while (!state.cut.load()) {
    wait.set_deadline(deadline_ms_.load());
    const vq_wait::step_end got = wait.step(fd, POLLOUT);
    if (got == vq_wait::step_end::deadline) {
      cut(static_cast<write_point>(&state - points_));
      break;
    }
    if (got == vq_wait::step_end::failed) break;  // let the write itself fail
    if (got == vq_wait::step_end::ready) break;
  }
  state.blocked_since.store(-1);
  state.unblocked_at.store(vq_clock::now_ms());
  return !state.cut.load();
}

// The kind of the point's descriptor, found at its first write.
int write_watch::kind_of(point_state &state, int fd) {
  if (const int known = state.kind.load(); known != kind_unknown) return known;
  struct stat info;
  int kind = polled_pieces;
  if (fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || is_memory_device(info))) {
    kind = takes_all;
  } else if (S_ISFIFO(info.st_mode) || isatty(fd)) {
    // A terminal that polls writable may take less than a piece: a blocking
    // write of it would wait beyond the cut's reach.
    if (const int own = reopen_nonblocking(fd); own >= 0) {
      state.own_fd.store(own);
      kind = own_nonblocking;
    }
  }
  state.kind.store(kind);
  return kind;
}

bool write_watch::write_all(write_point point, int fd, const char *p_bytes, size_t size) {
  point_state &state = at(point);
  const int kind = kind_of(state, fd);
  const int target = kind == own_nonblocking ? state.own_fd.load() : fd;
  const size_t piece = kind == polled_pieces ? write_piece : SIZE_MAX;
  while (size > 0) {
    if (const int failed = state.failed_errno.load()) {
      errno = failed;
      return false;
    }
    // Only the polled kind waits before it writes; the others wait when full.
    const bool cut = kind == polled_pieces ? !wait_writable(state, fd) : state.cut.load();
    if (cut) {
      errno = ECANCELED;
      return false;
    }
    const ssize_t n = write(target, p_bytes, size < piece ? size : piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && kind == own_nonblocking) {
      if (wait_writable(state, target)) continue;
      errno = ECANCELED;
      return false;
    }
    if (n <= 0) {
      fail(point, n < 0 ? errno : ENOSPC);
      errno = state.failed_errno.load();
      return false;
    }
    p_bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void write_watch::write_if_ready(int fd, const char *p_bytes, size_t size) {
  struct pollfd p = {fd, POLLOUT, 0};
  if (fd < 0 || poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return;
  ssize_t ignored = write(fd, p_bytes, size < write_piece ? size : write_piece);
  (void)ignored;
}

void write_watch::mark_blocked(write_point point, bool blocked) {
  at(point).blocked_since.store(blocked ? vq_clock::now_ms() : -1);
  if (!blocked) at(point).unblocked_at.store(vq_clock::now_ms());
}

int64_t write_watch::blocked_since(write_point point) const {
  return at(point).blocked_since.load();
}

int64_t write_watch::unblocked_at(write_point point) const {
  return at(point).unblocked_at.load();
}

void write_watch::set_deadline(int64_t deadline_ms) {
  int64_t present = deadline_ms_.load();
  while ((present < 0 || deadline_ms < present) &&
         !deadline_ms_.compare_exchange_weak(present, deadline_ms)) {
  }
}

void write_watch::cut(write_point point) {
  point_state &state = at(point);
  if (state.cut.exchange(true)) return;
  const uint64_t one = 1;  // never read: the eventfd stays readable
  if (state.cut_fd >= 0) {
    ssize_t ignored = write(state.cut_fd, &one, sizeof one);
    (void)ignored;
  }
}

void write_watch::cut_blocked() {
  for (int i = 0; i < write_points; i++)
    if (points_[i].blocked_since.load() >= 0) cut(static_cast<write_point>(i));
}

bool write_watch::is_cut(write_point point) const {
  return at(point).cut.load();
}

int write_watch::cut_fd(write_point point) const {
  return at(point).cut_fd;
}

namespace {

// stdio's write of a buffer: all of it, or 0 (the stream's error flag).
ssize_t write_stdout(void *p_cookie, const char *p_bytes, size_t size) {
  auto &watch = *static_cast<write_watch *>(p_cookie);
  if (stdout_filter *p_filter = watch.stdout_filter_now()) {
    if (!p_filter->write_through(watch, p_bytes, size)) return 0;
    return static_cast<ssize_t>(size);
  }
  if (!watch.write_all(write_point::standard_output, STDOUT_FILENO, p_bytes, size))
    return 0;
  return static_cast<ssize_t>(size);
}

}  // namespace

bool route_stdout(write_watch &watch) {
  cookie_io_functions_t functions = {};
  functions.write = write_stdout;
  FILE *p_routed = fopencookie(&watch, "w", functions);
  if (p_routed == nullptr) return false;
  setvbuf(p_routed, nullptr, _IOLBF, BUFSIZ);
  fflush(stdout);
  stdout = p_routed;
  return true;
}

}  // namespace vq_watch
