// controller_sim: a small stand-in for the instrument controller. It listens
// on a loopback address, serves every client at once (a thread each) and
// answers each command frame the way a plausible instrument would, logging
// every frame on stderr. A scenario file overrides answers and injects
// faults; a frame trace can be replayed instead. This file holds the options
// and the listening; serving a connection is sim_serve's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim_frames.h"
#include "sim_scripts.h"
#include "sim_serve.h"
#include "vq_frame_trace.h"
#include "vq_ip_util.h"

namespace {

using sim::fault_settings;
using sim::log_line;
using sim::log_prefix;
using sim::options;
using sim::serve;
using sim::shared_world;
using sim::stop_requested;

void on_signal(int) {
  const int saved = errno;
  stop_requested.store(true);
  errno = saved;
}

const char usage_text[] =
    "usage: controller_sim [--listen ADDR] [--port N] [--rows N] [--width N] [--busy N]\n"
    "                      [--busy-ms N] [--bits N] [--max-frame N] [fault options]\n"
    "                      [--scenario FILE | --replay TRACE [--speed X]]\n"
    "Plays the instrument controller for vq_tamsil_external over TCP.\n"
    "  --listen ADDR   IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N        TCP port (default 8086)\n"
    "  --rows N        image rows sent for 'i' (default 100)\n"
    "  --width N       bytes per image row, 1 to 3069 (default 64)\n"
    "  --busy N        busy frames sent before a move completes (default 3)\n"
    "  --busy-ms N     milliseconds between busy frames (default 200)\n"
    "  --bits N        16-bit test images span 0 to 2^N-1, like an N-bit camera (1-16)\n"
    "  --max-frame N   a client's length field above N bytes ends it (default 16 MiB)\n"
    "Network faults, for every connection:\n"
    "  --latency MS[:JITTER]  wait MS (give or take JITTER) before each frame sent\n"
    "  --bandwidth BYTES      send at most BYTES a second, frames cut across writes\n"
    "  --reset-after N        reset the connection after N frames sent\n"
    "  --close-after N        close the connection after N frames sent\n"
    "  --slow-close MS        wait MS before the simulator closes a connection\n"
    "  --fault-rate P         a share P (0 to 1) of the frames meets --fault\n"
    "  --fault NAME           cut (the default), reset or delay (1 s)\n"
    "  --seed S               the draws of --fault-rate and --latency (default 1)\n"
    "  --scenario FILE answer and misbehave as the rules in FILE say (there\n"
    "                  'timelapse N MS' starts an image every MS, a camera's period)\n"
    "  --replay TRACE  play the controller's side of a trace of vq_tamsil_external\n"
    "  --speed X       replay X times as fast (default 1; 0: no pauses); with --replay\n"
    "  -h, --help      show this text\n"
    "  -V, --version   show the version\n"
    "Serves every client at once; ends on Ctrl-C.\n";

void block_stop_signals(bool block) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// ---- Options -----------------------------------------------------------------

bool parse_number(const char *p_text, int low, int high, int &out) {
  char *p_end = nullptr;
  errno = 0;
  long value = strtol(p_text, &p_end, 10);
  if (p_end == p_text || *p_end != '\0' || errno != 0 || value < low || value > high)
    return false;
  out = static_cast<int>(value);
  return true;
}

constexpr uint64_t most_fault_count = 1000000000;  // frames, for --reset-after
constexpr uint64_t longest_fault_ms = 3600000;     // an hour

// A whole number from low to high.
bool parse_count(const char *p_text, uint64_t low, uint64_t high, uint64_t &out) {
  if (*p_text == '\0' || strspn(p_text, "0123456789") != strlen(p_text) ||
      strlen(p_text) > 19)
    return false;
  out = strtoull(p_text, nullptr, 10);
  return out >= low && out <= high;
}

// --latency MS or MS:JITTER.
bool parse_latency(const char *p_text, fault_settings &faults) {
  const std::string text = p_text;
  const size_t colon = text.find(':');
  return parse_count(text.substr(0, colon).c_str(), 0, longest_fault_ms,
                     faults.latency_ms) &&
         (colon == std::string::npos || parse_count(text.substr(colon + 1).c_str(), 0,
                                                    longest_fault_ms, faults.jitter_ms));
}

// A replay speed: a decimal number, 0 or above.
bool parse_speed(const char *p_text, double &speed) {
  char *p_end = nullptr;
  speed = strtod(p_text, &p_end);
  return p_end != p_text && *p_end == '\0' && std::isfinite(speed) && speed >= 0 &&
         strspn(p_text, "0123456789.") == strlen(p_text);
}

// A bad command line: its reason (getopt has printed it when null), then one
// line that points to --help, as the client does.
[[noreturn]] void usage_error(const char *p_message, const char *p_detail) {
  if (p_message) log_line("%s%s\n", p_message, p_detail);
  fputs("Try 'controller_sim --help' for its options.\n", stderr);
  exit(2);
}

// The whole of a file, or an exit with status 2 when it cannot be read.
std::string read_whole_file(const char *p_path) {
  const int fd = open(p_path, O_RDONLY | O_CLOEXEC);
  std::string text;
  char chunk[65536];
  ssize_t got = fd < 0 ? -1 : 0;
  while (fd >= 0 && (got = read(fd, chunk, sizeof chunk)) > 0)
    text.append(chunk, static_cast<size_t>(got));
  const int error = errno;
  if (fd >= 0) close(fd);
  if (got < 0) {
    log_line("cannot read %s: %s\n", p_path, strerror(error));
    exit(2);
  }
  return text;
}

[[noreturn]] void file_error(const char *p_path, int line, const std::string &error) {
  log_line("%s:%d: %s\n", p_path, line, error.c_str());
  exit(2);
}

void load_scenario(const char *p_path, options &opts) {
  int line = 0;
  std::string error;
  if (!sim::parse_scenario(read_whole_file(p_path), opts.rules, line, error))
    file_error(p_path, line, error);
}

void load_replay(const char *p_path, options &opts) {
  int line = 0;
  std::string error;
  if (!sim::parse_trace(read_whole_file(p_path), opts.replay, line, error))
    file_error(p_path, line, error);
  // A trace without a frame would serve a client that then waits for good.
  if (std::none_of(opts.replay.begin(), opts.replay.end(), [](const auto &e) {
        return e.what == vq_record::trace_entry::kind::frame;
      })) {
    log_line("%s: the trace holds no frame to replay\n", p_path);
    exit(2);
  }
  opts.replaying = true;
}

enum long_option {
  listen_opt = 256,
  port_opt,
  rows_opt,
  width_opt,
  busy_opt,
  busy_ms_opt,
  bits_opt,
  max_frame_opt,
  latency_opt,
  bandwidth_opt,
  reset_after_opt,
  close_after_opt,
  slow_close_opt,
  fault_rate_opt,
  fault_opt,
  seed_opt,
  scenario_opt,
  replay_opt,
  speed_opt
};
const struct option long_options[] = {
    {"listen", required_argument, nullptr, listen_opt},
    {"port", required_argument, nullptr, port_opt},
    {"rows", required_argument, nullptr, rows_opt},
    {"width", required_argument, nullptr, width_opt},
    {"busy", required_argument, nullptr, busy_opt},
    {"busy-ms", required_argument, nullptr, busy_ms_opt},
    {"bits", required_argument, nullptr, bits_opt},
    {"max-frame", required_argument, nullptr, max_frame_opt},
    {"latency", required_argument, nullptr, latency_opt},
    {"bandwidth", required_argument, nullptr, bandwidth_opt},
    {"reset-after", required_argument, nullptr, reset_after_opt},
    {"close-after", required_argument, nullptr, close_after_opt},
    {"slow-close", required_argument, nullptr, slow_close_opt},
    {"fault-rate", required_argument, nullptr, fault_rate_opt},
    {"fault", required_argument, nullptr, fault_opt},
    {"seed", required_argument, nullptr, seed_opt},
    {"scenario", required_argument, nullptr, scenario_opt},
    {"replay", required_argument, nullptr, replay_opt},
    {"speed", required_argument, nullptr, speed_opt},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0}};

// The options of the answers and of listening; false for any other option,
// *p_ok false for a bad value.
bool take_answer_option(int option, options &opts, bool *p_ok) {
  bool &ok = *p_ok;
  switch (option) {
    case listen_opt:
      opts.listen_address = optarg;
      return true;
    case port_opt:
      ok = parse_number(optarg, 1, 65535, opts.port);
      return true;
    case rows_opt:
      ok = parse_number(optarg, 0, 10000000, opts.rows);
      return true;
    case width_opt:
      ok = parse_number(optarg, 1, VQ_MAX_PAYLOAD, opts.width);
      return true;
    case busy_opt:
      ok = parse_number(optarg, 0, 1000, opts.busy);
      return true;
    case busy_ms_opt:
      ok = parse_number(optarg, 0, 60000, opts.busy_ms);
      return true;
    case bits_opt:
      ok = parse_number(optarg, 1, 16, opts.bits);
      return true;
    case max_frame_opt: {
      int most = 0;
      ok = parse_number(optarg, 1, 0x7fffffff, most);
      opts.max_frame = static_cast<uint32_t>(most);
      return true;
    }
  }
  return false;
}

// The network faults' options; as above.
bool take_fault_option(int option, sim::fault_settings &faults, bool *p_ok) {
  bool &ok = *p_ok;
  switch (option) {
    case latency_opt:
      ok = parse_latency(optarg, faults);
      return true;
    case bandwidth_opt:
      ok = parse_count(optarg, 1, uint64_t{1} << 40, faults.bandwidth);
      return true;
    case reset_after_opt:
      ok = parse_count(optarg, 1, most_fault_count, faults.reset_after);
      return true;
    case close_after_opt:
      ok = parse_count(optarg, 1, most_fault_count, faults.close_after);
      return true;
    case slow_close_opt:
      ok = parse_count(optarg, 0, longest_fault_ms, faults.slow_close_ms);
      return true;
    case fault_rate_opt:
      ok = parse_speed(optarg, faults.fault_rate) && faults.fault_rate <= 1;
      return true;
    case fault_opt:
      faults.fault = optarg;
      ok = faults.fault == "cut" || faults.fault == "reset" || faults.fault == "delay";
      return true;
    case seed_opt:
      ok = parse_count(optarg, 0, UINT64_MAX / 2, faults.seed);
      return true;
  }
  return false;
}

// Reads the options; exits with the usage text on --help or a bad option.
options parse_options(int argc, char **argv) {
  options opts;
  const char *p_scenario = nullptr, *p_replay = nullptr;
  bool speed_given = false;
  int option, index = 0;
  while ((option = getopt_long(argc, argv, "hV", long_options, &index)) != -1) {
    bool ok = true;
    if (option == 'h') {
      fputs(usage_text, stdout);
      exit(0);
    }
    if (option == 'V') {
      printf("controller_sim %s\n", VQ_VERSION);
      exit(0);
    }
    if (option == scenario_opt) {
      p_scenario = optarg;
    } else if (option == replay_opt) {
      p_replay = optarg;
    } else if (option == speed_opt) {
      ok = parse_speed(optarg, opts.speed);
      speed_given = true;
    } else if (!take_answer_option(option, opts, &ok) &&
               !take_fault_option(option, opts.faults, &ok)) {
      usage_error(nullptr, "");
    }
    if (!ok)
      usage_error(
          ("bad value for --" + std::string(long_options[index].name) + ": ").c_str(),
          optarg);
  }
  if (optind < argc) usage_error("unexpected argument ", argv[optind]);
  if (p_scenario && p_replay)
    usage_error("--scenario and --replay exclude each other", "");
  if (speed_given && !p_replay) usage_error("--speed goes only with --replay", "");
  if (p_scenario) load_scenario(p_scenario, opts);
  if (p_replay) load_replay(p_replay, opts);
  return opts;
}

int listen_socket(const options &opts) {
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(opts.port));
  if (inet_aton(opts.listen_address.c_str(), &addr.sin_addr) == 0) {
    log_line("not an IPv4 address: %s\n", opts.listen_address.c_str());
    exit(2);
  }
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(sock, 8) != 0) {
    log_line("cannot listen on %s:%d: %s\n", opts.listen_address.c_str(), opts.port,
             strerror(errno));
    exit(1);
  }
  return sock;
}

constexpr auto stop_grace = std::chrono::seconds(5);  // for the threads after Ctrl-C
constexpr int accept_step_ms = 50;  // how soon an outage's end opens the port again

// Serves one connection on a thread of its own.
void start_serving(int conn, const options &opts, shared_world &world) {
  const int on = 1;
  setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  world.open.add(conn);
  const int number = ++world.clients;
  struct sockaddr_in peer = {};
  socklen_t size = sizeof peer;
  getpeername(conn, reinterpret_cast<sockaddr *>(&peer), &size);
  char address[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  const std::string prefix = "[" + std::to_string(number) + " " + address + ":" +
                             std::to_string(ntohs(peer.sin_port)) + "] ";
  block_stop_signals(true);  // Ctrl-C reaches the main thread only
  std::thread([conn, &opts, &world, number, prefix] {
    log_prefix = prefix;
    log_line("client connected: connection %d\n", number);
    uint64_t received = 0, sent = 0;
    const std::string how = serve(conn, opts, world, number, received, sent);
    log_line("client gone: %s; %llu frames received, %llu sent\n", how.c_str(),
             static_cast<unsigned long long>(received),
             static_cast<unsigned long long>(sent));
    world.open.remove(conn);
  }).detach();
  block_stop_signals(false);
}

// Accepts clients until Ctrl-C. During an outage the socket stops listening
// (it stays bound, so that no other program takes the port meanwhile) and a
// connect is refused; it listens again after it.
void accept_clients(const options &opts, shared_world &world, int listener) {
  bool listening = true;  // as last logged
  world.outage.listening_on(listener);
  while (!stop_requested) {
    if (!world.outage.settle()) {  // the socket would not listen again: a new one
      world.outage.listening_on(-1);
      close(listener);
      listener = listen_socket(opts);
      world.outage.listening_on(listener);
    }
    if (const bool now = world.outage.listening(); now != listening) {
      listening = now;
      log_line("%s\n", listening ? "takes connections again" : "refuses connections");
    }
    struct pollfd p = {listener, POLLIN, 0};
    if (!listening) {
      std::this_thread::sleep_for(std::chrono::milliseconds(accept_step_ms));
      continue;
    }
    if (poll(&p, 1, accept_step_ms) != 1) continue;
    const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) start_serving(conn, opts, world);
  }
  world.outage.listening_on(-1);
  close(listener);
}

}  // namespace

int main(int argc, char **argv) {
  const options opts = parse_options(argc, argv);
  // The framing library reports failed reads on standard error and writes
  // nothing here; this program's diagnostics all go to standard error.
  dup2(2, 1);
  struct sigaction action = {};
  action.sa_handler = on_signal;  // no SA_RESTART: a blocked accept returns
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  static shared_world world;  // the serving threads may outlive main's frame
  const int listener = listen_socket(opts);
  log_line("listening on %s:%d\n", opts.listen_address.c_str(), opts.port);
  accept_clients(opts, world, listener);
  world.open.end_all(stop_grace);
  log_line("stopped\n");
  _exit(0);  // a thread still inside an answer past the grace ends with the process
}
