// Client frames read in pieces; words split as the token reader splits them.
#include "sim_frames.h"

#include <unistd.h>

#include <cerrno>

#include "vq_ip_util.h"

namespace sim {

namespace {

// Reads one client frame in two steps, the length field first and then as many bytes as it names,
// and splits command text into words. The field is judged before the body is asked for, so a bad
// or oversized one ends the read there. Both steps append to one buffer, which is decoded again
// after the second. This result tells an end of input from a failed read, which decides how an
// incomplete frame is reported.
enum class got { all, closed, failed };

// Appends exactly count bytes read from fd to out, in pieces.
got read_into(int fd, std::string &out, size_t count, int &error) {
  char piece[read_piece];
  while (count > 0) {
    const ssize_t n = read(fd, piece, count < sizeof piece ? count : sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return got::failed;
    }
    if (n == 0) return got::closed;
    out.append(piece, static_cast<size_t>(n));
    count -= static_cast<size_t>(n);
  }
  return got::all;
}

}  // namespace

client_frame read_client_frame(int fd, uint32_t max_frame) {
  client_frame f;
  std::string bytes;
  got result = read_into(fd, bytes, VQ_HEADER_SIZE, f.error);
  vq_decoded_frame d;
  int status = vq_decode_frame(bytes.data(), bytes.size(), &d);
  f.length = d.seen.length_field;
  if (result == got::all && status == VQ_DECODE_NO_FRAME) {
    f.what = client_frame::kind::bad_length;
    return f;
  }
  if (result == got::all && f.length > max_frame) {
    f.what = client_frame::kind::too_long;
    return f;
  }
  // The length field counts the type and payload but not its own four bytes: a field of 6 asks for
  // 6 more, 10 in all.
  if (result == got::all) result = read_into(fd, bytes, f.length, f.error);
  status = vq_decode_frame(bytes.data(), bytes.size(), &d);
  if (status != VQ_DECODE_FRAME) {
    f.what = result == got::failed ? client_frame::kind::failed
             : bytes.empty()       ? client_frame::kind::closed
                                   : client_frame::kind::cut;
    f.bytes = bytes;
    return f;
  }
  f.what = client_frame::kind::frame;
  f.type = d.type;
  if (d.p_payload) f.payload.assign(d.p_payload, static_cast<size_t>(d.payload_length));
  return f;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') at++;
    if (at >= text.size()) break;
    const bool quoted = text[at] == '"';
    if (quoted) at++;
    const size_t end = text.find(quoted ? '"' : ' ', at);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    words.emplace_back(text.substr(at, stop - at));
    // Steps over the closing quote, if there was one; an unclosed word has already run to the end
    // of text.
    at = stop + (quoted && end != std::string_view::npos ? 1 : 0);
  }
  return words;
}

}  // namespace sim
