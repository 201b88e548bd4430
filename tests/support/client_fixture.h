// The real client program started against a fake controller. Test targets
// define VQ_CLIENT_PATH as the path of the client binary.
#ifndef VQ_CLIENT_FIXTURE_H
#define VQ_CLIENT_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace vqtest {

inline const std::string client_path = VQ_CLIENT_PATH;
// Exit statuses: how a run ended.
constexpr int exit_ok = 0, exit_no_connection = 1, exit_usage = 2, exit_lost = 3,
              exit_timeout = 4, exit_output_failed = 5;
inline const std::string prompt = "Command : ";
inline const bytes open_session = frame('o', "my_session \"my comment\"");

// A client started against a fake controller, with options before the
// machine-id.
struct client_run {
  explicit client_run(const std::vector<std::string> &options = {},
                      spawn_options how = {})
      : client(command_line(options, ctl.address()), how) {}
  static std::vector<std::string> command_line(std::vector<std::string> args,
                                               const std::string &address) {
    args.insert(args.begin(), client_path);
    args.push_back(address);
    return args;
  }
  fake_controller ctl;
  child_process client;

  // Accepts the client, checks the open-session frame and waits for the first
  // prompt. The session is not answered: a reply that ends a wait could reach
  // the receiver after the console has sent its next command.
  void open() {
    ASSERT_TRUE(ctl.accept_client());
    ASSERT_EQ(open_session, ctl.receive(open_session.size()));
    ASSERT_TRUE(client.out().wait_for(prompt));
  }
  size_t prompts() { return client.out().count(prompt); }
  bool prompt_comes(size_t count) { return client.out().wait_for_count(prompt, count); }
  // True when no further prompt shows within the limit: the console waits.
  bool console_waits(std::chrono::milliseconds limit = 400ms) {
    size_t before = prompts();
    return !client.out().wait_for_count(prompt, before + 1, limit);
  }
  // Ends the run from the controller side and returns the exit status:
  // exit_lost while the session goes on, exit_ok after q.
  int end_by_close() {
    ctl.close_connection();
    return client.wait_exit();
  }
};

// Asks the client for an image (the line i) and answers it: its header, its
// rows and, with end, its last line.
inline void send_image(client_run &run, const std::string &header,
                       const std::vector<bytes> &rows, bool end = true) {
  run.client.write_stdin("i\n");
  ASSERT_EQ(frame('i'), run.ctl.receive(5));
  bytes wire = frame('h', header);
  for (const bytes &row : rows) wire += frame('R', row);
  if (end) wire += frame('r', std::to_string(rows.size()) + " rows");
  run.ctl.send(wire);
}

// The end of a run that the controller ended while the console was waiting
// or sending: the console may still prompt once before its cancellation
// takes effect (before or after the receiver's end line, when the last reply
// ended its wait), or see the run state change and finish by itself. Folds
// these, in the text after offset from, into the plain end.
inline std::string settled_end(std::string out, size_t from) {
  for (const std::string race :
       {"Command : finished thread 0\n",
        "finished thread 0\nCommand : ", "finished thread 0\nfinished thread 1\n"}) {
    const size_t at = out.find(race, from);
    if (at != std::string::npos) out.replace(at, race.size(), "finished thread 0\n");
  }
  return out;
}

}  // namespace vqtest

#endif
