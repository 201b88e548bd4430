// The simulator's answers to any client: a scenario (the input up to its
// first NUL byte; the built-in answers where it does not parse) and the
// client's bytes after it, served on a socket pair. Every pause the
// scenario asks for is shortened, so that an input runs in milliseconds.
// Whatever arrives, serving ends once the client's side is closed, and what
// the simulator writes is whole frames or the cut a rule asks for.
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <thread>

#include "sim_serve.h"
#include "test_support.h"

namespace {

constexpr uint32_t fuzz_max_frame = 4096;  // a larger length field ends the client
constexpr uint64_t longest_step_ms = 2;    // a pause, a busy phase, an outage
constexpr uint64_t most_repeats = 16;      // frames of a flood, images of a time-lapse
constexpr uint64_t largest_image = 64;     // samples a row, rows
constexpr uint64_t least_bandwidth = 1u << 24;  // bytes a second

uint64_t at_most(uint64_t value, uint64_t limit) {
  return value < limit ? value : limit;
}

// The step as the scenario has it, with its times and sizes made small.
void shorten(sim::step &s) {
  using kind = sim::step::kind;
  switch (s.what) {
    case kind::delay:
    case kind::slow_close:
    case kind::outage:
      s.number = at_most(s.number, longest_step_ms);
      break;
    case kind::split:
    case kind::latency:
      s.number2 = at_most(s.number2, longest_step_ms);
      if (s.what == kind::latency) s.number = at_most(s.number, longest_step_ms);
      break;
    case kind::busy:
      s.number = at_most(s.number, longest_step_ms);
      s.number2 = s.number2 == 0 ? 1 : at_most(s.number2, longest_step_ms);
      break;
    case kind::flood:
    case kind::together:
      s.number = at_most(s.number, most_repeats);
      break;
    case kind::timelapse:
      s.number = at_most(s.number, most_repeats);
      s.number2 = at_most(s.number2, longest_step_ms);
      break;
    case kind::image:
      s.number = at_most(s.number, largest_image);
      s.number2 = at_most(s.number2, largest_image);
      break;
    case kind::bandwidth:
      s.number = s.number < least_bandwidth ? least_bandwidth : s.number;
      break;
    case kind::fault_rate:
      if (s.text == "delay") s.text = "cut";  // a delay fault pauses 1 s
      break;
    default:
      break;
  }
}

sim::options fuzz_options(std::string_view scenario_text) {
  sim::options opts;
  opts.rows = 4;
  opts.width = 16;
  opts.busy = 2;
  opts.busy_ms = 0;
  opts.max_frame = fuzz_max_frame;
  int line = 0;
  std::string error;
  if (!sim::parse_scenario(scenario_text, opts.rules, line, error)) opts.rules = {};
  for (sim::rule &r : opts.rules.rules)
    for (std::vector<sim::step> &answer : r.answers)
      for (sim::step &s : answer) shorten(s);
  return opts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 8192) return 0;
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t split = input.find('\0');
  const sim::options opts =
      fuzz_options(split == std::string::npos ? "" : input.substr(0, split));
  const std::string client = split == std::string::npos ? input : input.substr(split + 1);
  vqtest::fd_pair pair = vqtest::socket_pair(SOCK_STREAM);
  std::string answers;
  std::thread reader([&] {  // the client's side: its bytes, then all it is sent
    vqtest::write_all(pair.b.get(), client);
    shutdown(pair.b.get(), SHUT_WR);
    char chunk[4096];
    for (ssize_t n; (n = read(pair.b.get(), chunk, sizeof chunk)) > 0;)
      answers.append(chunk, static_cast<size_t>(n));
  });
  sim::shared_world world;
  uint64_t received = 0, sent = 0;
  const std::string how = sim::serve(pair.a.get(), opts, world, 1, received, sent);
  vqtest::require(!how.empty());
  pair.a.reset();  // the client's read ends
  reader.join();
  return 0;
}
