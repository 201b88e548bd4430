// The simulator's side of the wire: a client's frames read in pieces, as
// they arrive, under a limit on the length field, and the words of a
// command's arguments. No state; safe in any thread.
#ifndef SIM_FRAMES_H
#define SIM_FRAMES_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

constexpr uint32_t default_max_frame = 16u
                                       << 20;  // a larger length field ends the client
constexpr size_t read_piece = 65536;           // a frame is read this much at a time

// What one read of a client frame gave.
struct client_frame {
  enum class kind {
    frame,       // a whole frame: type and payload
    closed,      // the client closed between frames
    cut,         // the client closed inside a frame: bytes holds what came
    too_long,    // a length field above the limit: length says which
    bad_length,  // a length field of 0 or with its top bit set
    failed,      // a read failed: error says why
  };
  kind what = kind::closed;
  int type = 0;         // sign-extended, as the framing routine gives it
  std::string payload;  // of a frame
  std::string bytes;    // of a cut frame, its length field included
  uint32_t length = 0;  // the length field, once it arrived
  int error = 0;
};

// Reads the next frame from fd, its body in pieces of at most read_piece
// bytes, so that memory grows only with what arrives; a length field above
// max_frame is not read on. Blocks until the frame or the end is there.
client_frame read_client_frame(int fd, uint32_t max_frame);

// The words of text split at blanks (runs of them count once), a word that
// begins with a double quote running to the next one (the quotes dropped):
// the token reader's rule, without its process-wide state.
std::vector<std::string> split_words(std::string_view text);

}  // namespace sim

#endif
