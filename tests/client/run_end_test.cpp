// How a run ends and what the exit status says, the options, and the
// console's own ends: the real client against a fake controller.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "named_cases.h"
#include "test_support.h"
#include "vq_tamsil_options.h"

using namespace vqtest;

namespace {

using vqtest::PrintTo;

// The tail that each ending case expects. A case that also expects a q frame from the client puts
// "finished thread 1" in front of it. The others do not, so that line tells a session ended by the
// client from one ended by the controller or by a time-out.
const std::string end_lines = "finished thread 0\nwe are finished!\n";

// Sends s and checks its frame: the console then waits for the reply.
void ask_state(client_run &run) {
  run.client.write_stdin("s\n");
  // A frame without payload is five bytes, four of length and one of type. A failed ASSERT leaves
  // only this helper, not the play or test that called it, so those go on to their own checks.
  ASSERT_EQ(frame('s'), run.ctl.receive(5));
}

// kill returns before the client has acted on the signal. A test that needs the signal handled
// before its next step must therefore wait for a visible effect, which is the q frame here.
void send_signal(client_run &run, int sig) {
  kill(run.client.pid(), sig);
}

// ---- Endings ----------------------------------------------------------------

struct ending_case {
  const char *name = "";
  std::vector<std::string> options;
  // Runs when the session is open and one prompt has been printed, so a play that waits for the
  // prompt after its first reply asks for number 2.
  std::function<void(client_run &)> play;  // after the first prompt
  // Counts only what follows the bytes that the play itself has read, such as the s frame taken by
  // ask_state. Empty means that the wire is not looked at, not that silence is required.
  bytes wire_after;                        // what the client sends after the play
  // When false the connection stays open, so the client has to end by itself: by a time-out, by
  // the controller's Q or by a signal that gets no answer.
  bool close_after = false;                // the controller then closes
  int status = exit_ok;
  std::string out_end;  // the end of standard output, races folded
  std::string err;      // a line standard error must hold; empty: none of ours
};

class Ending : public testing::TestWithParam<ending_case> {};

TEST_P(Ending, HasItsStatusLinesAndFrames) {
  const ending_case &c = GetParam();
  client_run run(c.options);
  run.open();
  // Taken before the play, so that settled_end is told where the output of the opening stops and
  // that of the ending begins.
  const size_t before = run.client.out().text().size();
  c.play(run);
  // The frame must be read before the close below. The close then answers the q, as in an orderly
  // end. A close that came first would be a lost connection, which has another status.
  if (!c.wire_after.empty()) {
    EXPECT_EQ(c.wire_after, run.ctl.receive(c.wire_after.size(), 5s));
  }
  if (c.close_after) run.ctl.close_connection();
  // Both output streams are read only after the exit, when the client can add nothing more to
  // them.
  EXPECT_EQ(c.status, run.client.wait_exit());
  const std::string out = settled_end(run.client.out().text(), before);
  EXPECT_TRUE(out.ends_with(c.out_end)) << out;
  const std::string err = run.client.err().text();
  // Only lines with the client's own prefix are ruled out here. Other text on standard error is
  // let through, so a case with an empty err does not demand a silent stream.
  if (c.err.empty()) {
    EXPECT_EQ(std::string::npos, err.find("vq_tamsil_external: ")) << err;
  } else {
    EXPECT_NE(std::string::npos, err.find(c.err)) << err;
  }
}

// Status and output vary independently. An unanswered q gives exit_timeout after a typed quit, but
// 128 plus the signal number after a signal, so the signal outranks the silence of the controller.
// Both time-out messages repeat the limit as it was typed, 0.0004 s included, although the wait
// itself is rounded up to a whole millisecond.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ending,
    testing::Values(
        ending_case{.name = "ControllerClosesWhileTheConsoleWaits",
                    .play = [](client_run &run) { ask_state(run); },
                    .close_after = true,
                    .status = exit_lost,
                    .out_end = end_lines,
                    .err = ":8086 lost\n"},
        ending_case{.name = "ControllerClosesAfterQuit",
                    .play = [](client_run &run) { run.client.write_stdin("q\n"); },
                    .wire_after = frame('q'),
                    .close_after = true,
                    .out_end = "finished thread 1\n" + end_lines},
        ending_case{.name = "ControllerSendsQ",
                    .play = [](client_run &run) { run.ctl.send(frame('Q')); },
                    .out_end = "Command : " + end_lines},
        ending_case{
            .name = "StallWithTimeout",
            .options = {"-t", "0.3"},
            .play = [](client_run &run) { ask_state(run); },
            .status = exit_timeout,
            .out_end = end_lines,
            .err = "vq_tamsil_external: no reply from the controller within 0.3 s\n"},
        ending_case{
            .name = "BusyFramesOutlastTheTimeout",
            .options = {"--timeout=0.3"},
            .play =
                [](client_run &run) {
                  ask_state(run);
                  for (int i = 0; i < 8; i++) {  // 0.8 s in all
                    run.ctl.send(frame('I', "moving"));
                    std::this_thread::sleep_for(100ms);
                  }
                  // The s frame is the real reply and ends the wait that the busy frames only
                  // prolonged.
                  run.ctl.send(frame('s', "there"));
                  ASSERT_TRUE(run.prompt_comes(2));
                  // The end of input acts as a typed q, which brings the q frame that the case
                  // expects next.
                  run.client.close_stdin();
                },
            .wire_after = frame('q'),
            .close_after = true,
            .out_end = "The state is return['s']: there\nCommand : finished thread 1\n" +
                       end_lines},
        ending_case{.name = "StallAfterQuitWithTimeout",
                    .options = {"-t0.3"},
                    .play = [](client_run &run) { run.client.write_stdin("q\n"); },
                    .wire_after = frame('q'),
                    .status = exit_timeout,
                    .out_end = "finished thread 1\n" + end_lines,
                    .err = "after the end of the session within 0.3 s\n"},
        ending_case{.name = "SignalWhileWaiting",
                    .play =
                        [](client_run &run) {
                          // The s is left unanswered on purpose, so that the signal finds the
                          // console inside a wait. The client must still send q, and with SIGINT
                          // being 2 its status is 130.
                          ask_state(run);
                          send_signal(run, SIGINT);
                        },
                    .wire_after = frame('q'),
                    .close_after = true,
                    .status = 128 + SIGINT,
                    .out_end = "Command : finished thread 1\n" + end_lines},
        ending_case{.name = "SignalAtThePrompt",
                    .play = [](client_run &run) { send_signal(run, SIGTERM); },
                    .wire_after = frame('q'),
                    .close_after = true,
                    .status = 128 + SIGTERM,
                    .out_end = "Command : finished thread 1\n" + end_lines},
        ending_case{.name = "SignalAgainstASilentController",
                    .play = [](client_run &run) { send_signal(run, SIGTERM); },
                    .wire_after = frame('q'),
                    .status = 128 + SIGTERM,
                    .out_end = "Command : finished thread 1\n" + end_lines},
        // Below a millisecond is rounded up, not down to "no time-out".
        ending_case{
            .name = "TimeoutBelowAMillisecond",
            .options = {"-t", "0.0004"},
            .play = [](client_run &run) { ask_state(run); },
            .status = exit_timeout,
            .out_end = end_lines,
            .err = "vq_tamsil_external: no reply from the controller within 0.0004 s\n"},
        // The reply's time-out does not run while the operator sits at the prompt.
        ending_case{.name = "IdleAtThePromptOutlastsTheTimeout",
                    .options = {"-t", "0.3"},
                    .play =
                        [](client_run &run) {
                          ask_state(run);
                          run.ctl.send(frame('s', "idle"));
                          // The second prompt proves that the wait is over before the sleep
                          // begins. Without this step the pause could overlap the wait and test
                          // the wrong state.
                          ASSERT_TRUE(run.prompt_comes(2));
                          // More than three times the time-out of 0.3 s, so a timer left running
                          // after the reply would end the run with exit_timeout instead of
                          // exit_ok.
                          std::this_thread::sleep_for(1s);
                          run.client.close_stdin();
                        },
                    .wire_after = frame('q'),
                    .close_after = true,
                    .out_end = "Command : finished thread 1\n" + end_lines}),
    by_name);

// After the first stop signal no further prompt is offered.
TEST(Ending, SignalDuringAWaitPromptsNoMore) {
  client_run run;
  run.open();
  ask_state(run);
  send_signal(run, SIGINT);
  // Receiving q shows that the signal has been handled while s was still unanswered. Only then
  // does the controller close.
  EXPECT_EQ(frame('q'), run.ctl.receive(5));
  run.ctl.close_connection();
  EXPECT_EQ(128 + SIGINT, run.client.wait_exit());
  // The one prompt is the one from the opening. A second would mean that the interrupted wait had
  // led back to the prompt.
  EXPECT_EQ(1u, run.prompts()) << run.client.out().text();
}

TEST(Ending, SecondSignalEndsAtOnce) {
  client_run run;
  run.open();
  send_signal(run, SIGINT);
  // The q frame separates the two signals. Standard signals do not queue, so two SIGINTs sent back
  // to back could merge into one, and the test would then wait for an end that never comes.
  EXPECT_EQ(frame('q'), run.ctl.receive(5));
  send_signal(run, SIGINT);
  // The controller has neither answered nor closed and no time-out is set, so only the second
  // signal can bring this exit.
  EXPECT_EQ(128 + SIGINT, run.client.wait_exit());
  // Ended by the signal itself, before the run's own end.
  EXPECT_EQ(std::string::npos, run.client.out().text().find("we are finished!"));
}

// With --json a second signal still leaves the end record as the last line.
TEST(Ending, SecondSignalLeavesTheJsonEndRecord) {
  client_run run({"--json"});
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  ASSERT_TRUE(run.client.out().wait_for("{\"ready\":0}\n"));
  send_signal(run, SIGTERM);
  EXPECT_EQ(frame('q'), run.ctl.receive(5));
  send_signal(run, SIGINT);
  EXPECT_EQ(128 + SIGINT, run.client.wait_exit());
  const std::string out = run.client.out().text();
  ASSERT_TRUE(out.ends_with("\n")) << out;
  const size_t last = out.rfind('\n', out.size() - 2) + 1;
  EXPECT_TRUE(std::regex_match(
      out.substr(last),
      std::regex(
          R"(\{"time":\d+\.\d{6},"whole_images":0,"errors":0,"end":"signal","exit_status":130,"signal":2,)"
          R"("reconnects":0,"unanswered":0,"cut_images":0\}\n)")))
      << out;
}

// A controller whose accept queue is full drops the client's handshake, so
// the connect hangs: -t bounds it.
TEST(Ending, ConnectWithinTheTimeout) {
  std::string address;
  fd_guard listener = bind_loopback(address, false, VQ_SERVER_PORT);
  ASSERT_EQ(0, listen(listener.get(), 0));
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(VQ_SERVER_PORT);
  inet_aton(address.c_str(), &addr.sin_addr);
  std::vector<fd_guard> fillers;  // the first fills the queue, later ones wait
  for (int i = 0; i < 2; i++) {
    fillers.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    connect(fillers.back().get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  }
  // The first is in the queue once its connect has finished.
  struct pollfd first = {fillers[0].get(), POLLOUT, 0};
  ASSERT_EQ(1, poll(&first, 1, static_cast<int>(deadline / 1ms)));
  child_process client({client_path, "-t", "0.3", address});
  EXPECT_EQ(exit_timeout, client.wait_exit());
  EXPECT_NE(std::string::npos,
            client.err().text().find("vq_tamsil_external: no connection to " + address +
                                     ":8086 within 0.3 s\n"))
      << client.err().text();
  const std::string out = client.out().text();
  // The session frame's failed writes may come before or after the receiver's
  // end, as after any failed connect.
  EXPECT_TRUE(out.starts_with("Connect failed!\n")) << out;
  EXPECT_NE(std::string::npos, out.find("finished thread 0\n")) << out;
  EXPECT_TRUE(out.ends_with("we are finished!\n")) << out;
}

// ---- Options ------------------------------------------------------------

struct option_case {
  const char *name = "";
  std::vector<std::string> args;  // "@" stands for the controller's address
  // Such a case ends in exit_lost, since the controller closes right after the session frame. That
  // status therefore means that the options were accepted.
  bool connects = false;          // the client reaches the controller
  // Being refused is the default, so a case for a bad command line needs little more than its
  // arguments.
  int status = exit_usage;
  std::string out;  // what standard output starts with ("" for usage errors)
  std::string err;  // a text standard error holds instead of the usage line
};

class Options : public testing::TestWithParam<option_case> {};

TEST_P(Options, AreReadInTheUsualForms) {
  const option_case &c = GetParam();
  fake_controller ctl(8087);
  std::vector<std::string> argv = {client_path};
  for (const std::string &arg : c.args) argv.push_back(arg == "@" ? ctl.address() : arg);
  child_process client(argv);
  if (c.connects) {
    ASSERT_TRUE(ctl.accept_client());
    EXPECT_EQ(open_session, ctl.receive(open_session.size()));
    ctl.close_connection();
  }
  EXPECT_EQ(c.status, client.wait_exit());
  const std::string err_holds =
      !c.err.empty() ? c.err : "usage: vq_tamsil_external [options] machine-id\n";
  if (c.status == exit_usage || !c.err.empty()) {
    EXPECT_NE(std::string::npos, client.err().text().find(err_holds))
        << client.err().text();
  }
  // Started by its full path, the client names itself by its base name alone
  // in every line of a usage error, getopt's too.
  std::istringstream err_lines(c.status == exit_usage ? client.err().text() : "");
  for (std::string line; std::getline(err_lines, line);)
    EXPECT_TRUE(line.starts_with("vq_tamsil_external: ") ||
                line == "usage: vq_tamsil_external [options] machine-id")
        << line;
  if (c.status == exit_usage) {
    EXPECT_EQ("", client.out().text());
    EXPECT_FALSE(ctl.accept_client(50ms));  // nothing was sent
  } else if (!c.out.empty()) {
    EXPECT_TRUE(client.out().text().starts_with(c.out)) << client.out().text();
  }
}

// The reconnect policy is a rule of the attempt number alone: 0.5 s doubling
// to 8 s by default, --reconnect-delay's bounds otherwise, and its limit.
TEST(ReconnectPolicy, WaitsDoubleUpToTheCapAndStopAtTheLimit) {
  const vq_options::reconnect_policy standard;
  std::vector<int64_t> waits;
  // Attempts count from 1. The wait is 500 ms doubled once for each earlier attempt, so the fifth
  // reaches 8000 and later ones stay there.
  for (int attempt = 1; attempt <= 7; attempt++)
    waits.push_back(standard.delay_ms(attempt));
  EXPECT_EQ((std::vector<int64_t>{500, 1000, 2000, 4000, 8000, 8000, 8000}), waits);
  // With no limit set, even a very late attempt is still made.
  EXPECT_TRUE(standard.tries(1000));
  const vq_options::reconnect_policy set{.first_ms = 200, .last_ms = 1000, .limit = 3};
  EXPECT_EQ(200, set.delay_ms(1));
  // Doubling gives 200, 400, 800 and then 1600, which the cap cuts to 1000.
  EXPECT_EQ(1000, set.delay_ms(4));
  // The limit is inclusive: with 3 the third attempt is made and the fourth is not.
  EXPECT_TRUE(set.tries(3));
  EXPECT_FALSE(set.tries(4));
  vq_options::settings opts;
  std::vector<std::string> args = {"vq_tamsil_external", "--reconnect=2",
                                   "--reconnect-delay", "0.2:3", "127.0.0.1"};
  // read_options takes writable char pointers, as main gets them. They point into the strings of
  // args, which must therefore stay alive and unchanged while argv is in use.
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(arg.data());
  // The result for this accepted command line is -1, which cannot be mistaken for an exit status.
  ASSERT_EQ(-1,
            vq_options::read_options(static_cast<int>(argv.size()), argv.data(), opts));
  // The option gives its bounds in seconds as FIRST:LAST and the policy holds milliseconds, so
  // 0.2:3 becomes 200 and 3000.
  EXPECT_EQ(200, opts.backoff.first_ms);
  EXPECT_EQ(3000, opts.backoff.last_ms);
  EXPECT_EQ(2, opts.backoff.limit);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Options,
    testing::Values(
        option_case{
            .name = "ShortHelp",
            .args = {"-h"},
            .status = exit_ok,
            .out = "usage: vq_tamsil_external [options] machine-id\n  -c, --command"},
        option_case{
            .name = "LongHelp", .args = {"--help"}, .status = exit_ok, .out = "usage: "},
        option_case{.name = "ShortVersion",
                    .args = {"-V"},
                    .status = exit_ok,
                    .out = std::string("vq_tamsil_external ") + VQ_VERSION + "\n"},
        option_case{.name = "LongVersion",
                    .args = {"--version"},
                    .status = exit_ok,
                    .out = "vq_tamsil_external "},
        // 0 would make every attempt at once, in a loop as fast as connects go.
        option_case{.name = "ReconnectDelayZeroRefusedWithItsReason",
                    .args = {"--reconnect", "--reconnect-delay", "0", "@"},
                    .err = "bad --reconnect-delay '0': MIN[:MAX] seconds, MIN up to MAX, "
                           "each above 0: a delay of 0 would make the attempts in a "
                           "loop without a pause\n"},
        option_case{.name = "PortSeparate",
                    .args = {"-p", "8087", "@"},
                    .connects = true,
                    .status = exit_lost},
        option_case{.name = "PortJoined",
                    .args = {"-p8087", "@"},
                    .connects = true,
                    .status = exit_lost},
        option_case{.name = "PortLongEquals",
                    .args = {"--port=8087", "@"},
                    .connects = true,
                    .status = exit_lost},
        option_case{.name = "PortLongSeparate",
                    .args = {"--port", "8087", "-t", "5", "@"},
                    .connects = true,
                    .status = exit_lost},
        option_case{
            .name = "TimeoutForms",
            .args = {"-t5", "--timeout", "0.5", "--timeout=.5", "-p", "8087", "--", "@"},
            .connects = true,
            .status = exit_lost},
        option_case{.name = "CommandForms",
                    .args = {"-ce 1 +", "-c", "e 2 -", "--command=e 3 z", "--command",
                             "s", "-p", "8087", "@"},
                    .connects = true,
                    .status = exit_lost,
                    .out = "... Datenempfang \n"},
        option_case{.name = "TraceToStandardError",
                    .args = {"--trace", "-", "-p", "8087", "@"},
                    .connects = true,
                    .status = exit_lost,
                    .err = " > o 23 my_session \"my comment\"\n"},
        option_case{.name = "TraceJoined",
                    .args = {"--trace=-", "-p8087", "@"},
                    .connects = true,
                    .status = exit_lost,
                    .err = " > o 23 my_session"},
        option_case{.name = "JsonPrintsOnlyJson",
                    .args = {"--json", "-p", "8087", "@"},
                    .connects = true,
                    .status = exit_lost,
                    .out = "{\"start\":\""},
        option_case{.name = "TraceFileCannotBeOpened",
                    .args = {"--trace", "/nonexistent/dir/trace", "@"},
                    .err = "vq_tamsil_external: cannot open the trace file "
                           "'/nonexistent/dir/trace': No such file or directory\n"},
        option_case{.name = "TraceMissing", .args = {"--trace"}},
        option_case{.name = "JsonWithValue", .args = {"--json=yes", "@"}},
        option_case{.name = "CommandMissing", .args = {"-c"}},
        option_case{.name = "CommandWithoutMachineId", .args = {"--command", "s"}},
        option_case{.name = "TimeoutZero", .args = {"-t", "0", "@"}},
        option_case{.name = "TimeoutNegative", .args = {"-t", "-1", "@"}},
        option_case{.name = "TimeoutNotANumber", .args = {"--timeout=abc", "@"}},
        option_case{.name = "TimeoutHex", .args = {"-t", "0x10", "@"}},
        option_case{.name = "TimeoutMissing", .args = {"@", "-t"}},
        option_case{.name = "PortZero", .args = {"-p", "0", "@"}},
        option_case{.name = "PortTooLarge", .args = {"--port=65536", "@"}},
        option_case{.name = "PortNotANumber", .args = {"-p", "http", "@"}},
        option_case{.name = "PortWithLeadingZeros", .args = {"-p", "000008087", "@"}},
        option_case{.name = "PortThatWouldWrap", .args = {"-p", "4294975383", "@"}},
        option_case{.name = "TimeoutWithAUnit", .args = {"-t", "1.5s", "@"}},
        option_case{.name = "TimeoutWithAnExponent", .args = {"-t", "0.5e3", "@"}},
        option_case{.name = "UnknownOption", .args = {"--bogus", "@"}},
        option_case{.name = "UnknownShortOption", .args = {"-x", "@"}},
        option_case{.name = "NoMachineId", .args = {"-t", "5"}},
        option_case{.name = "ArgumentAfterMachineId", .args = {"@", "extra"}},
        option_case{.name = "OptionAfterMachineId", .args = {"@", "-t", "5"}}),
    by_name);

// ---- The console's own ends -----------------------------------------------

// A closed standard input at start reads as its end: the session ends as
// after q, instead of the console reading its own wake-up eventfd.
TEST(ConsoleEnds, ClosedStandardInputActsAsQuit) {
  client_run run({}, {.stdin_closed = true});
  run.open();
  // Nothing was typed or sent by the controller, so this q can come only from the closed input.
  EXPECT_EQ(frame('q'), run.ctl.receive(5));
  EXPECT_TRUE(run.client.out().wait_for("finished thread 1\n"));
  // The close follows the q and so counts as an orderly end. The same close without a q would give
  // exit_lost.
  EXPECT_EQ(exit_ok, run.end_by_close());
}

// Without descriptors for its wake-up eventfds the client refuses to start,
// instead of a run that could not end.
TEST(ConsoleEnds, NoDescriptorsForTheWakeUpPipeRefusesToStart) {
  fake_controller ctl;
  child_process client(
      {"/bin/sh", "-c", "ulimit -n 4 && exec \"$0\" \"$1\"", client_path, ctl.address()});
  EXPECT_EQ(exit_no_connection, client.wait_exit());
  EXPECT_NE(std::string::npos, client.err().text().find("cannot make a wake-up eventfd"))
      << client.err().text();
  EXPECT_FALSE(ctl.accept_client(100ms));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Under address-space limits from too tight for the loader to enough for a
// run (the controller refusing), every run ends by itself: never by
// SIGABRT (an uncaught std::bad_alloc, or terminate), status 1 with a clear
// line where memory ran out, or the loader's own status 127. Sanitizer
// runtimes reserve address space of their own, so only plain builds.
TEST(RunEnd, AMemoryLimitTooTightEndsWithALineAndStatusOne) {
  std::string address;
  const fd_guard refusing = reserve_refusing_address(address);
  int out_of_memory = 0;
  for (int kib = 3000; kib <= 10000; kib += 20) {
    child_process client(
        {"/bin/sh", "-c",
         "ulimit -v " + std::to_string(kib) + "; exec \"$0\" -c s \"$1\"", client_path,
         address});
    const int status = client.wait_exit();
    const std::string err = client.err().text();
    ASSERT_TRUE(status == 1 || status == 127) << kib << " KiB: " << status << "\n" << err;
    if (err.find("out of memory: the run ends\n") == std::string::npos) continue;
    out_of_memory++;
    EXPECT_EQ(1, status) << err;
  }
  RecordProperty("runs out of memory", out_of_memory);
}
#endif

}  // namespace

namespace {

// ---- Counting a run: --expect-images and the end record's counts -------------

struct count_case {
  const char *name = "";
  std::vector<std::string> options;  // besides --json
  int whole_images = 0;              // images sent whole, each answering an i
  bool cut_image = false;            // then one without its r, and a close
  bool e_reply = false;              // then an s answered with E
  int status = exit_ok;
  std::string end_record;        // the JSON end record after its time
  std::vector<std::string> err;  // lines standard error holds, in this order
  std::string err_last;          // its last line of the client's; empty: no count line
};

class Counts : public testing::TestWithParam<count_case> {};

TEST_P(Counts, EndRecordAndLastLineCountTheRun) {
  const count_case &c = GetParam();
  std::vector<std::string> options = c.options;
  options.push_back("--json");
  client_run run(options);
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  for (int i = 0; i < c.whole_images; i++) {
    send_image(run, "img 2x1", {bytes("ab")});
    ASSERT_TRUE(run.client.out().wait_for_count("{\"ready\":", i + 2));
  }
  if (c.cut_image) {
    send_image(run, "img 2x1", {bytes("ab")}, false);
    ASSERT_TRUE(run.client.out().wait_for("\"type\":\"R\""));
    run.ctl.close_connection();
  } else {
    if (c.e_reply) {
      run.client.write_stdin("s\n");
      ASSERT_EQ(frame('s'), run.ctl.receive(5));
      run.ctl.send(frame('E', "pin 3 busy"));
    }
    run.client.close_stdin();
    ASSERT_EQ(frame('q'), run.ctl.receive(5));
    run.ctl.close_connection();
  }
  EXPECT_EQ(c.status, run.client.wait_exit());
  const std::string out = run.client.out().text();
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(\{"time":\d+\.\d{6},)" + c.end_record + "\n$")))
      << out;
  const std::string err = run.client.err().text();
  size_t at = 0;
  for (const std::string &line : c.err) {
    at = err.find(line, at);
    ASSERT_NE(std::string::npos, at) << "no '" << line << "' in order in:\n" << err;
  }
  if (c.err_last.empty()) {
    EXPECT_EQ(std::string::npos, err.find("E replies:")) << err;
  } else {
    const std::string client_lines = std::regex_replace(
        err, std::regex("Connection in read_sock closed!: Success\n"), "");
    EXPECT_TRUE(client_lines.ends_with(c.err_last)) << err;
  }
}

const std::string counts_zero = R"(,"reconnects":0,"unanswered":0,"cut_images":0\})";

INSTANTIATE_TEST_SUITE_P(
    Cases, Counts,
    testing::Values(
        count_case{.name = "FewerImagesThanExpected",
                   .options = {"--expect-images", "2"},
                   .whole_images = 1,
                   .status = 8,
                   .end_record = R"("whole_images":1,"errors":0,"expected_images":2,)"
                                 R"("end":"images_missing","exit_status":8)" +
                                 counts_zero,
                   .err = {"vq_tamsil_external: whole images: 1 of 2 expected\n"},
                   .err_last = "vq_tamsil_external: images: 1 whole, 0 cut; E replies: "
                               "0; reconnects: 0; commands unanswered: 0\n"},
        count_case{.name = "AsManyImagesAsExpected",
                   .options = {"--expect-images=2"},
                   .whole_images = 2,
                   .end_record = R"("whole_images":2,"errors":0,"expected_images":2,)"
                                 R"("end":"ended","exit_status":0)" +
                                 counts_zero,
                   .err_last = "vq_tamsil_external: images: 2 whole, 0 cut; E replies: "
                               "0; reconnects: 0; commands unanswered: 0\n"},
        // A short night is not hidden by -e: 8 comes before 7, the E is counted.
        count_case{.name = "ShortBeforeStopOnError",
                   .options = {"-e", "--expect-images", "3"},
                   .whole_images = 1,
                   .e_reply = true,
                   .status = 8,
                   .end_record = R"("whole_images":1,"errors":1,"expected_images":3,)"
                                 R"("end":"images_missing","exit_status":8)" +
                                 counts_zero,
                   .err = {"'s': pin 3 busy", "whole images: 1 of 3 expected\n"},
                   .err_last = "vq_tamsil_external: images: 1 whole, 0 cut; E replies: "
                               "1; reconnects: 0; commands unanswered: 0\n"},
        count_case{.name = "StopOnErrorKeepsTheImageCount",
                   .options = {"-e"},
                   .whole_images = 1,
                   .e_reply = true,
                   .status = 7,
                   .end_record = R"("whole_images":1,"errors":1,)"
                                 R"("end":"command_error","exit_status":7)" +
                                 counts_zero,
                   .err = {"'s': pin 3 busy; no later line is sent\n"}},
        // Without -e an E ends nothing, but the record counts it.
        count_case{.name = "AnErrorIsCountedWithoutStopping",
                   .whole_images = 0,
                   .e_reply = true,
                   .end_record = R"("whole_images":0,"errors":1,)"
                                 R"("end":"ended","exit_status":0)" +
                                 counts_zero},
        // An image without its r is not whole; the loss wins over the count.
        count_case{.name = "ACutImageIsNotWhole",
                   .options = {"--expect-images", "2"},
                   .whole_images = 1,
                   .cut_image = true,
                   .status = exit_lost,
                   .end_record = R"("whole_images":1,"errors":0,"expected_images":2,)"
                                 R"("end":"lost","exit_status":3)" +
                                 counts_zero,
                   .err = {":8086 lost\n"},
                   .err_last = "vq_tamsil_external: images: 1 whole, 0 cut; E replies: "
                               "0; reconnects: 0; commands unanswered: 0\n"}),
    by_name);

// A count that is no number of images is a usage error.
TEST(Counts, ExpectImagesTakesACountFromOne) {
  for (const char *bad : {"0", "-1", "x", "1.5", "", "1234567890"}) {
    child_process client({client_path, "--expect-images", bad, "127.0.0.1"});
    EXPECT_EQ(exit_usage, client.wait_exit()) << bad;
    EXPECT_NE(std::string::npos, client.err().text().find("bad image count")) << bad;
  }
}

}  // namespace
