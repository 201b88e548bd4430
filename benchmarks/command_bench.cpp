// Whole-program benchmark of a piped session: N commands `s`, each answered
// at once by a controller in this process, through the real client with its
// standard input on a pipe. Beside it, in the same run, a one-thread floor
// client does the same exchange (send a frame, read the reply) in a loop.
// Reports wall time per command of each and their ratio; the fixed cost of a
// run (start-up, the first prompt's step, the end) is measured with N = 0 and
// taken off.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_streams.h"
#include "test_support.h"

using namespace vqbench;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

const std::string open_session = vqtest::frame('o', "my_session \"my comment\"");
const std::string command = vqtest::frame('s');
const std::string reply = vqtest::frame('s', "idle");

// The controller: takes the session frame, answers every s at once, and ends
// when the client sends q or leaves.
void serve(int conn) {
  const int on = 1;
  setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  char buffer[64];
  vqtest::require(read_exact(conn, buffer, open_session.size()));
  while (read_exact(conn, buffer, command.size()) && buffer[4] == 's')
    vqtest::write_all(conn, reply);
}

// The floor: one thread, one frame out and one reply in per command.
int floor_client(const char *p_address, int commands) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(VQ_SERVER_PORT);
  inet_aton(p_address, &addr.sin_addr);
  if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return 1;
  const int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  vqtest::write_all(sock, open_session);
  char buffer[4096];
  for (int i = 0; i < commands; i++) {
    vqtest::write_all(sock, command);
    vqtest::require(read_frame_two_reads(sock, buffer, sizeof buffer) > 0);
  }
  vqtest::write_all(sock, vqtest::frame('q'));
  close(sock);
  return 0;
}

// One run of the client (or of the floor): the wall time from the connection
// to the end of the process.
double run_once(const char *p_self, bool client, int commands) {
  std::string address;
  vqtest::fd_guard listener = vqtest::bind_loopback(address, true, VQ_SERVER_PORT);
  const std::vector<std::string> args =
      client ? std::vector<std::string>{VQ_CLIENT_PATH, address}
             : std::vector<std::string>{p_self, "--floor-client", address,
                                        std::to_string(commands)};
  vqtest::child_process child(args, {.stdout_null = true});
  std::string input;
  for (int i = 0; client && i < commands; i++) input += "s\n";
  std::thread typist([&child, &input] {  // the pipe may take less than all at once
    child.write_stdin(input);
    child.close_stdin();
  });
  vqtest::fd_guard conn(accept(listener.get(), nullptr, nullptr));
  const auto start = clock_type::now();
  serve(conn.get());
  conn.reset();
  vqtest::require(child.wait_exit(600s) == 0);
  const auto end = clock_type::now();
  typist.join();
  return std::chrono::duration<double>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Medians of reps runs of the client and of the floor, taken in turns.
void measure(const char *p_self, int commands, int reps, double &client, double &floor) {
  std::vector<double> clients, floors;
  for (int i = 0; i < reps; i++) {
    clients.push_back(run_once(p_self, true, commands));
    floors.push_back(run_once(p_self, false, commands));
  }
  client = median(clients);
  floor = median(floors);
}

// A close while the client sits at the prompt: the wall time from the close
// to the end of the process, median of reps (the console's cancellation
// wakes it; its poll step is 100 ms).
double close_at_prompt(int reps) {
  std::vector<double> runs;
  for (int i = 0; i < reps; i++) {
    vqtest::fake_controller ctl;
    vqtest::child_process client({VQ_CLIENT_PATH, ctl.address()},
                                 {.stdout_dropped = true});
    vqtest::require(ctl.accept_client());
    vqtest::require(ctl.receive(open_session.size()) == open_session);
    std::this_thread::sleep_for(200ms);  // past the first prompt's step
    const auto closed = clock_type::now();
    ctl.close_connection();
    vqtest::require(client.wait_exit() == 3);
    runs.push_back(
        std::chrono::duration<double, std::milli>(clock_type::now() - closed).count());
  }
  return median(runs);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "--floor-client") == 0)
    return floor_client(argv[2], atoi(argv[3]));
  std::vector<int> counts = {100, 1000, 10000};
  int reps = 5;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--quick") == 0) {
      counts = {100};
      reps = 3;
    } else if (strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: command_bench [--quick] [--reps N]\n");
      return 2;
    }
  }
  double client0 = 0, floor0 = 0;
  measure(argv[0], 0, reps, client0, floor0);
  printf("%-8s %18s %18s %7s\n", "commands", "client wall/cmd", "floor wall/cmd",
         "ratio");
  for (int commands : counts) {
    double client = 0, floor = 0;
    measure(argv[0], commands, reps, client, floor);
    const double c = (client - client0) / commands * 1e6;
    const double f = (floor - floor0) / commands * 1e6;
    printf("%-8d %15.1f us %15.1f us %7.2f\n", commands, c, f, c / f);
    fflush(stdout);
  }
  printf("a close at the prompt ends the client in %.1f ms (median of %d)\n",
         close_at_prompt(reps * 3), reps * 3);
  return 0;
}
