// The run id and the file names of a run.
#include "vq_run_id.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace vq_run_id {

namespace {

constexpr size_t uuid_bytes = 16;
constexpr size_t most_expanded = 4096;  // a name longer than this is left as it is

bool random_bytes(unsigned char *p_out, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = getrandom(p_out + got, size - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
  }
  if (got == size) return true;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  got = 0;
  while (got < size) {
    const ssize_t n = read(fd, p_out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got == size;
}

}  // namespace

std::string make_run_id() {
  unsigned char bytes[uuid_bytes];
  if (!random_bytes(bytes, sizeof bytes)) return "";
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // the RFC's variant
  static const char digits[] = "0123456789abcdef";
  std::string id;
  for (size_t i = 0; i < uuid_bytes; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += digits[bytes[i] >> 4];
    id += digits[bytes[i] & 0x0f];
  }
  return id;
}

std::string expand_utc_fields(const std::string &name, int64_t epoch_seconds) {
  if (name.find('%') == std::string::npos) return name;
  const time_t seconds = static_cast<time_t>(epoch_seconds);
  struct tm utc = {};
  gmtime_r(&seconds, &utc);
  // A character after the name tells an empty result from a failed one.
  const std::string format = name + "|";
  std::vector<char> text(most_expanded + 2);
  const size_t n = strftime(text.data(), text.size(), format.c_str(), &utc);
  if (n == 0) return name;
  return std::string(text.data(), n - 1);
}

}  // namespace vq_run_id
