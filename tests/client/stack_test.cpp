// Image stacks (--stack) read back through libtiff, page by page: samples,
// sizes, the ImageJ description and each page's label; the stack on disk as
// it grows (what a killed run leaves, and --finish-stack), a stack cut by a
// lost connection, smaller pages padded and larger ones in the next file,
// the 4 GiB rollover (a small limit through the writer's seam), a failed
// write, and --bits in TIFF and PNG files.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tiffio.h>
#ifdef VQ_TEST_ZLIB
#include <zlib.h>
#endif

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "named_cases.h"
#include "sim_scripts.h"
#include "test_support.h"
#include "vq_frame_trace.h"
#include "vq_image_stack.h"
#include "vq_stack_finish.h"

namespace vqtest {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;  // sanitizer runtimes reserve address space
#else
constexpr bool sanitized = false;
#endif

using vq_codec::sample_format;
using vqtest::PrintTo;

struct stack_page {
  uint32_t width = 0, height = 0;
  std::vector<bytes> rows;  // as u16le (or u8) bytes
  std::string page_name;
};

struct read_stack {
  bool ok = false;
  std::string description;  // the first page's
  std::string date_time;
  uint16_t max_sample = 0;
  std::vector<stack_page> pages;
};

read_stack read_tiff_stack(const std::string &path) {
  read_stack st;
  TIFF *p_tif = TIFFOpen(path.c_str(), "r");
  if (p_tif == nullptr) return st;
  char *p_text = nullptr;
  if (TIFFGetField(p_tif, TIFFTAG_IMAGEDESCRIPTION, &p_text)) st.description = p_text;
  if (TIFFGetField(p_tif, TIFFTAG_DATETIME, &p_text)) st.date_time = p_text;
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

std::vector<std::string> read_lines(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A stack as ImageJ reads one: the first directory, and as many contiguous
// pages after its samples as its description's images= says.
std::vector<bytes> imagej_pages(const std::string &path, size_t page_size) {
  const read_stack first = read_tiff_stack(path);
  std::smatch images;
  if (!first.ok ||
      !std::regex_search(first.description, images, std::regex(R"(\nimages=(\d+)\n)")))
    return {};
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(vq_stack::samples_start));
  std::vector<bytes> pages;
  for (int i = 0; i < std::stoi(images[1]); i++) {
    bytes page(page_size, '\0');
    if (!in.read(page.data(), static_cast<std::streamsize>(page_size))) return {};
    pages.push_back(page);
  }
  return pages;
}

bytes joined(const std::vector<bytes> &rows) {
  bytes all;
  for (const bytes &row : rows) all += row;
  return all;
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
  // Ends the run as an operator does: input closed, q sent, the controller
  // closes. Returns the client's status.
  int end_by_input() {
    run.client.close_stdin();
    EXPECT_EQ(frame('q'), run.ctl.receive(5));
    return run.end_by_close();
  }
  temp_dir dir;
  client_run run;
};

// A classic little-endian TIFF's directories as they lie in the file, read
// without libtiff (which mends some wrong values as it reads): each
// directory's SHORT and LONG values by tag, and its next-directory offset.
struct raw_directory {
  std::map<uint16_t, std::vector<uint32_t>> values;
  uint32_t next = 0;
};

std::vector<raw_directory> raw_directories(const std::string &path) {
  const bytes file = read_file_start(path, size_t{1} << 26);
  const auto at = [&](size_t offset, size_t size) -> uint32_t {
    uint32_t v = 0;
    for (size_t i = 0; i < size && offset + i < file.size(); i++)
      v |= static_cast<uint32_t>(static_cast<unsigned char>(file[offset + i])) << (8 * i);
    return v;
  };
  std::vector<raw_directory> dirs;
  if (file.size() < 8 || file.substr(0, 4) != bytes("II*\0", 4)) return dirs;
  for (uint32_t offset = at(4, 4); offset != 0 && dirs.size() < 1000;) {
    if (offset + 2 > file.size()) return {};
    raw_directory dir;
    const uint32_t count = at(offset, 2);
    for (uint32_t e = 0; e < count; e++) {
      const size_t entry = offset + 2 + 12 * size_t{e};
      const uint32_t type = at(entry + 2, 2), n = at(entry + 4, 4);
      const size_t size = type == 3 ? 2 : type == 4 ? 4 : 0;
      if (size == 0) continue;
      const size_t values = size * n <= 4 ? entry + 8 : at(entry + 8, 4);
      for (uint32_t i = 0; i < n; i++)
        dir.values[static_cast<uint16_t>(at(entry, 2))].push_back(
            at(values + size * i, size));
    }
    dir.next = at(offset + 2 + 12 * size_t{count}, 4);
    if (dir.next != 0 && dir.next >= file.size()) dir.next = UINT32_MAX;  // past the end
    offset = dir.next == UINT32_MAX ? 0 : dir.next;
    dirs.push_back(dir);
  }
  return dirs;
}

// Every directory of a finished stack: strip byte counts in bytes (two a
// u16 sample), offsets inside the file, the last one's next offset 0; a page
// of another height starts the next file, as a wider one does.
TEST(Stack, DirectoriesCountBytesAndEndTheChain) {
  stack_run st({"--pixel", "u16le"});
  st.run.open();
  st.send_image("a", pattern(4, 2, sample_format::u16le));
  ASSERT_TRUE(st.run.prompt_comes(2));
  st.send_image("b", pattern(4, 2, sample_format::u16le));
  ASSERT_TRUE(st.run.prompt_comes(3));
  st.send_image("taller", pattern(4, 3, sample_format::u16le));
  ASSERT_TRUE(st.run.prompt_comes(4));
  EXPECT_EQ(exit_ok, st.end_by_input());
  const std::vector<raw_directory> dirs = raw_directories(st.path());
  ASSERT_EQ(2u, dirs.size());
  for (const raw_directory &dir : dirs) {
    uint32_t counted = 0;
    for (const uint32_t count : dir.values.at(TIFFTAG_STRIPBYTECOUNTS)) counted += count;
    EXPECT_EQ(4u * 2u * 2u, counted);
  }
  EXPECT_NE(UINT32_MAX, dirs[0].next);
  EXPECT_EQ(0u, dirs[1].next);
  const std::vector<raw_directory> taller = raw_directories(st.path("run-2.tif"));
  ASSERT_EQ(1u, taller.size());
  EXPECT_EQ(std::vector<uint32_t>{3}, taller[0].values.at(TIFFTAG_IMAGELENGTH));
}

TEST(Stack, PagesReadBackWithImageJKeysAndLabels) {
  stack_run st({"--pixel", "u16le", "--bits", "12"});
  st.run.open();
  const std::vector<bytes> rows = pattern(40, 30, sample_format::u16le, 12);
  for (int i = 0; i < 3; i++) {
    st.send_image("frame " + std::to_string(i), rows);
    ASSERT_TRUE(st.run.prompt_comes(static_cast<size_t>(i) + 2));
  }
  EXPECT_EQ(exit_ok, st.end_by_input());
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
  // Each label: ms since the first page, the UTC time, the header's text.
  const std::regex label(
      R"(t=\d+\.\d{3} ms \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z frame \d)");
  for (const stack_page &page : got.pages)
    EXPECT_TRUE(std::regex_match(page.page_name, label)) << page.page_name;
  EXPECT_TRUE(got.pages[0].page_name.starts_with("t=0.000 ms "));
  EXPECT_TRUE(got.pages[2].page_name.ends_with(" frame 2"));
  EXPECT_TRUE(std::regex_search(got.description,
                                std::regex(R"(\nstart=\d{4}-\d\d-\d\dT[0-9:.]{12}Z\n)")))
      << got.description;
  EXPECT_TRUE(
      std::regex_match(got.date_time, std::regex(R"(\d{4}:\d\d:\d\d \d\d:\d\d:\d\d)")))
      << got.date_time;
  // The lines beside the stack: one a page, as the pages ended.
  const std::vector<std::string> lines = read_lines(st.path("run.tif.jsonl"));
  ASSERT_EQ(3u, lines.size());
  EXPECT_TRUE(lines[1].starts_with("{\"page\":2,\"ms\":")) << lines[1];
  for (const char *field :
       {"\"rows\":30,\"height\":30,\"width\":40,\"partial\":false",
        "\"connection\":1,\"run\":\"", "\",\"text\":\"frame 1\",\"label\":\"t="})
    EXPECT_NE(std::string::npos, lines[1].find(field)) << lines[1];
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
  EXPECT_TRUE(got.pages[1].page_name.ends_with(" partial 8/8 rows cut"))
      << got.pages[1].page_name;
}

// A smaller image (a cut one, or narrower rows) is padded with zeros to the
// stack's size and marked partial in the same file; only a larger one starts
// the next file, with one line.
TEST(Stack, SmallerPagesArePaddedLargerOnesStartTheNextFile) {
  stack_run st;
  st.run.open();
  const std::vector<bytes> full = pattern(16, 8, sample_format::u8);
  st.send_image("a", full);
  ASSERT_TRUE(st.run.prompt_comes(2));
  st.send_image("short", {full[0], full[1], full[2]});
  ASSERT_TRUE(st.run.prompt_comes(3));
  st.send_image("narrow", std::vector<bytes>(8, bytes(10, '\x7f')));
  ASSERT_TRUE(st.run.prompt_comes(4));
  st.send_image("wide", pattern(20, 8, sample_format::u8));
  ASSERT_TRUE(st.run.prompt_comes(5));
  EXPECT_EQ(exit_ok, st.end_by_input());
  EXPECT_EQ(1u,
            st.run.client.err().count("an image of 20 x 8 starts the next stack file " +
                                      st.path("run-2.tif") + "\n"));
  EXPECT_EQ(1u, st.run.client.err().count("saved stack " + st.path() +
                                          ": 3 pages of 16 x 8, 2 partial\n"))
      << st.run.client.err().text();
  const read_stack first = read_tiff_stack(st.path()),
                   second = read_tiff_stack(st.path("run-2.tif"));
  ASSERT_TRUE(first.ok && second.ok);
  ASSERT_EQ(3u, first.pages.size());
  std::vector<bytes> short_rows = {full[0], full[1], full[2]};
  short_rows.resize(8, bytes(16, '\0'));
  EXPECT_TRUE(first.pages[1].rows == short_rows);
  EXPECT_TRUE(first.pages[1].page_name.ends_with(" partial 3/8 rows short"));
  const bytes narrow_row = bytes(10, '\x7f') + bytes(6, '\0');
  EXPECT_TRUE(first.pages[2].rows == std::vector<bytes>(8, narrow_row));
  EXPECT_TRUE(first.pages[2].page_name.ends_with(" partial 8/8 rows narrow"));
  ASSERT_EQ(1u, second.pages.size());
  EXPECT_EQ(20u, second.pages[0].width);
  EXPECT_TRUE(second.pages[0].rows == pattern(20, 8, sample_format::u8));
}

// A first image cut short by the next header does not set the stack's page
// size: the header's WxH does where it names one, else the first whole
// image; the cut one is padded to it, partial, in the same file as the five
// whole ones that follow.
TEST(Stack, CutFirstImageTakesThePageSizeOfTheWholeOnes) {
  struct cut_case {
    const char *name;
    std::string header;
    std::vector<bytes> rows;  // the cut image's
  };
  const std::vector<bytes> full = pattern(16, 8, sample_format::u8);
  const std::vector<cut_case> cases = {
      {"size in the header", "snap-shot 16x8", {full[0], full[1], full[2]}},
      {"no size in the header", "snap-shot", {full[0], full[1], full[2]}},
      {"narrow rows, no size", "first", {bytes(10, '\x11'), bytes(6, '\x22')}},
      {"narrow rows, size", "first 16X8 frame", {bytes(10, '\x11'), bytes(6, '\x22')}},
  };
  // An OME stack writes each page's directory and XML behind its samples at
  // once, so the whole image after a held one must not be overwritten.
  for (const std::vector<std::string> &options :
       {std::vector<std::string>{}, std::vector<std::string>{"--ome"}})
    for (const cut_case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (options.empty() ? "" : ", --ome"));
      stack_run st(options);
      st.run.open();
      st.run.client.write_stdin("i\n");
      ASSERT_EQ(frame('i'), st.run.ctl.receive(5));
      bytes wire = frame('h', c.header);
      for (const bytes &row : c.rows) wire += frame('R', row);
      wire += frame('h', "whole 1");  // cuts the first image short
      for (const bytes &row : full) wire += frame('R', row);
      st.run.ctl.send(wire + frame('r', "8 rows"));
      ASSERT_TRUE(st.run.prompt_comes(2));
      for (int n = 2; n <= 5; n++) {
        st.send_image("whole " + std::to_string(n), full);
        ASSERT_TRUE(st.run.prompt_comes(static_cast<size_t>(n) + 1));
      }
      EXPECT_EQ(exit_ok, st.end_by_input());
      EXPECT_EQ(1u, st.run.client.err().count("saved stack " + st.path() +
                                              ": 6 pages of 16 x 8, 1 partial\n"))
          << st.run.client.err().text();
      struct stat none;
      EXPECT_NE(0, stat(st.path("run-2.tif").c_str(), &none));
      const read_stack got = read_tiff_stack(st.path());
      ASSERT_TRUE(got.ok);
      ASSERT_EQ(6u, got.pages.size());
      std::vector<bytes> padded;
      for (const bytes &row : c.rows)
        padded.push_back(row + bytes(16 - row.size(), '\0'));
      padded.resize(8, bytes(16, '\0'));
      EXPECT_TRUE(got.pages[0].rows == padded);
      EXPECT_NE(std::string::npos,
                got.pages[0].page_name.find(" partial " + std::to_string(c.rows.size()) +
                                            "/8 rows " + c.header))
          << got.pages[0].page_name;
      for (size_t p = 1; p < 6; p++) {
        EXPECT_TRUE(got.pages[p].rows == full) << p;
        EXPECT_EQ(std::string::npos, got.pages[p].page_name.find("partial")) << p;
      }
      if (options.empty()) {  // ImageJ reads an OME stack's directories one by one
        EXPECT_TRUE(imagej_pages(st.path(), 16 * 8) ==
                    std::vector<bytes>({joined(padded), joined(full), joined(full),
                                        joined(full), joined(full), joined(full)}));
      }
      const std::vector<std::string> lines = read_lines(st.path() + ".jsonl");
      ASSERT_EQ(6u, lines.size());
      EXPECT_NE(std::string::npos, lines[0].find("\"page\":1,")) << lines[0];
      EXPECT_NE(std::string::npos, lines[0].find("\"partial\":true")) << lines[0];
    }
}

// A cut image alone in the stack takes its header's WxH; without one, or
// with one beyond the bounds of a page, its own.
TEST(Stack, LoneCutImageTakesItsHeaderSize) {
  const std::vector<bytes> full = pattern(16, 8, sample_format::u8);
  for (const auto &[header, saved] : std::vector<std::pair<std::string, std::string>>{
           {"snap-shot 16x8", "1 pages of 16 x 8, 1 partial"},
           {"snap-shot", "1 pages of 16 x 3, 1 partial"},
           {"snap-shot 16x70000", "1 pages of 16 x 3, 1 partial"},  // beyond 65536 rows
           {"snap-shot 999999x8",
            "1 pages of 16 x 3, 1 partial"}}) {  // rows above 64 KiB
    SCOPED_TRACE(header);
    stack_run st;
    st.run.open();
    st.send_image(header, {full[0], full[1], full[2]}, false);
    ASSERT_TRUE(st.run.client.out().wait_for("Got image row 3!"));
    EXPECT_EQ(exit_lost, st.run.end_by_close());
    EXPECT_EQ(1u, st.run.client.err().count("saved stack " + st.path() + ": " + saved))
        << st.run.client.err().text();
  }
}

// The WxH a header names: the first word of two numbers, as a table.
TEST(Stack, HeaderSizeIsItsFirstWxHWord) {
  struct size_case {
    const char *text;
    bool found;
    uint32_t width, height;
  };
  for (const size_case &c : std::vector<size_case>{{"snap-shot 16x8", true, 16, 8},
                                                   {"1024X512 u16", true, 1024, 512},
                                                   {"a 3x4 then 5x6", true, 3, 4},
                                                   {"lapse 7 of 10", false, 0, 0},
                                                   {"ax16x8", false, 0, 0},
                                                   {"16x8b", false, 0, 0},
                                                   {"0x8", false, 0, 0},
                                                   {"16x", false, 0, 0},
                                                   {"1234567x2", false, 0, 0},
                                                   {"", false, 0, 0}}) {
    uint32_t width = 0, height = 0;
    EXPECT_EQ(c.found, vq_stack::header_size(c.text, width, height)) << c.text;
    if (c.found) {
      EXPECT_EQ(std::make_pair(c.width, c.height), std::make_pair(width, height))
          << c.text;
    }
  }
}

#ifdef VQ_TEST_ZLIB
std::string zlib_crc32_hex(const bytes &data) {
  char hex[16];
  snprintf(hex, sizeof hex, "%08lx",
           crc32(0, reinterpret_cast<const Bytef *>(data.data()),
                 static_cast<uInt>(data.size())));
  return hex;
}

std::map<std::string, json_member> json_fields(const std::string &line) {
  std::vector<std::pair<std::string, json_member>> members;
  EXPECT_TRUE(parse_json_object(line, members)) << line;
  return {members.begin(), members.end()};
}

// --json-binary summary and --trace-binary summary on a run of 100 images:
// no row has a record or a line, each image has one as it ends, and its
// crc32 is zlib's of its page in the stack.
TEST(Stack, CompactRecordsOfAHundredImagesMatchThePages) {
  constexpr int images = 100;
  temp_dir dir;
  const std::string stack = dir.path() + "/night.tif",
                    trace = dir.path() + "/night.trace";
  client_run run({"--json", "--json-binary", "summary", "--trace", trace,
                  "--trace-binary", "summary", "--stack", stack, "--pixel", "u16le"});
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  ASSERT_TRUE(run.client.out().wait_for("{\"ready\":0}"));
  run.client.write_stdin("i\n");
  ASSERT_EQ(frame('i'), run.ctl.receive(5));
  bytes wire;
  for (int n = 0; n < images; n++) {
    wire += frame('h', "lapse " + std::to_string(n + 1) + " 16x8");
    for (bytes row : pattern(16, 8, sample_format::u16le)) {
      row[0] = static_cast<char>(n);  // each image its own bytes
      wire += frame('R', row);
    }
    wire += frame('r', "8 rows");
  }
  run.ctl.send(wire);
  ASSERT_TRUE(run.client.out().wait_for_count("\"image_summary\":", images));
  run.client.close_stdin();
  EXPECT_EQ(frame('q'), run.ctl.receive(5));
  EXPECT_EQ(exit_ok, run.end_by_close());

  const read_stack pages = read_tiff_stack(stack);
  ASSERT_TRUE(pages.ok);
  ASSERT_EQ(size_t{images}, pages.pages.size());
  std::vector<std::string> page_crcs;
  for (const stack_page &page : pages.pages)
    page_crcs.push_back(zlib_crc32_hex(joined(page.rows)));

  std::vector<std::string> json_crcs;
  const std::string out = run.client.out().text();
  EXPECT_EQ(std::string::npos, out.find("\"type\":\"R\""));
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos;
       at = end + 1) {
    const std::string line = out.substr(at, end - at);
    if (line.find("\"image_summary\":") == std::string::npos) continue;
    std::map<std::string, json_member> f = json_fields(line);
    EXPECT_EQ(std::to_string(json_crcs.size() + 1), f["image_summary"].value);
    EXPECT_EQ("lapse " + std::to_string(json_crcs.size() + 1) + " 16x8",
              f["header"].value);
    EXPECT_EQ("8", f["rows"].value);
    EXPECT_EQ("256", f["bytes"].value);
    EXPECT_EQ("false", f["partial"].value);
    json_crcs.push_back(f["crc32"].value);
  }
  EXPECT_TRUE(json_crcs == page_crcs);

  std::vector<std::string> trace_crcs;
  for (const std::string &line : read_lines(trace)) {
    vq_record::trace_entry entry;
    std::string error;
    ASSERT_TRUE(vq_record::parse_trace_line(line, entry, error)) << line << ": " << error;
    EXPECT_FALSE(entry.what == vq_record::trace_entry::kind::frame && entry.type == 'R');
    if (entry.what != vq_record::trace_entry::kind::image) continue;
    EXPECT_EQ(8u, entry.rows);
    EXPECT_EQ(256u, entry.bytes);
    EXPECT_FALSE(entry.partial);
    char hex[16];
    snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(entry.crc32));
    trace_crcs.push_back(hex);
  }
  EXPECT_TRUE(trace_crcs == page_crcs);
}
#endif

// Rows shorter than a later one in the same page are padded at their end,
// each keeping its own bytes, when the page is laid out at the wider width.
TEST(Stack, ShortRowsBeforeAWiderOneKeepTheirBytes) {
  stack_run st;
  st.run.open();
  st.send_image("growing", {"ab", "cd", "efgh"});
  ASSERT_TRUE(st.run.prompt_comes(2));
  EXPECT_EQ(exit_ok, st.end_by_input());
  const read_stack got = read_tiff_stack(st.path());
  ASSERT_TRUE(got.ok && got.pages.size() == 1u);
  const std::vector<bytes> rows = {bytes("ab\0\0", 4), bytes("cd\0\0", 4), "efgh"};
  EXPECT_TRUE(got.pages[0].rows == rows);
}

// The time axis is the median gap: one late page leaves it as it is.
TEST(Stack, FrameIntervalIsTheMedianGap) {
  const std::string text = vq_stack::stack_writer::imagej_description(
      5, 0, sample_format::u8, {0, 100, 200, 1500, 1600});
  EXPECT_NE(std::string::npos, text.find("\nfinterval=0.1\n")) << text;
  EXPECT_EQ(std::string::npos,
            vq_stack::stack_writer::imagej_description(1, 0, sample_format::u8, {0})
                .find("finterval"));
}

// The median of the gaps, held in buckets, against the true median of the
// same gaps: within the stated bound, and exact where the middle gaps are
// all one value.
TEST(Stack, GapMedianStaysWithinItsBoundOfTheTrueMedian) {
  std::mt19937 random(51);
  std::uniform_real_distribution<double> jitter(-2.0, 2.0), wide(0.0005, 5e6);
  std::exponential_distribution<double> spread(0.01);
  const struct {
    const char *name;
    std::function<double(size_t)> gap;
    size_t count;
    bool exact;
  } cases[] = {
      {"Constant", [](size_t) { return 10.0; }, 1001, true},
      {"EvenCountOneValue", [](size_t) { return 33.25; }, 1000, true},
      {"LateOnes", [](size_t i) { return i % 7 == 3 ? 900.0 : 100.0; }, 5000, true},
      {"Jittered", [&](size_t) { return 10.0 + jitter(random); }, 20000, false},
      {"Exponential", [&](size_t) { return spread(random); }, 20000, false},
      {"ManyDecades", [&](size_t) { return wide(random); }, 20001, false},
      {"BelowTheFloorAndNegative",
       [&](size_t i) { return i % 3 == 0   ? -1.0
                              : i % 3 == 1 ? 0.0
                                           : 0.0004; }, 999,
       false},
      {"TwoValuesEvenSplit", [](size_t i) { return i % 2 ? 20.0 : 10.0; }, 1000, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vq_stack::gap_median estimate;
    std::vector<double> gaps;
    for (size_t i = 0; i < c.count; i++) {
      gaps.push_back(c.gap(i));
      estimate.add(gaps.back());
      if (gaps.back() < vq_stack::gap_floor_ms) gaps.back() = 0;  // they count as 0
    }
    std::sort(gaps.begin(), gaps.end());
    const size_t mid = gaps.size() / 2;
    const double truth = gaps.size() % 2 ? gaps[mid] : (gaps[mid - 1] + gaps[mid]) / 2;
    if (c.exact)
      EXPECT_EQ(truth, estimate.median());
    else
      EXPECT_NEAR(truth, estimate.median(),
                  std::abs(truth) * vq_stack::median_tolerance + vq_stack::gap_floor_ms);
  }
  EXPECT_EQ(-1, vq_stack::gap_median().median());
  vq_stack::gap_median endless;  // a crafted time: no interval of infinity
  for (const double gap : {HUGE_VAL, HUGE_VAL, 5.0}) endless.add(gap);
  EXPECT_EQ(vq_stack::gap_ceiling_ms, endless.median());
}

// ImageJ's labels block in a classic stack: its sizes from the first
// directory, the labels found after its magic, as UTF-16LE.
std::vector<std::u16string> imagej_labels(const std::string &path) {
  const std::vector<raw_directory> dirs = raw_directories(path);
  const bytes file = read_file_start(path, size_t{1} << 26);
  const size_t at = file.find("JIJIlbal");
  if (dirs.empty() || at == bytes::npos || !dirs[0].values.contains(50838)) return {};
  const std::vector<uint32_t> &sizes = dirs[0].values.at(50838);
  std::vector<std::u16string> labels;
  size_t from = at + 12;
  for (size_t i = 1; i < sizes.size() && from + sizes[i] <= file.size(); i++) {
    std::u16string label;
    for (size_t k = 0; k + 1 < sizes[i]; k += 2)
      label.push_back(
          static_cast<char16_t>(static_cast<unsigned char>(file[from + k]) |
                                static_cast<unsigned char>(file[from + k + 1]) << 8));
    labels.push_back(label);
    from += sizes[i];
  }
  return labels;
}

// The labels are not held by the writer: the finished file takes them back
// from the lines beside it, also a text that is no UTF-8 (kept in hex there)
// and one with JSON's escapes, for one page and for several, classic and
// BigTIFF.
TEST(Stack, FinishedLabelsComeFromTheLinesBesideTheStack) {
  const std::vector<std::string> texts = {"plain", "not utf-8 \xff\xfe",
                                          "quote \" back \\ tab \t"};
  for (const bool big : {false, true})
    for (const size_t pages : {size_t{1}, size_t{3}}) {
      SCOPED_TRACE((big ? "BigTIFF, " : "classic, ") + std::to_string(pages));
      temp_dir dir;
      const std::string path = dir.path() + "/labels.tif";
      {
        vq_stack::stack_writer writer({.path = path, .bigtiff = big},
                                      [](const vq_stack::closed_stack &) {});
        for (size_t i = 0; i < pages; i++) {
          writer.begin_page(
              {.text = texts[(i + 1) % 3], .ms = i * 5.0, .wall_ms = 0, .connection = 1});
          for (const bytes &row : pattern(8, 4, sample_format::u8)) writer.row(row);
          writer.end_page(false);
        }
      }
      const read_stack got = read_tiff_stack(path);
      ASSERT_TRUE(got.ok);
      ASSERT_EQ(pages, got.pages.size());
      for (size_t i = 0; i < pages; i++)
        EXPECT_TRUE(got.pages[i].page_name.ends_with(" " + texts[(i + 1) % 3]))
            << got.pages[i].page_name;
      if (big) continue;
      const std::vector<std::u16string> labels = imagej_labels(path);
      ASSERT_EQ(pages, labels.size());
      EXPECT_TRUE(labels[0].ends_with(u" not utf-8 \ufffd\ufffd"));
      if (pages > 1) {
        EXPECT_TRUE(labels[1].ends_with(u" quote \" back \\ tab \t"));
      }
    }
}

// Before a page would take a classic file past its limit the stack goes on
// in the next file at a whole page (the limit made small through the seam),
// with room left for every page's directory; the next file's name is made
// from the file's name alone, never from a dot in a folder's.
struct rollover_case {
  const char *name;
  const char *folder;  // made inside the test's folder; "": none
  const char *file;
  int width, height, pages;
  const char *later;  // the later files' names, %d their number
};

const rollover_case rollover_cases[] = {
    {"LargePages", "", "big.tif", 100, 100, 5, "big-%d.tif"},
    {"ManyTinyPages", "", "tiny.tif", 1, 1, 500, "tiny-%d.tif"},
    {"DottedFolder", "DIR.d", "run", 100, 100, 5, "run-%d.tif"},
};

class Rollover : public testing::TestWithParam<rollover_case> {};

TEST_P(Rollover, GoesOnInTheNextFileBeforeTheLimit) {
  const rollover_case &c = GetParam();
  temp_dir dir;
  std::string folder = dir.path();
  if (*c.folder != '\0') {
    folder += std::string("/") + c.folder;
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  }
  std::vector<std::string> closed;
  {
    vq_stack::stack_writer writer(
        {.path = folder + "/" + c.file, .file_limit = 100000},
        [&](const vq_stack::closed_stack &s) { closed.push_back(s.path); });
    const std::vector<bytes> rows = pattern(c.width, c.height, sample_format::u8);
    for (int i = 0; i < c.pages; i++) {
      writer.begin_page({.text = "page", .ms = i * 10.0, .wall_ms = 0, .connection = 1});
      for (const bytes &row : rows) writer.row(row);
      writer.end_page(false);
    }
  }
  ASSERT_GE(closed.size(), 2u);
  size_t pages = 0;
  for (size_t i = 0; i < closed.size(); i++) {
    char later[64];
    snprintf(later, sizeof later, c.later, static_cast<int>(i) + 1);
    EXPECT_EQ(folder + "/" + (i == 0 ? c.file : later), closed[i]);
    struct stat info;
    ASSERT_EQ(0, stat(closed[i].c_str(), &info));
    EXPECT_LE(info.st_size, 100000);
    const read_stack got = read_tiff_stack(closed[i]);
    ASSERT_TRUE(got.ok) << closed[i];
    pages += got.pages.size();
    for (const stack_page &page : got.pages)
      EXPECT_TRUE(page.rows == pattern(c.width, c.height, sample_format::u8));
    if (got.pages.size() > 1) {
      EXPECT_NE(std::string::npos, got.description.find("finterval=0.01\n"))
          << got.description;
    }
  }
  EXPECT_EQ(static_cast<size_t>(c.pages), pages);
}

INSTANTIATE_TEST_SUITE_P(Stack, Rollover, testing::ValuesIn(rollover_cases),
                         vqtest::by_name);

// With --sync 0 each page's samples are on the disk before the first
// directory counts the page: on every file, no head rewrite follows a write
// of samples that no fdatasync followed (the shim logs both as they return).
TEST(Stack, PageCountIsRewrittenOnlyAfterItsSamplesAreSynced) {
  temp_dir dir;
  fake_controller ctl;
  child_process client({"/bin/sh", "-c",
                        "ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" "
                        "VQ_SHIM='log syncs' LD_PRELOAD=\"$0\" exec \"$@\"",
                        VQ_HOLD_SEND_SHIM, client_path, "--stack",
                        dir.path() + "/run.tif", "--sync", "0", ctl.address()});
  ASSERT_TRUE(ctl.accept_client());
  ASSERT_EQ(open_session, ctl.receive(open_session.size()));
  const std::vector<bytes> rows = pattern(16, 8, sample_format::u8);
  for (int page = 0; page < 3; page++) {
    client.write_stdin("i\n");
    ASSERT_EQ(frame('i'), ctl.receive(5));
    bytes image = frame('h', "16x8");
    for (const bytes &row : rows) image += frame('R', row);
    ctl.send(image + frame('r', "8 rows"));
  }
  client.close_stdin();
  ASSERT_EQ(frame('q'), ctl.receive(5));
  ctl.close_connection();
  EXPECT_EQ(exit_ok, client.wait_exit()) << client.err().text();
  std::istringstream log(client.err().text());
  std::map<int, bool> unsynced;  // by descriptor: samples written since its last sync
  int heads_after_samples = 0;
  for (std::string line; std::getline(log, line);) {
    char what[8];
    int fd = -1;
    if (sscanf(line.c_str(), "shim: %7s %d", what, &fd) != 2) continue;
    const std::string event = what;
    if (event == "data") unsynced[fd] = true;
    if (event == "sync") unsynced[fd] = false;
    if (event == "head" && unsynced.count(fd) != 0) {
      heads_after_samples++;
      EXPECT_FALSE(unsynced[fd]) << "head of " << fd << " before its samples' sync in:\n"
                                 << client.err().text();
    }
  }
  EXPECT_GE(heads_after_samples, 3);  // one a page at least
}

// A killed client leaves FILE with every completed page: ImageJ's reading
// (the first directory's images=, contiguous pages) finds them all, pixel for
// pixel; --finish-stack then gives every page its directory and label, so
// that libtiff reads them all too; a second --finish-stack changes nothing.
TEST(Stack, KilledRunKeepsEveryPageAndFinishStackCompletesIt) {
  stack_run st({"--pixel", "u16be"});
  st.run.open();
  std::vector<std::vector<bytes>> images;
  for (int i = 0; i < 3; i++) {
    images.push_back(pattern(12 + i, 6, sample_format::u16be));
    images.back().resize(6 - i);  // narrower and shorter: padded, one file
  }
  images[0] = pattern(14, 6, sample_format::u16be);
  for (size_t i = 0; i < images.size(); i++) {
    st.send_image("page " + std::to_string(i), images[i]);
    ASSERT_TRUE(st.run.prompt_comes(i + 2));
  }
  st.send_image("cut", pattern(14, 6, sample_format::u16be), false);  // in progress
  ASSERT_TRUE(st.run.client.out().wait_for("Got image row 6!"));
  ASSERT_TRUE(
      wait_until([&] { return read_lines(st.path("run.tif.jsonl")).size() == 3; }));
  kill(st.run.client.pid(), SIGKILL);
  st.run.client.wait_exit();
  const std::vector<bytes> seen = imagej_pages(st.path(), 14 * 6 * 2);
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ(joined(pattern(14, 6, sample_format::u16le)), seen[0]);
  EXPECT_EQ(1u,
            read_tiff_stack(st.path()).pages.size());  // one directory before the finish

  child_process finish({client_path, "--finish-stack", st.path()});
  EXPECT_EQ(exit_ok, finish.wait_exit());
  // The line says that the stack is marked, and with what.
  const std::string said = finish.err().text();
  const std::string line_start = "vq_tamsil_external: finished stack " + st.path() +
                                 ": 3 pages of 14 x 6, 2 partial; marked finished=";
  ASSERT_TRUE(said.starts_with(line_start) && said.ends_with("\n")) << said;
  const std::string finished_at =
      said.substr(line_start.size(), said.size() - line_start.size() - 1);
  EXPECT_TRUE(std::regex_match(finished_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << said;
  const read_stack got = read_tiff_stack(st.path());
  ASSERT_TRUE(got.ok);
  EXPECT_NE(std::string::npos, got.description.find("\nfinished=" + finished_at + "\n"))
      << got.description;
  // The run that wrote it is named in the description and in each page's line.
  const std::smatch::string_type &description = got.description;
  std::smatch run;
  ASSERT_TRUE(std::regex_search(description, run, std::regex("\nrun=([-0-9a-f]{36})\n")))
      << description;
  for (const std::string &line : read_lines(st.path("run.tif.jsonl")))
    EXPECT_NE(std::string::npos, line.find(",\"run\":\"" + run[1].str() + "\"")) << line;
  ASSERT_EQ(3u, got.pages.size());
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(seen[i], joined(got.pages[i].rows)) << i;
    EXPECT_TRUE(got.pages[i].page_name.ends_with("page " + std::to_string(i)))
        << got.pages[i].page_name;
  }
  EXPECT_NE(std::string::npos, got.pages[1].page_name.find(" partial 5/6 rows "));
  EXPECT_NE(std::string::npos, got.description.find("\nimages=3\n"));
  const bytes finished = read_file_start(st.path(), 1 << 20);

  child_process again({client_path, "--finish-stack", st.path()});
  EXPECT_EQ(exit_ok, again.wait_exit());
  EXPECT_NE(std::string::npos, again.err().text().find("is finished already"));
  EXPECT_EQ(finished, read_file_start(st.path(), 1 << 20));
}

// A terminal gone (SIGHUP) ends the run as SIGTERM does: q sent, the stack
// finished, status 128 + 1.
TEST(Stack, HangUpFinishesTheStack) {
  stack_run st;
  st.run.open();
  st.send_image("a", pattern(16, 8, sample_format::u8));
  ASSERT_TRUE(st.run.prompt_comes(2));
  kill(st.run.client.pid(), SIGHUP);
  ASSERT_EQ(frame('q'), st.run.ctl.receive(5));
  EXPECT_EQ(128 + SIGHUP, st.run.end_by_close());
  const read_stack got = read_tiff_stack(st.path());
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(1u, got.pages.size());
  EXPECT_FALSE(got.pages[0].page_name.empty());  // finished: every page labelled
}

// --finish-stack on a file it did not write, or one cut short: status 2, a
// clear line, the file unchanged.
TEST(Stack, FinishStackLeavesOtherFilesAlone) {
  temp_dir dir;
  const std::string foreign = dir.path() + "/foreign.tif", cut = dir.path() + "/cut.tif";
  bytes growing;
  {
    TIFF *p_tif = TIFFOpen(foreign.c_str(), "w");
    ASSERT_NE(nullptr, p_tif);
    TIFFSetField(p_tif, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(p_tif, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(p_tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(p_tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    unsigned char row[4] = {1, 2, 3, 4};
    TIFFWriteScanline(p_tif, row, 0, 0);
    TIFFClose(p_tif);
    vq_stack::stack_writer writer({.path = cut}, [](const vq_stack::closed_stack &) {});
    for (int i = 0; i < 2; i++) {
      writer.begin_page({.text = "p", .ms = 0, .wall_ms = 0, .connection = 1});
      for (const bytes &row : pattern(8, 8, sample_format::u8)) writer.row(row);
      writer.end_page(false);
    }
    growing = read_file_start(cut, 1 << 16);  // as a kill would leave it
  }
  std::ofstream(cut, std::ios::binary | std::ios::trunc)
      << growing.substr(0, vq_stack::samples_start + 64 + 20);  // one page and a bit
  for (const std::string &path : {foreign, cut, dir.path() + "/missing.tif"}) {
    const bytes before = read_file_start(path, 1 << 16);
    child_process finish({client_path, "--finish-stack", path});
    EXPECT_EQ(exit_usage, finish.wait_exit()) << path;
    EXPECT_TRUE(finish.err().text().starts_with(
        "vq_tamsil_external: cannot finish the stack '" + path + "': "))
        << finish.err().text();
    EXPECT_EQ(before, read_file_start(path, 1 << 16)) << path;
  }
}

// A growing stack of two 8 x 8 u16 pages, as a kill would leave it.
bytes growing_stack(const std::string &path) {
  vq_stack::stack_writer writer({.path = path, .pixel = sample_format::u16le},
                                [](const vq_stack::closed_stack &) {});
  for (int i = 0; i < 2; i++) {
    writer.begin_page({.text = "p", .ms = i * 10.0, .wall_ms = 0, .connection = 1});
    for (const bytes &row : pattern(8, 8, sample_format::u16le)) writer.row(row);
    writer.end_page(false);
  }
  return read_file_start(path, 1 << 16);
}

// The stack with its description's count in place of images=2, the keys
// after it shortened so that every byte keeps its offset.
bytes with_count(bytes file, const std::string &count) {
  const std::string was = "\nimages=2\nframes=2\nmode=grayscale\n";
  const size_t at = file.find(was);
  if (at == bytes::npos) return "";
  std::string now = "\nimages=" + count + "\n";
  now += "k=" + std::string(was.size() - now.size() - 3, 'x') + "\n";
  return file.replace(at, was.size(), now);
}

// The first directory's LONG value of tag, set (a classic stack).
bytes with_entry(bytes file, uint16_t tag, uint32_t value) {
  const size_t count = static_cast<unsigned char>(file[8]) | file[9] << 8;
  for (size_t i = 0; i < count; i++) {
    const size_t at = 10 + 12 * i;
    if ((static_cast<unsigned char>(file[at]) | static_cast<unsigned char>(file[at + 1])
                                                    << 8) != tag)
      continue;
    for (int k = 0; k < 4; k++) file[at + 8 + k] = static_cast<char>(value >> (8 * k));
  }
  return file;
}

// --finish-stack on crafted counts and sizes whose products wrap in 64 bits
// or pass the file's length: status 2, one clear line, the file unchanged,
// and no memory beyond the file's own (the finish runs under a limit of
// address space where no sanitizer reserves its own).
TEST(Stack, FinishStackRefusesCraftedCountsAndSizes) {
  temp_dir dir;
  const bytes base = growing_stack(dir.path() + "/base.tif");
  ASSERT_FALSE(with_count(base, "2").empty());
  const struct {
    const char *name;
    bytes file;
  } cases[] = {
      // 2^57 pages of 128 bytes: 2^64, 0 past the start.
      {"CountTimesPageWraps", with_count(base, "144115188075855872")},
      {"CountPastTwoToThe64", with_count(base, "18446744073709551616")},
      {"NegativeCount", with_count(base, "-1")},
      {"MorePagesThanTheFileHolds", with_count(base, "3")},
      // (2^32 - 1) x (2^31 + 1) u16 samples: 2^32 - 2 bytes modulo 2^64, and
      // 2^63 of those pages wrap to 0.
      {"PageSizeWraps",
       with_count(
           with_entry(with_entry(with_entry(base, 256, 0xffffffff), 257, 0x80000001), 279,
                      0xfffffffe),
           "9223372036854775808")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/crafted.tif";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.file;
    const std::string limit = sanitized ? "" : "ulimit -v 1000000; ";
    child_process finish({"/bin/sh", "-c", limit + "exec \"$0\" --finish-stack \"$1\"",
                          client_path, path});
    EXPECT_EQ(exit_usage, finish.wait_exit());
    const std::string err = finish.err().text();
    EXPECT_TRUE(
        err.starts_with("vq_tamsil_external: cannot finish the stack '" + path + "': ") &&
        err.ends_with("\n") && err.find('\n') == err.size() - 1)
        << err;
    EXPECT_TRUE(c.file == read_file_start(path, 1 << 16));  // unchanged
  }
}

// A stack that a run is writing is locked: --finish-stack refuses it with
// status 2 and leaves it as it is; once the run closed it, it is finished.
TEST(Stack, FinishStackRefusesAStackARunIsWriting) {
  temp_dir dir;
  const std::string path = dir.path() + "/live.tif";
  bytes before;
  {
    vq_stack::stack_writer writer({.path = path}, [](const vq_stack::closed_stack &) {});
    writer.begin_page({.text = "p", .ms = 0, .wall_ms = 0, .connection = 1});
    for (const bytes &row : pattern(8, 8, sample_format::u8)) writer.row(row);
    writer.end_page(false);
    before = read_file_start(path, 1 << 16);
    child_process finish({client_path, "--finish-stack", path});
    EXPECT_EQ(exit_usage, finish.wait_exit());
    EXPECT_EQ("vq_tamsil_external: cannot finish the stack '" + path +
                  "': a run is writing it (it is locked); it is finished when that run "
                  "ends\n",
              finish.err().text());
    EXPECT_TRUE(before == read_file_start(path, 1 << 16));  // unchanged
    std::string error;
    vq_stack::closed_stack done;
    EXPECT_EQ(2, vq_stack::finish_stack_file(path, error, done));  // this process too
  }
  const read_stack got = read_tiff_stack(path);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(1u, got.pages.size());
  EXPECT_FALSE(got.pages[0].page_name.empty());
}

// A stack write that fails (here the file-size limit) ends the run with
// status 5, after the pages written so far were finished and readable.
TEST(Stack, FailedWriteEndsTheRunWithEveryPageKept) {
  const rlim_t limit = vq_stack::samples_start + 3 * 64 * 64 + 100;
  stack_run st({"--sync", "0"});
  const struct rlimit size_limit = {limit, limit};
  ASSERT_EQ(0, prlimit(st.run.client.pid(), RLIMIT_FSIZE, &size_limit, nullptr));
  st.run.open();
  const auto failed = [&] {
    return st.run.client.err().count("cannot write the stack") > 0;
  };
  for (size_t i = 0; i < 5 && !failed(); i++) {
    st.run.client.write_stdin("i\n");
    ASSERT_EQ(frame('i'), st.run.ctl.receive(5));
    bytes wire = frame('h', "p");
    for (const bytes &row : pattern(64, 64, sample_format::u8)) wire += frame('R', row);
    st.run.ctl.send(wire + frame('r', "64 rows"));
    ASSERT_TRUE(wait_until([&] { return failed() || st.run.prompts() == i + 2; }));
  }
  ASSERT_TRUE(failed());
  ASSERT_EQ(frame('q'),
            st.run.ctl.receive(5));  // the session ends as at the end of input
  EXPECT_EQ(exit_output_failed, st.run.end_by_close());
  EXPECT_NE(std::string::npos, st.run.client.err().text().find("cannot write the stack"));
  // No room for the directories either: the last two lines agree that the
  // stack is not finished.
  const std::string err = st.run.client.err().text();
  EXPECT_NE(std::string::npos, err.find("keeps 3 pages, readable by ImageJ and tifffile; "
                                        "with room for its directories, --finish-stack "
                                        "completes it\n"))
      << err;
  EXPECT_NE(std::string::npos,
            err.find("saved unfinished stack " + st.path() + ": 3 pages of 64 x 64\n"))
      << err;
  EXPECT_EQ(std::string::npos, err.find("saved stack")) << err;
  const std::vector<bytes> pages = imagej_pages(st.path(), 64 * 64);
  EXPECT_EQ(3u, pages.size());
  for (const bytes &page : pages)
    EXPECT_EQ(joined(pattern(64, 64, sample_format::u8)), page);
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
      writer.begin_page({.text = "page", .ms = i * 2.0, .wall_ms = 0, .connection = 1});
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

// One rule for every file's times: UTC, whatever TZ says. The same image's
// DateTime in its own file and in the stack, and the time in its name.
TEST(Stack, EveryFileTellsTheSameTimeInUtc) {
  const char *const p_old_tz = getenv("TZ");
  const std::string old_tz = p_old_tz ? p_old_tz : "";
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: another date and hour
  temp_dir images;
  stack_run st({"--save-images", images.path()});
  if (p_old_tz)
    setenv("TZ", old_tz.c_str(), 1);
  else
    unsetenv("TZ");
  st.run.open();
  st.send_image("snap 2x1", {bytes("ab")});
  ASSERT_TRUE(st.run.prompt_comes(2));
  EXPECT_EQ(exit_ok, st.end_by_input());
  const read_stack stack = read_tiff_stack(st.path());
  ASSERT_TRUE(stack.ok);
  ASSERT_EQ(1u, images.names().size());
  const std::string name = images.names()[0];
  TIFF *p_tif = TIFFOpen((images.path() + "/" + name).c_str(), "r");
  ASSERT_NE(nullptr, p_tif);
  char *p_date = nullptr;
  const std::string file_date =
      TIFFGetField(p_tif, TIFFTAG_DATETIME, &p_date) && p_date ? p_date : "";
  TIFFClose(p_tif);
  EXPECT_EQ(stack.date_time, file_date);
  // image-YYYYMMDD-HHMMSS-001.tif against "YYYY:MM:DD HH:MM:SS".
  std::string digits;
  for (char c : stack.date_time)
    if (isdigit(static_cast<unsigned char>(c))) digits += c;
  ASSERT_EQ(14u, digits.size()) << stack.date_time;
  EXPECT_EQ("image-" + digits.substr(0, 8) + "-" + digits.substr(8) + "-001.tif", name);
  // The stack's start= is the same second.
  const std::string start = "\nstart=" + digits.substr(0, 4) + "-" + digits.substr(4, 2) +
                            "-" + digits.substr(6, 2) + "T" + digits.substr(8, 2) + ":" +
                            digits.substr(10, 2) + ":" + digits.substr(12, 2) + ".";
  EXPECT_NE(std::string::npos, stack.description.find(start)) << stack.description;
}

size_t count_of(const std::string &text, const std::string &needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    count++;
  return count;
}

// A restart after kill -9 with the same templated command line: the new run
// writes a stack and a trace of its own, the first run's trace, stack and
// JSON lines stay byte for byte as the kill left them, and the two runs'
// ids differ.
TEST(Stack, RestartAfterAKillLeavesTheFirstRunsFilesAsTheyWere) {
  temp_dir dir;
  fake_controller ctl;
  const std::string json = dir.path() + "/night.jsonl";
  const std::string line = "exec " + client_path + " --json --stack '" + dir.path() +
                           "/night-%Y%m%d-%H%M%S.tif' --trace '" + dir.path() +
                           "/night-%Y%m%d-%H%M%S.trace' " + ctl.address() + " >> " + json;
  const auto files_now = [&dir] {
    std::map<std::string, bytes> files;
    for (const std::string &name : dir.names())
      files[name] = read_file_start(dir.path() + "/" + name, size_t{1} << 20);
    return files;
  };
  const bytes image = frame('h', "snap 4x2") + frame('R', "abcd") + frame('R', "efgh") +
                      frame('r', "2 rows");
  std::map<std::string, bytes> left;
  {
    child_process first({"/bin/sh", "-c", line});
    ASSERT_TRUE(ctl.accept_client());
    ASSERT_EQ(open_session, ctl.receive(open_session.size()));
    first.write_stdin("i\n");
    ASSERT_EQ(frame('i'), ctl.receive(5));
    ctl.send(image + image);
    ASSERT_TRUE(wait_until([&] {
      std::map<std::string, bytes> files = files_now();
      size_t pages = 0, traced = 0;
      for (const auto &[name, text] : files) {
        if (name.ends_with(".tif.jsonl"))
          pages = read_lines(dir.path() + "/" + name).size();
        if (name.ends_with(".trace")) traced = count_of(text, " < r 6 2 rows\n");
      }
      return pages == 2 && traced == 2 &&
             count_of(files["night.jsonl"], "\"type\":\"r\"") == 2;
    }));
    kill(first.pid(), SIGKILL);
    first.wait_exit();
    left = files_now();
  }
  ASSERT_EQ(4u, left.size());  // the stack, its lines, the trace, the JSON lines
  // A second later at the latest, the same names are a new run's.
  const time_t killed = time(nullptr);
  ASSERT_TRUE(wait_until([killed] { return time(nullptr) > killed; }, 3s));
  ctl.close_connection();
  child_process second({"/bin/sh", "-c", line});
  ASSERT_TRUE(ctl.accept_client());
  ASSERT_EQ(open_session, ctl.receive(open_session.size()));
  second.write_stdin("i\n");
  ASSERT_EQ(frame('i'), ctl.receive(5));
  ctl.send(image);
  ASSERT_TRUE(wait_until(
      [&] { return count_of(files_now()["night.jsonl"], "\"type\":\"r\"") == 3; }));
  second.close_stdin();
  ASSERT_EQ(frame('q'), ctl.receive(5));
  ctl.close_connection();
  EXPECT_EQ(exit_ok, second.wait_exit()) << second.err().text();
  const std::map<std::string, bytes> after = files_now();
  EXPECT_EQ(7u, after.size());  // a stack, its lines and a trace more
  for (const auto &[name, text] : left) {
    ASSERT_TRUE(after.count(name)) << name;
    if (name == "night.jsonl")
      EXPECT_TRUE(after.at(name).starts_with(text)) << name;
    else
      EXPECT_EQ(text, after.at(name)) << name;
  }
  const std::regex run_id("\"run\":\"([-0-9a-f]{36})\"");
  std::vector<std::string> runs;
  const std::string &lines = after.at("night.jsonl");
  for (std::sregex_iterator it(lines.begin(), lines.end(), run_id), end; it != end; ++it)
    runs.push_back((*it)[1]);
  ASSERT_EQ(2u, runs.size()) << lines;
  EXPECT_NE(runs[0], runs[1]);
  for (const auto &[name, text] : after) {
    if (left.count(name) || !name.ends_with(".tif")) continue;
    const read_stack stack = read_tiff_stack(dir.path() + "/" + name);
    ASSERT_TRUE(stack.ok) << name;
    EXPECT_EQ(1u, stack.pages.size());
    EXPECT_NE(std::string::npos, stack.description.find("\nrun=" + runs[1] + "\n"));
  }
}

}  // namespace
}  // namespace vqtest
