// Camera images saved by the real client: files read back through libtiff and
// libpng, pixel for pixel, with their metadata; uneven, cut and interrupted
// images; folders that cannot take them; a write that fails mid-run; the
// preview at a pseudo-terminal of a known size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "image_readback.h"
#include "named_cases.h"
#include "sim_scripts.h"
#include "test_support.h"
#include "vq_image_preview.h"

using namespace vqtest;
using vq_codec::sample_format;

namespace {

using vqtest::PrintTo;

std::vector<bytes> pattern(int width, int height, sample_format pixel) {
  std::vector<bytes> rows;
  for (int y = 0; y < height; y++)
    rows.push_back(sim::test_pattern_row(width, height, y, pixel));
  return rows;
}

// A client that saves images into a folder of its own, against a fake
// controller that sends them after the command i.
struct image_run {
  explicit image_run(std::vector<std::string> options = {}, spawn_options how = {})
      : run(with_dir(options, dir.path()), how) {}
  static std::vector<std::string> with_dir(std::vector<std::string> options,
                                           const std::string &dir) {
    options.insert(options.begin(), {"--save-images", dir});
    return options;
  }
  // Asks for an image and sends its header, then its rows (no r when end is false).
  void send_image(const std::string &header, const std::vector<bytes> &rows,
                  bool end = true) {
    vqtest::send_image(run, header, rows, end);
  }
  std::string path_of(size_t i) { return dir.path() + "/" + dir.names().at(i); }
  temp_dir dir;  // before run, which is made with it
  client_run run;
};

struct format_case {
  const char *name = "";
  const char *format = "tiff";
  sample_format pixel = sample_format::u8;
  int bits = 8;
};

class SavedImage : public testing::TestWithParam<format_case> {};

// Every sample format in both file formats: read back, each sample is the
// one sent, and the header's text and time are in the file.
TEST_P(SavedImage, ReadsBackPixelForPixel) {
  const format_case &c = GetParam();
  const int width = VQ_MAX_PAYLOAD / static_cast<int>(vq_codec::sample_bytes(c.pixel));
  const std::vector<bytes> rows = pattern(width, 50, c.pixel);
  image_run im(
      {"--image-format", c.format, "--pixel", vq_codec::sample_format_name(c.pixel)});
  im.run.open();
  im.send_image("snap-shot with a \"quote\"", rows);
  ASSERT_TRUE(im.run.client.err().wait_for("saved image ")) << im.run.client.err().text();
  ASSERT_EQ(1u, im.dir.names().size());
  const std::string name = im.dir.names()[0];
  EXPECT_TRUE(std::regex_match(
      name, std::regex(std::string(R"(image-\d{8}-\d{6}-001\.)") +
                       (std::string(c.format) == "png" ? "png" : "tif"))))
      << name;
  const read_image got = read_back(im.path_of(0), c.pixel);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(width, got.width);
  EXPECT_EQ(50, got.height);
  EXPECT_EQ(c.bits, got.bits);
  EXPECT_TRUE(got.rows == rows);
  EXPECT_EQ("snap-shot with a \"quote\"", got.description);
  EXPECT_TRUE(
      std::regex_match(got.date, std::regex(R"(\d{4}[:-]\d\d[:-]\d\d \d\d:\d\d:\d\d.*)")))
      << got.date;
  EXPECT_NE(std::string::npos, im.run.client.err().text().find(
                                   name + ": " + std::to_string(width) + " x 50, " +
                                   vq_codec::sample_format_name(c.pixel) + "\n"))
      << im.run.client.err().text();
  EXPECT_EQ(exit_lost, im.run.end_by_close());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SavedImage,
    testing::Values(
        format_case{.name = "TiffU8"},
        format_case{.name = "TiffU16le", .pixel = sample_format::u16le, .bits = 16},
        format_case{.name = "TiffU16be", .pixel = sample_format::u16be, .bits = 16},
        format_case{.name = "PngU8", .format = "png"},
        format_case{.name = "PngU16le",
                    .format = "png",
                    .pixel = sample_format::u16le,
                    .bits = 16},
        format_case{.name = "PngU16be",
                    .format = "png",
                    .pixel = sample_format::u16be,
                    .bits = 16}),
    by_name);

// PNG files of every shape the strips meet: one row, rows wider than a
// strip, many strips over several batches, odd widths; camera-like noise
// (Huffman coded), the repeating pattern (matched) and the one after the
// other (the coding changes within the image), one value everywhere (one
// byte after the filter), and noise of all 16 bits (that Huffman codes
// cannot shrink). Each reads back to
// the rows sent, with the sBIT asked for and the same two text chunks.
struct png_case {
  const char *name;
  sample_format pixel;
  int width, height;  // in samples, rows
  int bits;           // --bits, 0: none
  enum { camera, pattern, pattern_then_camera, flat, white_noise } rows;
};

std::vector<bytes> png_case_rows(const png_case &c) {
  const int sample = static_cast<int>(vq_codec::sample_bytes(c.pixel));
  const bool little = c.pixel == sample_format::u16le;
  if (c.rows == png_case::camera)
    return microscope_rows(c.width, c.height, sample, little);
  if (c.rows == png_case::pattern) return pattern(c.width, c.height, c.pixel);
  const size_t row_bytes = static_cast<size_t>(c.width * sample);
  if (c.rows == png_case::flat)
    return std::vector<bytes>(static_cast<size_t>(c.height), bytes(row_bytes, '\x5a'));
  if (c.rows == png_case::white_noise) {
    std::mt19937 random(11);
    std::vector<bytes> rows(static_cast<size_t>(c.height), bytes(row_bytes, '\0'));
    for (bytes &row : rows)
      for (char &b : row) b = static_cast<char>(random());
    return rows;
  }
  std::vector<bytes> rows = pattern(c.width, c.height / 2, c.pixel);
  for (bytes &row : microscope_rows(c.width, c.height - c.height / 2, sample, little))
    rows.push_back(row);
  return rows;
}

const png_case png_cases[] = {
    {"U8OneSampleOneRow", sample_format::u8, 1, 1, 0, png_case::camera},
    {"U8OddWidthThreeStrips", sample_format::u8, 1001, 700, 0, png_case::camera},
    {"U16beOneRow", sample_format::u16be, 3, 1, 12, png_case::camera},
    {"U16leOddWidthTenStrips", sample_format::u16le, 3001, 400, 12, png_case::camera},
    {"U16beOddWidthTenStrips", sample_format::u16be, 3001, 400, 12, png_case::camera},
    {"U16lePatternTenStrips", sample_format::u16le, 3001, 400, 0, png_case::pattern},
    {"U16bePatternThenCamera", sample_format::u16be, 3001, 800, 12,
     png_case::pattern_then_camera},
    {"U16beRowsWiderThanAStrip", sample_format::u16be, VQ_MAX_PAYLOAD / 2, 21, 12,
     png_case::camera},
    {"U8PatternRowsWiderThanAStrip", sample_format::u8, VQ_MAX_PAYLOAD - 1, 9, 0,
     png_case::pattern},
    {"U16leFlatTenStrips", sample_format::u16le, 3001, 400, 12, png_case::flat},
    {"U16beWhiteNoiseTenStrips", sample_format::u16be, 3001, 400, 0,
     png_case::white_noise},
    {"U16leWhiteNoiseFourSamples", sample_format::u16le, 4, 300, 0,
     png_case::white_noise},
};

class PngRows : public testing::TestWithParam<png_case> {};

TEST_P(PngRows, ReadBackWithTheirSignificantBitsAndText) {
  const png_case &c = GetParam();
  const int sample = static_cast<int>(vq_codec::sample_bytes(c.pixel));
  const std::vector<bytes> rows = png_case_rows(c);
  std::vector<std::string> options = {"--image-format", "png", "--pixel",
                                      vq_codec::sample_format_name(c.pixel)};
  if (c.bits > 0) options.insert(options.end(), {"--bits", std::to_string(c.bits)});
  image_run im(options);
  im.run.open();
  im.send_image("camera 7", rows);
  ASSERT_TRUE(im.run.client.err().wait_for("saved image ")) << im.run.client.err().text();
  const read_image got = read_back(im.path_of(0), c.pixel);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(c.width, got.width);
  EXPECT_EQ(c.height, got.height);
  EXPECT_EQ(sample * 8, got.bits);
  EXPECT_TRUE(got.rows == rows);
  EXPECT_EQ(c.bits, got.significant);
  EXPECT_EQ((std::vector<std::string>{"Description", "Creation Time"}), got.keys);
  EXPECT_EQ("camera 7", got.description);
  EXPECT_TRUE(std::regex_match(got.date,
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4})")))
      << got.date;
  EXPECT_EQ(exit_lost, im.run.end_by_close());
}

INSTANTIATE_TEST_SUITE_P(Shapes, PngRows, testing::ValuesIn(png_cases), by_name);

// One client's coding threads serve every PNG of its run, taking turns with
// the sink's thread on one CPU: images one after another, more strips than
// a batch then fewer, each reads back to the rows sent.
TEST(PngRun, ImagesOneAfterAnotherOnOneCpu) {
  const png_case cases[] = {
      {"", sample_format::u16le, 3001, 800, 12, png_case::pattern_then_camera},
      {"", sample_format::u16le, 3, 1, 12, png_case::camera},
      {"", sample_format::u16le, 3001, 400, 12, png_case::camera},
  };
  image_run im({"--image-format", "png", "--pixel", "u16le", "--bits", "12"},
               {.one_cpu = true});
  im.run.open();
  for (size_t i = 0; i < std::size(cases); i++) {
    im.send_image("camera " + std::to_string(i), png_case_rows(cases[i]));
    ASSERT_TRUE(im.run.client.err().wait_for_count("saved image ", i + 1))
        << im.run.client.err().text();
  }
  for (size_t i = 0; i < std::size(cases); i++) {
    const read_image got = read_back(im.path_of(i), sample_format::u16le);
    ASSERT_TRUE(got.ok) << i;
    EXPECT_EQ(cases[i].height, got.height) << i;
    EXPECT_TRUE(got.rows == png_case_rows(cases[i])) << i;
  }
  EXPECT_EQ(exit_lost, im.run.end_by_close());
}

// The width of an image is that of its longest row: shorter rows are padded
// with zeros, whatever their place, and one line says how many.
struct uneven_case {
  const char *name;
  sample_format pixel;
  std::vector<bytes> sent;
  std::vector<bytes> saved;  // each row as read back
  const char *line;
};

const uneven_case uneven_cases[] = {
    {"ShortAndLongRows",
     sample_format::u8,
     {"abcd", "ab", "abcdef", "wxyz"},
     {bytes("abcd\0\0", 6), bytes("ab\0\0\0\0", 6), "abcdef", bytes("wxyz\0\0", 6)},
     "3 of 4 rows padded with zeros to 6 bytes (the widest has 6)\n"},
    {"EmptyFirstRow",
     sample_format::u8,
     {"", "abcde", "fghij"},
     {bytes(5, '\0'), "abcde", "fghij"},
     "1 of 3 rows padded with zeros to 5 bytes (the widest has 5)\n"},
    {"OneByteFirstRow",
     sample_format::u8,
     {"a", "bcdef", "ghijk"},
     {bytes("a\0\0\0\0", 5), "bcdef", "ghijk"},
     "1 of 3 rows padded with zeros to 5 bytes (the widest has 5)\n"},
    {"OddRowsOf16BitSamples",
     sample_format::u16le,
     {"abcde", "fghij"},
     {bytes("abcde\0", 6), bytes("fghij\0", 6)},
     "2 of 2 rows padded with zeros to 6 bytes (the widest has 5)\n"},
};

class UnevenRows : public testing::TestWithParam<std::tuple<uneven_case, const char *>> {
};

TEST_P(UnevenRows, KeepEveryByteAtTheWidestRowsWidth) {
  const auto &[c, format] = GetParam();
  image_run im(
      {"--image-format", format, "--pixel", vq_codec::sample_format_name(c.pixel)});
  im.run.open();
  im.send_image("uneven", c.sent);
  ASSERT_TRUE(im.run.client.err().wait_for("saved image ")) << im.run.client.err().text();
  const std::string err = im.run.client.err().text();
  EXPECT_NE(std::string::npos, err.find(im.path_of(0) + ": " + c.line)) << err;
  EXPECT_EQ(1u, im.run.client.err().count("padded")) << err;
  const read_image got = read_back(im.path_of(0), c.pixel);
  EXPECT_TRUE(got.rows == c.saved);
  EXPECT_EQ(exit_lost, im.run.end_by_close());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnevenRows,
    testing::Combine(testing::ValuesIn(uneven_cases), testing::Values("tiff", "png")),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) +
             (std::string(std::get<1>(info.param)) == "png" ? "Png" : "Tiff");
    });

// A header with no rows, before an r or the next header, saves nothing,
// says so, and leaves its number to the next image.
TEST(SavedImage, HeaderWithoutRowsKeepsItsNumberFree) {
  image_run im;
  im.run.open();
  im.send_image("empty", {});
  ASSERT_TRUE(im.run.prompt_comes(2));
  im.send_image("full", {"ab", "cd"});
  ASSERT_TRUE(im.run.client.err().wait_for("saved image "));
  EXPECT_NE(std::string::npos, im.run.client.err().text().find(
                                   "image header 'empty' had no rows: nothing saved\n"));
  ASSERT_EQ(1u, im.dir.names().size());
  EXPECT_TRUE(im.dir.names()[0].ends_with("-001.tif")) << im.dir.names()[0];
  EXPECT_EQ(exit_lost, im.run.end_by_close());
}

// A client killed in the middle of an image leaves nothing in the folder.
TEST(SavedImage, KilledDuringASaveLeavesNothing) {
  for (const char *format : {"tiff", "png"}) {
    image_run im({"--image-format", format});
    im.run.open();
    im.send_image("cut", pattern(64, 500, sample_format::u8), false);
    ASSERT_TRUE(im.run.client.out().wait_for("Got image row 9!"));
    kill(im.run.client.pid(), SIGKILL);
    im.run.client.wait_exit();
    EXPECT_TRUE(im.dir.names().empty()) << format << ": " << im.dir.names().at(0);
  }
}

// Two images, and a header that interrupts the second: numbered in the run,
// the interrupted one partial with the rows that came.
TEST(SavedImage, TwoImagesAndAnInterruptedOne) {
  image_run im;
  im.run.open();
  im.send_image("first", pattern(8, 4, sample_format::u8));
  ASSERT_TRUE(im.run.client.err().wait_for_count("saved image ", 1));
  im.send_image("second", pattern(8, 3, sample_format::u8), false);
  im.run.ctl.send(frame('h', "third"));
  for (const bytes &row : pattern(6, 2, sample_format::u8))
    im.run.ctl.send(frame('R', row));
  im.run.ctl.send(frame('r', "2 rows"));
  ASSERT_TRUE(im.run.client.err().wait_for_count("saved image ", 2));
  ASSERT_TRUE(im.run.client.err().wait_for("saved partial image "));
  const std::vector<std::string> names = im.dir.names();
  ASSERT_EQ(3u, names.size());
  EXPECT_TRUE(names[0].ends_with("-001.tif")) << names[0];
  EXPECT_TRUE(names[1].ends_with("-002-partial.tif")) << names[1];
  EXPECT_TRUE(names[2].ends_with("-003.tif")) << names[2];
  EXPECT_EQ(3, read_back(im.path_of(1), sample_format::u8).height);
  EXPECT_EQ(6, read_back(im.path_of(2), sample_format::u8).width);
  EXPECT_EQ(exit_lost, im.run.end_by_close());
}

// The connection's end cuts an image short (also inside a row): it is saved
// as partial with the whole rows that arrived, and reported in the JSON.
TEST(SavedImage, CutByTheConnectionsEnd) {
  image_run im({"--json"});
  ASSERT_TRUE(im.run.ctl.accept_client());
  ASSERT_EQ(open_session, im.run.ctl.receive(open_session.size()));
  ASSERT_TRUE(im.run.client.out().wait_for("{\"ready\":0}"));
  const std::vector<bytes> rows = pattern(16, 10, sample_format::u8);
  im.send_image("cut", {rows.begin(), rows.begin() + 5}, false);
  im.run.ctl.send(frame('R', rows[5]).substr(0, 9));  // a row cut short
  EXPECT_EQ(exit_lost, im.run.end_by_close());
  const std::vector<std::string> names = im.dir.names();
  ASSERT_EQ(1u, names.size());
  EXPECT_TRUE(names[0].ends_with("-001-partial.tif")) << names[0];
  EXPECT_TRUE(read_back(im.path_of(0), sample_format::u8).rows ==
              std::vector<bytes>(rows.begin(), rows.begin() + 5));
  EXPECT_NE(std::string::npos, im.run.client.out().text().find(
                                   "{\"image\":\"" + im.path_of(0) +
                                   "\",\"width\":16,\"height\":5,\"pixel\":\"u8\","
                                   "\"partial\":true}\n"))
      << im.run.client.out().text();
}

// A folder that cannot take the images is a usage error before the connect.
TEST(SavedImage, FolderThatCannotBeWrittenIsAUsageError) {
  temp_path file;  // a file, not a folder
  struct folder_case {
    std::string dir, reason;
  };
  const folder_case cases[] = {{"/nonexistent/images", "No such file or directory"},
                               {file.path(), "Not a directory"},
                               {"/proc/self", ""}};  // no files can be made there
  for (const folder_case &c : cases) {
    fake_controller ctl;
    child_process client({client_path, "--save-images", c.dir, ctl.address()});
    EXPECT_EQ(exit_usage, client.wait_exit()) << c.dir;
    EXPECT_NE(std::string::npos,
              client.err().text().find("vq_tamsil_external: cannot save images in '" +
                                       c.dir + "': " + c.reason))
        << client.err().text();
    EXPECT_FALSE(ctl.accept_client(50ms)) << c.dir;
  }
}

// A file-size limit fails an image's write mid-run: one line names the file
// and the reason, no file is left under an image's name, and the session
// goes on to save a smaller image.
TEST(SavedImage, WriteThatFailsMidRunLeavesNoImage) {
  temp_dir dir;
  fake_controller ctl;
  child_process client({"/bin/sh", "-c",
                        "ulimit -f 64 && exec \"$0\" --save-images \"$1\" \"$2\"",
                        client_path, dir.path(), ctl.address()});  // 32 KiB
  ASSERT_TRUE(ctl.accept_client());
  ASSERT_EQ(open_session, ctl.receive(open_session.size()));
  client.write_stdin("i\n");
  ASSERT_EQ(frame('i'), ctl.receive(5));
  bytes wire = frame('h', "too large");
  for (const bytes &row : pattern(VQ_MAX_PAYLOAD, 40, sample_format::u8))
    wire += frame('R', row);
  ctl.send(wire + frame('r', "40 rows"));
  ASSERT_TRUE(client.err().wait_for("cannot save image " + dir.path() + "/image-"));
  EXPECT_NE(std::string::npos, client.err().text().find(": File too large\n"))
      << client.err().text();
  // A failed write of the run's own output ends the session as the end of
  // input does, and the run with status 5.
  ASSERT_EQ(frame('q'), ctl.receive(5));
  ctl.close_connection();
  EXPECT_EQ(exit_output_failed, client.wait_exit());
  EXPECT_TRUE(dir.names().empty());
}

// --preview at a terminal of 60 columns: at most 40 lines of upper half
// blocks in grey, no wider than the terminal.
// The preview stretches a dim image from its darkest sample (black) to its
// brightest (white): samples 100 to 200 use the whole grey ramp.
TEST(Preview, StretchesFromTheDarkestSample) {
  temp_path path;
  FILE *p_out = fopen(path.path().c_str(), "w+");
  ASSERT_NE(nullptr, p_out);
  const bytes rows[] = {bytes("\x64\x64", 2), bytes("\xc8\xc8", 2)};  // 100, then 200
  vq_preview::draw_preview(p_out, 2, 2, sample_format::u8, 80, 40,
                           [&](int y, unsigned char *p_row) {
                             memcpy(p_row, rows[y].data(), 2);
                             return true;
                           });
  fclose(p_out);
  const std::string drawn = path.contents();
  // Each cell: the upper row's grey as the foreground, the lower row's as
  // the background.
  EXPECT_NE(std::string::npos, drawn.find("\x1b[38;5;16m\x1b[48;5;231m")) << drawn;
}

// A name already taken in the same second gets -2, the first free one.
TEST(SavedImage, TakenNameGetsTheNextFreeOne) {
  image_run im;
  const time_t now = time(nullptr);
  for (int ahead = 0; ahead < 3; ahead++) {  // whichever second the header comes in
    struct tm parts;
    const time_t when = now + ahead;
    localtime_r(&when, &parts);
    char name[64];
    strftime(name, sizeof name, "/image-%Y%m%d-%H%M%S-001.tif", &parts);
    FILE *p_taken = fopen((im.dir.path() + name).c_str(), "w");
    ASSERT_NE(nullptr, p_taken);
    fclose(p_taken);
  }
  im.run.open();
  im.send_image("second", {"ab", "cd"});
  ASSERT_TRUE(im.run.client.err().wait_for("saved image "));
  EXPECT_NE(std::string::npos, im.run.client.err().text().find("-001-2.tif: 2 x 2, u8\n"))
      << im.run.client.err().text();
  EXPECT_EQ(exit_lost, im.run.end_by_close());
  // The files that held the names are as they were: never overwritten.
  for (const std::string &name : im.dir.names()) {
    if (!name.ends_with("-001.tif")) continue;
    EXPECT_EQ(0u, std::filesystem::file_size(im.dir.path() + "/" + name)) << name;
  }
}

TEST(Preview, DrawsTheImageAtATerminalOfItsSize) {
  pseudo_terminal tty;
  const fd_guard &master = tty.master, &slave = tty.slave;
  struct winsize size = {};
  size.ws_row = 50;
  size.ws_col = 60;
  ASSERT_EQ(0, ioctl(slave.get(), TIOCSWINSZ, &size));
  fake_controller ctl;
  child_process client({client_path, "--preview", ctl.address()},
                       {.tty_fd = slave.get()});
  ASSERT_TRUE(ctl.accept_client());
  ASSERT_EQ(open_session, ctl.receive(open_session.size()));
  write_all(master.get(), "i\n");
  ASSERT_EQ(frame('i'), ctl.receive(5));
  bytes wire = frame('h', "preview");
  for (const bytes &row : pattern(240, 400, sample_format::u8)) wire += frame('R', row);
  ctl.send(wire + frame('r', "400 rows"));
  // The preview comes before the prompt that follows the image.
  bytes screen;
  const auto end = std::chrono::steady_clock::now() + deadline;
  const std::string last_line_end = "\x1b[0m\r\n";
  while (std::chrono::steady_clock::now() < end) {
    screen += read_for(master.get(), 4096, 100ms);
    const size_t block = screen.find("\xe2\x96\x80");
    if (block != bytes::npos && screen.find("Command : ", block) != bytes::npos) break;
  }
  ctl.close_connection();
  client.wait_exit();
  const size_t first = screen.find("\x1b[38;5;");
  ASSERT_NE(bytes::npos, first) << screen;
  const size_t last = screen.rfind(last_line_end);
  std::vector<std::string> lines;
  for (size_t at = first; at < last;) {
    const size_t next = screen.find(last_line_end, at);
    lines.push_back(screen.substr(at, next - at));
    at = next + last_line_end.size();
  }
  EXPECT_EQ(40u, lines.size());  // 400 rows scaled by 5 to fit 40 lines of two
  const std::regex cell(R"(\x1b\[38;5;(\d+)m\x1b\[48;5;(\d+)m\xe2\x96\x80)");
  for (const std::string &line : lines) {
    size_t cells = 0;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), cell);
         it != std::sregex_iterator(); ++it, ++cells)
      for (int group = 1; group <= 2; group++) {
        const int colour = std::stoi((*it)[group]);
        EXPECT_TRUE(colour == 16 || colour == 231 || (colour >= 232 && colour <= 255))
            << colour;
      }
    EXPECT_EQ(48u, cells);  // 240 columns scaled by 5, within the terminal's 60
  }
}

// Outside a terminal --preview says so once and does nothing.
TEST(Preview, OutsideATerminalSaysSoOnce) {
  client_run run({"--preview"});
  run.open();
  EXPECT_EQ(exit_lost, run.end_by_close());
  const std::string err = run.client.err().text();
  EXPECT_EQ(0u,
            err.find("vq_tamsil_external: --preview: standard output is not a terminal, "
                     "so no preview is drawn\n"))
      << err;
}

}  // namespace

namespace {

// Whether the running client has libtiff or libpng mapped.
bool maps_image_libraries(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  const std::string maps((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  return maps.find("libtiff") != std::string::npos ||
         maps.find("libpng") != std::string::npos;
}

// The image libraries are loaded only by a run that writes image files; a
// stack is written without them.
TEST(SavedImage, TheLibrariesAreLoadedOnlyToWriteFiles) {
  temp_dir dir;
  const std::pair<std::vector<std::string>, bool> runs[] = {
      {{}, false},
      {{"--stack", dir.path() + "/run.tif"}, false},
      {{"--save-images", dir.path()}, true}};
  for (const auto &[options, saving] : runs) {
    client_run run(options);
    run.open();
    EXPECT_EQ(saving, maps_image_libraries(run.client.pid()))
        << (options.empty() ? "plain" : options[0]);
    run.client.close_stdin();
    EXPECT_EQ(frame('q'), run.ctl.receive(5));
    EXPECT_EQ(exit_ok, run.end_by_close());
  }
}

// The library of the format written is the only one loaded: with the other
// hidden (an empty file of its name found first in the search path) the
// image is saved, and the run maps none of it; with the format's own hidden,
// --save-images is a usage error at the start that names it, never a crash
// later.
struct hidden_library_case {
  const char *name;
  const char *format;
  const char *hidden;    // the SONAME shadowed by an empty file
  const char *refusal;   // standard error's line when refused, "" when saved
  const char *unmapped;  // what the maps of a saving run never hold
};

class HiddenLibrary : public testing::TestWithParam<hidden_library_case> {};

TEST_P(HiddenLibrary, OnlyTheFormatsOwnIsNeeded) {
  const hidden_library_case &c = GetParam();
  temp_dir libs;
  fclose(fopen((libs.path() + "/" + c.hidden).c_str(), "w"));  // empty
  const char *p_before = getenv("LD_LIBRARY_PATH");
  const std::string before = p_before ? p_before : "";
  setenv("LD_LIBRARY_PATH", libs.path().c_str(), 1);
  image_run im({"--image-format", c.format});
  p_before ? setenv("LD_LIBRARY_PATH", before.c_str(), 1) : unsetenv("LD_LIBRARY_PATH");
  if (*c.refusal != '\0') {
    EXPECT_EQ(exit_usage, im.run.client.wait_exit());
    const std::string err = im.run.client.err().text();
    EXPECT_TRUE(err.starts_with(c.refusal)) << err;
    EXPECT_NE(std::string::npos, err.find(c.hidden)) << err;
    EXPECT_FALSE(im.run.ctl.accept_client(50ms));
    return;
  }
  im.run.open();
  im.send_image("one", pattern(16, 4, sample_format::u8));
  ASSERT_TRUE(im.run.client.err().wait_for("saved image ")) << im.run.client.err().text();
  EXPECT_EQ(1u, im.dir.names().size());
  std::ifstream in("/proc/" + std::to_string(im.run.client.pid()) + "/maps");
  const std::string maps((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string::npos, maps.find(c.unmapped)) << maps;
  EXPECT_EQ(exit_lost, im.run.end_by_close());
}

INSTANTIATE_TEST_SUITE_P(
    EachAlone, HiddenLibrary,
    testing::Values(
        hidden_library_case{"TiffWithoutLibpng", "tiff", VQ_PNG_SONAME, "", "libpng"},
        hidden_library_case{"PngWithoutLibtiff", "png", VQ_TIFF_SONAME, "", "libtiff"},
        hidden_library_case{
            "TiffRefusedWithoutLibtiff", "tiff", VQ_TIFF_SONAME,
            "vq_tamsil_external: --save-images: cannot load libtiff: ", ""},
        hidden_library_case{
            "PngRefusedWithoutLibpng", "png", VQ_PNG_SONAME,
            "vq_tamsil_external: --save-images: cannot load libpng: ", ""}),
    by_name);

// Where the folder takes no unnamed files, the image is written under a
// hidden name first; a save that fails (here a file-size limit) leaves
// nothing behind.
TEST(SavedImage, AFailedSaveLeavesNoHiddenFile) {
  temp_dir images;
  fake_controller ctl;
  child_process client({"/bin/sh", "-c",
                        "ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" "
                        "VQ_SHIM='no tmpfile' LD_PRELOAD=\"$0\" exec \"$@\"",
                        VQ_HOLD_SEND_SHIM, client_path, "--save-images", images.path(),
                        ctl.address()});
  ASSERT_TRUE(ctl.accept_client());
  const struct rlimit small = {1024, 1024};
  ASSERT_EQ(0, prlimit(client.pid(), RLIMIT_FSIZE, &small, nullptr));
  ASSERT_EQ(open_session, ctl.receive(open_session.size()));
  client.write_stdin("i\n");
  ASSERT_EQ(frame('i'), ctl.receive(5));
  bytes image = frame('h', "64x100");
  for (int row = 0; row < 100; row++)
    image += frame('R', bytes(64, static_cast<char>(row)));
  ctl.send(image + frame('r', "100 rows"));
  EXPECT_EQ(exit_output_failed, client.wait_exit()) << client.err().text();
  std::vector<std::string> left;
  for (const auto &entry : std::filesystem::directory_iterator(images.path()))
    left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << left[0];
}

}  // namespace

namespace {

// The folder's name takes strftime fields too: %% is one percent sign, and
// the images go to the folder so named.
TEST(SavedImage, FolderNameTakesStrftimeFields) {
  temp_dir dir;
  ASSERT_EQ(0, mkdir((dir.path() + "/lab%").c_str(), 0755));
  client_run run({"--save-images", dir.path() + "/lab%%"});
  run.open();
  send_image(run, "snap 2x1", {bytes("ab")});
  ASSERT_TRUE(run.prompt_comes(2));
  run.client.close_stdin();
  ASSERT_EQ(frame('q'), run.ctl.receive(5));
  EXPECT_EQ(exit_ok, run.end_by_close()) << run.client.err().text();
  EXPECT_EQ(std::vector<std::string>{"lab%"}, dir.names());
  EXPECT_NE(std::string::npos,
            run.client.err().text().find("saved image " + dir.path() + "/lab%/image-"))
      << run.client.err().text();
}

}  // namespace
