// The real client program against a fake controller that expects and sends
// exact bytes on a loopback address, its standard streams on pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "client_fixture.h"
#include "test_support.h"

using namespace vqtest;

namespace {

TEST(StartUp, WithoutArgumentPrintsUsage) {
  child_process client({client_path});
  EXPECT_EQ(2, client.wait_exit());
  EXPECT_EQ("usage: " + client_path + " machine-id\n", client.out().text());
}

TEST(StartUp, UnknownHostEndsWithoutConnecting) {
  child_process client({client_path, ""});
  EXPECT_EQ(1, client.wait_exit());
  EXPECT_EQ("Error, unknown host\n", client.out().text());
}

TEST(StartUp, RefusedConnectionRunsToItsEndAndFails) {
  std::string address;
  fd_guard reserved = reserve_refusing_address(address);
  child_process client({client_path, address, "ignored"});
  EXPECT_EQ(1, client.wait_exit());
  const std::string out = client.out().text();
  EXPECT_EQ(0u, out.find("Connect failed!\n")) << out;
  EXPECT_NE(std::string::npos, out.find("... Datenempfang \n"));
  EXPECT_NE(std::string::npos, out.find("finished thread 0\n"));
  EXPECT_EQ(out.size() - 17, out.rfind("we are finished!\n"));
  EXPECT_NE(std::string::npos, client.err().text().find(" in read_sock "));
}

// The machine-id is cut to 59 characters: here the 60th would spoil the address.
TEST(StartUp, MachineIdIsCutTo59Characters) {
  fake_controller ctl;
  const unsigned host = static_cast<unsigned>(std::stoul(ctl.address().substr(8)));
  char octal[8];
  snprintf(octal, sizeof octal, "%o", host);
  std::string id = "127.0.0.";
  id += std::string(59 - id.size() - strlen(octal), '0') + octal + "x";
  ASSERT_EQ(60u, id.size());
  child_process client({client_path, id});
  ASSERT_TRUE(ctl.accept_client());
  EXPECT_EQ(open_session, ctl.receive(open_session.size()));
  ctl.close_connection();
  EXPECT_EQ(0, client.wait_exit());
}

TEST(Console, OpensSessionAndPromptsBeforeTheAnswer) {
  client_run run;
  ASSERT_TRUE(run.ctl.accept_client());
  EXPECT_EQ(bytes("\0\0\0\x18o", 5) + "my_session \"my comment\"",
            run.ctl.receive(open_session.size()));
  EXPECT_TRUE(run.client.out().wait_for(prompt));
  EXPECT_EQ("... Datenempfang \n" + prompt, run.client.out().text());
  run.ctl.send(frame('y', "my_session"));
  EXPECT_TRUE(run.client.out().wait_for("Okay with session my_session\n"));
  EXPECT_EQ(0, run.end_by_close());
}

const char help_text[] =
    "a {light source name} {intensity [0..63]}: Set AOTF or light-source intensity!\n"
    "B {cycle_type} {cycle_name} [{position}]: Begin a predefined cycle (not yet implemented)!\n"
    "C {name} {exposure time, camera gain etc.}: Define camera parameters!\n"
    "c : Close the current session!\n"
    "d : List all available pins (electrodes) with some of the relevant information!\n"
    "E {cycle-type} {name of running cycle} [ end ]: End a predefined running cycle (not yet "
    "implemented)!\n"
    "e {pin-ID} {-, +, z}: Apply a certain potential to an electrode!\n"
    "g {[pin-ID] }: Get intensity values from a certain sensors!\n"
    "G {cycle-type} {name of cycle}: Get status of a cycle (not yet implemented)!\n"
    "i : Get a single image (snap-shot)!\n"
    "L {list-type}: Extract a list of names of this type (not yet implemented)!\n"
    "l {sensor-ID}: List all data from a certain sensor!\n"
    "m : Show all defined measurements! (returns sensors)\n"
    "n {norm, active, ref} {value}: Define norm-duty, active-duty or ref. cycle in 1/10ms!\n"
    "o {session-name} : Open a session!\n"
    "p {dia, unit, flow} {value}: Define pump-paramters (dia in [mm], unit [vol/time], flow "
    "[unit]!\n"
    "q : Abort!\n"
    "r [{since, after} {time, counter}]: Get a full report on actions taken (not yet "
    "implemented)!\n"
    "S {cycle-type} {name}: Synchronize to an existing event or cycle!\n"
    "s : Get the current state of the system!\n"
    "T {name-of controller} {temperature in \xc2\xb0"
    "C}: Set a certain temperature!\n"
    "t {name of program + parameters} : Execute a test program (not yet implemented)!\n"
    "u {action} {pump-nr}: Control the pumps (start, stop etc.)\n"
    "v : Update design-window.\n"
    "x {controller-name} {nr. axes} {coordinate}: Move the xy-table to a certain position\n"
    "y {position-name} : Move the xy-table and zStage to a certain predefined position\n"
    "z {controller-name} {height} : Move the zStage to a certain height [um]\n";

TEST(Console, HelpPrintsTheTableAndSendsNothing) {
  client_run run;
  run.open();
  for (const char *line : {"h\n", "H\n", "help\n"}) {
    size_t before = run.prompts();
    run.client.write_stdin(line);
    ASSERT_TRUE(run.prompt_comes(before + 1));
    const std::string out = run.client.out().text();
    EXPECT_EQ(std::string(help_text) + prompt,
              out.substr(out.size() - strlen(help_text) - prompt.size()));
  }
  EXPECT_TRUE(run.ctl.silent(200ms));
  EXPECT_EQ(0, run.end_by_close());
}

// ---- The frame rule and the wait rule ----

struct line_case {
  const char *name;
  bytes input;
  bytes wire;  // the frames sent, in order; empty: nothing is sent
  bool waits;  // the console waits for a reply after the last frame
};

void PrintTo(const line_case &c, std::ostream *os) {
  *os << c.name;
}

class CommandLine : public testing::TestWithParam<line_case> {};

TEST_P(CommandLine, BecomesFramesByTheRule) {
  const line_case &c = GetParam();
  client_run run;
  run.open();
  size_t before = run.prompts();
  run.client.write_stdin(c.input);
  EXPECT_EQ(c.wire, run.ctl.receive(c.wire.size()));
  if (c.waits) {
    EXPECT_TRUE(run.console_waits());
    run.ctl.send(frame('s', "ok"));
  }
  EXPECT_TRUE(run.prompt_comes(before + 1));
  EXPECT_TRUE(run.ctl.silent(200ms));
  EXPECT_EQ(0, run.end_by_close());
}

const bytes long_line(3071, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    testing::Values(
        line_case{"LetterAlone", "s\n", bytes("\0\0\0\1s", 5), true},
        line_case{"SecondCharacterNeverSent", "sx\n", bytes("\0\0\0\1s", 5), true},
        line_case{"PayloadFromThirdCharacter", "s x\n", bytes("\0\0\0\2sx", 6), true},
        line_case{"ArgumentText", "g 1 2\n", frame('g', "1 2"), true},
        line_case{"AnySeparator", "x,ctl 2 5\n", frame('x', "ctl 2 5"), true},
        line_case{"UpperCaseEWaits", "E x\n", frame('E', "x"), true},
        line_case{"LowerCaseEDoesNotWait", "e 3 +\n", frame('e', "3 +"), false},
        line_case{"UpperCaseQNeitherWaitsNorEnds", "Q\n", frame('Q'), false},
        line_case{"EmptyLineSendsNothing", "\n", "", false},
        line_case{"LeadingNulSendsNothing", bytes("\0s x\n", 5), "", false},
        line_case{"TextEndsAtNul", bytes("g 1\0 2\n", 7), frame('g', "1"), true},
        line_case{"CarriageReturnIsText", "s\r\n", bytes("\0\0\0\1s", 5), true},
        line_case{"LongLineInPieces", "e" + long_line.substr(1) + "ebc\n",
                  frame('e', long_line.substr(2)) + frame('e', "c"), false},
        line_case{"PieceOfOnlyTheNewline", "e " + long_line.substr(2) + "\n",
                  frame('e', long_line.substr(2)), false}),
    [](const auto &info) { return std::string(info.param.name); });

// A long line's first piece waits for its reply before the second is sent.
TEST(Console, EachPieceOfALongLineWaitsForItsReply) {
  client_run run;
  run.open();
  run.client.write_stdin(long_line + "s\n");
  EXPECT_EQ(frame('a', long_line.substr(2)), run.ctl.receive(3074));
  EXPECT_TRUE(run.ctl.silent(300ms));
  run.ctl.send(frame('s', "ok"));
  EXPECT_EQ(bytes("\0\0\0\1s", 5), run.ctl.receive(5));
  EXPECT_EQ(0, run.end_by_close());
}

// ---- The reply table ----

struct reply_case {
  const char *name;
  bytes reply;
  std::string out;  // what the client prints for it
  bool ends_wait;
};

void PrintTo(const reply_case &c, std::ostream *os) {
  *os << c.name;
}

class Reply : public testing::TestWithParam<reply_case> {};

TEST_P(Reply, PrintsItsLineAndEndsOrKeepsTheWait) {
  const reply_case &c = GetParam();
  client_run run;
  run.open();
  size_t before = run.prompts();
  run.client.write_stdin("s\n");
  ASSERT_EQ(frame('s'), run.ctl.receive(5));
  const std::string printed = run.client.out().text();
  run.ctl.send(c.reply);
  ASSERT_TRUE(run.client.out().wait_for(printed + c.out, 3s)) << run.client.out().text();
  if (c.ends_wait) {
    EXPECT_TRUE(run.prompt_comes(before + 1));
  } else {
    EXPECT_TRUE(run.console_waits());
    run.ctl.send(frame('g', "x"));
    EXPECT_TRUE(run.prompt_comes(before + 1));
  }
  EXPECT_EQ(printed + c.out + (c.ends_wait ? "" : "return['g']: x\n") + prompt,
            run.client.out().text());
  EXPECT_EQ(0, run.end_by_close());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Reply,
    testing::Values(
        reply_case{"Session", frame('y', "abc"), "Okay with session abc\n", true},
        reply_case{"SessionEmpty", frame('y'),
                   "No return parameter!\nOkay with session \n", true},
        reply_case{"State", frame('s', "idle"), "The state is return['s']: idle\n", true},
        reply_case{"Error", frame('E', "bad pin"), "Error: bad pin\n", true},
        reply_case{"ErrorEmpty", frame('E'), "No return parameter!\nError: \n", true},
        reply_case{"Intensities", frame('g', "1=5"), "return['g']: 1=5\n", true},
        reply_case{"Info", frame('i', "x"), "return['i']: x\n", true},
        reply_case{"InfoEmpty", frame('i'), "No return parameter!\nreturn['i']: \n",
                   true},
        reply_case{"Busy", frame('I', "moving"), "return['I']: moving\n", false},
        reply_case{"BusyEmpty", frame('I'), "return['I']: \n", false},
        reply_case{"Sync", frame('S', "v"), "return['S']: v\n", false},
        reply_case{"F", frame('f', "v"), "return['f']: v\n", false},
        reply_case{"List", frame('l', "v"), "return['l']: v\n", false},
        reply_case{"ListEmpty", frame('l'), "No return parameter!\nreturn['l']: \n",
                   false},
        reply_case{"Position", frame('x', "v"), "return['x']: v\n", false},
        reply_case{"Measurement", frame('m', "v"), "return['m']: v\n", false},
        reply_case{"Norm", frame('n', "v"), "return['n']: v\n", false},
        reply_case{"Pump", frame('p', "v"), "return['p']: v\n", false},
        reply_case{"Test", frame('t', "ran"), "\nreturn['t']: ran\n", false},
        reply_case{"TestEmpty", frame('t'), "No return parameter!\n\nreturn['t']: \n",
                   false},
        reply_case{"Header", frame('h', "64x2"),
                   "Got an image header return['h']: 64x2!\n", false},
        reply_case{"HeaderEmpty", frame('h'), "Got an image header return['h']: !\n",
                   false},
        reply_case{"Row", frame('R', "pixels"), "Got image row 1!\n", false},
        reply_case{"LastRow", frame('r', "end"),
                   "Got last line of image data return['r']: end (row_ctr = 0)\n", true},
        reply_case{"Other", frame('o', "x"), "Got type = 0x6f and str = 'x'\n", true},
        reply_case{"OtherEmpty", frame('k'), "Got type = 0x6b and str = ''\n", true},
        reply_case{"Negative", frame(0x80, "z"), "Got type = 0xffffff80 and str = 'z'\n",
                   true},
        reply_case{"Control", frame(0x01, "\x1b[2J"),
                   "Got type = 0x1 and str = '\x1b[2J'\n", true},
        reply_case{"PrintfConversions", frame('E', "%s%n%x%%"), "Error: %s%n%x%%\n",
                   true},
        reply_case{"PayloadWithNul", frame('s', bytes("ab\0cd", 5)),
                   "The state is return['s']: ab\n", true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Image rows ----

std::string rows_out(int from, int to) {
  std::string out;
  for (int row = from; row <= to; row++)
    out += row <= 9   ? "Got image row " + std::to_string(row) + "!\n"
           : row % 80 ? "."
                      : "\n";
  return out;
}

bytes rows(int count) {
  bytes out;
  for (int i = 0; i < count; i++) out += frame('R', bytes(3069, static_cast<char>(i)));
  return out;
}

TEST(ImageRows, ProgressCountsRowsUntilTheNextHeader) {
  client_run run;
  run.open();
  run.client.write_stdin("i\n");
  ASSERT_EQ(frame('i'), run.ctl.receive(5));
  std::string expected =
      run.client.out().text() + "Got an image header return['h']: 2!\n";
  run.ctl.send(frame('h', "2") + rows(120) + frame('r', "x"));
  expected +=
      rows_out(1, 120) + "Got last line of image data return['r']: x (row_ctr = 120)\n";
  expected += prompt;
  ASSERT_TRUE(run.client.out().wait_for(expected)) << run.client.out().text();
  // Rows after the last one go on counting; only a header starts over.
  run.client.write_stdin("i\n");
  ASSERT_EQ(frame('i'), run.ctl.receive(5));
  run.ctl.send(rows(1) + frame('h', "3") + rows(1) + frame('r', "y"));
  expected +=
      ".Got an image header return['h']: 3!\nGot image row 1!\n"
      "Got last line of image data return['r']: y (row_ctr = 1)\n" +
      prompt;
  ASSERT_TRUE(run.client.out().wait_for(expected)) << run.client.out().text();
  EXPECT_EQ(expected, run.client.out().text());
  EXPECT_EQ(0, run.end_by_close());
}

// Progress characters are never held back while the client waits for more.
TEST(ImageRows, ProgressShowsWhileTheControllerPauses) {
  client_run run;
  run.open();
  run.client.write_stdin("i\n");
  ASSERT_EQ(frame('i'), run.ctl.receive(5));
  run.ctl.send(frame('h', "") + rows(12));
  EXPECT_TRUE(run.client.out().wait_for("Got image row 9!\n...", 3s));
  run.ctl.send(rows(1));
  EXPECT_TRUE(run.client.out().wait_for("Got image row 9!\n....", 3s));
  EXPECT_EQ(0, run.end_by_close());
}

// ---- How a run ends ----

struct end_case {
  const char *name;
  bytes frames;     // what the controller sends while the console is at the prompt
  bool then_close;  // and then it closes
  std::string out;  // the end of what the client prints
};

void PrintTo(const end_case &c, std::ostream *os) {
  *os << c.name;
}

class RunEnd : public testing::TestWithParam<end_case> {};

TEST_P(RunEnd, EndsTheRunWhileTheConsoleReads) {
  const end_case &c = GetParam();
  client_run run;
  run.open();
  run.ctl.send(c.frames);
  if (c.then_close) run.ctl.close_connection();
  EXPECT_EQ(0, run.client.wait_exit());
  const std::string out = run.client.out().text();
  ASSERT_GE(out.size(), c.out.size());
  EXPECT_EQ(c.out, out.substr(out.size() - c.out.size()));
  EXPECT_EQ(std::string::npos, out.find("finished thread 1"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunEnd,
    testing::Values(
        end_case{"ControllerCloses", "", true,
                 "Command : finished thread 0\nwe are finished!\n"},
        end_case{"EndMessage", frame('Q'), false,
                 "Command : finished thread 0\nwe are finished!\n"},
        end_case{"TypeZero", frame(0, "x"), false,
                 "Command : finished thread 0\nwe are finished!\n"},
        end_case{"TypeFF", frame(0xFF, "bye"), false,
                 "Could not read data elements!\nGot type = 0xffffffff and str = 'bye'\n"
                 "finished thread 0\nwe are finished!\n"},
        end_case{"LengthZero", length_field(0) + "junk", false,
                 "Command : finished thread 0\nwe are finished!\n"},
        end_case{"NegativeLength", length_field(0xFFFFFFF0) + "junk", false,
                 "Message l0 = 0xf0ffffff length = -16 has illegal value!\n"
                 "finished thread 0\nwe are finished!\n"},
        end_case{"CloseInsideFrame", length_field(10) + "s12", true,
                 "The state is return['s']: 12\nfinished thread 0\nwe are finished!\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RunEnd, ControllerClosingIsReportedOnStandardError) {
  client_run run;
  run.open();
  EXPECT_EQ(0, run.end_by_close());
  EXPECT_EQ(0u, run.client.err().text().find("Connection in read_sock closed!: "));
}

TEST(RunEnd, ClosingWhileTheConsoleWaitsEndsTheRun) {
  client_run run;
  run.open();
  run.client.write_stdin("s\n");
  ASSERT_EQ(frame('s'), run.ctl.receive(5));
  const size_t before = run.client.out().text().size();
  EXPECT_EQ(0, run.end_by_close());
  EXPECT_EQ("finished thread 0\nwe are finished!\n",
            settled_end(run.client.out().text(), before).substr(before));
}

TEST(RunEnd, QuitEndsOnceTheControllerSendsMore) {
  client_run run;
  run.open();
  run.client.write_stdin("q\n");
  EXPECT_EQ(frame('q'), run.ctl.receive(5));
  EXPECT_TRUE(run.client.out().wait_for("finished thread 1\n"));
  EXPECT_EQ(-1, run.client.wait_exit(300ms)) << "ended before the controller spoke";
  run.ctl.send(frame('s', "late"));
  EXPECT_EQ(0, run.client.wait_exit());
  EXPECT_TRUE(run.client.out().text().ends_with(
      "finished thread 1\nThe state is return['s']: late\nfinished thread 0\n"
      "we are finished!\n"));
}

TEST(RunEnd, EndOfInputActsAsQuit) {
  for (const char *rest : {"", "s\n", "q"}) {
    client_run run;
    run.open();
    run.client.write_stdin(rest);
    if (*rest == 's') {
      EXPECT_EQ(frame('s'), run.ctl.receive(5));
      run.ctl.send(frame('s', "ok"));
      EXPECT_TRUE(run.prompt_comes(2));
    }
    run.client.close_stdin();
    EXPECT_EQ(frame('q'), run.ctl.receive(5));
    EXPECT_TRUE(run.client.out().wait_for("finished thread 1\n"));
    EXPECT_TRUE(run.ctl.silent(200ms));
    EXPECT_EQ(0, run.end_by_close());
  }
}

// A scripted session through a pipe runs to its end by itself.
TEST(RunEnd, ScriptedSessionEndsByItself) {
  client_run run;
  run.client.write_stdin("s\ng 1\n");
  run.client.close_stdin();
  ASSERT_TRUE(run.ctl.accept_client());
  EXPECT_EQ(open_session, run.ctl.receive(open_session.size()));
  EXPECT_EQ(frame('s'), run.ctl.receive(5));
  run.ctl.send(frame('s', "idle"));
  EXPECT_EQ(frame('g', "1"), run.ctl.receive(6));
  run.ctl.send(frame('g', "1=7"));
  EXPECT_EQ(frame('q'), run.ctl.receive(5));
  EXPECT_EQ(0, run.end_by_close());
  EXPECT_EQ(
      "... Datenempfang \nCommand : The state is return['s']: idle\n"
      "Command : return['g']: 1=7\n"
      "Command : finished thread 1\nfinished thread 0\nwe are finished!\n",
      run.client.out().text());
}

// ---- On a terminal ----

TEST(Terminal, PromptShowsBeforeInputAndTheTerminalIsLeftAsItWas) {
  fd_guard master(posix_openpt(O_RDWR | O_NOCTTY));
  ASSERT_GE(master.get(), 0);
  ASSERT_EQ(0, grantpt(master.get()));
  ASSERT_EQ(0, unlockpt(master.get()));
  fd_guard slave(open(ptsname(master.get()), O_RDWR | O_NOCTTY));
  struct termios before, after;
  ASSERT_EQ(0, tcgetattr(slave.get(), &before));

  fake_controller ctl;
  child_process client({client_path, ctl.address()}, slave.get());
  ASSERT_TRUE(ctl.accept_client());
  EXPECT_EQ(open_session, ctl.receive(open_session.size()));
  bytes screen;
  auto end = std::chrono::steady_clock::now() + deadline;
  while (screen.find(prompt) == bytes::npos && std::chrono::steady_clock::now() < end)
    screen += read_for(master.get(), 1, 100ms);
  EXPECT_NE(bytes::npos, screen.find(prompt)) << screen;
  write_all(master.get(), "s\n");
  EXPECT_EQ(frame('s'), ctl.receive(5));
  ctl.close_connection();
  EXPECT_EQ(0, client.wait_exit());
  ASSERT_EQ(0, tcgetattr(slave.get(), &after));
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(before.c_iflag, after.c_iflag);
}

// ---- Against the bundled simulator ----

// Starts the simulator on a free loopback address, trying another one when a
// test running beside this one took the address first.
std::unique_ptr<child_process> start_simulator(std::string &address) {
  for (int attempt = 0; attempt < 20; attempt++) {
    reserve_refusing_address(address).reset();
    auto sim = std::make_unique<child_process>(
        std::vector<std::string>{VQ_SIM_PATH, "--listen", address, "--rows", "20",
                                 "--busy", "2", "--busy-ms", "20"});
    while (sim->running() && !sim->err().wait_for("listening on " + address, 50ms)) {
    }
    if (sim->running()) return sim;
  }
  return nullptr;
}

TEST(Simulator, ShortSession) {
  std::string address;
  std::unique_ptr<child_process> started = start_simulator(address);
  ASSERT_TRUE(started);
  child_process &sim = *started;
  child_process client({client_path, address});
  client.write_stdin("s\ng 1 2\ni\nx ctl 2 10,20\nk\nq\n");
  EXPECT_EQ(0, client.wait_exit());
  const std::string out = client.out().text();
  for (const char *line :
       {"Okay with session my_session\n", "The state is return['s']: ", "return['g']: 1=",
        "Got an image header return['h']: snap-shot 64x20!\n", "Got image row 9!\n",
        "(row_ctr = 20)\n", "return['I']: xy-table busy (2/2)\n",
        "The state is return['s']: xy-table at ctl 2 10,20\n",
        "Error: unknown command 'k'\n",
        "finished thread 1\nfinished thread 0\nwe are finished!\n"})
    EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
  EXPECT_TRUE(sim.err().wait_for("receives type 'q'"));
  kill(sim.pid(), SIGINT);
  EXPECT_EQ(0, sim.wait_exit());
}

}  // namespace
