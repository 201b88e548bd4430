// libtiff and libpng (with zlib, which compresses PNG rows) through dlopen,
// by the names their -dev packages link, each only when an image file of its
// format is to be written.
#include "vq_image_libs.h"

#include <dlfcn.h>

#include <mutex>

namespace vq_libs {

namespace {

// Finds name in handle into the routine; false (error set) when it is not there.
template <class Routine>
bool find(void *p_handle, const char *p_name, Routine &routine, std::string &error) {
  // The cast takes its type from the table's field, so the headers compiled against must agree
  // with the library opened here.
  routine = reinterpret_cast<Routine>(dlsym(p_handle, p_name));
  if (routine == nullptr) error = std::string(p_name) + " not found";
  return routine != nullptr;
}

// Opens the library by its SONAME; null with the loader's reason in error.
void *open_library(const char *p_soname, const char *p_name, std::string &error) {
  void *p_handle = dlopen(p_soname, RTLD_NOW | RTLD_LOCAL);
  if (p_handle == nullptr)
    error = std::string("cannot load ") + p_name + ": " + dlerror();
  return p_handle;
}

// Fills the TIFF routines of r; "" or the reason they are not there.
std::string load_tiff(image_libs &r) {
  std::string e;
  void *p_tiff = open_library(VQ_TIFF_SONAME, "libtiff", e);
  const bool all = p_tiff && find(p_tiff, "TIFFFdOpen", r.TIFFFdOpen, e) &&
                   find(p_tiff, "TIFFClose", r.TIFFClose, e) &&
                   find(p_tiff, "TIFFFlush", r.TIFFFlush, e) &&
                   find(p_tiff, "TIFFSetField", r.TIFFSetField, e) &&
                   find(p_tiff, "TIFFWriteBufferSetup", r.TIFFWriteBufferSetup, e) &&
                   find(p_tiff, "TIFFWriteScanline", r.TIFFWriteScanline, e) &&
                   find(p_tiff, "TIFFReadScanline", r.TIFFReadScanline, e) &&
                   find(p_tiff, "TIFFScanlineSize", r.TIFFScanlineSize, e) &&
                   find(p_tiff, "TIFFSetErrorHandler", r.TIFFSetErrorHandler, e) &&
                   find(p_tiff, "TIFFSetWarningHandler", r.TIFFSetWarningHandler, e);
  return all ? "" : p_tiff ? "cannot use libtiff: " + e : e;
}

// Fills the PNG routines of r, and zlib's that compress its rows; "" or the
// reason they are not there.
std::string load_png(image_libs &r) {
  std::string e;
  void *p_png = open_library(VQ_PNG_SONAME, "libpng", e);
  void *p_z = p_png ? open_library(VQ_Z_SONAME, "zlib", e) : nullptr;
  const bool all =
      p_png && find(p_png, "png_create_write_struct", r.png_create_write_struct, e) &&
      find(p_png, "png_create_info_struct", r.png_create_info_struct, e) &&
      find(p_png, "png_destroy_write_struct", r.png_destroy_write_struct, e) &&
      find(p_png, "png_init_io", r.png_init_io, e) &&
      find(p_png, "png_set_longjmp_fn", r.png_set_longjmp_fn, e) &&
      find(p_png, "png_longjmp", r.png_longjmp, e) &&
      find(p_png, "png_error", r.png_error, e) &&
      find(p_png, "png_set_IHDR", r.png_set_IHDR, e) &&
      find(p_png, "png_set_compression_level", r.png_set_compression_level, e) &&
      find(p_png, "png_set_sBIT", r.png_set_sBIT, e) &&
      find(p_png, "png_set_text", r.png_set_text, e) &&
      find(p_png, "png_write_info", r.png_write_info, e) &&
      find(p_png, "png_write_row", r.png_write_row, e) &&
      find(p_png, "png_write_end", r.png_write_end, e) && p_z &&
      find(p_z, "deflateInit2_", r.deflateInit2_, e) &&
      find(p_z, "deflateReset", r.deflateReset, e) &&
      find(p_z, "deflate", r.deflate, e) && find(p_z, "deflateEnd", r.deflateEnd, e) &&
      find(p_z, "adler32", r.adler32, e) && find(p_z, "crc32", r.crc32, e);
  return all ? "" : p_png && p_z ? "cannot use libpng: " + e : e;
}

// The table and each library's outcome. Each library is loaded at most once
// (its once_flag), into its own members of the table; the handles stay open
// for the process's life.
struct loaded_libs {
  image_libs routines;
  std::once_flag tiff_once, png_once;
  std::string tiff_error, png_error;  // why it could not be loaded, "" when it was
};

loaded_libs &libs() {
  static loaded_libs table;
  return table;
}

}  // namespace

const image_libs *load_image_libs(vq_codec::file_format format, std::string &error) {
  loaded_libs &got = libs();
  const bool tiff = format == vq_codec::file_format::tiff;
  std::string &outcome = tiff ? got.tiff_error : got.png_error;
  std::call_once(tiff ? got.tiff_once : got.png_once, [&got, &outcome, tiff]() {
    outcome = tiff ? load_tiff(got.routines) : load_png(got.routines);
  });
  error = outcome;
  return outcome.empty() ? &got.routines : nullptr;
}

const image_libs &image_libs_loaded() {
  return libs().routines;
}

}  // namespace vq_libs
