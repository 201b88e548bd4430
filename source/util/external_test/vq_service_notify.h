// systemd's notify protocol (Type=notify): datagrams of "KEY=value" lines to
// the socket that NOTIFY_SOCKET names. READY=1 once the session is open,
// STATUS= a short line of the run when it changes (at most once a second),
// WATCHDOG=1 at half of WATCHDOG_USEC only while the run progresses, and
// STOPPING=1 as the run ends. Without NOTIFY_SOCKET nothing is sent.
#ifndef VQ_SERVICE_NOTIFY_H
#define VQ_SERVICE_NOTIFY_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "vq_run_watch.h"

namespace vq_notify {

constexpr int64_t status_interval_ms = 1000;  // STATUS= at most this often
constexpr int64_t step_ms = 100;              // the notifier looks this often at most

// What the environment asks for: the socket (empty: none) and the watchdog's
// period in ms (0: none). Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID
// (a watchdog meant for another process is not ours). Main thread.
struct notify_settings {
  std::string socket;
  int64_t watchdog_ms = 0;
};
notify_settings from_environment();

// Sends text as one datagram to socket (a path, or @name in the abstract
// namespace), without waiting. False when it could not be sent. Any thread.
bool send_notify(const std::string &socket, std::string_view text);

// The notifier's thread. Thread rules: start and stop from the main thread;
// the thread reads watch only.
class notifier {
 public:
  notifier(notify_settings settings, const vq_run_watch::run_watch &watch)
      : settings_(std::move(settings)), watch_(watch) {}
  notifier(const notifier &) = delete;
  notifier &operator=(const notifier &) = delete;
  ~notifier() { stop(); }

  // Starts the thread where a socket is given; false when it cannot start.
  bool start();
  // Ends the thread and sends STOPPING=1. Once; later calls do nothing.
  void stop();

 private:
  void run();
  void step(int64_t now);

  notify_settings settings_;
  const vq_run_watch::run_watch &watch_;
  std::thread thread_;
  std::mutex lock_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  bool stopped_ = false;  // the main thread's
  // The thread's own.
  bool ready_sent_ = false;
  std::string last_status_;
  int64_t next_status_ms_ = 0;
  int64_t next_ping_ms_ = 0;
};

}  // namespace vq_notify

#endif
