// libtiff, libpng and zlib, loaded when the first image file is to be written: a
// run that saves no image file maps neither library, nor their codecs.
// Only in builds with image files (VQ_HAVE_IMAGE_FILES).
#ifndef VQ_IMAGE_LIBS_H
#define VQ_IMAGE_LIBS_H

#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <string>

namespace vq_libs {

// The routines of the libraries that the image files use, by their names.
struct image_libs {
  decltype(&::TIFFFdOpen) TIFFFdOpen = nullptr;
  decltype(&::TIFFClose) TIFFClose = nullptr;
  decltype(&::TIFFFlush) TIFFFlush = nullptr;
  decltype(&::TIFFSetField) TIFFSetField = nullptr;
  decltype(&::TIFFWriteBufferSetup) TIFFWriteBufferSetup = nullptr;
  decltype(&::TIFFWriteScanline) TIFFWriteScanline = nullptr;
  decltype(&::TIFFReadScanline) TIFFReadScanline = nullptr;
  decltype(&::TIFFScanlineSize) TIFFScanlineSize = nullptr;
  decltype(&::TIFFSetErrorHandler) TIFFSetErrorHandler = nullptr;
  decltype(&::TIFFSetWarningHandler) TIFFSetWarningHandler = nullptr;
  decltype(&::png_create_write_struct) png_create_write_struct = nullptr;
  decltype(&::png_create_info_struct) png_create_info_struct = nullptr;
  decltype(&::png_destroy_write_struct) png_destroy_write_struct = nullptr;
  decltype(&::png_init_io) png_init_io = nullptr;
  decltype(&::png_set_longjmp_fn) png_set_longjmp_fn = nullptr;
  decltype(&::png_longjmp) png_longjmp = nullptr;
  decltype(&::png_error) png_error = nullptr;
  decltype(&::png_set_IHDR) png_set_IHDR = nullptr;
  decltype(&::png_set_compression_level) png_set_compression_level = nullptr;
  decltype(&::png_set_sBIT) png_set_sBIT = nullptr;
  decltype(&::png_set_text) png_set_text = nullptr;
  decltype(&::png_write_info) png_write_info = nullptr;
  decltype(&::png_write_row) png_write_row = nullptr;
  decltype(&::png_write_end) png_write_end = nullptr;
  decltype(&::deflateInit2_) deflateInit2_ = nullptr;
  decltype(&::deflateReset) deflateReset = nullptr;
  decltype(&::deflate) deflate = nullptr;
  decltype(&::deflateEnd) deflateEnd = nullptr;
  decltype(&::adler32) adler32 = nullptr;
  decltype(&::crc32) crc32 = nullptr;
};

// Loads the libraries the first time it is called (once, in any thread) and
// returns their routines, or null with the loader's reason in error. The
// table lives as long as the process.
const image_libs *load_image_libs(std::string &error);

// The routines, once load_image_libs has returned them.
const image_libs &image_libs_loaded();

}  // namespace vq_libs

#endif
