// Camera images of vq_tamsil_external: each image the controller sends (its
// header h, its rows R, its end r) assembled and saved losslessly as one
// grayscale TIFF or PNG file, and drawn at a terminal when asked.
#ifndef VQ_TAMSIL_IMAGES_H
#define VQ_TAMSIL_IMAGES_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vq_image_stack.h"
#include "vq_record_codec.h"

namespace vq_images {

using vq_codec::sample_format;

using vq_codec::file_format;

// The formats this build can write (none without libtiff and libpng).
bool files_supported();
// Loads the image libraries (once); false with the reason when they cannot
// be loaded. Needed before an image_saver with a folder is made.
bool load_file_libraries(std::string &error);

// Where and how images are kept.
struct image_settings {
  std::string dir;  // empty: not saved
  file_format format = file_format::tiff;
  sample_format pixel = sample_format::u8;
  bool preview = false;  // draw each image on standard output (a terminal)
  int bits = 0;          // significant bits of a 16-bit sample (--bits), 0: all
  std::string stack;     // --stack FILE, empty: no stack
  bool bigtiff = false;  // --bigtiff
  double sync_seconds = vq_stack::default_sync_seconds;  // --sync
};

// A file saved, for the output to report.
struct saved_image {
  std::string path;
  int width = 0;   // in samples
  int height = 0;  // rows
  sample_format pixel = sample_format::u8;
  bool partial = false;
};

// Checks that dir is a directory the client can create files in. False with
// the reason in error. Main thread, before the connect.
bool check_directory(const std::string &dir, std::string &error);

// Assembles the images of one connection. The width of an image is that of
// its longest row, shorter rows padded with zeros (one line per image says
// how many), so that no byte of any row is lost. A TIFF file is written row
// by row as the rows arrive, as long as no row is wider than the first; the
// rows of a PNG file (whose header needs the height), of the preview and of
// an image whose rows grew wider wait in an unnamed spool file, read back at
// the end. Either way memory holds a row and four bytes per row. The image
// is written to an unnamed file (or, where the folder's filesystem has none,
// under a hidden temporary name) and linked to its final name when complete,
// never over an existing file. Failures are reported on standard error with
// the file and the reason, and on_failed is called (the run ends). Receiver
// thread only.
class image_saver {
 public:
  // on_saved is called with each file saved, on_stack with each stack file
  // closed, on_failed with each failed write. Main thread, before the workers.
  image_saver(image_settings settings, std::function<void(const saved_image &)> on_saved,
              std::function<void(const vq_stack::closed_stack &)> on_stack = nullptr,
              std::function<void()> on_failed = nullptr);
  image_saver(const image_saver &) = delete;
  image_saver &operator=(const image_saver &) = delete;
  ~image_saver();

  void header(std::string_view text);  // h: an image begins (one in progress is partial)
  void row(std::string_view bytes);    // R: its next row
  void end();                          // r: it is complete
  void connection_ended();             // an image in progress is partial
  // The connection that the next images come on (from 1). Main thread,
  // between connections.
  void set_connection(int number) { connection_ = number; }
  // The run ends: an image in progress is partial, and the stack is closed
  // and named. Main thread, after the workers.
  void run_ended();

 private:
  struct image;
  void begin(std::string_view text);
  void finish(bool partial);
  void fail(const std::string &reason);
  bool open_file();
  bool start_direct(size_t width_bytes);
  bool write_direct(std::string_view bytes);
  bool leave_direct();
  bool spool(std::string_view bytes);
  bool flush_spool();
  bool encode_tiff();
  bool encode_png();
  void report_uneven(const std::string &name) const;
  void check_range(std::string_view bytes);
  void link_final(bool partial);
  void preview();
  std::string final_path(bool partial, int duplicate) const;

  image_settings settings_;
  std::function<void(const saved_image &)> on_saved_;
  image *p_image_ = nullptr;   // the image in progress, or null
  int images_ = 0;             // numbered in this run, for the names
  unsigned file_mode_ = 0644;  // the permissions of a new file under the umask
  std::string row_;            // the row being written, padded to the width
  std::unique_ptr<vq_stack::stack_writer> p_stack_;  // --stack, or null
  double first_arrival_ms_ = -1;                     // the run's first image
  std::function<void()> on_failed_;
  int connection_ = 1;
};

}  // namespace vq_images

#endif
