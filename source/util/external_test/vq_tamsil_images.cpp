// The client's image sinks, made from its settings.
#include "vq_tamsil_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vq_image_preview.h"

namespace vq_images {

namespace {

// Builds the sinks in the order the assembler gets them: stack, files, preview. on_stack and
// on_saved each serve one sink and are moved into it, while on_failed serves two and is therefore
// copied.
std::vector<std::unique_ptr<image_sink>> make_sinks(
    const image_settings &settings, std::function<void(const saved_image &)> on_saved,
    std::function<void(const vq_stack::closed_stack &)> on_stack,
    const std::function<void()> &on_failed) {
  std::vector<std::unique_ptr<image_sink>> sinks;
  if (!settings.stack.empty())
    sinks.push_back(
        std::make_unique<vq_stack::stack_sink>(std::make_unique<vq_stack::stack_writer>(
            vq_stack::stack_settings{.path = settings.stack,
                                     .pixel = settings.pixel,
                                     .bits = settings.bits,
                                     .bigtiff = settings.bigtiff,
                                     .sync_seconds = settings.sync_seconds,
                                     .ome = settings.ome,
                                     .run_id = settings.run_id},
            std::move(on_stack), on_failed)));
  if (!settings.dir.empty()) {
    // umask can be read only by setting it, so it is 0 for a moment, and a file made by another
    // thread just then would get too wide a mode. A mask of 022 gives saved files 0666 & ~022 =
    // 0644.
    const mode_t mask = umask(0);  // read and restored before any other thread runs
    umask(mask);
    sinks.push_back(std::make_unique<file_sink>(file_settings{.dir = settings.dir,
                                                              .format = settings.format,
                                                              .pixel = settings.pixel,
                                                              .bits = settings.bits,
                                                              .file_mode = 0666 & ~mask},
                                                std::move(on_saved), on_failed));
  }
  if (settings.preview)
    sinks.push_back(std::make_unique<vq_preview::preview_sink>(settings.dir.empty()));
  return sinks;
}

class image_feed final : public vq_log::frame_log {
 public:
  explicit image_feed(image_saver &saver) : saver_(saver) {}
  void received(const vq_log::incoming &f) override {
    using o = vq_protocol::other_effect;
    // The frame's own rule is used where it has one, else the rule is looked up by the frame's
    // type.
    const o other = (f.p_rule ? *f.p_rule : vq_protocol::rule_of(f.type)).other;
    // Without a payload the view is empty whatever f.len says, so no sink reads through a null
    // pointer.
    const std::string_view payload(f.p_payload ? f.p_payload : "",
                                   f.p_payload ? static_cast<size_t>(f.len) : 0);
    // Fewer body bytes than the length field announced mean the connection ended inside the frame:
    // with 512 announced and 300 received, a row is dropped. Headers and ends are passed on
    // without this test.
    const bool whole =
        static_cast<uint32_t>(f.p_seen->body_bytes) >= f.p_seen->length_field;
    if (other == o::image_header) saver_.header(payload);
    if (other == o::image_row && whole) saver_.row(payload);
    if (other == o::image_end) saver_.end();
  }
  void receiving_ended() override { saver_.connection_ended(); }
  void connection_up(int number) override { saver_.set_connection(number); }

 private:
  image_saver &saver_;
};

}  // namespace

std::unique_ptr<vq_log::frame_log> make_image_feed(image_saver &saver) {
  return std::make_unique<image_feed>(saver);
}

bool check_directory(const std::string &dir, std::string &error) {
  struct stat info;
  if (stat(dir.c_str(), &info) != 0) {
    error = strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    // stat succeeded here and left no reason in errno, so the text is made from ENOTDIR.
    error = strerror(ENOTDIR);
    return false;
  }
  // Creating a file is the real test, as it also catches a read-only file system, which the mode
  // bits don't show. mkostemp writes the chosen name over the X's in probe, and unlink then
  // removes that very file.
  std::string probe = dir + "/.image-probe-XXXXXX";
  const int fd = mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    error = strerror(errno);
    return false;
  }
  close(fd);
  unlink(probe.c_str());
  return true;
}

// settings, taken by value, stays whole while the assembler is built, because make_sinks only
// reads it and copies what each sink needs.
image_saver::image_saver(image_settings settings,
                         std::function<void(const saved_image &)> on_saved,
                         std::function<void(const vq_stack::closed_stack &)> on_stack,
                         std::function<void()> on_failed)
    : assembler_(
          settings.pixel, settings.bits,
          make_sinks(settings, std::move(on_saved), std::move(on_stack), on_failed)) {}

}  // namespace vq_images
