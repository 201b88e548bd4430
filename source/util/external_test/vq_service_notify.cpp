// The notify datagrams and the thread that decides when each is due.
#include "vq_service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vq_clock.h"

namespace vq_notify {

namespace {

// A decimal number of the whole text, or -1.
int64_t number_of(const char *p_text) {
  if (!p_text || !*p_text) return -1;
  int64_t n = 0;
  for (const char *p = p_text; *p; p++) {
    // The bound is tested before the multiplication, so n * 10 + 9 always fits in int64_t; digit
    // strings close to INT64_MAX are refused along with those past it.
    if (*p < '0' || *p > '9' || n > INT64_MAX / 10 - 9) return -1;
    n = n * 10 + (*p - '0');
  }
  return n;
}

}  // namespace

notify_settings from_environment() {
  notify_settings settings;
  const char *p_socket = getenv("NOTIFY_SOCKET");
  if (!p_socket || !*p_socket) return settings;
  settings.socket = p_socket;
  const int64_t usec = number_of(getenv("WATCHDOG_USEC"));
  const char *p_pid = getenv("WATCHDOG_PID");
  // An unset WATCHDOG_PID counts as ours; one that is no number gives -1, which equals no process
  // id, so the watchdog stays off.
  const bool ours = !p_pid || number_of(p_pid) == static_cast<int64_t>(getpid());
  // 0 means no watchdog, so a period under a millisecond becomes 1: 500 us gives 1, 30000000 us
  // gives 30000.
  if (usec > 0 && ours) settings.watchdog_ms = usec / 1000 > 0 ? usec / 1000 : 1;
  return settings;
}

bool send_notify(const std::string &socket, std::string_view text) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (socket.empty() || socket.size() >= sizeof address.sun_path) return false;
  memcpy(address.sun_path, socket.data(), socket.size());
  // An abstract name begins with a NUL byte and has no terminator, so the length below counts just
  // the name's own bytes; zeros after it would name another socket.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const ssize_t sent = sendto(fd, text.data(), text.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr *>(&address), length);
  // close() may change errno, and the caller should see sendto's.
  const int saved = errno;
  close(fd);
  errno = saved;
  return sent == static_cast<ssize_t>(text.size());
}

bool notifier::start() {
  if (settings_.socket.empty()) return true;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error &) {
    return false;
  }
  return true;
}

void notifier::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (settings_.socket.empty()) return;
  {
    // Set under the lock, so the change cannot fall between run()'s test of stopping_ and its
    // wait, where the wake-up would be lost.
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // After the join this thread may use the notifier thread's own fields without a lock.
  step(vq_clock::now_ms());  // READY=1 of a session too short for the thread to see
  send_notify(settings_.socket, "STOPPING=1\nSTATUS=" + vq_run_watch::status_line(
                                                            watch_, vq_clock::now_ms()));
}

void notifier::run() {
  std::unique_lock<std::mutex> hold(lock_);
  while (!stopping_) {
    // The lock is released during the step, so stop() never waits for a send to set its flag.
    hold.unlock();
    step(vq_clock::now_ms());
    hold.lock();
    int64_t wait_ms = step_ms;
    // A quarter of the period keeps pings, due each half period, on time: 200 ms waits 50, while
    // 1000 ms keeps step_ms.
    if (settings_.watchdog_ms > 0 && settings_.watchdog_ms / 4 < wait_ms)
      wait_ms = settings_.watchdog_ms / 4 > 0 ? settings_.watchdog_ms / 4 : 1;
    wake_.wait_for(hold, std::chrono::milliseconds(wait_ms),
                   [this] { return stopping_; });
  }
}

// What is due at now: READY=1 once the session is open, the status line when
// it changed, the watchdog's ping while the run progresses.
void notifier::step(int64_t now) {
  std::string message;
  if (!ready_sent_ && watch_.session_open.load()) {
    ready_sent_ = true;
    message += "READY=1\n";
  }
  if (ready_sent_ && now >= next_status_ms_) {
    const std::string status = vq_run_watch::status_line(watch_, now);
    if (status != last_status_) message += "STATUS=" + status + "\n";
    last_status_ = status;
    next_status_ms_ = now + status_interval_ms;
  }
  const int64_t period = settings_.watchdog_ms;
  if (period > 0 && now >= next_ping_ms_) {
    // Moves on even when no ping goes out, so a stalled run is judged again only half a period
    // later.
    next_ping_ms_ = now + period / 2;
    if (vq_run_watch::progressing(watch_, now, period)) message += "WATCHDOG=1\n";
  }
  if (message.empty()) return;
  message.pop_back();
  send_notify(settings_.socket, message);
}

}  // namespace vq_notify
