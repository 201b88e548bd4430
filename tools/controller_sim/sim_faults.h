// The simulator's log and the one way frames leave it: the network faults
// the options and a scenario's steps put on what it writes (latency, jitter,
// bandwidth, cut, split and gathered frames, resets and closes after N
// frames), on one connection at a time.
// Thread rules: a frame_writer belongs to one connection; its thread and
// the thread that streams its long answers may call it at once (each frame
// is written whole under its lock); the log may be written from any thread.
#ifndef SIM_FAULTS_H
#define SIM_FAULTS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>

namespace sim {

// ---- Network faults for every connection -----------------------------------

// What the fault options ask of every connection.
struct fault_settings {
  uint64_t latency_ms = 0, jitter_ms = 0;     // before each frame sent
  uint64_t bandwidth = 0;                     // bytes a second, 0: no cap
  uint64_t reset_after = 0, close_after = 0;  // frames sent, 0: never
  uint64_t slow_close_ms = 0;                 // before the simulator closes
  double fault_rate = 0;                      // a share of the frames
  std::string fault = "cut";                  // what happens to them
  uint64_t seed = 1;
};

constexpr uint64_t bandwidth_slices = 20;  // a second's bytes go in this many writes

// Set by Ctrl-C, read by every thread; a lock-free atomic is safe in a handler.
extern std::atomic<bool> stop_requested;

// The connection a serving thread logs for: "[3 127.0.0.1:40312] ". Each
// connection has a thread of its own, so the thread's own copy names it;
// empty on the main thread.
extern thread_local std::string log_prefix;

// One line of the log on standard error, with the connection it is about.
[[gnu::format(printf, 1, 2)]] void log_line(const char *p_format, ...);

// A client's or the simulator's frame in the log: its direction, type and
// payload (the first bytes, in the trace's escapes).
void log_frame(const char *p_dir, int type, const char *p_data, int len);

// A payload for the log, in the trace's escapes; the quote that ends it in
// the log line is escaped too (\x22), so the text reads back exactly.
std::string printable(const char *p_data, int len);

// The wait before a frame sent, in ms: the latency give or take the jitter,
// as a draw (any number) picks it, never below 0. Pure.
uint64_t latency_of(const fault_settings &faults, uint64_t draw);

// Writes frames to one connection: encodes them, applies the scenario's
// faults to the next frame (cut, split, together), writes, and logs each
// frame once. The first failed write ends the connection's output: it is
// logged once and nothing more is written. A frame's writes (and their
// faults' pauses) hold the writer's lock, so frames from two threads never
// interleave.
class frame_writer {
 public:
  // faults apply to every frame; number seeds the connection's own draws.
  frame_writer(int conn, fault_settings faults, int number)
      : conn_(conn),
        faults_(faults),
        draws_(faults.seed + static_cast<uint64_t>(number)) {}
  bool alive() const { return alive_.load() && !stop_requested; }
  // A frame; false once the connection is gone (or the simulator stops).
  bool frame(unsigned char type, const std::string &payload);
  // Bytes as they are (a raw length field, a recorded cut frame).
  bool raw(const std::string &bytes);
  // Ends the output after the next write of cut bytes; the connection closes.
  void cut_next(size_t bytes);
  void split_next(uint64_t bytes, uint64_t ms);
  void gather_next(uint64_t frames);
  // Writes frames gathered by gather_next that are still held.
  bool flush();
  // Waits ms, watching for the client to leave and for Ctrl-C; false then.
  // Holds no lock.
  bool pause(uint64_t ms);
  // Nothing more is written and a pause ends at once: the connection ends.
  void stop() { alive_.store(false); }
  uint64_t frames_sent() const { return frames_sent_.load(); }
  // Changes the faults of the frames still to come, under the lock.
  void change_faults(const std::function<void(fault_settings &)> &change);
  fault_settings faults();

 private:
  bool raw_locked(const std::string &bytes);
  bool write_out(const std::string &bytes);
  bool send_all(const char *p_bytes, size_t count);

  bool apply_faults();
  bool end_after_frames();

  int conn_;
  fault_settings faults_;  // the options', changed by scenario steps for this connection
  uint64_t slice_left_ = 0;  // --bandwidth: bytes the current slice still takes
  std::mt19937_64 draws_;    // the connection's own, so that a seed replays its faults
  std::mutex lock_;          // one frame's writes at a time
  std::atomic<bool> alive_{true};
  std::atomic<uint64_t> frames_sent_{0};
  int64_t cut_after_ = -1;  // bytes of the next write, then close
  uint64_t split_bytes_ = 0, split_ms_ = 0;
  uint64_t together_left_ = 0;
  std::string batch_;
};

}  // namespace sim

#endif
