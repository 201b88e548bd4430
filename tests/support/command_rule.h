// An independent model of how the console turns standard input into frames,
// written from the rule rather than from the client's code: lines up to a
// newline, one carriage return before it dropped; a line longer than 3071
// characters is refused and ends the input; text up to the first NUL, the
// type the first character, the payload from the third on; h and H send
// nothing; a line starting with q ends the console; the end of input acts as q.
#ifndef VQ_COMMAND_RULE_H
#define VQ_COMMAND_RULE_H

#include <cctype>
#include <string>
#include <vector>

#include "test_support.h"

namespace vqtest {

// The frames an input sends, and whether a line of it was refused.
struct input_frames {
  std::vector<std::string> frames;
  bool refused = false;
};

inline input_frames frames_for_input(const std::string &input) {
  input_frames out;
  size_t at = 0;
  while (at < input.size()) {
    const size_t nl = input.find('\n', at);
    std::string line = input.substr(at, nl == std::string::npos ? nl : nl - at);
    at = nl == std::string::npos ? input.size() : nl + 1;
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > line_max) {
      out.refused = true;
      break;
    }
    const std::string text = line.substr(0, line.find('\0'));
    const unsigned char first = line.empty() ? 0 : static_cast<unsigned char>(line[0]);
    if (toupper(first) == 'H') continue;
    if (text.size() >= 3) out.frames.push_back(frame(first, text.substr(2)));
    if (text.size() == 1 || text.size() == 2) out.frames.push_back(frame(first, ""));
    if (!text.empty() && first == 'q') return out;
  }
  out.frames.push_back(frame('q', ""));
  return out;
}

}  // namespace vqtest

#endif
