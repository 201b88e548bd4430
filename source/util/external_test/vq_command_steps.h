// Steps of the scripted input (-f files and -c lines): a line whose first
// character is @ is never sent; it waits (a time, whole images, a frame of
// a type, a silence), each wait bounded by a deadline. Also the comment rule
// of command files. Parsing is pure; the tally is shared by the receiver and
// the console as each routine says.
#ifndef VQ_COMMAND_STEPS_H
#define VQ_COMMAND_STEPS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vq_tamsil_run_state.h"

namespace vq_steps {

constexpr char step_mark = '@';          // no command has this type
constexpr size_t max_number_digits = 9;  // of a count or of a time's whole part

enum class step_kind {
  time,    // @wait 40s: that long
  images,  // @wait images 60: whole images (ended by their r) since the last command
  reply,   // @wait reply s: a frame of that type since the last command
  idle,    // @wait idle 2s: no frame for that long
};

// One parsed step.
struct step {
  step_kind kind = step_kind::time;
  int64_t ms = 0;          // time, idle
  int64_t count = 0;       // images
  unsigned char type = 0;  // reply
  int64_t within_ms = -1;  // the step's own deadline; -1: the time-out of -t
};

// Parses a step line (its first character is @; trailing blanks and a
// carriage return are ignored). Returns true with out filled; false with
// why the reason in words. Pure; any thread.
bool parse_step(std::string_view line, step &out, std::string &why);

// True for a step that waits on the controller (all but a time), which
// needs a deadline: within, or -t. Pure.
inline bool needs_deadline(const step &s) {
  return s.kind != step_kind::time;
}

// The line of a command file without its comment: a # after a blank
// (space or tab) outside double quotes starts one; it and the blanks before
// it are dropped. Returns the rest as a new string. Pure.
std::string strip_comment(std::string_view line);

// What the receiver has seen, for the steps: frames of each type, whole
// images, the last frame's time; and the console's mark at its last command.
// The counts reach the console when the receiver publishes them, after it
// told the console of the frames' effect on its wait, so that a step never
// ends before a reply's effect on the wait is known.
// Thread rules: frame(), unpublished() and publish() in the receiver, the
// rest in the console; lives for the whole run, across connections.
class frame_tally {
 public:
  explicit frame_tally(vq_run::run_control &control) : control_(control) {}
  frame_tally(const frame_tally &) = delete;
  frame_tally &operator=(const frame_tally &) = delete;

  // Receiver: a frame of type arrived (image_end: an r that ends an image).
  void frame(int type, bool row, bool image_end);
  // Receiver: frames are counted that the console has not been shown.
  bool unpublished() const { return unpublished_; }
  // Receiver: shows the console the counts; wakes it while it waits on a
  // step, unless only image rows came.
  void publish();
  // Console: a command's frame went out; the counts start again from here.
  void command_sent();
  // Console: whether a step waits, so that frames wake it at once.
  void watch(bool on) { watching_.store(on); }
  // Console: whole images, and frames of type, since the last command.
  uint64_t images_since_command() const;
  uint64_t frames_since_command(unsigned char type) const;
  // When the last frame arrived (steady ms), 0: none yet. Any thread.
  int64_t last_frame_ms() const { return last_frame_ms_.load(); }

 private:
  vq_run::run_control &control_;
  std::atomic<uint64_t> of_type_[256] = {};
  std::atomic<uint64_t> images_{0};
  std::atomic<int64_t> last_frame_ms_{0};
  std::atomic<bool> watching_{false};
  uint64_t mark_of_type_[256] = {};  // the console's, at its last command
  uint64_t mark_images_ = 0;
  uint64_t seen_of_type_[256] = {};  // the receiver's, published or not
  uint64_t seen_images_ = 0;
  bool unpublished_ = false, unpublished_wakes_ = false;
};

// A step being waited on; kept across connections, so that a step a lost
// connection interrupted goes on, with its deadline, on the next one.
struct step_progress {
  bool active = false;
  step what;
  std::string line;          // as read, for the messages
  int number = 0;            // its line number among the lines read
  int64_t started_ms = 0;    // steady ms
  int64_t deadline_ms = -1;  // steady ms; -1: none (a time)
  int64_t deadline_span_ms = 0;
};

// Console: begins a step read as line number (parsed already); timeout_ms
// is -t's (0: none).
void begin_step(step_progress &p, const step &what, std::string_view line, int number,
                int64_t timeout_ms);

enum class step_end { done, past_deadline, interrupted };

// Console: waits until the step is done or its deadline has passed, in
// sleeps of at most poll_step_ms through sleep, which returns false when
// the wait is to end early (interrupted). The progress stays as it is, so
// that an interrupted step can go on.
step_end wait_step(const step_progress &p, frame_tally &tally,
                   const std::function<bool(int)> &sleep);

// The line that says a step ran past its deadline (without the program's
// name), such as "line 7 '@wait images 60': not done within 90 s".
std::string past_deadline_text(const step_progress &p);

}  // namespace vq_steps

#endif
