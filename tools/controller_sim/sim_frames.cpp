// Client frames read in pieces; words split as the token reader splits them.
#include "sim_frames.h"

#include <unistd.h>

#include <cerrno>

namespace sim {

namespace {

constexpr int header_size = 4;
constexpr uint32_t top_bit = 0x80000000u;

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
  std::string header;
  got result = read_into(fd, header, header_size, f.error);
  if (result != got::all) {
    f.what = result == got::failed ? client_frame::kind::failed
             : header.empty()      ? client_frame::kind::closed
                                   : client_frame::kind::cut;
    f.bytes = header;
    return f;
  }
  const auto *p = reinterpret_cast<const unsigned char *>(header.data());
  f.length = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
             static_cast<uint32_t>(p[2]) << 8 | p[3];
  if (f.length == 0 || (f.length & top_bit) != 0) {
    f.what = client_frame::kind::bad_length;
    return f;
  }
  if (f.length > max_frame) {
    f.what = client_frame::kind::too_long;
    return f;
  }
  std::string body;
  result = read_into(fd, body, f.length, f.error);
  if (result != got::all) {
    f.what = result == got::failed ? client_frame::kind::failed : client_frame::kind::cut;
    f.bytes = header + body;
    return f;
  }
  f.what = client_frame::kind::frame;
  f.type = static_cast<signed char>(body[0]);
  f.payload = body.substr(1);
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
    at = stop + (quoted && end != std::string_view::npos ? 1 : 0);
  }
  return words;
}

}  // namespace sim
