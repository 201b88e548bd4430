// A controller that sends what no sane controller would: every kind of type
// byte, frames cut at every offset, huge announced lengths, floods, silence
// and binary payloads. The client must print what the reply table says and end
// as it says, without crashing, hanging or holding memory for absent bytes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "client_fixture.h"
#include "reply_rule.h"
#include "test_support.h"

using namespace vqtest;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;  // sanitizer runtimes hold memory of their own
#else
constexpr bool sanitized = false;
#endif

// One session, one waiting command per type: each reply prints its line and
// ends or keeps the wait; a 'g' releases a wait that was kept.
TEST(HostileController, EveryRowOfTheTableAndASampleOfOtherTypes) {
  const std::vector<int> types = {'y',  's',  'E', 'g',  'i',  'I', 'S', 'f',
                                  'l',  'x',  'm', 'n',  'p',  't', 'h', 'r',
                                  0x01, 0x20, 'A', 0x7F, -128, -61, -2};
  client_run run;
  run.open();
  std::string expected = run.client.out().text();
  for (int type : types) {
    for (const std::string text : {"", "v%s\x07"}) {
      bool ends_wait = false;
      run.client.write_stdin("s\n");
      ASSERT_EQ(frame('s'), run.ctl.receive(5));
      run.ctl.send(frame(static_cast<unsigned char>(type), text));
      expected += printed_for(type, text, ends_wait);
      if (!ends_wait) {
        run.ctl.send(frame('g', "go"));
        expected += "return['g']: go\n";
      }
      expected += prompt;
      ASSERT_TRUE(run.client.out().wait_for(expected, 5s)) << "type " << type << "\n"
                                                           << run.client.out().text();
    }
  }
  EXPECT_EQ(expected, run.client.out().text());
  EXPECT_EQ(exit_lost, run.end_by_close());
}

// The controller closes after each possible prefix of a frame.
class CutFrame : public testing::TestWithParam<int> {};

TEST_P(CutFrame, ClientEndsCleanly) {
  const bytes whole = frame('s', "ready now");
  const size_t cut = static_cast<size_t>(GetParam());
  client_run run;
  run.open();
  run.client.write_stdin("s\n");
  ASSERT_EQ(frame('s'), run.ctl.receive(5));
  const std::string before = run.client.out().text();
  run.ctl.send(whole.substr(0, cut));
  EXPECT_EQ(exit_lost, run.end_by_close());
  std::string shown;
  if (cut >= 5) shown = "The state is return['s']: " + whole.substr(5, cut - 5) + "\n";
  EXPECT_EQ(before + shown + "finished thread 0\nwe are finished!\n",
            settled_end(run.client.out().text(), before.size()));
  EXPECT_NE(std::string::npos,
            run.client.err().text().find("Connection in read_sock closed!"));
}

INSTANTIATE_TEST_SUITE_P(EveryOffset, CutFrame, testing::Range(0, 14));

TEST(HostileController, HugeAnnouncedLengthThenCloseCostsLittleMemory) {
  client_run run;
  run.open();
  run.client.write_stdin("s\n");
  ASSERT_EQ(frame('s'), run.ctl.receive(5));
  const size_t before = run.client.out().text().size();
  run.ctl.send(length_field(0x7FFFFFFF) + "sabc");
  EXPECT_EQ(exit_lost, run.end_by_close());
  const std::string out = settled_end(run.client.out().text(), before);
  EXPECT_NE(std::string::npos,
            out.find("Message l0 = 0xffffff7f length = 2147483647 has illegal value!\n"));
  // A 32-bit process may find no room for the block and say so instead.
  EXPECT_TRUE(out.find("The state is return['s']: abc\n") != std::string::npos ||
              out.find("No memory for a message of length 2147483647!\n") !=
                  std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("finished thread 0\nwe are finished!\n"));
  if (!sanitized) {
    EXPECT_LT(run.client.peak_rss_kb(), 32 * 1024);
  }
}

// 100,000 frames that keep the wait, then one that ends it: every line and
// every progress character shows, in order, and memory stays flat.
TEST(HostileController, FloodOfFramesThatKeepTheWait) {
  constexpr int count = 100000;
  client_run run;
  run.open();
  run.client.write_stdin("s\n");
  ASSERT_EQ(frame('s'), run.ctl.receive(5));
  const std::string before = run.client.out().text();
  bytes flood;
  std::string expected = before;
  int rows = 0;
  for (int i = 0; i < count; i++) {
    const std::string n = std::to_string(i);
    const char type = "StlR"[i % 4];
    flood += frame(static_cast<unsigned char>(type), n);
    if (type == 'S') expected += "return['S']: " + n + "\n";
    if (type == 't') expected += "\nreturn['t']: " + n + "\n";
    if (type == 'l') expected += "return['l']: " + n + "\n";
    if (type == 'R' && ++rows <= 9)
      expected += "Got image row " + std::to_string(rows) + "!\n";
    if (type == 'R' && rows > 9) expected += rows % 80 == 0 ? "\n" : ".";
  }
  expected += "The state is return['s']: done\n" + prompt;
  run.ctl.send(flood + frame('s', "done"));
  ASSERT_TRUE(
      run.client.out().wait_for("The state is return['s']: done\n" + prompt, 60s));
  const std::string out = run.client.out().text();
  const auto diff =
      std::mismatch(out.begin(), out.end(), expected.begin(), expected.end());
  EXPECT_TRUE(out == expected) << "output differs from byte " << diff.first - out.begin()
                               << ": " << out.substr(diff.first - out.begin(), 60);
  EXPECT_EQ(exit_lost, run.end_by_close());
  if (!sanitized) {
    EXPECT_LT(run.client.peak_rss_kb(), 32 * 1024);
  }
}

TEST(HostileController, SilentControllerStillGetsAPromptAndQuit) {
  client_run run;
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  ASSERT_TRUE(run.client.out().wait_for(prompt));
  run.client.write_stdin("q\n");
  EXPECT_EQ(frame('q'), run.ctl.receive(5));
  EXPECT_TRUE(run.client.out().wait_for("finished thread 1\n"));
  EXPECT_EQ(-1, run.client.wait_exit(300ms));
  EXPECT_EQ(0, run.end_by_close());
  EXPECT_EQ(
      "... Datenempfang \nCommand : finished thread 1\nfinished thread 0\nwe are finished!\n",
      run.client.out().text());
}

TEST(HostileController, BinaryPayloadsPrintAsTheirBytes) {
  struct {
    bytes payload;
    std::string shown;
  } cases[] = {
      {bytes("a\0b", 3), "a"},
      {bytes("\0abc", 4), ""},
      {"\xff\xfe\x80\xc3(", "\xff\xfe\x80\xc3("},
      {"\x1b[31m\r\b\x07\t", "\x1b[31m\r\b\x07\t"},
      {"100% %d %s %n", "100% %d %s %n"},
  };
  client_run run;
  run.open();
  std::string expected = run.client.out().text();
  for (const auto &c : cases) {
    run.client.write_stdin("s\n");
    ASSERT_EQ(frame('s'), run.ctl.receive(5));
    run.ctl.send(frame('E', c.payload));
    expected += "Error: " + c.shown + "\n" + prompt;
    ASSERT_TRUE(run.client.out().wait_for(expected)) << run.client.out().text();
  }
  EXPECT_EQ(expected, run.client.out().text());
  EXPECT_EQ(exit_lost, run.end_by_close());
}

}  // namespace

namespace {

// Bytes the controller has been sent but not yet read.
int queued_at(int fd) {
  int queued = 0;
  ioctl(fd, FIONREAD, &queued);
  return queued;
}

// Where each thread of a process sleeps in the kernel (its wchan).
std::vector<std::string> sleeping_in(pid_t pid) {
  std::vector<std::string> places;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR *p_dir = opendir(tasks.c_str())) {
    while (const struct dirent *p_entry = readdir(p_dir)) {
      if (p_entry->d_name[0] == '.') continue;
      std::ifstream wchan(tasks + "/" + p_entry->d_name + "/wchan");
      std::string place;
      std::getline(wchan, place);
      places.push_back(place);
    }
    closedir(p_dir);
  }
  return places;
}

// A controller that never reads while the operator's commands keep coming:
// the console's writes block for certain once the bytes queued stop growing.
// The end message must still end the run, and the console, stopped before a
// write, reports none.
TEST(HostileController, EndMessageEndsAConsoleBlockedInAWrite) {
  client_run run;
  run.open();
  const bytes line = "e " + bytes(VQ_MAX_PAYLOAD, 'z') + "\n";  // no wait after e
  std::atomic<bool> stop{false};
  std::thread typist([&] {
    signal(SIGPIPE, SIG_IGN);
    try {
      while (!stop) run.client.write_stdin(line);
    } catch (const std::exception &) {  // the client is gone
    }
  });
  // Wait until the connection's buffers are full and stay so.
  int last = -1;
  for (int i = 0; i < 200 && queued_at(run.ctl.connection()) != last; i++) {
    last = queued_at(run.ctl.connection());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(last, 40000) << "the console never filled the connection";
  // The console waits for room in poll, never inside a send that blocks: the
  // main thread and the console sleep in poll, only the receiver in its read
  // (a blocked send would sleep where the read does).
  // Threads wake now and then from their poll steps: of a few looks, one
  // must find both in poll.
  std::vector<std::string> places;
  long in_poll = 0;
  for (int look = 0; look < 20 && in_poll != 2; look++) {
    if (look > 0) std::this_thread::sleep_for(30ms);
    places = sleeping_in(run.client.pid());
    in_poll = std::count_if(places.begin(), places.end(), [](const std::string &p) {
      return p.find("poll") != std::string::npos;
    });
  }
  EXPECT_EQ(2, in_poll) << testing::PrintToString(places);
  run.ctl.send(frame('Q'));
  const int status = run.client.wait_exit();
  EXPECT_EQ(0, status);
  if (status == -1) kill(run.client.pid(), SIGKILL);  // so that the typist's write fails
  run.client.wait_exit();
  stop = true;
  typist.join();  // its pipe has no reader now, so a blocked write fails at once
  run.client.close_stdin();
  // A console stopped while it waited to write reports no write.
  const std::string out = run.client.out().text();
  EXPECT_EQ(std::string::npos, out.find("not written")) << out.substr(out.size() - 200);
  EXPECT_EQ(std::string::npos, out.find("not sent")) << out.substr(out.size() - 200);
  EXPECT_TRUE(out.ends_with("finished thread 0\nwe are finished!\n"))
      << out.substr(out.size() - 200);
}

// The last resort: a console still inside a write a second after the
// receiver ended has its connection's writing side shut down, so that the run
// ends. A preload shim holds the write of the s frame as a full connection
// would, until that shutdown.
TEST(HostileController, AWriteStillHeldIsCutAfterTheGrace) {
  fake_controller ctl;
  child_process client({"/bin/sh", "-c",
                        "ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" "
                        "LD_PRELOAD=\"$0\" exec \"$1\" \"$2\"",
                        VQ_HOLD_SEND_SHIM, client_path, ctl.address()});
  ASSERT_TRUE(ctl.accept_client());
  ASSERT_EQ(open_session, ctl.receive(open_session.size()));
  client.write_stdin("s\n");
  ASSERT_TRUE(ctl.silent(300ms));  // the write is held
  ctl.close_connection();
  EXPECT_EQ(exit_lost, client.wait_exit());
  // The cut write is reported; the run ended all the same.
  const std::string out = client.out().text();
  EXPECT_NE(std::string::npos, out.find("finished thread 0\n")) << out;
  EXPECT_TRUE(
      out.ends_with("Header not written!\nMessage type not sent!\nwe are finished!\n"))
      << out;
}

// The client under the preload shim in one of its modes ("" for holding).
std::vector<std::string> with_shim(const std::string &mode, const std::string &address,
                                   const std::vector<std::string> &options = {}) {
  std::vector<std::string> argv = {
      "/bin/sh",
      "-c",
      "mode=\"$1\"; shift; ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" "
      "VQ_SHIM=\"$mode\" LD_PRELOAD=\"$0\" exec \"$@\"",
      VQ_HOLD_SEND_SHIM,
      mode,
      client_path};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(address);
  return argv;
}

// The client under the shim in a mode, with options before the address.
std::vector<std::string> with_shim(const std::string &mode,
                                   const std::vector<std::string> &options,
                                   const std::string &address) {
  return with_shim(mode, address, options);
}

// --stop-on-error: the line after an e waits for the E window from the e's
// write, also when a wake-up was left pending: the reply to the s before
// comes while the console is still inside the s's send (the shim holds it),
// so the console never waited for it. The E then comes at once; no later
// line goes out. Pinned to one CPU, repeated.
TEST(HostileController, TheLineAfterAnEWaitsForItsEWhateverWakeUpWaits) {
  for (int run = 0; run < 5; run++) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    fake_controller ctl;
    child_process client(
        with_shim("slow s", {"-e", "-c", "s", "-c", "e 3 +", "-c", "s", "-c", "s"},
                  ctl.address()),
        {.one_cpu = true});
    ASSERT_TRUE(ctl.accept_client());
    ASSERT_EQ(open_session, ctl.receive(open_session.size()));
    ASSERT_EQ(frame('s'), ctl.receive(5));
    ctl.send(frame('s', "idle"));  // read while the s's send is held
    ASSERT_EQ(frame('e', "3 +"), ctl.receive(8));
    ctl.send(frame('E', "pin 3 busy"));
    EXPECT_EQ(frame('q'), ctl.receive(5));  // not the s after the e
    ctl.close_connection();
    EXPECT_EQ(7, client.wait_exit());
    EXPECT_NE(std::string::npos,
              client.err().text().find("after command 2 'e 3 +': pin 3 busy"))
        << client.err().text();
    if (testing::Test::HasFailure()) break;
  }
}

// The operator's end counts from when it is read, not from its q's write: a
// controller that closes while the q still waits for room on the socket
// ended an orderly session.
TEST(HostileController, ACloseWhileTheQuitWaitsForRoomIsTheAnswer) {
  fake_controller ctl;
  child_process client(with_shim("roomless 1", ctl.address()));
  ASSERT_TRUE(ctl.accept_client());
  ASSERT_EQ(open_session, ctl.receive(open_session.size()));
  client.close_stdin();            // the end of input: its q finds no room
  ASSERT_TRUE(ctl.silent(300ms));  // nothing goes out
  ctl.close_connection();
  EXPECT_EQ(exit_ok, client.wait_exit());
  EXPECT_EQ(std::string::npos, client.err().text().find("lost")) << client.err().text();
}

// After the q went out, the console's end line comes before the line of the
// frame that answers it, also when the console thread runs late (the shim
// holds it 200 ms after the q's last byte) and both threads share one CPU;
// in the trace the q comes before the answer and the close.
TEST(HostileController, TheConsolesEndLineComesBeforeTheAnswerToQ) {
  fake_controller ctl;
  temp_path trace;
  child_process client(with_shim("slow q", ctl.address(), {"--trace", trace.path()}),
                       {.one_cpu = true});
  ASSERT_TRUE(ctl.accept_client());
  ASSERT_EQ(open_session, ctl.receive(open_session.size()));
  client.close_stdin();
  EXPECT_EQ(frame('q'), ctl.receive(5));
  ctl.send(frame('s', "idle"));
  ctl.close_connection();
  EXPECT_EQ(exit_ok, client.wait_exit());
  const std::string out = client.out().text();
  const size_t end_line = out.find("finished thread 1\n");
  ASSERT_NE(std::string::npos, end_line) << out;
  EXPECT_LT(end_line, out.find("The state is return['s']: idle\n")) << out;
  const std::string traced = trace.contents();
  const size_t quit = traced.find(" > q 0\n");
  ASSERT_NE(std::string::npos, quit) << traced;
  EXPECT_LT(quit, traced.find(" < s 4 idle\n")) << traced;
  EXPECT_LT(quit, traced.find(" < closed")) << traced;
}

}  // namespace
