// Arbitrary standard input through the console's own step (read a line,
// handle it): the frames it sends must be exactly those of the independent
// model of the command-line rule. An input that starts with a NUL is a list
// of -c lines instead, split at each further NUL (an argument holds none):
// they must send what typing each with its newline sends.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command_rule.h"
#include "test_support.h"
#include "vq_tamsil_console.h"

using vqtest::require;

namespace {

constexpr size_t largest_input = 16384;  // stays within the pipe's buffer

// Runs console steps over the input (or over the given lines, when there
// are any) until the console ends, as the end of input leaves it, and
// returns the bytes it sent.
vqtest::bytes frames_sent(const std::string &input,
                          const std::vector<std::string> *p_lines = nullptr) {
  vqtest::fd_pair sock = vqtest::socket_pair(SOCK_STREAM);
  vqtest::bytes sent;
  std::thread controller([&] { sent = vqtest::read_to_end(sock.b.get()); });
  int in[2];
  require(pipe(in) == 0);
  require(write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size()));
  close(in[1]);

  vq_run::run_control control;
  vq_run::run_state run(control);
  run.wait_out.store(vq_run::reply_wait::session_open);
  const std::unique_ptr<vq_output::output> out = vq_output::make_plain_output(false);
  vq_console::console_input console_in;
  vq_console::console_context ctx(run, *out, console_in);
  ctx.sock = sock.a.get();
  ctx.lines.fd = in[0];
  if (p_lines) vq_console::preload_lines(ctx.lines, *p_lines);
  while (run.pis.load() == vq_run::worker::running)
    require(vq_console::console_step(ctx) == vq_console::step_result::handled);
  close(in[0]);
  sock.a.reset();
  controller.join();
  return sent;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);  // the prompts and the help text
  close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > largest_input) return 0;
  const std::string input(reinterpret_cast<const char *>(data), size);
  vqtest::bytes expected;
  if (size > 0 && data[0] == '\0') {
    std::vector<std::string> lines;
    std::string typed;
    for (size_t at = 1, end; at <= size; at = end + 1) {
      end = input.find('\0', at);
      if (end == std::string::npos) end = size;
      lines.push_back(input.substr(at, end - at));
      typed += lines.back() + "\n";
    }
    for (const vqtest::bytes &f : vqtest::frames_for_input(typed).frames) expected += f;
    require(frames_sent("", &lines) == expected);
    return 0;
  }
  for (const vqtest::bytes &f : vqtest::frames_for_input(input).frames) expected += f;
  require(frames_sent(input) == expected);
  return 0;
}
