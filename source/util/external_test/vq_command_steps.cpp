// Steps of the scripted input: their parsing, the receiver's tally and the
// console's wait on one step.
#include "vq_command_steps.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace vq_steps {

namespace {

// Turns script lines into steps and steps into waits. parse_step splits a line into words, takes
// off a trailing 'within' and leaves the rest to parse_wait; a refusal comes back as false with a
// reason. frame_tally counts frames in plain members, which publish copies into the atomic counts
// that another thread reads. command_sent marks those counts, and the since_command methods
// subtract the marks. begin_step fixes a step's start and deadline, then wait_step polls the tally
// until the step is done, its deadline passes or the sleep is interrupted.
const char steps_known[] =
    "the steps are @wait TIME, @wait images N, @wait reply TYPE and @wait idle TIME, "
    "each but the first may end in 'within TIME'; a TIME is a number and ms, s or min, "
    "such as 500ms, 40s or 2min";

// A carriage return is blank too, so a line ending in CRLF still gives "5s" as its last word.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// The words are views into line, so its text must outlive them.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_blank(line[at])) at++;
    const size_t start = at;
    while (at < line.size() && !is_blank(line[at])) at++;
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

// The length limit bounds what callers then hand to stoll and stod.
bool all_digits(std::string_view text) {
  if (text.empty() || text.size() > max_number_digits) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A time such as 500ms, 40s, 1.5min into ms (rounded up); above 0.
bool parse_time(std::string_view text, int64_t &ms) {
  size_t unit_at = 0;
  while (unit_at < text.size() &&
         ((text[unit_at] >= '0' && text[unit_at] <= '9') || text[unit_at] == '.'))
    unit_at++;
  const std::string_view number = text.substr(0, unit_at), unit = text.substr(unit_at);
  const double per_unit = unit == "ms"    ? 1
                          : unit == "s"   ? 1000
                          : unit == "min" ? 60000
                                          : 0;
  // "1.5min" splits into 1, 5 and min. Digits are needed on both sides of a dot, so ".5s" and
  // "5.s" are refused, and "1.2.3s" fails because its fraction is "2.3".
  const size_t dot = number.find('.');
  const std::string_view whole = number.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);
  if (per_unit == 0 || !all_digits(whole) ||
      (dot != std::string_view::npos && !all_digits(fraction)))
    return false;
  const double value = std::stod(std::string(number));
  // 1.5min gives 90000 and 0.2ms rounds up to 1, so only a written zero ends as 0 and is refused.
  ms = static_cast<int64_t>(std::ceil(value * per_unit));
  return ms > 0;
}

// The steps after @wait, the within part taken off already.
bool parse_wait(const std::vector<std::string_view> &w, step &out, std::string &why) {
  if (w.size() == 1) {
    out.kind = step_kind::time;
    if (!parse_time(w[0], out.ms)) {
      why = "bad time '" + std::string(w[0]) + "'";
      return false;
    }
    if (out.within_ms >= 0) {
      why = "a time waits on nothing and takes no 'within'";
      return false;
    }
    return true;
  }
  // Returning false with why left empty makes parse_step supply the general text on malformed
  // steps.
  if (w.size() != 2) return false;
  if (w[0] == "images") {
    out.kind = step_kind::images;
    if (!all_digits(w[1]) || std::stoll(std::string(w[1])) < 1) {
      why = "bad image count '" + std::string(w[1]) + "'";
      return false;
    }
    out.count = std::stoll(std::string(w[1]));
    return true;
  }
  if (w[0] == "reply") {
    out.kind = step_kind::reply;
    if (w[1].size() != 1) {
      why = "bad frame type '" + std::string(w[1]) + "': one character";
      return false;
    }
    // Unsigned, so that a byte above 127 indexes the same tally slot as frame's masked type.
    out.type = static_cast<unsigned char>(w[1][0]);
    return true;
  }
  if (w[0] == "idle") {
    out.kind = step_kind::idle;
    if (!parse_time(w[1], out.ms)) {
      why = "bad time '" + std::string(w[1]) + "'";
      return false;
    }
    return true;
  }
  return false;
}

// Seconds of ms for a message: "90", "0.5".
std::string seconds_text(int64_t ms) {
  char text[32];
  snprintf(text, sizeof text, "%g", static_cast<double>(ms) / 1000.0);
  return text;
}

}  // namespace

bool parse_step(std::string_view line, step &out, std::string &why) {
  out = step{};
  std::vector<std::string_view> w = words_of(line);
  if (w.empty() || w[0] != "@wait") {
    why = "unknown step '" + std::string(w.empty() ? line : w[0]) + "': " + steps_known;
    return false;
  }
  w.erase(w.begin());
  // Needs a word before 'within': "images 3 within 40s" leaves "images 3" and 40000 ms, while
  // "within 5s" alone goes on to parse_wait and is refused as malformed.
  if (w.size() >= 3 && w[w.size() - 2] == "within") {
    if (!parse_time(w.back(), out.within_ms)) {
      why = "bad time '" + std::string(w.back()) + "' after 'within'";
      return false;
    }
    w.resize(w.size() - 2);
  }
  why.clear();
  if (parse_wait(w, out, why)) return true;
  if (why.empty()) why = std::string("malformed step: ") + steps_known;
  return false;
}

// A # starts a comment only outside double quotes and after a space or tab: "@wait 5s  # pause"
// becomes "@wait 5s", but "a#b" and a line whose first character is # stay whole. After an
// unclosed quote nothing is cut.
std::string strip_comment(std::string_view line) {
  bool quoted = false;
  for (size_t at = 0; at < line.size(); at++) {
    if (line[at] == '"') quoted = !quoted;
    if (quoted || line[at] != '#' || at == 0 ||
        (line[at - 1] != ' ' && line[at - 1] != '\t'))
      continue;
    size_t end = at;
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) end--;
    return std::string(line.substr(0, end));
  }
  return std::string(line);
}

// ---- frame_tally ------------------------------------------------------------

void frame_tally::frame(int type, bool row, bool image_end) {
  // The mask brings a negative type into the table: -1 counts in slot 255.
  seen_of_type_[type & 0xFF]++;
  if (image_end) seen_images_++;
  // Stored at once rather than in publish, so an idle wait sees each frame without delay.
  last_frame_ms_.store(vq_run::now_ms());
  unpublished_ = true;
  if (!row) unpublished_wakes_ = true;
}

void frame_tally::publish() {
  for (int t = 0; t < 256; t++)
    if (of_type_[t].load() != seen_of_type_[t]) of_type_[t].store(seen_of_type_[t]);
  images_.store(seen_images_);
  // Wakes only after the counts are stored, so the woken console finds them. Rows alone cause no
  // wake; their counts wait for the console's next poll.
  if (unpublished_wakes_ && watching_.load()) control_.wake_console();
  unpublished_ = unpublished_wakes_ = false;
}

void frame_tally::command_sent() {
  for (int t = 0; t < 256; t++) mark_of_type_[t] = of_type_[t].load();
  mark_images_ = images_.load();
}

uint64_t frame_tally::images_since_command() const {
  return images_.load() - mark_images_;
}

uint64_t frame_tally::frames_since_command(unsigned char type) const {
  return of_type_[type].load() - mark_of_type_[type];
}

// ---- Waiting on a step --------------------------------------------------------

void begin_step(step_progress &p, const step &what, std::string_view line, int number,
                int64_t timeout_ms) {
  p.active = true;
  p.what = what;
  p.line.assign(line.data(), line.size());
  p.number = number;
  p.started_ms = vq_run::now_ms();
  // The step's own 'within' wins over timeout_ms; a span of 0 or less leaves deadline_ms at -1,
  // meaning no deadline.
  p.deadline_span_ms = what.within_ms >= 0 ? what.within_ms : timeout_ms;
  p.deadline_ms = needs_deadline(what) && p.deadline_span_ms > 0
                      ? p.started_ms + p.deadline_span_ms
                      : -1;
}

namespace {

// When the step is done by itself (a time, a silence), else -1; done says
// whether it is done now.
int64_t done_at(const step_progress &p, const frame_tally &tally, int64_t now,
                bool &done) {
  const step &s = p.what;
  int64_t at = -1;
  switch (s.kind) {
    case step_kind::time:
      at = p.started_ms + s.ms;
      break;
    case step_kind::idle: {
      const int64_t last = tally.last_frame_ms();
      // Silence runs from the later of the last frame and the step's start: with a start at 1000
      // and 500 ms asked, a frame at 400 gives 1500, one at 1300 gives 1800.
      at = (last > p.started_ms ? last : p.started_ms) + s.ms;
      break;
    }
    case step_kind::images:
      done = tally.images_since_command() >= static_cast<uint64_t>(s.count);
      return -1;
    case step_kind::reply:
      done = tally.frames_since_command(s.type) > 0;
      return -1;
  }
  done = now >= at;
  return at;
}

}  // namespace

step_end wait_step(const step_progress &p, frame_tally &tally,
                   const std::function<bool(int)> &sleep) {
  // Watching ends on every way out of the loop, so publish wakes the console only during a wait.
  struct watching {
    frame_tally &t;
    explicit watching(frame_tally &tally) : t(tally) { t.watch(true); }
    ~watching() { t.watch(false); }
  } watch(tally);
  for (;;) {
    const int64_t now = vq_run::now_ms();
    bool done = false;
    const int64_t at = done_at(p, tally, now, done);
    // Checked before the deadline, so a step found done at or after its deadline still counts as
    // done.
    if (done) return step_end::done;
    if (p.deadline_ms >= 0 && now >= p.deadline_ms) return step_end::past_deadline;
    // Sleeps to the nearest of the next poll, the step's own end and its deadline. The checks
    // above leave both of those times later than now, so neither makes the sleep zero or negative.
    int64_t wake = now + vq_run::poll_step_ms;
    if (at >= 0 && at < wake) wake = at;
    if (p.deadline_ms >= 0 && p.deadline_ms < wake) wake = p.deadline_ms;
    if (!sleep(static_cast<int>(wake - now))) return step_end::interrupted;
  }
}

std::string past_deadline_text(const step_progress &p) {
  return "line " + std::to_string(p.number) + " '" + p.line + "': not done within " +
         seconds_text(p.deadline_span_ms) + " s; no later line is sent";
}

}  // namespace vq_steps
