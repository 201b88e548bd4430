// The real client program against a fake controller that expects and sends
// exact bytes on a loopback address, its standard streams on pipes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "client_fixture.h"
#include "named_cases.h"
#include "sim_fixture.h"
#include "test_support.h"

using namespace vqtest;

namespace {

using vqtest::PrintTo;

TEST(StartUp, WithoutArgumentPrintsUsage) {
  child_process client({client_path});
  EXPECT_EQ(2, client.wait_exit());
  EXPECT_EQ("usage: " + client_path + " machine-id\n", client.out().text());
}

TEST(StartUp, UnknownHostEndsWithoutConnecting) {
  child_process client({client_path, ""});
  EXPECT_EQ(1, client.wait_exit());
  EXPECT_EQ("Error, unknown host\n", client.out().text());
  EXPECT_EQ("vq_tamsil_external: unknown host ''\n", client.err().text());
}

// A run that never connects leaves an existing trace file as it was.
TEST(StartUp, RefusedConnectionLeavesTheTraceFileAlone) {
  std::string address;
  fd_guard reserved = reserve_refusing_address(address);
  temp_path trace;
  FILE *p_file = fopen(trace.path().c_str(), "w");
  ASSERT_NE(nullptr, p_file);
  fputs("yesterday's trace\n", p_file);
  fclose(p_file);
  child_process client({client_path, "--trace", trace.path(), "--trace-append", address});
  EXPECT_EQ(1, client.wait_exit());
  EXPECT_EQ("yesterday's trace\n", trace.contents());
}

// A trace that holds something is never written over: without
// --trace-append it is refused before anything connects, and left as it was.
TEST(StartUp, AnExistingTraceIsRefused) {
  fake_controller ctl;
  temp_path trace;
  FILE *p_file = fopen(trace.path().c_str(), "w");
  ASSERT_NE(nullptr, p_file);
  fputs("0.000000 start 2027-01-03T22:00:00.000Z vq_tamsil_external 1.0.0\n", p_file);
  fclose(p_file);
  const bytes before = trace.contents();
  child_process client({client_path, "--trace", trace.path(), ctl.address()});
  EXPECT_EQ(2, client.wait_exit());
  EXPECT_NE(std::string::npos,
            client.err().text().find("cannot open the trace file '" + trace.path() +
                                     "': it exists, and is never overwritten"))
      << client.err().text();
  EXPECT_EQ(before, trace.contents());
  EXPECT_FALSE(ctl.accept_client(200ms));
}

TEST(StartUp, RefusedConnectionRunsToItsEndAndFails) {
  std::string address;
  fd_guard reserved = reserve_refusing_address(address);
  child_process client({client_path, address});
  EXPECT_EQ(1, client.wait_exit());
  const std::string out = client.out().text();
  EXPECT_EQ(0u, out.find("Connect failed!\n")) << out;
  EXPECT_NE(std::string::npos, out.find("... Datenempfang \n"));
  EXPECT_NE(std::string::npos, out.find("finished thread 0\n"));
  EXPECT_EQ(out.size() - 17, out.rfind("we are finished!\n"));
  const std::string err = client.err().text();
  EXPECT_NE(std::string::npos, err.find(" in read_sock ")) << err;
  EXPECT_TRUE(err.starts_with("vq_tamsil_external: cannot connect to " + address +
                              ":8086: Connection refused\n"))
      << err;
}

// Every start-up that cannot go on ends with its ending's status and the one
// line that says why, and nothing else: no end line, no counts, no JSON end
// record, no frame. "@" stands for the controller's address, "DIR" for a
// folder of the test's own holding the case's files.
struct refused_start {
  const char *name = "";
  std::vector<std::string> args;
  int status = exit_usage;
  std::string err;                 // all of standard error, DIR filled in
  std::vector<std::string> files;  // made in DIR first
  bool connects = false;           // refused once the connection is up
  int descriptor_limit = 0;        // ulimit -n for the client, 0: none
};

class StartRefused : public testing::TestWithParam<refused_start> {};

std::string with_dir(std::string text, const std::string &dir) {
  for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir);
  return text;
}

TEST_P(StartRefused, EndsWithItsStatusAndOnlyItsLine) {
  const refused_start &c = GetParam();
  fake_controller ctl;
  temp_dir dir;
  for (const std::string &name : c.files) std::ofstream(dir.path() + "/" + name) << "x";
  std::vector<std::string> argv = {client_path};
  if (c.descriptor_limit > 0)
    argv = {"/bin/sh", "-c",
            "ulimit -n " + std::to_string(c.descriptor_limit) + " && exec \"$0\" \"$@\"",
            client_path};
  for (const std::string &arg : c.args)
    argv.push_back(arg == "@" ? ctl.address() : with_dir(arg, dir.path()));
  child_process client(argv);
  if (c.connects) {
    ASSERT_TRUE(ctl.accept_client());
  }
  EXPECT_EQ(c.status, client.wait_exit());
  EXPECT_EQ(with_dir(c.err, dir.path()), client.err().text());
  EXPECT_EQ("", client.out().text());
  if (c.connects) {
    EXPECT_TRUE(ctl.sends_nothing_more(deadline));  // closed without a frame
  } else {
    EXPECT_FALSE(ctl.accept_client(0ms));  // it has ended: a connect would wait here
  }
}

const std::string usage_line = "usage: vq_tamsil_external [options] machine-id\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, StartRefused,
    testing::Values(
        refused_start{.name = "BadOption",
                      .args = {"-t", "0", "--expect-images", "2", "@"},
                      .err = "vq_tamsil_external: bad time-out '0': seconds above 0, "
                             "such as 5 or 0.5\n" +
                             usage_line},
        refused_start{
            .name = "UnknownOption",
            .args = {"--json", "--bogus", "@"},
            .err = "vq_tamsil_external: unrecognized option '--bogus'\n" + usage_line},
        refused_start{.name = "TraceInAMissingFolder",
                      .args = {"--json", "--reconnect", "--trace", "DIR/none/t", "@"},
                      .err = "vq_tamsil_external: cannot open the trace file "
                             "'DIR/none/t': No such file or directory\n"},
        // Writable as far as the check can tell; refused once it is opened.
        refused_start{.name = "TraceThatIsAFolder",
                      .args = {"--json", "--expect-images", "2", "--trace-append",
                               "--trace", "DIR", "@"},
                      .err = "vq_tamsil_external: cannot open the trace file 'DIR': "
                             "Is a directory\n",
                      .connects = true},
        refused_start{.name = "ImagesInAMissingFolder",
                      .args = {"--expect-images", "1", "--save-images", "DIR/none", "@"},
#ifdef VQ_IMAGE_FILES_BUILT
                      .err = "vq_tamsil_external: cannot save images in 'DIR/none': No "
                             "such file or directory\n"},
#else
                      .err = "vq_tamsil_external: --save-images: this build writes no "
                             "image files (no libtiff, libpng)\n"},
#endif
        refused_start{.name = "StackThatExists",
                      .args = {"--json", "--stack", "DIR/s.tif", "@"},
                      .err = "vq_tamsil_external: cannot write the stack 'DIR/s.tif': "
                             "it exists, and is never overwritten\n",
                      .files = {"s.tif"}},
        refused_start{.name = "StackWhoseSidecarExists",
                      .args = {"--stack", "DIR/s.tif", "@"},
                      .err = "vq_tamsil_external: cannot write the stack 'DIR/s.tif': "
                             "DIR/s.tif.jsonl exists, and is never overwritten\n",
                      .files = {"s.tif.jsonl"}},
        refused_start{.name = "StackInAMissingFolder",
                      .args = {"--stack", "DIR/none/s.tif", "@"},
                      .err = "vq_tamsil_external: cannot write the stack "
                             "'DIR/none/s.tif': No such file or directory\n"},
        refused_start{.name = "NoDescriptorForTheWakeUps",
                      .args = {"--json", "@"},
                      .status = exit_no_connection,
                      .err = "vq_tamsil_external: cannot make a wake-up eventfd: Too "
                             "many open files\n",
                      .descriptor_limit = 4}),
    by_name);

// The machine-id is cut to 59 characters: here the 60th would spoil the address.
TEST(StartUp, MachineIdIsCutTo59Characters) {
  fake_controller ctl;
  const size_t last_dot = ctl.address().rfind('.');
  const unsigned host =
      static_cast<unsigned>(std::stoul(ctl.address().substr(last_dot + 1)));
  char octal[8];
  snprintf(octal, sizeof octal, "%o", host);
  std::string id = ctl.address().substr(0, last_dot + 1);
  id += std::string(59 - id.size() - strlen(octal), '0') + octal + "x";
  ASSERT_EQ(60u, id.size());
  child_process client({client_path, id});
  ASSERT_TRUE(ctl.accept_client());
  EXPECT_EQ(open_session, ctl.receive(open_session.size()));
  ctl.close_connection();
  EXPECT_EQ(exit_lost, client.wait_exit());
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
  EXPECT_EQ(exit_lost, run.end_by_close());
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
  EXPECT_EQ(exit_lost, run.end_by_close());
}

// ---- The frame rule and the wait rule ----

struct line_case {
  const char *name = "";
  bytes input;
  bytes wire;          // the frames sent, in order; empty: nothing is sent
  bool waits = false;  // the console waits for a reply after the last frame
};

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
  EXPECT_EQ(exit_lost, run.end_by_close());
}

const bytes longest_line = "e " + bytes(line_max - 2, 'a');  // one frame's worth

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    testing::Values(
        line_case{
            .name = "LetterAlone", .input = "s\n", .wire = frame('s'), .waits = true},
        line_case{.name = "SecondCharacterNeverSent",
                  .input = "sx\n",
                  .wire = frame('s'),
                  .waits = true},
        line_case{.name = "PayloadFromThirdCharacter",
                  .input = "s x\n",
                  .wire = frame('s', "x"),
                  .waits = true},
        line_case{.name = "ArgumentText",
                  .input = "g 1 2\n",
                  .wire = frame('g', "1 2"),
                  .waits = true},
        line_case{.name = "AnySeparator",
                  .input = "x,ctl 2 5\n",
                  .wire = frame('x', "ctl 2 5"),
                  .waits = true},
        line_case{.name = "UpperCaseEWaits",
                  .input = "E x\n",
                  .wire = frame('E', "x"),
                  .waits = true},
        line_case{.name = "LowerCaseEDoesNotWait",
                  .input = "e 3 +\n",
                  .wire = frame('e', "3 +")},
        line_case{
            .name = "UpperCaseQNeitherWaitsNorEnds", .input = "Q\n", .wire = frame('Q')},
        line_case{.name = "EmptyLineSendsNothing", .input = "\n"},
        line_case{.name = "LeadingNulSendsNothing", .input = bytes("\0s x\n", 5)},
        line_case{.name = "TextEndsAtNul",
                  .input = bytes("g 1\0 2\n", 7),
                  .wire = frame('g', "1"),
                  .waits = true},
        line_case{.name = "CarriageReturnBeforeTheNewlineIsDropped",
                  .input = "g 2 1\r\n",
                  .wire = frame('g', "2 1"),
                  .waits = true},
        line_case{.name = "OnlyOneCarriageReturnIsDropped",
                  .input = "g 2\r\r\n",
                  .wire = frame('g', "2\r"),
                  .waits = true},
        line_case{.name = "CarriageReturnInsideIsText",
                  .input = "g 2\r1\n",
                  .wire = frame('g', "2\r1"),
                  .waits = true},
        line_case{.name = "LongestLineIsOneFrame",
                  .input = longest_line + "\n",
                  .wire = frame('e', longest_line.substr(2))},
        line_case{.name = "LongestLineWithCarriageReturn",
                  .input = longest_line + "\r\n",
                  .wire = frame('e', longest_line.substr(2))}),
    by_name);

// A line too long for one frame: nothing of it goes out, standard error says
// so, no later line is sent and the session ends as at the end of input.
struct refusal_case {
  const char *name = "";
  std::vector<std::string> options;
  bytes input;  // typed into a pipe, after a first answered command
  size_t length = 0;
};

class TooLongLine : public testing::TestWithParam<refusal_case> {};

TEST_P(TooLongLine, IsRefusedAndEndsTheSession) {
  const refusal_case &c = GetParam();
  client_run run(c.options);
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  run.client.write_stdin(c.input);
  run.client.close_stdin();
  ASSERT_EQ(frame('s'), run.ctl.receive(5));
  run.ctl.send(frame('s', "ok"));
  EXPECT_EQ(frame('q'), run.ctl.receive(5));  // nothing of the long line, nor after it
  EXPECT_TRUE(run.ctl.sends_nothing_more(300ms));
  EXPECT_EQ(exit_usage, run.end_by_close());
  const std::string err = run.client.err().text();
  EXPECT_NE(std::string::npos,
            err.find("vq_tamsil_external: command line of " + std::to_string(c.length) +
                     " bytes refused: at most 3071 fit in one frame\n"))
      << err;
}

const bytes one_too_many = "C " + bytes(line_max - 1, 'x');  // the line of the fault

INSTANTIATE_TEST_SUITE_P(
    Cases, TooLongLine,
    testing::Values(refusal_case{.name = "OneCharacterTooMany",
                                 .input = "s\n" + one_too_many + "\ns\n",
                                 .length = line_max + 1},
                    refusal_case{
                        .name = "ManyFramesLong",
                        .input = "s\n" + one_too_many + bytes(10000, 'x') + "\nx 1\n",
                        .length = line_max + 10001},
                    refusal_case{.name = "LastLineWithoutNewline",
                                 .input = "s\n" + one_too_many,
                                 .length = line_max + 1},
                    refusal_case{.name = "FromTheCommandOption",
                                 .options = {"-c", "s", "-c", one_too_many, "-c", "s"},
                                 .length = line_max + 1}),
    by_name);

// ---- The reply table ----

struct reply_case {
  const char *name = "";
  bytes reply;
  std::string out;  // what the client prints for it
  bool ends_wait = true;
};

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
  EXPECT_EQ(exit_lost, run.end_by_close());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Reply,
    testing::Values(
        reply_case{.name = "Session",
                   .reply = frame('y', "abc"),
                   .out = "Okay with session abc\n"},
        reply_case{.name = "SessionEmpty",
                   .reply = frame('y'),
                   .out = "No return parameter!\nOkay with session \n"},
        reply_case{.name = "State",
                   .reply = frame('s', "idle"),
                   .out = "The state is return['s']: idle\n"},
        reply_case{
            .name = "Error", .reply = frame('E', "bad pin"), .out = "Error: bad pin\n"},
        reply_case{.name = "ErrorEmpty",
                   .reply = frame('E'),
                   .out = "No return parameter!\nError: \n"},
        reply_case{.name = "Intensities",
                   .reply = frame('g', "1=5"),
                   .out = "return['g']: 1=5\n"},
        reply_case{.name = "Info", .reply = frame('i', "x"), .out = "return['i']: x\n"},
        reply_case{.name = "InfoEmpty",
                   .reply = frame('i'),
                   .out = "No return parameter!\nreturn['i']: \n"},
        reply_case{.name = "Busy",
                   .reply = frame('I', "moving"),
                   .out = "return['I']: moving\n",
                   .ends_wait = false},
        reply_case{.name = "BusyEmpty",
                   .reply = frame('I'),
                   .out = "return['I']: \n",
                   .ends_wait = false},
        reply_case{.name = "Sync",
                   .reply = frame('S', "v"),
                   .out = "return['S']: v\n",
                   .ends_wait = false},
        reply_case{.name = "F",
                   .reply = frame('f', "v"),
                   .out = "return['f']: v\n",
                   .ends_wait = false},
        reply_case{.name = "List",
                   .reply = frame('l', "v"),
                   .out = "return['l']: v\n",
                   .ends_wait = false},
        reply_case{.name = "ListEmpty",
                   .reply = frame('l'),
                   .out = "No return parameter!\nreturn['l']: \n",
                   .ends_wait = false},
        reply_case{.name = "Position",
                   .reply = frame('x', "v"),
                   .out = "return['x']: v\n",
                   .ends_wait = false},
        reply_case{.name = "Measurement",
                   .reply = frame('m', "v"),
                   .out = "return['m']: v\n",
                   .ends_wait = false},
        reply_case{.name = "Norm",
                   .reply = frame('n', "v"),
                   .out = "return['n']: v\n",
                   .ends_wait = false},
        reply_case{.name = "Pump",
                   .reply = frame('p', "v"),
                   .out = "return['p']: v\n",
                   .ends_wait = false},
        reply_case{.name = "Test",
                   .reply = frame('t', "ran"),
                   .out = "\nreturn['t']: ran\n",
                   .ends_wait = false},
        reply_case{.name = "TestEmpty",
                   .reply = frame('t'),
                   .out = "No return parameter!\n\nreturn['t']: \n",
                   .ends_wait = false},
        reply_case{.name = "Header",
                   .reply = frame('h', "64x2"),
                   .out = "Got an image header return['h']: 64x2!\n",
                   .ends_wait = false},
        reply_case{.name = "HeaderEmpty",
                   .reply = frame('h'),
                   .out = "Got an image header return['h']: !\n",
                   .ends_wait = false},
        reply_case{.name = "Row",
                   .reply = frame('R', "pixels"),
                   .out = "Got image row 1!\n",
                   .ends_wait = false},
        reply_case{.name = "LastRow",
                   .reply = frame('r', "end"),
                   .out = "Got last line of image data return['r']: end (row_ctr = 0)\n"},
        reply_case{.name = "Other",
                   .reply = frame('o', "x"),
                   .out = "Got type = 0x6f and str = 'x'\n"},
        reply_case{.name = "OtherEmpty",
                   .reply = frame('k'),
                   .out = "Got type = 0x6b and str = ''\n"},
        reply_case{.name = "Negative",
                   .reply = frame(0x80, "z"),
                   .out = "Got type = 0xffffff80 and str = 'z'\n"},
        reply_case{.name = "Control",
                   .reply = frame(0x01, "\x1b[2J"),
                   .out = "Got type = 0x1 and str = '\x1b[2J'\n"},
        reply_case{.name = "PrintfConversions",
                   .reply = frame('E', "%s%n%x%%"),
                   .out = "Error: %s%n%x%%\n"},
        reply_case{.name = "PayloadWithNul",
                   .reply = frame('s', bytes("ab\0cd", 5)),
                   .out = "The state is return['s']: ab\n"}),
    by_name);

// A busy frame right behind a reply that ends the wait, in the same write,
// starts the wait again: no prompt until the next reply that ends it. The
// client on one CPU, repeated: the order must not depend on which thread runs.
TEST(Reply, BusyBehindAFinalReplyWaitsAgain) {
  for (int i = 0; i < 8 && !HasFailure(); i++) {
    client_run run({}, {.one_cpu = true});
    run.open();
    run.client.write_stdin("s\n");
    ASSERT_EQ(frame('s'), run.ctl.receive(5));
    // Counted before the frames go out: a prompt that comes with them counts.
    const size_t before = run.prompts();
    run.ctl.send(frame('s', "moving") + frame('I', "busy"));
    ASSERT_TRUE(run.client.out().wait_for("return['I']: busy\n"));
    EXPECT_FALSE(run.client.out().wait_for_count(prompt, before + 1, 300ms));
    run.ctl.send(frame('g', "done"));
    EXPECT_TRUE(run.prompt_comes(2));
    EXPECT_NE(std::string::npos,
              run.client.out().text().find(
                  "moving\nreturn['I']: busy\nreturn['g']: done\nCommand : "))
        << run.client.out().text();
    EXPECT_EQ(exit_lost, run.end_by_close());
  }
}

// A busy frame that comes while the console is at the prompt (after an e)
// restarts the wait: after the next line the console waits for a final reply.
TEST(Reply, BusyAfterANoWaitCommandRestartsTheWait) {
  client_run run;
  run.open();
  run.client.write_stdin("e 1 +\n");
  ASSERT_EQ(frame('e', "1 +"), run.ctl.receive(8));
  ASSERT_TRUE(run.prompt_comes(2));
  run.ctl.send(frame('I', "applying"));
  ASSERT_TRUE(run.client.out().wait_for("return['I']: applying\n"));
  const size_t before = run.prompts();  // a prompt right after the help counts
  run.client.write_stdin("h\n");        // sends nothing: only the wait holds the prompt
  ASSERT_TRUE(run.client.out().wait_for("z {controller-name}"));
  EXPECT_FALSE(run.client.out().wait_for_count(prompt, before + 1, 400ms));
  run.ctl.send(frame('s', "applied"));
  EXPECT_TRUE(run.prompt_comes(3));
  EXPECT_EQ(exit_lost, run.end_by_close());
}

// True once every thread of the process pid sleeps (state S) at one look.
bool every_thread_sleeps(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *p_dir = opendir(tasks.c_str());
  if (p_dir == nullptr) return false;
  bool all = true;
  int seen = 0;
  while (const struct dirent *p_entry = readdir(p_dir)) {
    if (p_entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + p_entry->d_name + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t paren = line.rfind(')');
    all = all && paren != std::string::npos && paren + 2 < line.size() &&
          line[paren + 2] == 'S';
    seen++;
  }
  closedir(p_dir);
  return all && seen > 0;
}

// Idle at the prompt the client sleeps: its wake-up eventfds are drained, so
// every thread is found asleep (one left readable would keep a thread
// spinning in poll).
TEST(WakeUps, IdleAtThePromptEveryThreadSleeps) {
  client_run run;
  run.open();
  run.client.write_stdin("s\n");
  ASSERT_EQ(frame('s'), run.ctl.receive(5));
  run.ctl.send(frame('s', "idle"));  // wakes the console
  ASSERT_TRUE(run.prompt_comes(2));
  EXPECT_TRUE(wait_until([&] { return every_thread_sleeps(run.client.pid()); }));
  EXPECT_EQ(exit_lost, run.end_by_close());
}

// The trace is on disk frame by frame, while the session still runs.
TEST(Trace, IsWrittenWhileTheSessionRuns) {
  temp_path trace;
  client_run run({"--trace", trace.path()});
  run.open();
  run.client.write_stdin("s\n");
  ASSERT_EQ(frame('s'), run.ctl.receive(5));
  run.ctl.send(frame('s', "idle"));
  ASSERT_TRUE(run.prompt_comes(2));
  const std::string so_far = trace.contents();
  EXPECT_NE(std::string::npos, so_far.find(" > o 23 my_session")) << so_far;
  EXPECT_NE(std::string::npos, so_far.find(" < s 4 idle\n")) << so_far;
  // A frame that changes no wait, then a quiet controller: its line too.
  run.ctl.send(frame('x', "at 1") + frame('x', "at 2"));
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (trace.contents().find(" < x 4 at 2\n") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_NE(std::string::npos, trace.contents().find(" < x 4 at 2\n"))
      << trace.contents();
  EXPECT_EQ(exit_lost, run.end_by_close());
}

// The threads of the process pid whose system call now is one of calls.
std::vector<std::string> threads_in(pid_t pid, const std::vector<long> &calls) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::string> found;
  DIR *p_dir = opendir(tasks.c_str());
  if (p_dir == nullptr) return found;
  while (const struct dirent *p_entry = readdir(p_dir)) {
    if (p_entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + p_entry->d_name + "/syscall");
    long number = -1;
    in >> number;
    if (std::find(calls.begin(), calls.end(), number) != calls.end())
      found.push_back(p_entry->d_name);
  }
  closedir(p_dir);
  return found;
}

const std::vector<long> reads = {SYS_read, SYS_recvfrom,
#ifdef SYS_socketcall
                                 SYS_socketcall,
#endif
                                 SYS_readv};
const std::vector<long> sleeps = {SYS_clock_nanosleep, SYS_nanosleep,
#ifdef SYS_clock_nanosleep_time64
                                  SYS_clock_nanosleep_time64
#endif
};

// True while one of the threads sleeps in nanosleep.
bool one_sleeps(pid_t pid, const std::vector<std::string> &threads) {
  for (const std::string &tid : threads_in(pid, sleeps))
    if (std::find(threads.begin(), threads.end(), tid) != threads.end()) return true;
  return false;
}

// A type outside the table holds the receiver (it sleeps a second) before
// the console may go on: the next prompt comes only once that sleep ended.
// The receiver is the thread that waits in a read for the reply.
TEST(Reply, OtherTypePausesASecond) {
  client_run run;
  run.open();
  run.client.write_stdin("s\n");
  ASSERT_EQ(frame('s'), run.ctl.receive(5));
  const pid_t pid = run.client.pid();
  std::vector<std::string> readers;
  ASSERT_TRUE(wait_until([&] { return !(readers = threads_in(pid, reads)).empty(); }));
  run.ctl.send(frame('o', "x"));
  ASSERT_TRUE(wait_until([&] { return one_sleeps(pid, readers); }));
  // Prompts counted before each look at the sleep: counted while it lasted.
  size_t while_asleep = 1;
  ASSERT_TRUE(wait_until([&] {
    const size_t prompts = run.prompts();
    if (!one_sleeps(pid, readers)) return true;
    while_asleep = prompts;
    return prompts > 1;
  }));
  EXPECT_EQ(1u, while_asleep) << "a prompt while the receiver sleeps its pause";
  ASSERT_TRUE(run.prompt_comes(2));
  EXPECT_EQ(exit_lost, run.end_by_close());
}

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
  for (int i = 0; i < count; i++)
    out += frame('R', bytes(VQ_MAX_PAYLOAD, static_cast<char>(i)));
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
  EXPECT_EQ(exit_lost, run.end_by_close());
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
  EXPECT_EQ(exit_lost, run.end_by_close());
}

// The progress character of a whole row shows while the next row is only
// partly there.
TEST(ImageRows, ProgressShowsWhileARowIsHalfReceived) {
  client_run run;
  run.open();
  run.client.write_stdin("i\n");
  ASSERT_EQ(frame('i'), run.ctl.receive(5));
  const bytes eleventh = rows(1);
  run.ctl.send(frame('h', "") + rows(10) + eleventh.substr(0, 100));
  EXPECT_TRUE(run.client.out().wait_for("Got image row 9!\n.", 1s))
      << run.client.out().text();
  run.ctl.send(eleventh.substr(100) + frame('r', "x"));
  EXPECT_TRUE(run.client.out().wait_for("..Got last line of image data"));
  EXPECT_EQ(exit_lost, run.end_by_close());
}

// ---- How a run ends ----

struct end_case {
  const char *name = "";
  bytes frames;  // what the controller sends while the console is at the prompt
  bool then_close = false;  // and then it closes
  std::string out;          // the end of what the client prints
  int status = exit_lost;
};

class RunEnd : public testing::TestWithParam<end_case> {};

TEST_P(RunEnd, EndsTheRunWhileTheConsoleReads) {
  const end_case &c = GetParam();
  client_run run;
  run.open();
  run.ctl.send(c.frames);
  if (c.then_close) run.ctl.close_connection();
  EXPECT_EQ(c.status, run.client.wait_exit());
  const std::string out = run.client.out().text();
  ASSERT_GE(out.size(), c.out.size());
  EXPECT_EQ(c.out, out.substr(out.size() - c.out.size()));
  EXPECT_EQ(std::string::npos, out.find("finished thread 1"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunEnd,
    testing::Values(
        end_case{.name = "ControllerCloses",
                 .then_close = true,
                 .out = "Command : finished thread 0\nwe are finished!\n"},
        end_case{.name = "EndMessage",
                 .frames = frame('Q'),
                 .out = "Command : finished thread 0\nwe are finished!\n",
                 .status = 0},
        end_case{.name = "TypeZero",
                 .frames = frame(0, "x"),
                 .out = "Command : finished thread 0\nwe are finished!\n"},
        end_case{
            .name = "TypeFF",
            .frames = frame(0xFF, "bye"),
            .out =
                "Could not read data elements!\nGot type = 0xffffffff and str = 'bye'\n"
                "finished thread 0\nwe are finished!\n"},
        end_case{.name = "LengthZero",
                 .frames = length_field(0) + "junk",
                 .out = "Command : finished thread 0\nwe are finished!\n"},
        end_case{.name = "NegativeLength",
                 .frames = length_field(0xFFFFFFF0) + "junk",
                 .out = "Message l0 = 0xf0ffffff length = -16 has illegal value!\n"
                        "finished thread 0\nwe are finished!\n"},
        end_case{
            .name = "CloseInsideFrame",
            .frames = length_field(10) + "s12",
            .then_close = true,
            .out =
                "The state is return['s']: 12\nfinished thread 0\nwe are finished!\n"}),
    by_name);

TEST(RunEnd, ControllerClosingIsReportedOnStandardError) {
  client_run run;
  run.open();
  EXPECT_EQ(exit_lost, run.end_by_close());
  EXPECT_EQ(0u, run.client.err().text().find("Connection in read_sock closed!: "));
}

TEST(RunEnd, ClosingWhileTheConsoleWaitsEndsTheRun) {
  client_run run;
  run.open();
  run.client.write_stdin("s\n");
  ASSERT_EQ(frame('s'), run.ctl.receive(5));
  const size_t before = run.client.out().text().size();
  EXPECT_EQ(exit_lost, run.end_by_close());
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
    EXPECT_TRUE(run.ctl.sends_nothing_more(200ms));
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
  pseudo_terminal tty;
  const fd_guard &master = tty.master, &slave = tty.slave;
  struct termios before, after;
  ASSERT_EQ(0, tcgetattr(slave.get(), &before));

  fake_controller ctl;
  child_process client({client_path, ctl.address()}, {.tty_fd = slave.get()});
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
  EXPECT_EQ(exit_lost, client.wait_exit());
  ASSERT_EQ(0, tcgetattr(slave.get(), &after));
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(before.c_iflag, after.c_iflag);
}

// At a terminal a line too long for a frame is refused and the operator can
// type again.
TEST(Terminal, TooLongLineIsRefusedAndThePromptComesAgain) {
  pseudo_terminal tty;
  const fd_guard &master = tty.master, &slave = tty.slave;
  fake_controller ctl;
  child_process client({client_path, ctl.address()}, {.tty_fd = slave.get()});
  ASSERT_TRUE(ctl.accept_client());
  EXPECT_EQ(open_session, ctl.receive(open_session.size()));
  write_all(master.get(), "x " + bytes(line_max, 'y') + "\n");
  EXPECT_TRUE(client.err().wait_for("command line of 3073 bytes refused"));
  write_all(master.get(), "s\n");
  EXPECT_EQ(frame('s'), ctl.receive(5));  // the first frame after the session's
  ctl.close_connection();
  EXPECT_EQ(exit_lost, client.wait_exit());
}

// ---- Against the bundled simulator ----

TEST(Simulator, ShortSession) {
  std::string address;
  std::unique_ptr<child_process> started =
      start_simulator(address, {"--rows", "20", "--busy", "2", "--busy-ms", "20"});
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
