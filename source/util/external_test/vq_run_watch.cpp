// The run's counters, moved by a frame log, and what a watcher reads of
// them.
#include "vq_run_watch.h"

#include <cstdio>

#include "vq_clock.h"

namespace vq_run_watch {

namespace {

// Counts a run's frames, bytes, images and replies as they pass, and renders the counters as
// Prometheus text or a short status line. Events of the receiver and the console reach watch_log,
// which moves the atomics of run_watch; readers load them without a lock, so one output may mix
// values of slightly different moments. No clock is read as frames arrive: tick() notices a
// changed frame count and stamps the time. reply_lines keeps the latest reply texts in a ring of
// slots, where a reader drops a slot that was being rewritten as it read.
constexpr auto relaxed = std::memory_order_relaxed;
constexpr uint64_t header_bytes = 4;  // the length field before a frame's type

// Counters with many writers.
void add(std::atomic<uint64_t> &counter, uint64_t n) {
  counter.fetch_add(n, relaxed);
}
// Counters with one writer (the receiver's, the console's): a plain load
// and store, no locked instruction on the receive path.
void bump(std::atomic<uint64_t> &counter, uint64_t n) {
  // Two writers at once would lose an addition: both load 5, both store 6.
  counter.store(counter.load(relaxed) + n, relaxed);
}

// Reads a count kept elsewhere; a null pointer or a negative count gives 0, so the conversion to
// unsigned cannot wrap.
uint64_t outside(const std::atomic<int> *p_count) {
  const int n = p_count ? p_count->load(relaxed) : 0;
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// The counters as a frame log: the receiver's and the console's events add
// to them. rows_ and row_bytes_ are the receiver's alone.
class watch_log final : public vq_log::frame_log {
 public:
  explicit watch_log(run_watch &watch) : w_(watch) {}

  void receiving_started() override {
    w_.connected.store(true);
    // Only the first connection gets its number here; one that connection_up() has already set
    // stays.
    if (w_.connection.load() == 0) w_.connection.store(1);
  }
  void received(const vq_log::incoming &frame) override { count_received(frame); }
  void receiving_ended() override {
    // Before connected is cleared, an image the connection's end cut short is closed, so in_image
    // does not stay set into the next connection.
    end_image();
    w_.connected.store(false);
  }
  void send_failed(int) override { add(w_.failed_writes, 1); }
  void sent(const vq_log::outgoing &frame) override {
    w_.at_prompt.store(false);
    bump(w_.frames_sent, 1);
    // The 1 is the type byte: a payload of 10 bytes counts as 4 + 1 + 10 = 15.
    bump(w_.bytes_sent,
         header_bytes + 1 + static_cast<uint64_t>(frame.length > 0 ? frame.length : 0));
    if (frame.command == 0) w_.session_open.store(true);
  }
  void console_reads(bool waiting) override { w_.at_prompt.store(waiting); }
  void connection_up(int number) override { w_.connection.store(number); }

 private:
  void count_received(const vq_log::incoming &frame) {
    using o = vq_protocol::other_effect;
    const vq_frame_seen *p_seen = frame.p_seen;
    // What was really read from the wire where the event tells it, so a frame cut short counts
    // only its part; otherwise the size is worked out from the payload's length.
    const uint64_t bytes =
        p_seen
            ? static_cast<uint64_t>(p_seen->header_bytes) +
                  static_cast<uint64_t>(p_seen->body_bytes > 0 ? p_seen->body_bytes : 0)
            : header_bytes + 1 + static_cast<uint64_t>(frame.len > 0 ? frame.len : 0);
    if (frame.type == 0) return;  // the connection's end, no frame
    bump(w_.frames_received, 1);
    bump(w_.bytes_received, bytes);
    const o other =
        frame.p_rule ? frame.p_rule->other : vq_protocol::rule_of(frame.type).other;
    if (other == o::error) bump(w_.error_replies, 1);
    // Only an event that brings its own rule adds a reply line; the rule looked up above serves
    // the counting alone.
    if (frame.p_rule && frame.p_rule->text && frame.p_payload && frame.len > 0)
      w_.replies.add(std::string_view(frame.p_payload, static_cast<size_t>(frame.len)));
    if (other == o::image_row) {
      rows_++;
      row_bytes_ += static_cast<uint64_t>(frame.len > 0 ? frame.len : 0);
      if (w_.p_live && frame.p_payload)
        w_.p_live->add_row(
            std::string_view(frame.p_payload, static_cast<size_t>(frame.len)));
      return;
    }
    if (other == o::image_header) {
      // A header that arrives while an image is in progress ends that image first, so its rows are
      // not added to the new one's.
      end_image();
      w_.in_image.store(true);
      // headers_ is not reset when an image ends, so the images are numbered from 1 for as long as
      // this log lives.
      if (w_.p_live) w_.p_live->begin_image(static_cast<int>(++headers_));
    }
    // An image end without a header before it counts no image. The live image is ended as whole
    // before end_image() runs, which would otherwise end it as cut.
    if (other == o::image_end && w_.in_image.load()) {
      bump(w_.images_whole, 1);
      if (w_.p_live) w_.p_live->end_image(true);
      end_image();
    }
  }
  // The image in progress ends (whole, cut or interrupted): a stack takes
  // it as a page when it had rows.
  void end_image() {
    if (w_.p_live) w_.p_live->end_image(false);  // nothing kept after a whole one
    // A cut image counts as a page too: three rows of 100 bytes add 1 page and 300 bytes. Without
    // rows nothing is added, so calling this with no image in progress is harmless.
    if (w_.stacked && rows_ > 0) {
      bump(w_.stack_pages, 1);
      bump(w_.stack_bytes, row_bytes_);
    }
    rows_ = 0;
    row_bytes_ = 0;
    w_.in_image.store(false);
  }

  run_watch &w_;
  uint64_t rows_ = 0, row_bytes_ = 0, headers_ = 0;
};

// The HELP and TYPE lines of one metric.
void append_head(std::string &out, const char *p_name, const char *p_type,
                 const char *p_help) {
  // These lines have to precede the metric's sample. The help text goes in as it is, so it must
  // hold no line feed or backslash.
  out += "# HELP ";
  out += p_name;
  out += ' ';
  out += p_help;
  out += "\n# TYPE ";
  out += p_name;
  out += ' ';
  out += p_type;
  out += '\n';
}

void append_metric(std::string &out, const char *p_name, const char *p_type,
                   const char *p_help, const std::string &value) {
  append_head(out, p_name, p_type, p_help);
  out += p_name;
  out += ' ';
  out += value;
  out += '\n';
}

void append_counter(std::string &out, const char *p_name, const char *p_help,
                    uint64_t value) {
  append_metric(out, p_name, "counter", p_help, std::to_string(value));
}

// A label value with backslash, quote and line feed escaped.
std::string label_value(const std::string &text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\\' || ch == '"') out += '\\';
    // A raw line feed would end the sample in the middle of its label, so it becomes a backslash
    // and an n.
    if (ch == '\n') {
      out += "\\n";
      continue;
    }
    out += ch;
  }
  return out;
}

}  // namespace

// A sequence lock of atomics alone: the text's words are stored with
// release (after the odd number) and loaded with acquire (before the second
// look at the number), so no fence is needed.
void reply_lines::add(std::string_view text) {
  // For one writer only: the count and the slot's number are loaded and stored in separate steps.
  // The line goes into slot n % kept, over the oldest once the ring is full.
  const uint64_t n = added_.load(relaxed);
  slot &s = slots_[n % kept];
  // Cut by bytes, so a longer text may end inside a multibyte character.
  const size_t length = text.size() < line_bytes ? text.size() : line_bytes;
  const uint32_t sequence = s.sequence.load(relaxed);
  s.sequence.store(sequence + 1, relaxed);  // odd: being written
  // All words are stored, those past the text as zeros. Byte b of a word sits at bits 8 * b and
  // up, so "AB" gives 0x4241 on any machine; the cast to unsigned char keeps a byte from 0x80 up
  // from spreading its sign over the higher bits.
  for (size_t w = 0; w < words; w++) {
    uint64_t word = 0;
    for (size_t b = 0; b < 8 && w * 8 + b < length; b++)
      word |= static_cast<uint64_t>(static_cast<unsigned char>(text[w * 8 + b]))
              << (8 * b);
    s.text[w].store(word, std::memory_order_release);
  }
  s.length.store(static_cast<uint32_t>(length), std::memory_order_release);
  s.sequence.store(sequence + 2, std::memory_order_release);  // even: whole
  // Last, so that a reader who sees the new count also finds the slot filled.
  added_.store(n + 1, std::memory_order_release);
}

std::vector<std::string> reply_lines::last() const {
  const uint64_t n = added_.load(std::memory_order_acquire);
  std::vector<std::string> lines;
  for (uint64_t i = n > kept ? n - kept : 0; i < n; i++) {
    const slot &s = slots_[i % kept];
    const uint32_t before = s.sequence.load(std::memory_order_acquire);
    const uint32_t length = s.length.load(std::memory_order_acquire);
    std::string line;
    for (size_t w = 0; w < words; w++) {
      const uint64_t word = s.text[w].load(std::memory_order_acquire);
      for (size_t b = 0; b < 8 && w * 8 + b < length; b++)
        line += static_cast<char>((word >> (8 * b)) & 0xff);
    }
    // An odd number, or one that changed during the copy, means the text may be mixed from two
    // lines. It is left out without another try, so fewer lines than were added can come back.
    if ((before & 1) == 0 && s.sequence.load(relaxed) == before) lines.push_back(line);
  }
  return lines;
}

void run_watch::tick(int64_t now_ms) {
  const uint64_t frames = frames_received.load(relaxed);
  // With no new frame the old stamp stays, so the time since the last frame grows. The stamp is
  // the tick's time, so it lags the frame by up to the interval between ticks.
  if (frames == frames_seen_) return;
  frames_seen_ = frames;
  last_frame_ms.store(now_ms, relaxed);
}

double run_watch::seconds_since_frame(int64_t now_ms) const {
  const int64_t last = last_frame_ms.load(relaxed);
  // A stamp of 0 stands for no frame yet, which the callers see as a negative result.
  if (last == 0) return -1;
  // A gap of 2500 ms gives 2.5; a reading not later than the stamp gives 0, never a negative
  // number that would look like no frame.
  return now_ms > last ? static_cast<double>(now_ms - last) / 1000 : 0;
}

bool progressing(const run_watch &watch, int64_t now_ms, int64_t period_ms) {
  const int64_t last = watch.last_frame_ms.load(relaxed);
  // The limit is included: with a period of 10000, a last frame at 5000 still counts at 15000, but
  // not at 15001.
  if (last != 0 && now_ms - last <= period_ms) return true;
  // Silence is expected while the console waits for input, as long as the connection is up and no
  // image is under way.
  return watch.at_prompt.load() && !watch.in_image.load() && watch.connected.load();
}

std::unique_ptr<vq_log::frame_log> make_watch_log(run_watch &watch) {
  return std::make_unique<watch_log>(watch);
}

std::string prometheus_text(const run_watch &w, int64_t now_ms) {
  std::string out;
  out.reserve(4096);
  // The value is a constant 1; what the metric tells is in its labels, which are escaped because
  // their text is not fixed here.
  append_head(out, "vq_run_info", "gauge", "The run: its id and the client's version.");
  out += "vq_run_info{run_id=\"" + label_value(w.run_id) + "\",version=\"" +
         label_value(w.version) + "\"} 1\n";
  append_counter(out, "vq_frames_received_total", "Frames received from the controller.",
                 w.frames_received.load(relaxed));
  append_counter(out, "vq_received_bytes_total", "Bytes of the frames received.",
                 w.bytes_received.load(relaxed));
  append_counter(out, "vq_frames_sent_total", "Frames sent to the controller.",
                 w.frames_sent.load(relaxed));
  append_counter(out, "vq_sent_bytes_total", "Bytes of the frames sent.",
                 w.bytes_sent.load(relaxed));
  append_counter(out, "vq_images_total", "Images received whole.",
                 w.images_whole.load(relaxed));
  // This count, like the reconnects and unanswered commands below, is read through a pointer and
  // shows 0 while none is set.
  append_counter(out, "vq_images_cut_total", "Images cut short by a lost connection.",
                 outside(w.counts.p_cut_images));
  append_counter(out, "vq_stack_pages_total", "Pages handed to the stack.",
                 w.stack_pages.load(relaxed));
  append_counter(out, "vq_stack_bytes_total", "Sample bytes of the stack's pages.",
                 w.stack_bytes.load(relaxed));
  append_counter(out, "vq_reconnects_total", "Connections made again after a loss.",
                 outside(w.counts.p_reconnects));
  append_counter(out, "vq_unanswered_commands_total",
                 "Commands a lost connection left without an answer.",
                 outside(w.counts.p_unanswered));
  append_counter(out, "vq_error_replies_total", "E replies of the controller.",
                 w.error_replies.load(relaxed));
  append_counter(out, "vq_failed_writes_total",
                 "Failed writes of frames, image files and stacks.",
                 w.failed_writes.load(relaxed));
  char seconds[32];
  // Three decimals, so the -1 before the first frame appears as -1.000.
  snprintf(seconds, sizeof seconds, "%.3f", w.seconds_since_frame(now_ms));
  append_metric(out, "vq_seconds_since_last_frame", "gauge",
                "Seconds since the last frame arrived; -1 before the first.", seconds);
  append_metric(out, "vq_connection_up", "gauge",
                "1 while the controller's connection is up, else 0.",
                w.connected.load() ? "1" : "0");
  append_metric(out, "vq_connection_number", "gauge",
                "The connection in use or last used, from 1; 0 before the first.",
                std::to_string(w.connection.load()));
  return out;
}

std::string status_line(const run_watch &w, int64_t now_ms) {
  const double since = w.seconds_since_frame(now_ms);
  std::string line = w.connected.load() ? "connected" : "not connected";
  line += ", " + std::to_string(w.images_whole.load(relaxed)) + " images";
  if (w.stacked) line += ", " + std::to_string(w.stack_pages.load(relaxed)) + " pages";
  // The cast drops the fraction: 2.9 seconds reads as 2 s ago.
  if (since >= 0)
    line += ", last frame " + std::to_string(static_cast<int64_t>(since)) + " s ago";
  else
    line += ", no frame yet";
  return line;
}

}  // namespace vq_run_watch
