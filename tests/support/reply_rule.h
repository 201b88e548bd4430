// An independent model of the reply table, written from the table rather
// than from the client's code: the lines the client prints for one reply and
// whether the reply ends the console's wait. Rows and row progress aside.
#ifndef VQ_REPLY_RULE_H
#define VQ_REPLY_RULE_H

#include <cstdio>
#include <string>

namespace vqtest {

// The line the client prints for a reply of the given type and payload text,
// and whether it ends the console's wait.
inline std::string printed_for(int type, const std::string &text, bool &ends_wait) {
  const std::string t(1, static_cast<char>(type));
  const std::string none = text.empty() ? "No return parameter!\n" : "";
  ends_wait = true;
  switch (type) {
    case 'y':
      return none + "Okay with session " + text + "\n";
    case 's':
      return none + "The state is return['s']: " + text + "\n";
    case 'E':
      return none + "Error: " + text + "\n";
    case 'g':
    case 'i':
      return none + "return['" + t + "']: " + text + "\n";
    case 'r':
      return "Got last line of image data return['r']: " + text + " (row_ctr = 0)\n";
    default:
      break;
  }
  ends_wait = false;
  switch (type) {
    case 'I':
      return "return['I']: " + text + "\n";
    case 'S':
    case 'f':
    case 'l':
    case 'x':
    case 'm':
    case 'n':
    case 'p':
      return none + "return['" + t + "']: " + text + "\n";
    case 't':
      return none + "\nreturn['t']: " + text + "\n";
    case 'h':
      return "Got an image header return['h']: " + text + "!\n";
    default:
      break;
  }
  ends_wait = true;
  char line[64];
  snprintf(line, sizeof line, "Got type = 0x%x and str = '", static_cast<unsigned>(type));
  return line + text + "'\n";
}

}  // namespace vqtest

#endif
