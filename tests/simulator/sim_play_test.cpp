// The simulator playing scenarios, each fault step seen from a raw socket
// client (bytes, cuts, gaps within generous bounds, closes); a session
// recorded with the client's trace and replayed; bad files refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "named_cases.h"
#include "sim_fixture.h"
#include "test_support.h"

using namespace vqtest;
using namespace std::string_literals;
using clock_type = std::chrono::steady_clock;

namespace {

using vqtest::PrintTo;

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

fd_guard connect_to(const std::string &address) {
  fd_guard sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(VQ_SERVER_PORT);
  inet_aton(address.c_str(), &addr.sin_addr);
  if (connect(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    sock.reset();
  return sock;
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

struct fault_case {
  const char *name = "";
  std::string steps;  // the answer to s
  bytes expected;     // what the client receives
  bool closes = false;
  int at_least_ms = 0;  // before all of it arrived
};

class FaultStep : public testing::TestWithParam<fault_case> {};

TEST_P(FaultStep, ShowsOnTheWire) {
  const fault_case &c = GetParam();
  scenario_run run("when s\n" + c.steps);
  ASSERT_TRUE(run.sim);
  ASSERT_GE(run.conn.get(), 0);
  const auto start = clock_type::now();
  write_all(run.conn.get(), frame('s'));
  EXPECT_EQ(c.expected, read_for(run.conn.get(), c.expected.size()));
  const auto took = clock_type::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(c.at_least_ms));
  if (c.closes) {
    EXPECT_TRUE(closes_within(run.conn.get(), 5s));
  } else {
    EXPECT_TRUE(stays_silent(run.conn.get(), 100ms));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FaultStep,
    testing::Values(fault_case{.name = "Send",
                               .steps = "send s \"idle\"",
                               .expected = frame('s', "idle")},
                    fault_case{.name = "EscapedBytes",
                               .steps = "send \\xfe \"\\x00\\xff\\n\"",
                               .expected = frame(0xfe, "\0\xff\n"s)},
                    fault_case{.name = "DelayBeforeAFrame",
                               .steps = "delay 300\nsend s \"late\"",
                               .expected = frame('s', "late"),
                               .at_least_ms = 250},
                    fault_case{.name = "Close", .steps = "close", .closes = true},
                    fault_case{.name = "CutAfterSixBytes",
                               .steps = "cut 6\nsend R \"abcdef\"",
                               .expected = frame('R', "abcdef").substr(0, 6),
                               .closes = true},
                    fault_case{.name = "LengthZero",
                               .steps = "length 0",
                               .expected = length_field(0)},
                    fault_case{.name = "LengthAboveTheLimitWithBytes",
                               .steps = "length 3071 \"Rxy\"",
                               .expected = length_field(3071) + "Rxy"},
                    fault_case{.name = "LengthTopBitSet",
                               .steps = "length 0x80000005",
                               .expected = length_field(0x80000005u)},
                    fault_case{.name = "SplitIntoPausedWrites",
                               .steps = "split 3 100\nsend s \"abcdef\"",
                               .expected = frame('s', "abcdef"),
                               .at_least_ms = 300},  // four writes, three pauses
                    fault_case{.name = "Flood",
                               .steps = "flood 3 R \"r\"\nsend r \"3\"",
                               .expected = frame('R', "r") + frame('R', "r") +
                                           frame('R', "r") + frame('r', "3")},
                    fault_case{.name = "BusyForADuration",
                               .steps = "busy 300 100 \"moving\"\nsend s \"there\"",
                               .expected = frame('I', "moving") + frame('I', "moving") +
                                           frame('I', "moving") + frame('s', "there"),
                               .at_least_ms = 250}),
    by_name);

// A split frame arrives in pieces; frames sent together arrive in one read.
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

// A stall answers nothing more, to any command, and keeps the connection.
TEST(FaultStep, StallAnswersNothingMore) {
  scenario_run run("when s\n  send s \"last\"\n  stall\n");
  ASSERT_TRUE(run.sim);
  write_all(run.conn.get(), frame('s'));
  EXPECT_EQ(frame('s', "last"), read_for(run.conn.get(), 10));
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
        bad_file_case{"TraceLine", "--replay",
                      "0.000001 > o 0\n0.000002 < y 2 ok\n0.000003 < y 3 ok\n",
                      "3: payload of 2 bytes where the length says 3"}),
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

// A command other than the trace's is reported, and the trace goes on; the
// recorded gaps are kept at speed 1.
TEST(Replay, ReportsADifferentCommandAndKeepsTheGaps) {
  temp_path trace;
  write_file(trace.path(),
             "0.000100 > o 23 my_session \"my comment\"\n0.000200 < y 10 my_session\n"
             "0.100000 > s 0\n0.400000 < s 4 idle\n0.500000 > q 0\n0.500100 < closed\n");
  std::string address;
  auto replay = start_simulator(address, {"--replay", trace.path()});
  ASSERT_TRUE(replay);
  const auto start = clock_type::now();
  const std::string out = client_session(address, {}, {"-c", "g 7"});
  EXPECT_GE(clock_type::now() - start, 300ms);
  EXPECT_NE(std::string::npos, out.find("The state is return['s']: idle\n")) << out;
  EXPECT_TRUE(replay->err().wait_for(
      "controller_sim: replay: expected > s 0, received > g 1 7\n"));
  kill(replay->pid(), SIGINT);
}

}  // namespace
