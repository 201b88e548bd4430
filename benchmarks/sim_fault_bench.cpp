// The simulator's timed faults measured from a raw loopback client: for each
// delay, latency, bandwidth, split, busy step, replayed gap and slow close,
// the time from the command to the whole answer (or the close) against the least time the
// step asks for. Exits 1 when a measured time is below that floor, so that a step that no
// longer holds the answer back shows here (the tests check the bytes only).
//
//   sim_fault_bench [--reps N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "test_support.h"

using namespace vqtest;
using clock_type = std::chrono::steady_clock;

namespace {

struct timed_case {
  const char *name;
  std::string scenario;              // played as the answer to s, or empty
  std::vector<std::string> options;  // simulator options
  std::string replay;                // a trace to replay, or empty
  bytes sent;                        // after the opening, where replayed
  size_t answer_size;                // bytes of the whole answer
  long floor_ms;                     // the least time the step asks for
  bool until_close = false;          // timed to the close after the answer
};

const bytes state_line =
    frame('s', "session open, light sources off, camera idle, pumps stopped");
const std::string small_payload =
    "012345678901234567890123456789012345678901234567890123456789abcdefghi";

std::vector<timed_case> cases() {
  const size_t small = frame('R', small_payload).size();
  return {
      {"delay 300", "delay 300\nsend s \"late\"", {}, "", frame('s'), 9, 250},
      {"latency 300 0", "latency 300 0\nsend s \"slow\"", {}, "", frame('s'), 9, 250},
      {"bandwidth 40",
       "bandwidth 40\nsend s \"0123456789abcdef\"",
       {},
       "",
       frame('s'),
       frame('s', "0123456789abcdef").size(),
       300},
      {"bandwidth 2000, 100 small frames",
       "bandwidth 2000\nflood 100 R \"" + small_payload + "\"",
       {},
       "",
       frame('s'),
       100 * small,
       3000},
      {"split 3 100",
       "split 3 100\nsend s \"abcdef\"",
       {},
       "",
       frame('s'),
       frame('s', "abcdef").size(),
       300},
      {"busy 300 100",
       "busy 300 100 \"moving\"\nsend s \"there\"",
       {},
       "",
       frame('s'),
       3 * frame('I', "moving").size() + frame('s', "there").size(),
       250},
      {"--latency 300", "", {"--latency", "300"}, "", frame('s'), state_line.size(), 250},
      {"--latency 300:100",
       "",
       {"--latency", "300:100"},
       "",
       frame('s'),
       state_line.size(),
       150},
      {"--bandwidth 100",
       "",
       {"--bandwidth", "100"},
       "",
       frame('s'),
       state_line.size(),
       400},
      {"replay, a 0.3 s recorded gap",
       "",
       {},
       "0.000100 > o 23 my_session \"my comment\"\n"
       "0.000200 < y 10 my_session\n0.100000 > s 0\n0.400000 < s 4 idle\n",
       frame('s'),
       frame('s', "idle").size(),
       300},
      {"--slow-close 500", "", {"--slow-close", "500"}, "", frame('q'), 0, 400, true},
  };
}

// One run of a case: milliseconds from the command to its whole answer, or
// -1 when the simulator did not start or the answer did not come.
long measure(const timed_case &c) {
  temp_path file;
  std::vector<std::string> options = c.options;
  if (!c.scenario.empty()) {
    std::ofstream(file.path()) << "when s\n" << c.scenario << "\n";
    options.insert(options.end(), {"--scenario", file.path()});
  }
  if (!c.replay.empty()) {
    std::ofstream(file.path()) << c.replay;
    options.insert(options.end(), {"--replay", file.path()});
  }
  std::string address;
  std::unique_ptr<child_process> sim = start_simulator(address, options);
  if (!sim) return -1;
  fd_guard conn = connect_to(address);
  long took = -1;
  if (conn.get() >= 0) {
    if (!c.replay.empty()) {
      write_all(conn.get(), frame('o', "my_session \"my comment\""));
      read_for(conn.get(), frame('y', "my_session").size());
    }
    const auto start = clock_type::now();
    write_all(conn.get(), c.sent);
    bool whole = read_for(conn.get(), c.answer_size).size() == c.answer_size;
    if (c.until_close) whole = whole && read_for(conn.get(), 1).empty();
    if (whole)
      took =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start)
              .count();
  }
  kill(sim->pid(), SIGINT);
  sim->wait_exit();
  return took;
}

}  // namespace

int main(int argc, char **argv) {
  int reps = 3;
  if (argc == 3 && std::strcmp(argv[1], "--reps") == 0) reps = std::atoi(argv[2]);
  if (reps < 1) {
    std::fprintf(stderr, "usage: sim_fault_bench [--reps N]\n");
    return 2;
  }
  bool all_held = true;
  std::printf("%-34s %8s %8s %8s\n", "step", "floor", "least", "most");
  for (const timed_case &c : cases()) {
    std::vector<long> times;
    for (int i = 0; i < reps; i++) times.push_back(measure(c));
    const long least = *std::min_element(times.begin(), times.end());
    const long most = *std::max_element(times.begin(), times.end());
    const bool held = least >= c.floor_ms;
    all_held = all_held && held;
    std::printf("%-34s %6ld ms %5ld ms %5ld ms%s\n", c.name, c.floor_ms, least, most,
                held ? "" : "  BELOW THE FLOOR (or no answer)");
  }
  return all_held ? 0 : 1;
}
