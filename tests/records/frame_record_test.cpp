// The trace lines read back, good and bad, and the UTF-8 rule of the JSON
// strings at its edges.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "named_cases.h"
#include "test_support.h"
#include "vq_frame_trace.h"
#include "vq_json_lines.h"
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
  for (int b = 0; b < 256; b++) all += static_cast<char>(b);
  const std::string text = vq_record::trace_escape(all);
  EXPECT_EQ(std::string::npos, text.find_first_of("\n\r\t"));  // one line
  bytes back;
  ASSERT_TRUE(vq_record::trace_unescape(text, back));
  EXPECT_EQ(all, back);
  for (int b = 0; b < 256; b++) {
    const std::string type = vq_record::trace_type(static_cast<unsigned char>(b));
    EXPECT_EQ(std::string::npos, type.find(' ')) << b;
  }
}

// The escapes as the trace's readers know them, on byte runs of every kind
// and alignment: all plain, all escaped, mixed, and a lone escape at each
// place of a sixteen-byte block.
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

struct utf8_case {
  const char *name;
  bytes text;
  bool valid;
};

class JsonString : public testing::TestWithParam<utf8_case> {};

// Well-formed UTF-8 is kept as it is; anything else is refused whole.
TEST_P(JsonString, TakesOnlyWellFormedUtf8) {
  const utf8_case &c = GetParam();
  std::string out = "x";
  EXPECT_EQ(c.valid, vq_record::append_json_string(out, c.text));
  EXPECT_EQ(c.valid ? "x\"" + c.text + "\"" : "x", out);
}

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
  ASSERT_TRUE(vq_record::append_json_string(out, "\"\\/\b\f\n\r\t\x01\x1f\x7f\0"s));
  EXPECT_EQ(R"("\"\\/\b\f\n\r\t\u0001\u001f)"s + "\x7f" + R"(\u0000")", out);
}

}  // namespace

namespace {

// The trace file's text so far.
std::string trace_text(const std::string &path) {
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
