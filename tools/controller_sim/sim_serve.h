// The simulator's serving of one connection: the frames it reads, the
// answers (built in, from a scenario, or replayed from a trace) written
// through the fault writer, and what every connection shares. The program
// around it parses the options and listens; a fuzzer feeds it a socket.
// Thread rules: serve() runs in a thread per connection; shared_world is
// shared by all of them and the accepting thread.
#ifndef SIM_SERVE_H
#define SIM_SERVE_H

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim_faults.h"
#include "sim_frames.h"
#include "sim_scripts.h"
#include "vq_frame_trace.h"
#include "vq_ip_util.h"

namespace sim {

struct options {
  std::string listen_address = "127.0.0.1";
  int port = VQ_SERVER_PORT;
  int rows = 100;
  int width = 64;
  int busy = 3;
  int busy_ms = 200;
  int bits = 0;                                 // of the 16-bit test pattern; 0: all 16
  uint32_t max_frame = sim::default_max_frame;  // a longer length field ends a client
  fault_settings faults;
  sim::scenario rules;                         // empty: the built-in answers
  std::vector<vq_record::trace_entry> replay;  // with replaying set
  bool replaying = false;
  double speed = 1;
};

class instrument;
class match_counts;

// The connections being served, so that Ctrl-C can end every one and wait
// for their threads.
class connection_set {
 public:
  void add(int conn) {
    std::lock_guard<std::mutex> hold(lock_);
    open_.insert(conn);
  }
  // The thread serving conn is done with it: closes it.
  void remove(int conn) {
    std::lock_guard<std::mutex> hold(lock_);
    open_.erase(conn);
    close(conn);
    if (open_.empty()) emptied_.notify_all();
  }
  // An outage: every connection is shut down, so that its reader returns as
  // after a close and its thread closes it: with a reset (no lingering, an
  // RST at the close) or a FIN.
  void drop_all(bool reset) {
    std::lock_guard<std::mutex> hold(lock_);
    const struct linger abort_at_close = {1, 0};
    for (int conn : open_) {
      if (reset)
        setsockopt(conn, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
      shutdown(conn, reset ? SHUT_RD : SHUT_RDWR);
    }
  }
  // Shuts every connection down, so that its reader returns as after a close,
  // and waits for the threads to finish, at most limit.
  void end_all(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    for (int conn : open_) shutdown(conn, SHUT_RDWR);
    emptied_.wait_for(hold, limit, [this] { return open_.empty(); });
  }

 private:
  std::mutex lock_;
  std::condition_variable emptied_;
  std::set<int> open_;
};

// Until when an outage a scenario began refuses new connections. The
// listening socket stops listening as the outage begins, in the thread that
// begins it: a connect in the moment before the accept loop looks again
// would otherwise be taken by the kernel's queue. It stops once: a second
// shutdown of a socket that no longer listens marks it shut for reading,
// and the connections it accepts later would inherit that.
class outage_clock {
 public:
  void begin(uint64_t ms) {
    until_ms_.store(steady_ms() + static_cast<int64_t>(ms));
    std::lock_guard<std::mutex> hold(lock_);
    stop_locked();
  }
  bool refusing() const { return steady_ms() < until_ms_.load(); }
  // The socket the accept loop listens on now, or -1.
  void listening_on(int listener) {
    std::lock_guard<std::mutex> hold(lock_);
    listener_ = listener;
    stopped_ = false;
  }
  // Has the socket follow the clock: stops it while an outage refuses,
  // listens again once it is over (also after one that began and ended
  // between two calls). Decided under the lock that the outage's start takes,
  // so that no call listens again while an outage refuses. False when the
  // socket refuses to listen again (the caller makes a new one). The
  // accepting thread, at each step.
  bool settle() {
    std::lock_guard<std::mutex> hold(lock_);
    if (listener_ < 0) return true;
    if (refusing()) {
      stop_locked();
      return true;
    }
    if (!stopped_) return true;
    if (listen(listener_, 8) != 0) return false;
    stopped_ = false;
    return true;
  }
  bool listening() {
    std::lock_guard<std::mutex> hold(lock_);
    return !stopped_;
  }

 private:
  void stop_locked() {
    if (listener_ < 0 || stopped_) return;
    shutdown(listener_, SHUT_RD);
    stopped_ = true;
  }
  static int64_t steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  std::atomic<int64_t> until_ms_{0};
  std::mutex lock_;
  int listener_ = -1;
  bool stopped_ = false;  // shut down for the outage, not listening again yet
};

// What every connection shares: the match counts, the connections and an
// outage in progress.
struct shared_world {
  shared_world();
  ~shared_world();
  std::unique_ptr<instrument> p_machine;  // the pins and moves every client sees
  std::unique_ptr<match_counts> p_counts;
  connection_set open;
  outage_clock outage;
  int clients = 0;  // accepted so far; the main thread's
};

// Reads the frames of one client on conn (client number, from 1) and has
// them answered, until the client leaves, the answers end the connection or
// the simulator stops. Returns how it ended; received and sent count the
// frames. The descriptor stays open.
std::string serve(int conn, const options &opts, shared_world &world, int number,
                  uint64_t &received, uint64_t &sent);

}  // namespace sim

#endif
