// Single image files: TIFF through libtiff, PNG through libpng, both loaded
// on demand; named and linked when complete.
#include "vq_image_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#ifdef VQ_HAVE_IMAGE_FILES
#include "vq_file_at.h"
#include "vq_huffman_deflate.h"
#include "vq_image_libs.h"
#endif

#include "vq_coding_threads.h"
#include "vq_program.h"

namespace vq_images {

namespace {

using vq_program::program_name;

constexpr size_t tiff_strip_bytes = 262144;  // a TIFF strip: rows written at once
constexpr size_t png_strip_bytes = 262144;   // filtered PNG rows compressed as one piece
constexpr int png_threads = 3;       // coding threads, the sink's own thread the fourth
constexpr int png_batch_strips = 4;  // strips handed to the coders at once
constexpr int png_match_level = 1;   // zlib's fastest level with matches
constexpr size_t png_matches_worth = 4;  // strips Huffman shrinks below 1/4 try matches
constexpr int max_duplicates = 1000;     // names tried when the first is taken

void report(const std::string &path, const std::string &reason) {
  fprintf(stderr, "%s: cannot save image %s: %s\n", program_name, path.c_str(),
          reason.c_str());
}

// Every time in a file is UTC, whatever TZ says: the same image's time is
// the same in its file and in the stack.
std::string utc_time(time_t when, const char *p_format) {
  struct tm parts;
  gmtime_r(&when, &parts);
  char text[64];
  strftime(text, sizeof text, p_format, &parts);
  return text;
}

// The name of an image: its header's time (UTC) and its number in the run.
std::string image_name(time_t arrived, int number, bool partial, file_format format,
                       int duplicate) {
  char count[16];
  snprintf(count, sizeof count, "%03d", number);
  std::string name = "image-" + utc_time(arrived, "%Y%m%d-%H%M%S") + "-" + count;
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
  const std::string date = utc_time(arrived, "%Y:%m:%d %H:%M:%S");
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
  // libtiff writes the host's order: u8 and, on a little-endian host,
  // u16le rows go as they came (libtiff only copies them).
  void *p_data = const_cast<unsigned char *>(p_bytes);
  const bool host_order =
      pixel == sample_format::u8 ||
      (pixel == sample_format::u16le && std::endian::native == std::endian::little);
  if (!host_order) {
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

bool load_file_libraries(file_format format, std::string &error) {
#ifdef VQ_HAVE_IMAGE_FILES
  return vq_libs::load_image_libs(format, error) != nullptr;
#else
  (void)format;
  error = "this build writes no image files";
  return false;
#endif
}

// ---- The image in progress --------------------------------------------------

struct file_sink::image {
  image_info info;
  int rows = 0;
  bool failed = false;  // a write failed: the image is dropped
  bool direct = false;  // TIFF rows written as they arrive, at direct_width
  size_t direct_width = 0;
  int converted = 0;           // rows that went from the TIFF file to the spool
  size_t converted_width = 0;  // their width there
  row_spool spool;             // the rows, when they wait for the end
  int file_fd = -1;            // the image file being written
  std::string temporary;       // its hidden name, empty when it has none
#ifdef VQ_HAVE_IMAGE_FILES
  TIFF *p_tif = nullptr;          // a TIFF file written row by row
  std::vector<uint16_t> samples;  // a row of 16-bit samples in the host's order
#endif
  // The bytes row y takes in the spool.
  size_t stored(int y, const std::vector<uint32_t> &lengths) const {
    return y < converted ? converted_width : lengths[static_cast<size_t>(y)];
  }
};

file_sink::file_sink(file_settings settings,
                     std::function<void(const saved_image &)> on_saved,
                     std::function<void()> on_failed)
    : settings_(std::move(settings)),
      on_saved_(std::move(on_saved)),
      on_failed_(std::move(on_failed)) {
#ifdef VQ_HAVE_IMAGE_FILES
  std::string error;
  if (settings_.format == file_format::tiff &&
      vq_libs::load_image_libs(file_format::tiff, error)) {
    lib().TIFFSetErrorHandler(on_tiff_error);
    lib().TIFFSetWarningHandler(nullptr);
  }
#endif
}

file_sink::~file_sink() {
  close_image();
}

std::string file_sink::final_path(bool partial, int duplicate) const {
  return settings_.dir + "/" +
         image_name(p_image_->info.arrived, p_image_->info.number, partial,
                    settings_.format, duplicate);
}

// The image's writes failed: one line, and the image is dropped.
void file_sink::fail(const std::string &reason) {
  if (!p_image_->failed) {
    report(final_path(false, 1), reason);
    if (on_failed_) on_failed_();
  }
  p_image_->failed = true;
}

void file_sink::begin(const image_info &info) {
  close_image();
  p_image_ = std::make_unique<image>();
  p_image_->info = info;
}

// The image file: unnamed where the folder's filesystem allows.
bool file_sink::open_file() {
  image &im = *p_image_;
  if (im.file_fd >= 0) return true;
  const std::string stem =
      image_name(im.info.arrived, im.info.number, false, settings_.format, 1);
  im.file_fd = open_unnamed(settings_.dir, settings_.file_mode, &im.temporary, stem);
  return im.file_fd >= 0;
}

// The first row of a TIFF file: its rows are written as they arrive, at
// this width, until a wider one comes.
bool file_sink::start_direct(size_t width_bytes) {
#ifdef VQ_HAVE_IMAGE_FILES
  image &im = *p_image_;
  if (!open_file()) return false;
  const size_t sample = vq_codec::sample_bytes(settings_.pixel);
  library_error.clear();
  im.p_tif = open_tiff(im.file_fd, static_cast<uint32_t>(width_bytes / sample), 0,
                       settings_.pixel, im.info.header, im.info.arrived, settings_.bits);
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

bool file_sink::write_direct(std::string_view bytes) {
#ifdef VQ_HAVE_IMAGE_FILES
  image &im = *p_image_;
  const auto *p_row = reinterpret_cast<const unsigned char *>(bytes.data());
  if (bytes.size() < im.direct_width) {  // a shorter row: zeros after its bytes
    row_.assign(bytes.data(), bytes.size());
    row_.append(im.direct_width - bytes.size(), '\0');
    p_row = reinterpret_cast<const unsigned char *>(row_.data());
  }
  errno = 0;
  if (write_scanline(im.p_tif, p_row, static_cast<uint32_t>(im.rows - 1), settings_.pixel,
                     im.samples))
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
bool file_sink::leave_direct() {
#ifdef VQ_HAVE_IMAGE_FILES
  image &im = *p_image_;
  const int written = im.rows - 1;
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
  const int own = im.spool.open(settings_.dir) ? dup(im.file_fd) : -1;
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
  ok = ok && ftruncate(im.file_fd, 0) == 0;  // the whole file is written again at the end
  im.converted = written;
  im.converted_width = im.direct_width;
  if (!ok) fail(failure_reason(errno));
  return ok;
#else
  return false;
#endif
}

bool file_sink::spool(std::string_view bytes) {
  std::string reason;
  if (p_image_->spool.add(bytes, reason)) return true;
  fail(reason);
  return false;
}

void file_sink::row(std::string_view bytes, size_t) {
  if (!p_image_) return;
  image &im = *p_image_;
  if (im.failed) return;
  im.rows++;
  const size_t width = whole_samples(bytes.size(), settings_.pixel);
  const bool first = im.rows == 1;
  const bool to_tiff = settings_.format == file_format::tiff;
  errno = 0;
  if (first && (!to_tiff || width == 0) && !im.spool.open(settings_.dir))
    return fail(strerror(errno));
  if (first && to_tiff && width > 0 && !start_direct(width)) {
#ifdef VQ_HAVE_IMAGE_FILES
    return fail(failure_reason(errno));
#else
    return fail(strerror(errno));
#endif
  }
  if (im.direct && width > im.direct_width && !leave_direct()) return;
  if (im.direct && !write_direct(bytes)) return;
  if (im.spool.is_open()) spool(bytes);
}

#ifdef VQ_HAVE_IMAGE_FILES
namespace {

// One strip of a PNG's rows: where they lie in the spool, the rows as PNG
// keeps them (16-bit samples big-endian) after the row above the first,
// their filtered bytes (a filter byte before each row) and their deflate
// stream, which ends on a byte (a sync flush) so that the strips' streams
// follow one another as one. A strip is used by one thread at a time.
struct png_strip {
  std::vector<unsigned char> rows, spooled, in, out, spare;
  size_t row_bytes = 0, sample_bytes = 1;
  int first_row = 0, count = 0;    // rows first_row to first_row + count - 1
  uint64_t offset = 0, bytes = 0;  // in the spool, from the row above (if any) on
  bool uniform = false;            // those rows all stored at row_bytes
  int read_error = 0;              // errno of a failed read, 0 for a short one
  uint32_t adler = 1;              // of in, as it goes into the stream
  uint32_t crc = 0;                // of the image data chunk that holds out
  bool little_endian = false;      // rows and above still hold little-endian samples
  bool matches = false;            // the Up filter and matches won, or are tried first
  bool last = false, ok = true, unreadable = false;
};

// Where a strip's coder reads its rows: the spool and the bytes each row
// takes in it. Read by any number of coders at once.
struct png_spool {
  int fd;
  const std::function<size_t(int)> &stored;
};

// The zlib stream of one thread, reused from strip to strip.
struct png_coder {
  png_coder() = default;
  png_coder(const png_coder &) = delete;
  png_coder &operator=(const png_coder &) = delete;
  ~png_coder() {
    if (matches_ready) lib().deflateEnd(&matches);
  }
  z_stream matches = {};
  bool matches_ready = false;
};

// 16-bit samples from little-endian to big-endian, in place.
void swap_samples(std::vector<unsigned char> &bytes) {
  unsigned char *p = bytes.data();
  for (size_t x = 0; x + 1 < bytes.size(); x += 2) {
    uint16_t sample;
    memcpy(&sample, p + x, sizeof sample);
    sample = static_cast<uint16_t>(sample << 8 | sample >> 8);
    memcpy(p + x, &sample, sizeof sample);
  }
}

// Eight bytes at p as one word, and back.
uint64_t load_word(const unsigned char *p) {
  uint64_t word;
  memcpy(&word, p, sizeof word);
  return word;
}

void store_word(unsigned char *p, uint64_t word) {
  memcpy(p, &word, sizeof word);
}

// The eight bytes of a less those of b, each alone (modulo 256).
uint64_t less_bytes(uint64_t a, uint64_t b) {
  constexpr uint64_t high = 0x8080808080808080;
  return ((a | high) - (b & ~high)) ^ ((a ^ ~b) & high);
}

// The mean of each of the eight bytes of a and b, rounded down.
uint64_t mean_bytes(uint64_t a, uint64_t b) {
  return (a & b) + (((a ^ b) & 0xfefefefefefefefe) >> 1);
}

// A row through PNG's Up filter (each byte less the one above) or Average
// (less the mean of the byte a sample to the left and the one above),
// eight bytes at a time.
void filter_row(const unsigned char *p_row, const unsigned char *p_above, size_t width,
                size_t left, bool average, unsigned char *p_out) {
  size_t x = 0;
  if (average) {
    for (; x < left; x++)  // no sample to their left
      p_out[x] = static_cast<unsigned char>(p_row[x] - p_above[x] / 2);
    for (; x + 8 <= width; x += 8)
      store_word(p_out + x,
                 less_bytes(load_word(p_row + x), mean_bytes(load_word(p_row + x - left),
                                                             load_word(p_above + x))));
    for (; x < width; x++)
      p_out[x] = static_cast<unsigned char>(
          p_row[x] - ((static_cast<unsigned>(p_row[x - left]) + p_above[x]) >> 1));
  } else {
    for (; x + 8 <= width; x += 8)
      store_word(p_out + x, less_bytes(load_word(p_row + x), load_word(p_above + x)));
    for (; x < width; x++) p_out[x] = static_cast<unsigned char>(p_row[x] - p_above[x]);
  }
}

// The strip's rows into in, each after its filter byte.
void filter_rows(png_strip &strip, int filter) {
  const size_t width = strip.row_bytes, left = std::min(strip.sample_bytes, width);
  const size_t count = strip.rows.size() / width - 1;
  strip.in.resize(count * (width + 1));
  const unsigned char *p_above = strip.rows.data();
  for (size_t y = 0; y < count; y++) {
    const unsigned char *p_row = strip.rows.data() + (y + 1) * width;
    unsigned char *p_out = strip.in.data() + y * (width + 1);
    *p_out = static_cast<unsigned char>(filter);
    filter_row(p_row, p_above, width, left, filter == PNG_FILTER_VALUE_AVG, p_out + 1);
    p_above = p_row;
  }
}

// Deflates strip.in into out with z (a raw stream), flushed to a byte or
// finished when the strip is the image's last.
bool deflate_into(png_strip &strip, z_stream &z, std::vector<unsigned char> &out) {
  if (lib().deflateReset(&z) != Z_OK) return false;
  out.resize(strip.in.size() + strip.in.size() / 8 + 64);
  z.next_in = strip.in.data();
  z.avail_in = static_cast<uInt>(strip.in.size());
  size_t used = 0;
  const int flush = strip.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    z.next_out = out.data() + used;
    z.avail_out = static_cast<uInt>(out.size() - used);
    const int result = lib().deflate(&z, flush);
    used = out.size() - z.avail_out;
    if (result == Z_STREAM_ERROR) return false;
    const bool done = strip.last ? result == Z_STREAM_END : z.avail_out > 0;
    if (done) break;
    out.resize(out.size() * 2);
  }
  out.resize(used);
  return true;
}

// A raw deflate stream at zlib's fastest level with matches.
bool open_stream(z_stream &z, bool &ready) {
  ready = ready || lib().deflateInit2_(&z, png_match_level, Z_DEFLATED, -MAX_WBITS, 8,
                                       Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                                       static_cast<int>(sizeof(z_stream))) == Z_OK;
  return ready;
}

// Filters the strip for a way of coding it and deflates it into out:
// matches through zlib, or Huffman codes alone through our own coder.
bool code_strip(png_strip &strip, png_coder &coder, bool matches,
                std::vector<unsigned char> &out) {
  filter_rows(strip, matches ? PNG_FILTER_VALUE_UP : PNG_FILTER_VALUE_AVG);
  if (matches)
    return open_stream(coder.matches, coder.matches_ready) &&
           deflate_into(strip, coder.matches, out);
  out.resize(vq_deflate::huffman_bound(strip.in.size()));
  out.resize(vq_deflate::huffman_deflate(strip.in.data(), strip.in.size(), strip.last,
                                         out.data()));
  return true;
}

// The CRC of a PNG chunk of the given type holding data.
uint32_t chunk_crc(const char *p_type, const unsigned char *p_data, size_t size) {
  uLong crc = lib().crc32(0, reinterpret_cast<const unsigned char *>(p_type), 4);
  if (size > 0)
    crc = lib().crc32(crc, p_data, static_cast<uInt>(size));  // null: a restart
  return static_cast<uint32_t>(crc);
}

// Reads size bytes at offset of the spool; false with errno (0 for a spool
// that ends before) when it cannot.
bool read_at(int fd, unsigned char *p_out, uint64_t size, uint64_t offset) {
  if (size > std::numeric_limits<size_t>::max()) {
    errno = EOVERFLOW;
    return false;
  }
  return vq_io::read_at(fd, reinterpret_cast<char *>(p_out), static_cast<size_t>(size),
                        offset);
}

// The strip's rows from the spool into rows, after the row above (zeros
// above the image's first), each padded with zeros or cut to the width:
// straight from the file when every row is stored at the width.
bool read_strip(png_strip &strip, const png_spool &spool) {
  const size_t width = strip.row_bytes;
  strip.rows.resize((static_cast<size_t>(strip.count) + 1) * width);
  unsigned char *p_out = strip.rows.data();
  if (strip.first_row == 0) {
    memset(p_out, 0, width);
    p_out += width;
  }
  if (strip.uniform) {
    if (read_at(spool.fd, p_out, strip.bytes, strip.offset)) return true;
    strip.read_error = errno;
    return false;
  }
  strip.spooled.resize(static_cast<size_t>(strip.bytes));
  if (!read_at(spool.fd, strip.spooled.data(), strip.bytes, strip.offset)) {
    strip.read_error = errno;
    return false;
  }
  const unsigned char *p_in = strip.spooled.data();
  for (int y = std::max(0, strip.first_row - 1); y < strip.first_row + strip.count; y++) {
    const size_t size = spool.stored(y);
    memcpy(p_out, p_in, std::min(size, width));
    if (size < width) memset(p_out + size, 0, width - size);
    p_in += size;
    p_out += width;
  }
  return true;
}

// Camera rows are mostly noise, where the Average filter and Huffman coding
// alone are as small as matching and several times as fast; flat or
// repeating content, which shrinks below 1/png_matches_worth, is smaller
// with the Up filter and matches. The way that won the strip's place in an
// earlier batch goes first; the other is tried too when the first's size is
// on the other's side of that line, and the smaller stream kept.
void compress_strip(png_strip &strip, png_coder &coder, const png_spool &spool) {
  strip.unreadable = !read_strip(strip, spool);
  strip.ok = !strip.unreadable;
  if (!strip.ok) return;
  if (strip.little_endian) {
    swap_samples(strip.rows);
    strip.little_endian = false;
  }
  const bool first = strip.matches;
  strip.ok = code_strip(strip, coder, first, strip.out);
  if (!strip.ok) return;
  strip.adler = vq_deflate::adler32(1, strip.in.data(), strip.in.size());
  const bool shrank = strip.out.size() * png_matches_worth <= strip.in.size();
  if (shrank != first && code_strip(strip, coder, !first, strip.spare) &&
      strip.spare.size() < strip.out.size()) {
    strip.out.swap(strip.spare);
    strip.adler = vq_deflate::adler32(1, strip.in.data(), strip.in.size());
    strip.matches = !first;
  }
  strip.crc = chunk_crc("IDAT", strip.out.data(), strip.out.size());
}

// Writes data as one PNG chunk of the given type, whose CRC is crc; false
// (errno set) when the file takes it not.
bool write_chunk(FILE *p_file, const char *p_type, const unsigned char *p_data,
                 size_t size, uint32_t crc) {
  const auto *p_name = reinterpret_cast<const unsigned char *>(p_type);
  const uint32_t length = static_cast<uint32_t>(size);
  const unsigned char head[8] = {static_cast<unsigned char>(length >> 24),
                                 static_cast<unsigned char>(length >> 16),
                                 static_cast<unsigned char>(length >> 8),
                                 static_cast<unsigned char>(length),
                                 p_name[0],
                                 p_name[1],
                                 p_name[2],
                                 p_name[3]};
  const unsigned char tail[4] = {
      static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
      static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  return fwrite(head, 1, sizeof head, p_file) == sizeof head &&
         (size == 0 || fwrite(p_data, 1, size, p_file) == size) &&
         fwrite(tail, 1, sizeof tail, p_file) == sizeof tail;
}

bool write_chunk(FILE *p_file, const char *p_type, const unsigned char *p_data,
                 size_t size) {
  return write_chunk(p_file, p_type, p_data, size, chunk_crc(p_type, p_data, size));
}

// The PNG's rows as one zlib stream made of the strips' deflate streams, a
// chunk a strip, in batches of png_batch_strips strips: while the sink's coding
// threads compress one batch, this thread writes the batch before, reads
// the next, then codes the strips of the batch no thread has taken yet.
class png_strips {
 public:
  png_strips(png_spool spool, int height, size_t row_bytes, sample_format pixel)
      : spool_(spool), height_(height), row_bytes_(row_bytes), pixel_(pixel) {
    rows_per_strip_ = std::max<size_t>(1, png_strip_bytes / (row_bytes + 1));
  }
  // Writes the image data chunks to the file, the strips coded on coders;
  // false (errno set, else unreadable set when a row could not be read
  // back) on a failure. Every strip's job has returned when it returns.
  bool write(FILE *p_file, coding_threads &coders, bool &unreadable) {
    const unsigned char zlib_header[2] = {0x78, 0x01};  // deflate, 32 KiB window
    bool ok = write_chunk(p_file, "IDAT", zlib_header, sizeof zlib_header);
    int current = 0;
    unreadable = false;
    fill(current);
    while (ok && !unreadable && counts_[current] > 0) {
      coders.start(counts_[current], [this, current](int i, int coder) {
        compress_strip(batches_[current][i], coders_[coder], spool_);
      });
      const int other = 1 - current;  // the batch before, then the next
      ok = write_batch(p_file, other, unreadable);
      fill(other);
      if (!coders.finish()) {  // a strip's memory could not be had
        errno = ENOMEM;
        ok = false;
      }
      current = other;
    }
    ok = ok && !unreadable && write_batch(p_file, 1 - current, unreadable);
    const unsigned char trailer[4] = {static_cast<unsigned char>(adler_ >> 24),
                                      static_cast<unsigned char>(adler_ >> 16),
                                      static_cast<unsigned char>(adler_ >> 8),
                                      static_cast<unsigned char>(adler_)};
    return ok && !unreadable && write_chunk(p_file, "IDAT", trailer, sizeof trailer) &&
           write_chunk(p_file, "IEND", nullptr, 0);
  }

 private:
  // Places the next strips in the batch, for their coders to read.
  void fill(int batch) {
    counts_[batch] = 0;
    while (counts_[batch] < png_batch_strips && next_row_ < height_)
      fill_strip(batches_[batch][counts_[batch]++]);
  }

  void fill_strip(png_strip &strip) {
    strip.row_bytes = row_bytes_;
    strip.sample_bytes = vq_codec::sample_bytes(pixel_);
    strip.first_row = next_row_;
    strip.count = static_cast<int>(
        std::min(rows_per_strip_, static_cast<size_t>(height_ - next_row_)));
    strip.offset = next_row_ > 0 ? above_offset_ : offset_;
    strip.uniform = next_row_ == 0 || above_uniform_;
    for (int n = 0; n < strip.count; n++, next_row_++) {
      const size_t size = spool_.stored(next_row_);
      above_uniform_ = size == row_bytes_;
      strip.uniform = strip.uniform && above_uniform_;
      above_offset_ = offset_;
      offset_ += size;
    }
    strip.bytes = offset_ - strip.offset;
    // PNG keeps 16-bit samples big-endian: the strip's coder swaps them.
    strip.little_endian = pixel_ == sample_format::u16le;
    strip.last = next_row_ >= height_;
  }

  // Writes the batch's chunks; false (errno set, and unreadable when a
  // strip's rows could not be read back) on a failure.
  bool write_batch(FILE *p_file, int batch, bool &unreadable) {
    for (int i = 0; i < counts_[batch]; i++) {
      const png_strip &strip = batches_[batch][i];
      if (strip.unreadable) {
        unreadable = true;
        errno = strip.read_error;
        return false;
      }
      if (!strip.ok ||
          !write_chunk(p_file, "IDAT", strip.out.data(), strip.out.size(), strip.crc))
        return false;
      adler_ = vq_deflate::adler32_joined(adler_, strip.adler, strip.in.size());
    }
    return true;
  }

  png_spool spool_;
  int height_;
  size_t row_bytes_;
  sample_format pixel_;
  size_t rows_per_strip_ = 1;
  int next_row_ = 0;
  uint32_t adler_ = 1;
  uint64_t offset_ = 0;         // in the spool, of row next_row_
  uint64_t above_offset_ = 0;   // of the row before it
  bool above_uniform_ = false;  // the row before it is stored at the width
  png_strip batches_[2][png_batch_strips];
  png_coder coders_[png_threads + 1];  // one a coding thread, the last this thread's
  int counts_[2] = {0, 0};             // the strips each batch holds
};

// The header and text chunks through libpng; returns to its setjmp on a
// libpng error. No object with a destructor lives in this frame.
bool write_png_info(png_structp p_png, png_infop p_info, png_text *p_texts, int texts,
                    int width, int height, sample_format pixel, int significant_bits) {
  if (setjmp(*lib().png_set_longjmp_fn(p_png, longjmp, sizeof(jmp_buf)))) return false;
  const int bits = pixel == sample_format::u8 ? 8 : 16;
  lib().png_set_IHDR(p_png, p_info, static_cast<png_uint_32>(width),
                     static_cast<png_uint_32>(height), bits, PNG_COLOR_TYPE_GRAY,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
  if (significant_bits > 0 && bits == 16) {  // sBIT: how many bits are significant
    png_color_8 significant = {};
    significant.gray = static_cast<png_byte>(significant_bits);
    lib().png_set_sBIT(p_png, p_info, &significant);
  }
  lib().png_set_text(p_png, p_info, p_texts, texts);
  lib().png_write_info(p_png, p_info);
  return true;
}

}  // namespace
#endif

// Writes the TIFF file from the spool, now that the widest row is known.
bool file_sink::encode_tiff(const image_done &done) {
#ifdef VQ_HAVE_IMAGE_FILES
  image &im = *p_image_;
  if (!open_file()) {
    fail(strerror(errno));
    return false;
  }
  const size_t sample = vq_codec::sample_bytes(settings_.pixel);
  library_error.clear();
  errno = 0;
  TIFF *p_tif = open_tiff(im.file_fd, static_cast<uint32_t>(done.width_bytes / sample),
                          static_cast<uint32_t>(done.rows()), settings_.pixel,
                          im.info.header, im.info.arrived, settings_.bits);
  bool ok = p_tif != nullptr;
  spool_reader rows(im.spool.fd(), done.width_bytes,
                    [&](int y) { return im.stored(y, done.lengths); });
  std::vector<uint16_t> samples(done.width_bytes / sample);
  for (int y = 0; ok && y < done.rows(); y++) {
    const unsigned char *p_row = rows.row(y);
    ok = p_row &&
         write_scanline(p_tif, p_row, static_cast<uint32_t>(y), settings_.pixel, samples);
  }
  ok = p_tif && lib().TIFFFlush(p_tif) == 1 && ok;
  if (p_tif) lib().TIFFClose(p_tif);
  if (!ok) fail(failure_reason(errno));
  return ok;
#else
  (void)done;
  return false;
#endif
}

// Writes the PNG file from the spool, now that the height is known.
bool file_sink::encode_png(const image_done &done) {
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
  std::string description = im.info.header;
  std::string created = utc_time(im.info.arrived, "%Y-%m-%d %H:%M:%S %z");
  std::string description_key = "Description", created_key = "Creation Time";
  png_text texts[2] = {};
  texts[0].compression = texts[1].compression = PNG_TEXT_COMPRESSION_NONE;
  texts[0].key = description_key.data();
  texts[0].text = description.data();
  texts[1].key = created_key.data();
  texts[1].text = created.data();
  const std::function<size_t(int)> stored = [&](int y) {
    return im.stored(y, done.lengths);
  };
  const int width =
      static_cast<int>(done.width_bytes / vq_codec::sample_bytes(settings_.pixel));
  errno = 0;
  bool ok = p_info != nullptr;
  if (ok) lib().png_init_io(p_png, p_file);
  ok = ok && write_png_info(p_png, p_info, texts, 2, width, done.rows(), settings_.pixel,
                            settings_.bits);
  lib().png_destroy_write_struct(&p_png, &p_info);
  png_strips strips(png_spool{im.spool.fd(), stored}, done.rows(), done.width_bytes,
                    settings_.pixel);
  if (ok && !p_coders_) p_coders_ = std::make_unique<coding_threads>(png_threads);
  bool unreadable = false;
  ok = ok && strips.write(p_file, *p_coders_, unreadable);
  if (unreadable && errno == 0) library_error = "the rows cannot be read back";
  ok = fflush(p_file) == 0 && ok;
  const int error = errno;
  ok = fclose(p_file) == 0 && ok;
  if (!ok) fail(failure_reason(error != 0 ? error : errno));
  return ok;
#else
  (void)done;
  return false;
#endif
}

// Links the complete file to the first final name that is free, so that no
// complete-looking file is ever half written and none is overwritten.
void file_sink::link_final(const image_done &done) {
  const bool partial = done.partial;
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
  report_uneven(path, done);
  const size_t sample = vq_codec::sample_bytes(settings_.pixel);
  on_saved_(saved_image{.path = path,
                        .width = static_cast<int>(done.width_bytes / sample),
                        .height = done.rows(),
                        .pixel = settings_.pixel,
                        .partial = partial});
}

void file_sink::end(const image_done &done) {
  if (!p_image_) return;
  image &im = *p_image_;
  std::string reason;
  if (!im.failed && !im.spool.flush(reason)) fail(reason);
#ifdef VQ_HAVE_IMAGE_FILES
  if (im.p_tif) {
    errno = 0;
    if (!im.failed && lib().TIFFFlush(im.p_tif) != 1) fail(failure_reason(errno));
    lib().TIFFClose(im.p_tif);
    im.p_tif = nullptr;
  }
#endif
  const bool to_file = done.rows() > 0 && !im.failed;
  if (to_file && done.width_bytes == 0) fail("its rows are empty");
  if (to_file && !im.failed && !im.direct)
    settings_.format == file_format::png ? encode_png(done) : encode_tiff(done);
  if (to_file && !im.failed) link_final(done);
  close_image();
}

// Closes what the image in progress holds; a file without a name goes.
void file_sink::close_image() {
  if (!p_image_) return;
  image &im = *p_image_;
#ifdef VQ_HAVE_IMAGE_FILES
  if (im.p_tif) lib().TIFFClose(im.p_tif);
#endif
  if (im.file_fd >= 0) close(im.file_fd);
  if (!im.temporary.empty()) unlink(im.temporary.c_str());
  p_image_.reset();
}

}  // namespace vq_images
