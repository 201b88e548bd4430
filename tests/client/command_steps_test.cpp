// Steps of scripted input (@ lines in -f files and -c lines) and the comment
// rule of command files: parsing as tables, refusals before connecting, the
// waits against a fake controller with exact bytes, and a night in
// miniature against the simulator.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "named_cases.h"
#include "sim_fixture.h"
#include "test_support.h"
#include "vq_command_steps.h"

using namespace vqtest;

namespace {

using vq_steps::step_kind;
using vqtest::PrintTo;

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// ---- Parsing ------------------------------------------------------------------

struct good_step {
  const char *name = "";
  std::string line;
  step_kind kind = step_kind::time;
  int64_t ms = 0, count = 0;
  unsigned char type = 0;
  int64_t within_ms = -1;
};

class GoodStep : public testing::TestWithParam<good_step> {};

TEST_P(GoodStep, Parses) {
  const good_step &c = GetParam();
  vq_steps::step s;
  std::string why;
  ASSERT_TRUE(vq_steps::parse_step(c.line, s, why)) << why;
  EXPECT_EQ(c.kind, s.kind);
  EXPECT_EQ(c.ms, s.ms);
  EXPECT_EQ(c.count, s.count);
  EXPECT_EQ(c.type, s.type);
  EXPECT_EQ(c.within_ms, s.within_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, GoodStep,
    testing::Values(good_step{.name = "Seconds", .line = "@wait 40s", .ms = 40000},
                    good_step{.name = "Milliseconds", .line = "@wait 500ms", .ms = 500},
                    good_step{.name = "Minutes", .line = "@wait 2min", .ms = 120000},
                    good_step{.name = "Fraction", .line = "@wait 1.5s", .ms = 1500},
                    good_step{.name = "CarriageReturnAndBlanks",
                              .line = "@wait\t40s  \r",
                              .ms = 40000},
                    good_step{.name = "Images",
                              .line = "@wait images 60",
                              .kind = step_kind::images,
                              .count = 60},
                    good_step{.name = "ImagesWithin",
                              .line = "@wait images 3 within 1.5min",
                              .kind = step_kind::images,
                              .count = 3,
                              .within_ms = 90000},
                    good_step{.name = "Reply",
                              .line = "@wait reply s",
                              .kind = step_kind::reply,
                              .type = 's'},
                    good_step{.name = "IdleWithin",
                              .line = "@wait idle 2s within 90s",
                              .kind = step_kind::idle,
                              .ms = 2000,
                              .within_ms = 90000}),
    [](const auto &info) { return info.param.name; });

struct bad_step {
  const char *name = "";
  std::string line;
  std::string reason;  // a part of the reason given
};

class BadStep : public testing::TestWithParam<bad_step> {};

TEST_P(BadStep, IsRefusedWithItsReason) {
  const bad_step &c = GetParam();
  vq_steps::step s;
  std::string why;
  EXPECT_FALSE(vq_steps::parse_step(c.line, s, why));
  EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, BadStep,
    testing::Values(
        bad_step{.name = "Unknown", .line = "@wat 5s", .reason = "unknown step '@wat'"},
        bad_step{.name = "MarkAlone", .line = "@", .reason = "unknown step '@'"},
        bad_step{.name = "WaitAlone", .line = "@wait", .reason = "malformed step"},
        bad_step{.name = "NoUnit", .line = "@wait 40", .reason = "bad time '40'"},
        bad_step{.name = "UnknownUnit", .line = "@wait 4h", .reason = "bad time '4h'"},
        bad_step{.name = "Zero", .line = "@wait 0s", .reason = "bad time '0s'"},
        bad_step{
            .name = "TooManyDigits", .line = "@wait 1234567890s", .reason = "bad time"},
        bad_step{
            .name = "NoImages", .line = "@wait images 0", .reason = "bad image count"},
        bad_step{.name = "ImagesNotANumber",
                 .line = "@wait images x",
                 .reason = "bad image count 'x'"},
        bad_step{.name = "ImagesMissing", .line = "@wait images", .reason = "bad time"},
        bad_step{.name = "ReplyOfTwo",
                 .line = "@wait reply ss",
                 .reason = "bad frame type 'ss'"},
        bad_step{
            .name = "IdleWithoutTime", .line = "@wait idle x", .reason = "bad time 'x'"},
        bad_step{.name = "TimeWithin",
                 .line = "@wait 5s within 10s",
                 .reason = "takes no 'within'"},
        bad_step{.name = "WithinWithoutUnit",
                 .line = "@wait images 5 within 10",
                 .reason = "bad time '10' after 'within'"},
        bad_step{.name = "WithinAlone",
                 .line = "@wait images 5 within",
                 .reason = "malformed step"},
        bad_step{.name = "TrailingWord",
                 .line = "@wait reply s now",
                 .reason = "malformed step"}),
    [](const auto &info) { return info.param.name; });

struct comment_case {
  const char *name = "";
  std::string line, kept;
};

class CommentRule : public testing::TestWithParam<comment_case> {};

TEST_P(CommentRule, KeepsTheCommand) {
  EXPECT_EQ(GetParam().kept, vq_steps::strip_comment(GetParam().line));
}

INSTANTIATE_TEST_SUITE_P(
    CommandFile, CommentRule,
    testing::Values(
        comment_case{
            .name = "AfterBlanks", .line = "z ctl 100  # focus", .kept = "z ctl 100"},
        comment_case{.name = "AfterATab", .line = "s\t# state", .kept = "s"},
        comment_case{
            .name = "AfterAStep", .line = "@wait 5s # settle", .kept = "@wait 5s"},
        comment_case{
            .name = "InQuotes", .line = "a \"laser # 1\" 5", .kept = "a \"laser # 1\" 5"},
        comment_case{.name = "AfterQuotes",
                     .line = "a \"laser # 1\" 5 # bright",
                     .kept = "a \"laser # 1\" 5"},
        comment_case{.name = "OpenQuote", .line = "a \"open # x", .kept = "a \"open # x"},
        comment_case{.name = "NoBlankBefore", .line = "x 1#2", .kept = "x 1#2"},
        comment_case{.name = "None", .line = "s", .kept = "s"}),
    [](const auto &info) { return info.param.name; });

// ---- Refused before connecting ----------------------------------------------------

struct refused_case {
  const char *name = "";
  std::vector<std::string> options;  // FILE: the command file below
  std::string file;                  // the command file's text
  std::string line;                  // the line on standard error, after the name
};

class StepRefused : public testing::TestWithParam<refused_case> {};

// A step that does not parse, or one that waits on the controller with no
// deadline, ends the client with the usage status before it connects.
TEST_P(StepRefused, BeforeConnecting) {
  const refused_case &c = GetParam();
  temp_path file;
  write_file(file.path(), c.file);
  fake_controller ctl;
  std::vector<std::string> argv = {client_path};
  for (const std::string &option : c.options)
    argv.push_back(option == "FILE" ? file.path() : option);
  argv.push_back(ctl.address());
  child_process client(argv);
  EXPECT_EQ(exit_usage, client.wait_exit());
  std::string line = c.line;
  if (const size_t at = line.find("FILE"); at != std::string::npos)
    line.replace(at, 4, file.path());
  EXPECT_NE(std::string::npos, client.err().text().find(line)) << client.err().text();
  EXPECT_NE(std::string::npos, client.err().text().find("usage: "));
  EXPECT_FALSE(ctl.accept_client(std::chrono::milliseconds(0)));  // it never connected
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StepRefused,
    testing::Values(
        refused_case{.name = "UnknownInACommand",
                     .options = {"-c", "s", "-c", "@wat 5s"},
                     .line = ": -c line 2 '@wat 5s': unknown step '@wat'"},
        refused_case{.name = "MalformedInAFileNamesItsLine",
                     .options = {"-t", "5", "-f", "FILE"},
                     .file = "# a night\ni\n\n@wait images x  # all\n",
                     .line = ": FILE line 4 '@wait images x': bad image count 'x'"},
        refused_case{.name = "NoDeadline",
                     .options = {"-c", "i", "-c", "@wait images 3"},
                     .line = ": -c line 2 '@wait images 3': a wait on the controller "
                             "needs a deadline: -t or 'within TIME'"},
        refused_case{.name = "NoDeadlineFromAFile",
                     .options = {"-f", "FILE"},
                     .file = "i\n@wait 1s\n@wait idle 2s\n",
                     .line = ": FILE line 3 '@wait idle 2s': a wait on the controller"}),
    [](const auto &info) { return info.param.name; });

// ---- Waits against a fake controller -------------------------------------------

bytes image_frames(int rows) {
  bytes wire = frame('h', "snap-shot 4x" + std::to_string(rows));
  for (int y = 0; y < rows; y++) wire += frame('R', "abcd");
  return wire + frame('r', std::to_string(rows) + " rows");
}

// A step is never sent; @wait images counts the images whole since the last
// command (the first ended i's own wait); a comment after a blank is not sent.
// The r that ends the step ends no wait of the command after it: that one
// waits for its own answer. The client on one CPU, repeated, so that the
// receiver and the console meet in every order.
TEST(StepWait, HoldsTheNextLineUntilTheImagesCame) {
  temp_path file;
  write_file(file.path(),
             "i                  # a lapse of two\n"
             "@wait images 2 within 20s\n"
             "z ctl 100  # focus\n");
  for (int round = 0; round < 5; round++) {
    client_run run({"-q", "-f", file.path()}, {.one_cpu = true});
    run.open();
    ASSERT_EQ(frame('i'), run.ctl.receive(frame('i').size()));
    run.ctl.send(image_frames(2));
    EXPECT_TRUE(run.ctl.sends_nothing_more(200ms));  // one image of two
    run.ctl.send(image_frames(3));
    EXPECT_EQ(frame('z', "ctl 100"), run.ctl.receive(frame('z', "ctl 100").size()));
    EXPECT_TRUE(run.ctl.sends_nothing_more(200ms)) << "z's wait ended by the last r";
    run.ctl.send(frame('s', "z-stage at 100"));
    EXPECT_EQ(frame('q'), run.ctl.receive(frame('q').size()));
    EXPECT_EQ(exit_ok, run.end_by_close());
  }
}

// @wait reply counts frames of its type since the last command: the
// answer to that command ends no such wait, a frame of the type does.
TEST(StepWait, ReplyOfATypeSinceTheCommand) {
  client_run run({"-q", "-t", "20", "-c", "s", "-c", "@wait reply x", "-c", "v"});
  run.open();
  ASSERT_EQ(frame('s'), run.ctl.receive(frame('s').size()));
  run.ctl.send(frame('s', "idle") + frame('l', "sensor 1: 3 readings"));
  EXPECT_TRUE(run.ctl.sends_nothing_more(300ms));
  run.ctl.send(frame('x', "xy-table position 1,2"));
  EXPECT_EQ(frame('v'), run.ctl.receive(frame('v').size()));
  run.ctl.send(frame('s', "v done"));
  EXPECT_EQ(frame('q'), run.ctl.receive(frame('q').size()));
  EXPECT_EQ(exit_ok, run.end_by_close());
}

// A step past its deadline sends no later line: the session ends as at the
// end of input (q), with the time-out's status and a line naming the step.
TEST(StepWait, PastItsDeadlineEndsTheRunWithTheTimeOutStatus) {
  client_run run({"-q", "-c", "i", "-c", "@wait images 5 within 300ms", "-c", "s"});
  run.open();
  ASSERT_EQ(frame('i'), run.ctl.receive(frame('i').size()));
  run.ctl.send(image_frames(1));
  EXPECT_EQ(frame('q'), run.ctl.receive(frame('q').size()));  // not s
  EXPECT_EQ(exit_timeout, run.end_by_close());
  EXPECT_NE(std::string::npos,
            run.client.err().text().find(
                ": line 2 '@wait images 5 within 300ms': not done within 0.3 s; no later "
                "line is sent\n"))
      << run.client.err().text();
}

// A stop signal ends a step at once: the session ends as at the end of
// input (q) instead of after the step's minute.
TEST(StepWait, AStopSignalEndsTheStepAndTheSession) {
  client_run run({"-q", "-c", "@wait 1min", "-c", "s"});
  run.open();
  EXPECT_TRUE(run.ctl.sends_nothing_more(200ms));
  kill(run.client.pid(), SIGINT);
  EXPECT_EQ(frame('q'), run.ctl.receive(frame('q').size()));  // not s
  run.ctl.close_connection();
  EXPECT_EQ(128 + SIGINT, run.client.wait_exit());
}

// Typed and piped lines keep the console's rule: an @ line is sent (type @,
// its text from the third character), and so is a # after a blank; -c lines
// have no comments either.
TEST(StepWait, PipedLinesAndCommandsKeepTheConsoleRule) {
  client_run run({"-q"});
  run.open();
  run.client.write_stdin("@wait 5s\ne 1 + # plus\n");
  EXPECT_EQ(frame('@', "ait 5s"), run.ctl.receive(frame('@', "ait 5s").size()));
  run.ctl.send(frame('s', "what?"));
  EXPECT_EQ(frame('e', "1 + # plus"), run.ctl.receive(frame('e', "1 + # plus").size()));
  run.client.close_stdin();
  EXPECT_EQ(frame('q'), run.ctl.receive(frame('q').size()));
  EXPECT_EQ(exit_ok, run.end_by_close());

  client_run commands({"-q", "-c", "e 2 - # minus"});
  commands.open();
  EXPECT_EQ(frame('e', "2 - # minus"),
            commands.ctl.receive(frame('e', "2 - # minus").size()));
  EXPECT_EQ(frame('q'), commands.ctl.receive(frame('q').size()));
  EXPECT_EQ(exit_ok, commands.end_by_close());
}

// ---- A night in miniature ---------------------------------------------------------

// A command file with comments and waits runs a lapse of 20 pages in two
// halves against the simulator, asks s in the middle of the first and gets
// its state line as the answer that ends its wait, rides out an outage
// between the halves with --reconnect (the step that waits for the next
// session's answer goes on across it) and ends 0 with 20 pages.
TEST(Night, InMiniature) {
  temp_dir dir;
  const std::string scenario = dir.path() + "/night.scn";
  write_file(scenario,
             "when i\n  timelapse 10 150\n  image 16 8\n  send g \"half over\"\n"
             "next\n  timelapse 10 50\n  image 16 8\n  send g \"lapse over\"\n"
             "when v\n  send s \"v done\"\n  outage 300\n");
  const std::string night = dir.path() + "/night.cmd";
  write_file(night,
             "# A night in miniature: 20 pages in two halves, an outage between.\n"
             "i                          # the first ten pages\n"
             "@wait images 5 within 30s  # half of them\n"
             "s                          # the state, in the middle of the lapse\n"
             "@wait reply g within 30s   # the first half is over\n"
             "v                          # answered, then the line drops\n"
             "@wait reply y within 30s   # the session's answer, reconnected\n"
             "i                          # the last ten pages\n"
             "@wait reply g within 30s\n");
  std::string address;
  auto sim = start_simulator(address, {"--scenario", scenario});
  ASSERT_TRUE(sim);
  const std::string stack = dir.path() + "/night.tif";
  child_process client(
      {client_path, "--json", "-t", "10", "--reconnect", "--reconnect-delay", "0.1",
       "--stack", stack, "-f", night, address},
      {.one_cpu = true});
  EXPECT_EQ(exit_ok, client.wait_exit()) << client.err().text();
  const std::string err = client.err().text(), out = client.out().text();
  EXPECT_NE(std::string::npos,
            out.find("{\"stack\":\"" + stack +
                     "\",\"pages\":20,\"width\":16,\"height\":8,\"partial\":0}"))
      << out;
  EXPECT_NE(std::string::npos,
            out.find("\"end\":\"ended\",\"exit_status\":0,\"reconnects\":1"))
      << out;
  EXPECT_NE(std::string::npos, err.find("reconnecting")) << err;
  // s (line 4) got the state line, which ended its wait.
  const std::string answer =
      "\"command\":4,\"payload\":\"session open, light sources off, camera idle, pumps "
      "stopped\",\"ends_wait\":true}";
  EXPECT_NE(std::string::npos, out.find(answer)) << out;
  EXPECT_EQ(std::string::npos, out.find("\"type\":\"@\"")) << out;  // no step was sent
  // The log reaches the test through a pipe: wait for both connections' last lines.
  EXPECT_TRUE(sim->err().wait_for_count("client gone: ", 2)) << sim->err().text();
  EXPECT_EQ(2u, sim->err().count("receives type 'i'"));
  EXPECT_EQ(0u, sim->err().count("receives type '@'"));
  kill(sim->pid(), SIGINT);
  EXPECT_EQ(0, sim->wait_exit());
}

}  // namespace
