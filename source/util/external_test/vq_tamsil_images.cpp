// Images assembled from h, R and r frames, written through libtiff or libpng.
#include "vq_tamsil_images.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <vector>

#ifdef VQ_HAVE_IMAGE_FILES
#include <png.h>
#include <tiffio.h>
#endif

#include "vq_tamsil_options.h"

namespace vq_images {

namespace {

using vq_options::program_name;

constexpr size_t spool_buffer_size = 65536;  // rows gathered for one write
constexpr int png_compression_level = 1;     // lossless either way; level 1 is fast
constexpr int preview_levels = 26;           // black, the 24 greys, white
constexpr int grey_ramp_first = 232;         // the 256-colour palette's first grey
constexpr int preview_max_lines = 40;        // of a preview, two image rows each
constexpr int default_columns = 80;          // when the terminal does not say
constexpr int max_duplicates = 1000;         // names tried when the first is taken

void report(const std::string &path, const std::string &reason) {
  fprintf(stderr, "%s: cannot save image %s: %s\n", program_name, path.c_str(),
          reason.c_str());
}

// Writes all of the bytes; false with the reason when the file takes fewer.
bool write_all(int fd, const std::string &bytes, std::string &reason) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reason = n < 0 ? strerror(errno) : "no room";
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// A file for the rows of one image, with no name: it goes away when closed.
// Beside the images, or in the system's temporary folder when none are saved.
int open_spool(const std::string &dir) {
  const std::string where = dir.empty() ? P_tmpdir : dir;
  const int fd = open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = where + "/.image-spool-XXXXXX";
  const int named = mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) unlink(name.c_str());
  return named;
}

std::string local_time(time_t when, const char *p_format) {
  struct tm parts;
  localtime_r(&when, &parts);
  char text[64];
  strftime(text, sizeof text, p_format, &parts);
  return text;
}

// One 16-bit sample from its two bytes in the given order.
uint16_t sample_at(const unsigned char *p, sample_format pixel) {
  return pixel == sample_format::u16le ? static_cast<uint16_t>(p[0] | p[1] << 8)
                                       : static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// A row read back from the spool, by its number.
bool read_row(int fd, size_t row_bytes, int y, unsigned char *p_row) {
  const off_t at = static_cast<off_t>(row_bytes) * y;
  size_t done = 0;
  while (done < row_bytes) {
    const ssize_t n =
        pread(fd, p_row + done, row_bytes - done, at + static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// What an encoder needs of the image.
struct encoding {
  int spool = -1;
  size_t row_bytes = 0;
  int width = 0, height = 0;
  sample_format pixel = sample_format::u8;
  const std::string *p_header = nullptr;
  time_t arrived = 0;
};

#ifdef VQ_HAVE_IMAGE_FILES

thread_local std::string library_error;  // the last message of libtiff or libpng

void on_tiff_error(const char *p_module, const char *p_format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, p_format, args);
  library_error = std::string(p_module ? p_module : "libtiff") + ": " + text;
}

bool write_tiff(int fd, const std::string &path, const encoding &e, std::string &error) {
  TIFFSetErrorHandler(on_tiff_error);
  TIFFSetWarningHandler(nullptr);
  library_error.clear();
  TIFF *p_tif = TIFFFdOpen(fd, path.c_str(), "w");
  if (p_tif == nullptr) {
    close(fd);
    error = library_error.empty() ? "libtiff cannot open it" : library_error;
    return false;
  }
  const int bits = e.pixel == sample_format::u8 ? 8 : 16;
  const std::string date = local_time(e.arrived, "%Y:%m:%d %H:%M:%S");
  const std::string software = std::string(program_name) + " " + VQ_VERSION;
  TIFFSetField(p_tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(e.width));
  TIFFSetField(p_tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(e.height));
  TIFFSetField(p_tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(p_tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(p_tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(p_tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(p_tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(p_tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(p_tif, 0));
  TIFFSetField(p_tif, TIFFTAG_IMAGEDESCRIPTION, e.p_header->c_str());
  TIFFSetField(p_tif, TIFFTAG_DATETIME, date.c_str());
  TIFFSetField(p_tif, TIFFTAG_SOFTWARE, software.c_str());
  std::vector<unsigned char> row(e.row_bytes);
  std::vector<uint16_t> wide(static_cast<size_t>(e.width));
  bool ok = true;
  for (int y = 0; ok && y < e.height; y++) {
    ok = read_row(e.spool, e.row_bytes, y, row.data());
    if (ok && bits == 16)
      for (int x = 0; x < e.width; x++) wide[x] = sample_at(&row[2 * x], e.pixel);
    void *p_data = bits == 16 ? static_cast<void *>(wide.data()) : row.data();
    ok = ok && TIFFWriteScanline(p_tif, p_data, static_cast<uint32_t>(y), 0) == 1;
  }
  ok = ok && TIFFFlush(p_tif) == 1;
  TIFFClose(p_tif);
  if (!ok) error = library_error.empty() ? strerror(errno) : library_error;
  return ok;
}

void on_png_error(png_structp p_png, png_const_charp p_message) {
  library_error = std::string("libpng: ") + p_message;
  png_longjmp(p_png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// The rows through libpng; returns to its setjmp on a libpng error. No
// object with a destructor lives in this frame.
bool write_png_rows(png_structp p_png, png_infop p_info, const encoding &e,
                    png_text *p_text, int texts, unsigned char *p_row) {
  if (setjmp(png_jmpbuf(p_png))) return false;
  const int bits = e.pixel == sample_format::u8 ? 8 : 16;
  png_set_IHDR(p_png, p_info, static_cast<png_uint_32>(e.width),
               static_cast<png_uint_32>(e.height), bits, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(p_png, png_compression_level);
  png_set_text(p_png, p_info, p_text, texts);
  png_write_info(p_png, p_info);
  for (int y = 0; y < e.height; y++) {
    if (!read_row(e.spool, e.row_bytes, y, p_row)) png_error(p_png, strerror(errno));
    if (e.pixel == sample_format::u16le)  // PNG keeps 16-bit samples big-endian
      for (size_t x = 0; x + 1 < e.row_bytes; x += 2) std::swap(p_row[x], p_row[x + 1]);
    png_write_row(p_png, p_row);
  }
  png_write_end(p_png, p_info);
  return true;
}

bool write_png(int fd, const encoding &e, std::string &error) {
  FILE *p_file = fdopen(fd, "wb");
  if (p_file == nullptr) {
    error = strerror(errno);
    close(fd);
    return false;
  }
  library_error.clear();
  png_structp p_png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr,
                                              on_png_error, on_png_warning);
  png_infop p_info = p_png ? png_create_info_struct(p_png) : nullptr;
  std::vector<unsigned char> row(e.row_bytes);
  std::string description = *e.p_header,
              created = local_time(e.arrived, "%Y-%m-%d %H:%M:%S %z");
  std::string description_key = "Description", created_key = "Creation Time";
  png_text texts[2] = {};
  texts[0].compression = texts[1].compression = PNG_TEXT_COMPRESSION_NONE;
  texts[0].key = description_key.data();
  texts[0].text = description.data();
  texts[1].key = created_key.data();
  texts[1].text = created.data();
  bool ok = p_info != nullptr;
  if (ok) png_init_io(p_png, p_file);
  ok = ok && write_png_rows(p_png, p_info, e, texts, 2, row.data());
  png_destroy_write_struct(&p_png, &p_info);
  ok = fflush(p_file) == 0 && ok;
  const int flush_errno = errno;
  ok = fclose(p_file) == 0 && ok;
  if (!ok)
    error = !library_error.empty() ? library_error
                                   : strerror(flush_errno ? flush_errno : errno);
  return ok;
}

#endif

bool encode(int fd, const std::string &path, file_format format, const encoding &e,
            std::string &error) {
#ifdef VQ_HAVE_IMAGE_FILES
  return format == file_format::tiff ? write_tiff(fd, path, e, error)
                                     : write_png(fd, e, error);
#else
  (void)path;
  (void)format;
  (void)e;
  close(fd);
  error = "this build writes no image files";
  return false;
#endif
}

// The name of an image: its header's local time and its number in the run.
std::string image_name(time_t arrived, int number, bool partial, file_format format,
                       int duplicate) {
  char count[16];
  snprintf(count, sizeof count, "%03d", number);
  std::string name = "image-" + local_time(arrived, "%Y%m%d-%H%M%S") + "-" + count;
  if (partial) name += "-partial";
  if (duplicate > 1) name += "-" + std::to_string(duplicate);
  return name + (format == file_format::tiff ? ".tif" : ".png");
}

// The grey of a value from 0 to 1 in the 256-colour palette.
int grey_colour(double value) {
  const int level = static_cast<int>(std::lround(value * (preview_levels - 1)));
  if (level <= 0) return 16;
  if (level >= preview_levels - 1) return 231;
  return grey_ramp_first + level - 1;
}

}  // namespace

bool files_supported() {
#ifdef VQ_HAVE_IMAGE_FILES
  return true;
#else
  return false;
#endif
}

bool check_directory(const std::string &dir, std::string &error) {
  struct stat info;
  if (stat(dir.c_str(), &info) != 0) {
    error = strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    error = strerror(ENOTDIR);
    return false;
  }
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

void draw_preview(FILE *out, int width, int height, sample_format pixel, int columns,
                  int max_lines,
                  const std::function<bool(int y, unsigned char *p_row)> &next_row) {
  if (width <= 0 || height <= 0 || columns <= 0 || max_lines <= 0) return;
  const size_t sample = vq_codec::sample_bytes(pixel);
  std::vector<unsigned char> row(static_cast<size_t>(width) * sample);
  auto value_at = [&](int x) {
    return sample == 1 ? row[x] : sample_at(&row[2 * static_cast<size_t>(x)], pixel);
  };
  unsigned darkest = 65535, brightest = 0;
  for (int y = 0; y < height && next_row(y, row.data()); y++)
    for (int x = 0; x < width; x++) {
      darkest = std::min<unsigned>(darkest, value_at(x));
      brightest = std::max<unsigned>(brightest, value_at(x));
    }
  const double scale = std::max({1.0, static_cast<double>(width) / columns,
                                 static_cast<double>(height) / (2.0 * max_lines)});
  const int cells = static_cast<int>(std::ceil(width / scale));
  const int pixel_rows = static_cast<int>(std::ceil(height / scale));
  const double span = brightest > darkest ? brightest - darkest : 1;
  std::vector<int> upper(static_cast<size_t>(cells));
  for (int line = 0; line * 2 < pixel_rows; line++) {
    for (int half = 0; half < 2; half++) {
      const int y = std::min(height - 1, static_cast<int>((line * 2 + half) * scale));
      if (!next_row(y, row.data())) return;
      for (int c = 0; c < cells; c++) {
        const int x = std::min(width - 1, static_cast<int>(c * scale));
        const int colour = grey_colour((value_at(x) - darkest) / span);
        if (half == 0)
          upper[c] = colour;
        else
          fprintf(out, "\x1b[38;5;%dm\x1b[48;5;%dm\u2580", upper[c], colour);
      }
    }
    fputs("\x1b[0m\n", out);
  }
  fflush(out);
}

// ---- image_saver ----------------------------------------------------------------

struct image_saver::image {
  std::string header;
  bool has_header = false;
  time_t arrived = 0;
  int number = 0;
  int spool = -1;
  size_t row_bytes = 0;  // fixed by the first row
  int rows = 0;
  bool failed = false;  // a write failed: the image is dropped
  std::string buffer;   // rows not yet in the spool
};

image_saver::image_saver(image_settings settings,
                         std::function<void(const saved_image &)> on_saved)
    : settings_(std::move(settings)), on_saved_(std::move(on_saved)) {
  const mode_t mask = umask(0);  // read and restored before any other thread runs
  umask(mask);
  file_mode_ = 0666 & ~mask;
}

image_saver::~image_saver() {
  connection_ended();
}

void image_saver::begin(std::string_view text, bool has_header) {
  if (p_image_) finish(true);
  p_image_ = new image;
  p_image_->header.assign(text.data(), text.size());
  p_image_->header.resize(strnlen(p_image_->header.c_str(), p_image_->header.size()));
  p_image_->has_header = has_header;
  p_image_->arrived = time(nullptr);
  p_image_->number = ++images_;
  p_image_->spool = open_spool(settings_.dir);
  if (p_image_->spool < 0) {
    report(failed_file(), strerror(errno));
    p_image_->failed = true;
  }
}

void image_saver::header(std::string_view text) {
  begin(text, true);
}

// Appends a row to the spool, padded or cut to the first row's width.
bool image_saver::spool_row(std::string_view bytes, std::string &reason) {
  image &im = *p_image_;
  const size_t sample = vq_codec::sample_bytes(settings_.pixel);
  if (im.rows == 0) im.row_bytes = (bytes.size() + sample - 1) / sample * sample;
  im.rows++;
  if (bytes.size() != im.row_bytes)
    fprintf(stderr, "%s: image row %d has %zu bytes, not %zu: %s\n", program_name,
            im.rows, bytes.size(), im.row_bytes,
            bytes.size() < im.row_bytes ? "padded with zeros"
                                        : "cut to the first row's width");
  const size_t keep = std::min(bytes.size(), im.row_bytes);
  im.buffer.append(bytes.data(), keep);
  im.buffer.append(im.row_bytes - keep, '\0');
  if (im.buffer.size() < spool_buffer_size) return true;
  const bool ok = write_all(im.spool, im.buffer, reason);
  im.buffer.clear();
  return ok;
}

// The file a failure concerns: the image's name, or the folder of the spool.
std::string image_saver::failed_file() const {
  if (settings_.dir.empty()) return P_tmpdir;
  return settings_.dir + "/" +
         image_name(p_image_->arrived, p_image_->number, false, settings_.format, 1);
}

void image_saver::row(std::string_view bytes) {
  if (!p_image_) begin("", false);  // rows without a header are an image too
  if (p_image_->failed) return;
  std::string reason;
  if (!spool_row(bytes, reason)) {
    report(failed_file(), reason);
    p_image_->failed = true;
  }
}

void image_saver::end() {
  if (p_image_) finish(false);
}

void image_saver::connection_ended() {
  if (p_image_) finish(true);
}

void image_saver::finish(bool partial) {
  image &im = *p_image_;
  std::string reason;
  if (!im.failed && !write_all(im.spool, im.buffer, reason)) {
    report(failed_file(), reason);
    im.failed = true;
  }
  im.buffer.clear();
  if (!im.failed && im.rows > 0) {
    if (!settings_.dir.empty()) save(settings_.dir, partial);
    if (settings_.preview) preview();
  }
  if (im.spool >= 0) close(im.spool);
  delete p_image_;
  p_image_ = nullptr;
}

// Writes the image under a temporary name, then links it to its final name
// (the first one free), so no complete-looking file is ever half written.
bool image_saver::save(const std::string &dir, bool partial) {
  const image &im = *p_image_;
  const size_t sample = vq_codec::sample_bytes(settings_.pixel);
  const encoding e{.spool = im.spool,
                   .row_bytes = im.row_bytes,
                   .width = static_cast<int>(im.row_bytes / sample),
                   .height = im.rows,
                   .pixel = settings_.pixel,
                   .p_header = &im.header,
                   .arrived = im.arrived};
  std::string path =
      dir + "/" + image_name(im.arrived, im.number, partial, settings_.format, 1);
  if (e.width == 0) {
    report(path, "its rows are empty");
    return false;
  }
  std::string temporary =
      dir + "/." + image_name(im.arrived, im.number, partial, settings_.format, 1) +
      "-XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd >= 0) fchmod(fd, file_mode_);  // as a file the user creates, not 0600
  std::string error;
  if (fd < 0 || !encode(fd, temporary, settings_.format, e, error)) {
    report(path, fd < 0 ? strerror(errno) : error);
    if (fd >= 0) unlink(temporary.c_str());
    return false;
  }
  int duplicate = 1, linked;
  while ((linked = link(temporary.c_str(), path.c_str())) != 0 && errno == EEXIST &&
         duplicate < max_duplicates)
    path = dir + "/" +
           image_name(im.arrived, im.number, partial, settings_.format, ++duplicate);
  const int link_errno = errno;
  unlink(temporary.c_str());
  if (linked != 0) {
    report(path, strerror(link_errno));
    return false;
  }
  on_saved_(saved_image{.path = path,
                        .width = e.width,
                        .height = e.height,
                        .pixel = settings_.pixel,
                        .partial = partial});
  return true;
}

void image_saver::preview() {
  const image &im = *p_image_;
  const size_t sample = vq_codec::sample_bytes(settings_.pixel);
  struct winsize size = {};
  const int columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0
                          ? size.ws_col
                          : default_columns;
  draw_preview(stdout, static_cast<int>(im.row_bytes / sample), im.rows, settings_.pixel,
               columns, preview_max_lines, [&](int y, unsigned char *p_row) {
                 return read_row(im.spool, im.row_bytes, y, p_row);
               });
}

}  // namespace vq_images
