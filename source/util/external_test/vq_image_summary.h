// Images summed up for the compact records (--json-binary summary,
// --trace-binary summary): each image's header, its whole rows, their bytes
// and zlib's CRC-32 of their payloads in order, once the image ends. The
// CRC-32 is our own table-driven routine: standard library only.
#ifndef VQ_IMAGE_SUMMARY_H
#define VQ_IMAGE_SUMMARY_H

#include <cstdint>
#include <string>
#include <string_view>

namespace vq_record {

// zlib's CRC-32 (the reflected polynomial 0xedb88320, the value inverted
// before and after) of bytes, going on from crc, the value of the bytes
// before them (0 for none): crc32_update(0, "123456789") is 0xcbf43926.
// No state; safe in any thread.
uint32_t crc32_update(uint32_t crc, std::string_view bytes);

// What a frame is to the image in progress.
enum class image_part {
  other,           // nothing: any frame that is not an image's
  header,          // h: an image begins; one in progress is cut short
  row,             // R, whole: its next row
  end,             // r: it is complete
  connection_end,  // a close, a cut frame, a frame that ends the run
};

// One image as it ended.
struct image_summary {
  int number = 0;       // in the run, from 1
  std::string header;   // its header's payload
  uint64_t rows = 0;    // whole rows
  uint64_t bytes = 0;   // their payloads' bytes
  uint32_t crc32 = 0;   // of their payloads, in order
  bool partial = true;  // cut by the next header or the connection's end, not by its r
};

// Follows the images in the frames: h begins one, each whole R adds to it
// (one before any h begins an image without header), r completes it; a
// header or the connection's end cuts it short. Thread rules: one thread at
// a time.
class image_tally {
 public:
  // Takes one frame's part and payload. Returns the image that this frame
  // completed or cut short, valid until the next call, or null.
  const image_summary *take(image_part part, std::string_view payload);

 private:
  void begin(std::string_view header);
  const image_summary *finish(bool partial);

  bool open_ = false;
  int images_ = 0;
  image_summary current_;
  image_summary done_;
};

}  // namespace vq_record

#endif
