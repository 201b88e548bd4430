// Image files read back through the libraries that wrote them, for the
// tests and the image fuzzer: their size and every row's samples as the
// wire's bytes of the sample format asked for.
#ifndef VQ_IMAGE_READBACK_H
#define VQ_IMAGE_READBACK_H

#include <string>
#include <vector>

#include "test_support.h"
#include "vq_record_codec.h"

namespace vqtest {

// An image read back: its samples as the wire's bytes of each row, and its text.
struct read_image {
  bool ok = false;
  int width = 0, height = 0, bits = 0;
  std::vector<bytes> rows;  // in the sample format asked for
  std::string description, date;
  int significant = 0;            // a PNG's sBIT for its gray samples, 0 without one
  std::vector<std::string> keys;  // a PNG's text chunks' keys, in order
};

read_image read_tiff(const std::string &path, vq_codec::sample_format pixel);
// Read to its end: a file whose checksums (the chunks' and the zlib
// stream's) or chunks after the rows are wrong does not read back.
read_image read_png(const std::string &path, vq_codec::sample_format pixel);
// By the file's name: .png through libpng, else libtiff.
read_image read_back(const std::string &path, vq_codec::sample_format pixel);

}  // namespace vqtest

#endif
