// controller_sim: a small stand-in for the instrument controller. It listens
// on a loopback address, serves every client at once (a thread each) and
// answers each command frame the way a plausible instrument would, logging
// every frame on stderr. A scenario file overrides answers and injects
// faults; a frame trace can be replayed instead.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim_frames.h"
#include "sim_scripts.h"
#include "vq_frame_trace.h"
#include "vq_ip_util.h"

namespace {

const char usage_text[] =
    "usage: controller_sim [--listen ADDR] [--port N] [--rows N] [--width N] [--busy N]\n"
    "                      [--busy-ms N] [--bits N] [--max-frame N] [fault options]\n"
    "                      [--scenario FILE | --replay TRACE [--speed X]]\n"
    "Plays the instrument controller for vq_tamsil_external over TCP.\n"
    "  --listen ADDR   IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N        TCP port (default 8086)\n"
    "  --rows N        image rows sent for 'i' (default 100)\n"
    "  --width N       bytes per image row, 1 to 3069 (default 64)\n"
    "  --busy N        busy frames sent before a move completes (default 3)\n"
    "  --busy-ms N     milliseconds between busy frames (default 200)\n"
    "  --bits N        16-bit test images span 0 to 2^N-1, like an N-bit camera (1-16)\n"
    "  --max-frame N   a client's length field above N bytes ends it (default 16 MiB)\n"
    "Network faults, for every connection:\n"
    "  --latency MS[:JITTER]  wait MS (give or take JITTER) before each frame sent\n"
    "  --bandwidth BYTES      send at most BYTES a second, frames cut across writes\n"
    "  --reset-after N        reset the connection after N frames sent\n"
    "  --close-after N        close the connection after N frames sent\n"
    "  --slow-close MS        wait MS before the simulator closes a connection\n"
    "  --fault-rate P         a share P (0 to 1) of the frames meets --fault\n"
    "  --fault NAME           cut (the default), reset or delay (1 s)\n"
    "  --seed S               the draws of --fault-rate and --latency (default 1)\n"
    "  --scenario FILE answer and misbehave as the rules in FILE say (there\n"
    "                  'timelapse N MS' starts an image every MS, a camera's period)\n"
    "  --replay TRACE  play the controller's side of a trace of vq_tamsil_external\n"
    "  --speed X       replay X times as fast (default 1; 0: no pauses); with --replay\n"
    "  -h, --help      show this text\n"
    "  -V, --version   show the version\n"
    "Serves every client at once; ends on Ctrl-C.\n";

constexpr int logged_payload_max = 120;   // bytes of a payload the log shows
constexpr uint64_t pause_slice_ms = 100;  // the longest a pause goes unwatched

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
constexpr size_t frame_header_size = 4;    // a frame's length field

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

// Set by Ctrl-C, read by every thread; a lock-free atomic is safe in a handler.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_signal(int) {
  const int saved = errno;
  stop_requested.store(true);
  errno = saved;
}

// A payload for the log, in the trace's escapes; the quote that ends it in
// the log line is escaped too (\x22), so the text reads back exactly.
std::string printable(const char *p_data, int len) {
  const int shown = len < logged_payload_max ? len : logged_payload_max;
  std::string out;
  for (const char c : vq_record::trace_escape(std::string_view(p_data, shown)))
    out += c == '"' ? std::string("\\x22") : std::string(1, c);
  if (len > logged_payload_max) out += "...";
  return out;
}

// The connection a serving thread logs for: "[3 127.0.0.1:40312] ". Each
// connection has a thread of its own, so the thread's own copy names it;
// empty on the main thread.
thread_local std::string log_prefix;

// One line of the log on standard error, with the connection it is about.
[[gnu::format(printf, 1, 2)]] void log_line(const char *p_format, ...) {
  char text[1024];
  va_list args;
  va_start(args, p_format);
  vsnprintf(text, sizeof text, p_format, args);
  va_end(args);
  fprintf(stderr, "controller_sim: %s%s", log_prefix.c_str(), text);
}

void log_frame(const char *p_dir, int type, const char *p_data, int len) {
  log_line("%s type '%c' (0x%02x), %d payload bytes \"%s\"\n", p_dir,
           type >= 0x20 && type < 0x7F ? type : '?', type & 0xFF, len,
           printable(p_data, len).c_str());
}

// One frame as bytes: the length field, the type, the payload.
std::string frame_bytes(unsigned char type, const std::string &payload) {
  const uint32_t field = htonl(static_cast<uint32_t>(payload.size()) + 1u);
  std::string out(reinterpret_cast<const char *>(&field), sizeof field);
  out.push_back(static_cast<char>(type));
  return out + payload;
}

// ---- The one way frames leave the simulator ------------------------------------

// Writes frames to one connection: encodes them, applies the scenario's
// faults to the next frame (cut, split, together), writes, and logs each
// frame once. The first failed write ends the connection's output: it is
// logged once and nothing more is written.
class frame_writer {
 public:
  // faults apply to every frame; number seeds the connection's own draws.
  frame_writer(int conn, fault_settings faults, int number)
      : conn_(conn),
        faults_(faults),
        draws_(faults.seed + static_cast<uint64_t>(number)) {}
  bool alive() const { return alive_ && !stop_requested; }
  // A frame; false once the connection is gone (or the simulator stops).
  bool frame(unsigned char type, const std::string &payload);
  // Bytes as they are (a raw length field, a recorded cut frame).
  bool raw(const std::string &bytes);
  // Ends the output after the next write of cut bytes; the connection closes.
  void cut_next(size_t bytes) { cut_after_ = static_cast<int64_t>(bytes); }
  void split_next(uint64_t bytes, uint64_t ms) {
    split_bytes_ = bytes;
    split_ms_ = ms;
  }
  void gather_next(uint64_t frames) { together_left_ = frames; }
  // Writes frames gathered by gather_next that are still held.
  bool flush();
  // Waits ms, watching for the client to leave and for Ctrl-C; false then.
  bool pause(uint64_t ms);
  uint64_t frames_sent() const { return frames_sent_; }
  fault_settings &faults() { return faults_; }

 private:
  bool write_out(const std::string &bytes);
  bool send_all(const char *p_bytes, size_t count);

  bool apply_faults();
  bool end_after_frames();

  int conn_;
  fault_settings faults_;  // the options', changed by scenario steps for this connection
  uint64_t slice_left_ = 0;  // --bandwidth: bytes the current slice still takes
  std::mt19937_64 draws_;    // the connection's own, so that a seed replays its faults
  bool alive_ = true;
  uint64_t frames_sent_ = 0;
  int64_t cut_after_ = -1;  // bytes of the next write, then close
  uint64_t split_bytes_ = 0, split_ms_ = 0;
  uint64_t together_left_ = 0;
  std::string batch_;
};

// The latency before a frame and the fault a share of the frames draw.
bool frame_writer::apply_faults() {
  uint64_t wait = faults_.latency_ms;
  if (faults_.jitter_ms > 0) {
    const uint64_t draw = draws_() % (2 * faults_.jitter_ms + 1);  // -jitter to +jitter
    wait = wait + draw >= faults_.jitter_ms ? wait + draw - faults_.jitter_ms : 0;
  }
  if (wait > 0 && !pause(wait)) return false;
  if (faults_.fault_rate <= 0 ||
      std::uniform_real_distribution<double>(0, 1)(draws_) >= faults_.fault_rate)
    return true;
  log_line("a %s fault hits the next frame\n", faults_.fault.c_str());
  if (faults_.fault == "delay") return pause(1000);
  if (faults_.fault == "reset") {
    const struct linger abort_at_close = {1, 0};
    setsockopt(conn_, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
    alive_ = false;
    return false;
  }
  cut_next(frame_header_size);  // cut: its length field only, then the close
  return true;
}

// --close-after and --reset-after: the connection ends after N frames sent.
bool frame_writer::end_after_frames() {
  const bool reset = faults_.reset_after > 0 && frames_sent_ >= faults_.reset_after;
  const bool close = faults_.close_after > 0 && frames_sent_ >= faults_.close_after;
  if (!reset && !close) return true;
  log_line("ends the connection by %s after %llu frames\n", reset ? "a reset" : "a close",
           static_cast<unsigned long long>(frames_sent_));
  if (reset) {
    const struct linger abort_at_close = {1, 0};
    setsockopt(conn_, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
  }
  alive_ = false;
  return false;
}

bool frame_writer::frame(unsigned char type, const std::string &payload) {
  if (!alive() || !apply_faults()) return false;
  frames_sent_++;
  log_frame("sends", type, payload.data(), static_cast<int>(payload.size()));
  return raw(frame_bytes(type, payload)) && end_after_frames();
}

bool frame_writer::raw(const std::string &bytes) {
  if (!alive()) return false;
  if (together_left_ == 0) return write_out(bytes);
  batch_ += bytes;
  if (--together_left_ > 0) return true;
  return write_out(std::exchange(batch_, std::string()));
}

bool frame_writer::flush() {
  together_left_ = 0;
  return batch_.empty() || write_out(std::exchange(batch_, std::string()));
}

// With --bandwidth a second's bytes go in slices a twentieth of a second
// apart, counted across frames: a frame smaller than a slice waits for the
// slice's room like any other.
bool frame_writer::send_all(const char *p_bytes, size_t count) {
  const uint64_t slice = std::max<uint64_t>(1, faults_.bandwidth / bandwidth_slices);
  while (count > 0) {
    size_t piece = count;
    if (faults_.bandwidth > 0) {
      if (slice_left_ == 0) {
        if (!pause(1000 / bandwidth_slices)) return false;
        slice_left_ = slice;
      }
      piece = static_cast<size_t>(std::min<uint64_t>(count, slice_left_));
    }
    const ssize_t n = send(conn_, p_bytes, piece, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR && !stop_requested) continue;
    if (n <= 0) {
      if (alive_)
        log_line("the client is gone (%s): nothing more is sent to it\n",
                 n < 0 ? strerror(errno) : "no progress");
      alive_ = false;
      return false;
    }
    p_bytes += n;
    count -= static_cast<size_t>(n);
    if (faults_.bandwidth > 0) slice_left_ -= std::min<uint64_t>(slice_left_, n);
  }
  return true;
}

// One frame (or a batch) out, cut or split when a step asked for it.
bool frame_writer::write_out(const std::string &bytes) {
  if (cut_after_ >= 0) {
    const size_t keep = std::min(bytes.size(), static_cast<size_t>(cut_after_));
    log_line("cuts the frame after %zu of its %zu bytes\n", keep, bytes.size());
    send_all(bytes.data(), keep);
    alive_ = false;  // a cut closes the connection
    return false;
  }
  if (split_bytes_ == 0) return send_all(bytes.data(), bytes.size());
  const uint64_t piece_bytes = std::exchange(split_bytes_, 0);
  for (size_t at = 0; at < bytes.size(); at += piece_bytes) {
    if (at > 0 && !pause(split_ms_)) return false;
    const size_t piece = std::min<size_t>(piece_bytes, bytes.size() - at);
    if (!send_all(bytes.data() + at, piece)) return false;
  }
  return true;
}

bool frame_writer::pause(uint64_t ms) {
  while (ms > 0 && alive()) {
    const uint64_t slice = std::min(ms, pause_slice_ms);
    struct pollfd p = {conn_, POLLRDHUP, 0};
    if (poll(&p, 1, static_cast<int>(slice)) > 0 &&
        (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      log_line("the client left: its answer ends here\n");
      alive_ = false;
    }
    ms -= slice;
  }
  return alive();
}

// The ms from now until offset_ms after start, 0 when that has passed.
uint64_t ms_until(std::chrono::steady_clock::time_point start, uint64_t offset_ms) {
  const auto due = start + std::chrono::milliseconds(offset_ms);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      due - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<uint64_t>(left.count()) : 0;
}

// Sends an image of the test pattern: its header h, height rows R of width
// samples, and r; false once the connection is gone.
bool send_test_image(frame_writer &out, int width, int height, sim::sample_format format,
                     int bits = 0) {
  const std::string name = vq_codec::sample_format_name(format);
  if (!out.frame('h', "snap-shot " + std::to_string(width) + "x" +
                          std::to_string(height) +
                          (format == sim::sample_format::u8 ? "" : " " + name)))
    return false;
  for (int y = 0; y < height; y++)
    if (!out.frame('R', sim::test_pattern_row(width, height, y, format, bits)))
      return false;
  return out.frame('r', std::to_string(height) + " rows");
}

// ---- Answerers: one each for built-in answers, a scenario and a replay ---------

// Answers the commands of one connection. answer() returns false once the
// connection is to end (the client asked, the script closed it, it is gone).
class answerer {
 public:
  virtual ~answerer() = default;
  virtual bool opening() { return true; }  // before the first command
  virtual bool answer(int type, const std::string &args) = 0;
};

// The one instrument every client drives: a move in progress and the pins'
// potentials are the simulator's, not a connection's. Thread rules: any
// thread; each call takes the lock.
class instrument {
 public:
  static constexpr int pin_count = 4;
  // A move of what begins (true) or ends.
  void moving(const std::string &what, bool begins) {
    std::lock_guard<std::mutex> hold(lock_);
    if (begins) moves_.push_back(what);
    if (!begins) moves_.erase(std::find(moves_.begin(), moves_.end(), what));
  }
  // What is moving now, for a state line: ", z-stage moving"; "" when nothing.
  std::string moves() {
    std::lock_guard<std::mutex> hold(lock_);
    std::string text;
    for (const std::string &what : moves_) text += ", " + what + " moving";
    return text;
  }
  // e PIN POTENTIAL: pins 1 to pin_count, potentials -, + or z.
  void set_pin(const std::string &args) {
    const std::vector<std::string> words = sim::split_words(args);
    if (words.size() < 2 || (words[1] != "-" && words[1] != "+" && words[1] != "z"))
      return;
    const int pin = atoi(words[0].c_str());
    std::lock_guard<std::mutex> hold(lock_);
    if (pin >= 1 && pin <= pin_count) pins_[pin - 1] = words[1];
  }
  std::string pin(int number) {
    std::lock_guard<std::mutex> hold(lock_);
    return pins_[number - 1];
  }

 private:
  std::mutex lock_;
  std::vector<std::string> moves_;
  std::string pins_[pin_count] = {"z", "z", "z", "z"};
};

// The simulator's own answers, as a table of rows.
class builtin_answerer final : public answerer {
 public:
  builtin_answerer(frame_writer &out, const options &opts, instrument &shared)
      : out_(out), opts_(opts), instrument_(shared) {}
  bool answer(int type, const std::string &args) override;

 private:
  struct row;
  using handler = bool (builtin_answerer::*)(const row &, const std::string &args);
  struct row {
    char type;
    handler handle;
    const char *text = "";   // the reply's text; % stands for the arguments
    const char *state = "";  // a state line after it, if any
  };
  static const row rows[];

  bool open_session(const row &, const std::string &args);
  bool reply(const row &r, const std::string &args);
  bool sensors(const row &, const std::string &args);
  bool image(const row &, const std::string &args);
  bool move(const row &r, const std::string &args);
  bool nothing(const row &, const std::string &) { return true; }
  bool quit(const row &, const std::string &) { return false; }
  bool end_message(const row &, const std::string &);
  bool pins(const row &, const std::string &);
  bool done(const row &r, const std::string &args);
  bool not_yet(const row &r, const std::string &args);

  bool state(const row &, const std::string &);
  bool set_pin(const row &, const std::string &args);

  frame_writer &out_;
  const options &opts_;
  instrument &instrument_;
  unsigned counter_ = 0;
};

// The type of a row's reply is the command's own, unless its text starts
// with "T:" (for example "s:" for a state line).
const builtin_answerer::row builtin_answerer::rows[] = {
    {'o', &builtin_answerer::open_session},
    {'s', &builtin_answerer::state},
    {'g', &builtin_answerer::sensors},
    {'i', &builtin_answerer::image},
    {'x', &builtin_answerer::move, "xy-table"},
    {'y', &builtin_answerer::move, "xy-table and z-stage"},
    {'z', &builtin_answerer::move, "z-stage"},
    {'e', &builtin_answerer::set_pin},  // the console does not wait for an answer
    {'q', &builtin_answerer::quit},
    {'Q', &builtin_answerer::end_message},
    {'d', &builtin_answerer::pins},
    {'l', &builtin_answerer::reply, "sensor %: 12 readings, last 517", "done"},
    {'m', &builtin_answerer::reply, "measurement fluorescence: sensors 1 2",
     "1 measurement"},
    {'S', &builtin_answerer::reply, "synchronized to %", "synchronized"},
    {'t', &builtin_answerer::reply, "test program % ran", "done"},
    {'a', &builtin_answerer::done},
    {'C', &builtin_answerer::done},
    {'c', &builtin_answerer::done},
    {'n', &builtin_answerer::done},
    {'p', &builtin_answerer::done},
    {'T', &builtin_answerer::done},
    {'u', &builtin_answerer::done},
    {'v', &builtin_answerer::done},
    {'B', &builtin_answerer::not_yet},
    {'E', &builtin_answerer::not_yet},
    {'G', &builtin_answerer::not_yet},
    {'L', &builtin_answerer::not_yet},
    {'r', &builtin_answerer::not_yet},
};

bool builtin_answerer::answer(int type, const std::string &args) {
  for (const row &r : rows)
    if (r.type == type) return (this->*r.handle)(r, args);
  return out_.frame('E',
                    "unknown command '" + std::string(1, static_cast<char>(type)) + "'");
}

bool builtin_answerer::open_session(const row &, const std::string &args) {
  const std::vector<std::string> words = sim::split_words(args);
  if (words.empty()) return out_.frame('E', "o needs a session name");
  return out_.frame('y', words[0]);
}

bool builtin_answerer::reply(const row &r, const std::string &args) {
  std::string text = r.text;
  unsigned char type = static_cast<unsigned char>(r.type);
  if (text.size() > 1 && text[1] == ':') {
    type = static_cast<unsigned char>(text[0]);
    text.erase(0, 2);
  }
  if (const size_t at = text.find('%'); at != std::string::npos)
    text.replace(at, 1, args);
  if (!out_.frame(type, text)) return false;
  return *r.state == '\0' || out_.frame('s', r.state);
}

bool builtin_answerer::sensors(const row &, const std::string &args) {
  std::string pins = args.empty() ? "1 2 3 4" : args;
  std::string text;
  for (const std::string &pin : sim::split_words(pins)) {
    unsigned value =
        (static_cast<unsigned>(atoi(pin.c_str())) * 7919u + ++counter_ * 131u) % 1024u;
    text += (text.empty() ? "" : ", ") + pin + "=" + std::to_string(value);
  }
  return out_.frame('g', text);
}

bool builtin_answerer::image(const row &, const std::string &) {
  const int width = std::clamp(opts_.width, 1, static_cast<int>(VQ_MAX_PAYLOAD));
  return send_test_image(out_, width, opts_.rows, sim::sample_format::u8);
}

// A move: busy frames a while apart, then where it ended.
// Every client sees the move in progress in its state line.
bool builtin_answerer::move(const row &r, const std::string &args) {
  const std::string what = r.text;
  instrument_.moving(what, true);
  bool going = true;
  for (int i = 1; going && i <= opts_.busy; i++)
    going = out_.frame('I', what + " busy (" + std::to_string(i) + "/" +
                                std::to_string(opts_.busy) + ")") &&
            out_.pause(static_cast<uint64_t>(opts_.busy_ms));
  instrument_.moving(what, false);
  if (!going) return false;
  if (what == "xy-table" && !out_.frame('x', "xy-table position " + args)) return false;
  return out_.frame('s', what + " at " + (args.empty() ? std::string("home") : args));
}

bool builtin_answerer::end_message(const row &, const std::string &) {
  out_.frame('Q', "");
  return false;
}

bool builtin_answerer::state(const row &, const std::string &) {
  return out_.frame('s', "session open, light sources off, camera idle, pumps stopped" +
                             instrument_.moves());
}

bool builtin_answerer::set_pin(const row &, const std::string &args) {
  instrument_.set_pin(args);
  return true;
}

bool builtin_answerer::pins(const row &, const std::string &) {
  for (int pin = 1; pin <= instrument::pin_count; pin++)
    if (!out_.frame('l',
                    "pin " + std::to_string(pin) + ": potential " + instrument_.pin(pin)))
      return false;
  return out_.frame('s', "4 pins");
}

bool builtin_answerer::done(const row &r, const std::string &args) {
  return out_.frame('s',
                    std::string(1, r.type) + " done" + (args.empty() ? "" : ": " + args));
}

bool builtin_answerer::not_yet(const row &r, const std::string &) {
  return out_.frame('E',
                    "command '" + std::string(1, r.type) + "' is not yet implemented");
}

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
    stop_listening();
  }
  bool refusing() const { return steady_ms() < until_ms_.load(); }
  // The socket the accept loop listens on now, or -1.
  void listening_on(int listener) {
    std::lock_guard<std::mutex> hold(lock_);
    listener_ = listener;
    stopped_ = false;
  }
  // Refuses connects from now on; true when it stopped the socket now.
  bool stop_listening() {
    std::lock_guard<std::mutex> hold(lock_);
    if (listener_ < 0 || stopped_) return false;
    shutdown(listener_, SHUT_RD);
    stopped_ = true;
    return true;
  }
  bool stopped() {
    std::lock_guard<std::mutex> hold(lock_);
    return stopped_;
  }
  // Takes connects again; false when the socket refuses to listen.
  bool listen_again() {
    std::lock_guard<std::mutex> hold(lock_);
    if (listener_ < 0 || listen(listener_, 8) != 0) return false;
    stopped_ = false;
    return true;
  }

 private:
  static int64_t steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  std::atomic<int64_t> until_ms_{0};
  std::mutex lock_;
  int listener_ = -1;
  bool stopped_ = false;  // shut down for the outage, not listening again yet
};

// How often each rule matched: in the whole run (shared by every connection)
// or, for rules marked per connection, in this connection.
class match_counts {
 public:
  size_t next(const sim::rule *p_rule, std::map<const sim::rule *, size_t> &own) {
    if (p_rule->per_connection) return own[p_rule]++;
    std::lock_guard<std::mutex> hold(lock_);
    return run_[p_rule]++;
  }

 private:
  std::mutex lock_;
  std::map<const sim::rule *, size_t> run_;
};

// What every connection shares: the match counts, the connections and an
// outage in progress.
struct shared_world {
  instrument machine;
  match_counts counts;
  connection_set open;
  outage_clock outage;
  int clients = 0;  // accepted so far; the main thread's
};

// The answers of a scenario, the built-in ones where no rule matches.
class scenario_answerer final : public answerer {
 public:
  scenario_answerer(frame_writer &out, const options &opts, shared_world &world)
      : out_(out),
        opts_(opts),
        world_(world),
        counts_(world.counts),
        builtin_(out, opts, world.machine) {}
  bool answer(int type, const std::string &args) override;

 private:
  bool play(const std::vector<sim::step> &steps);
  bool play_step(const sim::step &s);

  frame_writer &out_;
  const options &opts_;
  shared_world &world_;
  match_counts &counts_;
  builtin_answerer builtin_;
  std::map<const sim::rule *, size_t> own_counts_;
  bool stalled_ = false;
  uint64_t timelapse_images_ = 0, timelapse_ms_ = 0;  // for the next image step
};

bool scenario_answerer::answer(int type, const std::string &args) {
  if (stalled_) return true;  // reads on, answers nothing
  const auto type_byte = static_cast<unsigned char>(type);
  const sim::rule *p_rule = sim::find_rule(opts_.rules, type_byte, args);
  if (p_rule == nullptr) return builtin_.answer(type, args);
  const size_t match = counts_.next(p_rule, own_counts_);
  const size_t last = p_rule->answers.size() - 1;
  if (!play(p_rule->answers[match < last ? match : last])) return false;
  return type != 'q' && type != 'Q';
}

bool scenario_answerer::play(const std::vector<sim::step> &steps) {
  for (const sim::step &s : steps) {
    if (!play_step(s)) return false;
    if (stalled_) break;
  }
  return out_.flush();
}

bool scenario_answerer::play_step(const sim::step &s) {
  using kind = sim::step::kind;
  switch (s.what) {
    case kind::send:
      return out_.frame(s.type, s.text);
    case kind::delay:
      return out_.pause(s.number);
    case kind::close:
      log_line("closes the connection\n");
      return false;
    case kind::stall:
      log_line("stalls: no more answers on this connection\n");
      stalled_ = true;
      return true;
    case kind::cut:
      out_.cut_next(s.number);
      return true;
    case kind::raw_length: {
      const uint32_t field = htonl(static_cast<uint32_t>(s.number));
      log_line("sends the length field 0x%08llx and %zu bytes\n",
               static_cast<unsigned long long>(s.number), s.text.size());
      return out_.raw(std::string(reinterpret_cast<const char *>(&field), 4) + s.text);
    }
    case kind::split:
      out_.split_next(s.number, s.number2);
      return true;
    case kind::together:
      out_.gather_next(s.number);
      return true;
    case kind::flood:
      for (uint64_t i = 0; i < s.number; i++)
        if (!out_.frame(s.type, s.text)) return false;
      return true;
    case kind::busy:
      for (uint64_t waited = 0; waited < s.number; waited += s.number2)
        if (!out_.frame('I', s.text) || !out_.pause(s.number2)) return false;
      return true;
    case kind::image: {
      sim::sample_format format = sim::sample_format::u8;
      vq_codec::parse_sample_format(s.text, format);
      const uint64_t images = timelapse_images_ > 0 ? timelapse_images_ : 1;
      const uint64_t every_ms = timelapse_ms_;
      timelapse_images_ = 0;
      // A period, as a camera's frame rate: image i starts i periods after
      // the first, however long the sending took (a slow link: at once).
      const auto first = std::chrono::steady_clock::now();
      for (uint64_t i = 0; i < images; i++)
        if ((i > 0 && !out_.pause(ms_until(first, i * every_ms))) ||
            !send_test_image(out_, static_cast<int>(s.number),
                             static_cast<int>(s.number2), format,
                             s.bits > 0 ? s.bits : opts_.bits))
          return false;
      return true;
    }
    case kind::timelapse:
      timelapse_images_ = s.number;
      timelapse_ms_ = s.number2;
      return true;
    case kind::latency:
      out_.faults().latency_ms = s.number;
      out_.faults().jitter_ms = s.number2;
      return true;
    case kind::bandwidth:
      out_.faults().bandwidth = s.number;
      return true;
    case kind::reset_after:
      out_.faults().reset_after = s.number;
      return true;
    case kind::close_after:
      out_.faults().close_after = s.number;
      return true;
    case kind::slow_close:
      out_.faults().slow_close_ms = s.number;
      return true;
    case kind::fault_rate:
      out_.faults().fault_rate = static_cast<double>(s.number) / 100.0;
      if (!s.text.empty()) out_.faults().fault = s.text;
      return true;
    case kind::outage:
      log_line("an outage of %llu ms: every connection %s\n",
               static_cast<unsigned long long>(s.number),
               s.text == "reset" ? "reset" : "closed");
      world_.outage.begin(s.number);
      world_.open.drop_all(s.text == "reset");
      return false;
  }
  return true;
}

// The controller's side of a recorded trace, from its start for each client.
class replay_answerer final : public answerer {
 public:
  // Client number (from 1) gets connection number of the trace; a trace of
  // fewer connections gives later clients its last one.
  replay_answerer(frame_writer &out, const options &opts, int number)
      : out_(out), opts_(opts) {
    start_at(number);
  }
  bool opening() override { return controller_frames(); }
  bool answer(int type, const std::string &args) override;

 private:
  bool controller_frames();
  void start_at(int number);

  frame_writer &out_;
  const options &opts_;
  size_t at_ = 0;         // the next trace entry
  int64_t clock_us_ = 0;  // the time of the last one played
};

void replay_answerer::start_at(int number) {
  const std::vector<vq_record::trace_entry> &trace = opts_.replay;
  size_t last_start = 0;
  for (size_t i = 0; i < trace.size() && number > 1; i++)
    if (trace[i].what == vq_record::trace_entry::kind::connection) {
      last_start = i + 1;
      number--;
      clock_us_ = trace[i].micros;
    }
  at_ = last_start;
}

// Sends the trace's controller frames up to its next client frame, with the
// recorded gaps scaled by the speed. False once the trace closed the
// connection.
bool replay_answerer::controller_frames() {
  const std::vector<vq_record::trace_entry> &trace = opts_.replay;
  using kind = vq_record::trace_entry::kind;
  for (; at_ < trace.size() && !trace[at_].sent; at_++) {
    const vq_record::trace_entry &e = trace[at_];
    const int64_t gap_us = e.micros - clock_us_;
    clock_us_ = e.micros;
    if (gap_us > 0 && opts_.speed > 0 &&
        !out_.pause(static_cast<uint64_t>(std::llround(gap_us / opts_.speed / 1000.0))))
      return false;
    if (e.what == kind::closed || e.what == kind::connection) return false;
    if (e.what == kind::frame && !out_.frame(e.type, e.payload)) return false;
    if (e.what == kind::bad_length) {
      const uint32_t field = htonl(e.length_field);
      if (!out_.raw(std::string(reinterpret_cast<const char *>(&field), sizeof field)))
        return false;
    }
    if (e.what == kind::cut) {
      out_.cut_next(e.payload.size());
      out_.raw(e.payload);
      return false;
    }
  }
  return true;
}

// Checks a command against the trace's next client frame, then plays the
// controller's answer from the trace.
bool replay_answerer::answer(int type, const std::string &args) {
  const std::vector<vq_record::trace_entry> &trace = opts_.replay;
  const std::string got =
      vq_record::trace_frame_text(static_cast<unsigned char>(type), args);
  if (at_ >= trace.size()) {
    log_line("replay: the trace has ended; received > %s\n", got.c_str());
    return true;
  }
  while (at_ < trace.size() &&
         trace[at_].what == vq_record::trace_entry::kind::send_failed)
    at_++;  // the client's write failed: nothing reached the controller
  if (at_ >= trace.size()) return true;
  const vq_record::trace_entry &expected = trace[at_++];
  const std::string wanted = vq_record::trace_frame_text(expected.type, expected.payload);
  if (wanted != got)
    log_line("replay: expected > %s, received > %s\n", wanted.c_str(), got.c_str());
  clock_us_ = expected.micros;
  return controller_frames();
}

// ---- Connections -------------------------------------------------------------

// Reads the frames of one client and has them answered, until the client
// leaves, the answers end the connection or the simulator stops.
// How a client frame that is no frame ends the connection, for its last line.
std::string ending_of(const sim::client_frame &f) {
  using kind = sim::client_frame::kind;
  switch (f.what) {
    case kind::closed:
      return "closed by the client";
    case kind::cut:
      log_line("receives a cut frame: %zu bytes \"%s\", not answered\n", f.bytes.size(),
               printable(f.bytes.data(), static_cast<int>(f.bytes.size())).c_str());
      return "closed by the client inside a frame";
    case kind::too_long:
      return "a length field of " + std::to_string(f.length) + " bytes, above the limit";
    case kind::bad_length:
      return "a length field of " + std::to_string(f.length) + " ends the reading";
    case kind::failed:
      return std::string("a read failed: ") + strerror(f.error);
    case kind::frame:
      break;
  }
  return "";
}

// Reads the frames of one client and has them answered, until the client
// leaves, the answers end the connection or the simulator stops. Returns how
// it ended.
std::string serve(int conn, const options &opts, shared_world &world, int number,
                  uint64_t &received, uint64_t &sent) {
  frame_writer out(conn, opts.faults, number);
  std::unique_ptr<answerer> answers;
  if (opts.replaying)
    answers = std::make_unique<replay_answerer>(out, opts, number);
  else
    answers = std::make_unique<scenario_answerer>(out, opts, world);
  bool going = answers->opening();
  std::string how = "closed by the simulator";
  while (going && !stop_requested) {
    const sim::client_frame f = sim::read_client_frame(conn, opts.max_frame);
    if (f.what != sim::client_frame::kind::frame) {
      how = ending_of(f);
      break;
    }
    received++;
    log_frame("receives", f.type, f.payload.data(), static_cast<int>(f.payload.size()));
    going = answers->answer(f.type, f.payload);
  }
  if (stop_requested) how = "the simulator stops";
  sent = out.frames_sent();
  const uint64_t slow_close_ms = out.faults().slow_close_ms;
  if (slow_close_ms > 0 && how == "closed by the simulator") {
    log_line("closes slowly: %llu ms\n", static_cast<unsigned long long>(slow_close_ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(slow_close_ms));
  }
  return how;
}

void block_stop_signals(bool block) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// ---- Options -----------------------------------------------------------------

bool parse_number(const char *p_text, int low, int high, int &out) {
  char *p_end = nullptr;
  errno = 0;
  long value = strtol(p_text, &p_end, 10);
  if (p_end == p_text || *p_end != '\0' || errno != 0 || value < low || value > high)
    return false;
  out = static_cast<int>(value);
  return true;
}

constexpr uint64_t most_fault_count = 1000000000;  // frames, for --reset-after
constexpr uint64_t longest_fault_ms = 3600000;     // an hour

// A whole number from low to high.
bool parse_count(const char *p_text, uint64_t low, uint64_t high, uint64_t &out) {
  if (*p_text == '\0' || strspn(p_text, "0123456789") != strlen(p_text) ||
      strlen(p_text) > 19)
    return false;
  out = strtoull(p_text, nullptr, 10);
  return out >= low && out <= high;
}

// --latency MS or MS:JITTER.
bool parse_latency(const char *p_text, fault_settings &faults) {
  const std::string text = p_text;
  const size_t colon = text.find(':');
  return parse_count(text.substr(0, colon).c_str(), 0, longest_fault_ms,
                     faults.latency_ms) &&
         (colon == std::string::npos || parse_count(text.substr(colon + 1).c_str(), 0,
                                                    longest_fault_ms, faults.jitter_ms));
}

// A replay speed: a decimal number, 0 or above.
bool parse_speed(const char *p_text, double &speed) {
  char *p_end = nullptr;
  speed = strtod(p_text, &p_end);
  return p_end != p_text && *p_end == '\0' && std::isfinite(speed) && speed >= 0 &&
         strspn(p_text, "0123456789.") == strlen(p_text);
}

// A bad command line: its reason (getopt has printed it when null), then one
// line that points to --help, as the client does.
[[noreturn]] void usage_error(const char *p_message, const char *p_detail) {
  if (p_message) log_line("%s%s\n", p_message, p_detail);
  fputs("Try 'controller_sim --help' for its options.\n", stderr);
  exit(2);
}

// The whole of a file, or an exit with status 2 when it cannot be read.
std::string read_whole_file(const char *p_path) {
  const int fd = open(p_path, O_RDONLY | O_CLOEXEC);
  std::string text;
  char chunk[65536];
  ssize_t got = fd < 0 ? -1 : 0;
  while (fd >= 0 && (got = read(fd, chunk, sizeof chunk)) > 0)
    text.append(chunk, static_cast<size_t>(got));
  const int error = errno;
  if (fd >= 0) close(fd);
  if (got < 0) {
    log_line("cannot read %s: %s\n", p_path, strerror(error));
    exit(2);
  }
  return text;
}

[[noreturn]] void file_error(const char *p_path, int line, const std::string &error) {
  log_line("%s:%d: %s\n", p_path, line, error.c_str());
  exit(2);
}

void load_scenario(const char *p_path, options &opts) {
  int line = 0;
  std::string error;
  if (!sim::parse_scenario(read_whole_file(p_path), opts.rules, line, error))
    file_error(p_path, line, error);
}

void load_replay(const char *p_path, options &opts) {
  int line = 0;
  std::string error;
  if (!sim::parse_trace(read_whole_file(p_path), opts.replay, line, error))
    file_error(p_path, line, error);
  // A trace without a frame would serve a client that then waits for good.
  if (std::none_of(opts.replay.begin(), opts.replay.end(), [](const auto &e) {
        return e.what == vq_record::trace_entry::kind::frame;
      })) {
    log_line("%s: the trace holds no frame to replay\n", p_path);
    exit(2);
  }
  opts.replaying = true;
}

// Reads the options; exits with the usage text on --help or a bad option.
options parse_options(int argc, char **argv) {
  enum {
    listen_opt = 256,
    port_opt,
    rows_opt,
    width_opt,
    busy_opt,
    busy_ms_opt,
    bits_opt,
    max_frame_opt,
    latency_opt,
    bandwidth_opt,
    reset_after_opt,
    close_after_opt,
    slow_close_opt,
    fault_rate_opt,
    fault_opt,
    seed_opt,
    scenario_opt,
    replay_opt,
    speed_opt
  };
  static const struct option long_options[] = {
      {"listen", required_argument, nullptr, listen_opt},
      {"port", required_argument, nullptr, port_opt},
      {"rows", required_argument, nullptr, rows_opt},
      {"width", required_argument, nullptr, width_opt},
      {"busy", required_argument, nullptr, busy_opt},
      {"busy-ms", required_argument, nullptr, busy_ms_opt},
      {"bits", required_argument, nullptr, bits_opt},
      {"max-frame", required_argument, nullptr, max_frame_opt},
      {"latency", required_argument, nullptr, latency_opt},
      {"bandwidth", required_argument, nullptr, bandwidth_opt},
      {"reset-after", required_argument, nullptr, reset_after_opt},
      {"close-after", required_argument, nullptr, close_after_opt},
      {"slow-close", required_argument, nullptr, slow_close_opt},
      {"fault-rate", required_argument, nullptr, fault_rate_opt},
      {"fault", required_argument, nullptr, fault_opt},
      {"seed", required_argument, nullptr, seed_opt},
      {"scenario", required_argument, nullptr, scenario_opt},
      {"replay", required_argument, nullptr, replay_opt},
      {"speed", required_argument, nullptr, speed_opt},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0}};
  options opts;
  const char *p_scenario = nullptr, *p_replay = nullptr;
  bool speed_given = false;
  int option, index = 0;
  while ((option = getopt_long(argc, argv, "hV", long_options, &index)) != -1) {
    bool ok = true;
    switch (option) {
      case 'h':
        fputs(usage_text, stdout);
        exit(0);
      case 'V':
        printf("controller_sim %s\n", VQ_VERSION);
        exit(0);
      case listen_opt:
        opts.listen_address = optarg;
        break;
      case port_opt:
        ok = parse_number(optarg, 1, 65535, opts.port);
        break;
      case rows_opt:
        ok = parse_number(optarg, 0, 10000000, opts.rows);
        break;
      case width_opt:
        ok = parse_number(optarg, 1, VQ_MAX_PAYLOAD, opts.width);
        break;
      case busy_opt:
        ok = parse_number(optarg, 0, 1000, opts.busy);
        break;
      case busy_ms_opt:
        ok = parse_number(optarg, 0, 60000, opts.busy_ms);
        break;
      case bits_opt:
        ok = parse_number(optarg, 1, 16, opts.bits);
        break;
      case latency_opt:
        ok = parse_latency(optarg, opts.faults);
        break;
      case bandwidth_opt:
        ok = parse_count(optarg, 1, uint64_t{1} << 40, opts.faults.bandwidth);
        break;
      case reset_after_opt:
        ok = parse_count(optarg, 1, most_fault_count, opts.faults.reset_after);
        break;
      case close_after_opt:
        ok = parse_count(optarg, 1, most_fault_count, opts.faults.close_after);
        break;
      case slow_close_opt:
        ok = parse_count(optarg, 0, longest_fault_ms, opts.faults.slow_close_ms);
        break;
      case fault_rate_opt:
        ok = parse_speed(optarg, opts.faults.fault_rate) && opts.faults.fault_rate <= 1;
        break;
      case fault_opt:
        opts.faults.fault = optarg;
        ok = opts.faults.fault == "cut" || opts.faults.fault == "reset" ||
             opts.faults.fault == "delay";
        break;
      case seed_opt:
        ok = parse_count(optarg, 0, UINT64_MAX / 2, opts.faults.seed);
        break;
      case max_frame_opt: {
        int most = 0;
        ok = parse_number(optarg, 1, 0x7fffffff, most);
        opts.max_frame = static_cast<uint32_t>(most);
        break;
      }
      case scenario_opt:
        p_scenario = optarg;
        break;
      case replay_opt:
        p_replay = optarg;
        break;
      case speed_opt:
        ok = parse_speed(optarg, opts.speed);
        speed_given = true;
        break;
      default:
        usage_error(nullptr, "");
    }
    if (!ok)
      usage_error(
          ("bad value for --" + std::string(long_options[index].name) + ": ").c_str(),
          optarg);
  }
  if (optind < argc) usage_error("unexpected argument ", argv[optind]);
  if (p_scenario && p_replay)
    usage_error("--scenario and --replay exclude each other", "");
  if (speed_given && !p_replay) usage_error("--speed goes only with --replay", "");
  if (p_scenario) load_scenario(p_scenario, opts);
  if (p_replay) load_replay(p_replay, opts);
  return opts;
}

int listen_socket(const options &opts) {
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(opts.port));
  if (inet_aton(opts.listen_address.c_str(), &addr.sin_addr) == 0) {
    log_line("not an IPv4 address: %s\n", opts.listen_address.c_str());
    exit(2);
  }
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(sock, 8) != 0) {
    log_line("cannot listen on %s:%d: %s\n", opts.listen_address.c_str(), opts.port,
             strerror(errno));
    exit(1);
  }
  return sock;
}

constexpr auto stop_grace = std::chrono::seconds(5);  // for the threads after Ctrl-C
constexpr int accept_step_ms = 50;  // how soon an outage's end opens the port again

// Serves one connection on a thread of its own.
void start_serving(int conn, const options &opts, shared_world &world) {
  const int on = 1;
  setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  world.open.add(conn);
  const int number = ++world.clients;
  struct sockaddr_in peer = {};
  socklen_t size = sizeof peer;
  getpeername(conn, reinterpret_cast<sockaddr *>(&peer), &size);
  char address[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  const std::string prefix = "[" + std::to_string(number) + " " + address + ":" +
                             std::to_string(ntohs(peer.sin_port)) + "] ";
  block_stop_signals(true);  // Ctrl-C reaches the main thread only
  std::thread([conn, &opts, &world, number, prefix] {
    log_prefix = prefix;
    log_line("client connected: connection %d\n", number);
    uint64_t received = 0, sent = 0;
    const std::string how = serve(conn, opts, world, number, received, sent);
    log_line("client gone: %s; %llu frames received, %llu sent\n", how.c_str(),
             static_cast<unsigned long long>(received),
             static_cast<unsigned long long>(sent));
    world.open.remove(conn);
  }).detach();
  block_stop_signals(false);
}

// Accepts clients until Ctrl-C. During an outage the socket stops listening
// (it stays bound, so that no other program takes the port meanwhile) and a
// connect is refused; it listens again after it.
void accept_clients(const options &opts, shared_world &world, int listener) {
  bool listening = true;  // as last logged
  world.outage.listening_on(listener);
  while (!stop_requested) {
    const bool open = !world.outage.refusing();
    if (!open) world.outage.stop_listening();  // the outage's start did it already
    // An outage over, also one that began and ended between two looks here.
    if (open && world.outage.stopped() && !world.outage.listen_again()) {
      world.outage.listening_on(-1);
      close(listener);
      listener = listen_socket(opts);
      world.outage.listening_on(listener);
    }
    if (open != listening) {
      listening = open;
      log_line("%s\n", listening ? "takes connections again" : "refuses connections");
    }
    struct pollfd p = {listener, POLLIN, 0};
    if (!listening) {
      std::this_thread::sleep_for(std::chrono::milliseconds(accept_step_ms));
      continue;
    }
    if (poll(&p, 1, accept_step_ms) != 1) continue;
    const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) start_serving(conn, opts, world);
  }
  world.outage.listening_on(-1);
  close(listener);
}

}  // namespace

int main(int argc, char **argv) {
  const options opts = parse_options(argc, argv);
  // The framing library reports failed reads on standard error and writes
  // nothing here; this program's diagnostics all go to standard error.
  dup2(2, 1);
  struct sigaction action = {};
  action.sa_handler = on_signal;  // no SA_RESTART: a blocked accept returns
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  static shared_world world;  // the serving threads may outlive main's frame
  const int listener = listen_socket(opts);
  log_line("listening on %s:%d\n", opts.listen_address.c_str(), opts.port);
  accept_clients(opts, world, listener);
  world.open.end_all(stop_grace);
  log_line("stopped\n");
  _exit(0);  // a thread still inside an answer past the grace ends with the process
}
