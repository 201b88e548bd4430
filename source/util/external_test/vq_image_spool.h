// Rows kept aside until an image is complete: an unnamed file, written and
// read back in large pieces. Also the unnamed files that image files are
// written to before they get their names.
#ifndef VQ_IMAGE_SPOOL_H
#define VQ_IMAGE_SPOOL_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vq_images {

// A file with no name in dir (the system's temporary folder when dir is
// empty): it goes away when closed unless it is linked to a name. Where the
// filesystem has no unnamed files, a hidden name, removed at once when
// p_hidden is null and set in *p_hidden otherwise. Returns the descriptor
// (the caller closes it), or -1 with errno.
int open_unnamed(const std::string &dir, unsigned mode, std::string *p_hidden,
                 const std::string &hidden_stem);

// Writes all of the bytes; false with the reason when the file takes fewer.
bool write_all(int fd, const char *p_bytes, size_t size, std::string &reason);

// The rows of one image, appended in order. Thread rules: one thread.
class row_spool {
 public:
  row_spool() = default;
  row_spool(const row_spool &) = delete;
  row_spool &operator=(const row_spool &) = delete;
  ~row_spool();  // closes the file
  // An unnamed file in dir; false with errno.
  bool open(const std::string &dir);
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Appends a row; false with the reason when a write fails.
  bool add(std::string_view bytes, std::string &reason);
  // Writes what is gathered; false with the reason when a write fails.
  bool flush(std::string &reason);

 private:
  int fd_ = -1;
  std::string buffer_;
};

// The rows of a spool in order, each padded with zeros to width bytes, read
// in large pieces; stored(y) is the bytes row y takes in the spool. Thread
// rules: one thread.
class spool_reader {
 public:
  spool_reader(int fd, size_t width, std::function<size_t(int)> stored);
  // Row y (rows are read in increasing order; an earlier one starts over),
  // or null on a failed read (errno says why). Valid until the next call.
  const unsigned char *row(int y);

 private:
  void restart();
  bool take(bool keep);

  int fd_;
  std::function<size_t(int)> stored_;
  std::vector<unsigned char> row_;
  std::vector<unsigned char> buffer_;
  size_t held_ = 0, at_ = 0;
  int next_ = 0;
};

}  // namespace vq_images

#endif
