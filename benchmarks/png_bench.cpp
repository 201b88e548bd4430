// PNG of 16-bit camera rows: the client's file sink (--save-images
// --image-format png) against the way it wrote them before (libpng's
// adaptive filters, zlib level 1) and against the other ways of writing
// the same pixels, on one thread each: a fixed filter, Huffman coding
// alone, libdeflate. Images: camera-like (noise around a background, a few
// bright spots, 12 bits in 16) and the feeder's repeating pattern. Reports
// MB/s of 16-bit rows, the size against the old one, and for the sink the
// cores it kept busy (CPU / wall). Every file the sink writes is read back.
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>
#ifdef VQ_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "vq_huffman_deflate.h"
#include "vq_image_files.h"

using vqtest::bytes;
using clock_type = std::chrono::steady_clock;

namespace {

struct image {
  const char *name;
  int width, height;
  std::vector<bytes> rows;  // big-endian 16-bit samples
  size_t bytes_total() const { return static_cast<size_t>(width) * 2 * height; }
};

image feeder_pattern(int width, int height) {
  image im{"feeder's pattern", width, height, {}};
  for (int r = 0; r < height; r++) {
    bytes row(static_cast<size_t>(width) * 2, '\0');
    for (size_t c = 0; c < row.size(); c++) row[c] = static_cast<char>(r + c);
    im.rows.push_back(row);
  }
  return im;
}

double cpu_seconds() {
  struct rusage use;
  getrusage(RUSAGE_SELF, &use);
  return use.ru_utime.tv_sec + use.ru_stime.tv_sec +
         (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct figure {
  double wall_s = 0, cpu_s = 0;
  size_t size = 0;
};

// The median of reps runs of one way of writing the image.
figure measure(int reps, const std::function<size_t()> &write) {
  std::vector<double> walls, cpus;
  figure f;
  for (int i = 0; i < reps; i++) {
    const double cpu = cpu_seconds();
    const auto start = clock_type::now();
    f.size = write();
    walls.push_back(std::chrono::duration<double>(clock_type::now() - start).count());
    cpus.push_back(cpu_seconds() - cpu);
  }
  f.wall_s = median(walls);
  f.cpu_s = median(cpus);
  return f;
}

void to_memory(png_structp p_png, png_bytep p_data, size_t size) {
  auto *p_out = static_cast<std::vector<unsigned char> *>(png_get_io_ptr(p_png));
  p_out->insert(p_out->end(), p_data, p_data + size);
}

// libpng into memory; filter < 0: its adaptive choice (the old way).
size_t libpng(const image &im, int filter, int strategy) {
  std::vector<unsigned char> out;
  png_structp p_png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop p_info = png_create_info_struct(p_png);
  png_set_write_fn(p_png, &out, to_memory, nullptr);
  png_set_IHDR(p_png, p_info, static_cast<png_uint_32>(im.width),
               static_cast<png_uint_32>(im.height), 16, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(p_png, 1);
  if (filter >= 0) png_set_filter(p_png, PNG_FILTER_TYPE_BASE, filter);
  if (strategy >= 0) png_set_compression_strategy(p_png, strategy);
  png_write_info(p_png, p_info);
  for (const bytes &row : im.rows)
    png_write_row(p_png, reinterpret_cast<png_const_bytep>(row.data()));
  png_write_end(p_png, p_info);
  png_destroy_write_struct(&p_png, &p_info);
  return out.size();
}

#ifdef VQ_HAVE_LIBDEFLATE
// The unfiltered rows through libdeflate as one zlib stream, one thread.
size_t libdeflate_whole(const image &im, int level) {
  std::vector<unsigned char> filtered;
  for (const bytes &row : im.rows) {
    filtered.push_back(0);
    filtered.insert(filtered.end(), row.begin(), row.end());
  }
  libdeflate_compressor *p_c = libdeflate_alloc_compressor(level);
  std::vector<unsigned char> out(libdeflate_zlib_compress_bound(p_c, filtered.size()));
  const size_t size = libdeflate_zlib_compress(p_c, filtered.data(), filtered.size(),
                                               out.data(), out.size());
  libdeflate_free_compressor(p_c);
  return size;
}
#endif

// The rows, unfiltered, each after its filter byte.
std::vector<unsigned char> unfiltered(const image &im) {
  std::vector<unsigned char> filtered;
  for (const bytes &row : im.rows) {
    filtered.push_back(0);
    filtered.insert(filtered.end(), row.begin(), row.end());
  }
  return filtered;
}

// The client's Huffman coder alone on one thread, strips of 256 KiB.
size_t huffman_strips(const std::vector<unsigned char> &in) {
  constexpr size_t strip = 262144;
  std::vector<unsigned char> out(vq_deflate::huffman_bound(strip));
  size_t size = 0;
  for (size_t at = 0; at < in.size(); at += strip) {
    const size_t n = std::min(strip, in.size() - at);
    size +=
        vq_deflate::huffman_deflate(in.data() + at, n, at + n == in.size(), out.data());
  }
  return size + 6;
}

// Reads a PNG back; true when its pixels are the image's.
bool reads_back(const std::string &path, const image &im) {
  FILE *p_file = fopen(path.c_str(), "rb");
  if (p_file == nullptr) return false;
  png_structp p_png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop p_info = png_create_info_struct(p_png);
  bool same = false;
  if (setjmp(png_jmpbuf(p_png)) == 0) {
    png_init_io(p_png, p_file);
    png_read_info(p_png, p_info);
    same = png_get_image_width(p_png, p_info) == static_cast<png_uint_32>(im.width) &&
           png_get_image_height(p_png, p_info) == static_cast<png_uint_32>(im.height);
    std::vector<unsigned char> line(png_get_rowbytes(p_png, p_info));
    for (int y = 0; same && y < im.height; y++) {
      png_read_row(p_png, line.data(), nullptr);
      same = memcmp(line.data(), im.rows[y].data(), line.size()) == 0;
    }
    png_read_end(p_png, nullptr);
  } else {
    same = false;
  }
  png_destroy_read_struct(&p_png, &p_info, nullptr);
  fclose(p_file);
  return same;
}

// The client's file sink: the rows into its spool, then the file at the
// image's end. Times begin to end (whole) and the end alone; the file is
// read back after.
size_t through_sink(const image &im, figure &whole, double &end_s) {
  vqtest::temp_dir dir;
  std::string path;
  vq_images::file_sink sink(
      {.dir = dir.path(),
       .format = vq_codec::file_format::png,
       .pixel = vq_codec::sample_format::u16be,
       .bits = 12},
      [&](const vq_images::saved_image &saved) { path = saved.path; }, [] {});
  vq_images::image_info info{.header = "camera", .arrived = time(nullptr), .number = 1};
  info.pixel = vq_codec::sample_format::u16be;
  std::vector<uint32_t> lengths;
  lengths.reserve(im.rows.size());
  const double cpu = cpu_seconds();
  const auto begin = clock_type::now();
  sink.begin(info);
  const size_t width_bytes = static_cast<size_t>(im.width) * 2;
  for (const bytes &row : im.rows) {
    sink.row(row, width_bytes);
    lengths.push_back(static_cast<uint32_t>(row.size()));
  }
  const auto start = clock_type::now();
  sink.end(vq_images::image_done{
      .info = info, .lengths = lengths, .width_bytes = width_bytes});
  const auto ended = clock_type::now();
  end_s = std::chrono::duration<double>(ended - start).count();
  whole.wall_s = std::chrono::duration<double>(ended - begin).count();
  whole.cpu_s = cpu_seconds() - cpu;
  vqtest::require(!path.empty() && reads_back(path, im));
  FILE *p_file = fopen(path.c_str(), "rb");
  fseek(p_file, 0, SEEK_END);
  const size_t size = static_cast<size_t>(ftell(p_file));
  fclose(p_file);
  unlink(path.c_str());
  return size;
}

// Ratios first: the speed and the size against the old way's.
void print_row(const char *p_way, const image &im, const figure &f, const figure &old) {
  printf("| %s | %s | %.2f | %+.1f %% | %.0f MB/s | %.1f | %.1f %% |\n", im.name, p_way,
         old.wall_s / f.wall_s, 100.0 * (double(f.size) / old.size - 1),
         im.bytes_total() / f.wall_s / 1e6, f.cpu_s / f.wall_s,
         100.0 * f.size / im.bytes_total());
}

// The other ways of writing the image, each on one thread.
void measure_others(const image &im, int reps, const figure &old) {
  struct way {
    const char *name;
    int filter, strategy;
  };
  const way ways[] = {{"libpng None, level 1", PNG_FILTER_NONE, -1},
                      {"libpng Sub, level 1", PNG_FILTER_SUB, -1},
                      {"libpng Up, level 1", PNG_FILTER_UP, -1},
                      {"libpng Avg, level 1", PNG_FILTER_AVG, -1},
                      {"libpng Paeth, level 1", PNG_FILTER_PAETH, -1},
                      {"libpng None, Huffman only", PNG_FILTER_NONE, Z_HUFFMAN_ONLY},
                      {"libpng Avg, Huffman only", PNG_FILTER_AVG, Z_HUFFMAN_ONLY}};
  for (const way &w : ways)
    print_row(w.name, im, measure(reps, [&] { return libpng(im, w.filter, w.strategy); }),
              old);
  const std::vector<unsigned char> in = unfiltered(im);
  print_row("the client's Huffman coder, None (strips)", im,
            measure(reps, [&] { return huffman_strips(in); }), old);
  uint32_t sum = 0;
  const figure zlib_adler = measure(reps, [&] {
    sum += static_cast<uint32_t>(adler32(1, in.data(), static_cast<uInt>(in.size())));
    return size_t{0};
  });
  const figure our_adler = measure(reps, [&] {
    sum += vq_deflate::adler32(1, in.data(), in.size());
    return size_t{0};
  });
  printf("| %s | Adler-32: zlib's, the client's | | | %.0f MB/s, %.0f MB/s | | |\n",
         im.name, im.bytes_total() / zlib_adler.wall_s / 1e6,
         im.bytes_total() / our_adler.wall_s / 1e6);
  if (sum == 42) printf("\n");  // keeps the sums
#ifdef VQ_HAVE_LIBDEFLATE
  for (int level : {1, 2})
    print_row(level == 1 ? "libdeflate None, level 1 (one stream)"
                         : "libdeflate None, level 2 (one stream)",
              im, measure(reps, [&] { return libdeflate_whole(im, level); }), old);
#endif
}

// The other ways only when others is set (the old one always, as the sizes'
// base).
void measure_image(const image &im, int reps, bool others) {
  const figure old = measure(others ? reps : 1, [&] { return libpng(im, -1, -1); });
  print_row("before: libpng adaptive, level 1", im, old, old);
  if (others) measure_others(im, reps, old);
  std::vector<double> walls, cpus, ends;
  figure sink;
  for (int i = 0; i < reps; i++) {
    double end_s = 0;
    sink.size = through_sink(im, sink, end_s);
    walls.push_back(sink.wall_s);
    cpus.push_back(sink.cpu_s);
    ends.push_back(end_s);
  }
  sink.wall_s = median(walls);
  sink.cpu_s = median(cpus);
  print_row("the client: rows to the spool, then the file", im, sink, old);
  printf("| %s | the client: the file at the image's end | | | %.0f MB/s | | |\n",
         im.name, im.bytes_total() / median(ends) / 1e6);
}

}  // namespace

int main(int argc, char **argv) {
  int reps = 5, side = 2048;
  bool others = true;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--quick") == 0) {
      reps = 1;
      side = 512;
    } else if (strcmp(argv[i], "--client") == 0) {
      others = false;
    } else if (strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: png_bench [--quick] [--client] [--reps N]\n");
      return 2;
    }
  }
  std::string error;
  vqtest::require(vq_images::load_file_libraries(vq_codec::file_format::png, error));
  image camera{"camera 12 bits", side, side,
               vqtest::microscope_rows(side, side, 2, false)};
  image pattern = feeder_pattern(side, side);
  printf("%d x %d 16-bit samples (%.1f MB), median of %d\n\n", side, side,
         camera.bytes_total() / 1e6, reps);
  printf(
      "| image | way | speed ÷ before | size against before | 16-bit rows | cores | size |\n");
  printf("|---|---|---|---|---|---|---|\n");
  measure_image(camera, reps, others);
  measure_image(pattern, reps, others);
  return 0;
}
