// The simulator's scenario files: good and bad lines as a table, with the
// exact reason and line of each refusal; which rule a command meets; traces
// read back with the line of a bad one.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "named_cases.h"
#include "sim_scripts.h"
#include "sim_serve.h"
#include "test_support.h"

using namespace vqtest;
using namespace std::string_literals;
using sim::step;
using kind = sim::step::kind;

namespace {

using vqtest::PrintTo;

// One row for parse_scenario. A row without its own "when" holds a single step, and parsed is what
// that step must become; fields left out of it stand for a step's defaults, which are compared as
// well. Rows with a "when" may hold several rules, so for them only acceptance, or the error and
// its line, is checked.
struct line_case {
  const char *name = "";
  std::string text;    // the file: "when s\n" comes before it unless it has a when
  // Counted within the row's own text, without the "when s" line the test may put before it.
  int error_line = 0;  // 0: the file is good
  std::string error;
  step parsed;  // the good file's one step
};

class ScenarioLine : public testing::TestWithParam<line_case> {};

// The test pattern: the border at the largest value, the gradient's corners,
// the disk reversed, and the same values in every sample format.
TEST(TestPattern, HasItsBorderGradientAndDisk) {
  // Small enough to check by hand: row 0 is border, row 2 lies just inside it, and row 15 with
  // column 20 is the centre, inside the disk.
  const int width = 40, height = 30;
  const std::string top = sim::test_pattern_row(width, height, 0, sim::sample_format::u8);
  EXPECT_EQ(std::string(width, '\xff'), top);
  const std::string middle =
      sim::test_pattern_row(width, height, height / 2, sim::sample_format::u8);
  const std::string near_top =
      sim::test_pattern_row(width, height, 2, sim::sample_format::u8);
  // Pixels are cast to unsigned char before comparing, since a bright value in a signed char would
  // be negative and pass as dark.
  EXPECT_LT(static_cast<unsigned char>(near_top[2]), 16);  // dark near the top left
  EXPECT_GT(static_cast<unsigned char>(middle[width / 2]), 100);  // in the disk
  const std::string le =
      sim::test_pattern_row(width, height, height / 2, sim::sample_format::u16le);
  const std::string be =
      sim::test_pattern_row(width, height, height / 2, sim::sample_format::u16be);
  // Two bytes for each sample; the loop below indexes up to 2 * width - 1 and relies on it.
  ASSERT_EQ(2u * width, le.size());
  for (int x = 0; x < width; x++) {
    // Little-endian puts the low byte at 2x and the high byte at 2x + 1, big-endian the other way
    // round, so each pair must mirror the other.
    EXPECT_EQ(le[2 * x], be[2 * x + 1]);
    EXPECT_EQ(le[2 * x + 1], be[2 * x]);
    // The high byte shows the same picture, up to rounding.
    EXPECT_NEAR(static_cast<unsigned char>(middle[x]),
                static_cast<unsigned char>(le[2 * x + 1]), 1)
        << x;
  }
}

TEST_P(ScenarioLine, IsTakenOrRefusedWithItsReason) {
  const line_case &c = GetParam();
  // Looks for the word anywhere in the text, so a row meant to get the added line must not contain
  // "when" even in a quoted text or a comment.
  const bool has_when = c.text.find("when") != std::string::npos;
  const std::string file = has_when ? c.text : "when s\n" + c.text;
  sim::scenario got;
  int line = 0;
  std::string error;
  const bool good = sim::parse_scenario(file, got, line, error);
  EXPECT_EQ(c.error, error);
  ASSERT_EQ(c.error_line == 0, good);
  if (!good) {
    EXPECT_EQ(c.error_line + (has_when ? 0 : 1), line);
    return;
  }
  if (has_when) return;
  // One rule, one answer, one step. These checks must stop the test, because the indexing after
  // them would otherwise reach into empty vectors.
  ASSERT_EQ(1u, got.rules.size());
  ASSERT_EQ(1u, got.rules[0].answers.size());
  ASSERT_EQ(1u, got.rules[0].answers[0].size());
  const step &s = got.rules[0].answers[0][0];
  EXPECT_EQ(c.parsed.what, s.what);
  EXPECT_EQ(c.parsed.type, s.type);
  EXPECT_EQ(c.parsed.text, s.text);
  EXPECT_EQ(c.parsed.number, s.number);
  EXPECT_EQ(c.parsed.number2, s.number2);
}

// The limits come in pairs around one frame's payload of 3069 bytes: 1534 two-byte samples take
// 3068 and fit, 1535 would take 3070. A "together" counts the frames of its own answer: a send and
// a "flood 2" make 3, while frames after "next" don't count, and the error carries the line of the
// "together" itself. A '#' inside quotes is text. 0x100000000 is one more than a 32-bit length
// field holds.
INSTANTIATE_TEST_SUITE_P(
    Lines, ScenarioLine,
    testing::Values(
        line_case{.name = "Send",
                  .text = "  send s \"idle\"  # a comment",
                  .parsed = {.what = kind::send, .type = 's', .text = "idle"}},
        line_case{.name = "SendWithoutText", .text = "send Q", .parsed = {.type = 'Q'}},
        line_case{.name = "SendEscapes",
                  .text = R"(send \x00 "a\"b\\c\n\r\t\x00\xFF #no comment")",
                  .parsed = {.type = 0, .text = "a\"b\\c\n\r\t\0\xff #no comment"s}},
        line_case{.name = "Delay",
                  .text = "delay 250",
                  .parsed = {.what = kind::delay, .number = 250}},
        line_case{.name = "Close", .text = "close", .parsed = {.what = kind::close}},
        line_case{
            .name = "ImageOfBytes",
            .text = "image 64 20",
            .parsed = {.what = kind::image, .text = "u8", .number = 64, .number2 = 20}},
        line_case{.name = "ImageOfWideSamples",
                  .text = "image 1534 2 u16be",
                  .parsed = {.what = kind::image,
                             .text = "u16be",
                             .number = 1534,
                             .number2 = 2}},
        line_case{
            .name = "ImageRowTooWide",
            .text = "image 1535 2 u16le",
            .error_line = 1,
            .error = "rows of 1535 u16le samples do not fit in a frame: at most 1534"},
        line_case{.name = "ImageOfAnUnknownFormat",
                  .text = "image 4 4 u12",
                  .error_line = 1,
                  .error = "'u12' is no sample format (u8, u16le, u16be)"},
        line_case{.name = "Stall", .text = "stall", .parsed = {.what = kind::stall}},
        line_case{
            .name = "Cut", .text = "cut 6", .parsed = {.what = kind::cut, .number = 6}},
        line_case{
            .name = "LengthHexWithBytes",
            .text = "length 0x80000005 \"abc\"",
            .parsed = {.what = kind::raw_length, .text = "abc", .number = 0x80000005u}},
        line_case{.name = "LengthZero",
                  .text = "length 0",
                  .parsed = {.what = kind::raw_length}},
        line_case{.name = "Split",
                  .text = "split 2 50",
                  .parsed = {.what = kind::split, .number = 2, .number2 = 50}},
        line_case{.name = "TogetherWithItsFrames",
                  .text = "when s\ntogether 3\nsend s\nflood 2 I"},
        line_case{
            .name = "TogetherWithoutItsFrames",
            .text = "when s\ntogether 3\nsend s\nnext\nsend s\nsend s",
            .error_line = 2,
            .error = "together 3 needs as many frames after it in its answer; 1 follow"},
        line_case{.name = "CrLfLinesAndNoNewlineAtTheEnd",
                  .text = "when s\r\n  send s \"x\"\r\nnext\r\n  send s"},
        line_case{.name = "LargestText",
                  .text = "send s \"" + std::string(VQ_MAX_PAYLOAD, 'x') + "\"",
                  .parsed = {.type = 's', .text = std::string(VQ_MAX_PAYLOAD, 'x')}},
        line_case{.name = "TextOneByteTooLong",
                  .text = "send s \"" + std::string(VQ_MAX_PAYLOAD + 1, 'x') + "\"",
                  .error_line = 1,
                  .error = "text of 3070 bytes: at most 3069"},
        line_case{.name = "ByteOrderMarkSkipped", .text = "\xef\xbb\xbfwhen s\nsend s"},
        line_case{.name = "InvisibleBytesShownEscaped",
                  .text = "\x01send s",
                  .error_line = 1,
                  .error = "unknown step '\\x01send'"},
        line_case{.name = "WhenHasAWord",
                  .text = "when g has \"3\" per connection\nsend E"},
        line_case{
            .name = "Flood",
            .text = "flood 2000 R \"row\"",
            .parsed = {.what = kind::flood, .type = 'R', .text = "row", .number = 2000}},
        line_case{.name = "Busy",
                  .text = "busy 3000 500 \"moving\"",
                  .parsed = {.what = kind::busy,
                             .text = "moving",
                             .number = 3000,
                             .number2 = 500}},
        line_case{.name = "WhenForms",
                  .text = "# rules\nwhen s\nwhen g is \"1 2\"\nwhen \\x80 starts \"\"\n"},
        line_case{.name = "StepBeforeWhen",
                  .text = "# none yet\nsend s \"x\"\nwhen s",
                  .error_line = 2,
                  .error = "'send' before the first 'when'"},
        line_case{.name = "UnknownStep",
                  .text = "jump 3",
                  .error_line = 1,
                  .error = "unknown step 'jump'"},
        line_case{.name = "QuotedStep",
                  .text = "\"send\" s",
                  .error_line = 1,
                  .error = "unknown step 'send'"},
        line_case{.name = "TypeTooLong",
                  .text = "send ss",
                  .error_line = 1,
                  .error = "bad type 'ss': one character or \\xHH"},
        line_case{.name = "TypeBadHex",
                  .text = "send \\xg0",
                  .error_line = 1,
                  .error = "bad type '\\xg0': one character or \\xHH"},
        line_case{.name = "TextUnquoted",
                  .text = "send s idle",
                  .error_line = 1,
                  .error = "bad text 'idle': a double-quoted text expected"},
        line_case{.name = "TextUnterminated",
                  .text = "send s \"idle",
                  .error_line = 1,
                  .error = "bad text: no closing quote"},
        line_case{.name = "TextBadEscape",
                  .text = "send s \"\\q\"",
                  .error_line = 1,
                  .error = "bad text: unknown escape"},
        line_case{.name = "TextTooLong",
                  .text = "send R \"" + std::string(3070, 'x') + "\"",
                  .error_line = 1,
                  .error = "text of 3070 bytes: at most 3069"},
        line_case{.name = "NumberMissing",
                  .text = "delay",
                  .error_line = 1,
                  .error = "usage: delay MS"},
        line_case{.name = "NumberNotANumber",
                  .text = "delay soon",
                  .error_line = 1,
                  .error = "bad number 'soon'"},
        line_case{.name = "NumberNegative",
                  .text = "cut -1",
                  .error_line = 1,
                  .error = "bad number '-1'"},
        line_case{.name = "NumberOutOfRange",
                  .text = "together 1",
                  .error_line = 1,
                  .error = "'1' is out of range (2 to 1000)"},
        line_case{.name = "LengthFieldTooLarge",
                  .text = "length 0x100000000",
                  .error_line = 1,
                  .error = "'0x100000000' is out of range (0 to 4294967295)"},
        line_case{.name = "ExtraArgument",
                  .text = "close now",
                  .error_line = 1,
                  .error = "usage: close"},
        line_case{.name = "SplitNeedsItsPause",
                  .text = "split 2",
                  .error_line = 1,
                  .error = "usage: split BYTES MS"},
        line_case{.name = "NextWithArgument",
                  .text = "next 2",
                  .error_line = 1,
                  .error = "usage: next"},
        line_case{
            .name = "WhenWithoutType",
            .text = "when",
            .error_line = 1,
            .error = "usage: when TYPE [is \"TEXT\" | starts \"TEXT\" | has \"TEXT\"] "
                     "[per connection]"},
        line_case{
            .name = "WhenBadMatch",
            .text = "when g contains \"1\"",
            .error_line = 1,
            .error = "usage: when TYPE [is \"TEXT\" | starts \"TEXT\" | has \"TEXT\"] "
                     "[per connection]"}),
    by_name);

// find_rule returns a pointer into the scenario's own rules, so the test compares addresses to
// tell which rule was met. Such a pointer holds only while that vector is left unchanged.
TEST(Scenario, RulesMatchInFileOrderWithTheirAnswers) {
  sim::scenario s;
  int line = 0;
  std::string error;
  ASSERT_TRUE(
      sim::parse_scenario("when g is \"1\"\n  send E \"one\"\n"
                          "when g starts \"1\"\n  send g \"first\"\nnext\n"
                          "  send g \"later\"\n"
                          "when g\n",
                          s, line, error))
      << error;
  ASSERT_EQ(3u, s.rules.size());
  // All three rules fit "1", and the first in the file wins. "1 2" is not exactly "1" and so falls
  // to the "starts" rule; "2" and the empty payload reach the bare "when g", which takes any
  // payload.
  EXPECT_EQ(&s.rules[0], sim::find_rule(s, 'g', "1"));
  EXPECT_EQ(&s.rules[1], sim::find_rule(s, 'g', "1 2"));
  EXPECT_EQ(&s.rules[2], sim::find_rule(s, 'g', "2"));
  EXPECT_EQ(&s.rules[2], sim::find_rule(s, 'g', ""));
  // No rule names the type 's', and the answer is a null pointer, which a caller has to expect.
  EXPECT_EQ(nullptr, sim::find_rule(s, 's', ""));
  // The "next" line divides the rule's steps into two answers. The rule keeps the line of its
  // "when", which is 3 as two lines come before it.
  EXPECT_EQ(2u, s.rules[1].answers.size());
  EXPECT_EQ(3, s.rules[1].line);
  // Even without steps the rule has one answer, an empty one, so indexing the first answer works.
  EXPECT_TRUE(s.rules[2].answers[0].empty());  // a rule with no steps answers nothing
}

// "has" matches one of the payload's words, wherever it stands; a rule
// counts its matches per connection only when it says so.
TEST(Scenario, HasMatchesAWordAndPerConnectionIsMarked) {
  sim::scenario s;
  int line = 0;
  std::string error;
  ASSERT_TRUE(sim::parse_scenario("when g has \"3\" per connection\nwhen g is \"33\"\n",
                                  s, line, error))
      << error;
  for (const char *payload : {"3", "2 3", "3 4", "1 3 5"})
    EXPECT_EQ(&s.rules[0], sim::find_rule(s, 'g', payload)) << payload;
  // Each of these holds the digit 3 but not as a word of its own. "33" goes to the second rule and
  // the others to none; the test asks only that the first rule is not the one.
  for (const char *payload : {"33", "13", "2 34"})
    EXPECT_NE(&s.rules[0], sim::find_rule(s, 'g', payload)) << payload;
  // The mark belongs to the rule it is written on and does not carry over to the next.
  EXPECT_TRUE(s.rules[0].per_connection);
  EXPECT_FALSE(s.rules[1].per_connection);
}

// The scenarios shipped for users to start from all parse.
TEST(Scenario, BundledExamplesParse) {
  int files = 0;
  // Every entry of the directory is taken as a scenario, so one that gives no rule fails the test.
  for (const auto &entry : std::filesystem::directory_iterator(VQ_SCENARIO_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    sim::scenario s;
    int line = 0;
    std::string error;
    // Not an ASSERT, so one bad file does not hide the others; the message gives the file, line
    // and reason.
    EXPECT_TRUE(sim::parse_scenario(text.str(), s, line, error))
        << entry.path() << ":" << line << ": " << error;
    EXPECT_FALSE(s.rules.empty()) << entry.path();
    files++;
  }
  // Without a lower bound an empty directory would pass, as the loop would check nothing.
  EXPECT_LE(5, files);
}

TEST(Trace, IsReadBackWithTheLineOfABadOne) {
  std::vector<vq_record::trace_entry> entries;
  int line = 0;
  std::string error;
  // The empty line between the two entries is skipped: it is neither an error nor an entry.
  ASSERT_TRUE(
      sim::parse_trace("0.000001 > o 2 ab\n\n0.000002 < y 0\n", entries, line, error));
  ASSERT_EQ(2u, entries.size());
  EXPECT_TRUE(entries[0].sent);
  EXPECT_EQ("ab", entries[0].payload);
  EXPECT_EQ('y', entries[1].type);
  // Two good lines come before the bad one, so the reported line must be 3 and not the number of
  // the first line or of the failures. "0.3" has one decimal where six are needed.
  EXPECT_FALSE(sim::parse_trace("0.000001 > o 0\n0.000002 < y 0\n0.3 < s 0\n", entries,
                                line, error));
  EXPECT_EQ(3, line);
  EXPECT_EQ("bad time: seconds with six decimals expected", error);
}

// --latency MS:JITTER waits MS give or take JITTER: over every draw the
// waits cover the whole range once, so they average MS; never below 0.
TEST(Latency, JitterTakesAsMuchAsItAdds) {
  // The expected bounds stand beside the settings: 300 give or take 50 must reach both 250 and
  // 350.
  struct latency_case {
    uint64_t latency, jitter, low, high;
  };
  for (const latency_case c :
       {latency_case{100, 100, 0, 200}, latency_case{100, 0, 100, 100},
        latency_case{300, 50, 250, 350}}) {
    sim::fault_settings faults;
    faults.latency_ms = c.latency;
    faults.jitter_ms = c.jitter;
    uint64_t low = UINT64_MAX, high = 0, sum = 0;
    // One draw for each whole millisecond from MS - JITTER to MS + JITTER: 201 draws for a jitter
    // of 100, and a single one for none.
    const uint64_t draws = 2 * c.jitter + 1;
    for (uint64_t draw = 0; draw < draws; draw++) {
      const uint64_t wait = sim::latency_of(faults, draw);
      // The draw is passed in rather than made inside, which lets the test walk through the range
      // in order without any chance.
      low = std::min(low, wait);
      high = std::max(high, wait);
      sum += wait;
    }
    EXPECT_EQ(c.low, low) << c.latency << ":" << c.jitter;
    EXPECT_EQ(c.high, high) << c.latency << ":" << c.jitter;
    // Compares sums instead of averages, so no division rounds: 100 ms over 201 draws must add up
    // to exactly 20100.
    EXPECT_EQ(c.latency * draws, sum) << c.latency << ":" << c.jitter;
  }
  sim::fault_settings near_zero;  // 30 give or take 100: clipped at 0
  near_zero.latency_ms = 30;
  near_zero.jitter_ms = 100;
  // The lowest draw would be 30 - 100 = -70. The values are unsigned, so without the clip it would
  // wrap to an enormous wait.
  EXPECT_EQ(0u, sim::latency_of(near_zero, 0));
  // The top of the range is not moved by the clip: 30 + 100 = 130.
  EXPECT_EQ(130u, sim::latency_of(near_zero, 200));
}

// An outage refuses connects from its first moment, for as long as asked,
// and the socket listens again after it, its connections whole (a second
// shutdown of the stopped socket would have them start shut for reading).
TEST(Outage, RefusesFromItsStartAndListensAgain) {
  std::string address;
  vqtest::fd_guard listener = vqtest::bind_loopback(address, true, VQ_SERVER_PORT);
  struct sockaddr_in bound = {};
  socklen_t size = sizeof bound;
  // Asks the socket for the address it is really bound to, so that the clients below connect to
  // just that one.
  ASSERT_EQ(0, getsockname(listener.get(), reinterpret_cast<sockaddr *>(&bound), &size));
  // Uses a new socket for each try. A refused connect gives back an empty guard, so a descriptor
  // below 0 means refused.
  const auto connect_client = [&] {
    vqtest::fd_guard client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(client.get(), reinterpret_cast<sockaddr *>(&bound), size) != 0)
      client.reset();
    return client;
  };
  sim::outage_clock outage;
  // The clock works on a descriptor that the guard above still owns and will close.
  outage.listening_on(listener.get());
  outage.begin(1000);
  EXPECT_TRUE(outage.refusing());  // for a second, not one less
  EXPECT_LT(connect_client().get(), 0);
  // While the outage lasts, settle succeeds without opening the socket again: its result tells of
  // success and not of listening, which is why listening() is asked separately.
  EXPECT_TRUE(outage.settle());  // still refusing: it stays as it is
  EXPECT_FALSE(outage.listening());
  // A length of 0 ends the outage at once, which spares the test the rest of the second. The
  // settle after it brings the socket back to listening.
  outage.begin(0);  // over
  ASSERT_TRUE(outage.settle());
  EXPECT_TRUE(outage.listening());
  // Succeeds before anything accepts, since the kernel completes connections for a listening
  // socket and queues them. That lets one thread play both sides, as long as the blocking accept
  // comes after this connect.
  vqtest::fd_guard client = connect_client();
  ASSERT_GE(client.get(), 0);
  vqtest::fd_guard served(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // A socket shut for reading would report its end immediately and count as readable, so 50 ms of
  // silence shows that it is open. The byte sent next shows that data really passes.
  EXPECT_TRUE(vqtest::stays_silent(served.get(), 50ms));  // no end of stream at once
  vqtest::write_all(client.get(), "x");
  EXPECT_EQ("x", vqtest::read_for(served.get(), 1));
  // Takes the descriptor away from the clock before the guard closes it at the end of the test.
  outage.listening_on(-1);
}

}  // namespace
