// Serving one connection of the simulator: reading and answering.
#include "sim_serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <utility>

namespace sim {

namespace {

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

// ---- Answers that stream ---------------------------------------------------------

// Answers that stream (a time-lapse or an image, a flood, the busy frames
// of a move) play here, one after another in the order their commands came,
// while the connection's thread reads and answers the commands that follow;
// the writer keeps each frame whole, so those answers come between frames.
// A job returns false when the connection is to end. Thread rules: add,
// stop and finish from the connection's thread; the jobs run in the
// runner's own thread.
class stream_runner {
 public:
  stream_runner(frame_writer &out, int conn) : out_(out), conn_(conn) {}
  ~stream_runner() { stop(); }
  stream_runner(const stream_runner &) = delete;
  stream_runner &operator=(const stream_runner &) = delete;

  void add(std::function<bool()> job) {
    std::lock_guard<std::mutex> hold(lock_);
    jobs_.push_back(std::move(job));
    if (!thread_.joinable())
      thread_ = std::thread([this, prefix = log_prefix] {
        log_prefix = prefix;
        run();
      });
    more_.notify_one();
  }
  // True once a job ended the connection (a close, a cut, a write failed).
  bool ended() const { return ended_.load(); }
  // The connection ends now: the job in progress stops at its next frame or
  // pause, the rest are dropped.
  void stop() {
    out_.stop();
    finish();
  }
  // Lets the jobs play out (a client gone ends them at their next pause or
  // write), then joins the thread.
  void finish() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      closing_ = true;
    }
    more_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    for (;;) {
      std::function<bool()> job;
      {
        std::unique_lock<std::mutex> hold(lock_);
        more_.wait(hold, [this] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (ended_.load() || job()) continue;
      // The reader returns as after a close, so that the connection ends.
      ended_.store(true);
      shutdown(conn_, SHUT_RD);
    }
  }

  frame_writer &out_;
  const int conn_;
  std::mutex lock_;  // guards jobs_ and closing_
  std::condition_variable more_;
  std::deque<std::function<bool()>> jobs_;
  bool closing_ = false;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// ---- Answerers: one each for built-in answers, a scenario and a replay ---------

// Answers the commands of one connection. answer() returns false once the
// connection is to end (the client asked, the script closed it, it is gone).
class answerer {
 public:
  virtual ~answerer() = default;
  virtual bool opening() { return true; }  // before the first command
  virtual bool answer(int type, const std::string &args) = 0;
};

}  // namespace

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

namespace {

// The simulator's own answers, as a table of rows.
class builtin_answerer final : public answerer {
 public:
  // p_streams: where a move and an image stream; null: they play at once.
  builtin_answerer(frame_writer &out, const options &opts, instrument &shared,
                   stream_runner *p_streams)
      : out_(out), opts_(opts), instrument_(shared), p_streams_(p_streams) {}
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
  bool play_move(const std::string &what, const std::string &args);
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
  stream_runner *p_streams_;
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
  if (!p_streams_)
    return send_test_image(out_, width, opts_.rows, sim::sample_format::u8);
  p_streams_->add([this, width] {
    return send_test_image(out_, width, opts_.rows, sim::sample_format::u8);
  });
  return true;
}

// A move streams: commands are read and answered while it goes on.
bool builtin_answerer::move(const row &r, const std::string &args) {
  const std::string what = r.text;
  if (!p_streams_) return play_move(what, args);
  p_streams_->add([this, what, args] { return play_move(what, args); });
  return true;
}

// A move: busy frames a while apart, then where it ended.
// Every client sees the move in progress in its state line.
bool builtin_answerer::play_move(const std::string &what, const std::string &args) {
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

}  // namespace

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

namespace {

// The answers of a scenario, the built-in ones where no rule matches.
class scenario_answerer final : public answerer {
 public:
  scenario_answerer(frame_writer &out, const options &opts, shared_world &world,
                    stream_runner &streams)
      : out_(out),
        opts_(opts),
        world_(world),
        counts_(*world.p_counts),
        builtin_(out, opts, *world.p_machine, &streams),
        streams_(streams) {}
  bool answer(int type, const std::string &args) override;

 private:
  // The time-lapse an image step takes, set by a timelapse step before it.
  struct lapse {
    uint64_t images = 0, every_ms = 0;
  };
  bool play(const std::vector<sim::step> &steps, bool at_once);
  bool play_steps(const std::vector<sim::step> &steps, lapse &next);
  bool play_step(const sim::step &s, lapse &next);

  frame_writer &out_;
  const options &opts_;
  shared_world &world_;
  match_counts &counts_;
  builtin_answerer builtin_;
  stream_runner &streams_;
  std::map<const sim::rule *, size_t> own_counts_;
  std::atomic<bool> stalled_{false};  // also set by a streamed answer
  lapse lapse_;  // for the next image step, as the answers read so far leave it
};

// A step that streams: its answer plays beside the reading of commands.
bool streams(const sim::step &s) {
  using kind = sim::step::kind;
  return s.what == kind::image || s.what == kind::flood || s.what == kind::busy;
}

bool scenario_answerer::answer(int type, const std::string &args) {
  if (stalled_) return true;  // reads on, answers nothing
  const auto type_byte = static_cast<unsigned char>(type);
  const sim::rule *p_rule = sim::find_rule(opts_.rules, type_byte, args);
  if (p_rule == nullptr) return builtin_.answer(type, args);
  const size_t match = counts_.next(p_rule, own_counts_);
  const size_t last = p_rule->answers.size() - 1;
  const bool ends = type == 'q' || type == 'Q';
  if (!play(p_rule->answers[match < last ? match : last], ends)) return false;
  return !ends;
}

// An answer with a step that streams goes whole to the stream runner, behind
// the answers streaming already, with the time-lapse as it stands; the
// lapse that later answers find is the one this answer leaves.
bool scenario_answerer::play(const std::vector<sim::step> &steps, bool at_once) {
  if (at_once || std::none_of(steps.begin(), steps.end(), streams))
    return play_steps(steps, lapse_);
  const lapse at_start = lapse_;
  for (const sim::step &s : steps) {
    if (s.what == sim::step::kind::timelapse) lapse_ = {s.number, s.number2};
    if (s.what == sim::step::kind::image) lapse_ = {};
  }
  const std::vector<sim::step> *p_steps = &steps;  // the options' own: they outlive it
  streams_.add([this, p_steps, at_start] {
    lapse next = at_start;
    return play_steps(*p_steps, next);
  });
  return true;
}

bool scenario_answerer::play_steps(const std::vector<sim::step> &steps, lapse &next) {
  for (const sim::step &s : steps) {
    if (!play_step(s, next)) return false;
    if (stalled_) break;
  }
  return out_.flush();
}

bool scenario_answerer::play_step(const sim::step &s, lapse &next) {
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
      const uint64_t images = next.images > 0 ? next.images : 1;
      const uint64_t every_ms = next.every_ms;
      next = {};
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
      next = {s.number, s.number2};
      return true;
    case kind::latency:
      out_.change_faults([&s](fault_settings &f) {
        f.latency_ms = s.number;
        f.jitter_ms = s.number2;
      });
      return true;
    case kind::bandwidth:
      out_.change_faults([&s](fault_settings &f) { f.bandwidth = s.number; });
      return true;
    case kind::reset_after:
      out_.change_faults([&s](fault_settings &f) { f.reset_after = s.number; });
      return true;
    case kind::close_after:
      out_.change_faults([&s](fault_settings &f) { f.close_after = s.number; });
      return true;
    case kind::slow_close:
      out_.change_faults([&s](fault_settings &f) { f.slow_close_ms = s.number; });
      return true;
    case kind::fault_rate:
      out_.change_faults([&s](fault_settings &f) {
        f.fault_rate = static_cast<double>(s.number) / 100.0;
        if (!s.text.empty()) f.fault = s.text;
      });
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

// Where a trace's next connection begins: a connection line, or the start
// line of a run added to it (--trace-append).
bool begins_connection(const std::vector<vq_record::trace_entry> &trace, size_t i) {
  using kind = vq_record::trace_entry::kind;
  return trace[i].what == kind::connection || (trace[i].what == kind::start && i > 0);
}

// The controller's side of a recorded trace, from its start for each client.
class replay_answerer final : public answerer {
 public:
  // Client number (from 1) gets connection number of the trace, counted over
  // the runs it holds; a trace of fewer connections gives later clients its
  // last one.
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
    if (begins_connection(trace, i)) {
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
    if (e.what == kind::closed || begins_connection(trace, at_)) return false;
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

}  // namespace

shared_world::shared_world()
    : p_machine(std::make_unique<instrument>()),
      p_counts(std::make_unique<match_counts>()) {}

shared_world::~shared_world() = default;

std::string serve(int conn, const options &opts, shared_world &world, int number,
                  uint64_t &received, uint64_t &sent) {
  frame_writer out(conn, opts.faults, number);
  stream_runner streams(out, conn);
  std::unique_ptr<answerer> answers;
  if (opts.replaying)
    answers = std::make_unique<replay_answerer>(out, opts, number);
  else
    answers = std::make_unique<scenario_answerer>(out, opts, world, streams);
  bool going = answers->opening();
  std::string how = "closed by the simulator";
  while (going && !stop_requested) {
    const sim::client_frame f = sim::read_client_frame(conn, opts.max_frame);
    if (f.what != sim::client_frame::kind::frame) {
      // A streamed answer that closed the connection woke this read.
      if (!streams.ended()) how = ending_of(f);
      break;
    }
    received++;
    log_frame("receives", f.type, f.payload.data(), static_cast<int>(f.payload.size()));
    going = answers->answer(f.type, f.payload);
  }
  // The client's q (or an answer that ends the connection) stops a stream;
  // a client that left ends it at its next pause or write.
  if (going && !stop_requested)
    streams.finish();
  else
    streams.stop();
  if (stop_requested) how = "the simulator stops";
  sent = out.frames_sent();
  const uint64_t slow_close_ms = out.faults().slow_close_ms;
  if (slow_close_ms > 0 && how == "closed by the simulator") {
    log_line("closes slowly: %llu ms\n", static_cast<unsigned long long>(slow_close_ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(slow_close_ms));
  }
  return how;
}

}  // namespace sim
