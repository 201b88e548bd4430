// --metrics ADDRESS:PORT: a read-only HTTP server beside the run (cpp-httplib
// from Debian's packages). GET /metrics: the counters in Prometheus's text
// format; GET /: a small page of the run that reloads itself; GET
// /image/last.png: the last complete image; GET /image/N.png: page N of the
// run's stack. Only loopback addresses unless
// --metrics-token FILE is given, whose token every request then carries
// (Authorization: Bearer). Its threads read the run's counters and never
// wait on the run; a client that stops reading is dropped at a bound.
#ifndef VQ_METRICS_SERVER_H
#define VQ_METRICS_SERVER_H

#include <memory>
#include <string>

#include "vq_live_image.h"
#include "vq_run_watch.h"

namespace vq_metrics {

constexpr int write_timeout_s = 2;  // a client that stops reading is dropped after this
constexpr int read_timeout_s = 5;   // and one that sends its request no faster
constexpr int server_threads = 2;   // requests served at once
constexpr int page_refresh_s = 1;   // the live page reloads this often
constexpr size_t token_max_bytes = 4096;

// Where to serve: an IPv4 address in dotted form and a port.
struct endpoint {
  std::string address;
  int port = 0;
};

// The token in the file at p_path: its first line, without blanks at its end;
// false with the reason in error (unreadable, empty, too long). Main thread.
bool read_token(const char *p_path, std::string &token, std::string &error);

// The HTML of the live page for watch at now_ms. Any thread.
std::string live_page(const vq_run_watch::run_watch &watch, int64_t now_ms);

// Where GET /image/N.png finds page N: the run's --stack (empty: none).
struct stack_pages {
  std::string path;
  vq_codec::sample_format pixel = vq_codec::sample_format::u8;
  int bits = 0;
};

class server_impl;

// The server. Thread rules: the main thread starts and stops it; its own
// threads read watch and image, which outlive it.
class metrics_server {
 public:
  metrics_server(const vq_run_watch::run_watch &watch, const vq_live::last_image &image,
                 std::string token, stack_pages pages = {});
  ~metrics_server();
  metrics_server(const metrics_server &) = delete;
  metrics_server &operator=(const metrics_server &) = delete;
  // Binds where and starts serving; false with the reason in error.
  bool start(const endpoint &where, std::string &error);
  // Stops serving and joins its threads; bounded by write_timeout_s.
  void stop();

 private:
  std::unique_ptr<server_impl> p_impl_;
};

}  // namespace vq_metrics

#endif
