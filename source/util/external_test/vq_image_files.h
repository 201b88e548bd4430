// Each image saved losslessly as one grayscale TIFF or PNG file in a folder
// (--save-images), named by its header's local time and its number, linked
// to that name only when complete and never over an existing file.
#ifndef VQ_IMAGE_FILES_H
#define VQ_IMAGE_FILES_H

#include <functional>
#include <memory>
#include <string>

#include "vq_image_sink.h"
#include "vq_image_spool.h"

namespace vq_images {

using vq_codec::file_format;

class coding_threads;

// A file saved, for the output to report.
struct saved_image {
  std::string path;
  int width = 0;   // in samples
  int height = 0;  // rows
  sample_format pixel = sample_format::u8;
  bool partial = false;
};

struct file_settings {
  std::string dir;
  file_format format = file_format::tiff;
  sample_format pixel = sample_format::u8;
  int bits = 0;               // significant bits of a 16-bit sample, 0: all
  unsigned file_mode = 0644;  // a new file's permissions, the umask applied
};

// The formats this build can write (none without libtiff and libpng).
bool files_supported();
// Loads the library that writes format (once): libtiff for TIFF, libpng for
// PNG; false with the reason ("cannot load libtiff: ...") when it cannot be
// loaded. Needed before a file_sink of that format is made.
bool load_file_libraries(file_format format, std::string &error);

// Writes each image to a file of its own. A TIFF file is written row by row
// as the rows arrive, as long as no row is wider than the first; the rows of
// a PNG file (whose header needs the height) and of an image whose rows grew
// wider wait in an unnamed spool file, read back at the end. Either way
// memory holds a row; a PNG's rows are compressed in strips of 256 KiB,
// three at once on coding threads started with the first PNG and joined by
// the destructor, while the sink's thread reads and writes. The file is
// unnamed (or, where the folder's filesystem has none, under a hidden temporary name)
// until it is complete. A failed write is one line on standard error and a call of
// on_failed; the image is dropped. Thread rules: those of image_sink.
class file_sink : public image_sink {
 public:
  file_sink(file_settings settings, std::function<void(const saved_image &)> on_saved,
            std::function<void()> on_failed);
  ~file_sink() override;
  void begin(const image_info &info) override;
  void row(std::string_view bytes, size_t width_bytes) override;
  void end(const image_done &image) override;

  struct image;

 private:
  void fail(const std::string &reason);
  bool open_file();
  bool start_direct(size_t width_bytes);
  bool write_direct(std::string_view bytes);
  bool leave_direct();
  bool spool(std::string_view bytes);
  bool encode_tiff(const image_done &done);
  bool encode_png(const image_done &done);
  void link_final(const image_done &done);
  std::string final_path(bool partial, int duplicate) const;
  void close_image();

  file_settings settings_;
  std::function<void(const saved_image &)> on_saved_;
  std::function<void()> on_failed_;
  std::unique_ptr<image> p_image_;            // the image in progress, or null
  std::unique_ptr<coding_threads> p_coders_;  // PNG strips' coders, from the first PNG on
  std::string row_;  // the row being written, padded to the width
};

}  // namespace vq_images

#endif
