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

constexpr size_t spool_buffer_size = 65536;  // rows gathered for one write or read
constexpr size_t tiff_strip_bytes = 262144;  // a TIFF strip: rows written at once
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
bool write_all(int fd, const char *p_bytes, size_t size, std::string &reason) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, p_bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reason = n < 0 ? strerror(errno) : "no room";
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// A file with no name: it goes away when closed. In dir, or in the system's
// temporary folder when dir is empty.
int open_unnamed(const std::string &dir) {
  const std::string where = dir.empty() ? P_tmpdir : dir;
  const int fd = open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = where + "/.image-rows-XXXXXX";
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

// Row y of the unnamed file of rows.
bool read_row_at(int fd, size_t row_bytes, int y, unsigned char *p_row) {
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

// The rows of the unnamed file in order, read in large pieces.
class row_reader {
 public:
  row_reader(int fd, size_t row_bytes) : fd_(fd), row_bytes_(row_bytes) {
    lseek(fd_, 0, SEEK_SET);
  }
  // The next row, or null at the end or on a failed read (errno says why).
  const unsigned char *next() {
    if (at_ + row_bytes_ > held_) {
      const size_t rest = held_ - at_;
      memmove(buffer_.data(), buffer_.data() + at_, rest);
      held_ = rest;
      at_ = 0;
      while (held_ < row_bytes_) {
        const ssize_t n = read(fd_, buffer_.data() + held_, buffer_.size() - held_);
        if (n <= 0) return nullptr;
        held_ += static_cast<size_t>(n);
      }
    }
    const unsigned char *p_row = buffer_.data() + at_;
    at_ += row_bytes_;
    return p_row;
  }

 private:
  int fd_;
  size_t row_bytes_;
  std::vector<unsigned char> buffer_ =
      std::vector<unsigned char>(spool_buffer_size + row_bytes_);
  size_t held_ = 0, at_ = 0;
};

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

#ifdef VQ_HAVE_IMAGE_FILES

thread_local std::string library_error;  // the last message of libtiff or libpng

void on_tiff_error(const char *p_module, const char *p_format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, p_format, args);
  library_error = std::string(p_module ? p_module : "libtiff") + ": " + text;
}

// The reason of a failed write: the system's, else the library's.
std::string failure_reason(int error) {
  if (error != 0) return strerror(error);
  return library_error.empty() ? "the image library failed" : library_error;
}

void on_png_error(png_structp p_png, png_const_charp p_message) {
  library_error = std::string("libpng: ") + p_message;
  png_longjmp(p_png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

#endif

}  // namespace

// ---- The image in progress --------------------------------------------------

struct image_saver::image {
  std::string header;
  time_t arrived = 0;
  int number = 0;
  size_t row_bytes = 0;  // fixed by the first row
  int rows = 0;
  bool failed = false;      // a write failed: the image is dropped
  int rows_fd = -1;         // the unnamed file of rows (PNG, preview), or -1
  std::string rows_buffer;  // rows not yet in it
  std::string temporary;    // the file being written, under its temporary name
  int temporary_fd = -1;    // for PNG: written at the end
#ifdef VQ_HAVE_IMAGE_FILES
  TIFF *p_tif = nullptr;          // a TIFF file written row by row
  std::vector<uint16_t> samples;  // a row of 16-bit samples in the host's order
#endif
};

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

image_saver::image_saver(image_settings settings,
                         std::function<void(const saved_image &)> on_saved)
    : settings_(std::move(settings)), on_saved_(std::move(on_saved)) {
  const mode_t mask = umask(0);  // read and restored before any other thread runs
  umask(mask);
  file_mode_ = 0666 & ~mask;
#ifdef VQ_HAVE_IMAGE_FILES
  TIFFSetErrorHandler(on_tiff_error);
  TIFFSetWarningHandler(nullptr);
#endif
}

image_saver::~image_saver() {
  connection_ended();
}

std::string image_saver::final_path(bool partial, int duplicate) const {
  return settings_.dir + "/" +
         image_name(p_image_->arrived, p_image_->number, partial, settings_.format,
                    duplicate);
}

// The image's writes failed: one line, and the image is dropped.
void image_saver::fail(const std::string &reason) {
  report(settings_.dir.empty() ? P_tmpdir : final_path(false, 1), reason);
  p_image_->failed = true;
}

void image_saver::begin(std::string_view text) {
  if (p_image_) finish(true);
  p_image_ = new image;
  p_image_->header.assign(text.data(), strnlen(text.data(), text.size()));
  p_image_->arrived = time(nullptr);
  p_image_->number = ++images_;
}

void image_saver::header(std::string_view text) {
  begin(text);
}

// The first row fixes the width and opens the files the image is written to.
bool image_saver::first_row(size_t length) {
  image &im = *p_image_;
  const size_t sample = vq_codec::sample_bytes(settings_.pixel);
  im.row_bytes = (length + sample - 1) / sample * sample;
  const bool to_tiff = !settings_.dir.empty() && settings_.format == file_format::tiff;
  if (settings_.preview || (!settings_.dir.empty() && !to_tiff)) {
    im.rows_fd = open_unnamed(settings_.dir);
    if (im.rows_fd < 0) return false;
  }
  if (settings_.dir.empty()) return true;
  im.temporary = settings_.dir + "/." +
                 image_name(im.arrived, im.number, false, settings_.format, 1) +
                 "-XXXXXX";
  im.temporary_fd = mkostemp(im.temporary.data(), O_CLOEXEC);
  if (im.temporary_fd < 0) return false;
  fchmod(im.temporary_fd, file_mode_);  // as a file the user creates, not 0600
  if (!to_tiff) return true;
#ifdef VQ_HAVE_IMAGE_FILES
  library_error.clear();
  im.p_tif = TIFFFdOpen(im.temporary_fd, im.temporary.c_str(), "w");
  if (im.p_tif == nullptr) return false;
  im.temporary_fd = -1;  // the TIFF handle owns it now
  const int bits = settings_.pixel == sample_format::u8 ? 8 : 16;
  const auto width = static_cast<uint32_t>(im.row_bytes / sample);
  const std::string date = local_time(im.arrived, "%Y:%m:%d %H:%M:%S");
  const std::string software = std::string(program_name) + " " + VQ_VERSION;
  const size_t strip_rows =
      std::max<size_t>(1, tiff_strip_bytes / std::max<size_t>(1, im.row_bytes));
  TIFFSetField(im.p_tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(im.p_tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(im.p_tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(im.p_tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(im.p_tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(im.p_tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(im.p_tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(strip_rows));
  TIFFSetField(im.p_tif, TIFFTAG_IMAGEDESCRIPTION, im.header.c_str());
  TIFFSetField(im.p_tif, TIFFTAG_DATETIME, date.c_str());
  TIFFSetField(im.p_tif, TIFFTAG_SOFTWARE, software.c_str());
  // The height is not known yet, so libtiff would size its buffer by an empty
  // strip: a whole strip is one write.
  TIFFWriteBufferSetup(im.p_tif, nullptr,
                       static_cast<tmsize_t>(strip_rows * im.row_bytes));
  im.samples.resize(width);
#endif
  return true;
}

// Writes one row (at the first row's width) to the TIFF file and the file of rows.
bool image_saver::keep_row(const std::string &row) {
  image &im = *p_image_;
  std::string reason;
#ifdef VQ_HAVE_IMAGE_FILES
  if (im.p_tif) {
    const auto *p_bytes = reinterpret_cast<const unsigned char *>(row.data());
    void *p_data = const_cast<char *>(row.data());
    if (settings_.pixel != sample_format::u8) {
      for (size_t x = 0; x < im.samples.size(); x++)
        im.samples[x] = sample_at(p_bytes + 2 * x, settings_.pixel);
      p_data = im.samples.data();
    }
    errno = 0;
    if (TIFFWriteScanline(im.p_tif, p_data, static_cast<uint32_t>(im.rows - 1), 0) != 1) {
      fail(failure_reason(errno));
      return false;
    }
  }
#endif
  if (im.rows_fd < 0) return true;
  im.rows_buffer += row;
  if (im.rows_buffer.size() < spool_buffer_size) return true;
  const bool ok =
      write_all(im.rows_fd, im.rows_buffer.data(), im.rows_buffer.size(), reason);
  im.rows_buffer.clear();
  if (!ok) fail(reason);
  return ok;
}

void image_saver::row(std::string_view bytes) {
  if (!p_image_) begin("");  // rows without a header are an image too
  image &im = *p_image_;
  if (im.failed) return;
  errno = 0;
  if (im.rows == 0 && !first_row(bytes.size())) {
#ifdef VQ_HAVE_IMAGE_FILES
    fail(failure_reason(errno));
#else
    fail(strerror(errno));
#endif
    return;
  }
  im.rows++;
  if (bytes.size() != im.row_bytes)
    fprintf(stderr, "%s: image row %d has %zu bytes, not %zu: %s\n", program_name,
            im.rows, bytes.size(), im.row_bytes,
            bytes.size() < im.row_bytes ? "padded with zeros"
                                        : "cut to the first row's width");
  const size_t keep = std::min(bytes.size(), im.row_bytes);
  row_.assign(bytes.data(), keep);
  row_.append(im.row_bytes - keep, '\0');
  keep_row(row_);
}

void image_saver::end() {
  if (p_image_) finish(false);
}

void image_saver::connection_ended() {
  if (p_image_) finish(true);
}

#ifdef VQ_HAVE_IMAGE_FILES
namespace {

// The rows through libpng; returns to its setjmp on a libpng error. No
// object with a destructor lives in this frame.
bool write_png_rows(png_structp p_png, png_infop p_info, png_text *p_texts, int texts,
                    int width, int height, sample_format pixel, row_reader &rows,
                    unsigned char *p_row, size_t row_bytes) {
  if (setjmp(png_jmpbuf(p_png))) return false;
  const int bits = pixel == sample_format::u8 ? 8 : 16;
  png_set_IHDR(p_png, p_info, static_cast<png_uint_32>(width),
               static_cast<png_uint_32>(height), bits, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(p_png, png_compression_level);
  png_set_text(p_png, p_info, p_texts, texts);
  png_write_info(p_png, p_info);
  for (int y = 0; y < height; y++) {
    const unsigned char *p_next = rows.next();
    if (p_next == nullptr) png_error(p_png, "the rows cannot be read back");
    memcpy(p_row, p_next, row_bytes);
    if (pixel == sample_format::u16le)  // PNG keeps 16-bit samples big-endian
      for (size_t x = 0; x + 1 < row_bytes; x += 2) std::swap(p_row[x], p_row[x + 1]);
    png_write_row(p_png, p_row);
  }
  png_write_end(p_png, p_info);
  return true;
}

}  // namespace
#endif

// Writes the PNG file from the file of rows, now that the height is known.
bool image_saver::encode_png() {
#ifdef VQ_HAVE_IMAGE_FILES
  image &im = *p_image_;
  FILE *p_file = fdopen(im.temporary_fd, "wb");
  if (p_file == nullptr) return false;
  im.temporary_fd = -1;
  library_error.clear();
  png_structp p_png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr,
                                              on_png_error, on_png_warning);
  png_infop p_info = p_png ? png_create_info_struct(p_png) : nullptr;
  std::vector<unsigned char> row(im.row_bytes);
  std::string description = im.header;
  std::string created = local_time(im.arrived, "%Y-%m-%d %H:%M:%S %z");
  std::string description_key = "Description", created_key = "Creation Time";
  png_text texts[2] = {};
  texts[0].compression = texts[1].compression = PNG_TEXT_COMPRESSION_NONE;
  texts[0].key = description_key.data();
  texts[0].text = description.data();
  texts[1].key = created_key.data();
  texts[1].text = created.data();
  row_reader rows(im.rows_fd, im.row_bytes);
  const int width =
      static_cast<int>(im.row_bytes / vq_codec::sample_bytes(settings_.pixel));
  errno = 0;
  bool ok = p_info != nullptr;
  if (ok) png_init_io(p_png, p_file);
  ok = ok && write_png_rows(p_png, p_info, texts, 2, width, im.rows, settings_.pixel,
                            rows, row.data(), im.row_bytes);
  png_destroy_write_struct(&p_png, &p_info);
  ok = fflush(p_file) == 0 && ok;
  const int error = errno;
  ok = fclose(p_file) == 0 && ok;
  if (!ok) fail(failure_reason(error != 0 ? error : errno));
  return ok;
#else
  return false;
#endif
}

// Links the file written under its temporary name to the first final name
// that is free, so that no complete-looking file is ever half written.
void image_saver::link_final(bool partial) {
  image &im = *p_image_;
  std::string path = final_path(partial, 1);
  int duplicate = 1, linked;
  while ((linked = link(im.temporary.c_str(), path.c_str())) != 0 && errno == EEXIST &&
         duplicate < max_duplicates)
    path = final_path(partial, ++duplicate);
  const int error = errno;
  unlink(im.temporary.c_str());  // gone before the file is reported
  im.temporary.clear();
  if (linked != 0) {
    fail(strerror(error));
    return;
  }
  const size_t sample = vq_codec::sample_bytes(settings_.pixel);
  on_saved_(saved_image{.path = path,
                        .width = static_cast<int>(im.row_bytes / sample),
                        .height = im.rows,
                        .pixel = settings_.pixel,
                        .partial = partial});
}

void image_saver::finish(bool partial) {
  image &im = *p_image_;
  std::string reason;
  if (!im.failed && im.rows_fd >= 0 &&
      !write_all(im.rows_fd, im.rows_buffer.data(), im.rows_buffer.size(), reason))
    fail(reason);
#ifdef VQ_HAVE_IMAGE_FILES
  if (im.p_tif) {
    errno = 0;
    if (!im.failed && TIFFFlush(im.p_tif) != 1) fail(failure_reason(errno));
    TIFFClose(im.p_tif);
  }
#endif
  const bool to_file = !settings_.dir.empty() && im.rows > 0 && !im.failed;
  if (to_file && im.row_bytes == 0) fail("its rows are empty");
  if (to_file && !im.failed && settings_.format == file_format::png) encode_png();
  if (to_file && !im.failed) link_final(partial);
  if (!im.failed && im.rows > 0 && settings_.preview) preview();
  if (im.temporary_fd >= 0) close(im.temporary_fd);
  if (!im.temporary.empty()) unlink(im.temporary.c_str());
  if (im.rows_fd >= 0) close(im.rows_fd);
  delete p_image_;
  p_image_ = nullptr;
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
                 return read_row_at(im.rows_fd, im.row_bytes, y, p_row);
               });
}

}  // namespace vq_images
