// The run's watchers, started and stopped around the connections.
#include "vq_run_monitor.h"

#include <cstdio>

#include "vq_clock.h"

#ifdef VQ_HAVE_METRICS
#include "vq_metrics_server.h"
#endif

namespace vq_metrics {
#ifndef VQ_HAVE_METRICS
// Runs what watches a run from outside: a ticker thread that stamps the last frame's time, the
// systemd notifier and, where built in, the metrics server, all working on one run_watch.
// configure() decides whether anything watches, observe() and start() go by its result, and stop()
// ends what was started. In a build without the server this empty class completes the type, which
// the unique_ptr member needs to destroy it.
class metrics_server {};
#endif
}  // namespace vq_metrics

namespace vq_monitor {

bool metrics_supported() {
#ifdef VQ_HAVE_METRICS
  return true;
#else
  return false;
#endif
}

run_monitor::run_monitor() = default;
run_monitor::~run_monitor() {
  // A std::thread destroyed while still joinable ends the program, so the ticker is joined here on
  // every path, also after a failed start().
  stop();
}

bool run_monitor::configure(const vq_options::settings &opts, const char *p_argv0) {
  notify_ = vq_notify::from_environment();
  opts_ = opts;
  serve_ = !opts.metrics_address.empty();
  watch.version = VQ_VERSION;
  watch.stacked = opts.p_stack_path != nullptr;
  if (!serve_) return true;
  p_live = std::make_unique<vq_live::live_sink>(last, opts.pixel, opts.bits);
  watch.p_live = p_live.get();
  if (!metrics_supported()) {
    fprintf(stderr, "%s: --metrics: this build serves no metrics (no cpp-httplib)\n",
            p_argv0);
    return false;
  }
#ifdef VQ_HAVE_METRICS
  std::string error;
  if (opts.p_metrics_token &&
      !vq_metrics::read_token(opts.p_metrics_token, token_, error)) {
    fprintf(stderr, "%s: cannot read the metrics token '%s': %s\n", p_argv0,
            opts.p_metrics_token, error.c_str());
    return false;
  }
#endif
  return true;
}

void run_monitor::observe(vq_log::frame_logs &logs) {
  if (active()) logs.add(vq_run_watch::make_watch_log(watch));
}

void run_monitor::tick_until_stopped() {
  std::unique_lock<std::mutex> hold(tick_lock_);
  while (!ticker_stop_) {
    watch.tick(vq_clock::now_ms());
    // The lock is released only during the wait, and the predicate is tested before sleeping, so a
    // stop set during a tick is not missed.
    tick_wake_.wait_for(hold, std::chrono::milliseconds(vq_run_watch::run_watch::tick_ms),
                        [this] { return ticker_stop_; });
  }
}

bool run_monitor::start(const char *p_argv0) {
  if (active()) {
    try {
      ticker_ = std::thread([this] { tick_until_stopped(); });
    } catch (const std::system_error &) {
      // Not fatal: the run goes on without regular stamps of the last frame. Only a metrics server
      // that fails to start makes start() return false.
      fprintf(stderr, "%s: cannot start the ticker thread\n", p_argv0);
    }
  }
  if (!notify_.socket.empty()) {
    p_notifier_ = std::make_unique<vq_notify::notifier>(notify_, watch);
    if (!p_notifier_->start())
      fprintf(stderr, "%s: cannot start the notifier thread\n", p_argv0);
  }
#ifdef VQ_HAVE_METRICS
  if (!serve_) return true;
  vq_metrics::stack_pages pages{.path = opts_.p_stack_path ? opts_.p_stack_path : "",
                                .pixel = opts_.pixel,
                                .bits = opts_.bits};
  p_server_ = std::make_unique<vq_metrics::metrics_server>(watch, last, token_, pages);
  std::string error;
  if (!p_server_->start({opts_.metrics_address, opts_.metrics_port}, error)) {
    fprintf(stderr, "%s: cannot serve metrics on %s:%d: %s\n", p_argv0,
            opts_.metrics_address.c_str(), opts_.metrics_port, error.c_str());
    return false;
  }
#else
  (void)p_argv0;
#endif
  return true;
}

void run_monitor::stop() {
  if (ticker_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(tick_lock_);
      ticker_stop_ = true;
    }
    tick_wake_.notify_all();
    ticker_.join();
    // Counts frames that came after the ticker's last round. It follows the join, so that two
    // threads never tick at once.
    watch.tick(vq_clock::now_ms());
  }
  if (p_notifier_) p_notifier_->stop();
#ifdef VQ_HAVE_METRICS
  if (p_server_) p_server_->stop();
#endif
  p_server_.reset();
}

}  // namespace vq_monitor
