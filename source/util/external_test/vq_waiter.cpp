// The one wait loop step: poll, count a step that ran out, drain the wake-up.
#include "vq_waiter.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "vq_clock.h"

namespace vq_wait {

int64_t waiter::ms_left() const {
  if (deadline_ms_ < 0) return -1;
  const int64_t left = deadline_ms_ - vq_clock::now_ms();
  return left > 0 ? left : 0;
}

void waiter::drain_wake() const {
  char bytes[64];
  while (wake_fd_ >= 0 && read(wake_fd_, bytes, sizeof bytes) > 0) {
  }
}

step_end waiter::step(int fd, short events) {
  const int64_t left = ms_left();
  if (left == 0) return step_end::deadline;
  const int step_ms = pace_.step_ms;
  const int timeout = left < 0 || left > step_ms ? step_ms : static_cast<int>(left);
  // The descriptor first, so that an event on it is seen whatever woke.
  struct pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
  struct pollfd *p_first = fd >= 0 ? fds : fds + 1;
  const nfds_t count = (fd >= 0 ? 1 : 0) + (wake_fd_ >= 0 ? 1 : 0);
  const int n = poll(p_first, count, timeout);
  const int poll_errno = errno;
  if (drain_) drain_wake();
  if (n < 0 && poll_errno != EINTR) {
    errno = poll_errno;
    return step_end::failed;
  }
  if (n > 0 && fd >= 0 && fds[0].revents != 0) return step_end::ready;
  if (n > 0) return step_end::woken;
  if (n == 0 && timeout == step_ms) pace_.steps_over.fetch_add(1);
  return step_end::step_over;
}

}  // namespace vq_wait
