// OME-TIFF stacks (--stack --ome) read back as other programs read them:
// tifffile's OME series (tests/client/ome_read.py, warnings collected),
// ImageJ's own reader (tests/support/ImageJRead.java) and the 2016-06
// schema through xmllint. A lapse killed at pinned and at random moments,
// --finish-stack of what it left, smaller and larger pages, and a stack
// without --ome byte for byte as before.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "test_support.h"
#include "vq_image_stack.h"
#include "vq_ome_xml.h"

namespace vqtest {
namespace {

constexpr int lapse_pages = 30;
constexpr int page_width = 16, page_height = 8;

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool have(const char *p_path) {
  return p_path[0] != '\0' && access(p_path, X_OK) == 0;
}

// Page n of a lapse: every sample its own, so that pages cannot be swapped.
std::vector<bytes> page_rows(int n, int height = page_height, int width = page_width) {
  std::vector<bytes> rows;
  for (int y = 0; y < height; y++) {
    bytes row;
    for (int x = 0; x < width; x++) row.push_back(static_cast<char>(n * 31 + y * 7 + x));
    rows.push_back(row);
  }
  return rows;
}

std::string hex_of(const std::vector<bytes> &rows) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (const bytes &row : rows)
    for (const char c : row) {
      hex += digits[static_cast<unsigned char>(c) >> 4];
      hex += digits[static_cast<unsigned char>(c) & 15];
    }
  return hex;
}

// What tifffile saw (ome_read.py's lines).
struct ome_seen {
  int status = -1;
  std::string fields;  // the lines before the pages
  std::vector<std::string> pages, planes, warnings;
  std::string error;
  bool has(const std::string &line) const {
    return fields.find(line + "\n") != std::string::npos;
  }
};

ome_seen read_ome(const std::string &path, const std::string &xml_out = "") {
  std::vector<std::string> argv = {VQ_SYSTEM_PYTHON3, VQ_OME_READER, path};
  if (!xml_out.empty()) argv.push_back(xml_out);
  child_process reader(argv);
  ome_seen seen;
  seen.status = reader.wait_exit();
  seen.error = reader.err().text();
  for (const std::string &line : lines_of(reader.out().text())) {
    const size_t space = line.find(' ', line.find(' ') + 1);
    if (line.starts_with("page "))
      seen.pages.push_back(line.substr(space + 1));
    else if (line.starts_with("plane "))
      seen.planes.push_back(line.substr(6));
    else if (line.starts_with("warning "))
      seen.warnings.push_back(line);
    else
      seen.fields += line + "\n";
  }
  return seen;
}

// xmllint's verdict on the XML against the 2016-06 schema: "" when valid.
std::string schema_errors(const std::string &xml) {
  child_process lint({VQ_XMLLINT, "--nonet", "--noout", "--schema", VQ_OME_SCHEMA, xml});
  const int status = lint.wait_exit();
  return status == 0 ? "" : "status " + std::to_string(status) + ": " + lint.err().text();
}

bool can_validate(std::string &reason) {
  if (!have(VQ_XMLLINT)) reason = "xmllint (Debian's libxml2-utils) is missing";
  struct stat info;
  if (reason.empty() && stat(VQ_OME_SCHEMA, &info) != 0)
    reason = std::string("the schema's copy is missing: ") + VQ_OME_SCHEMA;
  return reason.empty();
}

// ImageJ's own reader (Debian's imagej), compiled once into classes.
struct imagej_reader {
  explicit imagej_reader(const std::string &classes) : classes_(classes) {
    struct stat info;
    if (!have(VQ_JAVAC) || !have(VQ_JAVA) || stat(VQ_IMAGEJ_JAR, &info) != 0) {
      reason = "ImageJ (Debian's imagej) or a JDK is missing";
      return;
    }
    child_process javac({VQ_JAVAC, "-cp", VQ_IMAGEJ_JAR, "-d", classes_, VQ_IMAGEJ_READ},
                        {});
    if (javac.wait_exit() != 0) reason = "javac failed: " + javac.err().text();
  }
  // ImageJ's line for path ("slices=N frames=..."), or "" where it cannot run.
  std::string read(const std::string &path) {
    if (!reason.empty()) return "";
    child_process java({VQ_JAVA, "-Djava.awt.headless=true", "-cp",
                        std::string(VQ_IMAGEJ_JAR) + ":" + classes_, "ImageJRead", path});
    EXPECT_EQ(0, java.wait_exit());
    return java.out().text();
  }
  std::string reason;

 private:
  std::string classes_;
};

// A sidecar line's ms and a Plane's DeltaT in whole microseconds.
long long micros(const std::string &text, const std::regex &pattern, int scale) {
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return -1;
  return std::stoll(m[1]) * scale + std::stoll(m[2]);
}

const std::regex sidecar_ms(R"("ms":(\d+)\.(\d{3}),)");
const std::regex delta_t(R"(^\d+ (\d+)\.(\d{6}) )");

// The client with an OME stack against a fake controller, one lapse
// answering one i.
struct ome_run {
  explicit ome_run(std::vector<std::string> options = {})
      : run(with_stack(options, dir.path() + "/run.tif")) {}
  static std::vector<std::string> with_stack(std::vector<std::string> options,
                                             const std::string &path) {
    options.insert(options.begin(), {"--stack", path, "--ome"});
    return options;
  }
  std::string path(const char *name = "run.tif") { return dir.path() + "/" + name; }
  size_t lines() { return lines_of(slurp(path("run.tif.jsonl"))).size(); }
  void start_lapse() {
    run.client.write_stdin("i\n");
    ASSERT_EQ(frame('i'), run.ctl.receive(5));
  }
  // A page's frames; rows_sent below its rows leaves it in flight.
  void send_page(const std::string &header, const std::vector<bytes> &rows,
                 size_t rows_sent) {
    bytes wire = frame('h', header);
    for (size_t y = 0; y < rows_sent; y++) wire += frame('R', rows[y]);
    if (rows_sent == rows.size())
      wire += frame('r', std::to_string(rows.size()) + " rows");
    run.ctl.send(wire);
  }
  temp_dir dir;
  client_run run;
};

// A killed lapse, read back: tifffile sees exactly the pages of the
// sidecar, pixel for pixel, each Plane at its line's time to the
// microsecond, no warning; the XML is valid; ImageJ counts as many. Then
// --finish-stack completes it, and a second one leaves it as it is.
void check_killed_lapse(int pages, int rows_in_flight, imagej_reader &imagej) {
  SCOPED_TRACE("killed after " + std::to_string(pages) + " pages and " +
               std::to_string(rows_in_flight) + " rows of the next");
  ome_run st;
  st.run.open();
  st.start_lapse();
  for (int n = 0; n < pages; n++)
    st.send_page("page " + std::to_string(n), page_rows(n), page_height);
  ASSERT_TRUE(wait_until([&] { return st.lines() == static_cast<size_t>(pages); }));
  if (rows_in_flight > 0) {
    const std::string row_line = "Got image row " + std::to_string(rows_in_flight) + "!";
    const size_t before = st.run.client.out().count(row_line);
    st.send_page("in flight", page_rows(pages), static_cast<size_t>(rows_in_flight));
    ASSERT_TRUE(st.run.client.out().wait_for_count(row_line, before + 1));
  }
  kill(st.run.client.pid(), SIGKILL);
  st.run.client.wait_exit();

  const std::vector<std::string> lines = lines_of(slurp(st.path("run.tif.jsonl")));
  ASSERT_EQ(static_cast<size_t>(pages), lines.size());
  const ome_seen seen = read_ome(st.path(), st.path("run.xml"));
  ASSERT_EQ(0, seen.status) << seen.error;
  EXPECT_TRUE(seen.has("is_ome True")) << seen.fields;
  EXPECT_TRUE(seen.has("size_t " + std::to_string(pages))) << seen.fields;
  EXPECT_TRUE(seen.has("directories " + std::to_string(pages))) << seen.fields;
  EXPECT_TRUE(seen.has("finished false")) << seen.fields;
  if (pages > 1) {
    EXPECT_TRUE(seen.has("shape " + std::to_string(pages) + " 8 16")) << seen.fields;
  }
  EXPECT_TRUE(seen.warnings.empty()) << seen.warnings.front();
  ASSERT_EQ(lines.size(), seen.planes.size());
  ASSERT_EQ(lines.size(), seen.pages.size());
  for (size_t n = 0; n < lines.size(); n++) {
    EXPECT_EQ(hex_of(page_rows(static_cast<int>(n))), seen.pages[n]) << n;
    EXPECT_TRUE(seen.planes[n].starts_with(std::to_string(n) + " ")) << seen.planes[n];
    EXPECT_TRUE(seen.planes[n].ends_with(" false page " + std::to_string(n)))
        << seen.planes[n];
    const long long line_us = micros(lines[n], sidecar_ms, 1000);
    EXPECT_NE(-1, line_us) << lines[n];
    EXPECT_EQ(line_us, micros(seen.planes[n], delta_t, 1000000))
        << lines[n] << " | " << seen.planes[n];
  }
  std::string reason;
  if (can_validate(reason)) {
    EXPECT_EQ("", schema_errors(st.path("run.xml")));
  }
  const std::string imagej_line = imagej.read(st.path());
  if (imagej.reason.empty()) {
    EXPECT_TRUE(imagej_line.starts_with("slices=" + std::to_string(pages) + " "))
        << imagej_line;
  }

  child_process finish({client_path, "--finish-stack", st.path()});
  EXPECT_EQ(exit_ok, finish.wait_exit());
  EXPECT_EQ("vq_tamsil_external: finished stack " + st.path() + ": " +
                std::to_string(pages) +
                " pages of 16 x 8; marked finished in its OME-XML\n",
            finish.err().text());
  const ome_seen done = read_ome(st.path(), st.path("done.xml"));
  EXPECT_EQ(0, done.status) << done.error;
  EXPECT_TRUE(done.has("size_t " + std::to_string(pages))) << done.fields;
  EXPECT_TRUE(done.has("finished true")) << done.fields;
  EXPECT_TRUE(done.warnings.empty()) << done.warnings.front();
  EXPECT_EQ(seen.pages, done.pages);
  EXPECT_EQ(seen.planes, done.planes);
  if (reason.empty()) {
    EXPECT_EQ("", schema_errors(st.path("done.xml")));
  }
  const bytes finished = slurp(st.path());
  child_process again({client_path, "--finish-stack", st.path()});
  EXPECT_EQ(exit_ok, again.wait_exit());
  EXPECT_NE(std::string::npos, again.err().text().find("is finished already"));
  EXPECT_EQ(finished, slurp(st.path()));
}

// Moments chosen for their edges: the first page alone, one in flight, a
// gap's doubling passed, the lapse's end.
TEST(OmeStack, KilledAtPinnedMomentsDescribesExactlyItsPages) {
  temp_dir classes;
  imagej_reader imagej(classes.path());
  if (!imagej.reason.empty()) std::cerr << "ImageJ not run: " << imagej.reason << "\n";
  const struct {
    int pages, rows_in_flight;
  } moments[] = {{1, 0}, {2, 5}, {9, 1}, {17, 0}, {lapse_pages - 1, 7}};
  for (const auto &m : moments) check_killed_lapse(m.pages, m.rows_in_flight, imagej);
}

TEST(OmeStack, KilledAtRandomMomentsDescribesExactlyItsPages) {
  temp_dir classes;
  imagej_reader imagej(classes.path());
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 pick(seed);
  for (int i = 0; i < 5; i++) {
    const int pages = std::uniform_int_distribution<int>(1, lapse_pages - 1)(pick);
    const int rows = std::uniform_int_distribution<int>(0, page_height - 1)(pick);
    check_killed_lapse(pages, rows, imagej);
  }
}

// A smaller page is padded into the same file and marked partial; a larger
// one starts run-2.tif; both files are whole OME-TIFFs, finished.
TEST(OmeStack, SmallerPagesArePaddedLargerOnesStartTheNextFile) {
  ome_run st;
  st.run.open();
  st.start_lapse();
  const std::vector<bytes> full = page_rows(0), wide = page_rows(2, page_height, 20);
  st.send_page("a", full, page_height);
  st.send_page("short", {full[0], full[1], full[2]}, 3);
  st.send_page("wide", wide, page_height);
  ASSERT_TRUE(wait_until([&] {
    return st.lines() == 2 && lines_of(slurp(st.path("run-2.tif.jsonl"))).size() == 1;
  }));
  st.run.client.close_stdin();
  EXPECT_EQ(frame('q'), st.run.ctl.receive(5));
  EXPECT_EQ(exit_ok, st.run.end_by_close());
  std::vector<bytes> padded = {full[0], full[1], full[2]};
  padded.resize(page_height, bytes(page_width, '\0'));
  std::string reason;
  const bool validate = can_validate(reason);
  const struct {
    const char *p_name;
    int pages;
    std::vector<std::string> pages_hex, plane_ends;
  } files[] = {
      {"run.tif", 2, {hex_of(full), hex_of(padded)}, {" false a", " true short"}},
      {"run-2.tif", 1, {hex_of(wide)}, {" false wide"}},
  };
  for (const auto &file : files) {
    SCOPED_TRACE(file.p_name);
    const ome_seen seen = read_ome(st.path(file.p_name), st.path("file.xml"));
    ASSERT_EQ(0, seen.status) << seen.error;
    EXPECT_TRUE(seen.has("is_ome True")) << seen.fields;
    EXPECT_TRUE(seen.has("size_t " + std::to_string(file.pages))) << seen.fields;
    EXPECT_TRUE(seen.has("finished true")) << seen.fields;
    EXPECT_TRUE(seen.warnings.empty()) << seen.warnings.front();
    EXPECT_EQ(file.pages_hex, seen.pages);
    ASSERT_EQ(file.plane_ends.size(), seen.planes.size());
    for (size_t n = 0; n < seen.planes.size(); n++)
      EXPECT_TRUE(seen.planes[n].ends_with(file.plane_ends[n])) << seen.planes[n];
    if (validate) {
      EXPECT_EQ("", schema_errors(st.path("file.xml")));
    }
  }
  if (!validate) GTEST_SKIP() << "the XML was not validated: " << reason;
}

// A stack write that fails (the file-size limit, met by a page's samples or
// by the rooms' growth) ends the run with status 5, and the file still
// describes exactly the pages its sidecar names.
TEST(OmeStack, FailedWriteLeavesFileAndSidecarAgreeing) {
  for (const rlim_t limit : {rlim_t{40000}, rlim_t{48000}, rlim_t{200000}}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    ome_run st({"--sync", "0"});
    const struct rlimit size_limit = {limit, limit};
    ASSERT_EQ(0, prlimit(st.run.client.pid(), RLIMIT_FSIZE, &size_limit, nullptr));
    st.run.open();
    st.start_lapse();
    const auto failed = [&] {
      return st.run.client.err().count("cannot write the stack") > 0;
    };
    for (int n = 0; n < 60 && !failed(); n++) {
      st.send_page("p" + std::to_string(n), page_rows(n, 64, 64), 64);
      ASSERT_TRUE(wait_until([&] { return failed() || st.lines() == size_t(n) + 1; }));
    }
    ASSERT_TRUE(failed());
    ASSERT_EQ(frame('q'), st.run.ctl.receive(5));
    EXPECT_EQ(exit_output_failed, st.run.end_by_close());
    const size_t lines = st.lines();
    EXPECT_GE(lines, 1u);
    const ome_seen seen = read_ome(st.path());
    ASSERT_EQ(0, seen.status) << seen.error;
    EXPECT_TRUE(seen.has("size_t " + std::to_string(lines))) << seen.fields;
    EXPECT_TRUE(seen.has("directories " + std::to_string(lines))) << seen.fields;
    EXPECT_TRUE(seen.warnings.empty()) << seen.warnings.front();
    ASSERT_EQ(lines, seen.pages.size());
    for (size_t n = 0; n < lines; n++)
      EXPECT_EQ(hex_of(page_rows(static_cast<int>(n), 64, 64)), seen.pages[n]) << n;
  }
}

// A kill between a page's XML and its sidecar line leaves one directory
// more than the sidecar names: --finish-stack keeps the pages both hold and
// cuts the chain after them, in classic TIFF and BigTIFF alike.
TEST(OmeStack, FinishKeepsThePagesTheSidecarNames) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "BigTIFF" : "classic");
    temp_dir dir;
    const std::string path = dir.path() + "/cut.tif", copy = dir.path() + "/killed.tif";
    {
      vq_stack::stack_writer writer({.path = path, .bigtiff = big, .ome = true},
                                    [](const vq_stack::closed_stack &) {});
      for (int n = 0; n < 6; n++) {
        writer.begin_page({.text = "p" + std::to_string(n), .ms = n * 5.0, .wall_ms = 0});
        for (const bytes &row : page_rows(n)) writer.row(row);
        writer.end_page(false);
      }
      std::ofstream(copy, std::ios::binary) << slurp(path);  // as a kill leaves it
      std::vector<std::string> lines = lines_of(slurp(path + ".jsonl"));
      lines.pop_back();
      std::ofstream sidecar(copy + ".jsonl", std::ios::binary);
      for (const std::string &line : lines) sidecar << line << "\n";
    }
    const ome_seen killed = read_ome(copy);
    EXPECT_TRUE(killed.has("size_t 6") && killed.has("finished false")) << killed.fields;
    child_process finish({client_path, "--finish-stack", copy});
    EXPECT_EQ(exit_ok, finish.wait_exit());
    EXPECT_EQ("vq_tamsil_external: finished stack " + copy +
                  ": 5 pages of 16 x 8; marked finished in its OME-XML\n",
              finish.err().text());
    const ome_seen done = read_ome(copy, copy + ".xml");
    ASSERT_EQ(0, done.status) << done.error;
    EXPECT_TRUE(done.has("size_t 5") && done.has("directories 5")) << done.fields;
    EXPECT_TRUE(done.has("finished true")) << done.fields;
    EXPECT_TRUE(done.warnings.empty()) << done.warnings.front();
    ASSERT_EQ(5u, done.pages.size());
    EXPECT_EQ(hex_of(page_rows(4)), done.pages[4]);
    EXPECT_TRUE(done.planes[4].starts_with("4 0.020000 false p4")) << done.planes[4];
    std::string reason;
    if (can_validate(reason)) {
      EXPECT_EQ("", schema_errors(copy + ".xml"));
    }
  }
}

// The run's id and header text that XML cannot hold: the id in the OME
// element's UUID and the stack's annotation, the text in hex; valid all the
// same (through the writer's seam, as the client has no id yet).
TEST(OmeStack, RunIdAndTextXmlCannotHold) {
  temp_dir dir;
  const std::string path = dir.path() + "/id.tif";
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  {
    vq_stack::stack_writer writer(
        {.path = path, .ome = true, .run_id = id, .software = "vq_tamsil_external test"},
        [](const vq_stack::closed_stack &) {});
    for (const std::string &text :
         {std::string("a <b> & \"c\""), std::string("\x01\xff", 2)}) {
      writer.begin_page({.text = text, .ms = 0, .wall_ms = 0, .connection = 1});
      for (const bytes &row : page_rows(0)) writer.row(row);
      writer.end_page(false);
    }
  }
  const std::string xml = dir.path() + "/id.xml";
  const ome_seen seen = read_ome(path, xml);
  ASSERT_EQ(0, seen.status) << seen.error;
  ASSERT_EQ(2u, seen.planes.size());
  EXPECT_TRUE(seen.planes[0].ends_with(" false a <b> & \"c\"")) << seen.planes[0];
  const std::string text = slurp(xml);
  EXPECT_NE(std::string::npos, text.find(" UUID=\"urn:uuid:" + id + "\""));
  EXPECT_NE(std::string::npos, text.find("<M K=\"run\">" + id + "</M>"));
  EXPECT_NE(std::string::npos, text.find("<M K=\"text_hex\">01ff</M>"));
  std::string reason;
  if (!can_validate(reason)) GTEST_SKIP() << "the XML was not validated: " << reason;
  EXPECT_EQ("", schema_errors(xml));
}

// The file as a reader finds it after each page, across the rooms' growth
// (a gap holds about 40 planes at first): the pages so far, exactly, valid.
TEST(OmeStack, RoomsGrowAndTheFileStaysTrue) {
  temp_dir dir;
  const std::string path = dir.path() + "/grow.tif", copy = dir.path() + "/seen.tif";
  std::string reason;
  const bool validate = can_validate(reason);
  vq_stack::stack_writer writer({.path = path, .ome = true},
                                [](const vq_stack::closed_stack &) {});
  for (int n = 1; n <= 90; n++) {
    writer.begin_page({.text = "p" + std::to_string(n), .ms = n * 2.0, .wall_ms = 0});
    for (const bytes &row : page_rows(n, 2, 4)) writer.row(row);
    writer.end_page(false);
    if (n != 1 && n != 38 && n != 39 && n != 40 && n != 41 && n != 77 && n != 90)
      continue;
    SCOPED_TRACE(n);
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << slurp(path);
    const ome_seen seen = read_ome(copy, copy + ".xml");
    ASSERT_EQ(0, seen.status) << seen.error;
    EXPECT_TRUE(seen.has("size_t " + std::to_string(n))) << seen.fields;
    EXPECT_TRUE(seen.has("directories " + std::to_string(n))) << seen.fields;
    EXPECT_TRUE(seen.warnings.empty()) << seen.warnings.front();
    ASSERT_EQ(static_cast<size_t>(n), seen.planes.size());
    EXPECT_TRUE(seen.planes.back().ends_with(" false p" + std::to_string(n)));
    EXPECT_EQ(hex_of(page_rows(n, 2, 4)), seen.pages.back());
    if (validate) {
      EXPECT_EQ("", schema_errors(copy + ".xml"));
    }
  }
}

// The XML's cost a page: a few writes into the room whatever the page
// count, and a room that fills grows to twice what it holds.
TEST(OmeXml, EditsStayFewAndSmallAsThePagesGrow) {
  vq_ome::ome_document doc({.name = "s.tif",
                            .creator = "c",
                            .run_id = "",
                            .width = 4,
                            .height = 2,
                            .sixteen = false,
                            .significant_bits = 8,
                            .acquired = "2027-01-01T00:00:00.000Z"});
  size_t grown = 0, largest = 0;
  for (int n = 0; n < 5000; n++) {
    doc.add_plane({.delta_t = vq_ome::seconds_of_ms(n * 10.0),
                   .ms = n * 10.0,
                   .text = "page",
                   .partial = false});
    if (!doc.fits()) {
      doc.grow();
      grown++;
      EXPECT_TRUE(doc.fits());
      continue;
    }
    size_t written = 0;
    const std::vector<vq_ome::room_edit> edits = doc.edits_since(doc.planes() - 1);
    for (const vq_ome::room_edit &e : edits) written += e.bytes.size();
    EXPECT_LE(edits.size(), 6u);
    largest = std::max(largest, written);
  }
  EXPECT_LT(largest, 500u);
  EXPECT_LE(grown, 20u);  // each gap doubled: about log2 of its growth
  const std::string room = doc.room_text();
  const size_t held =
      room.size() - static_cast<size_t>(std::count(room.begin(), room.end(), ' '));
  EXPECT_LT(doc.room_size(), 3 * held);  // about twice what it holds, at most
}

// The XML after edits is the XML written whole: a room brought up to date
// a page at a time (each other page, as the two rooms take turns) holds
// the same bytes as one made anew.
TEST(OmeXml, EditedRoomEqualsOneWrittenWhole) {
  vq_ome::ome_document doc({.name = "s.tif",
                            .creator = "c",
                            .run_id = "",
                            .width = 4,
                            .height = 2,
                            .sixteen = true,
                            .significant_bits = 12,
                            .acquired = "2027-01-01T00:00:00.000Z"});
  doc.add_plane({.delta_t = "0.000000", .ms = 0, .text = "first", .partial = false});
  std::string room = doc.room_text();
  size_t holds = 1;
  for (int n = 1; n < 40; n++) {
    doc.add_plane({.delta_t = vq_ome::seconds_of_ms(n * 3.5),
                   .ms = n * 3.5,
                   .text = "p" + std::to_string(n),
                   .partial = n % 7 == 0});
    if (!doc.fits()) {
      doc.grow();
      room = doc.room_text();
      holds = doc.planes();
      continue;
    }
    if (n % 2) continue;  // the other room's turn
    for (const vq_ome::room_edit &e : doc.edits_since(holds))
      room.replace(e.at, e.bytes.size(), e.bytes);
    holds = doc.planes();
    EXPECT_EQ(doc.room_text(), room) << n;
  }
  doc.set_finished();
  for (const vq_ome::room_edit &e : doc.edits_since(holds))
    room.replace(e.at, e.bytes.size(), e.bytes);
  EXPECT_EQ(doc.room_text(), room);
}

// Seconds from the sidecar's ms, digit for digit; the median of the gaps.
TEST(OmeXml, SecondsAndMedian) {
  const struct {
    double ms;
    const char *p_seconds;
  } cases[] = {{0, "0.000000"},        {5, "0.005000"},
               {999.9994, "0.999999"}, {1234.567, "1.234567"},
               {0.0005, "0.000001"},   {86400000.25, "86400.000250"}};
  for (const auto &c : cases) EXPECT_EQ(c.p_seconds, vq_ome::seconds_of_ms(c.ms)) << c.ms;
  vq_stack::gap_median median;
  for (const double gap : {100.0, 100.0, 1300.0, 100.0}) median.add(gap);
  EXPECT_EQ(100.0, median.median());
  median.add(50.0);
  median.add(60.0);
  EXPECT_EQ(100.0, median.median());
  median.add(40.0);
  EXPECT_EQ(100.0, median.median());
  median.add(45.0);
  EXPECT_EQ(80.0, median.median());  // 60 and 100 in the middle
}

// Without --ome the stack is what it was, byte for byte: the file and its
// sidecar of a fixed lapse (smaller page, 12 bits, big-endian samples) hash
// as the writer's before OME-TIFF existed.
TEST(OmeStack, WithoutOmeTheBytesAreAsBefore) {
  temp_dir dir;
  const std::string path = dir.path() + "/today.tif";
  {
    vq_stack::stack_writer writer({.path = path,
                                   .pixel = vq_codec::sample_format::u16be,
                                   .bits = 12,
                                   .software = "vq_tamsil_external 1.0.0"},
                                  [](const vq_stack::closed_stack &) {});
    for (int i = 0; i < 4; i++) {
      writer.begin_page({.text = "page " + std::to_string(i),
                         .ms = i * 250.5,
                         .wall_ms = 1798765432100 + i * 250,
                         .connection = 1});
      for (int y = 0; y < (i == 2 ? 2 : 4); y++) {
        bytes row;
        for (int x = 0; x < 12; x++) row.push_back(static_cast<char>(i * 17 + y * 5 + x));
        writer.row(row);
      }
      writer.end_page(false);
    }
  }
  const auto fnv = [](const bytes &data) {
    uint64_t hash = 1469598103934665603ull;
    for (const unsigned char c : data) hash = (hash ^ c) * 1099511628211ull;
    return hash;
  };
  EXPECT_EQ(5350u, slurp(path).size());
  EXPECT_EQ(0xf8e99682109d4ae3ull, fnv(slurp(path)));
  EXPECT_EQ(0xc3437617722ffe73ull, fnv(slurp(path + ".jsonl")));
}

}  // namespace
}  // namespace vqtest
