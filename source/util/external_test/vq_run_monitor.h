// What watches a run from outside, made from the options and the
// environment: the counters, the last image, systemd's notifier
// (NOTIFY_SOCKET) and the metrics server (--metrics). Without either nothing
// of it runs and no frame log counts.
#ifndef VQ_RUN_MONITOR_H
#define VQ_RUN_MONITOR_H

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vq_frame_log.h"
#include "vq_image_sink.h"
#include "vq_live_image.h"
#include "vq_run_watch.h"
#include "vq_service_notify.h"
#include "vq_tamsil_options.h"

namespace vq_metrics {
class metrics_server;
}

namespace vq_monitor {

// True in a build that serves --metrics (cpp-httplib found).
bool metrics_supported();

// Thread rules: the main thread makes, starts and stops it; the receiver and
// the console reach only watch, through the frame log that observe() adds.
class run_monitor {
 public:
  run_monitor();
  ~run_monitor();
  run_monitor(const run_monitor &) = delete;
  run_monitor &operator=(const run_monitor &) = delete;

  vq_run_watch::run_watch watch;
  vq_live::last_image last;
  std::unique_ptr<vq_live::live_sink> p_live;  // the page's image, with --metrics

  // Reads the environment and the options: whether anything watches. False
  // for a usage error (a token file that cannot be read, a build without the
  // server), its line on standard error. Main thread, first.
  bool configure(const vq_options::settings &opts, const char *p_argv0);
  bool active() const { return notify_.socket.size() > 0 || serve_; }

  // Where anything watches, the counters' frame log joins logs. Main
  // thread, before the workers.
  void observe(vq_log::frame_logs &logs);
  // Starts the notifier and binds the server; false, with its line on
  // standard error, for a server that cannot bind (a usage error). Main
  // thread, before the connection.
  bool start(const char *p_argv0);
  // STOPPING=1 and the server's end. Main thread, as the run ends.
  void stop();

 private:
  void tick_until_stopped();

  vq_notify::notify_settings notify_;
  std::thread ticker_;    // stamps the last frame's time: the receiver reads no clock
  std::mutex tick_lock_;  // guards ticker_stop_
  std::condition_variable tick_wake_;
  bool ticker_stop_ = false;
  bool serve_ = false;
  vq_options::settings opts_;
  std::string token_;
  std::unique_ptr<vq_notify::notifier> p_notifier_;
  std::unique_ptr<vq_metrics::metrics_server> p_server_;
};

}  // namespace vq_monitor

#endif
