// libtiff, libpng and zlib through dlopen, by the names their -dev packages link.
#include "vq_image_libs.h"

#include <dlfcn.h>

#include <mutex>

namespace vq_libs {

namespace {

struct loaded_libs {
  image_libs routines;
  std::string error;  // why they could not be loaded, "" when they were
};

// Finds name in handle into the routine; false (error set) when it is not there.
template <class Routine>
bool find(void *p_handle, const char *p_name, Routine &routine, std::string &error) {
  routine = reinterpret_cast<Routine>(dlsym(p_handle, p_name));
  if (routine == nullptr) error = std::string(p_name) + " not found";
  return routine != nullptr;
}

// Loads once; the handles stay open for the process's life.
loaded_libs load() {
  loaded_libs got;
  void *p_tiff = dlopen(VQ_TIFF_SONAME, RTLD_NOW | RTLD_LOCAL);
  void *p_png = p_tiff ? dlopen(VQ_PNG_SONAME, RTLD_NOW | RTLD_LOCAL) : nullptr;
  void *p_z = p_png ? dlopen(VQ_Z_SONAME, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (p_tiff == nullptr || p_png == nullptr || p_z == nullptr) {
    got.error = dlerror();
    return got;
  }
  image_libs &r = got.routines;
  std::string &e = got.error;
  const bool all =
      find(p_tiff, "TIFFFdOpen", r.TIFFFdOpen, e) &&
      find(p_tiff, "TIFFClose", r.TIFFClose, e) &&
      find(p_tiff, "TIFFFlush", r.TIFFFlush, e) &&
      find(p_tiff, "TIFFSetField", r.TIFFSetField, e) &&
      find(p_tiff, "TIFFWriteBufferSetup", r.TIFFWriteBufferSetup, e) &&
      find(p_tiff, "TIFFWriteScanline", r.TIFFWriteScanline, e) &&
      find(p_tiff, "TIFFReadScanline", r.TIFFReadScanline, e) &&
      find(p_tiff, "TIFFScanlineSize", r.TIFFScanlineSize, e) &&
      find(p_tiff, "TIFFSetErrorHandler", r.TIFFSetErrorHandler, e) &&
      find(p_tiff, "TIFFSetWarningHandler", r.TIFFSetWarningHandler, e) &&
      find(p_png, "png_create_write_struct", r.png_create_write_struct, e) &&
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
      find(p_png, "png_write_end", r.png_write_end, e) &&
      find(p_z, "deflateInit2_", r.deflateInit2_, e) &&
      find(p_z, "deflateReset", r.deflateReset, e) &&
      find(p_z, "deflate", r.deflate, e) && find(p_z, "deflateEnd", r.deflateEnd, e) &&
      find(p_z, "adler32", r.adler32, e) && find(p_z, "crc32", r.crc32, e);
  if (!all) got.routines = image_libs{};
  return got;
}

const loaded_libs &libs() {
  static const loaded_libs once = load();  // thread-safe initialisation
  return once;
}

}  // namespace

const image_libs *load_image_libs(std::string &error) {
  const loaded_libs &got = libs();
  error = got.error;
  return got.error.empty() ? &got.routines : nullptr;
}

const image_libs &image_libs_loaded() {
  return libs().routines;
}

}  // namespace vq_libs
