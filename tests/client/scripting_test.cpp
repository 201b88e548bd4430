// The scripting aids: one-shot commands (-c), the frame trace (--trace) and
// the JSON output (--json), the real client against a fake controller.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "command_rule.h"
#include "named_cases.h"
#include "test_support.h"
#include "vq_frame_trace.h"
#include "vq_tamsil_output.h"

using namespace vqtest;
using namespace std::string_literals;

namespace {

// A run id: a UUID of version 4 in lower-case hex.
const std::string uuid_pattern =
    R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})";

using vqtest::PrintTo;

const std::string session_end =
    "Command : finished thread 1\nfinished thread 0\nwe are finished!\n";

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What a run that sends one command and then q left on its outputs.
struct one_command_output {
  std::string out, err;
};

// A run that sends one command and then q: the session opened, the
// command's frame received, the answer sent, q received, and status 0 at
// the close. Fails (fatally) where the client sends other bytes.
void run_one_command(const std::vector<std::string> &options, const bytes &command,
                     const bytes &answer, one_command_output &output) {
  client_run run(options);
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  ASSERT_EQ(command, run.ctl.receive(command.size()));
  run.ctl.send(answer);
  ASSERT_EQ(frame('q'), run.ctl.receive(5));
  EXPECT_EQ(exit_ok, run.end_by_close());
  output = {run.client.out().text(), run.client.err().text()};
}

// ---- One-shot commands ------------------------------------------------------

struct command_case {
  const char *name = "";
  std::vector<std::string> lines;  // each given with -c; none of them waits
};

class OneShot : public testing::TestWithParam<command_case> {};

// The lines become the frames that typing them would send, then q; standard
// input, left open and holding a command, is never read.
TEST_P(OneShot, LinesAreSentAsIfTypedThenTheSessionEnds) {
  const command_case &c = GetParam();
  std::vector<std::string> options;
  std::string typed;
  for (const std::string &line : c.lines) {
    options.insert(options.end(), {"-c", line});
    typed += line + "\n";
  }
  client_run run(options);
  run.client.write_stdin("s\n");
  bytes expected = open_session;
  const input_frames model = frames_for_input(typed);
  for (const bytes &f : model.frames) expected += f;
  ASSERT_TRUE(run.ctl.accept_client());
  EXPECT_EQ(expected, run.ctl.receive(expected.size()));
  EXPECT_TRUE(run.ctl.sends_nothing_more(200ms));
  EXPECT_TRUE(run.client.out().wait_for("finished thread 1\n"));
  EXPECT_EQ(model.refused ? exit_usage : exit_ok, run.end_by_close());
  EXPECT_TRUE(run.client.out().text().ends_with(session_end)) << run.client.out().text();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, OneShot,
    testing::Values(
        command_case{.name = "CommandsWithoutWait", .lines = {"e 1 +", "e 2 -"}},
        command_case{.name = "QuitEndsTheLines", .lines = {"e 1 +", "q", "e 2 -"}},
        command_case{.name = "HelpAndEmptyLinesSendNothing",
                     .lines = {"h", "", "H x", "e 9 z"}},
        command_case{.name = "LongLineIsRefusedAndEndsTheLines",
                     .lines = {"e 1 +", "e " + std::string(3080, 'e'), "e 2 -"}},
        command_case{.name = "NewlineInsideALineStartsAnother",
                     .lines = {"e 1 +\ne 2 -"}}),
    by_name);

// -f FILE runs its lines as if typed: comment and blank lines send nothing
// but are counted as lines read, so the JSON command numbers are line numbers.
TEST(CommandFile, RunsItsLinesSkippingComments) {
  temp_path file;
  FILE *p_file = fopen(file.path().c_str(), "w");
  ASSERT_NE(nullptr, p_file);
  fputs("# a time-lapse\ne 1 +\n\n   # a pause\ne 2 -\r\n", p_file);
  fclose(p_file);
  client_run run({"--json", "-f", file.path()});
  run.client.write_stdin("s\n");  // standard input is not read
  ASSERT_TRUE(run.ctl.accept_client());
  const bytes expected =
      open_session + frame('e', "1 +") + frame('e', "2 -") + frame('q');
  EXPECT_EQ(expected, run.ctl.receive(expected.size()));
  EXPECT_EQ(exit_ok, run.end_by_close());
  const std::string out = run.client.out().text();
  EXPECT_NE(std::string::npos, out.find("\"length\":3,\"command\":2,\"payload\":\"1 +\""))
      << out;
  EXPECT_NE(std::string::npos, out.find("\"length\":3,\"command\":5,\"payload\":\"2 -\""))
      << out;
}

// One command given by -c, its answer, and the records that must stand in
// the --json output.
struct json_record_case {
  const char *name;
  std::vector<std::string> options;  // --json and -c LINE among them
  bytes command;                     // the command's frame
  bytes answer;                      // the controller's frames for it
  std::vector<std::string> records;  // standard output holds each
};

const json_record_case json_record_cases[] = {
    // --json-binary hex: a reader handles one field for rows, whatever bytes
    // they hold; text-typed replies keep payload.
    {"HexForRowsTextForReplies",
     {"--json", "--json-binary", "hex", "-c", "i"},
     frame('i'),
     frame('h', "img") + frame('R', "abc") + frame('r', "1 row"),
     {"\"type\":\"R\",\"type_code\":82,\"length\":3,\"command\":1,\"payload_hex\":\"616263\"}",
      "\"payload\":\"img\"}", "\"payload\":\"1 row\",\"ends_wait\":true}"}},
    // A busy frame holds the open wait, and its record says so.
    {"BusyFrameHoldsTheWait",
     {"--json", "-c", "z ctl 5"},
     frame('z', "ctl 5"),
     frame('I', "moving") + frame('s', "there"),
     {"\"payload\":\"moving\",\"holds\":true}\n",
      "\"payload\":\"there\",\"ends_wait\":true}\n"}},
};

class JsonRecords : public testing::TestWithParam<json_record_case> {};

TEST_P(JsonRecords, StandForTheExchange) {
  const json_record_case &c = GetParam();
  one_command_output run;
  ASSERT_NO_FATAL_FAILURE(run_one_command(c.options, c.command, c.answer, run));
  for (const std::string &record : c.records)
    EXPECT_NE(std::string::npos, run.out.find(record)) << record << " in:\n" << run.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonRecords, testing::ValuesIn(json_record_cases),
                         by_name);

// Which command a frame is counted to: the answer to q belongs to none (q
// opens no wait), and a busy frame after an answered command to none either.
TEST(Json, FramesOutsideAWaitBelongToNoCommand) {
  client_run run({"--json"});
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  ASSERT_TRUE(run.client.out().wait_for("{\"ready\":0}\n"));
  run.client.write_stdin("s\n");
  ASSERT_EQ(frame('s'), run.ctl.receive(5));
  run.ctl.send(frame('s', "idle"));
  ASSERT_TRUE(run.client.out().wait_for("{\"ready\":1}\n"));
  run.ctl.send(frame('I', "late busy"));
  ASSERT_TRUE(run.client.out().wait_for("\"late busy\"}\n"));
  // The busy frame held a wait that no command opened: what follows is still
  // nobody's, not the answered command's.
  run.ctl.send(frame('g', "after busy"));
  ASSERT_TRUE(run.client.out().wait_for("\"after busy\""));
  run.client.write_stdin("q\n");
  ASSERT_EQ(frame('q'), run.ctl.receive(5));
  run.ctl.send(frame('s', "bye"));
  EXPECT_EQ(exit_ok, run.client.wait_exit());
  const std::string out = run.client.out().text();
  EXPECT_NE(std::string::npos, out.find("\"command\":null,\"payload\":\"late busy\"}\n"))
      << out;
  EXPECT_NE(std::string::npos, out.find("\"command\":null,\"payload\":\"bye\"}\n"))
      << out;
  EXPECT_NE(std::string::npos, out.find("\"command\":null,\"payload\":\"after busy\""))
      << out;
}

// The end record names the ending: a refused line, a connection that never
// came up.
TEST(Json, EndRecordNamesTheEnding) {
  {
    client_run run({"--json", "-c", "e " + std::string(3080, 'e')});
    ASSERT_TRUE(run.ctl.accept_client());
    ASSERT_EQ(open_session + frame('q'), run.ctl.receive(open_session.size() + 5));
    EXPECT_EQ(exit_usage, run.end_by_close());
    EXPECT_TRUE(run.client.out().text().ends_with(
        "\"end\":\"line_refused\",\"exit_status\":2"
        ",\"reconnects\":0,\"unanswered\":0,\"cut_images\":0}\n"))
        << run.client.out().text();
  }
  std::string address;
  fd_guard reserved = reserve_refusing_address(address);
  child_process client({client_path, "--json", address});
  EXPECT_EQ(exit_no_connection, client.wait_exit());
  EXPECT_TRUE(client.out().text().ends_with(
      "\"end\":\"no_connection\",\"exit_status\":1"
      ",\"reconnects\":0,\"unanswered\":0,\"cut_images\":0}\n"))
      << client.out().text();
}

// Standard input's edges: a last line without its newline keeps a carriage
// return at its end; a long line that arrives in many small pieces is
// measured whole.
TEST(StandardInput, UnterminatedLastLineKeepsItsCarriageReturn) {
  client_run run;
  run.open();
  run.client.write_stdin("e 1\r");
  run.client.close_stdin();
  EXPECT_EQ(frame('e', "1\r") + frame('q'), run.ctl.receive(5 + 2 + 5));
  EXPECT_EQ(exit_ok, run.end_by_close());
}

TEST(StandardInput, LongLineInSmallPiecesIsMeasuredWhole) {
  client_run run;
  run.open();
  const std::string line = "e " + std::string(29998, 'x');
  for (size_t at = 0; at < line.size(); at += 100)
    run.client.write_stdin(line.substr(at, 100));
  run.client.write_stdin("\n");
  EXPECT_TRUE(run.client.err().wait_for("command line of 30000 bytes refused"))
      << run.client.err().text();
  EXPECT_EQ(frame('q'), run.ctl.receive(5));
  EXPECT_EQ(exit_usage, run.end_by_close());
}

TEST(CommandFile, ThatCannotBeReadIsAUsageError) {
  child_process client({client_path, "-f", "/nonexistent/commands", "127.0.0.1"});
  EXPECT_EQ(exit_usage, client.wait_exit());
  EXPECT_NE(
      std::string::npos,
      client.err().text().find("cannot read the command file '/nonexistent/commands'"));
}

// --echo: a log of a piped session shows each command after its prompt and
// each reply on a line of its own; the end of input shows as an empty line.
TEST(Echo, ShowsEachCommandAfterItsPrompt) {
  client_run run({"--echo"});
  run.open();
  run.client.write_stdin("s\nh\ne 3 +\n");
  ASSERT_EQ(frame('s'), run.ctl.receive(5));
  run.ctl.send(frame('s', "idle"));
  ASSERT_EQ(frame('e', "3 +"), run.ctl.receive(8));
  run.client.close_stdin();
  ASSERT_EQ(frame('q'), run.ctl.receive(5));
  EXPECT_EQ(exit_ok, run.end_by_close());
  const std::string out = run.client.out().text();
  EXPECT_NE(
      std::string::npos,
      out.find("Command : s\nThe state is return['s']: idle\nCommand : h\na {light"))
      << out;
  EXPECT_TRUE(out.ends_with("Command : e 3 +\nCommand : \nfinished thread 1\n" +
                            session_end.substr(session_end.find("finished thread 0"))))
      << out;
}

// --quiet: an orderly session prints its prompts and replies and nothing of
// its own (no greeting, no end lines, no report of the close that answers
// q); a close before q is still reported.
TEST(Quiet, LeavesOutTheSessionsOwnLinesOnly) {
  one_command_output state, image;
  ASSERT_NO_FATAL_FAILURE(
      run_one_command({"-q", "-c", "s"}, frame('s'), frame('s', "idle"), state));
  EXPECT_EQ("Command : The state is return['s']: idle\nCommand : ", state.out);
  EXPECT_EQ("", state.err);
  // An image: its header's and its last row's lines, no row progress.
  bytes rows = frame('h', "4x100");
  for (int row = 0; row < 100; row++) rows += frame('R', bytes(4, 'x'));
  ASSERT_NO_FATAL_FAILURE(run_one_command({"-q", "-c", "i"}, frame('i'),
                                          rows + frame('r', "100 rows"), image));
  EXPECT_EQ(
      "Command : Got an image header return['h']: 4x100!\n"
      "Got last line of image data return['r']: 100 rows (row_ctr = 100)\n"
      "Command : ",
      image.out);
  client_run lost({"--quiet"});
  lost.open();
  EXPECT_EQ(exit_lost, lost.end_by_close());
  EXPECT_TRUE(
      lost.client.err().text().starts_with("Connection in read_sock closed!: Success\n"))
      << lost.client.err().text();
}

// The end of the connection that answers q, with and without --quiet: only
// an orderly close is left unsaid, and only with --quiet.
struct end_after_quit_case {
  const char *name;
  std::vector<std::string> options;
  bool reset;        // the controller resets the connection instead of closing it
  const char *told;  // standard error starts with this
};

const end_after_quit_case end_after_quit_cases[] = {
    {"QuietClose", {"-q"}, false, ""},
    {"Close", {}, false, "Connection in read_sock closed!: Success\n"},
    {"QuietReset", {"-q"}, true, "Read in read_sock failed!: Connection reset by peer\n"},
    {"Reset", {}, true, "Read in read_sock failed!: Connection reset by peer\n"},
};

class EndAfterQuit : public testing::TestWithParam<end_after_quit_case> {};

TEST_P(EndAfterQuit, IsToldUnlessQuietAndOrderly) {
  const end_after_quit_case &c = GetParam();
  std::vector<std::string> options = c.options;
  options.insert(options.end(), {"-c", "s"});
  client_run run(options);
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  ASSERT_EQ(frame('s'), run.ctl.receive(5));
  run.ctl.send(frame('s', "idle"));
  ASSERT_EQ(frame('q'), run.ctl.receive(5));
  if (c.reset) {
    const struct linger at_once = {1, 0};
    ASSERT_EQ(0, setsockopt(run.ctl.connection(), SOL_SOCKET, SO_LINGER, &at_once,
                            sizeof at_once));
  }
  EXPECT_EQ(exit_ok, run.end_by_close());
  const std::string err = run.client.err().text();
  if (*c.told == '\0')
    EXPECT_EQ("", err);
  else
    EXPECT_TRUE(err.starts_with(c.told)) << err;
}

INSTANTIATE_TEST_SUITE_P(Cases, EndAfterQuit, testing::ValuesIn(end_after_quit_cases),
                         by_name);

// An ISO-8601 UTC time with ms at text[at], as ms since the epoch; -1 when
// there is none.
int64_t utc_ms_at(const std::string &text, size_t at) {
  struct tm parts = {};
  int ms = 0;
  if (sscanf(text.c_str() + at, "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &parts.tm_year,
             &parts.tm_mon, &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec,
             &ms) != 7)
    return -1;
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&parts)) * 1000 + ms;
}

int64_t wall_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --timestamps stamps the start of each line only: a write that continues
// a line (a long line reaches standard error in two) gets no stamp. In a
// child process, whose standard error is a pipe.
TEST(Timestamps, AWriteThatContinuesALineIsNotStamped) {
  int err[2];
  ASSERT_EQ(0, pipe(err));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(err[1], STDERR_FILENO);
    close(err[0]);
    close(err[1]);
    if (!vq_output::stamp_standard_error()) _exit(2);
    fputs("first half, ", stderr);
    fflush(stderr);  // a write that ends inside the line
    fputs("second half\nnext line\n", stderr);
    fflush(stderr);
    _exit(0);
  }
  close(err[1]);
  const std::string text = read_to_end(err[0]);
  close(err[0]);
  int status = -1;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ(0, status);
  const std::vector<std::string> lines = split_lines(text);
  ASSERT_EQ(2u, lines.size()) << text;
  EXPECT_GE(utc_ms_at(lines[0], 0), 0) << text;
  EXPECT_EQ(" first half, second half", lines[0].substr(24)) << text;
  EXPECT_GE(utc_ms_at(lines[1], 0), 0) << text;
  EXPECT_EQ(" next line", lines[1].substr(24)) << text;
}

// --timestamps: every line on standard error begins with the UTC time, and
// every JSON record carries it as "wall", each within the run's span;
// standard output's reply lines stay as they are.
TEST(Timestamps, StampStandardErrorAndEveryJsonRecord) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "plain");
    const int64_t began = wall_now_ms();
    std::vector<std::string> options = {"--timestamps", "-c", "s"};
    if (json) options.push_back("--json");
    client_run run(options);
    ASSERT_TRUE(run.ctl.accept_client());
    ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
    ASSERT_EQ(frame('s'), run.ctl.receive(5));
    run.ctl.close_connection();  // lost: lines on standard error
    EXPECT_EQ(exit_lost, run.client.wait_exit());
    const int64_t ended = wall_now_ms() + 1;
    const std::vector<std::string> err = split_lines(run.client.err().text());
    ASSERT_GE(err.size(), 2u) << run.client.err().text();
    for (const std::string &line : err) {
      const int64_t at = utc_ms_at(line, 0);
      EXPECT_TRUE(at >= began - 1 && at <= ended && line[24] == ' ') << line;
    }
    const std::string out = run.client.out().text();
    if (!json) {
      EXPECT_NE(std::string::npos, out.find("\nCommand : ")) << out;
      continue;
    }
    for (const std::string &line : split_lines(out)) {
      const size_t wall = line.find("\"wall\":\"");
      ASSERT_NE(std::string::npos, wall) << line;
      const int64_t at = utc_ms_at(line, wall + 8);
      EXPECT_TRUE(at >= began - 1 && at <= ended) << line;
      EXPECT_TRUE(line.ends_with("\"}")) << line;
    }
  }
}

// --timestamps reaches --finish-stack's lines too.
TEST(Timestamps, StampFinishStacksLines) {
  temp_dir dir;
  const int64_t began = wall_now_ms();
  child_process finish(
      {client_path, "--timestamps", "--finish-stack", dir.path() + "/missing.tif"});
  EXPECT_EQ(exit_usage, finish.wait_exit());
  const int64_t ended = wall_now_ms() + 1;
  const std::string err = finish.err().text();
  const int64_t at = utc_ms_at(err, 0);
  EXPECT_TRUE(at >= began - 1 && at <= ended) << err;
  EXPECT_EQ(24u, err.find(" vq_tamsil_external: cannot finish the stack '")) << err;
}

// Comment and blank lines of -f send nothing and get no prompt of their own.
TEST(CommandFile, LinesThatSendNothingGetNoPrompt) {
  temp_dir dir;
  const std::string file = dir.path() + "/commented.txt";
  FILE *p_file = fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, p_file);
  fputs("# one\n\n  # two\ns\n# three\n", p_file);
  fclose(p_file);
  one_command_output run;
  ASSERT_NO_FATAL_FAILURE(
      run_one_command({"-f", file}, frame('s'), frame('s', "idle"), run));
  EXPECT_NE(std::string::npos,
            run.out.find("\nCommand : The state is return['s']: idle\nCommand : "))
      << run.out;
  EXPECT_EQ(std::string::npos, run.out.find("Command : Command : ")) << run.out;
}

// --stop-on-error: the first E ends the session as the end of input does:
// no later line goes out (also after an e, which waits for nothing), q does,
// one line names the error, and the status is 7. By -c, by -f and by a pipe.
TEST(StopOnError, NoLineAfterTheFirstE) {
  const std::vector<std::string> lines = {"s", "e 3 +", "z stage 10", "s"};
  temp_dir dir;
  const std::string file = dir.path() + "/moves.txt";
  FILE *p_file = fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, p_file);
  for (const std::string &line : lines) fprintf(p_file, "%s\n", line.c_str());
  fclose(p_file);
  for (const char *p_mode : {"-c", "-f", "pipe"}) {
    SCOPED_TRACE(p_mode);
    std::vector<std::string> options = {"--stop-on-error"};
    if (std::string(p_mode) == "-c")
      for (const std::string &line : lines) options.insert(options.end(), {"-c", line});
    if (std::string(p_mode) == "-f") options.insert(options.end(), {"-f", file});
    client_run run(options);
    ASSERT_TRUE(run.ctl.accept_client());
    ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
    if (std::string(p_mode) == "pipe") {
      run.client.write_stdin("s\ne 3 +\nz stage 10\ns\n");
      run.client.close_stdin();
    }
    ASSERT_EQ(frame('s'), run.ctl.receive(5));
    run.ctl.send(frame('s', "idle"));
    ASSERT_EQ(frame('e', "3 +"), run.ctl.receive(8));
    run.ctl.send(frame('E', "pin 3: electrode shorted"));
    EXPECT_EQ(frame('q'), run.ctl.receive(5));  // not the z move
    EXPECT_EQ(7, run.end_by_close());
    EXPECT_NE(std::string::npos,
              run.client.err().text().find(
                  "the controller answered E after command 2 'e 3 +': pin 3: electrode "
                  "shorted; no later line is sent\n"))
        << run.client.err().text();
  }
}

// --stop-on-error and the E frames that do not stop a session: the first
// E's text is the one named, and an E after q ends nothing more.
struct stop_on_error_case {
  const char *name;
  bytes reply_to_s;  // the controller's answer to the line s
  bytes reply_to_q;  // its answer to the q that follows, before its close
  int status;
  std::string named;  // standard error names this error; "": none
};

const stop_on_error_case stop_on_error_cases[] = {
    {"TheFirstOfTwoErrorsIsNamed",
     frame('E', "pin 3: shorted") + frame('E', "pin 4: open"), "", 7,
     "after command 1 's': pin 3: shorted; no later line is sent\n"},
    {"AnErrorAfterQuitIsNoStop", frame('s', "idle"), frame('E', "not ready"), exit_ok,
     ""},
};

class StopOnErrorFrames : public testing::TestWithParam<stop_on_error_case> {};

TEST_P(StopOnErrorFrames, EndTheSessionAsTheirOrderSays) {
  const stop_on_error_case &c = GetParam();
  client_run run({"--stop-on-error", "-c", "s", "-c", "g 1"});
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  ASSERT_EQ(frame('s'), run.ctl.receive(5));
  run.ctl.send(c.reply_to_s);
  if (c.named.empty()) {
    ASSERT_EQ(frame('g', "1"), run.ctl.receive(6));
    run.ctl.send(frame('g', "1=882"));
  }
  ASSERT_EQ(frame('q'), run.ctl.receive(5));
  if (!c.reply_to_q.empty()) run.ctl.send(c.reply_to_q);
  EXPECT_EQ(c.status, run.end_by_close());
  const std::string err = run.client.err().text();
  if (c.named.empty())
    EXPECT_EQ(std::string::npos, err.find("answered E")) << err;
  else
    EXPECT_NE(std::string::npos, err.find(c.named)) << err;
}

INSTANTIATE_TEST_SUITE_P(Cases, StopOnErrorFrames, testing::ValuesIn(stop_on_error_cases),
                         by_name);

// Each line waits for its reply, as when typed.
TEST(OneShot, EachLineWaitsForItsReply) {
  client_run run({"-c", "s", "--command=g 1 2"});
  run.open();
  EXPECT_EQ(frame('s'), run.ctl.receive(5));
  EXPECT_TRUE(run.console_waits(300ms));
  run.ctl.send(frame('s', "idle"));
  EXPECT_EQ(frame('g', "1 2"), run.ctl.receive(8));
  run.ctl.send(frame('g', "1=5, 2=7"));
  EXPECT_EQ(frame('q'), run.ctl.receive(5));
  EXPECT_EQ(exit_ok, run.end_by_close());
  EXPECT_EQ(
      "... Datenempfang \nCommand : The state is return['s']: idle\n"
      "Command : return['g']: 1=5, 2=7\n" +
          session_end,
      run.client.out().text());
}

// ---- The trace --------------------------------------------------------------

// The documented escapes, written out independently of the client.
std::string escaped(const bytes &raw) {
  std::string out;
  for (const unsigned char c : raw) {
    char hex[8];
    snprintf(hex, sizeof hex, "\\x%02x", c);
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c >= 0x20 && c <= 0x7e)
      out += static_cast<char>(c);
    else
      out += hex;
  }
  return out;
}

bytes every_byte_value() {
  bytes all;
  for (int b = 0; b < 256; b++) all += static_cast<char>(b);
  return all;
}

// Splits "SECONDS REST" and checks the time's form; returns REST.
std::string after_time(const std::string &line, double &seconds) {
  static const std::regex stamped(R"(^(\d+\.\d{6}) (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, stamped)) {
    ADD_FAILURE() << "no time at the start of: " << line;
    return line;
  }
  seconds = std::stod(m[1].str());
  return m[2].str();
}

// A session's trace: both directions, in order, with rising times and every
// byte of the payloads recoverable.
TEST(Trace, RecordsEachFrameInBothDirections) {
  temp_path trace;
  client_run run({"--trace", trace.path(), "-c", "g 1"});
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  run.ctl.send(frame('y', "my_session"));
  ASSERT_EQ(frame('g', "1"), run.ctl.receive(6));
  const bytes all = every_byte_value();
  run.ctl.send(frame('g', all));
  ASSERT_EQ(frame('q'), run.ctl.receive(5));
  EXPECT_EQ(exit_ok, run.end_by_close());

  const std::vector<std::string> expected = {"> o 23 my_session \"my comment\"",
                                             "< y 10 my_session",
                                             "> g 1 1",
                                             "< g 256 " + escaped(all),
                                             "> q 0",
                                             "< closed"};
  std::vector<std::string> lines = split_lines(trace.contents());
  // The first line: when the times start, in UTC, and which client wrote it.
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(0\.\d{6} start \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )"
                           R"(vq_tamsil_external \S+ run=)" +
                           uuid_pattern)))
      << lines[0];
  lines.erase(lines.begin());
  ASSERT_EQ(expected.size(), lines.size()) << trace.contents();
  double last = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    double seconds = 0;
    EXPECT_EQ(expected[i], after_time(lines[i], seconds));
    EXPECT_LE(last, seconds) << lines[i];
    last = seconds;
  }
  vq_record::trace_entry entry;
  std::string error;
  ASSERT_TRUE(vq_record::parse_trace_line(lines[3], entry, error)) << error;
  EXPECT_EQ(all, entry.payload);  // read back as the simulator reads it
}

// --json-binary summary and --trace-binary summary: an image cut by the next
// header has its record before that header's, one its r completes after the
// r's, one the connection's end cuts at the close; no row has one.
TEST(Summary, EachImageEndsOnceInTheJsonLinesAndTheTrace) {
  temp_path trace;
  client_run run({"--json", "--json-binary", "summary", "--trace", trace.path(),
                  "--trace-binary", "summary"});
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  ASSERT_TRUE(run.client.out().wait_for("{\"ready\":0}"));
  run.client.write_stdin("i\n");
  ASSERT_EQ(frame('i'), run.ctl.receive(5));
  run.ctl.send(frame('h', "a") + frame('R', "ab") + frame('R', "cde") + frame('h', "b") +
               frame('R', "x") + frame('r', "1 row") + frame('h', "c") +
               frame('R', "yz"));
  ASSERT_TRUE(run.client.out().wait_for("{\"ready\":1}"));
  EXPECT_EQ(exit_lost, run.end_by_close());

  std::vector<std::string> records;  // the received frames' types, the summaries
  for (const std::string &line : split_lines(run.client.out().text())) {
    const size_t image = line.find("\"image_summary\":");
    if (image != std::string::npos) records.push_back(line.substr(image));
    if (line.find("\"dir\":\"<\"") != std::string::npos)
      records.push_back(line.substr(line.find("\"type\":"), 10));
  }
  const std::vector<std::string> expected = {
      "\"type\":\"h\"",
      "\"image_summary\":1,\"header\":\"a\",\"rows\":2,\"bytes\":5,\"partial\":true,"
      "\"crc32\":\"8587d865\"}",
      "\"type\":\"h\"",
      "\"type\":\"r\"",
      "\"image_summary\":2,\"header\":\"b\",\"rows\":1,\"bytes\":1,\"partial\":false,"
      "\"crc32\":\"8cdc1683\"}",
      "\"type\":\"h\"",
      "\"image_summary\":3,\"header\":\"c\",\"rows\":1,\"bytes\":2,\"partial\":true,"
      "\"crc32\":\"0ff44862\"}"};
  EXPECT_EQ(expected, records) << run.client.out().text();

  std::vector<std::string> lines;
  for (const std::string &line : split_lines(trace.contents())) {
    double seconds = 0;
    if (line.find(" < ") != std::string::npos) lines.push_back(after_time(line, seconds));
  }
  const std::vector<std::string> trace_expected = {"< h 1 a",
                                                   "< image 2 5 partial 8587d865 a",
                                                   "< h 1 b",
                                                   "< r 5 1 row",
                                                   "< image 1 1 whole 8cdc1683 b",
                                                   "< h 1 c",
                                                   "< image 1 2 partial 0ff44862 c",
                                                   "< closed"};
  EXPECT_EQ(trace_expected, lines) << trace.contents();
}

// The JSON lines decoded by a strict parser, one line per record (see
// json_lines.py); received_only keeps the frames received and the end.
std::string decoded_json(const std::string &text, bool received_only) {
  std::vector<std::string> argv = {VQ_PYTHON3, VQ_JSON_DECODER};
  if (received_only) argv.push_back("--received");
  child_process decoder(argv);
  decoder.write_stdin(text);
  decoder.close_stdin();
  EXPECT_EQ(0, decoder.wait_exit()) << decoder.err().text();
  return decoder.out().text();
}

// ---- How the stream ended, in the trace and in the JSON lines -----------------

struct stream_end_case {
  const char *name = "";
  bytes wire;  // the controller sends this after the session frame, then closes
  std::vector<std::string> trace_end;  // the trace's last lines, after their times
  std::string json_before;             // the decoded JSON line before the end, if any
};

class StreamEnd : public testing::TestWithParam<stream_end_case> {};

TEST_P(StreamEnd, ShowsInTheTraceAndTheRunIsLost) {
  const stream_end_case &c = GetParam();
  temp_path trace;
  temp_path json;
  client_run run({"--trace", trace.path(), "--json"});
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  run.ctl.send(c.wire);
  EXPECT_EQ(exit_lost, run.end_by_close());
  const std::vector<std::string> lines = split_lines(trace.contents());
  ASSERT_LE(c.trace_end.size() + 1, lines.size()) << trace.contents();
  std::vector<std::string> end;
  double seconds = 0;
  for (size_t i = lines.size() - c.trace_end.size(); i < lines.size(); i++)
    end.push_back(after_time(lines[i], seconds));
  EXPECT_EQ(c.trace_end, end);

  EXPECT_EQ(c.json_before + "end lost 3\n", decoded_json(run.client.out().text(), true));
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, StreamEnd,
    testing::Values(stream_end_case{.name = "BetweenFrames", .trace_end = {"< closed"}},
                    stream_end_case{.name = "InsideTheLengthField",
                                    .wire = "\0\0"s,
                                    .trace_end = {"< cut 2 \\x00\\x00"}},
                    stream_end_case{
                        .name = "InsideThePayload",
                        .wire = length_field(11) + "Rabc",
                        // handed on as a frame; the next read finds the close
                        .trace_end = {"< cut 8 \\x00\\x00\\x00\\x0bRabc", "< closed"},
                        .json_before = "frame 82 10 1 616263\n"},
                    stream_end_case{.name = "LengthFieldZero",
                                    .wire = length_field(0) + "Rabc",
                                    .trace_end = {"< bad-length 0x00000000"}},
                    stream_end_case{.name = "LengthFieldTopBitSet",
                                    .wire = length_field(0x80000005u) + "Rabc",
                                    .trace_end = {"< bad-length 0x80000005"}}),
    by_name);

// ---- JSON ---------------------------------------------------------------------

struct payload_case {
  const char *name;
  unsigned char type;
  bytes payload;
};

const payload_case json_payloads[] = {
    {"Text", 'S', "plain text"},
    {"Nul", 'S', "a\0b"s},
    {"ControlBytes", 'S', "\x01\x08\x09\x0a\x0c\x0d\x1f\x7f"},
    {"QuotesAndBackslashes", 'S', "\"quoted\" \\ back\\slash \\u0041"},
    {"ValidUtf8", 'S', "\xc2\xb5 \xe2\x82\xac \xf0\x9d\x84\x9e"},
    {"InvalidUtf8", 'S', "\xff\xfe"},
    {"OverlongUtf8", 'S', "\xc0\xaf"},
    {"Surrogate", 'S', "\xed\xa0\x80"},
    {"CutUtf8Sequence", 'S', "ok \xe2\x82"},
    {"EveryByteValue", 'S', every_byte_value()},
    {"TextRow", 'R', std::string(VQ_MAX_PAYLOAD, 'A')},
    {"BinaryRow", 'R',
     [] {
       bytes row;
       for (int i = 0; i < VQ_MAX_PAYLOAD; i++) row += static_cast<char>(i * 7);
       return row;
     }()},
    {"EmptyPayload", 'S', ""},
    {"TypeOutsideAscii", 0xe9, "x"},
};

std::string hex_of(const bytes &raw) {
  std::string out;
  char pair[4];
  for (const unsigned char c : raw) {
    snprintf(pair, sizeof pair, "%02x", c);
    out += pair;
  }
  return out;
}

// Every payload decodes with a strict JSON parser to exactly its bytes; the
// output holds nothing but JSON lines, the last of them the end.
TEST(Json, EveryPayloadDecodesToItsBytes) {
  client_run run({"--json"});
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  std::string expected;
  for (const payload_case &c : json_payloads) {
    run.ctl.send(frame(c.type, c.payload));
    expected += "frame " + std::to_string(c.type) + " " +
                std::to_string(c.payload.size()) + " 0 " + hex_of(c.payload) + "\n";
  }
  ASSERT_TRUE(run.client.out().wait_for("\"type_code\":233", 5s));
  EXPECT_EQ(exit_lost, run.end_by_close());
  EXPECT_EQ(expected + "end lost 3\n", decoded_json(run.client.out().text(), true));
}

// A scripted session: no prompts, help or end lines; each frame in either
// direction with the command whose wait was open, a ready record before each
// line is read, and the end with its status.
TEST(Json, ScriptedSessionHasItsRecords) {
  one_command_output run;
  ASSERT_NO_FATAL_FAILURE(run_one_command({"--json", "-c", "h", "-c", "s"}, frame('s'),
                                          frame('s', "idle"), run));
  const std::string &out = run.out;
  std::vector<std::string> lines = split_lines(out);
  ASSERT_EQ(9u, lines.size()) << out;
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          R"(\{"start":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","version":"[^"]+",)"
          R"("run":")" +
          uuid_pattern + R"("\})")))
      << lines[0];
  lines.erase(lines.begin());
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          R"(\{"time":\d+\.\d{6},"dir":">","type":"o","type_code":111,"length":23,)"
          R"("command":null,"payload":"my_session \\"my comment\\""\})")))
      << lines[0];
  EXPECT_EQ("{\"ready\":0}", lines[1]);
  EXPECT_EQ("{\"ready\":1}", lines[2]);  // h read, nothing sent
  EXPECT_TRUE(lines[4].ends_with(
      R"(,"dir":"<","type":"s","type_code":115,"length":4,"command":2,"payload":"idle",)"
      R"("ends_wait":true})"))
      << lines[4];
  EXPECT_TRUE(std::regex_match(
      lines[7],
      std::regex(R"(\{"time":\d+\.\d{6},"whole_images":0,"errors":0,"end":"ended",)"
                 R"("exit_status":0,"reconnects":0,"unanswered":0,"cut_images":0\})")))
      << lines[7];
  EXPECT_EQ("frame > 111 23 0 " + hex_of("my_session \"my comment\"") +
                " null\nready 0\nready 1\nframe > 115 0 0  2\nframe < 115 4 0 " +
                hex_of("idle") + " 2 ends\nready 2\nframe > 113 0 0  3\nend ended 0\n",
            decoded_json(out, false));
}

// A program drives the client line by line through a pipe, writing each
// command only once the client is ready for it. The E that answers "e 3 +"
// (which opens no wait) arrives during the wait of the next command, and its
// record says so.
TEST(Json, DrivenLineByLineThroughAPipe) {
  client_run run({"--json"});
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  ASSERT_TRUE(run.client.out().wait_for("{\"ready\":0}\n"));
  run.client.write_stdin("e 3 +\n");
  ASSERT_EQ(frame('e', "3 +"), run.ctl.receive(8));
  ASSERT_TRUE(run.client.out().wait_for("{\"ready\":1}\n"));
  run.client.write_stdin("s\n");
  ASSERT_EQ(frame('s'), run.ctl.receive(5));
  run.ctl.send(frame('E', "pin 3 busy"));
  ASSERT_TRUE(run.client.out().wait_for("{\"ready\":2}\n"));
  run.ctl.send(frame('s', "idle"));  // late: no wait is open for it
  ASSERT_TRUE(run.client.out().wait_for("\"payload\":\"idle\"}\n"));
  run.client.write_stdin("q\n");
  ASSERT_EQ(frame('q'), run.ctl.receive(5));
  EXPECT_EQ(exit_ok, run.end_by_close());
  EXPECT_EQ("frame > 111 23 0 " + hex_of("my_session \"my comment\"") +
                " null\nready 0\nframe > 101 3 0 " + hex_of("3 +") +
                " 1\nready 1\nframe > 115 0 0  2\nframe < 69 10 0 " +
                hex_of("pin 3 busy") + " 2 ends\nready 2\nframe < 115 4 0 " +
                hex_of("idle") + " null\nframe > 113 0 0  3\nend ended 0\n",
            decoded_json(run.client.out().text(), false));
}

}  // namespace
