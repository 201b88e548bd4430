// The client where its writes cannot go on: a standard output nobody reads,
// a controller that stops reading, output that fails (a full device, a
// closed descriptor, a file-size limit). Each ends with its own status and
// one line on standard error, within a bound.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "named_cases.h"

namespace vqtest {
namespace {

using vqtest::PrintTo;

constexpr auto run_bound = 8s;  // far above any bound the client promises
const bytes long_state = frame('s', std::string(3000, 'a'));

// Sends as much of data as the client takes, until it has taken nothing for
// idle: a receiver blocked on its output stops taking.
void send_while_taken(int fd, const bytes &data, std::chrono::milliseconds idle = 500ms) {
  size_t sent = 0;
  while (sent < data.size()) {
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(idle.count())) != 1 || (p.revents & POLLOUT) == 0)
      return;
    const ssize_t n =
        send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

bytes many(const bytes &one, int count) {
  bytes all;
  for (int i = 0; i < count; i++) all += one;
  return all;
}

struct output_mode {
  const char *name;
  std::vector<std::string> options;
};

const output_mode modes[] = {{"Plain", {}}, {"Json", {"--json"}}};

class UnreadOutput : public testing::TestWithParam<output_mode> {};

// Replies the receiver cannot print end the run as a time-out of their own,
// whether they ended the wait (s) or keep it open (l): the controller, which
// goes on sending, is not blamed.
TEST_P(UnreadOutput, EndsAfterTheTimeoutNamingStandardOutput) {
  for (const unsigned char type : {'s', 'l'}) {
    std::vector<std::string> options = GetParam().options;
    options.insert(options.end(), {"-t", "1"});
    client_run run(options, {.stdout_unread = true});
    run.client.write_stdin("s\n");  // the input stays open: the session goes on
    ASSERT_TRUE(run.ctl.accept_client());
    // The command goes out first: its wait is open when the output blocks.
    ASSERT_EQ(open_session + frame('s'), run.ctl.receive(open_session.size() + 5));
    send_while_taken(run.ctl.connection(),
                     many(frame(type, std::string(3000, 'a')), 2000));
    EXPECT_EQ(exit_timeout, run.client.wait_exit(run_bound)) << type;
    EXPECT_NE(std::string::npos,
              run.client.err().text().find(
                  "vq_tamsil_external: standard output not read for 1 s\n"))
        << type << ": " << run.client.err().text();
    EXPECT_EQ(std::string::npos, run.client.err().text().find("no reply")) << type;
  }
}

// Without -t the first signal still ends the run within its grace.
TEST_P(UnreadOutput, FirstSignalEndsTheRun) {
  std::vector<std::string> options = GetParam().options;
  client_run run(options, {.stdout_unread = true});
  run.client.write_stdin("s\n");
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  send_while_taken(run.ctl.connection(), many(long_state, 2000));
  kill(run.client.pid(), SIGINT);
  EXPECT_EQ(128 + SIGINT, run.client.wait_exit(run_bound));
}

INSTANTIATE_TEST_SUITE_P(Modes, UnreadOutput, testing::ValuesIn(modes), by_name);

// A trace on a pipe that nobody reads ends the run the same way, naming it.
TEST(UnreadTrace, EndsAfterTheTimeoutNamingTheTrace) {
  temp_dir dir;
  const std::string fifo = dir.path() + "/trace";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  fd_guard held(open(fifo.c_str(), O_RDWR | O_CLOEXEC));  // open, never read
  ASSERT_GE(held.get(), 0);
  client_run run({"-t", "1", "--trace", fifo}, {.stdout_dropped = true});
  run.client.write_stdin("s\n");
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  send_while_taken(run.ctl.connection(), many(long_state, 2000));
  EXPECT_EQ(exit_timeout, run.client.wait_exit(run_bound));
  EXPECT_NE(std::string::npos,
            run.client.err().text().find(
                "vq_tamsil_external: the trace file not read for 1 s\n"))
      << run.client.err().text();
}

// Output that was slow but went on is no blocked output: once the reader
// takes it again, the time it waited counts for nothing, and the run ends as
// its input says.
TEST(SlowOutput, ThatGoesOnIsNotBlocked) {
  temp_dir dir;
  const std::string fifo = dir.path() + "/out";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  fd_guard reader(open(fifo.c_str(), O_RDWR | O_CLOEXEC));  // read from 0.5 s on
  ASSERT_GE(reader.get(), 0);
  client_run run({"-t", "2"}, {.stdout_path = fifo});
  run.client.write_stdin("s\n");
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session + frame('s'), run.ctl.receive(open_session.size() + 5));
  // More than a pipe holds (the client asks for 1 MiB), so that a write waits.
  run.ctl.send(many(frame('l', std::string(65000, 'a')), 30) + frame('s', "done"));
  std::this_thread::sleep_for(500ms);
  std::atomic<bool> reading{true};
  std::thread drain([&] {
    char chunk[65536];
    while (reading.load()) {
      struct pollfd p = {reader.get(), POLLIN, 0};
      if (poll(&p, 1, 100) == 1) (void)!read(reader.get(), chunk, sizeof chunk);
    }
  });
  std::this_thread::sleep_for(3500ms);  // well past the time-out after the wait
  run.client.close_stdin();
  EXPECT_EQ(frame('q'), run.ctl.receive(5));
  EXPECT_EQ(exit_ok, run.end_by_close()) << run.client.err().text();
  reading.store(false);
  drain.join();
}

// The last lines of a run, written after its threads ended, are bounded by
// the time-out too: here the pipe has room for all but the very last line,
// and its reader has stopped.
TEST(SlowOutput, TheLastLinesAreBoundedByTheTimeout) {
  temp_dir dir;
  const std::string fifo = dir.path() + "/out";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  fd_guard reader(open(fifo.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  ASSERT_GE(reader.get(), 0);
  constexpr int pipe_bytes = 4096;  // one page
  ASSERT_EQ(pipe_bytes, fcntl(reader.get(), F_SETPIPE_SZ, pipe_bytes));
  client_run run({"-t", "1", "-c", "s"}, {.stdout_path = fifo});
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session + frame('s'), run.ctl.receive(open_session.size() + 5));
  run.ctl.send(frame('s', "idle"));
  ASSERT_EQ(frame('q'), run.ctl.receive(5));
  std::string seen;  // read until the console's end line, then no more
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (seen.find("finished thread 1\n") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    char chunk[4096];
    const ssize_t n = read(reader.get(), chunk, sizeof chunk);
    if (n > 0) seen.append(chunk, static_cast<size_t>(n));
    if (n <= 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(std::string::npos, seen.find("finished thread 1\n")) << seen;
  // The one frame read after q: an over-long one, so that its warning and its
  // line with "finished thread 0" leave less room than the last line needs.
  const size_t room = pipe_bytes - std::string("finished thread 0\n").size() - 8;
  size_t payload = room - std::string("return['x']: \n").size();
  for (int i = 0; i < 2; i++) {  // the warning's length depends on the frame's
    const uint32_t field = static_cast<uint32_t>(payload) + 1;
    const bytes header = length_field(field);
    uint32_t l0;
    memcpy(&l0, header.data(), sizeof l0);
    char warning[96];
    const int n = snprintf(warning, sizeof warning,
                           "Message l0 = 0x%x length = %d has illegal value!\n", l0,
                           static_cast<int>(field));
    payload = room - std::string("return['x']: \n").size() - static_cast<size_t>(n);
  }
  ASSERT_GT(payload + 1, static_cast<size_t>(VQ_MAX_LEGAL_LENGTH));
  run.ctl.send(frame('x', std::string(payload, 'a')));
  std::this_thread::sleep_for(300ms);
  run.ctl.close_connection();
  EXPECT_NE(-1, run.client.wait_exit(run_bound)) << "the last line's write was not cut";
}

// A second signal ends the process at once, even where its JSON end record
// could not be written.
TEST(UnreadOutput, SecondSignalEndsAtOnce) {
  client_run run({"--json"}, {.stdout_unread = true});
  run.client.write_stdin("s\n");
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  send_while_taken(run.ctl.connection(), many(long_state, 2000));
  kill(run.client.pid(), SIGINT);
  std::this_thread::sleep_for(100ms);
  kill(run.client.pid(), SIGINT);
  EXPECT_EQ(128 + SIGINT, run.client.wait_exit(1500ms));
}

// A controller that stops reading: the console's frame waits for room.
struct unread_socket_case {
  const char *name;
  std::vector<std::string> options;
  bool signal;
  int status;
  const char *err;
};

class UnreadSocket : public testing::TestWithParam<unread_socket_case> {};

TEST_P(UnreadSocket, EndsTheBlockedConsole) {
  const unread_socket_case &c = GetParam();
  temp_path lines;
  {
    FILE *p_file = fopen(lines.path().c_str(), "w");
    ASSERT_NE(nullptr, p_file);
    const std::string line = "e 1 " + std::string(3067, 'x') + "\n";
    for (int i = 0; i < 5000; i++) fputs(line.c_str(), p_file);
    fclose(p_file);
  }
  client_run run(c.options, {.stdin_path = lines.path()});
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  run.ctl.send(frame('y', "my_session"));
  // Nothing more is read: the client's frames fill both sides' buffers.
  ASSERT_TRUE(run.client.out().wait_for("Okay with session"));
  if (c.signal) {
    std::this_thread::sleep_for(300ms);
    kill(run.client.pid(), SIGINT);
  }
  EXPECT_EQ(c.status, run.client.wait_exit(run_bound));
  EXPECT_NE(std::string::npos, run.client.err().text().find(c.err))
      << run.client.err().text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadSocket,
    testing::Values(
        unread_socket_case{
            "Timeout",
            {"-t", "1"},
            false,
            exit_timeout,
            "vq_tamsil_external: the controller's socket not read for 1 s\n"},
        unread_socket_case{"FirstSignal", {}, true, 128 + SIGINT, ""}),
    by_name);

// Output that cannot be written is never success: one line naming the
// stream, status 5, and the JSON end record where it can still be written.
struct failed_output_case {
  const char *name;
  std::vector<std::string> options;
  spawn_options how;
  bool file_size_limit;
  const char *err;
};

class FailedOutput : public testing::TestWithParam<failed_output_case> {};

TEST_P(FailedOutput, EndsWithItsOwnStatus) {
  const failed_output_case &c = GetParam();
  fake_controller ctl;
  std::vector<std::string> argv = {client_path};
  if (c.file_size_limit)
    argv = {"/bin/sh", "-c", "ulimit -f 1 && exec \"$0\" \"$@\"", client_path};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.insert(argv.end(), {"-c", "s", ctl.address()});
  child_process client(argv, c.how);
  ASSERT_TRUE(ctl.accept_client());
  ASSERT_EQ(open_session, ctl.receive(open_session.size()));
  ctl.send(frame('s', std::string(2000, 'b')));
  ctl.send(frame('s', std::string(2000, 'b')));
  EXPECT_EQ(exit_output_failed, client.wait_exit());
  const std::string err = client.err().text();
  EXPECT_NE(std::string::npos, err.find(c.err)) << err;
  EXPECT_EQ(1u, client.err().count("cannot write")) << err;
  EXPECT_EQ(std::string::npos, err.find("closed!: No space")) << "a stale error text";
}

temp_path trace_for_limit;

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedOutput,
    testing::Values(
        failed_output_case{"FullDevice",
                           {},
                           {.stdout_path = "/dev/full"},
                           false,
                           "vq_tamsil_external: cannot write standard output: No space "
                           "left on device\n"},
        failed_output_case{"FullDeviceJson",
                           {"--json"},
                           {.stdout_path = "/dev/full"},
                           false,
                           "cannot write standard output: No space left on device\n"},
        failed_output_case{"ClosedStandardOutput",
                           {},
                           {.stdout_closed = true},
                           false,
                           "cannot write standard output: Bad file descriptor\n"},
        failed_output_case{"TraceOnAFullDevice",
                           {"--trace", "/dev/full"},
                           {.stdout_dropped = true},
                           false,
                           "cannot write the trace file: No space left on device\n"},
        failed_output_case{"TraceOverTheFileSizeLimit",
                           {"--trace", trace_for_limit.path()},
                           {.stdout_dropped = true},
                           true,
                           "cannot write the trace file: File too large\n"}),
    by_name);

// The JSON end record says how the run ended when only the trace failed.
TEST(FailedOutput, JsonEndRecordNamesIt) {
  client_run run({"--json", "--trace", "/dev/full", "-c", "s"});
  ASSERT_TRUE(run.ctl.accept_client());
  ASSERT_EQ(open_session, run.ctl.receive(open_session.size()));
  run.ctl.send(frame('s', "ok"));
  EXPECT_EQ(exit_output_failed, run.client.wait_exit());
  EXPECT_NE(std::string::npos,
            run.client.out().text().find(
                "\"end\":\"output_failed\",\"exit_status\":5"
                ",\"reconnects\":0,\"unanswered\":0,\"cut_images\":0}\n"));
}

}  // namespace
}  // namespace vqtest
