// The watch's parts on their own: the PNG encoder read back through libpng,
// the display scaling, the last-image sink, the reply lines kept without a
// lock, the progress rule and the Prometheus text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "test_support.h"
#include "vq_clock.h"
#include "vq_live_image.h"
#include "vq_run_watch.h"
#ifdef VQ_HAVE_IMAGE_FILES
#include "image_readback.h"
#endif

namespace {

using vq_codec::sample_format;
using vq_live::gray_image;

gray_image pattern(int width, int height) {
  gray_image g;
  g.width = width;
  g.height = height;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      g.pixels.push_back(static_cast<uint8_t>(x * 7 + y * 13));
  return g;
}

TEST(LivePng, ReadsBackThroughLibpngPixelForPixel) {
#ifndef VQ_HAVE_IMAGE_FILES
  GTEST_SKIP() << "this build has no libpng to read it back";
#else
  // One stored block, exactly one block's worth (65535 bytes with the filter
  // bytes), and many blocks.
  const struct {
    int width, height;
  } sizes[] = {{1, 1}, {3, 2}, {65534, 1}, {65535, 1}, {300, 300}, {2, 40000}};
  for (const auto &size : sizes) {
    const gray_image g = pattern(size.width, size.height);
    vqtest::temp_dir dir;
    const std::string path = dir.path() + "/last.png";
    std::ofstream(path, std::ios::binary) << vq_live::encode_png(g);
    const vqtest::read_image back = vqtest::read_png(path, sample_format::u8);
    ASSERT_TRUE(back.ok) << size.width << "x" << size.height;
    EXPECT_EQ(back.width, size.width);
    EXPECT_EQ(back.height, size.height);
    std::string pixels;
    for (const vqtest::bytes &row : back.rows) pixels += row;
    EXPECT_EQ(pixels, std::string(g.pixels.begin(), g.pixels.end()))
        << size.width << "x" << size.height;
  }
#endif
}

TEST(LiveImage, SamplesAreScaledToTheDisplayRange) {
  const struct {
    unsigned sample;
    sample_format pixel;
    int bits;
    uint8_t shown;
  } cases[] = {
      {0, sample_format::u8, 0, 0},          {200, sample_format::u8, 0, 200},
      {255, sample_format::u8, 12, 255},     {0, sample_format::u16le, 12, 0},
      {4095, sample_format::u16le, 12, 255}, {4096, sample_format::u16le, 12, 255},
      {2048, sample_format::u16be, 12, 127}, {65535, sample_format::u16le, 0, 255},
      {32768, sample_format::u16le, 0, 127}, {1, sample_format::u16le, 1, 255},
      {65535, sample_format::u16le, 16, 255}};
  for (const auto &c : cases)
    EXPECT_EQ(vq_live::display_value(c.sample, c.pixel, c.bits), c.shown)
        << c.sample << " at " << c.bits << " bits";
}

// The sink keeps the image in progress and hands over only complete ones.
TEST(LiveImage, OnlyACompleteImageIsShownRowsTakeTheFirstRowsWidth) {
  vq_live::last_image last;
  last.viewed(vq_clock::now_ms());  // watched: every image is kept
  vq_live::live_sink sink(last, sample_format::u16le, 8);
  vq_images::image_info info;
  info.number = 1;
  const std::vector<uint32_t> lengths;
  sink.begin(info);
  sink.row(std::string("\x10\x00\xff\x00", 4), 4);          // 16, 255
  sink.row(std::string("\x20\x00", 2), 4);                  // short: padded black
  sink.row(std::string("\x30\x00\x40\x00\x50\x00", 6), 6);  // long: cut
  sink.end(vq_images::image_done{info, lengths, 4, true});  // cut short
  EXPECT_EQ(last.get(), nullptr);
  info.number = 2;
  sink.begin(info);
  sink.row(std::string("\x10\x00\xff\x00", 4), 4);
  sink.row(std::string("\x20\x00", 2), 4);
  sink.row(std::string("\x30\x00\x40\x00\x50\x00", 6), 6);
  sink.end(vq_images::image_done{info, lengths, 6, false});
  const auto shown = last.get();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->number, 2);
  EXPECT_EQ(shown->width, 2);
  EXPECT_EQ(shown->height, 3);
  EXPECT_EQ(vq_live::to_gray(*shown).pixels,
            (std::vector<uint8_t>{16, 255, 32, 0, 48, 64}));
}

// Unwatched, the sink copies one image a second at most: the receive path
// pays for the page only while someone looks at it.
TEST(LiveImage, UnwatchedOnlyTheFirstImageOfASecondIsKept) {
  vq_live::last_image last;
  vq_live::live_sink sink(last, sample_format::u8, 0);
  const std::vector<uint32_t> lengths;
  for (int n = 1; n <= 3; n++) {
    vq_images::image_info info;
    info.number = n;
    sink.begin(info);
    sink.row("abc", 3);
    sink.end(vq_images::image_done{info, lengths, 3, false});
  }
  ASSERT_NE(last.get(), nullptr);
  EXPECT_EQ(last.get()->number, 1);
  last.viewed(vq_clock::now_ms());
  vq_images::image_info info;
  info.number = 4;
  sink.begin(info);
  sink.row("abc", 3);
  sink.end(vq_images::image_done{info, lengths, 3, false});
  EXPECT_EQ(last.get()->number, 4);
}

TEST(ReplyLines, KeepTheLastLinesInOrderEachCutToItsRoom) {
  vq_run_watch::reply_lines lines;
  EXPECT_TRUE(lines.last().empty());
  for (int i = 1; i <= 20; i++) lines.add("line " + std::to_string(i));
  std::vector<std::string> expected;
  for (int i = 13; i <= 20; i++) expected.push_back("line " + std::to_string(i));
  EXPECT_EQ(lines.last(), expected);
  const std::string longer(300, 'x');
  lines.add(longer);
  lines.add(std::string("nul\0byte", 8));
  const auto last = lines.last();
  EXPECT_EQ(last[6], longer.substr(0, vq_run_watch::reply_lines::line_bytes));
  EXPECT_EQ(last[7], std::string("nul\0byte", 8));
}

// A reader beside the writer takes every line whole or leaves it out.
TEST(ReplyLines, AReaderBesideTheWriterNeverSeesAMixedLine) {
  vq_run_watch::reply_lines lines;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; i++)
      lines.add(std::string(100, static_cast<char>('a' + i % 26)));
    done = true;
  });
  size_t read = 0;
  while (!done)
    for (const std::string &line : lines.last()) {
      ASSERT_EQ(line, std::string(100, line[0]));
      read++;
    }
  writer.join();
  EXPECT_EQ(lines.last().size(), vq_run_watch::reply_lines::kept);
  (void)read;
}

TEST(Progress, FramesWithinThePeriodOrAnIdlePromptOnALiveConnection) {
  const struct {
    int64_t last_frame_ms;  // 0: none
    bool at_prompt, in_image, connected;
    bool progressing;
  } cases[] = {
      {9500, false, true, true, true},    // a frame 0.5 s ago, mid-image
      {9000, false, true, true, true},    // just within the period
      {8999, false, true, true, false},   // silent mid-image
      {8000, true, true, true, false},    // at the prompt, but an image is open
      {8000, true, false, true, true},    // at the prompt, nothing outstanding
      {8000, true, false, false, false},  // at the prompt, no connection
      {0, false, false, true, false},     // waiting, no frame yet
  };
  for (const auto &c : cases) {
    vq_run_watch::run_watch w;
    w.last_frame_ms = c.last_frame_ms;
    w.at_prompt = c.at_prompt;
    w.in_image = c.in_image;
    w.connected = c.connected;
    EXPECT_EQ(vq_run_watch::progressing(w, 10000, 1000), c.progressing)
        << c.last_frame_ms << " " << c.at_prompt << c.in_image << c.connected;
  }
}

TEST(PrometheusText, EveryMetricHasItsHelpAndTypeAndLabelsAreEscaped) {
  vq_run_watch::run_watch w;
  w.run_id = "a\"b\\c\nd";
  w.version = "1.0.0";
  w.images_whole = 20;
  w.last_frame_ms = 1000;
  const std::string text = vq_run_watch::prometheus_text(w, 3500);
  EXPECT_NE(text.find("vq_run_info{run_id=\"a\\\"b\\\\c\\nd\",version=\"1.0.0\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nvq_images_total 20\n"), std::string::npos);
  EXPECT_NE(text.find("\nvq_seconds_since_last_frame 2.500\n"), std::string::npos);
  // Each sample line's name has a TYPE line before it; counters end in _total.
  std::istringstream lines(text);
  std::string line, typed, type;
  while (std::getline(lines, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      words >> typed >> type;
      if (type == "counter") {
        EXPECT_TRUE(typed.ends_with("_total")) << typed;
      }
      continue;
    }
    if (line.rfind("# HELP ", 0) == 0) continue;
    const std::string name = line.substr(0, line.find_first_of(" {"));
    EXPECT_EQ(name, typed) << line;
  }
}

}  // namespace
