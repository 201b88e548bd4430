// Image stacks (--stack) read back through libtiff, page by page: samples,
// sizes, the ImageJ description and each page's label; a stack cut by a
// lost connection, a change of size that starts the next file, the 4 GiB
// rollover (a small limit through the writer's seam) and --bits in TIFF
// and PNG files.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <string>
#include <vector>

#include "client_fixture.h"
#include "sim_scripts.h"
#include "test_support.h"
#include "vq_image_stack.h"

namespace vqtest {
namespace {

using vq_codec::sample_format;

struct stack_page {
  uint32_t width = 0, height = 0;
  std::vector<bytes> rows;  // as u16le (or u8) bytes
  std::string page_name;
};

struct read_stack {
  bool ok = false;
  std::string description;  // the first page's
  uint16_t max_sample = 0;
  std::vector<stack_page> pages;
};

read_stack read_tiff_stack(const std::string &path) {
  read_stack st;
  TIFF *p_tif = TIFFOpen(path.c_str(), "r");
  if (p_tif == nullptr) return st;
  char *p_text = nullptr;
  if (TIFFGetField(p_tif, TIFFTAG_IMAGEDESCRIPTION, &p_text)) st.description = p_text;
  TIFFGetField(p_tif, TIFFTAG_MAXSAMPLEVALUE, &st.max_sample);
  do {
    stack_page page;
    uint16_t bits = 0;
    TIFFGetField(p_tif, TIFFTAG_IMAGEWIDTH, &page.width);
    TIFFGetField(p_tif, TIFFTAG_IMAGELENGTH, &page.height);
    TIFFGetField(p_tif, TIFFTAG_BITSPERSAMPLE, &bits);
    if (TIFFGetField(p_tif, TIFFTAG_PAGENAME, &p_text)) page.page_name = p_text;
    std::vector<unsigned char> line(TIFFScanlineSize(p_tif));
    for (uint32_t y = 0; y < page.height; y++) {
      if (TIFFReadScanline(p_tif, line.data(), y, 0) != 1) return st;
      bytes row;
      for (uint32_t x = 0; x < page.width; x++) {
        if (bits == 8) row.push_back(static_cast<char>(line[x]));
        if (bits == 16) {
          const uint16_t v = reinterpret_cast<const uint16_t *>(line.data())[x];
          row += {char(v & 0xff), char(v >> 8)};
        }
      }
      page.rows.push_back(row);
    }
    st.pages.push_back(page);
  } while (TIFFReadDirectory(p_tif));
  TIFFClose(p_tif);
  st.ok = true;
  return st;
}

bytes read_file_start(const std::string &path, size_t n) {
  FILE *p_file = fopen(path.c_str(), "rb");
  bytes start(n, '\0');
  if (p_file == nullptr) return "";
  start.resize(fread(start.data(), 1, n, p_file));
  fclose(p_file);
  return start;
}

std::vector<bytes> pattern(int width, int height, sample_format pixel, int bits = 0) {
  std::vector<bytes> rows;
  for (int y = 0; y < height; y++)
    rows.push_back(sim::test_pattern_row(width, height, y, pixel, bits));
  return rows;
}

// The client with a stack in a folder of its own, against a fake controller.
struct stack_run {
  explicit stack_run(std::vector<std::string> options = {})
      : run(with_stack(options, dir.path() + "/run.tif")) {}
  static std::vector<std::string> with_stack(std::vector<std::string> options,
                                             const std::string &path) {
    options.insert(options.begin(), {"--stack", path});
    return options;
  }
  void send_image(const std::string &header, const std::vector<bytes> &rows,
                  bool end = true) {
    vqtest::send_image(run, header, rows, end);
  }
  std::string path(const char *name = "run.tif") { return dir.path() + "/" + name; }
  temp_dir dir;
  client_run run;
};

TEST(Stack, PagesReadBackWithImageJKeysAndLabels) {
  stack_run st({"--pixel", "u16le", "--bits", "12"});
  st.run.open();
  const std::vector<bytes> rows = pattern(40, 30, sample_format::u16le, 12);
  for (int i = 0; i < 3; i++) {
    st.send_image("frame " + std::to_string(i), rows);
    ASSERT_TRUE(st.run.prompt_comes(static_cast<size_t>(i) + 2));
  }
  st.run.client.close_stdin();
  ASSERT_EQ(frame('q'), st.run.ctl.receive(5));
  EXPECT_EQ(exit_ok, st.run.end_by_close());
  EXPECT_NE(std::string::npos,
            st.run.client.err().text().find("saved stack " + st.path() +
                                            ": 3 pages of 40 x 30\n"));
  const read_stack got = read_tiff_stack(st.path());
  ASSERT_TRUE(got.ok);
  ASSERT_EQ(3u, got.pages.size());
  for (const stack_page &page : got.pages) {
    EXPECT_EQ(40u, page.width);
    EXPECT_TRUE(page.rows == rows);
  }
  EXPECT_TRUE(got.description.starts_with("ImageJ=")) << got.description;
  for (const char *key :
       {"\nimages=3\n", "\nframes=3\n", "\nmin=0.0\n", "\nmax=4095.0\n"})
    EXPECT_NE(std::string::npos, got.description.find(key)) << got.description;
  EXPECT_EQ(4095, got.max_sample);
  EXPECT_TRUE(got.pages[0].page_name.starts_with("t=0.000 ms frame 0"))
      << got.pages[0].page_name;
  EXPECT_NE(std::string::npos, got.pages[2].page_name.find(" frame 2"));
}

// A stack cut by the connection's end is closed all the same: every page
// readable, the cut one labelled partial, the description true.
TEST(Stack, InterruptedRunClosesTheStack) {
  stack_run st;
  st.run.open();
  st.send_image("whole", pattern(16, 8, sample_format::u8));
  ASSERT_TRUE(st.run.prompt_comes(2));
  st.send_image("cut", pattern(16, 8, sample_format::u8), false);
  ASSERT_TRUE(st.run.client.out().wait_for("Got image row 8!"));
  EXPECT_EQ(exit_lost, st.run.end_by_close());
  const read_stack got = read_tiff_stack(st.path());
  ASSERT_TRUE(got.ok);
  ASSERT_EQ(2u, got.pages.size());
  EXPECT_NE(std::string::npos, got.description.find("\nimages=2\n"));
  EXPECT_NE(std::string::npos, got.pages[1].page_name.find(" partial cut"));
}

// An image of another size starts the next file, with one line.
TEST(Stack, ImageOfAnotherSizeStartsTheNextFile) {
  stack_run st;
  st.run.open();
  st.send_image("a", pattern(16, 8, sample_format::u8));
  ASSERT_TRUE(st.run.prompt_comes(2));
  st.send_image("b", pattern(20, 8, sample_format::u8));
  ASSERT_TRUE(st.run.prompt_comes(3));
  st.run.client.close_stdin();
  ASSERT_EQ(frame('q'), st.run.ctl.receive(5));
  EXPECT_EQ(exit_ok, st.run.end_by_close());
  EXPECT_EQ(1u, st.run.client.err().count("starts the next stack file " +
                                          st.path("run-2.tif") + "\n"));
  const read_stack first = read_tiff_stack(st.path()),
                   second = read_tiff_stack(st.path("run-2.tif"));
  ASSERT_TRUE(first.ok && second.ok);
  ASSERT_EQ(1u, first.pages.size());
  ASSERT_EQ(1u, second.pages.size());
  EXPECT_EQ(16u, first.pages[0].width);
  EXPECT_EQ(20u, second.pages[0].width);
  EXPECT_TRUE(second.pages[0].rows == pattern(20, 8, sample_format::u8));
}

// Before a page would take a classic file past its limit the stack goes on
// in the next file at a whole page (the limit made small through the seam).
TEST(Stack, RollsOverBeforeTheFileLimit) {
  temp_dir dir;
  std::vector<std::string> closed;
  {
    vq_stack::stack_writer writer(
        {.path = dir.path() + "/big.tif", .file_limit = 100000},
        [&](const vq_stack::closed_stack &s) { closed.push_back(s.path); });
    const std::vector<bytes> rows = pattern(100, 100, sample_format::u8);
    for (int i = 0; i < 5; i++) {
      writer.begin_page("page", i * 10.0);
      for (const bytes &row : rows) writer.row(row);
      writer.end_page(false);
    }
  }
  ASSERT_GE(closed.size(), 2u);
  size_t pages = 0;
  for (size_t i = 0; i < closed.size(); i++) {
    EXPECT_EQ(vq_stack::stack_file_name(dir.path() + "/big.tif", static_cast<int>(i) + 1),
              closed[i]);
    struct stat info;
    ASSERT_EQ(0, stat(closed[i].c_str(), &info));
    EXPECT_LE(info.st_size, 100000);
    const read_stack got = read_tiff_stack(closed[i]);
    ASSERT_TRUE(got.ok);
    pages += got.pages.size();
    for (const stack_page &page : got.pages)
      EXPECT_TRUE(page.rows == pattern(100, 100, sample_format::u8));
    if (got.pages.size() > 1) {
      EXPECT_NE(std::string::npos, got.description.find("finterval=0.01\n"))
          << got.description;
    }
  }
  EXPECT_EQ(5u, pages);
}

// A killed client leaves no file named as the stack.
TEST(Stack, KilledRunLeavesNothingNamed) {
  stack_run st;
  st.run.open();
  st.send_image("a", pattern(16, 8, sample_format::u8));
  ASSERT_TRUE(st.run.prompt_comes(2));
  kill(st.run.client.pid(), SIGKILL);
  st.run.client.wait_exit();
  EXPECT_TRUE(st.dir.names().empty());
}

// --bits 12 in a PNG file: an sBIT chunk of 12, the samples unchanged.
TEST(Bits, PngHasItsSignificantBits) {
  temp_dir dir;
  client_run run({"--save-images", dir.path(), "--image-format", "png", "--pixel",
                  "u16be", "--bits", "12"});
  run.open();
  send_image(run, "twelve", pattern(8, 4, sample_format::u16be, 12));
  ASSERT_TRUE(run.client.err().wait_for("saved image "));
  FILE *p_file = fopen((dir.path() + "/" + dir.names().at(0)).c_str(), "rb");
  ASSERT_NE(nullptr, p_file);
  png_structp p_png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop p_info = png_create_info_struct(p_png);
  png_init_io(p_png, p_file);
  png_read_info(p_png, p_info);
  png_color_8p p_significant = nullptr;
  ASSERT_TRUE(png_get_sBIT(p_png, p_info, &p_significant) & PNG_INFO_sBIT);
  EXPECT_EQ(12, p_significant->gray);
  png_destroy_read_struct(&p_png, &p_info, nullptr);
  fclose(p_file);
  EXPECT_EQ(exit_lost, run.end_by_close());
}

// A sample above the range: one line for the image.
TEST(Bits, SampleAboveTheRangeIsReported) {
  temp_dir dir;
  client_run run({"--save-images", dir.path(), "--pixel", "u16le", "--bits", "12"});
  run.open();
  send_image(run, "hot", {bytes("\xff\x0f\x00\x10\x01\x10", 6)});
  ASSERT_TRUE(run.client.err().wait_for("saved image "));
  EXPECT_EQ(1u, run.client.err().count(
                    "image 1: 2 samples above the 12-bit range (the brightest 4097)\n"))
      << run.client.err().text();
  EXPECT_EQ(exit_lost, run.end_by_close());
}

// --bigtiff: one BigTIFF file that libtiff reads back page for page.
TEST(Stack, BigTiffReadsBack) {
  temp_dir dir;
  std::vector<std::string> closed;
  {
    vq_stack::stack_writer writer(
        {.path = dir.path() + "/big.tif", .pixel = sample_format::u16be, .bigtiff = true},
        [&](const vq_stack::closed_stack &s) { closed.push_back(s.path); });
    for (int i = 0; i < 3; i++) {
      writer.begin_page("page", i * 2.0);
      for (const bytes &row : pattern(30, 20, sample_format::u16be)) writer.row(row);
      writer.end_page(false);
    }
  }
  ASSERT_EQ(1u, closed.size());
  const read_stack got = read_tiff_stack(closed[0]);
  ASSERT_TRUE(got.ok);
  ASSERT_EQ(3u, got.pages.size());
  EXPECT_TRUE(got.pages[2].rows == pattern(30, 20, sample_format::u16le));
  EXPECT_EQ(bytes("II\x2b\0", 4), read_file_start(closed[0], 4));  // BigTIFF's mark
}

// --bits in a single TIFF file: MaxSampleValue and ImageJ's display range,
// the header's text in PageName, the samples unchanged.
TEST(Bits, TiffFileHasItsRange) {
  temp_dir dir;
  client_run run({"--save-images", dir.path(), "--pixel", "u16le", "--bits", "10"});
  run.open();
  const std::vector<bytes> rows = pattern(8, 4, sample_format::u16le, 10);
  send_image(run, "ten bits", rows);
  ASSERT_TRUE(run.client.err().wait_for("saved image "));
  const read_stack got = read_tiff_stack(dir.path() + "/" + dir.names().at(0));
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(1023, got.max_sample);
  EXPECT_EQ("ImageJ=1.11a\nmin=0.0\nmax=1023.0\n", got.description);
  EXPECT_EQ("ten bits", got.pages.at(0).page_name);
  EXPECT_TRUE(got.pages[0].rows == rows);
  EXPECT_EQ(exit_lost, run.end_by_close());
}

}  // namespace
}  // namespace vqtest
