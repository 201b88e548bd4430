// The simulator playing scenarios, each fault step seen from a raw socket
// client (bytes, cuts, closes; how long each timed step holds an answer back
// is measured by benchmarks/sim_fault_bench); a session
// recorded with the client's trace and replayed; bad files refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "named_cases.h"
#include "sim_fixture.h"
#include "test_support.h"

using namespace vqtest;
using namespace std::string_literals;

namespace {

using vqtest::PrintTo;

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// True when the peer closes (a read returns 0) within the limit.
bool closes_within(int fd, std::chrono::milliseconds limit) {
  struct pollfd p = {fd, POLLIN, 0};
  char byte;
  return poll(&p, 1, static_cast<int>(limit.count())) == 1 && recv(fd, &byte, 1, 0) == 0;
}

// A simulator playing a scenario, and a raw client connected to it.
struct scenario_run {
  explicit scenario_run(const std::string &scenario) {
    write_file(file.path(), scenario);
    sim = start_simulator(address, {"--scenario", file.path()});
    if (sim) conn = connect_to(address);
  }
  ~scenario_run() {
    if (sim) kill(sim->pid(), SIGINT);
  }
  temp_path file;
  std::string address;
  std::unique_ptr<child_process> sim;
  fd_guard conn;
};

bytes repeated(const bytes &piece, int times) {
  bytes all;
  for (int i = 0; i < times; i++) all += piece;
  return all;
}

struct fault_case {
  const char *name = "";
  std::string steps;  // the answer to s
  bytes expected;     // what the client receives
  bool closes = false;
};

class FaultStep : public testing::TestWithParam<fault_case> {};

TEST_P(FaultStep, ShowsOnTheWire) {
  const fault_case &c = GetParam();
  scenario_run run("when s\n" + c.steps);
  ASSERT_TRUE(run.sim);
  ASSERT_GE(run.conn.get(), 0);
  write_all(run.conn.get(), frame('s'));
  EXPECT_EQ(c.expected, read_for(run.conn.get(), c.expected.size()));
  if (c.closes) {
    EXPECT_TRUE(closes_within(run.conn.get(), 5s));
  } else {
    EXPECT_TRUE(stays_silent(run.conn.get(), 100ms));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FaultStep,
    testing::Values(
        fault_case{
            .name = "Send", .steps = "send s \"idle\"", .expected = frame('s', "idle")},
        fault_case{.name = "EscapedBytes",
                   .steps = "send \\xfe \"\\x00\\xff\\n\"",
                   .expected = frame(0xfe, "\0\xff\n"s)},
        fault_case{.name = "DelayBeforeAFrame",
                   .steps = "delay 300\nsend s \"late\"",
                   .expected = frame('s', "late")},
        fault_case{.name = "Close", .steps = "close", .closes = true},
        fault_case{.name = "LatencyForThisConnection",
                   .steps = "latency 300 0\nsend s \"slow\"",
                   .expected = frame('s', "slow")},
        fault_case{.name = "BandwidthForThisConnection",
                   .steps = "bandwidth 40\nsend s \"0123456789abcdef\"",
                   .expected = frame('s', "0123456789abcdef")},
        // Frames smaller than a slice share its room: 7,400 bytes
        // at 2,000 a second take 3.7 s, not the time of a write.
        fault_case{
            .name = "BandwidthOverSmallFrames",
            .steps =
                "bandwidth 2000\nflood 100 R \"012345678901234567890123456789012345678901234567890123456789abcdefghi\"",
            .expected = repeated(
                frame(
                    'R',
                    "012345678901234567890123456789012345678901234567890123456789abcdefghi"),
                100)},
        fault_case{.name = "CloseAfterFramesOfThisConnection",
                   .steps = "close-after 2\nsend s \"a\"\nsend s \"b\"\n"
                            "send s \"c\"",
                   .expected = frame('s', "a") + frame('s', "b"),
                   .closes = true},
        fault_case{.name = "EveryFrameOfThisConnectionCut",
                   .steps = "fault-rate 100 cut\nsend s \"x\"",
                   .expected = frame('s', "x").substr(0, 4),
                   .closes = true},
        fault_case{.name = "CutAfterSixBytes",
                   .steps = "cut 6\nsend R \"abcdef\"",
                   .expected = frame('R', "abcdef").substr(0, 6),
                   .closes = true},
        fault_case{
            .name = "LengthZero", .steps = "length 0", .expected = length_field(0)},
        fault_case{.name = "LengthAboveTheLimitWithBytes",
                   .steps = "length 3071 \"Rxy\"",
                   .expected = length_field(3071) + "Rxy"},
        fault_case{.name = "LengthTopBitSet",
                   .steps = "length 0x80000005",
                   .expected = length_field(0x80000005u)},
        fault_case{.name = "SplitIntoPausedWrites",
                   .steps = "split 3 100\nsend s \"abcdef\"",
                   .expected = frame('s', "abcdef")},  // four writes, three pauses
        fault_case{.name = "Flood",
                   .steps = "flood 3 R \"r\"\nsend r \"3\"",
                   .expected = frame('R', "r") + frame('R', "r") + frame('R', "r") +
                               frame('r', "3")},
        fault_case{.name = "BusyForADuration",
                   .steps = "busy 300 100 \"moving\"\nsend s \"there\"",
                   .expected = frame('I', "moving") + frame('I', "moving") +
                               frame('I', "moving") + frame('s', "there")}),
    by_name);

// The log shows a payload in the trace's escapes, its quote escaped too, so
// that every byte reads back.
TEST(Log, ShowsPayloadsInTheTraceEscapes) {
  scenario_run run("when s\nsend s \"ok\"\n");
  ASSERT_TRUE(run.sim);
  write_all(run.conn.get(), frame('s', "a\"b\tc\\d\xff"));
  ASSERT_EQ(frame('s', "ok"), read_for(run.conn.get(), frame('s', "ok").size()));
  EXPECT_TRUE(run.sim->err().wait_for(
      "receives type 's' (0x73), 8 payload bytes \"a\\x22b\\tc\\\\d\\xff\"\n"))
      << run.sim->err().text();
}

// A split frame arrives in pieces; frames sent together arrive in one read.
TEST(FaultStep, SplitAndTogetherShapeTheWrites) {
  scenario_run run(
      "when s\n  split 2 200\n  send s \"abc\"\n"
      "when g\n  together 2\n  send g \"a\"\n  send g \"b\"\n");
  ASSERT_TRUE(run.sim);
  write_all(run.conn.get(), frame('s'));
  char buffer[64];
  ASSERT_TRUE(read_for(run.conn.get(), 1).size() == 1);  // the first piece began
  EXPECT_EQ(1, recv(run.conn.get(), buffer, sizeof buffer, MSG_DONTWAIT));
  EXPECT_EQ(frame('s', "abc").substr(2), read_for(run.conn.get(), 6));
  write_all(run.conn.get(), frame('g'));
  struct pollfd p = {run.conn.get(), POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 5000));
  EXPECT_EQ(12, recv(run.conn.get(), buffer, sizeof buffer, 0));
}

// A split holds for the next frame only: the one after it comes in one write.
TEST(FaultStep, SplitShapesOnlyTheNextFrame) {
  scenario_run run("when s\n  split 2 100\n  send s \"abc\"\n  send s \"whole\"\n");
  ASSERT_TRUE(run.sim);
  write_all(run.conn.get(), frame('s'));
  ASSERT_EQ(frame('s', "abc"), read_for(run.conn.get(), frame('s', "abc").size()));
  struct pollfd p = {run.conn.get(), POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 5000));
  std::this_thread::sleep_for(50ms);  // pieces 100 ms apart would not all be here
  char buffer[64];
  EXPECT_EQ(static_cast<ssize_t>(frame('s', "whole").size()),
            recv(run.conn.get(), buffer, sizeof buffer, MSG_DONTWAIT));
}

// A stall answers nothing more, to any command, and keeps the connection;
// the steps after it in its answer are not played.
TEST(FaultStep, StallAnswersNothingMore) {
  scenario_run run("when s\n  send s \"last\"\n  stall\n  send s \"never\"\n");
  ASSERT_TRUE(run.sim);
  write_all(run.conn.get(), frame('s'));
  EXPECT_EQ(frame('s', "last"), read_for(run.conn.get(), frame('s', "last").size()));
  EXPECT_TRUE(stays_silent(run.conn.get(), 300ms));  // no "never"
  write_all(run.conn.get(), frame('g', "1"));
  EXPECT_TRUE(stays_silent(run.conn.get(), 300ms));
  EXPECT_TRUE(run.sim->err().wait_for("receives type 'g'"));
}

// Each match takes the next answer, the last repeats; unmatched commands get
// the simulator's own answers.
TEST(Scenario, AnswersByMatchAndFallsBackToTheBuiltInOnes) {
  scenario_run run(
      "when s\n  send s \"first\"\nnext\n  send s \"again\"\n"
      "when g is \"1\"\n  send E \"pin 1 is broken\"\n");
  ASSERT_TRUE(run.sim);
  for (const char *answer : {"first", "again", "again"}) {
    write_all(run.conn.get(), frame('s'));
    EXPECT_EQ(frame('s', answer), read_for(run.conn.get(), frame('s', answer).size()));
  }
  write_all(run.conn.get(), frame('g', "1"));
  EXPECT_EQ(frame('E', "pin 1 is broken"), read_for(run.conn.get(), 20));
  write_all(run.conn.get(), frame('g', "2"));
  const bytes builtin = read_for(run.conn.get(), 7);
  EXPECT_EQ("g2=", builtin.substr(4, 3));
}

// ---- Bad files ----------------------------------------------------------------

struct bad_file_case {
  const char *name;
  const char *option;
  std::string text;
  std::string error;  // after "controller_sim: FILE:"
};

class BadFile : public testing::TestWithParam<bad_file_case> {};

TEST_P(BadFile, IsRefusedWithItsLineBeforeListening) {
  const bad_file_case &c = GetParam();
  temp_path file;
  write_file(file.path(), c.text);
  child_process sim({VQ_SIM_PATH, c.option, file.path()});
  EXPECT_EQ(2, sim.wait_exit());
  EXPECT_EQ("controller_sim: " + file.path() + ":" + c.error + "\n", sim.err().text());
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadFile,
    testing::Values(
        bad_file_case{"ScenarioStep", "--scenario", "when s\n  send s \"ok\"\n  wait 3\n",
                      "3: unknown step 'wait'"},
        bad_file_case{"ScenarioText", "--scenario", "# x\nwhen s is idle\n",
                      "2: bad text 'idle': a double-quoted text expected"},
        bad_file_case{
            "TogetherWithoutItsFrames", "--scenario",
            "when s\n  together 3\n  send s \"ok\"\n",
            "2: together 3 needs as many frames after it in its answer; 1 follow"},
        bad_file_case{"TraceLine", "--replay",
                      "0.000001 > o 0\n0.000002 < y 2 ok\n0.000003 < y 3 ok\n",
                      "3: payload of 2 bytes where the length says 3"}),
    by_name);

// The simulator's own options: the version, a help that lists every option,
// a speed without a replay refused, a scenario with a byte-order mark taken.
TEST(Options, VersionHelpAndSpeedWithoutReplay) {
  child_process version({VQ_SIM_PATH, "--version"});
  EXPECT_EQ(0, version.wait_exit());
  EXPECT_EQ("controller_sim 1.0.0\n", version.out().text());
  child_process help({VQ_SIM_PATH, "-h"});
  EXPECT_EQ(0, help.wait_exit());
  for (const char *option :
       {"--listen", "--port", "--rows", "--width", "--busy ", "--busy-ms", "--scenario",
        "--replay", "--speed", "--help", "--version"})
    EXPECT_NE(std::string::npos, help.out().text().find(option)) << option;
  child_process speed({VQ_SIM_PATH, "--speed", "2"});
  EXPECT_EQ(2, speed.wait_exit());
  EXPECT_EQ(0u,
            speed.err().text().find("controller_sim: --speed goes only with --replay\n"))
      << speed.err().text();
}

TEST(Options, ScenarioWithAByteOrderMarkIsTaken) {
  scenario_run run("\xef\xbb\xbfwhen s\nsend s \"marked\"\n");
  ASSERT_TRUE(run.sim);
  write_all(run.conn.get(), frame('s'));
  EXPECT_EQ(frame('s', "marked"), read_for(run.conn.get(), frame('s', "marked").size()));
}

// ---- Serving every client at once ---------------------------------------------

// A client that leaves in the middle of a move ends the move's answer: the
// simulator logs it once and sends nothing more, and a second client is
// answered at once meanwhile.
TEST(Clients, OneThatLeavesMidMoveFreesTheSimulator) {
  std::string address;
  std::unique_ptr<child_process> sim =
      start_simulator(address, {"--busy", "30", "--busy-ms", "100"});
  ASSERT_TRUE(sim);
  fd_guard first = connect_to(address);
  write_all(first.get(), frame('x', "ctl 2 10,20"));
  ASSERT_EQ(frame('I', "xy-table busy (1/30)"),
            read_for(first.get(), frame('I', "xy-table busy (1/30)").size()));
  first.reset();  // leaves: the move would go on for 3 s
  fd_guard second = connect_to(address);
  write_all(second.get(), frame('s'));
  // One instrument: until the simulator has noticed the first client leave,
  // its move may still show in the state line.
  const bytes header = read_for(second.get(), 5);
  ASSERT_EQ(5u, header.size());
  EXPECT_EQ('s', header[4]);
  const bytes state = read_for(second.get(), static_cast<unsigned char>(header[3]) - 1u);
  EXPECT_EQ(0u, state.find("session open, light sources off, camera idle, pumps stopped"))
      << state;
  // Answered before the move's end: the move alone would hold it to its last step.
  EXPECT_EQ(std::string::npos, sim->err().text().find("(30/30)")) << sim->err().text();
  ASSERT_TRUE(sim->err().wait_for("the client left", 2s)) << sim->err().text();
  std::this_thread::sleep_for(300ms);  // a flood, if any, would come now
  const std::string log = sim->err().text();
  EXPECT_EQ(std::string::npos, log.find("not written")) << log;
  EXPECT_EQ(std::string::npos, log.find("(4/30)")) << log;  // the move ended
  kill(sim->pid(), SIGINT);
  EXPECT_EQ(0, sim->wait_exit());
}

// A second client is answered while the first one's move still goes on.
TEST(Clients, AnsweredWhileAnotherMoves) {
  std::string address;
  std::unique_ptr<child_process> sim =
      start_simulator(address, {"--busy", "20", "--busy-ms", "200"});
  ASSERT_TRUE(sim);
  fd_guard mover = connect_to(address), asker = connect_to(address);
  write_all(mover.get(), frame('z', "5"));
  ASSERT_EQ(frame('I', "z-stage busy (1/20)"),
            read_for(mover.get(), frame('I', "z-stage busy (1/20)").size()));
  // One instrument: the other client's state line shows the move.
  write_all(asker.get(), frame('s'));
  const bytes state = frame(
      's', "session open, light sources off, camera idle, pumps stopped, z-stage moving");
  EXPECT_EQ(state, read_for(asker.get(), state.size()));
  const bytes so_far = read_for(mover.get(), 4096, 50ms);
  EXPECT_EQ(bytes::npos, so_far.find("z-stage at 5"));  // 4 s of moving are not over
  kill(sim->pid(), SIGINT);
  EXPECT_EQ(0, sim->wait_exit());
}

// A rule's matches count over the simulator's run, so that a client that
// connects again gets the next answer; a rule marked per connection starts
// again with each client.
TEST(Scenario, MatchesCountOverTheRunOrPerConnection) {
  std::string address;
  temp_path file;
  write_file(file.path(),
             "when s\n send s \"first\"\nnext\n send s \"later\"\n"
             "when g per connection\n send g \"first\"\nnext\n send g \"later\"\n");
  std::unique_ptr<child_process> sim =
      start_simulator(address, {"--scenario", file.path()});
  ASSERT_TRUE(sim);
  for (const char *expected : {"first", "later"}) {
    fd_guard conn = connect_to(address);
    write_all(conn.get(), frame('s') + frame('g'));
    EXPECT_EQ(
        frame('s', expected) + frame('g', "first"),
        read_for(conn.get(), frame('s', expected).size() + frame('g', "first").size()));
  }
  kill(sim->pid(), SIGINT);
  EXPECT_EQ(0, sim->wait_exit());
}

// ---- The shipped scenarios do what their comments promise ------------------------

struct client_step {
  std::vector<std::string> args;  // before the address
  int status = 0;
  std::vector<std::string> out;  // texts standard output holds
  size_t count = 0;              // with count_of: how often it must appear
  std::string count_of;
};

struct shipped_case {
  const char *name = "";
  const char *file = "";
  std::vector<client_step> runs;  // one after the other against one simulator
};

class Shipped : public testing::TestWithParam<shipped_case> {};

TEST_P(Shipped, DoesWhatItsCommentSays) {
  const shipped_case &c = GetParam();
  std::string address;
  std::unique_ptr<child_process> sim = start_simulator(
      address, {"--scenario", std::string(VQ_SCENARIO_DIR) + "/" + c.file});
  ASSERT_TRUE(sim);
  for (const client_step &step : c.runs) {
    std::vector<std::string> argv = {VQ_CLIENT_PATH};
    argv.insert(argv.end(), step.args.begin(), step.args.end());
    argv.push_back(address);
    child_process client(argv);
    EXPECT_EQ(step.status, client.wait_exit(30s)) << client.err().text();
    const std::string out = client.out().text();
    for (const std::string &text : step.out)
      EXPECT_NE(std::string::npos, out.find(text)) << text << "\n" << out;
    if (!step.count_of.empty()) {
      size_t seen = 0;
      for (size_t at = out.find(step.count_of); at != std::string::npos;
           at = out.find(step.count_of, at + 1))
        seen++;
      EXPECT_EQ(step.count, seen) << step.count_of;
    }
  }
  kill(sim->pid(), SIGINT);
  EXPECT_EQ(0, sim->wait_exit());
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, Shipped,
    testing::Values(
        shipped_case{.name = "FlakyImageCutFirstWholeSecond",
                     .file = "flaky_image.scn",
                     .runs = {{.args = {"-c", "i"}, .status = 3},
                              {.args = {"-c", "i"}, .out = {"(row_ctr = 40)"}}}},
        shipped_case{
            .name = "ErrorForPin3",
            .file = "error_for_pin.scn",
            .runs = {{.args = {"-c", "g 1 2", "-c", "g 2 3", "-c", "e 3 +", "-c", "s"},
                      .out = {"return['g']: 1=",
                              "Error: pin 3: sensor does not respond\n",
                              "Error: pin 3: electrode shorted\n",
                              "The state is return['s']: "},
                      .count = 1,
                      .count_of = "Error: pin 3: sensor"}}},
        shipped_case{
            .name = "StallAfterCommand",
            .file = "stall_after_command.scn",
            .runs = {{.args = {"-t", "0.5", "-c", "u start 1", "-c", "s"},
                      .status = 4,
                      .out = {"The state is return['s']: pump command taken\n"}}}},
        shipped_case{.name = "Image2000Rows",
                     .file = "image_2000_rows.scn",
                     .runs = {{.args = {"--json", "-c", "i"},
                               .out = {"\"type\":\"r\""},
                               .count = 2000,
                               .count_of = "\"dir\":\"<\",\"type\":\"R\""}}},
        shipped_case{
            .name = "SlowStageBusyKeepsTheWaitAlive",
            .file = "slow_stage.scn",
            .runs = {{.args = {"-t", "2", "-c", "z ctl 120"},
                      .out = {"return['I']: z-stage moving\n",
                              "The state is return['s']: z-stage at target\n"}}}}),
    by_name);

TEST(BadFile, MissingFileIsRefused) {
  child_process sim({VQ_SIM_PATH, "--scenario", "/nonexistent/scenario"});
  EXPECT_EQ(2, sim.wait_exit());
  EXPECT_EQ(
      "controller_sim: cannot read /nonexistent/scenario: No such file or directory\n",
      sim.err().text());
}

// ---- Replay -------------------------------------------------------------------

const std::vector<std::string> session_commands = {"-c", "s", "-c", "g 1 2",
                                                   "-c", "i", "-c", "x ctl 2 10,20"};

// Runs the client with the session's commands (or others) against address.
std::string client_session(const std::string &address,
                           const std::vector<std::string> &extra,
                           const std::vector<std::string> &commands = session_commands) {
  std::vector<std::string> argv = {VQ_CLIENT_PATH};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), commands.begin(), commands.end());
  argv.push_back(address);
  child_process client(argv);
  EXPECT_EQ(0, client.wait_exit()) << client.err().text();
  return client.out().text();
}

// A session recorded against the plain simulator replays line for line.
// A trace with no frame to play is refused at start, not served.
TEST(Replay, TraceWithoutFramesIsRefused) {
  for (const char *text : {"", "0.000100 < closed\n"}) {
    temp_path trace;
    write_file(trace.path(), text);
    child_process sim(
        {VQ_SIM_PATH, "--listen", "127.0.0.1", "--port", "1", "--replay", trace.path()});
    EXPECT_EQ(2, sim.wait_exit());
    EXPECT_NE(std::string::npos,
              sim.err().text().find("the trace holds no frame to replay"))
        << sim.err().text();
  }
}

TEST(Replay, ReproducesARecordedSession) {
  temp_path trace;
  std::string address;
  std::string recorded;
  {
    auto plain =
        start_simulator(address, {"--rows", "12", "--busy", "2", "--busy-ms", "50"});
    ASSERT_TRUE(plain);
    recorded = client_session(address, {"--trace", trace.path()});
    kill(plain->pid(), SIGINT);
  }
  auto replay = start_simulator(address, {"--replay", trace.path(), "--speed", "0"});
  ASSERT_TRUE(replay);
  EXPECT_EQ(recorded, client_session(address, {}));
  EXPECT_NE(std::string::npos, recorded.find("(row_ctr = 12)"));
  EXPECT_EQ(std::string::npos, replay->err().text().find("replay:"))
      << replay->err().text();
  kill(replay->pid(), SIGINT);
}

// Two runs in one trace (--trace-append): the first run's lines stay as they
// were, the second follows from a start line with its own run id, and the
// replay serves each run to a client of its own.
TEST(Replay, PlaysEachRunOfAnAppendedTrace) {
  temp_path trace;
  std::string address;
  std::string first, second;
  bytes first_lines;
  {
    auto plain = start_simulator(address, {"--rows", "3"});
    ASSERT_TRUE(plain);
    first = client_session(address, {"--trace", trace.path()}, {"-c", "s", "-c", "i"});
    first_lines = trace.contents();
    second = client_session(address, {"--trace", trace.path(), "--trace-append"},
                            {"-c", "g 1 2"});
    kill(plain->pid(), SIGINT);
  }
  const bytes both = trace.contents();
  ASSERT_TRUE(both.starts_with(first_lines)) << both;
  const std::regex start_line(
      R"((^|\n)0\.\d{6} start \S+ vq_tamsil_external \S+ run=(\S+)\n)");
  std::vector<std::string> runs;
  for (std::sregex_iterator it(both.begin(), both.end(), start_line), end; it != end;
       ++it)
    runs.push_back((*it)[2]);
  ASSERT_EQ(2u, runs.size()) << both;
  EXPECT_NE(runs[0], runs[1]);
  EXPECT_LT(both.find(runs[0]), first_lines.size());
  EXPECT_GT(both.find(runs[1]), first_lines.size());
  auto replay = start_simulator(address, {"--replay", trace.path(), "--speed", "0"});
  ASSERT_TRUE(replay);
  EXPECT_EQ(first, client_session(address, {}, {"-c", "s", "-c", "i"}));
  EXPECT_EQ(second, client_session(address, {}, {"-c", "g 1 2"}));
  EXPECT_EQ(std::string::npos, replay->err().text().find("replay:"))
      << replay->err().text();
  kill(replay->pid(), SIGINT);
}

// The replay's clock is set at each command: a long pause in the trace
// before a command does not delay its answer.
TEST(Replay, AnswersAtTheRecordedGapAfterTheCommand) {
  temp_path trace;
  write_file(trace.path(),
             "0.000100 > o 23 my_session \"my comment\"\n0.000200 < y 10 my_session\n"
             "60.100000 > s 0\n60.200000 < s 4 idle\n");
  std::string address;
  auto replay = start_simulator(address, {"--replay", trace.path()});
  ASSERT_TRUE(replay);
  fd_guard conn = connect_to(address);
  write_all(conn.get(), frame('o', "my_session \"my comment\""));
  ASSERT_EQ(frame('y', "my_session"),
            read_for(conn.get(), frame('y', "my_session").size()));
  write_all(conn.get(), frame('s'));
  // 0.1 s recorded; the read's deadline ends long before the 60 s before it.
  EXPECT_EQ(frame('s', "idle"), read_for(conn.get(), frame('s', "idle").size()));
  kill(replay->pid(), SIGINT);
}

// A recorded cut is replayed as such: its bytes, then the close, and
// nothing recorded after it; also where the cut is the trace's last line.
TEST(Replay, ReplaysACutAndCloses) {
  for (const char *after : {"0.000300 < s 2 ok\n", ""}) {
    temp_path trace;
    write_file(trace.path(), std::string("0.000100 > o 23 my_session \"my comment\"\n"
                                         "0.000200 < cut 6 \\x00\\x00\\x00\\x05sa\n") +
                                 after);
    std::string address;
    auto replay = start_simulator(address, {"--replay", trace.path(), "--speed", "0"});
    ASSERT_TRUE(replay);
    fd_guard conn = connect_to(address);
    write_all(conn.get(), frame('o', "my_session \"my comment\""));
    EXPECT_EQ(length_field(5) + "sa", read_for(conn.get(), 6));
    struct pollfd p = {conn.get(), POLLIN, 0};
    char byte;
    EXPECT_TRUE(poll(&p, 1, 2000) == 1 && recv(conn.get(), &byte, 1, 0) == 0)
        << "not closed after the cut" << (*after ? "" : " that ends the trace");
    kill(replay->pid(), SIGINT);
  }
}

// A command other than the trace's is reported, and the trace goes on (the
// recorded gaps, kept at speed 1, are measured by benchmarks/sim_fault_bench).
TEST(Replay, ReportsADifferentCommandAndKeepsTheGaps) {
  temp_path trace;
  write_file(trace.path(),
             "0.000100 > o 23 my_session \"my comment\"\n0.000200 < y 10 my_session\n"
             "0.100000 > s 0\n0.400000 < s 4 idle\n0.500000 > q 0\n0.500100 < closed\n");
  std::string address;
  auto replay = start_simulator(address, {"--replay", trace.path()});
  ASSERT_TRUE(replay);
  const std::string out = client_session(address, {}, {"-c", "g 7"});
  EXPECT_NE(std::string::npos, out.find("The state is return['s']: idle\n")) << out;
  EXPECT_TRUE(replay->err().wait_for("] replay: expected > s 0, received > g 1 7\n"));
  kill(replay->pid(), SIGINT);
}

// ---- One instrument, safe threads, bounded memory, connections named ------

// The peak resident size of a live process, in KiB.
long peak_kb_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Four sessions opened at the same moment each get their own name back and
// their own sensors: no client gets another's words (run under
// ThreadSanitizer too, which would report a race on standard error).
TEST(Clients, FourSessionsAtOnceGetTheirOwnAnswers) {
  std::string address;
  std::unique_ptr<child_process> sim = start_simulator(address, {});
  ASSERT_TRUE(sim);
  std::vector<fd_guard> clients;
  for (int i = 0; i < 4; i++) clients.push_back(connect_to(address));
  for (int round = 0; round < 20; round++)
    for (int i = 0; i < 4; i++)
      write_all(clients[i].get(), frame('o', "name" + std::to_string(i) + " \"c\"") +
                                      frame('g', std::to_string(i + 1)));
  for (int i = 0; i < 4; i++) {
    const bytes named = frame('y', "name" + std::to_string(i));
    for (int round = 0; round < 20; round++) {
      ASSERT_EQ(named, read_for(clients[i].get(), named.size()));
      const bytes header = read_for(clients[i].get(), 5);
      ASSERT_EQ(5u, header.size());
      EXPECT_EQ('g', header[4]);
      const bytes values =
          read_for(clients[i].get(), static_cast<unsigned char>(header[3]) - 1u);
      EXPECT_EQ(0u, values.find(std::to_string(i + 1) + "=")) << values;
    }
  }
  clients.clear();
  kill(sim->pid(), SIGINT);
  EXPECT_EQ(0, sim->wait_exit());
  EXPECT_EQ(std::string::npos, sim->err().text().find("ThreadSanitizer"));
}

// Ten clients that announce 2 GB and send little cost only what arrives.
TEST(Clients, HugeLengthFieldsCostOnlyWhatArrives) {
  std::string address;
  std::unique_ptr<child_process> sim =
      start_simulator(address, {"--max-frame", "2147483647"});
  ASSERT_TRUE(sim);
  const long before = peak_kb_of(sim->pid());
  std::vector<fd_guard> clients;
  for (int i = 0; i < 10; i++) {
    clients.push_back(connect_to(address));
    write_all(clients.back().get(), length_field(0x7fffffff) + "g" + bytes(100000, 'x'));
  }
  ASSERT_TRUE(sim->err().wait_for_count("client connected", 10));
  clients.clear();  // each frame is cut
  ASSERT_TRUE(sim->err().wait_for_count("receives a cut frame: 100005 bytes", 10))
      << sim->err().text();
  EXPECT_LT(peak_kb_of(sim->pid()) - before, 64 * 1024);
  kill(sim->pid(), SIGINT);
  EXPECT_EQ(0, sim->wait_exit());
}

// A length field above the limit ends that client only, with one line that
// names it; a cut frame is logged as cut and not answered; every line of a
// connection names it, the last with how it ended and the frames each way.
TEST(Clients, EachConnectionIsNamedAndEndsAlone) {
  std::string address;
  std::unique_ptr<child_process> sim = start_simulator(address, {"--max-frame", "1000"});
  ASSERT_TRUE(sim);
  fd_guard good = connect_to(address), greedy = connect_to(address),
           cutter = connect_to(address);
  write_all(greedy.get(), length_field(1001) + "g");
  struct pollfd p = {greedy.get(), POLLIN, 0};
  char byte;  // ended: a close, or a reset as the byte sent is left unread
  EXPECT_TRUE(poll(&p, 1, 2000) == 1 && recv(greedy.get(), &byte, 1, 0) <= 0);
  write_all(cutter.get(), length_field(20) + "g12");
  cutter.reset();
  write_all(good.get(), frame('s'));
  const bytes state =
      frame('s', "session open, light sources off, camera idle, pumps stopped");
  EXPECT_EQ(state, read_for(good.get(), state.size()));
  good.reset();
  ASSERT_TRUE(sim->err().wait_for_count("client gone", 3)) << sim->err().text();
  const std::string log = sim->err().text();
  EXPECT_NE(
      std::string::npos,
      log.find("] client gone: a length field of 1001 bytes, above the limit; 0 frames "
               "received, 0 sent\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find("] receives a cut frame: 7 bytes")) << log;
  EXPECT_EQ(std::string::npos, log.find("receives type 'g'")) << log;
  EXPECT_NE(std::string::npos,
            log.find("] client gone: closed by the client; 1 frames received, 1 sent\n"))
      << log;
  for (int number = 1; number <= 3; number++)
    EXPECT_NE(std::string::npos,
              log.find("controller_sim: [" + std::to_string(number) + " 127.0.0."))
        << log;
  kill(sim->pid(), SIGINT);
  EXPECT_EQ(0, sim->wait_exit());
}

// A pin set by one client is the pin every client lists, up to the last.
TEST(Clients, OnePinForEveryClient) {
  std::string address;
  std::unique_ptr<child_process> sim = start_simulator(address, {});
  ASSERT_TRUE(sim);
  fd_guard setter = connect_to(address), lister = connect_to(address);
  write_all(setter.get(), frame('e', "3 +") + frame('e', "4 -") + frame('s'));
  const bytes state =
      frame('s', "session open, light sources off, camera idle, pumps stopped");
  ASSERT_EQ(state, read_for(setter.get(), state.size()));
  write_all(lister.get(), frame('d'));
  bytes pins;
  for (int pin = 1; pin <= 4; pin++)
    pins += frame('l', "pin " + std::to_string(pin) + ": potential " +
                           (pin == 3   ? "+"
                            : pin == 4 ? "-"
                                       : "z"));  // the last pin too
  EXPECT_EQ(pins + frame('s', "4 pins"), read_for(lister.get(), pins.size() + 11));
  kill(sim->pid(), SIGINT);
  EXPECT_EQ(0, sim->wait_exit());
}

// ---- Network faults on demand -------------------------------------------------

struct network_fault {
  const char *name;
  std::vector<std::string> options;
  bytes sent;    // by the raw client
  bytes answer;  // what arrives before the end
  enum { stays, closes, resets } end = stays;
};

class NetworkFaults : public testing::TestWithParam<network_fault> {};

const bytes opened = frame('y', "my_session");
const bytes state_line =
    frame('s', "session open, light sources off, camera idle, pumps stopped");

TEST_P(NetworkFaults, ShowOnTheWire) {
  const network_fault &c = GetParam();
  std::string address;
  std::unique_ptr<child_process> sim = start_simulator(address, c.options);
  ASSERT_TRUE(sim);
  fd_guard conn = connect_to(address);
  write_all(conn.get(), c.sent);
  EXPECT_EQ(c.answer, read_for(conn.get(), c.answer.size()));
  struct pollfd p = {conn.get(), POLLIN, 0};
  char byte;
  if (c.end == network_fault::stays) {
    EXPECT_EQ(0, poll(&p, 1, 200));
  } else {
    ASSERT_EQ(1, poll(&p, 1, 5000));
    errno = 0;
    const ssize_t got = recv(conn.get(), &byte, 1, 0);
    EXPECT_EQ(c.end == network_fault::closes ? 0 : -1, got);
    if (c.end == network_fault::resets) {
      EXPECT_EQ(ECONNRESET, errno);
    }
  }
  kill(sim->pid(), SIGINT);
  EXPECT_EQ(0, sim->wait_exit());
}

INSTANTIATE_TEST_SUITE_P(
    Options, NetworkFaults,
    testing::Values(
        network_fault{"Latency", {"--latency", "300"}, frame('s'), state_line},
        network_fault{
            "LatencyWithJitter", {"--latency", "300:100"}, frame('s'), state_line},
        network_fault{"Bandwidth", {"--bandwidth", "100"}, frame('s'), state_line},
        network_fault{"ResetAfter",
                      {"--reset-after", "2"},
                      frame('o', "my_session \"c\"") + frame('s'),
                      opened + state_line,
                      network_fault::resets},
        network_fault{"CloseAfter",
                      {"--close-after", "1"},
                      frame('o', "my_session \"c\""),
                      opened,
                      network_fault::closes},
        network_fault{
            "SlowClose", {"--slow-close", "500"}, frame('q'), "", network_fault::closes},
        network_fault{"EveryFrameCut",
                      {"--fault-rate", "1", "--fault", "cut"},
                      frame('s'),
                      state_line.substr(0, 4),
                      network_fault::closes},
        network_fault{"EveryFrameReset",
                      {"--fault-rate", "1", "--fault", "reset"},
                      frame('s'),
                      "",
                      network_fault::resets}),
    by_name);

// The same seed hits the same frames: a run can be played again.
TEST(NetworkFaults, SameSeedSameFrames) {
  auto frames_before_the_cut = [](const char *seed) {
    std::string address;
    std::unique_ptr<child_process> sim = start_simulator(
        address, {"--fault-rate", "0.3", "--fault", "cut", "--seed", seed});
    fd_guard conn = connect_to(address);
    bytes asks;
    for (int i = 0; i < 50; i++) asks += frame('s');
    write_all(conn.get(), asks);
    const bytes got = read_to_end(conn.get());
    kill(sim->pid(), SIGINT);
    sim->wait_exit();
    return got.size();
  };
  const size_t first = frames_before_the_cut("7");
  EXPECT_EQ(first, frames_before_the_cut("7"));
  EXPECT_LT(first, 50 * state_line.size());
}

}  // namespace

namespace {

// A client that leaves in the middle of an answer ends it: once the
// simulator has seen it go, it says so once and sends nothing more, neither
// the frames after a pause nor the rest of an image.
TEST(Clients, OneThatLeavesDuringADelayEndsTheAnswerAtOnce) {
  scenario_run run("when s\ndelay 1500\nsend s \"late\"\nsend s \"later\"");
  ASSERT_TRUE(run.sim);
  write_all(run.conn.get(), frame('s'));
  run.conn.reset();
  ASSERT_TRUE(run.sim->err().wait_for("the client left", 3s)) << run.sim->err().text();
  std::this_thread::sleep_for(300ms);  // a flood, if any, would come now
  const std::string log = run.sim->err().text();
  EXPECT_EQ(1u, run.sim->err().count("the client left")) << log;
  EXPECT_EQ(std::string::npos, log.find("late")) << log;  // never tried
}

TEST(Clients, OneThatLeavesMidImageIsToldOfOnce) {
  std::string address;
  std::unique_ptr<child_process> sim =
      start_simulator(address, {"--rows", "20000", "--width", "3069"});
  ASSERT_TRUE(sim);
  fd_guard conn = connect_to(address);
  write_all(conn.get(), frame('i'));
  ASSERT_EQ(5u, read_for(conn.get(), 5).size());  // the image has begun
  conn.reset();                                   // with rows unread: a reset
  ASSERT_TRUE(sim->err().wait_for("the client is gone", 5s)) << sim->err().text();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(1u, sim->err().count("the client is gone")) << sim->err().text();
  kill(sim->pid(), SIGINT);
  EXPECT_EQ(0, sim->wait_exit());
}

// ---- Listening while an answer streams -------------------------------------

struct wire_frame {
  int type = -1;  // -1: none came within the deadline
  bytes payload;
};

// The next whole frame from fd, within the deadline.
wire_frame next_frame(int fd) {
  const bytes header = read_for(fd, 5);
  if (header.size() < 5) return {};
  const uint32_t length =
      (static_cast<uint32_t>(static_cast<unsigned char>(header[0])) << 24) |
      (static_cast<uint32_t>(static_cast<unsigned char>(header[1])) << 16) |
      (static_cast<uint32_t>(static_cast<unsigned char>(header[2])) << 8) |
      static_cast<unsigned char>(header[3]);
  wire_frame f{static_cast<unsigned char>(header[4]), read_for(fd, length - 1)};
  if (f.payload.size() != length - 1) return {};
  return f;
}

struct stream_case {
  const char *name = "";
  std::vector<std::string> options;  // the simulator's
  std::string scenario;              // empty: the built-in answers
  bytes command;                     // the frame that starts the stream
  std::string stream_end;            // the payload of the stream's last s frame
};

class Streaming : public testing::TestWithParam<stream_case> {};

// While an answer streams, a command is read and answered between whole
// frames: s gets the state line (not the next image's r nor the stream's
// own last frame), and a q stops the stream and closes the connection.
TEST_P(Streaming, AnswersBetweenFramesAndStopsAtQ) {
  const stream_case &c = GetParam();
  std::string address;
  temp_path file;
  std::vector<std::string> options = c.options;
  if (!c.scenario.empty()) {
    write_file(file.path(), c.scenario);
    options.insert(options.end(), {"--scenario", file.path()});
  }
  std::unique_ptr<child_process> sim = start_simulator(address, options);
  ASSERT_TRUE(sim);
  fd_guard conn = connect_to(address);
  ASSERT_GE(conn.get(), 0);
  write_all(conn.get(), c.command);
  ASSERT_NE(-1, next_frame(conn.get()).type);  // the stream has begun
  write_all(conn.get(), frame('s'));
  wire_frame f;
  int frames_before = 0;
  for (f = next_frame(conn.get()); f.type != -1 && f.type != 's';
       f = next_frame(conn.get()))
    frames_before++;
  ASSERT_EQ('s', f.type) << sim->err().text();
  EXPECT_EQ(0u, f.payload.find("session open, light sources off")) << f.payload;
  EXPECT_NE(c.stream_end, f.payload);
  write_all(conn.get(), frame('q'));
  bytes rest;
  for (wire_frame g = next_frame(conn.get()); g.type != -1; g = next_frame(conn.get()))
    rest += g.payload + "\n";
  EXPECT_TRUE(closes_within(conn.get(), 5s)) << sim->err().text();
  EXPECT_EQ(bytes::npos, rest.find(c.stream_end));  // stopped before its end
  // The log reaches the test through a pipe: its last line may come after the close.
  EXPECT_TRUE(sim->err().wait_for("client gone: "));
  const std::string log = sim->err().text();
  EXPECT_NE(std::string::npos, log.find("receives type 's'")) << log;
  EXPECT_NE(std::string::npos, log.find("receives type 'q'")) << log;
  EXPECT_NE(std::string::npos, log.find("client gone: closed by the simulator; 3 frames"))
      << log;
  kill(sim->pid(), SIGINT);
  EXPECT_EQ(0, sim->wait_exit());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Streaming,
    testing::Values(
        stream_case{.name = "TimeLapse",
                    .scenario = "when i\n  timelapse 300 30\n  image 8 4\n"
                                "  send s \"lapse over\"\n",
                    .command = frame('i'),
                    .stream_end = "lapse over"},
        stream_case{
            .name = "Flood",
            .scenario = "when g\n  send g \"flood\"\n  flood 2000 l \"reading\"\n"
                        "  busy 10000 100 \"still busy\"\n  send s \"flood over\"\n",
            .command = frame('g'),
            .stream_end = "flood over"},
        stream_case{.name = "SlowMove",
                    .options = {"--busy", "100", "--busy-ms", "100"},
                    .command = frame('z', "5"),
                    .stream_end = "z-stage at 5"}),
    [](const testing::TestParamInfo<stream_case> &info) { return info.param.name; });

}  // namespace
