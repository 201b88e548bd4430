// One transfer loop under both pread and pwrite.
#include "vq_file_at.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

namespace vq_io {

namespace {

// All of size bytes through transfer (pread or pwrite) at offset at; false
// when the file takes or gives fewer.
template <class Buffer, class Transfer>
bool transfer_at(int fd, Buffer *p_bytes, size_t size, uint64_t at, Transfer transfer) {
  if (at + size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EOVERFLOW;  // past the largest offset the file can have
    return false;
  }
  while (size > 0) {
    const ssize_t n = transfer(fd, p_bytes, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = 0;  // the file's end, not an error
    if (n <= 0) return false;
    p_bytes += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

bool write_at(int fd, const char *p_bytes, size_t size, uint64_t at) {
  return transfer_at(fd, p_bytes, size, at, pwrite);
}

bool read_at(int fd, char *p_bytes, size_t size, uint64_t at) {
  return transfer_at(fd, p_bytes, size, at, pread);
}

}  // namespace vq_io
