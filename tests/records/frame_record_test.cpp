// The trace lines read back, good and bad, and the UTF-8 rule of the JSON
// strings at its edges.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "named_cases.h"
#include "test_support.h"
#include "vq_frame_trace.h"
#include "vq_image_summary.h"
#include "vq_json_lines.h"
#include "vq_record_codec.h"
#include "vq_record_writer.h"
#include "vq_run_id.h"
#include "vq_write_watch.h"

using namespace vqtest;
using namespace std::string_literals;
using vq_record::trace_entry;

namespace {

using vqtest::PrintTo;

struct line_case {
  const char *name = "";
  std::string line;
  std::string error;  // empty: the line is good
  trace_entry::kind what = trace_entry::kind::frame;
  bool sent = false;
  unsigned char type = 0;
  bytes payload;
  int64_t micros = 0;
  uint32_t length_field = 0;
  uint64_t rows = 0, bytes_of_rows = 0;  // of an image line
  uint32_t crc32 = 0;
  bool partial = false;
};

class TraceLine : public testing::TestWithParam<line_case> {};

TEST_P(TraceLine, IsReadBackOrRefusedWithItsReason) {
  const line_case &c = GetParam();
  trace_entry entry;
  std::string error;
  const bool good = vq_record::parse_trace_line(c.line, entry, error);
  EXPECT_EQ(c.error, error);
  ASSERT_EQ(c.error.empty(), good);
  if (!good) return;
  EXPECT_EQ(c.what, entry.what);
  EXPECT_EQ(c.sent, entry.sent);
  EXPECT_EQ(c.type, entry.type);
  EXPECT_EQ(c.payload, entry.payload);
  EXPECT_EQ(c.micros, entry.micros);
  EXPECT_EQ(c.length_field, entry.length_field);
  EXPECT_EQ(c.rows, entry.rows);
  EXPECT_EQ(c.bytes_of_rows, entry.bytes);
  EXPECT_EQ(c.crc32, entry.crc32);
  EXPECT_EQ(c.partial, entry.partial);
  // An image line read back is written again as the same line.
  if (c.what == trace_entry::kind::image) {
    EXPECT_EQ(c.line, vq_record::format_trace_line(entry));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TraceLine,
    testing::Values(
        line_case{.name = "SentWithPayload",
                  .line = "1.000002 > g 3 1 2",
                  .sent = true,
                  .type = 'g',
                  .payload = "1 2",
                  .micros = 1000002},
        line_case{
            .name = "ReceivedWithoutPayload", .line = "0.000000 < s 0", .type = 's'},
        line_case{.name = "EscapesAndTrailingSpace",
                  .line = "0.000010 < \\x00 6 \\x00\\\\\\n\\r\\t ",
                  .type = 0,
                  .payload = "\0\\\n\r\t "s,
                  .micros = 10},
        line_case{.name = "UpperCaseHex",
                  .line = "0.000001 < \\xFF 1 \\xAb",
                  .type = 0xff,
                  .payload = "\xab",
                  .micros = 1},
        line_case{.name = "Cut",
                  .line = "2.500000 < cut 6 \\x00\\x00\\x00\\x09Rx",
                  .what = trace_entry::kind::cut,
                  .payload = "\0\0\0\x09Rx"s,
                  .micros = 2500000},
        line_case{.name = "BadLength",
                  .line = "0.000003 < bad-length 0x80000005",
                  .what = trace_entry::kind::bad_length,
                  .micros = 3,
                  .length_field = 0x80000005u},
        line_case{.name = "Closed",
                  .line = "9.000000 < closed",
                  .what = trace_entry::kind::closed,
                  .micros = 9000000},
        line_case{
            .name = "Start",
            .line = "0.000105 start 2026-12-19T03:12:07.123Z vq_tamsil_external 1.0.0",
            .what = trace_entry::kind::start,
            .payload = "2026-12-19T03:12:07.123Z vq_tamsil_external 1.0.0",
            .micros = 105},
        line_case{.name = "SendFailed",
                  .line = "0.500000 > failed",
                  .what = trace_entry::kind::send_failed,
                  .sent = true,
                  .micros = 500000},
        line_case{.name = "Image",
                  .line = "0.250000 < image 8 128 whole 0a1b2c3d snap-shot 16x8\\x00\\n",
                  .what = trace_entry::kind::image,
                  .payload = "snap-shot 16x8\0\n"s,
                  .micros = 250000,
                  .rows = 8,
                  .bytes_of_rows = 128,
                  .crc32 = 0x0a1b2c3du},
        line_case{.name = "ImagePartialWithoutHeader",
                  .line = "0.000001 < image 0 0 partial ffffffff",
                  .what = trace_entry::kind::image,
                  .micros = 1,
                  .crc32 = 0xffffffffu,
                  .partial = true},
        line_case{.name = "ImageWithoutCounts",
                  .line = "0.000000 < image whole 00000000",
                  .error = "bad row or byte count of an image"},
        line_case{.name = "ImageNeitherWholeNorPartial",
                  .line = "0.000000 < image 1 2 cut 00000000",
                  .error = "bad image end: whole or partial expected"},
        line_case{.name = "ImageCrcUpperCase",
                  .line = "0.000000 < image 1 2 whole 0A1B2C3D",
                  .error = "bad CRC-32: 8 lower-case hex digits expected"},
        line_case{.name = "ImageCrcShort",
                  .line = "0.000000 < image 1 2 whole 0a1b2c",
                  .error = "bad CRC-32: 8 lower-case hex digits expected"},
        line_case{.name = "ImageCrcLong",
                  .line = "0.000000 < image 1 2 whole 0a1b2c3d4",
                  .error = "bad CRC-32: 8 lower-case hex digits expected"},
        line_case{.name = "NoTime",
                  .line = "> s 0",
                  .error = "bad time: seconds with six decimals expected"},
        line_case{.name = "ShortFraction",
                  .line = "1.5 > s 0",
                  .error = "bad time: seconds with six decimals expected"},
        line_case{.name = "BadDirection",
                  .line = "0.000000 = s 0",
                  .error = "bad direction: '>' or '<' expected"},
        line_case{.name = "SpaceAsType", .line = "0.000000 >   0", .error = "bad type"},
        line_case{.name = "MissingLength",
                  .line = "0.000000 > s",
                  .error = "bad payload length"},
        line_case{.name = "LengthTooLong",
                  .line = "0.000000 > s 12345678901",
                  .error = "bad payload length"},
        line_case{.name = "PayloadShorterThanLength",
                  .line = "0.000000 > g 4 1 2",
                  .error = "payload of 3 bytes where the length says 4"},
        line_case{
            .name = "BadEscape", .line = "0.000000 > g 1 \\q", .error = "bad escape"},
        line_case{
            .name = "CutEscape", .line = "0.000000 > g 1 \\x4", .error = "bad escape"},
        line_case{.name = "CutCountWrong",
                  .line = "0.000000 < cut 3 ab",
                  .error = "cut frame of 2 bytes where the count says 3"},
        line_case{.name = "BadLengthField",
                  .line = "0.000000 < bad-length 0x123",
                  .error = "bad length field"},
        line_case{
            .name = "ClosedIsNotSent", .line = "0.000000 > closed", .error = "bad type"}),
    by_name);

// Every byte value goes through the trace's escapes and back unchanged.
TEST(TraceEscape, EveryByteValueRoundTrips) {
  bytes all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int b = 0; b < 256; b++) all += static_cast<char>(b);
  const std::string text = vq_record::trace_escape(all);
  EXPECT_EQ(std::string::npos, text.find_first_of("\n\r\t"));  // one line
  bytes back;
  ASSERT_TRUE(vq_record::trace_unescape(text, back));
  EXPECT_EQ(all, back);
  for (int b = 0; b < 256; b++) {
    const std::string type = vq_record::trace_type(static_cast<unsigned char>(b));
    // Spaces separate the fields of a trace line, so the type's text must hold none. The byte 0x20
    // is the one this catches: written plainly it would shift the length and payload.
    EXPECT_EQ(std::string::npos, type.find(' ')) << b;
  }
}

// The escapes as the trace's readers know them, on byte runs of every kind
// and alignment: all plain, all escaped, mixed, and a lone escape (of \xHH
// and of each short one) at each place of a sixteen- and a 64-byte block.
TEST(TraceEscape, RunsOfEveryKindGiveTheDocumentedText) {
  const auto escaped = [](unsigned char c) -> std::string {
    const std::pair<unsigned char, const char *> named[] = {
        {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};
    for (const auto &[byte, text] : named)
      if (c == byte) return text;
    if (c >= 0x20 && c <= 0x7e) return std::string(1, static_cast<char>(c));
    char hex[5];
    snprintf(hex, sizeof hex, "\\x%02x", c);
    return hex;
  };
  std::vector<bytes> runs = {bytes(40, 'a'), bytes(40, '\x80'), bytes(33, '\\')};
  for (size_t at = 0; at < 34; at++) {
    bytes run(34, 'k');
    run[at] = static_cast<char>(at % 2 ? 0x7f : 0x1f);
    runs.push_back(run);
  }
  // Each escape at each place of a 64-byte block, beside hex and plain bytes.
  const char lone[] = {'\\', '\n', '\r', '\t', '\x7f', '\x1f', '\x80'};
  for (size_t at = 0; at < 70; at++) {
    bytes run(70, at % 3 ? 'k' : '\x01');
    run[at] = lone[at % 7];
    runs.push_back(run);
  }
  bytes every;
  for (int b = 0; b < 256 * 3; b++) every += static_cast<char>((b * 7) & 0xff);
  runs.push_back(every);
  for (const bytes &run : runs) {
    std::string expected;
    for (const char c : run) expected += escaped(static_cast<unsigned char>(c));
    std::string out = "head ";
    vq_record::append_trace_escape(out, run);
    EXPECT_EQ("head " + expected, out);
  }
}

// Hex digits of every byte value on each side of the 16- and 64-byte blocks,
// after text already in the string.
TEST(Hex, EveryLengthAroundABlockGivesTwoDigitsAByte) {
  for (const size_t size : {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 300}) {
    bytes raw;
    std::string expected = "x";
    for (size_t i = 0; i < size; i++) {
      raw += static_cast<char>((i * 37 + size) & 0xff);
      char digits[3];
      snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(raw.back()));
      expected += digits;
    }
    std::string out = "x";
    vq_codec::append_hex(out, raw);
    EXPECT_EQ(expected, out) << size;
  }
}

struct utf8_case {
  const char *name;
  bytes text;
  bool valid;
};

// The fixture serves the table only. Its tests run under the name Edges/JsonString, so the plain
// TEST also called JsonString is a suite of its own.
class JsonString : public testing::TestWithParam<utf8_case> {};

// Well-formed UTF-8 is kept as it is; anything else is refused whole.
TEST_P(JsonString, TakesOnlyWellFormedUtf8) {
  const utf8_case &c = GetParam();
  // The "x" shows both halves of the rule: a good text is added after it in quotes, and a refused
  // one leaves the string just as it was, with no half-written quote.
  std::string out = "x";
  EXPECT_EQ(c.valid, vq_record::append_json_string(out, c.text));
  EXPECT_EQ(c.valid ? "x\"" + c.text + "\"" : "x", out);
}

// The good rows are the first and last code points of each length: U+0080 and U+07FF, U+0800 and
// U+FFFF, U+10000 and U+10FFFF. The bad ones lie one step outside: C1 BF would spell U+007F in two
// bytes, ED BF BF is the surrogate U+DFFF, and F4 90 80 80 would be U+110000.
INSTANTIATE_TEST_SUITE_P(
    Edges, JsonString,
    testing::Values(utf8_case{"TwoBytes", "\xc2\x80\xdf\xbf", true},
                    utf8_case{"ThreeBytes", "\xe0\xa0\x80\xef\xbf\xbf", true},
                    utf8_case{"FourBytes", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},
                    utf8_case{"LoneContinuation", "\x80", false},
                    utf8_case{"OverlongTwo", "\xc1\xbf", false},
                    utf8_case{"OverlongThree", "\xe0\x9f\xbf", false},
                    utf8_case{"OverlongFour", "\xf0\x8f\xbf\xbf", false},
                    utf8_case{"Surrogate", "\xed\xbf\xbf", false},
                    utf8_case{"AboveTheLastCodePoint", "\xf4\x90\x80\x80", false},
                    utf8_case{"LeadF5", "\xf5\x80\x80\x80", false},
                    utf8_case{"CutAtTheEnd", "ab\xf0\x90\x80", false},
                    utf8_case{"CutByAscii", "\xe2\x82z", false}),
    by_name);

// The escapes RFC 8259 requires, and none beyond them for ASCII.
TEST(JsonString, EscapesQuotesBackslashesAndControlCharacters) {
  std::string out;
  // The s suffix keeps the final zero byte in the input. The slash and 0x7f come out unchanged.
  ASSERT_TRUE(vq_record::append_json_string(out, "\"\\/\b\f\n\r\t\x01\x1f\x7f\0"s));
  EXPECT_EQ(R"("\"\\/\b\f\n\r\t\u0001\u001f)"s + "\x7f" + R"(\u0000")", out);
}

// Long strings escape the same at every place: a quote, a control byte and
// a four-byte sequence at each offset around the 16-byte blocks and the
// 512-byte stretches the escapes go through, in runs of plain text.
TEST(JsonString, EscapesTheSameAtEveryPlaceOfALongString) {
  const std::pair<bytes, std::string> marks[] = {
      {"\"", "\\\""}, {"\x1f", "\\u001f"}, {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"}};
  for (const auto &[mark, escaped] : marks)
    for (const size_t at : {0, 1, 15, 16, 17, 500, 505, 511, 512, 513, 1100}) {
      const bytes text = bytes(at, 'p') + mark + bytes(1200 - at, 'q');
      std::string out = "x";
      ASSERT_TRUE(vq_record::append_json_string(out, text));
      EXPECT_EQ(
          "x\"" + std::string(at, 'p') + escaped + std::string(1200 - at, 'q') + "\"",
          out)
          << at;
      out = "x";  // the same mark cut short at the end refuses the string
      EXPECT_FALSE(vq_record::append_json_string(out, text + "\xe2\x82"));
      EXPECT_EQ("x", out);
    }
}

}  // namespace

namespace {

// The trace file's text so far.
std::string trace_text(const std::string &path) {
  // Opens the file anew on each call and so reads from its start, seeing just what has been
  // written out and not the lines still held. A file that can't be opened counts as empty.
  fd_guard fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.get() < 0 ? "" : read_to_end(fd.get());
}

}  // namespace

// Received lines are held while frames keep coming, but not once the oldest
// is 50 ms old: a process killed in the middle of a burst loses at most its
// last lines, not the burst.
TEST(TraceFile, HeldLinesGoOutOnceTheOldestIsOld) {
  temp_dir dir;
  const std::string path = dir.path() + "/session.trace";
  vq_record::session_clock clock;
  clock.start();
  vq_watch::write_watch watch;
  ASSERT_TRUE(watch.open());
  vq_record::trace_file trace(clock, watch);
  std::string error;
  ASSERT_TRUE(trace.open(path.c_str(), false, error)) << error;
  const vq_frame_seen seen{{0, 0, 0, 2}, 4, 2, 2};
  trace.received(seen, 's', "a", 1);
  EXPECT_EQ("", trace_text(path));  // held: more frames may follow at once
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  trace.received(seen, 's', "b", 1);
  const std::string text = trace_text(path);
  EXPECT_EQ(2, std::count(text.begin(), text.end(), '\n')) << text;
  EXPECT_FALSE(trace.pending());
}

namespace {

// zlib's CRC-32 by its published check values, and the same in any split.
TEST(Crc32, KnownValuesAndAnySplit) {
  const std::vector<std::pair<std::string, uint32_t>> known = {
      {"", 0},
      {"a", 0xe8b7be43u},
      {"123456789", 0xcbf43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414fa339u},
      {std::string(32, '\0'), 0x190a55adu},
      {std::string(32, '\xff'), 0xff6cab0bu}};
  for (const auto &[text, crc] : known) {
    EXPECT_EQ(crc, vq_record::crc32_update(0, text)) << text;
    for (size_t cut = 0; cut <= text.size(); cut++)
      EXPECT_EQ(crc,
                vq_record::crc32_update(vq_record::crc32_update(0, text.substr(0, cut)),
                                        text.substr(cut)))
          << text << " cut at " << cut;
  }
}

// The images in a run of frames: what each step ends, as a table.
TEST(ImageTally, EachImageEndsOnceWithItsRows) {
  using part = vq_record::image_part;
  struct step {
    part what;
    std::string payload;
    int ended = 0;  // the number of the image it ends, 0: none
    bool partial = false;
    uint64_t rows = 0, bytes = 0;
    std::string header;
  };
  const std::vector<step> steps = {
      {part::other, "idle"},
      {part::header, "first"},
      {part::row, "abc"},
      {part::other, "busy"},  // another frame between rows changes nothing
      {part::row, "de"},
      {part::end, "2 rows", 1, false, 2, 5, "first"},
      {part::end, "again"},  // an end without an image ends none
      {part::header, "second"},
      {part::row, "x"},
      {part::header, "third", 2, true, 1, 1, "second"},  // cut by the next header
      {part::connection_end, "", 3, true, 0, 0, "third"},
      {part::connection_end, ""},
      {part::row, "zz"},  // a row without a header begins an image
      {part::end, "", 4, false, 1, 2, ""},
  };
  vq_record::image_tally tally;
  for (size_t i = 0; i < steps.size(); i++) {
    const step &s = steps[i];
    const vq_record::image_summary *p_done = tally.take(s.what, s.payload);
    ASSERT_EQ(s.ended != 0, p_done != nullptr) << "step " << i;
    if (p_done == nullptr) continue;
    EXPECT_EQ(s.ended, p_done->number) << "step " << i;
    EXPECT_EQ(s.partial, p_done->partial) << "step " << i;
    EXPECT_EQ(s.rows, p_done->rows) << "step " << i;
    EXPECT_EQ(s.bytes, p_done->bytes) << "step " << i;
    EXPECT_EQ(s.header, p_done->header) << "step " << i;
  }
}

// A frame record's fields before its payload, byte for byte: times and
// numbers of every width, each direction, a type JSON escapes or writes as
// \u00HH, a cut frame and a frame of no command.
TEST(JsonRecord, FrameFieldsAreWrittenExactly) {
  vq_frame_seen cut_seen{};  // of a frame of 8 payload bytes, 2 of them here
  memcpy(cut_seen.header, frame('\xe9', "12345678").data(), VQ_HEADER_SIZE);
  cut_seen.header_bytes = VQ_HEADER_SIZE;
  cut_seen.length_field = 9;
  cut_seen.body_bytes = 3;
  const struct {
    vq_record::json_frame frame;
    const char *expected;
  } cases[] = {
      {{.micros = 0, .type = 'R', .p_payload = "ab", .length = 2, .command = 1},
       R"({"time":0.000000,"dir":"<","type":"R","type_code":82,"length":2,"command":1,"payload":"ab"})"},
      {{.micros = 18446744073709551615u, .sent = true, .type = '"', .length = 0},
       R"({"time":18446744073709.551615,"dir":">","type":"\"","type_code":34,"length":0,"command":null,"payload":""})"},
      {{.micros = 1234567,
        .type = 0x01,
        .p_payload = "\xff",
        .length = 1,
        .command = 4294967},
       R"({"time":1.234567,"dir":"<","type":"\u0001","type_code":1,"length":1,"command":4294967,"payload_hex":"ff"})"},
      {{.micros = 99000001,
        .type = 0xe9,
        .p_payload = "xyz",
        .length = 8,
        .p_seen = &cut_seen,
        .command = 10},
       R"({"time":99.000001,"dir":"<","type":"\u00e9","type_code":233,"length":8,"cut":true,"command":10,"payload":"xy"})"},
  };
  for (const auto &c : cases) {
    std::string out = "x";
    ASSERT_TRUE(vq_record::append_frame_record(out, c.frame));
    EXPECT_EQ("x"s + c.expected + "\n", out);
  }
}

// The summary record is one object a strict parser takes, the header in hex
// where it is not UTF-8.
TEST(JsonRecord, ImageSummaryHasEveryField) {
  vq_record::image_summary image;
  image.number = 7;
  image.rows = 512;
  image.bytes = 1048576;
  image.crc32 = 0x0000beefu;
  image.partial = false;
  for (const auto &[header, field] : std::vector<std::pair<std::string, std::string>>{
           {"snap-shot \"16x8\"", "header"}, {"\xff\xfe", "header_hex"}}) {
    image.header = header;
    std::string out;
    vq_record::append_image_summary_record(out, 2500000, image);
    ASSERT_TRUE(out.ends_with("}\n"));
    out.pop_back();
    std::vector<std::pair<std::string, json_member>> members;
    ASSERT_TRUE(parse_json_object(out, members)) << out;
    std::map<std::string, json_member> by_name(members.begin(), members.end());
    EXPECT_EQ("2.500000", by_name["time"].value);
    EXPECT_EQ("7", by_name["image_summary"].value);
    EXPECT_EQ("512", by_name["rows"].value);
    EXPECT_EQ("1048576", by_name["bytes"].value);
    EXPECT_EQ("false", by_name["partial"].value);
    EXPECT_EQ("0000beef", by_name["crc32"].value);
    EXPECT_TRUE(by_name["crc32"].is_string);
    EXPECT_EQ(field == "header" ? header : "fffe", by_name[field].value) << out;
  }
}

}  // namespace

// ---- The run id and the templated names --------------------------------------

namespace {

// Version 4, the RFC's variant, lower-case hex: and never the same twice.
TEST(RunId, IsARandomUuidOfVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    const std::string id = vq_run_id::make_run_id();
    EXPECT_TRUE(std::regex_match(
        id, std::regex(
                "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_EQ(vq_run_id::run_id_length, id.size());
    seen.insert(id);
  }
  EXPECT_EQ(200u, seen.size());
}

// The fields in UTC, whatever TZ says; %% a percent sign; a name without
// fields as it is; a result that is empty stays empty.
TEST(RunId, NamesTakeTheirTimeFieldsInUtc) {
  const int64_t at = 1798851661;  // 2027-01-02T01:01:01Z
  const char *const old_tz = getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: another day
  tzset();
  const struct {
    const char *name, *expanded;
  } cases[] = {
      {"night-%Y%m%d-%H%M%S.tif", "night-20270102-010101.tif"},
      {"/data/%Y/%j/run.trace", "/data/2027/002/run.trace"},
      {"plain.tif", "plain.tif"},
      {"100%%-%H.tif", "100%-01.tif"},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.expanded, vq_run_id::expand_utc_fields(c.name, at)) << c.name;
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
