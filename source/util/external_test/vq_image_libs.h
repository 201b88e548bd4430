// libtiff and libpng (with zlib, which compresses PNG rows), each loaded when the first
// image file of its format is to be written: a run that saves no image file maps neither
// library, nor their codecs, and a run that saves TIFF files needs no libpng (and PNG no
// libtiff).
// Only in builds with image files (VQ_HAVE_IMAGE_FILES).
#ifndef VQ_IMAGE_LIBS_H
#define VQ_IMAGE_LIBS_H

#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <string>

#include "vq_record_codec.h"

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

// Loads the library that writes format (libtiff for TIFF, libpng and zlib for PNG)
// the first time it is asked for (once, in any thread) and returns the table,
// whose routines of that library are then set; null with the reason in
// error, naming the library: "cannot load libtiff: " and the loader's text,
// or "cannot use libpng: NAME not found" for a routine it lacks. The table
// lives as long as the process; the other library's routines stay null until
// it too is loaded.
const image_libs *load_image_libs(vq_codec::file_format format, std::string &error);

// The routines, once load_image_libs has returned them for a format: only
// that format's routines may be used.
const image_libs &image_libs_loaded();

}  // namespace vq_libs

#endif
