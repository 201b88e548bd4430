// The simulator's log, and frames written with their faults.
#include "sim_faults.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "vq_frame_trace.h"
#include "vq_ip_util.h"

namespace sim {

namespace {

// Logs the simulator's lines and sends frames to one connection, bending them with faults on the
// way out. A frame first meets its latency and any drawn fault, is counted and logged, then goes
// encoded through the gathering batch, the cut or split step and the bandwidth pacing to the
// socket. The writer's lock covers that whole path, pauses included. Once alive_ turns false the
// connection's output is over, and the methods report it by returning false; the socket itself is
// not closed here.
constexpr int logged_payload_max = 120;   // bytes of a payload the log shows
constexpr uint64_t pause_slice_ms = 100;  // the longest a pause goes unwatched

// One frame as bytes: the length field, the type, the payload.
std::string frame_bytes(unsigned char type, const std::string &payload) {
  // The length counts the type byte too: a 5-byte payload gets length 6, in network byte order,
  // and takes 10 bytes in all.
  const uint32_t field = htonl(static_cast<uint32_t>(payload.size()) + 1u);
  std::string out(reinterpret_cast<const char *>(&field), sizeof field);
  out.push_back(static_cast<char>(type));
  return out + payload;
}

}  // namespace

std::string printable(const char *p_data, int len) {
  // The cap counts payload bytes before escaping, so the text can be longer: a quote alone becomes
  // four characters.
  const int shown = len < logged_payload_max ? len : logged_payload_max;
  std::string out;
  for (const char c : vq_record::trace_escape(std::string_view(p_data, shown)))
    out += c == '"' ? std::string("\\x22") : std::string(1, c);
  if (len > logged_payload_max) out += "...";
  return out;
}

std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

thread_local std::string log_prefix;

void log_line(const char *p_format, ...) {
  char text[1024];
  va_list args;
  va_start(args, p_format);
  vsnprintf(text, sizeof text, p_format, args);
  va_end(args);
  // Prefix and text go out in one call, so lines from different threads do not mix.
  fprintf(stderr, "controller_sim: %s%s", log_prefix.c_str(), text);
}

void log_frame(const char *p_dir, int type, const char *p_data, int len) {
  log_line("%s type '%c' (0x%02x), %d payload bytes \"%s\"\n", p_dir,
           type >= 0x20 && type < 0x7F ? type : '?', type & 0xFF, len,
           printable(p_data, len).c_str());
}

// The latency before a frame and the fault a share of the frames draw.
bool frame_writer::apply_faults() {
  // The generator is drawn from only when there is jitter, so a run without it leaves the sequence
  // to the fault rate alone.
  const uint64_t wait = latency_of(faults_, faults_.jitter_ms > 0 ? draws_() : 0);
  if (wait > 0 && !pause(wait)) return false;
  // Draws lie in [0, 1): a rate of 1 hits every frame, and a rate of 0 uses up no draw.
  if (faults_.fault_rate <= 0 ||
      std::uniform_real_distribution<double>(0, 1)(draws_) >= faults_.fault_rate)
    return true;
  log_line("a %s fault hits the next frame\n", faults_.fault.c_str());
  if (faults_.fault == "delay") return pause(1000);
  if (faults_.fault == "reset") {
    // Lingering for zero seconds makes the later close of the socket send a reset instead of an
    // orderly end.
    const struct linger abort_at_close = {1, 0};
    setsockopt(conn_, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
    alive_ = false;
    return false;
  }
  // Only arms the cut: the frame goes on to be counted and logged, and write_out shortens it.
  cut_after_ = VQ_HEADER_SIZE;  // cut: its length field only, then the close
  return true;
}

// --close-after and --reset-after: the connection ends after N frames sent.
bool frame_writer::end_after_frames() {
  // The count includes the frame just handled, so a limit of 3 ends after the third. If both
  // limits are reached, the reset wins.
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
  std::lock_guard<std::mutex> hold(lock_);
  if (!alive() || !apply_faults()) return false;
  frames_sent_++;
  log_frame("sends", type, payload.data(), static_cast<int>(payload.size()));
  return raw_locked(frame_bytes(type, payload)) && end_after_frames();
}

// These bytes skip latency, fault draws, counting and logging, but can still be gathered, cut,
// split and paced.
bool frame_writer::raw(const std::string &bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  return raw_locked(bytes);
}

// Zero is a real cut that sends nothing and ends the connection; only a negative cut_after_ means
// none.
void frame_writer::cut_next(size_t bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  cut_after_ = static_cast<int64_t>(bytes);
}

void frame_writer::split_next(uint64_t bytes, uint64_t ms) {
  std::lock_guard<std::mutex> hold(lock_);
  split_bytes_ = bytes;
  split_ms_ = ms;
}

void frame_writer::gather_next(uint64_t frames) {
  std::lock_guard<std::mutex> hold(lock_);
  together_left_ = frames;
}

void frame_writer::change_faults(const std::function<void(fault_settings &)> &change) {
  // Runs under a non-recursive lock, so the callback must not call a writer method that takes it.
  std::lock_guard<std::mutex> hold(lock_);
  change(faults_);
}

fault_settings frame_writer::faults() {
  std::lock_guard<std::mutex> hold(lock_);
  return faults_;
}

// The caller must hold lock_. After gather_next(3), two writes are held and report true, and the
// third sends all three together.
bool frame_writer::raw_locked(const std::string &bytes) {
  if (!alive()) return false;
  if (together_left_ == 0) return write_out(bytes);
  batch_ += bytes;
  if (--together_left_ > 0) return true;
  return write_out(std::exchange(batch_, std::string()));
}

bool frame_writer::flush() {
  std::lock_guard<std::mutex> hold(lock_);
  together_left_ = 0;
  return batch_.empty() || write_out(std::exchange(batch_, std::string()));
}

// With --bandwidth a second's bytes go in slices a twentieth of a second
// apart, counted across frames: a frame smaller than a slice waits for the
// slice's room like any other.
bool frame_writer::send_all(const char *p_bytes, size_t count) {
  // At least one byte, or a cap below 20 would never progress. A cap of 64000 gives 3200 bytes
  // every 50 ms.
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
    // MSG_NOSIGNAL turns a write to a departed client into an error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = send(conn_, p_bytes, piece, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR && !stop_requested) continue;
    if (n <= 0) {
      if (alive_.exchange(false))
        log_line("the client is gone (%s): nothing more is sent to it\n",
                 n < 0 ? strerror(errno) : "no progress");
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
  // A cut takes precedence over a split, and ends the connection even when it is longer than the
  // bytes.
  if (cut_after_ >= 0) {
    const size_t keep = std::min(bytes.size(), static_cast<size_t>(cut_after_));
    log_line("cuts the frame after %zu of its %zu bytes\n", keep, bytes.size());
    send_all(bytes.data(), keep);
    alive_ = false;  // a cut closes the connection
    return false;
  }
  if (split_bytes_ == 0) return send_all(bytes.data(), bytes.size());
  // Cleared first, so the split serves one write: 10 bytes split by 4 go as 4, 4 and 2, with two
  // pauses.
  const uint64_t piece_bytes = std::exchange(split_bytes_, 0);
  for (size_t at = 0; at < bytes.size(); at += piece_bytes) {
    if (at > 0 && !pause(split_ms_)) return false;
    const size_t piece = std::min<size_t>(piece_bytes, bytes.size() - at);
    if (!send_all(bytes.data() + at, piece)) return false;
  }
  return true;
}

// Waits in slices, 250 ms as 100, 100 and 50, so that a stop is noticed soon. It takes no lock,
// since callers here already hold it.
bool frame_writer::pause(uint64_t ms) {
  while (ms > 0 && alive()) {
    const uint64_t slice = std::min(ms, pause_slice_ms);
    struct pollfd p = {conn_, POLLRDHUP, 0};
    if (poll(&p, 1, static_cast<int>(slice)) > 0 &&
        (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) && alive_.exchange(false))
      log_line("the client left: its answer ends here\n");
    ms -= slice;
  }
  return alive();
}

uint64_t latency_of(const fault_settings &faults, uint64_t draw) {
  if (faults.jitter_ms == 0) return faults.latency_ms;
  // With latency 50 and jitter 20, a draw of 45 gives 45 % 41 = 4, so the wait is 34 ms. The
  // comparison comes before the subtraction because unsigned values would wrap below zero.
  const uint64_t offset = draw % (2 * faults.jitter_ms + 1);  // -jitter to +jitter
  return faults.latency_ms + offset >= faults.jitter_ms
             ? faults.latency_ms + offset - faults.jitter_ms
             : 0;
}

}  // namespace sim
