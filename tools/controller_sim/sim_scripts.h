// What the simulator reads at start-up: scenario files (rules that answer
// commands, with faults on demand) and frame traces to replay. Parsing only;
// the simulator plays them. No state; safe in any thread.
#ifndef SIM_SCRIPTS_H
#define SIM_SCRIPTS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vq_frame_trace.h"
#include "vq_record_codec.h"

namespace sim {

// One step of an answer.
struct step {
  enum class kind {
    send,         // a frame: type, text
    delay,        // a pause of number ms before the next step
    close,        // close the connection
    stall,        // answer nothing more on this connection; read on
    cut,          // the next frame: its first number bytes only, then close
    raw_length,   // a length field of value number, then the bytes of text
    split,        // the next frame: writes of number bytes, number2 ms apart
    together,     // the next number frames in one write
    flood,        // number frames of type with text
    busy,         // busy frames ('I', text) every number2 ms for number ms
    image,        // an image: h, number2 rows of number samples (format text), r
    timelapse,    // the next image step number times, number2 ms apart
    latency,      // from now on, number ms (give or take number2) before each frame
    bandwidth,    // from now on, at most number bytes a second
    reset_after,  // the connection reset after number frames sent in all
    close_after,  // the connection closed after number frames sent in all
    slow_close,   // number ms before the simulator closes this connection
    fault_rate,   // from now on, number percent of the frames meet the fault text
    outage,       // every connection closed (text "reset": reset), new ones refused
                  // for number ms
  };
  kind what = kind::send;
  unsigned char type = 0;
  std::string text;
  uint64_t number = 0;
  uint64_t number2 = 0;
  int bits = 0;  // an image's significant bits of a 16-bit sample; 0: all
  int line = 0;  // where it stands in its file
};

// A rule: a command type, optionally its payload (exact, a prefix, or one of
// its blank-separated words), and its answers: the first for the first
// match, and so on; the last repeats. Matches count over the simulator's run,
// or per connection when the rule says so.
struct rule {
  enum class match { any, exact, prefix, word };
  unsigned char type = 0;
  match how = match::any;
  std::string text;
  std::vector<std::vector<step>> answers;
  int line = 0;  // where it starts in its file
  bool per_connection = false;
};

struct scenario {
  std::vector<rule> rules;
};

using vq_codec::sample_format;

// Row y of the simulator's test pattern, width samples by height rows: a
// diagonal gradient, a disk of the reversed gradient in the middle and a
// border of the largest value, as bytes in the given sample format.
// Deterministic, so that a saved image can be compared with what was sent.
// With bits (16-bit formats), the values span 0 to 2^bits - 1.
std::string test_pattern_row(int width, int height, int y, sample_format format,
                             int bits = 0);

// Parses a whole scenario file. On failure returns false, with error_line the
// line (from 1) and error what is wrong there.
bool parse_scenario(std::string_view text, scenario &out, int &error_line,
                    std::string &error);

// The first rule that matches the command, or null: then the simulator's
// own answer applies.
const rule *find_rule(const scenario &s, unsigned char type, std::string_view payload);

// Parses a whole frame trace (the client's --trace). Same error reporting.
bool parse_trace(std::string_view text, std::vector<vq_record::trace_entry> &out,
                 int &error_line, std::string &error);

}  // namespace sim

#endif
