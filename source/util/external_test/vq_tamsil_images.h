// Camera images of vq_tamsil_external: the images the controller sends (its
// header h, its rows R, its end r), assembled once and handed to what the
// options ask for: one file each (--save-images), the pages of a stack
// (--stack), a drawing at the terminal (--preview).
#ifndef VQ_TAMSIL_IMAGES_H
#define VQ_TAMSIL_IMAGES_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vq_frame_log.h"
#include "vq_image_assembler.h"
#include "vq_image_files.h"
#include "vq_image_stack.h"

namespace vq_images {

// Where and how images are kept.
struct image_settings {
  std::string dir;  // empty: not saved
  file_format format = file_format::tiff;
  sample_format pixel = sample_format::u8;
  bool preview = false;  // draw each image on standard output (a terminal)
  int bits = 0;          // significant bits of a 16-bit sample (--bits), 0: all
  std::string stack;     // --stack FILE, empty: no stack
  bool bigtiff = false;  // --bigtiff
  bool ome = false;      // --ome
  double sync_seconds = vq_stack::default_sync_seconds;  // --sync
  std::string run_id;  // the run's UUID: run= (or an OME stack's XML), "run" per page
};

// Checks that dir is a directory the client can create files in. False with
// the reason in error. Main thread, before the connect.
bool check_directory(const std::string &dir, std::string &error);

// The images of the run: one assembler and the sinks the settings ask for,
// in this order: the stack, the files, the preview. Failures are reported
// on standard error with the file and the reason, and on_failed is called
// (the run ends). Thread rules: those of image_assembler.
class image_saver {
 public:
  // on_saved is called with each file saved, on_stack with each stack file
  // finished, on_failed with each failed write. Main thread, before the
  // workers; with a folder, after load_file_libraries.
  image_saver(image_settings settings, std::function<void(const saved_image &)> on_saved,
              std::function<void(const vq_stack::closed_stack &)> on_stack = nullptr,
              std::function<void()> on_failed = nullptr);

  void header(std::string_view text) { assembler_.header(text); }
  void row(std::string_view bytes) { assembler_.row(bytes); }
  void end() { assembler_.end(); }
  void connection_ended() { assembler_.connection_ended(); }
  // The connection that the next images come on (from 1). Main thread,
  // between connections.
  void set_connection(int number) { assembler_.set_connection(number); }
  // The run ends: an image in progress is partial, and the stack is
  // finished. Main thread, after the workers.
  void run_ended() { assembler_.run_ended(); }

 private:
  image_assembler assembler_;
};

// The saver as a frame log: each image's frames to it (a row cut by the
// connection's end is no row), the end of receiving, the connection an
// image comes on. saver outlives the result; the caller owns it.
std::unique_ptr<vq_log::frame_log> make_image_feed(image_saver &saver);

}  // namespace vq_images

#endif
