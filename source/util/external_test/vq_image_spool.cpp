// Unnamed files and the rows spooled in them.
#include "vq_image_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vq_images {

namespace {

// Gathers rows into large writes to an unnamed file and reads them back in order. Rows stand back
// to back with no lengths stored, so the reader depends on stored(y) matching what was added.
// Writer and reader share one descriptor and its offset: flush first, then read.
constexpr size_t spool_buffer_size = 65536;  // rows gathered for one write or read

}  // namespace

int open_unnamed(const std::string &dir, unsigned mode, std::string *p_hidden,
                 const std::string &hidden_stem) {
  const std::string where = dir.empty() ? P_tmpdir : dir;
  const int fd = open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd >= 0) return fd;
  std::string name = where + "/." + hidden_stem + "-XXXXXX";
  const int named = mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) return -1;
  // fchmod applies the mode as given, while open above takes the umask off it.
  fchmod(named, mode);  // as a file the user creates, not 0600
  if (p_hidden)
    *p_hidden = name;
  else
    unlink(name.c_str());
  return named;
}

bool write_all(int fd, const char *p_bytes, size_t size, std::string &reason) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, p_bytes + done, size - done);
    // A signal before any byte was written is no failure; a short write just continues from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reason = n < 0 ? strerror(errno) : "no room";
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

row_spool::~row_spool() {
  if (fd_ >= 0) close(fd_);
}

bool row_spool::open(const std::string &dir) {
  fd_ = open_unnamed(dir, 0600, nullptr, "image-rows");
  return fd_ >= 0;
}

bool row_spool::add(std::string_view bytes, std::string &reason) {
  buffer_.append(bytes.data(), bytes.size());
  // The row goes in whole before the check: with 4000-byte rows the 17th makes 68000 and triggers
  // the write.
  return buffer_.size() < spool_buffer_size || flush(reason);
}

bool row_spool::flush(std::string &reason) {
  const bool ok = fd_ < 0 || write_all(fd_, buffer_.data(), buffer_.size(), reason);
  // Emptied even after a failed write, so the spool then lacks those rows.
  buffer_.clear();
  return ok;
}

spool_reader::spool_reader(int fd, size_t width, std::function<size_t(int)> stored)
    : fd_(fd), stored_(std::move(stored)), row_(width), buffer_(spool_buffer_size) {
  restart();
}

const unsigned char *spool_reader::row(int y) {
  // Going back means starting over and skipping forward from row 0.
  if (y < next_) restart();
  while (next_ < y)
    if (!take(false)) return nullptr;
  return take(true) ? row_.data() : nullptr;
}

void spool_reader::restart() {
  lseek(fd_, 0, SEEK_SET);
  // Bytes still held belong to the old offset and must go with it.
  held_ = at_ = 0;
  next_ = 0;
}

// Reads the next row into row_ when keep, or skips it.
bool spool_reader::take(bool keep) {
  const size_t size = stored_(next_);
  for (size_t done = 0; done < size;) {
    if (at_ == held_) {
      const ssize_t n = read(fd_, buffer_.data(), buffer_.size());
      // The file's end counts as a failure too, as stored promised more bytes.
      if (n <= 0) return false;
      held_ = static_cast<size_t>(n);
      at_ = 0;
    }
    const size_t piece = std::min(size - done, held_ - at_);
    // A row longer than the width is cut, but its surplus is still stepped over to reach the next
    // row.
    if (keep && done < row_.size())
      memcpy(row_.data() + done, buffer_.data() + at_,
             std::min(piece, row_.size() - done));
    at_ += piece;
    done += piece;
  }
  // row_ still holds the previous row: with width 100 and 80 bytes stored, bytes 80 to 99 are
  // cleared.
  if (keep && size < row_.size()) memset(row_.data() + size, 0, row_.size() - size);
  next_++;
  return true;
}

}  // namespace vq_images
