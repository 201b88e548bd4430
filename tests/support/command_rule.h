// An independent model of how the console turns standard input into frames,
// written from the rule rather than from the client's code: pieces of at most
// 3071 bytes up to a newline, text up to the first NUL, the type the first
// character, the payload from the third on; h and H send nothing; a piece
// starting with q ends the console; the end of input acts as q.
#ifndef VQ_COMMAND_RULE_H
#define VQ_COMMAND_RULE_H

#include <cctype>
#include <string>
#include <vector>

#include "test_support.h"

namespace vqtest {

inline std::vector<std::string> frames_for_input(const std::string &input) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < input.size()) {
    const size_t nl = input.find('\n', at);
    const size_t rest = nl == std::string::npos ? input.size() - at : nl - at + 1;
    const std::string piece = input.substr(at, rest < line_piece ? rest : line_piece);
    at += piece.size();
    std::string text = piece.substr(0, piece.find('\0'));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const unsigned char first = static_cast<unsigned char>(piece[0]);
    if (toupper(first) == 'H') continue;
    if (text.size() >= 3) out.push_back(frame(first, text.substr(2)));
    if (text.size() == 1 || text.size() == 2) out.push_back(frame(first, ""));
    if (!text.empty() && first == 'q') return out;
  }
  out.push_back(frame('q', ""));
  return out;
}

}  // namespace vqtest

#endif
