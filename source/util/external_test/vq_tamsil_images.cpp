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
#include "vq_image_libs.h"
#endif

#include "vq_image_preview.h"
#include "vq_tamsil_options.h"

namespace vq_images {

namespace {

using vq_options::program_name;

constexpr size_t spool_buffer_size = 65536;  // rows gathered for one write or read
constexpr size_t tiff_strip_bytes = 262144;  // a TIFF strip: rows written at once
constexpr int png_compression_level = 1;     // lossless either way; level 1 is fast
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

// A file with no name in dir (the system's temporary folder when dir is
// empty): it goes away when closed unless it is linked to a name. Where the
// filesystem has no unnamed files, a hidden name, removed at once when
// p_hidden is null and set in *p_hidden otherwise.
int open_unnamed(const std::string &dir, unsigned mode, std::string *p_hidden,
                 const std::string &hidden_stem) {
  const std::string where = dir.empty() ? P_tmpdir : dir;
  const int fd = open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd >= 0) return fd;
  std::string name = where + "/." + hidden_stem + "-XXXXXX";
  const int named = mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) return -1;
  fchmod(named, mode);  // as a file the user creates, not 0600
  if (p_hidden)
    *p_hidden = name;
  else
    unlink(name.c_str());
  return named;
}

// Milliseconds on the steady clock, to the microsecond.
double steady_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 +
         static_cast<double>(now.tv_nsec / 1000) / 1000.0;
}

std::string local_time(time_t when, const char *p_format) {
  struct tm parts;
  localtime_r(&when, &parts);
  char text[64];
  strftime(text, sizeof text, p_format, &parts);
  return text;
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

#ifdef VQ_HAVE_IMAGE_FILES

// The image libraries' routines: loaded before any image file is written.
const vq_libs::image_libs &lib() {
  return vq_libs::image_libs_loaded();
}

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
  lib().png_longjmp(p_png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

#endif

}  // namespace

// ---- The image in progress --------------------------------------------------

struct image_saver::image {
  std::string header;
  time_t arrived = 0;
  double arrived_ms = 0;     // on the steady clock, for the stack's times
  uint64_t above_range = 0;  // samples above --bits' range
  unsigned brightest = 0;
  int number = 0;
  std::vector<uint32_t> lengths;  // each row's length as it arrived
  size_t width_bytes = 0;         // the widest row so far, in whole samples
  bool failed = false;            // a write failed: the image is dropped
  bool direct = false;            // TIFF rows written as they arrive, at direct_width
  size_t direct_width = 0;
  int converted = 0;           // rows that went from the TIFF file to the spool
  size_t converted_width = 0;  // their width there
  int spool_fd = -1;           // the unnamed file of rows, or -1
  std::string spool_buffer;    // rows not yet in it
  int file_fd = -1;            // the image file being written
  std::string temporary;       // its hidden name, empty when it has none
#ifdef VQ_HAVE_IMAGE_FILES
  TIFF *p_tif = nullptr;          // a TIFF file written row by row
  std::vector<uint16_t> samples;  // a row of 16-bit samples in the host's order
#endif
  int rows() const {
    return static_cast<int>(lengths.size());
  }
  // The bytes row y takes in the spool.
  size_t stored(int y) const {
    return y < converted ? converted_width : lengths[static_cast<size_t>(y)];
  }
};

namespace {

// The rows of the spool in order, each padded with zeros to width bytes,
// read in large pieces; stored(y) is the bytes row y takes in the spool.
class spool_reader {
 public:
  spool_reader(int fd, size_t width, std::function<size_t(int)> stored)
      : fd_(fd), stored_(std::move(stored)), row_(width) {
    restart();
  }
  // Row y (rows are read in increasing order; an earlier one starts over),
  // or null on a failed read (errno says why).
  const unsigned char *row(int y) {
    if (y < next_) restart();
    while (next_ < y)
      if (!take(false)) return nullptr;
    return take(true) ? row_.data() : nullptr;
  }

 private:
  void restart() {
    lseek(fd_, 0, SEEK_SET);
    held_ = at_ = 0;
    next_ = 0;
  }
  // Reads the next row into row_ when keep, or skips it.
  bool take(bool keep) {
    const size_t size = stored_(next_);
    for (size_t done = 0; done < size;) {
      if (at_ == held_) {
        const ssize_t n = read(fd_, buffer_.data(), buffer_.size());
        if (n <= 0) return false;
        held_ = static_cast<size_t>(n);
        at_ = 0;
      }
      const size_t piece = std::min(size - done, held_ - at_);
      if (keep && done < row_.size())
        memcpy(row_.data() + done, buffer_.data() + at_,
               std::min(piece, row_.size() - done));
      at_ += piece;
      done += piece;
    }
    if (keep && size < row_.size()) memset(row_.data() + size, 0, row_.size() - size);
    next_++;
    return true;
  }

  int fd_;
  std::function<size_t(int)> stored_;
  std::vector<unsigned char> row_;
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(spool_buffer_size);
  size_t held_ = 0, at_ = 0;
  int next_ = 0;
};

size_t whole_samples(size_t bytes, sample_format pixel) {
  const size_t sample = vq_codec::sample_bytes(pixel);
  return (bytes + sample - 1) / sample * sample;
}

#ifdef VQ_HAVE_IMAGE_FILES

// Opens a TIFF handle that writes fd (its own duplicate, closed with it)
// and sets the image's fields; height 0 while it is not known yet.
// With significant_bits (16-bit samples), MaxSampleValue and ImageJ's
// display range say the samples' range; the header's text is then the
// PageName, as the description holds ImageJ's keys.
TIFF *open_tiff(int fd, uint32_t width, uint32_t height, sample_format pixel,
                const std::string &description, time_t arrived, int significant_bits) {
  const int own = dup(fd);
  if (own < 0) return nullptr;
  TIFF *p_tif = lib().TIFFFdOpen(own, "image", "w");
  if (p_tif == nullptr) {
    close(own);
    return nullptr;
  }
  const int bits = pixel == sample_format::u8 ? 8 : 16;
  const size_t row_bytes = width * vq_codec::sample_bytes(pixel);
  const std::string date = local_time(arrived, "%Y:%m:%d %H:%M:%S");
  const std::string software = std::string(program_name) + " " + VQ_VERSION;
  const size_t strip_rows =
      std::max<size_t>(1, tiff_strip_bytes / std::max<size_t>(1, row_bytes));
  lib().TIFFSetField(p_tif, TIFFTAG_IMAGEWIDTH, width);
  if (height > 0) lib().TIFFSetField(p_tif, TIFFTAG_IMAGELENGTH, height);
  lib().TIFFSetField(p_tif, TIFFTAG_BITSPERSAMPLE, bits);
  lib().TIFFSetField(p_tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  lib().TIFFSetField(p_tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  lib().TIFFSetField(p_tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  lib().TIFFSetField(p_tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  lib().TIFFSetField(p_tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(strip_rows));
  if (significant_bits > 0 && bits == 16) {
    const std::string range =
        "ImageJ=1.11a\nmin=0.0\nmax=" + std::to_string((1u << significant_bits) - 1) +
        ".0\n";
    lib().TIFFSetField(p_tif, TIFFTAG_IMAGEDESCRIPTION, range.c_str());
    lib().TIFFSetField(p_tif, TIFFTAG_PAGENAME, description.c_str());
    lib().TIFFSetField(p_tif, TIFFTAG_MAXSAMPLEVALUE,
                       static_cast<uint16_t>((1u << significant_bits) - 1));
  } else {
    lib().TIFFSetField(p_tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
  }
  lib().TIFFSetField(p_tif, TIFFTAG_DATETIME, date.c_str());
  lib().TIFFSetField(p_tif, TIFFTAG_SOFTWARE, software.c_str());
  // Without the height libtiff would size its buffer by an empty strip: a
  // whole strip is one write.
  lib().TIFFWriteBufferSetup(p_tif, nullptr,
                             static_cast<tmsize_t>(strip_rows * row_bytes));
  return p_tif;
}

// Writes row y (row_bytes of the wire's bytes) as a scanline.
bool write_scanline(TIFF *p_tif, const unsigned char *p_bytes, uint32_t y,
                    sample_format pixel, std::vector<uint16_t> &samples) {
  void *p_data = const_cast<unsigned char *>(p_bytes);
  if (pixel != sample_format::u8) {
    for (size_t x = 0; x < samples.size(); x++)
      samples[x] = vq_codec::sample_value(p_bytes + 2 * x, pixel);
    p_data = samples.data();
  }
  return lib().TIFFWriteScanline(p_tif, p_data, y, 0) == 1;
}

#endif

}  // namespace

bool files_supported() {
#ifdef VQ_HAVE_IMAGE_FILES
  return true;
#else
  return false;
#endif
}

bool load_file_libraries(std::string &error) {
#ifdef VQ_HAVE_IMAGE_FILES
  return vq_libs::load_image_libs(error) != nullptr;
#else
  error = "this build writes no image files";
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

// ---- image_saver ----------------------------------------------------------------

image_saver::image_saver(image_settings settings,
                         std::function<void(const saved_image &)> on_saved,
                         std::function<void(const vq_stack::closed_stack &)> on_stack,
                         std::function<void()> on_failed)
    : settings_(std::move(settings)),
      on_saved_(std::move(on_saved)),
      on_failed_(std::move(on_failed)) {
  if (!settings_.stack.empty())
    p_stack_ = std::make_unique<vq_stack::stack_writer>(
        vq_stack::stack_settings{.path = settings_.stack,
                                 .pixel = settings_.pixel,
                                 .bits = settings_.bits,
                                 .bigtiff = settings_.bigtiff,
                                 .sync_seconds = settings_.sync_seconds},
        std::move(on_stack), on_failed_);
  const mode_t mask = umask(0);  // read and restored before any other thread runs
  umask(mask);
  file_mode_ = 0666 & ~mask;
#ifdef VQ_HAVE_IMAGE_FILES
  std::string error;
  if (!settings_.dir.empty() && vq_libs::load_image_libs(error)) {
    lib().TIFFSetErrorHandler(on_tiff_error);
    lib().TIFFSetWarningHandler(nullptr);
  }
#endif
}

image_saver::~image_saver() {
  run_ended();
}

void image_saver::run_ended() {
  connection_ended();
  if (p_stack_) p_stack_->close();
}

std::string image_saver::final_path(bool partial, int duplicate) const {
  return settings_.dir + "/" +
         image_name(p_image_->arrived, p_image_->number, partial, settings_.format,
                    duplicate);
}

// The image's writes failed: one line, and the image is dropped.
void image_saver::fail(const std::string &reason) {
  if (!p_image_->failed) {
    report(settings_.dir.empty() ? P_tmpdir : final_path(false, 1), reason);
    if (on_failed_) on_failed_();
  }
  p_image_->failed = true;
}

void image_saver::begin(std::string_view text) {
  if (p_image_) finish(true);
  p_image_ = new image;
  p_image_->header.assign(text.data(), strnlen(text.data(), text.size()));
  p_image_->arrived = time(nullptr);
  p_image_->number = ++images_;
  p_image_->arrived_ms = steady_ms();
  if (first_arrival_ms_ < 0) first_arrival_ms_ = p_image_->arrived_ms;
  if (p_stack_)
    p_stack_->begin_page(
        vq_stack::page_start{.text = p_image_->header,
                             .ms = p_image_->arrived_ms - first_arrival_ms_,
                             .wall_ms = vq_codec::wall_clock_ms(),
                             .connection = connection_});
}

void image_saver::header(std::string_view text) {
  begin(text);
}

// The image file: unnamed where the folder's filesystem allows.
bool image_saver::open_file() {
  image &im = *p_image_;
  if (im.file_fd >= 0) return true;
  const std::string stem = image_name(im.arrived, im.number, false, settings_.format, 1);
  im.file_fd = open_unnamed(settings_.dir, file_mode_, &im.temporary, stem);
  return im.file_fd >= 0;
}

// The first row of a TIFF file: its rows are written as they arrive, at
// this width, until a wider one comes.
bool image_saver::start_direct(size_t width_bytes) {
#ifdef VQ_HAVE_IMAGE_FILES
  image &im = *p_image_;
  if (!open_file()) return false;
  const size_t sample = vq_codec::sample_bytes(settings_.pixel);
  library_error.clear();
  im.p_tif = open_tiff(im.file_fd, static_cast<uint32_t>(width_bytes / sample), 0,
                       settings_.pixel, im.header, im.arrived, settings_.bits);
  if (im.p_tif == nullptr) return false;
  im.samples.resize(width_bytes / sample);
  im.direct = true;
  im.direct_width = width_bytes;
  return true;
#else
  (void)width_bytes;
  return false;
#endif
}

bool image_saver::write_direct(std::string_view bytes) {
#ifdef VQ_HAVE_IMAGE_FILES
  image &im = *p_image_;
  row_.assign(bytes.data(), bytes.size());
  row_.append(im.direct_width - bytes.size(), '\0');
  errno = 0;
  const auto *p_row = reinterpret_cast<const unsigned char *>(row_.data());
  if (write_scanline(im.p_tif, p_row, static_cast<uint32_t>(im.rows() - 1),
                     settings_.pixel, im.samples))
    return true;
  fail(failure_reason(errno));
  return false;
#else
  (void)bytes;
  return false;
#endif
}

// A row wider than the TIFF file's: the rows written so far move to the
// spool (read back from the file), and the file is written at the end.
bool image_saver::leave_direct() {
#ifdef VQ_HAVE_IMAGE_FILES
  image &im = *p_image_;
  const int written = im.rows() - 1;
  errno = 0;
  library_error.clear();
  const bool flushed = lib().TIFFFlush(im.p_tif) == 1;
  lib().TIFFClose(im.p_tif);
  im.p_tif = nullptr;
  im.direct = false;
  if (!flushed) {
    fail(failure_reason(errno));
    return false;
  }
  const bool keep_spool = im.spool_fd >= 0;  // the preview's spool has every row
  if (keep_spool) {
    ftruncate(im.file_fd, 0);
    return true;
  }
  im.spool_fd = open_unnamed(settings_.dir, 0600, nullptr, "image-rows");
  const int own = im.spool_fd >= 0 ? dup(im.file_fd) : -1;
  lseek(im.file_fd, 0, SEEK_SET);
  TIFF *p_read = own >= 0 ? lib().TIFFFdOpen(own, "image", "r") : nullptr;
  if (p_read == nullptr) {
    if (own >= 0) close(own);
    fail(failure_reason(errno));
    return false;
  }
  std::vector<unsigned char> line(static_cast<size_t>(lib().TIFFScanlineSize(p_read)));
  bool ok = line.size() == im.direct_width;
  for (int y = 0; ok && y < written; y++) {
    ok = lib().TIFFReadScanline(p_read, line.data(), static_cast<uint32_t>(y), 0) == 1;
    if (ok && settings_.pixel != sample_format::u8)  // back to the wire's order
      for (size_t x = 0; x + 1 < line.size(); x += 2) {
        uint16_t value;
        memcpy(&value, &line[x], 2);
        const bool little = settings_.pixel == sample_format::u16le;
        line[x] = static_cast<unsigned char>(little ? value & 0xff : value >> 8);
        line[x + 1] = static_cast<unsigned char>(little ? value >> 8 : value & 0xff);
      }
    ok =
        ok && spool(std::string_view(reinterpret_cast<char *>(line.data()), line.size()));
  }
  lib().TIFFClose(p_read);
  ftruncate(im.file_fd, 0);
  im.converted = written;
  im.converted_width = im.direct_width;
  if (!ok) fail(failure_reason(errno));
  return ok;
#else
  return false;
#endif
}

bool image_saver::spool(std::string_view bytes) {
  image &im = *p_image_;
  im.spool_buffer.append(bytes.data(), bytes.size());
  return im.spool_buffer.size() < spool_buffer_size || flush_spool();
}

bool image_saver::flush_spool() {
  image &im = *p_image_;
  std::string reason;
  const bool ok = im.spool_fd < 0 || write_all(im.spool_fd, im.spool_buffer.data(),
                                               im.spool_buffer.size(), reason);
  im.spool_buffer.clear();
  if (!ok) fail(reason);
  return ok;
}

void image_saver::row(std::string_view bytes) {
  if (!p_image_) begin("");  // rows without a header are an image too
  image &im = *p_image_;
  if (p_stack_) p_stack_->row(bytes);
  if (settings_.bits > 0) check_range(bytes);
  if (im.failed) return;
  im.lengths.push_back(static_cast<uint32_t>(bytes.size()));
  const size_t width = whole_samples(bytes.size(), settings_.pixel);
  const bool first = im.rows() == 1;
  im.width_bytes = std::max(im.width_bytes, width);
  const bool to_tiff = !settings_.dir.empty() && settings_.format == file_format::tiff;
  if (settings_.dir.empty() && !settings_.preview) return;  // only the stack
  errno = 0;
  if (first && (settings_.preview || !to_tiff || width == 0)) {
    im.spool_fd = open_unnamed(settings_.dir, 0600, nullptr, "image-rows");
    if (im.spool_fd < 0) return fail(strerror(errno));
  }
  if (first && to_tiff && width > 0 && !start_direct(width)) {
#ifdef VQ_HAVE_IMAGE_FILES
    return fail(failure_reason(errno));
#else
    return fail(strerror(errno));
#endif
  }
  if (im.direct && width > im.direct_width && !leave_direct()) return;
  if (im.direct && !write_direct(bytes)) return;
  if (im.spool_fd >= 0) spool(bytes);
}

void image_saver::end() {
  if (p_image_) finish(false);
}

void image_saver::connection_ended() {
  if (p_image_) finish(true);
}

// Counts the 16-bit samples above the range --bits gives.
void image_saver::check_range(std::string_view bytes) {
  if (settings_.pixel == sample_format::u8) return;
  image &im = *p_image_;
  const unsigned most = (1u << settings_.bits) - 1;
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  for (size_t x = 0; x + 1 < bytes.size(); x += 2) {
    const unsigned value = vq_codec::sample_value(p + x, settings_.pixel);
    if (value > most) im.above_range++;
    im.brightest = std::max(im.brightest, value);
  }
}

// One line for an image whose rows were not all of one length.
void image_saver::report_uneven(const std::string &name) const {
  const image &im = *p_image_;
  size_t widest = 0;
  int padded = 0;
  for (const uint32_t length : im.lengths) {
    widest = std::max<size_t>(widest, length);
    padded += length < im.width_bytes ? 1 : 0;
  }
  if (padded == 0) return;
  fprintf(stderr,
          "%s: %s: %d of %d rows padded with zeros to %zu bytes (the widest has %zu)\n",
          program_name, name.c_str(), padded, im.rows(), im.width_bytes, widest);
}

#ifdef VQ_HAVE_IMAGE_FILES
namespace {

// The rows through libpng; returns to its setjmp on a libpng error. No
// object with a destructor lives in this frame.
bool write_png_rows(png_structp p_png, png_infop p_info, png_text *p_texts, int texts,
                    int width, int height, sample_format pixel, int significant_bits,
                    spool_reader &rows, unsigned char *p_row, size_t row_bytes) {
  if (setjmp(*lib().png_set_longjmp_fn(p_png, longjmp, sizeof(jmp_buf)))) return false;
  const int bits = pixel == sample_format::u8 ? 8 : 16;
  lib().png_set_IHDR(p_png, p_info, static_cast<png_uint_32>(width),
                     static_cast<png_uint_32>(height), bits, PNG_COLOR_TYPE_GRAY,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
  lib().png_set_compression_level(p_png, png_compression_level);
  if (significant_bits > 0 && bits == 16) {  // sBIT: how many bits are significant
    png_color_8 significant = {};
    significant.gray = static_cast<png_byte>(significant_bits);
    lib().png_set_sBIT(p_png, p_info, &significant);
  }
  lib().png_set_text(p_png, p_info, p_texts, texts);
  lib().png_write_info(p_png, p_info);
  for (int y = 0; y < height; y++) {
    const unsigned char *p_next = rows.row(y);
    if (p_next == nullptr) lib().png_error(p_png, "the rows cannot be read back");
    memcpy(p_row, p_next, row_bytes);
    if (pixel == sample_format::u16le)  // PNG keeps 16-bit samples big-endian
      for (size_t x = 0; x + 1 < row_bytes; x += 2) std::swap(p_row[x], p_row[x + 1]);
    lib().png_write_row(p_png, p_row);
  }
  lib().png_write_end(p_png, p_info);
  return true;
}

}  // namespace
#endif

// Writes the TIFF file from the spool, now that the widest row is known.
bool image_saver::encode_tiff() {
#ifdef VQ_HAVE_IMAGE_FILES
  image &im = *p_image_;
  if (!open_file()) {
    fail(strerror(errno));
    return false;
  }
  const size_t sample = vq_codec::sample_bytes(settings_.pixel);
  library_error.clear();
  errno = 0;
  TIFF *p_tif = open_tiff(im.file_fd, static_cast<uint32_t>(im.width_bytes / sample),
                          static_cast<uint32_t>(im.rows()), settings_.pixel, im.header,
                          im.arrived, settings_.bits);
  bool ok = p_tif != nullptr;
  spool_reader rows(im.spool_fd, im.width_bytes, [&im](int y) { return im.stored(y); });
  std::vector<uint16_t> samples(im.width_bytes / sample);
  for (int y = 0; ok && y < im.rows(); y++) {
    const unsigned char *p_row = rows.row(y);
    ok = p_row &&
         write_scanline(p_tif, p_row, static_cast<uint32_t>(y), settings_.pixel, samples);
  }
  ok = p_tif && lib().TIFFFlush(p_tif) == 1 && ok;
  if (p_tif) lib().TIFFClose(p_tif);
  if (!ok) fail(failure_reason(errno));
  return ok;
#else
  return false;
#endif
}

// Writes the PNG file from the spool, now that the height is known.
bool image_saver::encode_png() {
#ifdef VQ_HAVE_IMAGE_FILES
  image &im = *p_image_;
  if (!open_file()) {
    fail(strerror(errno));
    return false;
  }
  const int own = dup(im.file_fd);
  FILE *p_file = own >= 0 ? fdopen(own, "wb") : nullptr;
  if (p_file == nullptr) {
    if (own >= 0) close(own);
    fail(strerror(errno));
    return false;
  }
  library_error.clear();
  png_structp p_png = lib().png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr,
                                                    on_png_error, on_png_warning);
  png_infop p_info = p_png ? lib().png_create_info_struct(p_png) : nullptr;
  std::vector<unsigned char> row(im.width_bytes);
  std::string description = im.header;
  std::string created = local_time(im.arrived, "%Y-%m-%d %H:%M:%S %z");
  std::string description_key = "Description", created_key = "Creation Time";
  png_text texts[2] = {};
  texts[0].compression = texts[1].compression = PNG_TEXT_COMPRESSION_NONE;
  texts[0].key = description_key.data();
  texts[0].text = description.data();
  texts[1].key = created_key.data();
  texts[1].text = created.data();
  spool_reader rows(im.spool_fd, im.width_bytes, [&im](int y) { return im.stored(y); });
  const int width =
      static_cast<int>(im.width_bytes / vq_codec::sample_bytes(settings_.pixel));
  errno = 0;
  bool ok = p_info != nullptr;
  if (ok) lib().png_init_io(p_png, p_file);
  ok = ok && write_png_rows(p_png, p_info, texts, 2, width, im.rows(), settings_.pixel,
                            settings_.bits, rows, row.data(), im.width_bytes);
  lib().png_destroy_write_struct(&p_png, &p_info);
  ok = fflush(p_file) == 0 && ok;
  const int error = errno;
  ok = fclose(p_file) == 0 && ok;
  if (!ok) fail(failure_reason(error != 0 ? error : errno));
  return ok;
#else
  return false;
#endif
}

// Links the complete file to the first final name that is free, so that no
// complete-looking file is ever half written and none is overwritten.
void image_saver::link_final(bool partial) {
  image &im = *p_image_;
  const std::string from =
      im.temporary.empty() ? "/proc/self/fd/" + std::to_string(im.file_fd) : im.temporary;
  const int flags = im.temporary.empty() ? AT_SYMLINK_FOLLOW : 0;
  std::string path = final_path(partial, 1);
  int duplicate = 1, linked;
  while ((linked = linkat(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), flags)) != 0 &&
         errno == EEXIST && duplicate < max_duplicates)
    path = final_path(partial, ++duplicate);
  const int error = errno;
  if (!im.temporary.empty()) unlink(im.temporary.c_str());  // gone before the report
  im.temporary.clear();
  if (linked != 0) {
    fail(strerror(error));
    return;
  }
  report_uneven(path);
  const size_t sample = vq_codec::sample_bytes(settings_.pixel);
  on_saved_(saved_image{.path = path,
                        .width = static_cast<int>(im.width_bytes / sample),
                        .height = im.rows(),
                        .pixel = settings_.pixel,
                        .partial = partial});
}

void image_saver::finish(bool partial) {
  image &im = *p_image_;
  if (p_stack_) p_stack_->end_page(partial);
  if (im.above_range > 0)
    fprintf(stderr,
            "%s: image %d: %llu samples above the %d-bit range (the brightest %u)\n",
            program_name, im.number, static_cast<unsigned long long>(im.above_range),
            settings_.bits, im.brightest);
  if (!im.failed) flush_spool();
  if (im.rows() == 0) {  // nothing to keep: its number stays free
    fprintf(stderr, "%s: image header '%s' had no rows: nothing saved\n", program_name,
            im.header.c_str());
    images_--;
  }
#ifdef VQ_HAVE_IMAGE_FILES
  if (im.p_tif) {
    errno = 0;
    if (!im.failed && lib().TIFFFlush(im.p_tif) != 1) fail(failure_reason(errno));
    lib().TIFFClose(im.p_tif);
  }
#endif
  const bool to_file = !settings_.dir.empty() && im.rows() > 0 && !im.failed;
  if (to_file && im.width_bytes == 0) fail("its rows are empty");
  if (to_file && !im.failed && !im.direct)
    settings_.format == file_format::png ? encode_png() : encode_tiff();
  if (to_file && !im.failed) link_final(partial);
  if (!im.failed && im.rows() > 0 && im.width_bytes > 0 && settings_.preview) {
    if (settings_.dir.empty()) report_uneven("image " + std::to_string(im.number));
    preview();
  }
  if (im.file_fd >= 0) close(im.file_fd);
  if (!im.temporary.empty()) unlink(im.temporary.c_str());
  if (im.spool_fd >= 0) close(im.spool_fd);
  delete p_image_;
  p_image_ = nullptr;
}

void image_saver::preview() {
  const image &im = *p_image_;
  const size_t sample = vq_codec::sample_bytes(settings_.pixel);
  struct winsize size = {};
  const int columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0
                          ? size.ws_col
                          : vq_preview::default_columns;
  spool_reader rows(im.spool_fd, im.width_bytes, [&im](int y) { return im.stored(y); });
  vq_preview::draw_preview(stdout, static_cast<int>(im.width_bytes / sample), im.rows(),
                           settings_.pixel, columns, vq_preview::max_lines,
                           [&](int y, unsigned char *p_row) {
                             const unsigned char *p_read = rows.row(y);
                             if (p_read) memcpy(p_row, p_read, im.width_bytes);
                             return p_read != nullptr;
                           });
}

}  // namespace vq_images
