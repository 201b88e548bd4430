// What a lost connection does to a command, with --reconnect, each case
// forced on purpose: a fake controller that closes at a chosen frame, and a
// preload shim that keeps the socket without room while a frame waits. Each
// row runs with the lines given by -c and through a pipe, the client pinned
// to one CPU, several times: an answered command is never named, a line read
// but never sent goes out once on the next connection, a command whose frame
// went out is named and never sent again, and the count of unanswered
// commands stands on standard error and in the end record whatever the
// status.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "named_cases.h"
#include "test_support.h"
#include "vq_tamsil_console.h"

namespace vqtest {
namespace {

constexpr int repeats = 5;
const char *const no_answer = "got no answer";

struct fate_case {
  const char *name;
  std::vector<std::string> lines;    // the command lines, in order
  std::vector<std::string> options;  // before the address; --json always
  std::string shim;                  // the preload shim's mode; "": none
  // The controller's side, from the first accept on; client is the client's
  // process id.
  std::function<void(fake_controller &, pid_t client)> controller;
  int status = exit_ok;
  std::vector<std::string> err;      // standard error holds these, in this order
  bool names_a_command = false;      // standard error names a command with no answer
  std::string end_record;            // the end record ends with this
  std::vector<std::string> records;  // standard output holds these, in this order
};

void PrintTo(const fate_case &c, std::ostream *p_out) {
  *p_out << c.name;
}

// The client with the case's options and lines, under the shim where asked.
std::vector<std::string> command_line(const fate_case &c, bool by_option,
                                      const std::string &address) {
  std::vector<std::string> argv = {client_path, "--json"};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  for (const std::string &line : c.lines)
    if (by_option) argv.insert(argv.end(), {"-c", line});
  argv.push_back(address);
  if (c.shim.empty()) return argv;
  std::vector<std::string> shimmed = {
      "/bin/sh", "-c",
      "mode=\"$1\"; shift; ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" "
      "VQ_SHIM=\"$mode\" LD_PRELOAD=\"$0\" exec \"$@\"",
      VQ_HOLD_SEND_SHIM, c.shim};
  shimmed.insert(shimmed.end(), argv.begin(), argv.end());
  return shimmed;
}

// Stops the client and waits until every thread of it has stopped: kill
// returns before the stop takes effect, and a SIGCONT would cancel a stop
// still pending.
void stop_client(pid_t client) {
  kill(client, SIGSTOP);
  const std::string tasks = "/proc/" + std::to_string(client) + "/task";
  ASSERT_TRUE(wait_until([&] {
    DIR *p_dir = opendir(tasks.c_str());
    if (p_dir == nullptr) return false;
    bool all_stopped = true;
    while (const struct dirent *p_entry = readdir(p_dir)) {
      if (p_entry->d_name[0] == '.') continue;
      std::ifstream stat(tasks + "/" + p_entry->d_name + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t paren = line.rfind(')');
      all_stopped = all_stopped && paren != std::string::npos &&
                    paren + 2 < line.size() &&
                    (line[paren + 2] == 'T' || line[paren + 2] == 't');
    }
    closedir(p_dir);
    return all_stopped;
  }));
}

void session_opened(fake_controller &ctl) {
  ASSERT_TRUE(ctl.accept_client());
  ASSERT_EQ(open_session, ctl.receive(open_session.size()));
}

// The end of a run: q, answered by the close.
void quit_answered(fake_controller &ctl) {
  ASSERT_EQ(frame('q'), ctl.receive(5));
  ctl.close_connection();
}

class CommandFate : public testing::TestWithParam<std::tuple<fate_case, bool>> {};

TEST_P(CommandFate, IsToldTrulyAfterALoss) {
  const auto &[c, by_option] = GetParam();
  for (int run = 0; run < repeats; run++) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    fake_controller ctl;
    child_process client(command_line(c, by_option, ctl.address()), {.one_cpu = true});
    if (!by_option) {
      std::string input;
      for (const std::string &line : c.lines) input += line + "\n";
      client.write_stdin(input);
      client.close_stdin();
    }
    c.controller(ctl, client.pid());
    EXPECT_EQ(c.status, client.wait_exit());
    const std::string err = client.err().text(), out = client.out().text();
    size_t at = 0;
    for (const std::string &line : c.err) {
      at = err.find(line, at);
      EXPECT_NE(std::string::npos, at) << "no '" << line << "' in order in:\n" << err;
      if (at == std::string::npos) break;
    }
    EXPECT_EQ(c.names_a_command, err.find(no_answer) != std::string::npos) << err;
    EXPECT_TRUE(out.ends_with(c.end_record)) << out;
    at = 0;
    for (const std::string &record : c.records) {
      at = out.find(record, at);
      EXPECT_NE(std::string::npos, at) << "no '" << record << "' in order in:\n" << out;
      if (at == std::string::npos) break;
    }
    if (testing::Test::HasFailure()) break;
  }
}

const fate_case fate_cases[] = {
    // The reply and the close arrive together (the client stopped while they
    // are sent): the answer counts, and the next line waits for the next
    // connection instead of going out on the one that is gone.
    {.name = "AnsweredRightBeforeTheLoss",
     .lines = {"s 1", "s 2"},
     .options = {"--reconnect=1"},
     .controller =
         [](fake_controller &ctl, pid_t client) {
           session_opened(ctl);
           ASSERT_EQ(frame('s', "1"), ctl.receive(6));
           stop_client(client);
           ctl.send(frame('s', "idle"));
           ctl.close_connection();
           kill(client, SIGCONT);
           session_opened(ctl);
           ASSERT_EQ(frame('s', "2"), ctl.receive(6));
           ctl.send(frame('s', "idle"));
           quit_answered(ctl);
         },
     .err = {"lost (closed by the controller); reconnecting in 0.5 s (attempt 1 of 1)\n",
             "up again\n"},
     .end_record =
         "\"end\":\"ended\",\"exit_status\":0,\"reconnects\":1,\"unanswered\":0,"
         "\"cut_images\":0}\n"},
    // The line is read, its frame waits for room, the connection goes: it is
    // sent on the next connection, once.
    {.name = "ReadButNeverSent",
     .lines = {"s 1"},
     .options = {"--reconnect=1"},
     .shim = "roomless 1 for 400",
     .controller =
         [](fake_controller &ctl, pid_t) {
           session_opened(ctl);
           ASSERT_TRUE(ctl.silent(200ms));  // s 1 waits for room
           ctl.close_connection();
           session_opened(ctl);
           ASSERT_EQ(frame('s', "1"), ctl.receive(6));
           ctl.send(frame('s', "idle"));
           quit_answered(ctl);
         },
     .err = {"up again\n"},
     .end_record =
         "\"end\":\"ended\",\"exit_status\":0,\"reconnects\":1,\"unanswered\":0,"
         "\"cut_images\":0}\n",
     // Sent again with its own number, and answered as that command.
     .records = {"\"dir\":\">\",\"type\":\"s\",\"type_code\":115,\"length\":1,"
                 "\"command\":1,\"payload\":\"1\"}",
                 "\"dir\":\"<\",\"type\":\"s\",\"type_code\":115,\"length\":4,"
                 "\"command\":1,\"payload\":\"idle\""}},
    // The frame went out, no answer came: named, never sent again.
    {.name = "SentAndUnanswered",
     .lines = {"z ctl 1", "s"},
     .options = {"--reconnect=1"},
     .controller =
         [](fake_controller &ctl, pid_t) {
           session_opened(ctl);
           ASSERT_EQ(frame('z', "ctl 1"), ctl.receive(10));
           ctl.close_connection();
           session_opened(ctl);
           ASSERT_EQ(frame('s'), ctl.receive(5));
           ctl.send(frame('s', "idle"));
           quit_answered(ctl);
         },
     .status = 6,
     .err = {"command 1 'z ctl 1' got no answer: not sent again\n", "up again\n",
             "commands that got no answer after a lost connection: 1\n"},
     .names_a_command = true,
     .end_record = "\"end\":\"unanswered\",\"exit_status\":6,\"reconnects\":1,"
                   "\"unanswered\":1,\"cut_images\":0}\n"},
    // Every connection closes right after the session frame (a forwarder
    // that takes connections and drops them): each one made again counts as
    // a failed attempt, so two attempts end the run.
    {.name = "ClosedAtOnceEveryTime",
     .lines = {"s 1"},
     .options = {"--reconnect=2", "--reconnect-delay", "0.01"},
     .controller =
         [](fake_controller &ctl, pid_t) {
           for (int i = 0; i < 3; i++) {
             session_opened(ctl);
             ctl.close_connection();
           }
           EXPECT_FALSE(ctl.accept_client(500ms));  // no third attempt
         },
     .status = exit_lost,
     .err =
         {"lost (closed by the controller); reconnecting in 0.01 s (attempt 1 of 2)\n",
          "closed at once, before any frame; reconnecting in 0.02 s (attempt 2 of 2)\n",
          "closes every connection at once, before any frame: 2 attempts made, no "
          "more\n"},
     .end_record = "\"end\":\"lost\",\"exit_status\":3,\"reconnects\":2,"
                   "\"unanswered\":0,\"cut_images\":0}\n"},
    // A time-out ends the run: status 4 wins, and the count is still told.
    {.name = "TimeOutAfterAnUnansweredCommand",
     .lines = {"s", "g 1"},
     .options = {"--reconnect", "-t", "0.5"},
     .controller =
         [](fake_controller &ctl, pid_t) {
           session_opened(ctl);
           ASSERT_EQ(frame('s'), ctl.receive(5));
           ctl.close_connection();
           session_opened(ctl);
           ASSERT_EQ(frame('g', "1"), ctl.receive(6));
           ctl.send(frame('g', "1=882"));
           ASSERT_EQ(frame('q'), ctl.receive(5));  // never answered
         },
     .status = exit_timeout,
     .err = {"command 1 's' got no answer: not sent again\n", "up again\n",
             "commands that got no answer after a lost connection: 1\n"},
     .names_a_command = true,
     .end_record = "\"end\":\"timeout\",\"exit_status\":4,\"reconnects\":1,"
                   "\"unanswered\":1,\"cut_images\":0}\n"},
};

std::string fate_name(const testing::TestParamInfo<std::tuple<fate_case, bool>> &info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) ? "ByOption" : "ByPipe");
}

INSTANTIATE_TEST_SUITE_P(Table, CommandFate,
                         testing::Combine(testing::ValuesIn(fate_cases), testing::Bool()),
                         fate_name);

// The fate rule alone, for the orders a loss can leave: which command was
// in flight, whether a byte of it went out, what was answered. A line whose
// frame never began to go out is never named, the end of input's q included.
struct rule_case {
  const char *name;
  std::string line;
  bool written;
  int last_answered;  // the command in flight is number 5
  vq_console::command_fate fate;
};

TEST(CommandFateRule, NamesOnlyAWrittenUnansweredLine) {
  using f = vq_console::command_fate;
  const rule_case cases[] = {
      {"WrittenNotAnswered", "s 4", true, 4, f::unanswered},
      {"WrittenAnswered", "s 4", true, 5, f::answered},
      {"NeverWrittenIsSentAgain", "s 4", false, 4, f::resent},
      {"QuitWrittenNotAnswered", "q", true, 4, f::unanswered},
      {"QuitNeverWritten", "q", false, 4, f::none},
      {"QuitNeverWrittenAfterAnAnswer", "q", false, 5, f::answered},
  };
  for (const rule_case &c : cases) {
    SCOPED_TRACE(c.name);
    vq_console::console_input input;
    vq_console::preload_lines(input.lines, {"s 9"});
    input.commands_read = 5;
    input.in_flight = 5;
    input.in_flight_line = c.line;
    input.in_flight_written = c.written;
    EXPECT_EQ(c.fate, vq_console::settle_in_flight(input, c.last_answered));
    const bool named = c.fate == f::unanswered;
    EXPECT_EQ(named ? 5 : 0, input.in_flight);  // the caller names it, then clears it
    const bool again = c.fate == f::resent;
    EXPECT_EQ(again ? c.line + "\ns 9\n" : "s 9\n",
              input.lines.held.substr(input.lines.start));
    EXPECT_EQ(again ? 4 : 5, input.commands_read);
  }
}

}  // namespace
}  // namespace vqtest
